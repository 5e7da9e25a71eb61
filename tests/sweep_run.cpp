// The random-configuration sweep (sweep.h) over any range of seeds, for long runs; not a test.
//
//   sweep_run FIRST LAST [--jobs N] [--small] [--verbose] [--keep DIR]   seeds FIRST to LAST
//   sweep_run --line 'LINE' [--verbose] [--keep DIR]                      one printed configuration
//   sweep_run --lines FILE [--jobs N] [--verbose] [--keep DIR]            the lines of a file
//
// --small draws the test's smaller configurations; --keep DIR keeps the stream and the dump of
// every failed configuration there, as seed-N.264 and seed-N.dump.yuv. A file of lines may be
// this program's own output: a line's text from "seed=" on is the configuration, lines without one
// are skipped. Each failing configuration is printed as
// "failed: LINE" with its cause and detail on the next line; --verbose prints the refused and exact
// ones too. At the end, the counts: exact, refused at open by documented reason, failed by cause.
// The exit status is 0 when nothing failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sweep.h"

int main(int argc, char **argv) {
    std::vector<sweep::config> configs;
    sweep::run_options o;
    bool verbose = false, small = false;
    long first = -1, last = -1;
    std::string one, file;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc)
            o.jobs = atoi(argv[++i]);
        else if (a == "--line" && i + 1 < argc)
            one = argv[++i];
        else if (a == "--lines" && i + 1 < argc)
            file = argv[++i];
        else if (a == "--keep" && i + 1 < argc)
            o.keep_dir = argv[++i];
        else if (a == "--small")
            small = true;
        else if (a == "--verbose")
            verbose = true;
        else if (first < 0 && isdigit((unsigned char)a[0]))
            first = atol(a.c_str());
        else if (last < 0 && isdigit((unsigned char)a[0]))
            last = atol(a.c_str());
        else {
            fprintf(stderr, "usage: sweep_run FIRST LAST [--jobs N] [--small] [--verbose] [--keep DIR]\n"
                            "       sweep_run --line 'LINE' [--verbose] [--keep DIR]\n"
                            "       sweep_run --lines FILE [--jobs N] [--verbose] [--keep DIR]\n");
            return 2;
        }
    }
    if (!one.empty() || !file.empty()) {
        std::vector<std::string> lines = {one};
        if (!file.empty()) {
            const std::vector<uint8_t> text = decoders::read_file(file);
            std::istringstream in(std::string(text.begin(), text.end()));
            lines.clear();
            for (std::string l; std::getline(in, l);)
                if (l.find("seed=") != std::string::npos)
                    lines.push_back(l.substr(l.find("seed=")));
        }
        for (const std::string &l : lines) {
            sweep::config c;
            const std::string bad = sweep::parse_line(l, &c);
            if (!bad.empty()) {
                fprintf(stderr, "sweep_run: %s: %s\n", bad.c_str(), l.c_str());
                return 2;
            }
            configs.push_back(c);
        }
    } else {
        if (first < 0 || last < first) {
            fprintf(stderr, "sweep_run: give a seed range FIRST LAST\n");
            return 2;
        }
        for (long s = first; s <= last; s++)
            configs.push_back(sweep::generate((uint32_t)s, small ? sweep::kTestRun : sweep::kLongRun));
    }
    // WebCodecs first: it reads every stream, so its verdict names the cause where both fail.
    for (const char *name : {"webcodecs", "openh264"})
        for (const decoders::decoder &d : decoders::all())
            if (strcmp(d.name, name) != 0)
                continue;
            else if (*d.missing)
                fprintf(stderr, "sweep_run: %s is not used: %s\n", d.name, d.missing);
            else
                o.decoders.push_back(&d);
    const char *tmp = getenv("TMPDIR");
    o.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovix_sweep_run_" + std::to_string(getpid());
    o.chunk = configs.size() < 64 ? 4 : 16;

    size_t done = 0, n_failed = 0;
    int both = 0;
    std::map<sweep::verdict, std::map<std::string, int>> counts;
    sweep::run(configs, o, [&](const std::vector<sweep::result> &chunk) {
        for (const sweep::result &r : chunk) {
            counts[r.v][r.v == sweep::verdict::exact ? r.decoded_by : r.cause]++;
            both += r.v == sweep::verdict::exact && r.decoded_by.find(' ') != std::string::npos;
            if (r.v == sweep::verdict::failed) {
                n_failed++;
                printf("failed: %s\n  %s: %s\n", sweep::line(r.cfg).c_str(), r.cause.c_str(), r.detail.c_str());
            } else if (verbose) {
                const char *what[] = {"exact", "refused", "failed", "unchecked"};
                printf("%s (%s): %s\n", what[(int)r.v], r.v == sweep::verdict::exact ? r.decoded_by.c_str() : r.cause.c_str(),
                       sweep::line(r.cfg).c_str());
            }
        }
        done += chunk.size();
        fprintf(stderr, "sweep_run: %zu of %zu done, %zu failed\r", done, configs.size(), n_failed);
        fflush(stdout);
    });
    fprintf(stderr, "\n");
    auto total = [&](sweep::verdict v) {
        int n = 0;
        for (const auto &k : counts[v])
            n += k.second;
        return n;
    };
    printf("%zu configurations: %d exact (%d of them checked by both decoders), %d refused at open as "
           "documented, %d failed, %d checked by no decoder\n",
           configs.size(), total(sweep::verdict::exact), both, total(sweep::verdict::refused),
           total(sweep::verdict::failed), total(sweep::verdict::unchecked));
    const char *heads[] = {"exact, decoded by", "refused", "failed", "checked by no decoder"};
    for (auto v : {sweep::verdict::exact, sweep::verdict::refused, sweep::verdict::failed, sweep::verdict::unchecked})
        for (const auto &k : counts[v])
            printf("  %s: %d %s\n", heads[(int)v], k.second, k.first.c_str());
    return n_failed ? 1 : 0;
}
