// The random-configuration sweep: a seed gives a crop of one of the repository's clips, a frame
// count and a combination of options; the encoder codes it, and every stream is decoded by the
// independent decoders (decoders/harness.h) and compared byte for byte with the reconstruction
// that the encoder dumps. Shared by the sweep test (test_sweep.cpp, a fixed set of seeds) and the
// long-run program (sweep_run.cpp, any seed range).
//
// A configuration prints as one line that reproduces it:
//   seed=7 clip=foreman crop=72x126+122+0 frames=5 passes=1 [types=2:b,4:idr] [qps=3:40] : subme=7 ...
// The options after the colon are applied in order with ovix_param_parse; "cqmfile=@custom" names
// the matrix file that the sweep writes itself. Each encode runs in a child process, so that a
// crash or a hang is a verdict on its configuration rather than the end of the run.
#ifndef OVIX_TESTS_SWEEP_H
#define OVIX_TESTS_SWEEP_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ovix.h"
#include "tests/decoders/harness.h"
#include "tests/decoders/sps.h"
#include "tests/support/clip.h"
#include "tests/support/stream.h"

namespace sweep {

// ---------------------------------------------------------------------------------------------
// Configurations.

struct clip_file {
    const char *name;
    const char *file;  // in the test data directory
    int width, height, frames;
};

inline const std::vector<clip_file> &clips() {
    static const std::vector<clip_file> list = {
        {"foreman", "foreman_352x288_30f.yuv", 352, 288, 30},
        {"people", "people_320x192_9f.yuv", 320, 192, 9},
    };
    return list;
}

struct option {
    std::string name, value;
};

struct config {
    uint32_t seed = 0;
    int clip = 0;  // of clips()
    int width = 0, height = 0, x = 0, y = 0;
    int frames = 0;
    int passes = 1;  // 2: a first pass writes the statistics that the coded second pass reads
    std::vector<option> options;
    // Pictures handed in with a frame type or a QP of their own: (picture number, OVIX_TYPE_*) and
    // (picture number, QP).
    std::vector<std::pair<int, int>> types, qps;
};

// The frame types a picture may ask for, by their names in a line.
inline const std::vector<std::pair<const char *, int>> &type_names() {
    static const std::vector<std::pair<const char *, int>> names = {
        {"idr", OVIX_TYPE_IDR}, {"i", OVIX_TYPE_I}, {"p", OVIX_TYPE_P}, {"bref", OVIX_TYPE_BREF}, {"b", OVIX_TYPE_B}};
    return names;
}

// How large the configurations of a seed may grow: the test's are smaller than a long run's.
struct limits {
    int min_frames, max_frames;
    int max_mbs;  // macroblocks per picture
};

constexpr limits kLongRun = {3, 30, 396};
constexpr limits kTestRun = {2, 8, 160};

// The custom matrix file's weight at (x, y) of a list: base + dx * x + dy * y. No list is
// symmetric, so a transposed list shows in the decoded pictures.
struct custom_list {
    const char *name;
    int n, base, dx, dy;
};

inline const std::vector<custom_list> &custom_lists() {
    static const std::vector<custom_list> lists = {
        {"INTRA4X4_LUMA", 4, 6, 3, 5},  {"INTRA4X4_CHROMA", 4, 10, 1, 4}, {"INTER4X4_LUMA", 4, 8, 2, 3},
        {"INTER4X4_CHROMA", 4, 12, 1, 2}, {"INTRA8X8_LUMA", 8, 8, 2, 3},  {"INTER8X8_LUMA", 8, 10, 3, 1},
    };
    return lists;
}

constexpr char kCustomMatrix[] = "@custom";

// Draws from a seeded generator in ways that do not depend on the standard library's
// distributions, so that a seed means the same configuration everywhere.
class draw {
  public:
    explicit draw(uint32_t seed) : rng_(seed * 2654435761u + 12345u) {}
    int in(int lo, int hi) { return lo + (int)(rng_() % (uint32_t)(hi - lo + 1)); }  // [lo, hi]
    bool chance(int percent) { return (int)(rng_() % 100) < percent; }
    int even(int lo, int hi) { return 2 * in((lo + 1) / 2, hi / 2); }
    double real(double lo, double hi) { return lo + (hi - lo) * (rng_() / 4294967296.0); }
    template <typename T>
    const T &pick(const std::vector<T> &v) {
        return v[rng_() % v.size()];
    }

  private:
    std::mt19937 rng_;
};

inline std::string number(double v, int decimals) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

inline std::string weights(draw &d, int n, int lo, int hi) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(d.in(lo, hi));
    return s;
}

// The options of a zone: those that a running encoder takes from a zone (and no comma inside a
// value, which would end it).
inline std::string zone_options(draw &d) {
    static const std::vector<std::string> me = {"dia", "hex", "umh", "esa", "tesa"};
    static const std::vector<std::string> parts = {"none", "all", "i4x4", "p8x8", "b8x8", "i8x8"};
    static const std::vector<std::string> direct = {"none", "spatial", "temporal", "auto"};
    std::string s;
    const int n = d.in(0, 3);
    for (int i = 0; i < n; i++) {
        switch (d.in(0, 13)) {
        case 0: s += ",me=" + d.pick(me); break;
        case 1: s += ",subme=" + std::to_string(d.in(1, 7)); break;
        case 2: s += ",ref=" + std::to_string(d.in(1, 16)); break;
        case 3: s += ",merange=" + std::to_string(d.in(4, 32)); break;
        case 4: s += ",trellis=" + std::to_string(d.in(0, 2)); break;
        case 5: s += ",8x8dct=" + std::to_string(d.in(0, 1)); break;
        case 6: s += ",nr=" + std::to_string(d.in(0, 1000)); break;
        case 7: s += ",partitions=" + d.pick(parts); break;
        case 8: s += ",direct=" + d.pick(direct); break;
        case 9: s += ",deblock=" + std::to_string(d.in(-6, 6)) + ":" + std::to_string(d.in(-6, 6)); break;
        case 10: s += ",mixed-refs=" + std::to_string(d.in(0, 1)); break;
        case 11: s += ",b-pyramid=" + std::to_string(d.in(0, 1)); break;
        case 12: s += ",fast-pskip=" + std::to_string(d.in(0, 1)); break;
        default: s += ",b-rdo=" + std::to_string(d.in(0, 1)); break;
        }
    }
    return s;
}

