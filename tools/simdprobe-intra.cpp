// simdprobe: the intra predictors of every block size against the portable ones.
#include "tools/simdprobe.h"

namespace simdprobe {

namespace {

// Indexed by mode number, so the order must match the slots the init functions fill. The 8x8
// checks use this list too, as both tables have twelve modes.
const char *const intra_predict_4x4_names[12] = {"v",  "h",  "dc", "ddl", "ddr", "vr",
                                                 "hd", "vl", "hu", "dcl", "dct", "dc8"};
// The order differs from the 16x16 list: mode 0 is "dc" here and "v" there.
const char *const intra_predict_8x8c_names[7] = {"dc", "h", "v", "p", "dcl", "dct", "dc8"};
const char *const intra_predict_16x16_names[7] = {"v", "h", "dc", "p", "dcl", "dct", "dc8"};

// The four predictor tables for one set of processor flags; flags of 0 give the portable side.
struct predict_tables {
    ovix_predict_fn predict_16x16[7];
    ovix_predict_fn predict_8x8c[7];
    ovix_predict8x8_fn predict_8x8[12];
    ovix_predict_fn predict_4x4[12];

    explicit predict_tables(int cpu) {
        ovix_predict_16x16_init(cpu, predict_16x16);
        ovix_predict_8x8c_init(cpu, predict_8x8c);
        ovix_predict_8x8_init(cpu, predict_8x8);
        ovix_predict_4x4_init(cpu, predict_4x4);
    }
};

// The neighbours (from the edge array; below its eight left entries, from the buffer), the tested
// prediction, then the portable one.
void dump(const uint8_t *edge, int n) {
    // Entry 15 is the top-left corner and 16 to 31 run along the row above; the left column is
    // stored backwards, from 14 at the top to 7 at the bottom.
    for (int i = 15; i < 32; i++)
        printf("%2x ", edge[i]);
    printf("\n");
    for (int r = 0; r < n; r++) {
        printf("%2x ", r < 8 ? edge[14 - r] : buf4[48 + 32 * r - 1]);
        for (int x = 0; x < n; x++)
            printf("%2x ", buf4[48 + 32 * r + x]);
        printf("\n");
    }
    printf("\n");
    for (int r = 0; r < n; r++) {
        printf("   ");
        for (int x = 0; x < n; x++)
            printf("%2x ", buf3[48 + 32 * r + x]);
        printf("\n");
    }
}

struct intra_group {
    bool ok = true, used = false;

    // Runs both forms of one mode on copies of the same area and compares the whole area.
    template <typename F, typename... E>
    void check(const char *array, const char *const *names, int mode, F c, F tested, F ref, int n,
               uint32_t cpu_new, const uint8_t *edge, E... extra) {
        // The same function in both sets leaves nothing new to test, and used stays as it was.
        if (tested == ref)
            return;
        snprintf(func_name, sizeof(func_name), "intra_%s_%s", array, names[mode]);
        used = true;
        // 640 bytes are 20 rows of 32. The block starts at 48, row 1 column 16, so even a 16x16
        // block, whose last byte is 543, has a row above, columns to its left and rows below in
        // the compared area. A stray write there fails the mode.
        memcpy(buf3, buf1, 640);
        memcpy(buf4, buf1, 640);
        bench_call(0, c, buf3 + 48, extra...);
        bench_call(cpu_new, tested, buf4 + 48, extra...);
        if (memcmp(buf3, buf4, 640)) {
            fprintf(stderr, "%s[%d] :  [FAILED]\n", array, mode);
            dump(edge, n);
            ok = false;
        }
    }
};

}  // namespace

int check_intra(int cpu_ref, int cpu_new) {
    const predict_tables c(0), ref(cpu_ref), tested(cpu_new);
    alignas(16) uint8_t edge[33];
    ovix_predict_8x8_filter(buf1 + 48, edge, MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT,
                            MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT);
    // A pointer to const makes the template deduce const uint8_t * for the extra argument; the
    // bare array would decay to uint8_t *.
    const uint8_t *const cedge = edge;
    const uint32_t cpu = (uint32_t)cpu_new;

    intra_group g;
    for (int i = 0; i < 12; i++)
        g.check("predict_4x4", intra_predict_4x4_names, i, c.predict_4x4[i], tested.predict_4x4[i],
                ref.predict_4x4[i], 4, cpu, edge);
    for (int i = 0; i < 7; i++)
        g.check("predict_8x8c", intra_predict_8x8c_names, i, c.predict_8x8c[i], tested.predict_8x8c[i],
                ref.predict_8x8c[i], 8, cpu, edge);
    for (int i = 0; i < 7; i++)
        g.check("predict_16x16", intra_predict_16x16_names, i, c.predict_16x16[i], tested.predict_16x16[i],
                ref.predict_16x16[i], 16, cpu, edge);
    // Only these predictors take the edge array as an argument, so it is passed twice: first for
    // the dump, then as the extra argument for both calls.
    for (int i = 0; i < 12; i++)
        g.check("predict_8x8", intra_predict_4x4_names, i, c.predict_8x8[i], tested.predict_8x8[i],
                ref.predict_8x8[i], 8, cpu, edge, cedge);
    return report("intra pred :", g.used, g.ok);
}

}  // namespace simdprobe
