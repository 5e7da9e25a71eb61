// simdprobe's shared state, timing and reporting, used by the driver and every family check.
#ifndef OVIX_TOOLS_SIMDPROBE_H
#define OVIX_TOOLS_SIMDPROBE_H

#include <x86intrin.h>

#include "common/common.h"

namespace simdprobe {

// The four test buffers: buf1 and buf2 random inputs, buf3 and buf4 the portable and the tested
// outputs.
extern int do_bench;
extern int quiet;
extern uint8_t *buf1, *buf2, *buf3, *buf4;
// The bench name of the kernel under test, written before each tested entry runs.
extern char func_name[100];
// Size names of the per-size slots, in ovix_block_size order.
extern const char *const pixel_names[10];

// The sums are 64-bit: over 64 passes, many positions and 250 samples a slow kernel passes 2^32
// ticks.
struct bench_version {
    const void *func;
    uint32_t cpu;
    uint64_t cycles;
    uint64_t count;
};

bench_version *get_bench(const char *name, uint32_t cpu);

// The low 32 bits of the time-stamp counter; one sample is far shorter than their wrap.
inline uint32_t read_time(void) {
    return (uint32_t)__rdtsc();
}

// A sample counts when it is at most four times the mean of the samples counted before it; the
// products are 64-bit so that a long stall cannot wrap into a small number.
inline bool accept_sample(uint64_t sum, uint64_t count, uint32_t t) {
    return count * t <= 4 * sum;
}

// Time-only call: in bench mode, times f on its arguments and books the result under func_name
// and the set cpu (0 for the portable form). The first call and the first sample are not booked.
template <typename R, typename... P, typename... A>
void bench_time(uint32_t cpu, R (*f)(P...), A... args) {
    if (!do_bench)
        return;
    f(args...);
    const int samples = cpu ? 250 : 62;
    uint64_t sum = 0, count = 0;
    for (int i = 0; i < samples; i++) {
        uint32_t t = read_time();
        f(args...);
        t = read_time() - t;
        if (i && accept_sample(sum, count, t)) {
            sum += t;
            count++;
        }
    }
    bench_version *v = get_bench(func_name, cpu);
    if (!v)
        return;
    v->cycles += sum;
    v->count += count;
    v->func = reinterpret_cast<const void *>(f);
}

// Timed call: the bench timing, then the call whose result the check compares.
template <typename R, typename... P, typename... A>
R bench_call(uint32_t cpu, R (*f)(P...), A... args) {
    bench_time(cpu, f, args...);
    return f(args...);
}

// A group's report line, once it ran an entry; returns its share of the family result, 0 or -1.
int report(const char *label, bool used, bool ok);

// Family checks: 0 when every group passed, -1 otherwise.
int check_pixel(int cpu_ref, int cpu_new);
int check_dct(int cpu_ref, int cpu_new);
int check_mc(int cpu_ref, int cpu_new);
int check_intra(int cpu_ref, int cpu_new);
int check_deblock(int cpu_ref, int cpu_new);
int check_quant(int cpu_ref, int cpu_new);
int check_cabac(int cpu_ref, int cpu_new);

}  // namespace simdprobe

#endif