inline config generate(uint32_t seed, const limits &lim) {
    draw d(seed);
    config c;
    c.seed = seed;
    c.clip = d.chance(60) ? 0 : 1;
    const clip_file &f = clips()[c.clip];
    const int shape = d.in(0, 99);
    if (shape < 15) {  // tiny
        c.width = d.even(2, 32);
        c.height = d.even(2, 32);
    } else if (shape < 25) {  // a wide strip
        c.width = d.even(f.width / 2, f.width);
        c.height = d.even(2, 32);
    } else if (shape < 35) {  // a tall strip
        c.width = d.even(2, 32);
        c.height = d.even(f.height / 2, f.height);
    } else {
        c.width = d.even(2, f.width);
        c.height = d.even(2, f.height);
    }
    // Most interlaced configurations get a height that field coding takes.
    const bool interlaced = d.chance(15);
    if (interlaced && d.chance(85))
        c.height = std::max(4, c.height & ~3);
    while (((c.width + 15) / 16) * ((c.height + 15) / 16) > lim.max_mbs) {
        if (c.width >= c.height)
            c.width = std::max(2, (c.width * 3 / 4) & ~1);
        else
            c.height = std::max(4, (c.height * 3 / 4) & ~3);
    }
    c.x = d.even(0, f.width - c.width);
    c.y = d.even(0, f.height - c.height);
    c.frames = std::min(d.in(lim.min_frames, lim.max_frames), f.frames);

    std::vector<option> &o = c.options;
    auto add = [&](const char *name, const std::string &value) { o.push_back({name, value}); };
    auto maybe = [&](int percent, const char *name, const std::string &value) {
        if (d.chance(percent))
            add(name, value);
    };

    // Rate control.
    const int area = c.width * c.height;
    const int rc = d.in(0, 99);
    bool abr = false;
    if (rc < 40) {
        add("qp", std::to_string(d.chance(6) ? 0 : d.in(1, 51)));
    } else if (rc < 75) {
        add("crf", d.chance(4) ? "0.5" : number(d.real(1, 51), 1));
    } else {
        abr = true;
        const double bits_per_pixel = d.real(0.02, 1.5);
        add("bitrate", std::to_string(std::max(1, (int)(area * 25 * bits_per_pixel / 1000))));
        if (d.chance(10))
            c.passes = 2;
    }
    if (rc >= 40 && d.chance(35)) {
        const int maxrate = std::max(1, (int)(area * 25 * d.real(0.02, 2.0) / 1000));
        add("vbv-maxrate", std::to_string(maxrate));
        add("vbv-bufsize", std::to_string(std::max(1, (int)(maxrate * d.real(0.05, 4.0)))));
        maybe(40, "vbv-init", number(d.real(0.1, 1.0), 2));
    }
    maybe(15, "qpmin", std::to_string(d.in(0, 30)));
    maybe(15, "qpmax", std::to_string(d.in(25, 51)));
    maybe(15, "qpstep", std::to_string(d.in(1, 12)));
    maybe(10, "ipratio", number(d.real(1.0, 2.0), 2));
    maybe(10, "pbratio", number(d.real(1.0, 2.0), 2));
    maybe(30, "aq-mode", std::to_string(d.in(0, 2)));
    maybe(20, "aq-strength", number(d.real(0.1, 2.5), 2));
    maybe(10, "qcomp", number(d.real(0.0, 1.0), 2));
    if (abr)
        maybe(10, "ratetol", number(d.real(0.1, 3.0), 1));
    maybe(5, "qblur", number(d.real(0.0, 1.0), 2));
    maybe(5, "cplxblur", number(d.real(0.0, 40.0), 1));
    if (d.chance(20)) {
        std::string zones;
        const int n = d.in(1, 3);
        for (int i = 0; i < n; i++) {
            const int start = d.in(0, c.frames), end = start + d.in(0, c.frames);
            std::string z = std::to_string(start) + "," + std::to_string(end);
            const int kind = d.in(0, 2);
            if (kind == 0)
                z += ",q=" + std::to_string(d.in(0, 51));
            else if (kind == 1)
                z += ",b=" + number(d.real(0.2, 5.0), 2);
            zones += (i ? "/" : "") + z + zone_options(d);
        }
        add("zones", zones);
    }

    // Frame types and references.
    const int b = d.in(0, 99);
    const int bframes = b < 40 ? 0 : b < 75 ? d.in(1, 3) : d.in(4, 16);
    if (bframes || d.chance(10))
        add("bframes", std::to_string(bframes));
    if (bframes) {
        maybe(50, "b-adapt", std::to_string(d.in(0, 1)));
        maybe(10, "b-bias", std::to_string(d.in(-90, 100)));
        if (bframes > 1)
            maybe(40, "b-pyramid", "1");
        maybe(50, "direct", d.pick(std::vector<std::string>{"none", "spatial", "temporal", "auto"}));
        maybe(40, "weightb", std::to_string(d.in(0, 1)));
        maybe(30, "bime", std::to_string(d.in(0, 1)));
        maybe(30, "b-rdo", std::to_string(d.in(0, 1)));
        maybe(10, "direct-8x8", std::to_string(d.in(0, 1)));
    }
    const int r = d.in(0, 99);
    if (r >= 30)
        add("ref", std::to_string(r < 70 ? d.in(2, 4) : d.in(5, 16)));
    maybe(40, "mixed-refs", std::to_string(d.in(0, 1)));
    maybe(30, "keyint", std::to_string(d.chance(20) ? d.in(1, 3) : d.in(4, 60)));
    maybe(10, "min-keyint", std::to_string(d.in(1, 30)));
    maybe(15, "scenecut", std::to_string(d.in(-1, 100)));
    maybe(10, "pre-scenecut", std::to_string(d.in(0, 1)));

    // Analysis.
    maybe(70, "me", d.pick(std::vector<std::string>{"dia", "hex", "umh", "esa", "tesa"}));
    maybe(20, "merange", std::to_string(d.in(4, 64)));
    maybe(10, "mvrange", std::to_string(d.in(32, 512)));
    maybe(80, "subme", std::to_string(d.in(1, 7)));
    maybe(20, "chroma-me", std::to_string(d.in(0, 1)));
    maybe(20, "fast-pskip", std::to_string(d.in(0, 1)));
    maybe(20, "dct-decimate", std::to_string(d.in(0, 1)));
    if (d.chance(50)) {
        static const std::vector<std::string> words = {"i4x4", "i8x8", "p8x8", "p4x4", "b8x8"};
        std::string parts = d.chance(15) ? "none" : d.chance(20) ? "all" : "";
        if (parts.empty())
            for (const std::string &w : words)
                if (d.chance(50))
                    parts += (parts.empty() ? "" : ",") + w;
        add("partitions", parts.empty() ? "none" : parts);
    }
    maybe(50, "8x8dct", std::to_string(d.in(0, 1)));
    maybe(40, "trellis", std::to_string(d.in(0, 2)));
    maybe(15, "deadzone-inter", std::to_string(d.in(0, 32)));
    maybe(15, "deadzone-intra", std::to_string(d.in(0, 32)));
    maybe(15, "nr", std::to_string(d.in(0, 2000)));

    // Entropy coding, filter, matrices.
    maybe(50, "cabac", "0");
    maybe(15, "cabac-idc", std::to_string(d.in(0, 2)));
    if (d.chance(10))
        add("nf", "1");
    else
        maybe(35, "deblock", std::to_string(d.in(-6, 6)) + ":" + std::to_string(d.in(-6, 6)));
    const int m = d.in(0, 99);
    if (m < 25)
        add("cqm", "jvt");
    else if (m < 40)
        add("cqmfile", kCustomMatrix);
    else if (m < 55) {
        // Random lists, sometimes with weights so large that low QPs overflow the quantiser.
        const int hi = d.chance(20) ? 255 : 64;
        static const std::vector<std::string> four = {"cqm4", "cqm4i", "cqm4p", "cqm4iy", "cqm4ic", "cqm4py",
                                                      "cqm4pc"};
        static const std::vector<std::string> eight = {"cqm8", "cqm8i", "cqm8p"};
        const int n = d.in(1, 3);
        for (int i = 0; i < n; i++) {
            if (d.chance(60))
                o.push_back({d.pick(four), weights(d, 16, 4, hi)});
            else
                o.push_back({d.pick(eight), weights(d, 64, 4, hi)});
        }
    } else if (m < 60)
        add("cqm", "flat");
    maybe(20, "chroma-qp-offset", std::to_string(d.in(-12, 12)));

    // Threads, interlacing and the stream's headers.
    const int t = d.in(0, 99);
    if (t >= 50)
        add("threads", std::to_string(t < 80 ? d.in(2, 4) : d.in(5, 16)));
    maybe(10, "mv-range-thread", std::to_string(d.in(8, 64)));
    maybe(10, "deterministic", std::to_string(d.in(0, 1)));
    if (interlaced)
        add("interlaced", "1");
    maybe(25, "level", d.pick(std::vector<std::string>{"1", "1.1", "1.2", "1.3", "2", "2.1", "2.2", "3", "3.1",
                                                      "3.2", "4", "4.1", "4.2", "5", "5.1"}));
    maybe(15, "sps-id", std::to_string(d.in(0, 31)));
    maybe(25, "aud", "1");
    maybe(15, "repeat-headers", std::to_string(d.in(0, 1)));
    maybe(15, "fps", d.pick(std::vector<std::string>{"30000/1001", "25", "60", "12.5", "1"}));
    if (d.chance(10)) {
        // WebCodecs shows no stream whose aspect ratio shrinks a side below a pixel (harness.h).
        const int sw = d.in(1, 64), sh = d.in(1, 64);
        if (c.height * sh >= 2 * sw && c.width * sw >= 2 * sh)
            add("sar", std::to_string(sw) + ":" + std::to_string(sh));
    }
    maybe(5, "overscan", d.pick(std::vector<std::string>{"undef", "show", "crop"}));
    maybe(5, "fullrange", d.pick(std::vector<std::string>{"off", "on"}));
    maybe(5, "colorprim", d.pick(std::vector<std::string>{"bt709", "undef", "bt470m"}));
    maybe(5, "chromaloc", std::to_string(d.in(0, 5)));
    maybe(20, "psnr", std::to_string(d.in(0, 1)));
    maybe(20, "ssim", std::to_string(d.in(0, 1)));
    maybe(10, "asm", "0");
    add("log", std::to_string(d.in(0, 3) ? 2 : d.in(0, 3)));

    // Drawn last, so that the options of a seed stay what they were before pictures had these.
    if (d.chance(12))
        for (int n = d.in(1, 3), i = 0; i < n; i++)
            c.types.push_back({d.in(0, c.frames - 1), d.pick(type_names()).second});
    if (d.chance(8))
        for (int n = d.in(1, 3), i = 0; i < n; i++)
            c.qps.push_back({d.in(0, c.frames - 1), d.in(0, 51)});
    return c;
}

