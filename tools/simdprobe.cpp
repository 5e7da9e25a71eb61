// simdprobe: checks every SIMD kernel of the library against its portable form on seeded random
// data, for each CPU-feature set the processor has, and with "--bench" times every kernel form.
#include "tools/simdprobe.h"

#include <algorithm>
#include <cctype>
#include <climits>

// Calls fn with the stack rounded down to a page boundary and lowered by offset bytes.
extern "C" int ovix_stack_pagealign(int (*fn)(void), size_t offset);

namespace simdprobe {

int do_bench;
int quiet;
uint8_t *buf1, *buf2, *buf3, *buf4;
char func_name[100];
const char *const pixel_names[10] = {"16x16", "16x8", "8x16", "8x8", "8x4",
                                     "4x8",   "4x4",  "4x2",  "2x4", "2x2"};

// A group's report line, once it ran an entry; returns its share of the family result, 0 or -1.
int report(const char *label, bool used, bool ok) {
    if (used && !quiet)
        fprintf(stderr, " - %-21s [%s]\n", label, ok ? "OK" : "FAILED");
    return ok ? 0 : -1;
}

namespace {

// The test block: random inputs first, zeroed output room after them, and spare room at the end
// into which the four buffers move by 16 bytes per bench pass.
constexpr int BUF_SIZE = 0x4200;
constexpr int BUF_RANDOM = 0x1e00;
constexpr int BUF_ZERO = 0x2000;
constexpr int BENCH_RUNS = 64;

// ---------------------------------------------------------------------------------------------
// Bench table: the times of every kernel form, booked under the kernel's bench name and the
// CPU-feature set of the form.

// vers[0] is the portable form; the others fill in the order their sets first book a time.
struct bench_entry {
    char *name;
    bench_version vers[10];
};

bench_entry benchs[1000];

}  // namespace

bench_version *get_bench(const char *name, uint32_t cpu) {
    int i = 0;
    while (i < 1000 && benchs[i].name && strcmp(name, benchs[i].name))
        i++;
    assert(i < 1000);
    if (!benchs[i].name) {
        benchs[i].name = strdup(name);
        if (!benchs[i].name) {
            fprintf(stderr, "ovix: no memory for the bench name %s, its time is dropped\n", name);
            return nullptr;
        }
    }
    if (!cpu)
        return &benchs[i].vers[0];
    int j = 1;
    while (j < 10 && benchs[i].vers[j].cpu && benchs[i].vers[j].cpu != cpu)
        j++;
    assert(j < 10);
    benchs[i].vers[j].cpu = cpu;
    return &benchs[i].vers[j];
}

namespace {

// Names compare byte by byte, except that a number with more digits sorts after one with fewer.
int cmp_bench(const void *a, const void *b) {
    const char *s = static_cast<const bench_entry *>(a)->name;
    const char *t = static_cast<const bench_entry *>(b)->name;
    for (;; s++, t++) {
        if (!*s && !*t)
            return 0;
        if (isdigit((unsigned char)*s) && isdigit((unsigned char)*t)) {
            int more_s = isdigit((unsigned char)s[1]) != 0;
            int more_t = isdigit((unsigned char)t[1]) != 0;
            if (more_s != more_t)
                return more_s - more_t;
        }
        if (*s != *t)
            return (signed char)*s - (signed char)*t;
    }
}

// The cost of the two counter reads around every sample.
int bench_overhead(void) {
    int overhead = INT_MAX;
    for (int i = 0; i < 250; i++) {
        uint32_t t = read_time();
        t = read_time() - t;
        overhead = std::min(overhead, (int)t);
    }
    return overhead;
}

const char *bench_cpu_word(uint32_t cpu) {
    if (cpu & OVIX_CPU_SSE4)
        return "sse4";
    if (cpu & OVIX_CPU_SSSE3)
        return "ssse3";
    if (cpu & OVIX_CPU_SSE3)
        return "sse3";
    if (cpu & OVIX_CPU_SSE2)
        return "sse2";
    if (cpu & OVIX_CPU_MMX)
        return "mmx";
    return "c";
}

const char *bench_cache_suffix(uint32_t cpu) {
    if (cpu & OVIX_CPU_CACHELINE_32)
        return "_c32";
    if (cpu & OVIX_CPU_CACHELINE_64)
        return "_c64";
    return "";
}

// Tenths of a tick per call less the counter's own cost; a mean below that cost shows as 0.
uint64_t bench_value(const bench_version &v, int overhead) {
    uint64_t mean = v.cycles * 10 / v.count;
    int64_t timer = (int64_t)overhead * 10;
    if (timer > 0 && mean < (uint64_t)timer)
        return 0;
    return mean - (uint64_t)timer;
}

// One line per kernel form, sorted by name; a form booked with no sample, or the same function
// as a form already printed for that kernel, is left out.
void print_bench(int overhead) {
    int count = 0;
    while (count < 1000 && benchs[count].name)
        count++;
    if (!count)
        return;
    qsort(benchs, count, sizeof(bench_entry), cmp_bench);
    for (int i = 0; i < count; i++) {
        const bench_entry &b = benchs[i];
        for (int k = 0; k < 10; k++) {
            const bench_version &v = b.vers[k];
            if (k && !v.cpu)
                break;
            if (!v.count)
                continue;
            bool booked_before = false;
            for (int j = 0; j < k; j++)
                booked_before |= b.vers[j].func == v.func;
            if (booked_before)
                continue;
            printf("%s_%s%s: %lu\n", b.name, bench_cpu_word(v.cpu), bench_cache_suffix(v.cpu),
                   (unsigned long)bench_value(v, overhead));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Family checks. Each fills its kernel table for flags 0, cpu_ref and cpu_new, runs every entry
// that cpu_new changes beside the portable one on the same inputs, prints a detail line per
// mismatch, and reports each group of entries that ran.

// Checks the tested set cpu_new against the reference set cpu_ref; 0 when every family passed.
// The families add their results here in this order, each running whatever the earlier ones
// returned: pixel metrics, transforms and scans (check_dct), motion compensation, intra
// prediction (check_intra), loop filter (check_deblock), quantisation (check_quant) and the CABAC
// decision coder (check_cabac).
int check_all_funcs(int cpu_ref, int cpu_new) {
    int ret = 0;
    ret += check_pixel(cpu_ref, cpu_new);
    ret += check_dct(cpu_ref, cpu_new);
    ret += check_mc(cpu_ref, cpu_new);
    ret += check_intra(cpu_ref, cpu_new);
    ret += check_deblock(cpu_ref, cpu_new);
    ret += check_quant(cpu_ref, cpu_new);
    ret += check_cabac(cpu_ref, cpu_new);
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Driver.

int add_flags(int *cpu_ref, int *cpu_new, int flags, const char *name) {
    *cpu_ref = *cpu_new;
    *cpu_new |= flags;
    if (!quiet)
        fprintf(stderr, "ovix: %s\n", name);
    return check_all_funcs(*cpu_ref, *cpu_new);
}

// One feature-set step: run when the processor has `gate`; `removed` leaves the running set
// first, and the tested set is the running set with `added`, against the running set as it was.
struct flag_step {
    uint32_t gate;
    uint32_t removed;
    uint32_t added;
    const char *name;
};

constexpr uint32_t CACHE64 = OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64;

const flag_step flag_steps[] = {
    {OVIX_CPU_MMXEXT, 0, OVIX_CPU_MMX | OVIX_CPU_MMXEXT, "MMXEXT"},
    {OVIX_CPU_MMXEXT, 0, CACHE64, "MMXEXT Cache64"},
    {OVIX_CPU_MMXEXT, OVIX_CPU_CACHELINE_64, OVIX_CPU_CACHELINE_32, "MMXEXT Cache32"},
    {OVIX_CPU_SSE2, OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32, OVIX_CPU_SSE | OVIX_CPU_SSE2, "SSE2"},
    {OVIX_CPU_SSE2, 0, CACHE64, "SSE2 Cache64"},
    {OVIX_CPU_SSE3, 0, OVIX_CPU_SSE3, "SSE3"},
    {OVIX_CPU_SSSE3, CACHE64, OVIX_CPU_SSSE3, "SSSE3"},
    {OVIX_CPU_SSSE3, 0, CACHE64, "SSSE3 Cache64"},
    // The SSE4 flag selects only kernels made of SSSE3 instructions, so SSSE3 is its gate.
    {OVIX_CPU_SSSE3, CACHE64, OVIX_CPU_SSE4, "SSE4"},
};

int check_all_flags(void) {
    int ret = 0;
    int cpu_ref = 0, cpu_new = 0;
    uint32_t cpu = ovix_cpu_detect();
    for (const flag_step &step : flag_steps) {
        if (!(cpu & step.gate))
            continue;
        cpu_new &= ~step.removed;
        ret |= add_flags(&cpu_ref, &cpu_new, step.added, step.name);
    }
    return ret;
}

// The seed from the command line; "--bench" (exactly) as the first argument selects bench mode.
uint32_t read_seed(int argc, char **argv) {
    if (argc < 2)
        return (uint32_t)ovix_mdate();
    if (!strcmp(argv[1], "--bench")) {
        do_bench = 1;
        return argc > 2 ? (uint32_t)strtol(argv[2], nullptr, 10) : (uint32_t)ovix_mdate();
    }
    return (uint32_t)strtol(argv[1], nullptr, 10);
}

void set_buffers(void) {
    buf2 = buf1 + 0xf00;
    buf3 = buf1 + 0x1e00;
    buf4 = buf1 + 0x2e00;
}

int init_buffers(void) {
    buf1 = static_cast<uint8_t *>(ovix_malloc(BUF_SIZE));
    if (!buf1) {
        fprintf(stderr, "ovix: malloc failed\n");
        return -1;
    }
    set_buffers();
    for (int i = 0; i < BUF_RANDOM; i++)
        buf1[i] = (uint8_t)(rand() & 0xff);
    memset(buf1 + BUF_RANDOM, 0, BUF_ZERO);
    return 0;
}

// Normal mode checks once on the ordinary stack. Bench mode checks up to 64 times, each pass with
// the stack 16 bytes lower and the buffers 16 bytes further on, reporting in the first pass only
// and ending after the first failing pass.
int run_passes(int (*check)(void)) {
    if (!do_bench)
        return check();
    int ret = 0;
    for (int i = 0; i < BENCH_RUNS && !ret; i++) {
        set_buffers();
        ret |= ovix_stack_pagealign(check, 16 * i);
        buf1 += 16;
        quiet = 1;
        fprintf(stderr, "%d/%d\r", i + 1, BENCH_RUNS);
    }
    return ret;
}

// The verdict and, after a passing run, the bench table; 0, or -1 when a check failed.
int verdict(int result) {
    if (result) {
        fprintf(stderr, "ovix: at least one test has failed. Go and fix that Right Now!\n");
        return -1;
    }
    fprintf(stderr, "ovix: All tests passed Yeah :)\n");
    print_bench(bench_overhead());
    return 0;
}

}  // namespace
}  // namespace simdprobe

int main(int argc, char **argv) {
    using namespace simdprobe;
    uint32_t seed = read_seed(argc, argv);
    fprintf(stderr, "ovix: using random seed %u\n", seed);
    srandom(seed);
    if (init_buffers() < 0)
        return -1;
    return verdict(run_passes(check_all_flags));
}
