// The stream tests' independent decoders: each decodes an H.264 Annex B file into raw I420
// frames (tight, visible size, display order), to be compared byte for byte with what the
// encoder reconstructed.
//
// A test target gets the tool paths from CMake (ovix_use_decoders in tests/CMakeLists.txt):
// OVIX_DECODE_OPENH264, OVIX_NODE and OVIX_WEBCODECS are paths, and OVIX_OPENH264_MISSING /
// OVIX_WEBCODECS_MISSING say why a decoder is unavailable (empty when it is available).
//
// Seen with hand-written streams: WebCodecs mishandles left and top frame cropping (its visible
// rectangle starts at the coded picture's corner), and OpenH264 outputs profile 66 streams in
// decoding order whatever their picture order counts. Seen with the encoder's streams: OpenH264
// refuses lossless streams (High 4:4:4 Predictive, "SPS ID can not be supported"), and with the
// default scaling matrices it reconstructs wrongly from QP 40 on (exact up to QP 39) where
// WebCodecs agrees with the encoder; the threshold is where the largest default weight, 42, times
// the dequantisation scale shifted by QP / 6 first exceeds 16 bits. Flat matrices decode exactly
// at every QP. OpenH264 stops ("DecodeCurrentAccessUnit() failed") at a CAVLC level whose
// level_prefix exceeds 15, which only the High profiles allow: levels of about 2000 and more, at
// QP 5 and below with flat weights, higher with smaller ones; WebCodecs decodes them.
// WebCodecs shows at most one frame, without an error, when the sample aspect ratio shrinks a
// side of the display size below one pixel (3:1 on a picture 2 lines high). It dequantises the
// intra 16x16 luma DC inexactly (off by one after rounding) where its multiplier, the DC weight
// times its level scale shifted by QP / 6 + 2, exceeds 15 bits and is no multiple of 128, as if
// it kept only the multiplier's top bits: a DC weight of 250 at QP 11 and 13 (OpenH264 agrees
// with the encoder there); default and flat weights never reach it.
#ifndef OVIX_TESTS_DECODERS_HARNESS_H
#define OVIX_TESTS_DECODERS_HARNESS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

extern char **environ;

