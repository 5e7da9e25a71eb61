// The OpenH264 half of bench_inter: Debian's encoder at a fixed QP, its stream decoded by its own
// decoder.
#include <wels/codec_api.h>

#include <chrono>
#include <cstring>

#include "tests/bench.h"

namespace bench {

// Each source frame goes through the encoder and its access unit straight on to the decoder, so
// the luma SSD compares a decoded picture with the very frame just sent. The setup pins every
// coding choice that could move the QP or frame types, and the clock covers EncodeFrame alone, not
// decoding or comparison. A run that fails or stops early returns the point as
// default-constructed.
point run_openh264(const clip &c, int qp, int repeats) {
    point r;
    const int w = c.width, hgt = c.height;
    ISVCEncoder *enc = nullptr;
    ISVCDecoder *dec = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc)
        return r;
    // The encoder already exists at this point, so this exit has to destroy it as well.
    if (WelsCreateDecoder(&dec) != 0 || !dec) {
        WelsDestroySVCEncoder(enc);
        return r;
    }
    SEncParamExt ep;
    enc->GetDefaultParams(&ep);
    ep.iUsageType = CAMERA_VIDEO_REAL_TIME;
    ep.iPicWidth = w;
    ep.iPicHeight = hgt;
    ep.fMaxFrameRate = kFps;
    ep.iRCMode = RC_OFF_MODE;
    ep.iTargetBitrate = 0;
    ep.iTemporalLayerNum = 1;
    ep.iSpatialLayerNum = 1;
    ep.iNumRefFrame = 1;
    ep.iEntropyCodingModeFlag = 0;
    ep.uiIntraPeriod = 0;
    ep.bEnableFrameSkip = false;
    ep.iMinQp = ep.iMaxQp = qp;
    ep.iMultipleThreadIdc = 1;
    // Scene-change detection could insert intra frames, and the next two could vary the QP inside
    // a picture; either would spoil a fixed-QP measurement.
    ep.bEnableSceneChangeDetect = false;
    ep.bEnableAdaptiveQuant = false;
    ep.bEnableBackgroundDetection = false;
    ep.sSpatialLayers[0].iVideoWidth = w;
    ep.sSpatialLayers[0].iVideoHeight = hgt;
    ep.sSpatialLayers[0].fFrameRate = kFps;
    ep.sSpatialLayers[0].iDLayerQp = qp;
    ep.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    SDecodingParam dp;
    memset(&dp, 0, sizeof(dp));
    dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // If the encoder fails to initialise, && skips the decoder; the loop then never runs, but the
    // cleanup after it still does.
    bool b_ok = enc->InitializeExt(&ep) == 0 && dec->Initialize(&dp) == 0;
    int video_format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &video_format);

    const int total = c.frames() * repeats;
    int64_t bytes = 0, ssd = 0;
    int decoded = 0;
    double seconds = 0;
    std::vector<uint8_t> frame(c.frame_size()), au;
    for (int k = 0; k < total && b_ok; k++) {
        memcpy(frame.data(), c.frame(k % c.frames()), c.frame_size());
        SSourcePicture pic;
        memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = w;
        pic.iPicHeight = hgt;
        pic.iStride[0] = w;
        pic.iStride[1] = pic.iStride[2] = w / 2;
        pic.pData[0] = frame.data();
        // The planes lie back to back: for 352x288, U starts at 101376 and V a quarter of that
        // further on, at 126720.
        pic.pData[1] = frame.data() + w * hgt;
        pic.pData[2] = frame.data() + w * hgt * 5 / 4;
        // Milliseconds: at 25 fps, frame 3 gets 120.
        pic.uiTimeStamp = k * 1000 / kFps;
        SFrameBSInfo info;
        memset(&info, 0, sizeof(info));
        const auto t0 = std::chrono::steady_clock::now();
        b_ok = enc->EncodeFrame(&pic, &info) == cmResultSuccess;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A skipped frame leaves b_ok true; the run is then rejected because decoded falls short
        // of total.
        if (!b_ok || info.eFrameType == videoFrameTypeSkip)
            break;
        au.clear();
        for (int l = 0; l < info.iLayerNum; l++) {
            const SLayerBSInfo &layer = info.sLayerInfo[l];
            int size = 0;
            for (int n = 0; n < layer.iNalCount; n++)
                size += layer.pNalLengthInByte[n];
            au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        bytes += (int64_t)au.size();
        uint8_t *planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo out;
        memset(&out, 0, sizeof(out));
        // With one reference and no delay, each access unit must give its picture at once, or the
        // comparison would pair the wrong frames.
        if (dec->DecodeFrameNoDelay(au.data(), (int)au.size(), planes, &out) != 0 || out.iBufferStatus != 1) {
            b_ok = false;
            break;
        }
        ssd += luma_ssd(planes[0], out.UsrData.sSystemBuffer.iStride[0], c.frame(k % c.frames()), w, hgt);
        decoded++;
    }
    enc->Uninitialize();
    dec->Uninitialize();
    WelsDestroySVCEncoder(enc);
    WelsDestroyDecoder(dec);
    if (!b_ok || decoded != total)
        return r;
    return measured(bytes, ssd, total, seconds, w, hgt);
}

}  // namespace bench
