// Decodes an H.264 Annex B stream with the OpenH264 decoder library and writes every frame, in
// output order, as tight I420 at its visible size.
//
// Usage: decode_openh264 in.264 out.yuv
//
// Exit status 0 only when the library reported no warning, no error and no non-zero decoding
// state, and every access unit gave a frame; unsupported streams come back as warnings with no
// frames, so warnings count as failures too. On failure no output file is left.
#include <wels/codec_api.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Positions are offsets into the whole stream. code marks the three-byte pattern 00 00 01, so
// begin is always code + 3.
struct nal_unit {
    size_t code;   // first byte of the start code
    size_t begin;  // NAL unit header
    size_t end;    // one past the last byte, trailing zero bytes excluded
    int type;
};

// A contiguous span of the stream, start codes included, that goes to the decoder in one call.
struct access_unit {
    size_t offset;
    size_t size;
};

// Null until main has opened the output, so an earlier failure has nothing to remove.
const char *output_name;  // removed on failure once created

// std::exit runs no destructors of local objects, so the file has to be removed here rather than
// by an owner in main.
[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "decode_openh264: %s\n", message.c_str());
    if (output_name)
        std::remove(output_name);
    std::exit(1);
}

// Written as i + 2 < size, not i < size - 2, which would wrap around for streams shorter than two
// bytes.
bool start_code_at(const std::vector<uint8_t> &s, size_t i) {
    return i + 2 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1;
}

// Finds all start codes first, then cuts a unit between each pair of neighbours; the last one runs
// to the end of the stream.
std::vector<nal_unit> nal_units(const std::vector<uint8_t> &s) {
    std::vector<size_t> codes;
    for (size_t i = 0; i + 2 < s.size(); i++) {
        if (start_code_at(s, i)) {
            codes.push_back(i);
            i += 2;
        }
    }
    if (codes.empty())
        fail("the stream holds no start code");
    // Leading zeros are allowed: in 00 00 00 01 the code is found at offset 1 and byte 0 passes
    // this check.
    for (size_t i = 0; i < codes[0]; i++)
        if (s[i] != 0)
            fail("the stream does not begin with a start code");
    std::vector<nal_unit> units;
    for (size_t k = 0; k < codes.size(); k++) {
        size_t begin = codes[k] + 3;
        size_t end = k + 1 < codes.size() ? codes[k + 1] : s.size();
        // This also drops the extra zero of a following four-byte start code. No payload is lost,
        // since a NAL unit never ends in a zero byte.
        while (end > begin && s[end - 1] == 0)
            end--;
        // Two start codes with only zeros between them give no unit, so s[begin] is read only when
        // it exists.
        if (end > begin)
            units.push_back({codes[k], begin, end, s[begin] & 0x1f});
    }
    return units;
}