namespace decoders {

struct decoder {
    const char *name;
    std::vector<std::string> command;  // the arguments before "in.264 out.yuv"
    bool many_streams;                 // takes several "in.264 out.yuv" pairs at once
    const char *missing;               // why the decoder cannot run; empty when it can
};

inline void PrintTo(const decoder &d, std::ostream *os) {
    *os << d.name;
}

inline const std::vector<decoder> &all() {
    static const std::vector<decoder> list = {
        {"openh264", {OVIX_DECODE_OPENH264}, false, OVIX_OPENH264_MISSING},
        {"webcodecs", {OVIX_NODE, OVIX_WEBCODECS}, true, OVIX_WEBCODECS_MISSING},
    };
    return list;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
    return (bool)f;
}

struct run_result {
    int status;       // exit status; -1 when the program could not start or was killed
    std::string log;  // standard output and standard error
};

// Runs a program (no shell) with standard input from /dev/null and both outputs into one log.
inline run_result run(const std::vector<std::string> &args, const std::string &log_path) {
    std::vector<std::string> copies(args);
    std::vector<char *> argv;
    for (std::string &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return {-1, "can't start " + args[0]};
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        status = -1;
    std::vector<uint8_t> log = read_file(log_path);
    unlink(log_path.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(log.begin(), log.end())};
}

struct stream_files {
    std::string in;   // the H.264 stream
    std::string out;  // the decoded frames; left only when the stream decoded without fault
};

// Decodes every stream with one decoder. The status is 0 when all of them decoded.
inline run_result decode(const decoder &d, const std::vector<stream_files> &streams) {
    run_result all{0, ""};
    for (size_t i = 0; i < streams.size();) {
        std::vector<std::string> args(d.command);
        const size_t end = d.many_streams ? streams.size() : i + 1;
        for (; i < end; i++) {
            args.push_back(streams[i].in);
            args.push_back(streams[i].out);
        }
        run_result r = run(args, streams[i - 1].out + ".log");
        all.log += r.log;
        if (all.status == 0)
            all.status = r.status;
    }
    return all;
}

// Compares two sequences of I420 frames of one size. Returns "" when they are equal, otherwise
// where they first differ: a frame count, or the frame, plane and position of the first differing
// sample with both values.
inline std::string compare_i420(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int width,
                                int height) {
    if (width <= 0 || height <= 0)
        return "bad frame size " + std::to_string(width) + "x" + std::to_string(height);
    const size_t cw = (size_t)(width + 1) / 2, ch = (size_t)(height + 1) / 2;
    const size_t plane_size[3] = {(size_t)width * height, cw * ch, cw * ch};
    const size_t plane_width[3] = {(size_t)width, cw, cw};
    const size_t frame = plane_size[0] + plane_size[1] + plane_size[2];
    for (const std::vector<uint8_t> *v : {&a, &b})
        if (v->size() % frame)
            return std::to_string(v->size()) + " bytes are not whole " + std::to_string(width) + "x" +
                   std::to_string(height) + " frames";
    if (a.size() != b.size())
        return std::to_string(a.size() / frame) + " frames against " + std::to_string(b.size() / frame);
    for (size_t pos = 0; pos < a.size(); pos++) {
        if (a[pos] == b[pos])
            continue;
        size_t f = pos / frame, off = pos % frame;
        int p = 0;
        while (off >= plane_size[p])
            off -= plane_size[p++];
        return "frame " + std::to_string(f) + " plane " + "YUV"[p] + " x " +
               std::to_string(off % plane_width[p]) + " y " + std::to_string(off / plane_width[p]) + ": " +
               std::to_string(a[pos]) + " against " + std::to_string(b[pos]);
    }
    return "";
}

inline std::string compare_i420_files(const std::string &a, const std::string &b, int width, int height) {
    for (const std::string *name : {&a, &b})
        if (!std::ifstream(*name, std::ios::binary))
            return "can't read " + *name;
    return compare_i420(read_file(a), read_file(b), width, height);
}

// A stream to check against the frames it must decode to: those of a file, or else of memory.
struct expected_stream {
    stream_files files;
    std::string reference_file;
    const std::vector<uint8_t> *reference = nullptr;
    int width = 0, height = 0;
};

// The lines of a log that name the file.
inline std::string lines_naming(const std::string &log, const std::string &file) {
    std::string out;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(at, end - at);
        if (line.find(file) != std::string::npos)
            out += line;
        at = end;
    }
    return out;
}

// Decodes every stream with one decoder and compares each stream's frames with its reference, the
// frame count first. One verdict per stream: "" when its frames are exact, else the fault, which
// begins with "differs" when the frames are not the reference's, else it holds the decoder's own
// words (a decoder's warnings and errors leave no output file).
// The decoded and the log files are removed; the log of all runs goes to *log and the first
// nonzero exit status (0 when none) to *status when asked for.
inline std::vector<std::string> decode_and_compare(const decoder &d,
                                                   const std::vector<expected_stream> &streams,
                                                   std::string *log = nullptr, int *status = nullptr) {
    std::vector<std::string> verdicts(streams.size());
    if (status)
        *status = 0;
    for (size_t i = 0; i < streams.size();) {
        const size_t first = i, end = d.many_streams ? streams.size() : i + 1;
        std::vector<std::string> args(d.command);
        for (; i < end; i++) {
            args.push_back(streams[i].files.in);
            args.push_back(streams[i].files.out);
        }
        const run_result r = run(args, streams[i - 1].files.out + ".log");
        if (log)
            *log += r.log;
        if (status && *status == 0)
            *status = r.status;
        for (size_t k = first; k < end; k++) {
            const expected_stream &s = streams[k];
            std::ifstream decoded(s.files.out, std::ios::binary);
            if (!decoded) {
                const std::string own = d.many_streams ? lines_naming(r.log, s.files.in) : r.log;
                verdicts[k] = "no frames (exit status " + std::to_string(r.status) + "): " + (own.empty() ? r.log : own);
                continue;
            }
            decoded.close();
            const std::vector<uint8_t> frames = read_file(s.files.out);
            unlink(s.files.out.c_str());
            verdicts[k] = s.reference ? compare_i420(*s.reference, frames, s.width, s.height)
                                      : compare_i420(read_file(s.reference_file), frames, s.width, s.height);
            if (!verdicts[k].empty())
                verdicts[k] = "differs: reconstruction against decoded: " + verdicts[k];
            else if (r.status != 0 && !d.many_streams)
                verdicts[k] = "exit status " + std::to_string(r.status) + " with exact frames: " + r.log;
        }
    }
    return verdicts;
}

}  // namespace decoders

#endif