inline std::string line(const config &c) {
    std::string s = "seed=" + std::to_string(c.seed) + " clip=" + clips()[c.clip].name +
                    " crop=" + std::to_string(c.width) + "x" + std::to_string(c.height) + "+" +
                    std::to_string(c.x) + "+" + std::to_string(c.y) + " frames=" + std::to_string(c.frames) +
                    " passes=" + std::to_string(c.passes);
    const auto list = [&](const char *name, const std::vector<std::pair<int, int>> &v, bool type) {
        if (v.empty())
            return;
        s += std::string(" ") + name + "=";
        for (size_t i = 0; i < v.size(); i++) {
            std::string value = std::to_string(v[i].second);
            for (const auto &t : type_names())
                if (type && t.second == v[i].second)
                    value = t.first;
            s += (i ? "," : "") + std::to_string(v[i].first) + ":" + value;
        }
    };
    list("types", c.types, true);
    list("qps", c.qps, false);
    s += " :";
    for (const option &o : c.options)
        s += " " + o.name + "=" + o.value;
    return s;
}

// Reads a line as line() prints it; "" or what is wrong with it.
inline std::string parse_line(const std::string &text, config *c) {
    *c = config();
    std::istringstream in(text);
    std::string word;
    bool options = false;
    int got = 0;
    while (in >> word) {
        if (word == ":") {
            options = true;
            continue;
        }
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            return "not name=value: " + word;
        const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
        if (options) {
            c->options.push_back({name, value});
            continue;
        }
        got++;
        if (name == "seed")
            c->seed = (uint32_t)strtoul(value.c_str(), nullptr, 10);
        else if (name == "clip") {
            c->clip = -1;
            for (size_t i = 0; i < clips().size(); i++)
                if (value == clips()[i].name)
                    c->clip = (int)i;
            if (c->clip < 0)
                return "no clip " + value;
        } else if (name == "crop") {
            if (sscanf(value.c_str(), "%dx%d+%d+%d", &c->width, &c->height, &c->x, &c->y) != 4)
                return "crop is not WxH+X+Y: " + value;
        } else if (name == "frames")
            c->frames = atoi(value.c_str());
        else if (name == "passes")
            c->passes = atoi(value.c_str());
        else if (name == "types" || name == "qps") {
            got--;  // optional
            std::istringstream items(value);
            for (std::string item; std::getline(items, item, ',');) {
                const size_t colon = item.find(':');
                if (colon == std::string::npos)
                    return "not picture:value in " + name + ": " + item;
                const int picture = atoi(item.substr(0, colon).c_str());
                const std::string v = item.substr(colon + 1);
                int number = -1;
                if (name == "qps")
                    number = atoi(v.c_str());
                for (const auto &t : type_names())
                    if (name == "types" && v == t.first)
                        number = t.second;
                if (number < 0 || number > 51 || picture < 0)
                    return "bad " + name + " item " + item;
                (name == "types" ? c->types : c->qps).push_back({picture, number});
            }
        } else
            return "unknown field " + name;
    }
    if (got != 5 || !options)
        return "the line lacks a field or the colon before the options";
    const clip_file &f = clips()[c->clip];
    if (c->width < 1 || c->height < 1 || c->x < 0 || c->y < 0 || c->x + c->width > f.width ||
        c->y + c->height > f.height || c->x % 2 || c->y % 2 || c->frames < 1 || c->frames > f.frames ||
        c->passes < 1 || c->passes > 2)
        return "the crop, frames or passes do not fit the clip";
    return "";
}

