// The OpenH264 side of bench_bframes, apart because OpenH264's headers and ovix.h name the same
// NAL types.
#include <wels/codec_api.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

// OpenH264 at a fixed QP with one reference, CAVLC, one thread and no scene-cut, background or
// adaptive-quantisation tools.
bool openh264_encode(const std::vector<uint8_t> &clip, int width, int height, int fps, int qp,
                     std::vector<uint8_t> *stream, double *seconds) {
    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc)
        return false;
    SEncParamExt param;
    // Fills every field first, so the assignments below must come after it or they would be
    // overwritten.
    enc->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.fMaxFrameRate = fps;
    param.iRCMode = RC_OFF_MODE;
    param.iTargetBitrate = 0;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
    param.uiIntraPeriod = 250;
    param.iNumRefFrame = 1;
    param.iEntropyCodingModeFlag = 0;
    param.iMultipleThreadIdc = 1;
    param.bEnableFrameSkip = false;
    param.bEnableSceneChangeDetect = false;
    param.bEnableBackgroundDetection = false;
    param.bEnableAdaptiveQuant = false;
    param.bEnableDenoise = false;
    param.bEnableLongTermReference = false;
    // With rate control off, the layer's iDLayerQp below sets the QP; pinning both limits to it
    // leaves no room to move away.
    param.iMinQp = param.iMaxQp = qp;
    param.sSpatialLayers[0].iVideoWidth = width;
    param.sSpatialLayers[0].iVideoHeight = height;
    param.sSpatialLayers[0].fFrameRate = fps;
    param.sSpatialLayers[0].iDLayerQp = qp;
    param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (enc->InitializeExt(&param) != 0) {
        // Nothing was initialised, so the encoder is only destroyed; stream and seconds stay
        // untouched.
        WelsDestroySVCEncoder(enc);
        return false;
    }
    const size_t frame_size = (size_t)width * height * 3 / 2;
    int format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // Whole pictures only: at 352x288 a picture is 152064 bytes, and a shorter tail is dropped by
    // the division.
    const int frames = (int)(clip.size() / frame_size);
    SSourcePicture pic;
    memset(&pic, 0, sizeof pic);
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames && ok; f++) {
        uint8_t *src = const_cast<uint8_t *>(clip.data()) + f * frame_size;
        pic.pData[0] = src;
        // The planes lie back to back: at 352x288 U starts at byte 101376 and V at 126720.
        pic.pData[1] = src + width * height;
        pic.pData[2] = pic.pData[1] + width * height / 4;
        // Milliseconds, multiplied before dividing to keep precision: at 25 fps frame 3 gets 120.
        pic.uiTimeStamp = f * 1000 / fps;
        SFrameBSInfo info;
        memset(&info, 0, sizeof info);
        ok = enc->EncodeFrame(&pic, &info) == cmResultSuccess;
        for (int l = 0; ok && l < info.iLayerNum; l++) {
            const SLayerBSInfo &layer = info.sLayerInfo[l];
            int size = 0;
            // A layer's NAL units are contiguous in pBsBuf, so their summed lengths give the one
            // range to copy.
            for (int n = 0; n < layer.iNalCount; n++)
                size += layer.pNalLengthInByte[n];
            // Copied at once, since the buffer is the encoder's and the next EncodeFrame may reuse
            // it.
            stream->insert(stream->end(), layer.pBsBuf, layer.pBsBuf + size);
        }
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    // After a failed frame, stream still holds the output of those before it.
    return ok;
}
