// simdprobe: the processor-specific CABAC decision coder against the portable one.
#include "tools/simdprobe.h"

namespace simdprobe {

namespace {

// One coding run of the first 4096 bytes of buf1 as decisions (context byte >> 1, bin byte & 1)
// from the P-slice states at QP 26, not flushed.
template <void (*encode_decision)(ovix_cabac *, int, int)>
void run_cabac(uint8_t *dst) {
    ovix_cabac cb;
    ovix_cabac_context_init(&cb, SLICE_TYPE_P, 26, 0);
    ovix_cabac_encode_init(&cb, dst, dst + 0xff0);
    for (int i = 0; i < 0x1000; i++)
        encode_decision(&cb, buf1[i] >> 1, buf1[i] & 1);
}

void run_cabac_c(uint8_t *dst) {
    run_cabac<ovix_cabac_encode_decision_c>(dst);
}
void run_cabac_asm(uint8_t *dst) {
    run_cabac<ovix_cabac_encode_decision_asm>(dst);
}

}  // namespace

// The decision coder does not depend on the flag sets: it is checked once per pass, under the
// first set.
int check_cabac(int cpu_ref, int cpu_new) {
    if (cpu_ref)
        return 0;
    snprintf(func_name, sizeof(func_name), "cabac_encode_decision");
    memcpy(buf4, buf3, 0x1000);
    bench_call(0, run_cabac_c, buf3);
    bench_call((uint32_t)cpu_new, run_cabac_asm, buf4);
    bool ok = !memcmp(buf3, buf4, 0x1000);
    return report("cabac :", true, ok);
}

}  // namespace simdprobe