// ---------------------------------------------------------------------------------------------
// Applying a configuration.

// The files of one configuration's run.
struct run_files {
    std::string custom_matrix;  // the file "@custom" names
    std::string stats;          // the two-pass statistics
    std::string dump;           // the reconstruction
};

inline std::string custom_matrix_text() {
    std::string text = "# sweep matrices: weight = base + dx * column + dy * row\n";
    for (const custom_list &l : custom_lists()) {
        text += std::string(l.name) + " =\n";
        for (int y = 0; y < l.n; y++) {
            for (int x = 0; x < l.n; x++)
                text += std::to_string(l.base + l.dx * x + l.dy * y) + (x + 1 < l.n ? "," : "");
            text += "\n";
        }
    }
    return text;
}

// The texts of a record that options replace with copies of their own.
inline std::vector<char **> texts(ovix_param *p) {
    return {&p->psz_cqm_file,   &p->psz_dump_yuv, &p->rc.psz_stat_out,
            &p->rc.psz_stat_in, &p->rc.psz_rc_eq, &p->rc.psz_zones};
}

// A configuration record that releases, when it goes, the texts its options copied (the library
// never releases them).
struct param_record {
    ovix_param p;
    param_record() { ovix_param_default(&p); }
    param_record(const param_record &) = delete;
    param_record &operator=(const param_record &) = delete;
    ~param_record() {
        ovix_param d;
        ovix_param_default(&d);
        const std::vector<char **> own = texts(&p), base = texts(&d);
        for (size_t i = 0; i < own.size(); i++)
            if (*own[i] != *base[i])
                free(*own[i]);
    }
};

// The configuration's options applied to a default record for its picture size, with the files
// of the run; "" or the option that the parser refused. Of two copies of one text, the first is
// released.
inline std::string apply(const config &c, const run_files &files, param_record *r, int pass = 0) {
    ovix_param *p = &r->p;
    p->i_width = c.width;
    p->i_height = c.height;
    auto parse = [&](const std::string &name, const std::string &value) {
        const std::vector<char **> t = texts(p);
        std::vector<char *> before;
        for (char **x : t)
            before.push_back(*x);
        const int ret = ovix_param_parse(p, name.c_str(), value.c_str());
        ovix_param d;
        ovix_param_default(&d);
        const std::vector<char **> base = texts(&d);
        for (size_t i = 0; i < t.size(); i++)
            if (*t[i] != before[i] && before[i] != *base[i])
                free(before[i]);
        return ret;
    };
    for (const option &o : c.options) {
        const std::string value = o.name == "cqmfile" && o.value == kCustomMatrix ? files.custom_matrix : o.value;
        if (parse(o.name, value) != 0)
            return "option " + o.name + "=" + o.value + " refused by the parser";
    }
    if (pass) {
        parse("pass", std::to_string(pass));
        parse("stats", files.stats);
    }
    return "";
}

// The rows of a table of the tests' copy of the standard's tables, each split into numbers.
inline std::vector<std::vector<int>> table_rows(const char *name) {
    std::vector<std::vector<int>> rows;
    std::ifstream in(std::string(OVIX_TEST_DATA) + "/h264-tables/" + name);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        rows.emplace_back();
        for (int v; f >> v;)
            rows.back().push_back(v);
    }
    return rows;
}

// A default list of the standard in raster order (the tables hold it in zig-zag order); as large
// as a weight gets when a table cannot be read, so that no decoder limit is missed.
inline std::vector<int> default_list(int n, bool intra) {
    const std::string size = n == 16 ? "4x4" : "8x8";
    const auto values = table_rows(("scaling_default_" + size + (intra ? "_intra" : "_inter") + ".txt").c_str());
    const auto scan = table_rows(("scan_zigzag_" + size + ".txt").c_str());
    std::vector<int> raster(n, 255);
    if (values.size() == (size_t)n && scan.size() == (size_t)n)
        for (int i = 0; i < n; i++)
            raster[scan[i][2] * (n == 16 ? 4 : 8) + scan[i][1]] = values[i][1];
    return raster;
}

// The weights, in raster order, of the lists a configuration codes with: intra luma, intra chroma,
// inter luma, inter chroma (4x4), intra and inter luma (8x8).
inline std::vector<std::vector<int>> weights(const config &c, const ovix_param &p) {
    std::vector<std::vector<int>> lists = {std::vector<int>(16, 16), std::vector<int>(16, 16),
                                           std::vector<int>(16, 16), std::vector<int>(16, 16),
                                           std::vector<int>(64, 16), std::vector<int>(64, 16)};
    bool file = false;
    for (const option &o : c.options)
        if (o.name == "cqmfile" && o.value == kCustomMatrix)
            file = true;
    if (file) {
        for (int k = 0; k < 6; k++) {
            const custom_list &l = custom_lists()[k];
            for (int i = 0; i < l.n * l.n; i++)
                lists[k][i] = l.base + l.dx * (i % l.n) + l.dy * (i / l.n);
        }
    } else if (p.i_cqm_preset == OVIX_CQM_JVT) {
        lists = {default_list(16, true),  default_list(16, true), default_list(16, false),
                 default_list(16, false), default_list(64, true), default_list(64, false)};
    } else if (p.i_cqm_preset == OVIX_CQM_CUSTOM) {
        const uint8_t *own[6] = {p.cqm_4iy, p.cqm_4ic, p.cqm_4py, p.cqm_4pc, p.cqm_8iy, p.cqm_8py};
        for (int k = 0; k < 6; k++)
            lists[k].assign(own[k], own[k] + (k < 4 ? 16 : 64));
    }
    return lists;
}