// first_mb_in_slice, the slice header's leading ue(v), read past emulation-prevention bytes.
uint32_t first_mb_in_slice(const std::vector<uint8_t> &s, const nal_unit &nal) {
    // Eight bytes suffice: the longest code accepted has 31 zeros, a one and 31 more bits, 63 in
    // all.
    uint8_t rbsp[8];
    int n = 0;
    int zeros = 0;
    for (size_t i = nal.begin + 1; i < nal.end && n < 8; i++) {
        // A 3 after two zeros is stuffing: 00 00 03 01 stands for 00 00 01. The zero count
        // restarts after it.
        if (zeros >= 2 && s[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp[n++] = s[i];
        zeros = s[i] == 0 ? zeros + 1 : 0;
    }
    int pos = 0;
    auto bit = [&]() -> uint32_t {
        if (pos >= n * 8)
            fail("slice header at byte " + std::to_string(nal.code) + " is truncated");
        uint32_t b = (rbsp[pos >> 3] >> (7 - (pos & 7))) & 1;
        pos++;
        return b;
    };
    // Exp-Golomb: count the zeros before the first one bit, then read as many bits again. 00101
    // has two zeros and the suffix 01, giving (4 - 1) + 1 = 4; a lone 1 gives 0.
    int leading = 0;
    while (bit() == 0)
        if (++leading > 31)
            fail("bad first_mb_in_slice at byte " + std::to_string(nal.code));
    uint32_t value = 0;
    for (int k = 0; k < leading; k++)
        value = value * 2 + bit();
    // With leading at most 31, the sum peaks at 2^32 - 2 and fits the return type.
    return (uint32_t)((1ull << leading) - 1) + value;
}

// Non-IDR and IDR slices; data partitions (2 to 4) don't count as slices here.
bool is_slice(int type) {
    return type == 1 || type == 5;
}
// The types left out, such as end of sequence (10), end of stream (11) and filler (12), stay with
// the unit before them.
bool starts_unit_after_slice(int type) {
    return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
}

// A new access unit starts at a slice whose first_mb_in_slice is 0, or at an SEI, SPS, PPS,
// delimiter or prefix unit after a slice. Non-slice units after the last slice join it.
std::vector<access_unit> access_units(const std::vector<uint8_t> &s, const std::vector<nal_unit> &nals) {
    // open means a unit has been started, has_slice that it already holds a slice. SPS, PPS, slice
    // at 0, slice at 99, slice at 0 gives two units: the parameter sets wait for the first slice,
    // the slice at 99 continues its picture, and the last one starts anew.
    std::vector<access_unit> units;
    bool open = false, has_slice = false;
    size_t offset = 0, end = 0;
    for (const nal_unit &nal : nals) {
        bool slice = is_slice(nal.type);
        // Without has_slice, a PPS after an SPS would split off a unit with no picture in it. It
        // also means a unit's first slice is never parsed here.
        if (open && has_slice &&
            ((slice && first_mb_in_slice(s, nal) == 0) || starts_unit_after_slice(nal.type))) {
            units.push_back({offset, end - offset});
            open = has_slice = false;
        }
        if (!open) {
            open = true;
            offset = nal.code;
        }
        end = nal.end;
        has_slice |= slice;
    }
    if (open) {
        // Units left over at the end without a slice hold no picture, so they extend the previous
        // access unit instead of raising the count that main compares with the frames.
        if (has_slice)
            units.push_back({offset, end - offset});
        else if (!units.empty())
            units.back().size = end - units.back().offset;
    }
    if (units.empty())
        fail("the stream holds no slice");
    return units;
}

std::vector<uint8_t> read_file(const char *name) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(name, "rb"), std::fclose);
    if (!f)
        fail(std::string("can't read ") + name + ": " + std::strerror(errno));
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        data.insert(data.end(), buf, buf + n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    if (std::ferror(f.get()))
        fail(std::string("can't read ") + name);
    return data;
}

struct trace_counts {
    int warnings;  // warnings and errors
};

// Called by the library with the context main registered, a trace_counts. Lower levels are more
// severe, so <= takes in errors as well as warnings.
void trace(void *ctx, int level, const char *message) {
    size_t len = std::strlen(message);
    while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r'))
        len--;
    std::fprintf(stderr, "decode_openh264: library: %.*s\n", (int)len, message);
    if (level <= WELS_LOG_WARNING)
        static_cast<trace_counts *>(ctx)->warnings++;
}

struct output {
    FILE *file;
    const char *name;
    int frames;
    int width, height;
};

// Must run before the next decoder call, since the planes belong to the decoder and may be reused.
// Rows are written one by one to leave out the stride's padding; odd sizes round chroma up, so 35
// luma columns have 18 chroma columns.
void write_frame(output &out, const SBufferInfo &info) {
    const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
    if (b.iFormat != videoFormatI420)
        fail("picture format " + std::to_string(b.iFormat) + " is not I420");
    for (int p = 0; p < 3; p++) {
        int w = p ? (b.iWidth + 1) / 2 : b.iWidth;
        int h = p ? (b.iHeight + 1) / 2 : b.iHeight;
        int stride = b.iStride[p ? 1 : 0];
        for (int y = 0; y < h; y++)
            if (std::fwrite(info.pDst[p] + (size_t)y * stride, 1, (size_t)w, out.file) != (size_t)w)
                fail(std::string("can't write ") + out.name);
    }
    out.frames++;
    out.width = b.iWidth;
    out.height = b.iHeight;
}

// The state is a set of bit flags, hence the hexadecimal. unit counts from 0; calls made after the
// last access unit pass the number of units.
void check(DECODING_STATE state, const char *step, size_t unit) {
    if (state != dsErrorFree) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", (unsigned)state);
        fail(std::string("decoding state ") + hex + " from " + step + " at access unit " +
             std::to_string(unit));
    }
}

void check_option(long ret, const char *option) {
    if (ret != 0)
        fail(std::string("setting ") + option + " failed");
}

}  // namespace

