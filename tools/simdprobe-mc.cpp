// simdprobe: the motion-compensation checks (luma and chroma interpolation, averages, weighted
// averages and the half-pel filter).
#include "tools/simdprobe.h"

namespace simdprobe {

namespace {

// Collects the outcome of one report line: a check sets used when a tested entry differs from the
// reference entry and clears ok on a mismatch. A group that never ran keeps ok true, so it prints
// nothing and contributes 0.
struct group {
    const char *label;
    bool ok = true, used = false;
    explicit group(const char *l) : label(l) {}
    // The qualified name is needed: a plain report(...) would find this member, which takes no
    // arguments.
    int report() const { return simdprobe::report(label, used, ok); }
};

// Compares tested with ref only to decide which entries to run; the output is judged against the
// portable table c.
int check_luma(const ovix_mc_ops &c, const ovix_mc_ops &ref, const ovix_mc_ops &tested, uint32_t cpu_new) {
    // The four source planes start 0x80 bytes apart, two rows of the 64-byte stride, so they
    // overlap within the random data of buf1.
    uint8_t *src[4] = {buf1 + 0xc2, buf1 + 0x142, buf1 + 0x1c2, buf1 + 0x242};
    static const int sizes[9][2] = {{20, 18}, {16, 16}, {16, 8}, {12, 10}, {8, 16},
                                    {8, 8},   {8, 4},   {4, 8},  {4, 4}};
    group g("mc luma :");
    // The grid has 16 * 256 = 4096 positions and the draw keeps about one in sixteen, so roughly
    // 256 run, each with all nine sizes.
    for (int dy = -8; dy < 8; dy++)
        for (int dx = -128; dx < 128; dx++) {
            // One draw per position whatever the tables hold, so later data does not depend on them.
            if (rand() & 15)
                continue;
            for (const auto &sz : sizes) {
                const int w = sz[0], h = sz[1];
                if (w != 20 && w != 12 && tested.mc_luma != ref.mc_luma) {
                    snprintf(func_name, sizeof(func_name), "mc_luma_%dx%d", w, h);
                    g.used = true;
                    // Both outputs get the same fill and all 1024 bytes are compared, so a stray
                    // write in that range fails too: a 4x4 block leaves 1008 bytes that must still
                    // be 0xcd.
                    memset(buf3, 0xcd, 1024);
                    memset(buf4, 0xcd, 1024);
                    bench_call(0, c.mc_luma, buf3, 32, src, 64, dx, dy, w, h);
                    bench_call(cpu_new, tested.mc_luma, buf4, 32, src, 64, dx, dy, w, h);
                    if (memcmp(buf3, buf4, 1024)) {
                        fprintf(stderr, "mc_luma[mv(%d,%d) %2dx%-2d]     [FAILED]\n", dx, dy, w, h);
                        g.ok = false;
                    }
                }
                if (tested.get_ref != ref.get_ref) {
                    // get_ref takes the stride by pointer and returns the block's address, so the
                    // result is read through p and stride, not assumed to sit in buf4 at stride
                    // 32. Only the w bytes of each row count.
                    int stride = 32;
                    snprintf(func_name, sizeof(func_name), "get_ref_%dx%d", w, h);
                    g.used = true;
                    memset(buf3, 0xcd, 1024);
                    memset(buf4, 0xcd, 1024);
                    // The expected pixels come from the portable mc_luma, not from the portable
                    // get_ref.
                    bench_call(0, c.mc_luma, buf3, 32, src, 64, dx, dy, w, h);
                    uint8_t *p = bench_call(cpu_new, tested.get_ref, buf4, &stride, src, 64, dx, dy, w, h);
                    for (int r = 0; r < h; r++)
                        if (memcmp(buf3 + 32 * r, p + stride * r, w)) {
                            fprintf(stderr, "get_ref[mv(%d,%d) %2dx%-2d]     [FAILED]\n", dx, dy, w, h);
                            g.ok = false;
                            break;
                        }
                }
            }
        }
    return g.report();
}

int check_chroma(const ovix_mc_ops &c, const ovix_mc_ops &ref, const ovix_mc_ops &tested, uint32_t cpu_new) {
    static const int sizes[7][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
    // 0x42 is two rows and two columns into a 32-byte stride, which leaves data ahead of the block
    // for displacements of -1.
    const uint8_t *src = buf1 + 0x42;
    group g("mc chroma :");
    for (int dy = -1; dy < 9; dy++)
        for (int dx = -1; dx < 9; dx++)
            for (const auto &sz : sizes) {
                const int w = sz[0], h = sz[1];
                if (tested.mc_chroma == ref.mc_chroma)
                    continue;
                snprintf(func_name, sizeof(func_name), "mc_chroma_%dx%d", w, h);
                g.used = true;
                memset(buf3, 0xcd, 1024);
                memset(buf4, 0xcd, 1024);
                bench_call(0, c.mc_chroma, buf3, 16, src, 32, dx, dy, w, h);
                bench_call(cpu_new, tested.mc_chroma, buf4, 16, src, 32, dx, dy, w, h);
                if (memcmp(buf3, buf4, 1024)) {
                    fprintf(stderr, "mc_chroma[mv(%d,%d) %2dx%-2d]     [FAILED]\n", dx, dy, w, h);
                    g.ok = false;
                }
            }
    return g.report();
}

// Averages: compared first, then both forms timed (which changes the buffers after the comparison).
template <typename F, typename... W>
void check_avg(group &g, const char *word, int i, F c, F ref, F tested, uint32_t cpu_new, W... weight) {
    // Both destinations are reloaded for each size and weight, because the timing runs of the
    // previous one left them changed.
    memcpy(buf3, buf1, 1024);
    memcpy(buf4, buf1, 1024);
    if (tested == ref)
        return;
    snprintf(func_name, sizeof(func_name), "%s_%s", word, pixel_names[i]);
    // Each form is called directly and once, so the comparison sees a single pass over identical
    // destinations. The pack adds nothing for plain averages and one int for weighted ones.
    c(buf3, 32, buf2, 16, weight...);
    tested(buf4, 32, buf2, 16, weight...);
    if (memcmp(buf3, buf4, 1024)) {
        fprintf(stderr, "%s[%d]: [FAILED]\n", word, i);
        g.ok = false;
    }
    bench_time(0, c, buf3, 32, (const uint8_t *)buf2, 16, weight...);
    bench_time(cpu_new, tested, buf4, 32, (const uint8_t *)buf2, 16, weight...);
    g.used = true;
}

// Prints 48 bytes from the start of the line, so the dump also shows the outer columns that
// check_hpel does not compare.
void dump_line(const uint8_t *line) {
    for (int k = 0; k < 48; k++)
        printf("%02x%s", line[k], (k & 3) == 3 ? " " : "");
    printf("\n");
}

int check_hpel(const ovix_mc_ops &c, const ovix_mc_ops &ref, const ovix_mc_ops &tested, uint32_t cpu_new) {
    if (tested.hpel_filter == ref.hpel_filter)
        return 0;
    group g("hpel filter :");
    snprintf(func_name, sizeof(func_name), "hpel_filter");
    memset(buf3, 0, 4096);
    memset(buf4, 0, 4096);
    // The planes lie 0x400 bytes apart, 16 rows of 64, so the 10 rows of one stay clear of the
    // next.
    uint8_t *dst_c[3] = {buf3 + 0x8, buf3 + 0x408, buf3 + 0x808};
    uint8_t *dst_a[3] = {buf4 + 0x8, buf4 + 0x408, buf4 + 0x808};
    const uint8_t *src = buf1 + 0x88;
    bench_call(0, c.hpel_filter, dst_c[0], dst_c[1], dst_c[2], src, 64, 48, 10);
    bench_call(cpu_new, tested.hpel_filter, dst_a[0], dst_a[1], dst_a[2], src, 64, 48, 10);
    g.used = true;
    // The comparison takes 43 bytes from column 2, that is columns 2 to 44 of the 48 requested;
    // differences outside them do not count.
    for (int p = 0; p < 3; p++)
        for (int l = 0; l < 10; l++)
            if (memcmp(dst_c[p] + 64 * l + 2, dst_a[p] + 64 * l + 2, 43)) {
                fprintf(stderr, "hpel filter differs at plane %c line %d\n", "hvc"[p], l);
                dump_line(dst_c[p] + 64 * l);
                dump_line(dst_a[p] + 64 * l);
                g.ok = false;
                // Leaves this plane at its first differing line; the remaining planes are still
                // compared.
                break;
            }
    return g.report();
}

}  // namespace

int check_mc(int cpu_ref, int cpu_new) {
    ovix_mc_ops c, ref, tested;
    ovix_mc_init(0, &c);
    ovix_mc_init(cpu_ref, &ref);
    ovix_mc_init(cpu_new, &tested);
    const uint32_t cpu = (uint32_t)cpu_new;

    int ret = 0;
    // Each check returns 0 or -1, so OR-ing keeps a failure while the later checks still run.
    ret |= check_luma(c, ref, tested, cpu);
    ret |= check_chroma(c, ref, tested, cpu);

    group avg("mc avg :");
    for (int i = 0; i < 10; i++)
        check_avg(avg, "avg", i, c.avg[i], ref.avg[i], tested.avg[i], cpu);
    ret |= avg.report();

    // The weights run in order until the first weight with a mismatch is finished.
    group wpredb("mc wpredb :");
    for (int w = -64; w <= 128 && wpredb.ok; w++)
        for (int i = 0; i < 10; i++)
            check_avg(wpredb, "avg_weight", i, c.avg_weight[i], ref.avg_weight[i], tested.avg_weight[i], cpu,
                      w);
    ret |= wpredb.report();

    ret |= check_hpel(c, ref, tested, cpu);
    return ret;
}

}  // namespace simdprobe