// The standard's normAdjust4x4: v[m][0] where both coordinates are even, v[m][1] where both are
// odd, v[m][2] otherwise.
constexpr int kNormAdjust4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

inline int level_scale4(int weight, int qp, int x, int y) {
    const int *v = kNormAdjust4[qp % 6];
    return weight * (x % 2 == 0 && y % 2 == 0 ? v[0] : x % 2 && y % 2 ? v[1] : v[2]);
}

// The luma QPs that a configuration's frames and macroblocks may be quantised with.
struct qp_range {
    int lo, hi;
};

// From rate control and its zones alone.
inline qp_range rate_control_qps(const ovix_param &p) {
    if (p.rc.psz_zones)
        return {0, 51};
    if (p.rc.i_rc_method == OVIX_RC_CQP) {
        const double q = p.rc.i_qp_constant;
        const double qi = q - 6 * std::log2(std::max(1e-3f, p.rc.f_ip_factor));
        const double qb = q + 6 * std::log2(std::max(1e-3f, p.rc.f_pb_factor));
        return {std::max(0, (int)std::floor(std::min({q, qi, qb})) - 1),
                std::min(51, (int)std::ceil(std::max({q, qi, qb})) + 1)};
    }
    return {std::max(0, std::min(p.rc.i_qp_min, 51)), std::max(0, std::min(p.rc.i_qp_max, 51))};
}

// With the QPs the pictures ask for.
inline qp_range reachable_qps(const config &c, const ovix_param &p) {
    qp_range r = rate_control_qps(p);
    for (const auto &q : c.qps)
        r = {std::min(r.lo, q.second), std::max(r.hi, q.second)};
    return r;
}

inline bool lossless(const ovix_param &p) {
    return (p.rc.i_rc_method == OVIX_RC_CQP && p.rc.i_qp_constant <= 0) ||
           (p.rc.i_rc_method == OVIX_RC_CRF && p.rc.f_rate_factor < 1);
}

// Why OpenH264 cannot check a configuration (decoders/harness.h); "" when it can: B slices,
// interlacing, lossless coding, CAVLC levels whose level_prefix exceeds 15 (which the High
// profiles allow), and 4x4 dequantisation beyond 16 bits, a weight times its level scale shifted
// by QP / 6.
inline std::string openh264_limit(const config &c, const ovix_param &p) {
    if (p.i_bframe > 0)
        return "B-frames";
    if (p.b_interlaced)
        return "interlaced";
    if (lossless(p))
        return "lossless";
    const qp_range r = reachable_qps(c, p);
    const std::vector<std::vector<int>> lists = weights(c, p);
    // The largest level, of an intra 16x16 DC at flat weights, is about 3264 at QP 0, halving
    // every 6 QPs and growing as 16 over the weight; a margin keeps the estimate on the safe side.
    const bool high = p.analyse.b_transform_8x8 || p.i_cqm_preset != OVIX_CQM_FLAT || p.psz_cqm_file;
    if (!p.b_cabac && high) {
        int w = 255;
        for (size_t k = 0; k < lists.size(); k++)
            if (k < 4 || p.analyse.b_transform_8x8)
                w = std::min(w, *std::min_element(lists[k].begin(), lists[k].end()));
        if (3264.0 * 16 / w * std::pow(2.0, -r.lo / 6.0) >= 1600)
            return "CAVLC levels beyond level_prefix 15";
    }
    for (int k = 0; k < 4; k++) {
        // Chroma QPs stop at 39; the 8x8 lists it dequantises in 32 bits.
        const int hi = k % 2 ? std::min(39, r.hi + std::max(0, p.analyse.i_chroma_qp_offset)) : r.hi;
        for (int q = r.lo; q <= hi; q++)
            for (int i = 0; i < 16; i++)
                if (level_scale4(lists[k][i], q, i % 4, i / 4) << (q / 6) > 65535)
                    return "4x4 dequantisation beyond 16 bits";
    }
    return "";
}

// Why WebCodecs cannot check a configuration; "" when it can. Its intra 16x16 luma DC dequantises
// inexactly where the multiplier, the DC weight's level scale shifted by QP / 6 + 2, exceeds 15
// bits and has a set bit among its lowest 7 (decoders/harness.h).
inline std::string webcodecs_limit(const config &c, const ovix_param &p) {
    if (lossless(p))
        return "";
    const qp_range r = reachable_qps(c, p);
    const int w = weights(c, p)[0][0];
    for (int q = r.lo; q <= r.hi; q++) {
        const int64_t mul = (int64_t)level_scale4(w, q, 0, 0) << (q / 6 + 2);
        if (mul > 32767 && mul % 128)
            return "intra 16x16 DC weight beyond its DC dequantisation";
    }
    return "";
}

// The standard's level table by level_idc: each row's columns after level_idc (MaxMBPS, MaxFS,
// MaxDpbMbs, MaxBR, MaxCPB, MaxVmvR, MinCR, MaxMvsPer2Mb, FrameMbsOnly).
inline const std::map<int, std::vector<int64_t>> &level_table() {
    static const std::map<int, std::vector<int64_t>> table = [] {
        std::map<int, std::vector<int64_t>> t;
        std::ifstream in(std::string(OVIX_TEST_DATA) + "/h264-tables/level_limits.txt");
        for (std::string row; std::getline(in, row);) {
            std::istringstream f(row);
            int64_t idc = 0;
            std::vector<int64_t> columns(9);
            if (row[0] == '#' || !(f >> idc))
                continue;
            for (int64_t &c : columns)
                f >> c;
            if (f)
                t[(int)idc] = columns;
        }
        return t;
    }();
    return table;
}