// The stream is split up before the output is created, so malformed input fails early. Decoding
// then has three stages: one call per access unit, an end-of-stream call, and a flush of the
// pictures still buffered. The verdict comes last, when all warnings and frames have been counted.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: decode_openh264 in.264 out.yuv\n");
        return 1;
    }
    std::remove(argv[2]);  // a stale output must not pass for this run's
    const std::vector<uint8_t> stream = read_file(argv[1]);
    const std::vector<access_unit> units = access_units(stream, nal_units(stream));

    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(argv[2], "wb"), std::fclose);
    if (!file)
        fail(std::string("can't write ") + argv[2] + ": " + std::strerror(errno));
    // Set only once the file is open; from here on every fail() removes it.
    output_name = argv[2];
    output out = {file.get(), argv[2], 0, 0, 0};

    ISVCDecoder *raw = nullptr;
    if (WelsCreateDecoder(&raw) != 0 || !raw)
        fail("can't create the decoder");
    std::unique_ptr<ISVCDecoder, void (*)(ISVCDecoder *)> dec(raw, WelsDestroyDecoder);

    trace_counts counts = {0};
    int level = WELS_LOG_WARNING;
    WelsTraceCallback callback = trace;
    // SetOption takes the address of the value, so the context goes in as a pointer to this
    // pointer.
    void *context = &counts;
    // Threaded decoding hangs or corrupts pictures in this library version.
    int threads = 0;
    // The trace options come before Initialize, so that warnings raised there are counted too.
    check_option(dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &level), "the trace level");
    check_option(dec->SetOption(DECODER_OPTION_TRACE_CALLBACK, &callback), "the trace callback");
    check_option(dec->SetOption(DECODER_OPTION_TRACE_CALLBACK_CONTEXT, &context), "the trace context");
    check_option(dec->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads), "the thread count");

    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // With concealment off, damage isn't covered up by invented picture content that would pass
    // for decoded frames.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.uiTargetDqLayer = 0xff;
    if (dec->Initialize(&param) != 0)
        fail("can't initialise the decoder");

    unsigned char *dst[3];
    SBufferInfo info;
    for (size_t i = 0; i < units.size(); i++) {
        // Clearing info each time keeps an old iBufferStatus of 1 from writing a picture twice.
        std::memset(&info, 0, sizeof info);
        check(dec->DecodeFrameNoDelay(stream.data() + units[i].offset, (int)units[i].size, dst, &info),
              "DecodeFrameNoDelay", i);
        if (info.iBufferStatus == 1)
            write_frame(out, info);
    }
    // Tells the decoder that no more input follows, before the empty call asks for a picture it
    // still holds.
    int end_of_stream = 1;
    check_option(dec->SetOption(DECODER_OPTION_END_OF_STREAM, &end_of_stream), "the end of stream");
    std::memset(&info, 0, sizeof info);
    check(dec->DecodeFrame2(nullptr, 0, dst, &info), "DecodeFrame2 at the end", units.size());
    if (info.iBufferStatus == 1)
        write_frame(out, info);
    // Read after the end-of-stream call, which may itself have handed out a picture; each flush
    // then asks for one more.
    int remaining = 0;
    check_option(dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining),
                 "the count of buffered frames");
    for (int i = 0; i < remaining; i++) {
        std::memset(&info, 0, sizeof info);
        check(dec->FlushFrame(dst, &info), "FlushFrame", units.size());
        if (info.iBufferStatus == 1)
            write_frame(out, info);
    }
    dec->Uninitialize();

    // Checked after Uninitialize, so that messages from flushing and shutdown count as well.
    if (counts.warnings)
        fail(std::to_string(counts.warnings) + " warnings or errors from the library");
    if (out.frames == 0)
        fail("no frame decoded");
    // Catches pictures lost without a warning: 30 access units must give exactly 30 frames.
    if ((size_t)out.frames != units.size())
        fail(std::to_string(out.frames) + " frames decoded from " + std::to_string(units.size()) +
             " access units");
    // Buffered data may fail to reach the disk only now, and the fclose run by unique_ptr discards
    // its result; flushing here turns a full disk into a failure.
    if (std::fflush(out.file) != 0)
        fail(std::string("can't write ") + argv[2]);
    std::printf("decode_openh264: %d frames (%dx%d)\n", out.frames, out.width, out.height);
    return 0;
}