// What a stream's sequence set breaks of the level it signals, at the configuration's frame rate and
// average rate; "" when it keeps to it.
inline std::string level_fault(const std::vector<uint8_t> &stream, const ovix_param &p) {
    const decoders::sps_limits s = decoders::read_sps(stream);
    if (s.mb_width <= 0 || s.mb_height <= 0 || s.num_ref_frames < 0)
        return "no sequence parameter set could be read";
    const auto row = level_table().find(s.level_idc);
    if (row == level_table().end())
        return "level_idc " + std::to_string(s.level_idc) + " is no level of the standard's table";
    const int64_t mbps = row->second[0], fs = row->second[1], dpb_mbs = row->second[2], max_br = row->second[3];
    const bool frame_only = row->second[8];
    const int64_t mbs = (int64_t)s.mb_width * s.mb_height;
    const int dpb = s.max_dec_frame_buffering >= 0 ? s.max_dec_frame_buffering : s.num_ref_frames;
    const std::string at = " at level_idc " + std::to_string(s.level_idc);
    if (mbs > fs || (int64_t)s.mb_width * s.mb_width > 8 * fs || (int64_t)s.mb_height * s.mb_height > 8 * fs)
        return std::to_string(s.mb_width) + "x" + std::to_string(s.mb_height) + " macroblocks" + at;
    const double fps = p.i_fps_num > 0 && p.i_fps_den > 0 ? (double)p.i_fps_num / p.i_fps_den : 25;
    if (mbs * fps > (double)mbps)
        return std::to_string(mbs) + " macroblocks at " + std::to_string(fps) + " frames a second" + at;
    if (dpb * mbs > dpb_mbs || s.num_ref_frames > dpb)
        return std::to_string(s.num_ref_frames) + " references and a picture buffer of " + std::to_string(dpb) +
               " frames of " + std::to_string(mbs) + " macroblocks" + at;
    if (!s.frame_mbs_only && frame_only)
        return "field coding" + at;
    if (p.rc.i_rc_method == OVIX_RC_ABR && p.rc.i_bitrate > max_br)
        return "an average rate of " + std::to_string(p.rc.i_bitrate) + " kbit/s" + at;
    return "";
}

// ---------------------------------------------------------------------------------------------
// Refusals at open.

// The refusals that the encoder documents for configurations this generator makes (its
// configuration check and rate control's set-up); any other refusal is a fault.
struct documented_refusal {
    const char *message;  // the start of the error the encoder logs
    const char *reason;
};

inline const std::vector<documented_refusal> &documented_refusals() {
    static const std::vector<documented_refusal> list = {
        {"interlaced coding needs a height divisible by 4", "interlaced height not a multiple of 4"},
        {"Your CQM is incompatible with QP <", "matrices overflow the quantiser at the lowest QP"},
        {"requested bitrate is too low", "two-pass bitrate below the estimated minimum"},
    };
    return list;
}

// The documented reason of a refusal from the errors it logged; "" when none is documented.
inline std::string refusal_reason(const std::string &errors) {
    for (const documented_refusal &r : documented_refusals())
        if (errors.find(r.message) != std::string::npos)
            return r.reason;
    return "";
}

// ---------------------------------------------------------------------------------------------
// Encoding, in a child process.

struct log_capture {
    std::string errors;  // every error line
};

inline void capture(void *priv, int level, const char *fmt, va_list arg) {
    if (level != OVIX_LOG_ERROR)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, arg);
    static_cast<log_capture *>(priv)->errors += buf;
}

inline const support::clip &clip_data(int clip) {
    static std::map<int, support::clip> loaded;
    support::clip &c = loaded[clip];
    if (c.data.empty()) {
        const clip_file &f = clips()[clip];
        c = support::file_clip(f.file, f.width, f.height);
    }
    return c;
}

inline size_t frame_bytes(int width, int height) {
    return (size_t)width * height + 2 * (size_t)((width + 1) / 2) * ((height + 1) / 2);
}

// One pass of the encoder over the crop; what the caller sees: the stream, the output pictures in
// display order and the errors logged. "" or what went wrong.
inline std::string encode_pass(const config &c, const ovix_param &param, std::vector<uint8_t> *stream,
                               std::string *errors, std::vector<uint8_t> *pictures) {
    const support::clip &clip = clip_data(c.clip);
    const size_t clip_frame = frame_bytes(clip.width, clip.height);
    if (clip.data.size() < clip_frame * (size_t)c.frames)
        return "can't read the clip " + std::string(clips()[c.clip].file);
    log_capture log;
    ovix_param p = param;
    p.pf_log = capture;
    p.p_log_private = &log;
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h) {
        *errors = log.errors;
        return "refused";
    }
    ovix_nal *nal = nullptr;
    int i_nal = 0;
    auto append = [&]() { support::append_nals(*stream, nal, i_nal); };
    std::string fault;
    if (ovix_encoder_headers(h, &nal, &i_nal) < 0)
        fault = "ovix_encoder_headers failed";
    append();
    const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
    const int plane_w[3] = {c.width, cw, cw}, plane_h[3] = {c.height, ch, ch};
    std::map<int64_t, std::vector<uint8_t>> shown;
    auto call = [&](ovix_picture *in) {
        ovix_picture out;
        memset(&out, 0, sizeof out);
        if (ovix_encoder_encode(h, &nal, &i_nal, in, &out) < 0) {
            fault = "ovix_encoder_encode failed";
            return false;
        }
        if (i_nal <= 0)
            return false;
        append();
        std::vector<uint8_t> &pic = shown[out.i_pts];
        if (!pic.empty())
            fault = "two output pictures with pts " + std::to_string(out.i_pts);
        pic.clear();
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < plane_h[k] && out.img.plane[k]; y++)
                pic.insert(pic.end(), out.img.plane[k] + (size_t)y * out.img.i_stride[k],
                           out.img.plane[k] + (size_t)y * out.img.i_stride[k] + plane_w[k]);
        return true;
    };
    // The input planes point into the clip at the crop's corner.
    ovix_picture in;
    memset(&in, 0, sizeof in);
    in.img.i_csp = OVIX_CSP_I420;
    in.img.i_plane = 3;
    const size_t plane_at[3] = {0, (size_t)clip.width * clip.height,
                                (size_t)clip.width * clip.height + (size_t)(clip.width / 2) * (clip.height / 2)};
    const int clip_stride[3] = {clip.width, clip.width / 2, clip.width / 2};
    const int origin[3][2] = {{c.x, c.y}, {c.x / 2, c.y / 2}, {c.x / 2, c.y / 2}};
    for (int n = 0; n < c.frames && fault.empty(); n++) {
        const uint8_t *frame = clip.data.data() + clip_frame * n;
        for (int k = 0; k < 3; k++) {
            in.img.i_stride[k] = clip_stride[k];
            in.img.plane[k] = const_cast<uint8_t *>(frame + plane_at[k] + (size_t)origin[k][1] * clip_stride[k] +
                                                    origin[k][0]);
        }
        in.i_type = OVIX_TYPE_AUTO;
        in.i_qpplus1 = 0;
        for (const auto &t : c.types)
            if (t.first == n)
                in.i_type = t.second;
        for (const auto &q : c.qps)
            if (q.first == n)
                in.i_qpplus1 = q.second + 1;
        in.i_pts = n;
        call(&in);
    }
    while (fault.empty() && call(nullptr)) {
    }
    ovix_encoder_close(h);
    *errors = log.errors;
    if (fault.empty() && !log.errors.empty())
        fault = "the encoder logged an error";
    if (fault.empty() && (int)shown.size() != c.frames)
        fault = std::to_string(shown.size()) + " output pictures of " + std::to_string(c.frames) + " frames";
    pictures->clear();
    for (const auto &s : shown)
        pictures->insert(pictures->end(), s.second.begin(), s.second.end());
    return fault;
}

// Exact: coded, and decoded to the reconstruction by every decoder that can read the stream (at
// least one). Unchecked: coded, but no decoder of the run can read it.
enum class verdict { exact, refused, failed, unchecked };

struct result {
    config cfg;
    verdict v = verdict::failed;
    std::string cause;       // for counting: a refusal's documented reason, a fault's kind
    std::string detail;      // what exactly was seen
    std::string decoded_by;  // the decoders that checked the stream, separated by spaces
};

// Encodes a configuration in a child process, with the dump file of files.dump and the stream in
// stream_file. The result is exact when the encoder took the configuration, coded every frame
// without an error and handed out the pictures it dumped; its cause is then empty.
inline result encode_isolated(const config &c, const run_files &files, const std::string &stream_file,
                              const std::string &report_file, int timeout_seconds) {
    result r;
    r.cfg = c;
    const pid_t pid = fork();
    if (pid < 0) {
        r.cause = "fork failed";
        return r;
    }
    if (pid == 0) {
        alarm((unsigned)timeout_seconds);
        std::vector<uint8_t> stream, pictures;
        std::string fault;
        std::string errors;
        if (c.passes == 2) {
            param_record first;
            fault = apply(c, files, &first, 1);
            if (fault.empty())
                fault = encode_pass(c, first.p, &stream, &errors, &pictures);
            if (!fault.empty())
                fault = "first pass: " + fault;
            stream.clear();
        }
        if (fault.empty()) {
            param_record second;
            fault = apply(c, files, &second, c.passes == 2 ? 2 : 0);
            ovix_param p = second.p;
            p.psz_dump_yuv = const_cast<char *>(files.dump.c_str());
            if (fault.empty())
                fault = encode_pass(c, p, &stream, &errors, &pictures);
        }
        if (fault.empty()) {
            const std::vector<uint8_t> dump = decoders::read_file(files.dump);
            const std::string diff = decoders::compare_i420(dump, pictures, c.width, c.height);
            if (!diff.empty())
                fault = "the dump differs from the output pictures: " + diff;
        }
        decoders::write_file(stream_file, stream);
        const std::string report = fault + "\n" + errors;
        decoders::write_file(report_file, std::vector<uint8_t>(report.begin(), report.end()));
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::vector<uint8_t> report = decoders::read_file(report_file);
    unlink(report_file.c_str());
    const std::string text(report.begin(), report.end());
    const size_t nl = text.find('\n');
    const std::string fault = text.substr(0, nl), errors = nl == std::string::npos ? "" : text.substr(nl + 1);
    if (WIFSIGNALED(status)) {
        r.cause = WTERMSIG(status) == SIGALRM ? "timeout" : "crash";
        r.detail = WTERMSIG(status) == SIGALRM ? "over " + std::to_string(timeout_seconds) + " s"
                                                : std::string("signal ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
        r.cause = "crash";
        r.detail = "the encoding process ended with status " + std::to_string(status);
    } else if (fault == "refused" || fault == "first pass: refused") {
        const std::string reason = refusal_reason(errors);
        r.v = reason.empty() ? verdict::failed : verdict::refused;
        r.cause = reason.empty() ? "refused at open, undocumented" : reason;
        r.detail = errors;
    } else if (!fault.empty()) {
        r.cause = fault.find("option") == 0 ? "option refused" : "encoder fault";
        r.detail = fault + (errors.empty() ? "" : ": " + errors);
    } else {
        r.v = verdict::exact;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// A run: configurations encoded and decoded in chunks, each chunk in a worker process of its own.

struct run_options {
    std::string dir;  // for the files of the run
    std::vector<const decoders::decoder *> decoders;
    int jobs = 1;
    int chunk = 16;
    int timeout_seconds = 600;
    std::string keep_dir;  // where the stream and dump of a failed configuration are kept, if anywhere
};

inline std::string flat(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\t', ' ');
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Why the decoder cannot check the configuration; "" when it can.
inline std::string decoder_limit(const decoders::decoder &d, const config &c, const run_files &files) {
    param_record r;
    const std::string bad = apply(c, files, &r);
    if (!bad.empty())
        return bad;
    return strcmp(d.name, "openh264") == 0 ? openh264_limit(c, r.p) : webcodecs_limit(c, r.p);
}

// Encodes and decodes one chunk; the results in order.
inline std::vector<result> run_chunk(const std::vector<config> &chunk, const run_options &o, const std::string &tag) {
    std::vector<result> results;
    std::vector<std::string> streams, dumps;
    run_files files;
    files.custom_matrix = o.dir + "/custom-cqm.txt";
    for (size_t i = 0; i < chunk.size(); i++) {
        const std::string base = o.dir + "/" + tag + "-" + std::to_string(i);
        files.stats = base + ".stats";
        files.dump = base + ".dump.yuv";
        streams.push_back(base + ".264");
        dumps.push_back(files.dump);
        results.push_back(encode_isolated(chunk[i], files, streams.back(), base + ".report", o.timeout_seconds));
        for (const char *ext : {".stats", ".stats.temp"})
            unlink((base + ext).c_str());
    }
    std::vector<bool> coded;
    std::vector<std::string> limits(chunk.size());
    for (size_t i = 0; i < chunk.size(); i++) {
        result &r = results[i];
        coded.push_back(r.v == verdict::exact);
        if (r.v != verdict::exact)
            continue;
        param_record p;
        apply(chunk[i], files, &p);
        const std::string level = level_fault(decoders::read_file(streams[i]), p.p);
        if (!level.empty()) {
            r.v = verdict::failed;
            r.cause = "level: the stream breaks the level it signals";
            r.detail = level;
        }
    }
    // Every decoder sees every coded stream it can read; the first to fail names the cause.
    for (const decoders::decoder *d : o.decoders) {
        std::vector<decoders::expected_stream> todo;
        std::vector<size_t> which;
        for (size_t i = 0; i < chunk.size(); i++) {
            if (!coded[i])
                continue;
            const std::string limit = decoder_limit(*d, chunk[i], files);
            if (!limit.empty()) {
                limits[i] += (limits[i].empty() ? "" : ", ") + std::string(d->name) + ": " + limit;
                continue;
            }
            decoders::expected_stream s;
            s.files = {streams[i], streams[i] + "." + d->name + ".yuv"};
            s.reference_file = dumps[i];
            s.width = chunk[i].width;
            s.height = chunk[i].height;
            todo.push_back(s);
            which.push_back(i);
        }
        const std::vector<std::string> verdicts = decoders::decode_and_compare(*d, todo);
        for (size_t k = 0; k < which.size(); k++) {
            result &r = results[which[k]];
            r.decoded_by += (r.decoded_by.empty() ? "" : " ") + std::string(d->name);
            if (verdicts[k].empty())
                continue;
            const bool none = verdicts[k].compare(0, 7, "differs") != 0;
            if (r.v != verdict::failed)
                r.cause = std::string(d->name) + (none ? ": decoder error or warning" : ": decoded differently");
            r.detail += (r.v == verdict::failed ? "; " : "") + verdicts[k];
            r.v = verdict::failed;
        }
    }
    for (size_t i = 0; i < chunk.size(); i++)
        if (results[i].v == verdict::exact && results[i].decoded_by.empty()) {
            results[i].v = verdict::unchecked;
            results[i].cause = limits[i];
        }
    for (size_t i = 0; i < chunk.size(); i++) {
        const std::string keep = o.keep_dir + "/seed-" + std::to_string(chunk[i].seed);
        if (o.keep_dir.empty() || results[i].v != verdict::failed ||
            rename(streams[i].c_str(), (keep + ".264").c_str()) != 0)
            unlink(streams[i].c_str());
        if (o.keep_dir.empty() || results[i].v != verdict::failed ||
            rename(dumps[i].c_str(), (keep + ".dump.yuv").c_str()) != 0)
            unlink(dumps[i].c_str());
    }
    return results;
}

// A result as one line of a chunk's file: verdict, cause, detail, decoders, configuration.
inline std::string to_record(const result &r) {
    return std::to_string((int)r.v) + "\t" + flat(r.cause) + "\t" + flat(r.detail).substr(0, 2000) + "\t" +
           r.decoded_by + "\t" + line(r.cfg) + "\n";
}

inline result from_record(const std::string &rec) {
    result r;
    std::vector<std::string> f;
    std::istringstream in(rec);
    for (std::string s; std::getline(in, s, '\t');)
        f.push_back(s);
    if (f.size() != 5 || !parse_line(f[4], &r.cfg).empty()) {
        r.cause = "damaged result record";
        r.detail = rec;
        return r;
    }
    r.v = (verdict)atoi(f[0].c_str());
    r.cause = f[1];
    r.detail = f[2];
    r.decoded_by = f[3];
    return r;
}

// Runs every configuration, o.jobs chunks at a time; each chunk's results go to on_chunk as it
// ends (in the order the chunks end), and all of them are returned in the configurations' order.
template <typename F>
std::vector<result> run(const std::vector<config> &configs, const run_options &o, F on_chunk) {
    mkdir(o.dir.c_str(), 0700);
    const std::string matrix = custom_matrix_text();
    decoders::write_file(o.dir + "/custom-cqm.txt", std::vector<uint8_t>(matrix.begin(), matrix.end()));
    // The clips are read once, before the workers fork.
    for (size_t i = 0; i < clips().size(); i++)
        clip_data((int)i);
    std::vector<result> all(configs.size());
    std::map<pid_t, size_t> running;  // worker -> first configuration of its chunk
    size_t next = 0;
    auto finish = [&](pid_t pid, int status) {
        const size_t first = running[pid];
        running.erase(pid);
        const size_t n = std::min((size_t)o.chunk, configs.size() - first);
        const std::string file = o.dir + "/chunk-" + std::to_string(first) + ".txt";
        const std::vector<uint8_t> bytes = decoders::read_file(file);
        unlink(file.c_str());
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::vector<result> got;
        for (std::string rec; std::getline(in, rec);)
            got.push_back(from_record(rec));
        for (size_t i = 0; i < n; i++) {
            if (i < got.size())
                all[first + i] = got[i];
            else {
                all[first + i].cfg = configs[first + i];
                all[first + i].cause = "the worker died";
                all[first + i].detail = "status " + std::to_string(status);
            }
        }
        on_chunk(std::vector<result>(all.begin() + (long)first, all.begin() + (long)(first + n)));
    };
    while (next < configs.size() || !running.empty()) {
        if (next < configs.size() && (int)running.size() < std::max(1, o.jobs)) {
            const size_t first = next;
            next = std::min(configs.size(), next + (size_t)o.chunk);
            fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                const std::vector<config> chunk(configs.begin() + (long)first, configs.begin() + (long)next);
                std::string out;
                for (const result &r : run_chunk(chunk, o, "c" + std::to_string(first)))
                    out += to_record(r);
                decoders::write_file(o.dir + "/chunk-" + std::to_string(first) + ".txt",
                                     std::vector<uint8_t>(out.begin(), out.end()));
                fflush(nullptr);
                _exit(0);
            }
            if (pid > 0) {
                running[pid] = first;
                continue;
            }
            next = first;  // no worker could start: wait for one to end
            if (running.empty())
                break;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid > 0 && running.count(pid))
            finish(pid, status);
        else if (pid < 0)
            break;
    }
    unlink((o.dir + "/custom-cqm.txt").c_str());
    rmdir(o.dir.c_str());
    return all;
}

}  // namespace sweep

#endif
