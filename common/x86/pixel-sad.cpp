// SIMD SAD kernels: single and joint (three or four candidates) forms, and the forms that rebuild
// reference rows straddling a 64-byte cache line from aligned loads.
#include <immintrin.h>

#include <array>
#include <utility>

#include "common/common.h"
#include "common/x86/pixel.h"

namespace {

// Row loads: the MMXEXT forms use 4- and 8-byte loads (in the low half of an SSE register),
// the SSE2 forms plain 16-byte ones and the SSE3 forms LDDQU.
enum class Load { mmx, sse2, sse3 };

// LDDQU is an SSE3 instruction, so the intrinsic sits in its own wrapper carrying that target. The
// address may have any alignment.
OVIX_TARGET("sse3") inline __m128i lddqu(const uint8_t *p) {
    return _mm_lddqu_si128((const __m128i *)p);
}

// Picks the load by width first and by L only for 16-wide rows, so for widths 4 and 8 every Load
// value gives the same code. No branch needs p to be aligned. The stride is used just by the
// 4-wide case, which reads two rows at once.
template <int W, Load L>
inline __m128i load_ref(const uint8_t *p, int stride) {
    // Packs row p into bytes 0..3 and row p + stride into bytes 4..7, with the upper eight bytes
    // zero. One call therefore consumes two rows, and the caller has to step by two.
    if constexpr (W == 4)
        return _mm_unpacklo_epi32(_mm_loadu_si32(p), _mm_loadu_si32(p + stride));
    // The upper eight bytes are zeroed by this load, so they add nothing to a later PSADBW as long
    // as the other operand was loaded the same way.
    if constexpr (W == 8)
        return _mm_loadl_epi64((const __m128i *)p);
    // The test must be if constexpr: in the other instantiations the SSE3 call is then dropped
    // instead of being compiled into code meant for SSE2.
    if constexpr (L == Load::sse3)
        return lddqu(p);
    // Reached by 16-wide rows of both the mmx and the sse2 kind; here the two do not differ.
    return _mm_loadu_si128((const __m128i *)p);
}

// The block being coded: aligned 16-byte rows for the SSE forms.
template <int W, Load L>
inline __m128i load_enc(const uint8_t *p, int stride) {
    // MOVDQA-style load: it faults unless p is a multiple of 16. For 16-wide kernels of the sse2
    // and sse3 kinds, the block's address and its stride must therefore both be multiples of 16.
    if constexpr (W == 16 && L != Load::mmx)
        return _mm_load_si128((const __m128i *)p);
    // Passing Load::mmx keeps this on the unaligned loads, so 4- and 8-wide blocks, and 16-wide
    // ones of the mmx kind, carry no alignment rule. The 4-wide case packs two rows exactly as
    // load_ref does for the reference, which keeps the bytes of both operands matched.
    return load_ref<W, Load::mmx>(p, stride);
}

// PSADBW leaves one sum in each 64-bit half, and this adds the upper one to the lower. For 16x16
// each half is at most 16 * 8 * 255 = 32640, so the total of 65280 fits easily in the int.
inline int fold(__m128i sum) {
    return _mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum)));
}

// Sum of absolute differences of one W x H block against one candidate. Each step loads matching
// rows from both sides, lets PSADBW reduce them to two partial sums, and leaves the final addition
// to fold. Only pix1 can have an alignment rule, set by load_enc; pix2 may point anywhere.
template <int W, int H, Load L>
inline int sad(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // H has to be even when W is 4, because each load also takes the row below. A 4x8 block runs
    // four steps, at y = 0, 2, 4 and 6.
    const int rows = W == 4 ? 2 : 1;  // 4-wide rows travel in pairs
    __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 16
    // H is a compile-time constant of at most 16 in the kernels below, so the unroll request can
    // remove the loop entirely.
    for (int y = 0; y < H; y += rows) {
        __m128i a = load_enc<W, L>(pix1 + y * stride1, stride1);
        __m128i b = load_ref<W, L>(pix2 + y * stride2, stride2);
        // 32-bit additions are enough although the partial sums sit in 64-bit halves: the totals
        // stay far below 2^32, so no carry ever has to cross into the next 32 bits.
        sum = _mm_add_epi32(sum, _mm_sad_epu8(a, b));
    }
    return fold(sum);
}

// Scores N candidates against the same block in one pass over the rows. All candidates share one
// stride, while the block itself is always read with ENC_STRIDE. scores[k] belongs to pix[k] and
// equals what sad would return for that pair.
template <int W, int H, int N, Load L>
inline void sad_xn(const uint8_t *fenc, const uint8_t *const pix[], int stride, int *scores) {
    const int rows = W == 4 ? 2 : 1;
    // One accumulator per candidate, kept unfolded until all rows are done, so the horizontal
    // addition is paid once per candidate and not once per row.
    __m128i sum[N];
    #pragma GCC unroll 16
    for (int k = 0; k < N; k++)
        sum[k] = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; y += rows) {
        // The block row is loaded once and reused for all N candidates, which is the gain over N
        // separate sad calls. The alignment rule of load_enc applies here to fenc and ENC_STRIDE.
        __m128i e = load_enc<W, L>(fenc + y * ENC_STRIDE, ENC_STRIDE);
        #pragma GCC unroll 16
        for (int k = 0; k < N; k++)
            sum[k] = _mm_add_epi32(sum[k], _mm_sad_epu8(e, load_ref<W, L>(pix[k] + y * stride, stride)));
    }
    #pragma GCC unroll 16
    for (int k = 0; k < N; k++)
        scores[k] = fold(sum[k]);
}

// 8-wide split path: each row is the merge of the two aligned 8-byte words around it.
template <int H>
inline int sad8_split(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // m is how many bytes pix2 lies past an 8-byte boundary. Callers come here only when
    // straddles8 holds, so m is 1..7. For a pointer at line offset 60, m is 4 and a is at offset
    // 56.
    const int m = (int)((uintptr_t)pix2 & 7);
    const uint8_t *a = pix2 - m;
    // Shift counts are in bits. With m = 3 the lower word moves right by 24, and the upper word
    // moves left by 40 to fill the gap.
    const __m128i right = _mm_cvtsi32_si128(8 * m);
    const __m128i left = _mm_cvtsi32_si128(64 - 8 * m);
    __m128i sum = _mm_setzero_si128();
    #pragma GCC unroll 16
    for (int y = 0; y < H; y++) {
        // The same m serves every row whatever the stride is, since the wanted bytes always start
        // at row + m. The two loads stay inside aligned words, and so off the line boundary, only
        // if stride2 is a multiple of 8.
        const uint8_t *row = a + y * stride2;
        // Drops the m bytes in front of the row. On this little-endian layout a right shift moves
        // later bytes down, so byte m of the word becomes byte 0.
        __m128i lo = _mm_srl_epi64(_mm_loadl_epi64((const __m128i *)row), right);
        // Supplies the last m bytes of the row from the next word and leaves zeros below them, so
        // the OR joins the two parts without overlap. For m = 3, result bytes 0..4 come from the
        // first word and 5..7 from this one.
        __m128i hi = _mm_sll_epi64(_mm_loadl_epi64((const __m128i *)(row + 8)), left);
        __m128i e = _mm_loadl_epi64((const __m128i *)(pix1 + y * stride1));
        sum = _mm_add_epi32(sum, _mm_sad_epu8(e, _mm_or_si128(lo, hi)));
    }
    // No fold is needed: all operands have a zero upper half, so the whole sum is already in the
    // low one.
    return _mm_cvtsi128_si32(sum);
}

// The mask gives the offset within a 64-byte line. An 8-byte row at offset 56 ends on byte 63 and
// still fits; from 57 on it reaches into the next line.
inline bool straddles8(const uint8_t *p) {
    return ((uintptr_t)p & 63) > 56;
}
// Offsets 49..55 and 57..63: one of the row's 8-byte halves straddles the line end.
inline bool straddles16(const uint8_t *p) {
    // The mask 0x37 leaves out bit 3, so one comparison covers both ranges. Offset 48 gives 0x30
    // and fits the line. Offset 56 also gives 0x30: its row does cross the line, but exactly
    // between its two halves, and it takes the plain path.
    return ((uintptr_t)p & 0x37) > 0x30;
}

// 16-wide split path for a misalignment of M bytes: two aligned loads joined by PALIGNR.
template <int M>
OVIX_TARGET("ssse3")
int sad16_split_loop_ssse3(const uint8_t *fenc, int stride1, const uint8_t *a, int stride2, int rows) {
    // M is a template parameter because PALIGNR takes its byte count as an immediate. The row
    // count stays a run-time argument, so one instance per misalignment serves both the 16- and
    // the 8-row blocks.
    __m128i sum = _mm_setzero_si128();
    #pragma GCC unroll 16
    for (int y = 0; y < rows; y++) {
        // Both reference loads are aligned ones and fault otherwise, so a and stride2 must be
        // multiples of 16. For a nonzero M each of the two vectors holds at least one wanted byte,
        // so nothing beyond the aligned blocks the row touches is read.
        __m128i lo = _mm_load_si128((const __m128i *)(a + y * stride2));
        __m128i hi = _mm_load_si128((const __m128i *)(a + y * stride2 + 16));
        // Takes 16 bytes starting at byte M of the pair lo, hi. With M = 12 the result is bytes
        // 12..15 of lo followed by bytes 0..11 of hi.
        __m128i ref = _mm_alignr_epi8(hi, lo, M);
        // The block rows are loaded aligned as well, so fenc and stride1 must be multiples of 16
        // here too.
        sum = _mm_add_epi32(sum, _mm_sad_epu8(_mm_load_si128((const __m128i *)(fenc + y * stride1)), ref));
    }
    return _mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum)));
}

// Arguments in order: block, block stride, reference rounded down to 16 bytes, reference stride,
// row count. The misalignment is not passed, as it is fixed by which function is picked.
typedef int (*split_loop_fn)(const uint8_t *, int, const uint8_t *, int, int);
template <int... M>
constexpr std::array<split_loop_fn, 16> make_split_loops(std::integer_sequence<int, M...>) {
    // The pack expands in order, so entry m is the loop built for M = m. That match is what lets
    // sad16_split index the table directly with the misalignment.
    return {{sad16_split_loop_ssse3<M>...}};
}
// Misalignments 0 and 8 never take the split path; their entries are never called.
const std::array<split_loop_fn, 16> split_loops = make_split_loops(std::make_integer_sequence<int, 16>());

template <int H>
int sad16_split(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // On the split path m is 1..7 or 9..15. A pointer at line offset 60 gives m = 12 and an
    // aligned start at offset 48, so the first load ends with the line and the second begins the
    // next one.
    const int m = (int)((uintptr_t)pix2 & 15);
    // pix2 - m and the loop index must come from the same m: the loop skips exactly the bytes that
    // the rounding added in front.
    return split_loops[m](pix1, stride1, pix2 - m, stride2, H);
}

// Joint split forms: when any candidate would take the split path, each candidate is scored by
// its own single split call (which tests it again); otherwise the plain joint kernel runs.
template <int N>
bool any_straddles(const uint8_t *const pix[], bool (*straddles)(const uint8_t *)) {
    #pragma GCC unroll 16
    // Stops at the first hit; a single straddling candidate is enough to give up the joint kernel
    // for the whole group.
    for (int k = 0; k < N; k++)
        if (straddles(pix[k]))
            return true;
    return false;
}

// Scores the candidates one at a time through the single-block function passed in. Because that
// function repeats the straddle test, candidates that do not cross a line still get the plain
// kernel.
template <int N>
void split_each(const uint8_t *fenc, const uint8_t *const pix[], int stride, int *scores,
                ovix_pixel_cmp_fn single) {
    #pragma GCC unroll 16
    // The block is passed as the first operand with ENC_STRIDE, as the joint kernels read it, so
    // either route gives the same scores.
    for (int k = 0; k < N; k++)
        scores[k] = single(fenc, ENC_STRIDE, pix[k], stride);
}

}  // namespace

// The 16-wide mmx kind reads both operands with unaligned 16-byte loads, so unlike the sse2 form
// below it puts no alignment rule on pix1.
OVIX_TARGET("sse2")
int ovix_pixel_sad_16x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 16, Load::mmx>(pix1, stride1, pix2, stride2);
}

// The candidates are gathered into an array so that the shared kernel can index them; scores[0]
// belongs to pix0, scores[1] to pix1 and scores[2] to pix2.
OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<16, 16, 3, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<16, 16, 4, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
int ovix_pixel_sad_16x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 8, Load::mmx>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<16, 8, 3, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<16, 8, 4, Load::mmx>(fenc, pix, stride, scores);
}

// 8-wide rows fill only the low half of each register, so the upper partial sum stays zero and
// fold adds nothing to the result.
OVIX_TARGET("sse2")
int ovix_pixel_sad_8x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<8, 16, Load::mmx>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<8, 16, 3, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<8, 16, 4, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
int ovix_pixel_sad_8x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<8, 8, Load::mmx>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<8, 8, 3, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<8, 8, 4, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
int ovix_pixel_sad_8x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<8, 4, Load::mmx>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<8, 4, 3, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<8, 4, 4, Load::mmx>(fenc, pix, stride, scores);
}

// Runs four steps of two packed rows each, so it costs as many PSADBWs as an 8x4 block.
OVIX_TARGET("sse2")
int ovix_pixel_sad_4x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<4, 8, Load::mmx>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<4, 8, 3, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<4, 8, 4, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
int ovix_pixel_sad_4x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<4, 4, Load::mmx>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<4, 4, 3, Load::mmx>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<4, 4, 4, Load::mmx>(fenc, pix, stride, scores);
}

// pix1 is read with aligned loads, so it and stride1 must be multiples of 16. pix2 is free, which
// suits a reference block at an arbitrary position.
OVIX_TARGET("sse2")
int ovix_pixel_sad_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 16, Load::sse2>(pix1, stride1, pix2, stride2);
}

// Here fenc and ENC_STRIDE fall under the 16-byte alignment rule; the three candidates do not.
OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<16, 16, 3, Load::sse2>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<16, 16, 4, Load::sse2>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
int ovix_pixel_sad_16x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 8, Load::sse2>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x3_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<16, 8, 3, Load::sse2>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_sad_x4_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<16, 8, 4, Load::sse2>(fenc, pix, stride, scores);
}

// Differs from the SSE2 form only in reading the reference with LDDQU. The block in pix1 is still
// loaded aligned.
OVIX_TARGET("sse3")
int ovix_pixel_sad_16x16_sse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 16, Load::sse3>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse3")
void ovix_pixel_sad_x3_16x16_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<16, 16, 3, Load::sse3>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse3")
void ovix_pixel_sad_x4_16x16_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<16, 16, 4, Load::sse3>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse3")
int ovix_pixel_sad_16x8_sse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 8, Load::sse3>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse3")
void ovix_pixel_sad_x3_16x8_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    sad_xn<16, 8, 3, Load::sse3>(fenc, pix, stride, scores);
}

OVIX_TARGET("sse3")
void ovix_pixel_sad_x4_16x8_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    sad_xn<16, 8, 4, Load::sse3>(fenc, pix, stride, scores);
}

// Only the first row's address is tested. The answer holds for all rows when stride2 is a multiple
// of 64; with other strides the chosen path may not suit every row, but the sum is the same on
// both.
int ovix_pixel_sad_8x16_cache64_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    if (!straddles8(pix2))
        return ovix_pixel_sad_8x16_mmxext(pix1, stride1, pix2, stride2);
    return sad8_split<16>(pix1, stride1, pix2, stride2);
}

void ovix_pixel_sad_x3_8x16_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    // Returning the void call ends the function here, so the scores are written by exactly one of
    // the two routes.
    if (!any_straddles<3>(pix, straddles8))
        return ovix_pixel_sad_x3_8x16_mmxext(fenc, pix0, pix1, pix2, stride, scores);
    // The callback is the cache-line form, not the plain one, so each straddling candidate really
    // reaches sad8_split.
    split_each<3>(fenc, pix, stride, scores, ovix_pixel_sad_8x16_cache64_mmxext);
}

void ovix_pixel_sad_x4_8x16_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, const uint8_t *pix3, int stride,
                                           int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    if (!any_straddles<4>(pix, straddles8))
        return ovix_pixel_sad_x4_8x16_mmxext(fenc, pix0, pix1, pix2, pix3, stride, scores);
    split_each<4>(fenc, pix, stride, scores, ovix_pixel_sad_8x16_cache64_mmxext);
}

int ovix_pixel_sad_8x8_cache64_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    if (!straddles8(pix2))
        return ovix_pixel_sad_8x8_mmxext(pix1, stride1, pix2, stride2);
    return sad8_split<8>(pix1, stride1, pix2, stride2);
}

void ovix_pixel_sad_x3_8x8_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    if (!any_straddles<3>(pix, straddles8))
        return ovix_pixel_sad_x3_8x8_mmxext(fenc, pix0, pix1, pix2, stride, scores);
    split_each<3>(fenc, pix, stride, scores, ovix_pixel_sad_8x8_cache64_mmxext);
}

void ovix_pixel_sad_x4_8x8_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, const uint8_t *pix3, int stride,
                                          int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    if (!any_straddles<4>(pix, straddles8))
        return ovix_pixel_sad_x4_8x8_mmxext(fenc, pix0, pix1, pix2, pix3, stride, scores);
    split_each<4>(fenc, pix, stride, scores, ovix_pixel_sad_8x8_cache64_mmxext);
}

// Only four rows are rebuilt, and the block in pix1 needs no alignment on either path.
int ovix_pixel_sad_8x4_cache64_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    if (!straddles8(pix2))
        return ovix_pixel_sad_8x4_mmxext(pix1, stride1, pix2, stride2);
    return sad8_split<4>(pix1, stride1, pix2, stride2);
}

// Either path loads pix1 aligned, so the 16-byte rule for pix1 and stride1 holds regardless of the
// test. The split path further needs stride2 to be a multiple of 16, since its rounded-down
// reference rows are loaded aligned.
int ovix_pixel_sad_16x16_cache64_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    if (!straddles16(pix2))
        return ovix_pixel_sad_16x16_sse2(pix1, stride1, pix2, stride2);
    return sad16_split<16>(pix1, stride1, pix2, stride2);
}

void ovix_pixel_sad_x3_16x16_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    // The plain route is the SSE2 joint kernel; SSSE3 is needed only for the PALIGNR loops behind
    // the split route.
    if (!any_straddles<3>(pix, straddles16))
        return ovix_pixel_sad_x3_16x16_sse2(fenc, pix0, pix1, pix2, stride, scores);
    split_each<3>(fenc, pix, stride, scores, ovix_pixel_sad_16x16_cache64_ssse3);
}

void ovix_pixel_sad_x4_16x16_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, const uint8_t *pix3, int stride,
                                           int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    if (!any_straddles<4>(pix, straddles16))
        return ovix_pixel_sad_x4_16x16_sse2(fenc, pix0, pix1, pix2, pix3, stride, scores);
    split_each<4>(fenc, pix, stride, scores, ovix_pixel_sad_16x16_cache64_ssse3);
}

// Shares the loops of the 16x16 form through the same table; only the row count handed to them
// changes.
int ovix_pixel_sad_16x8_cache64_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    if (!straddles16(pix2))
        return ovix_pixel_sad_16x8_sse2(pix1, stride1, pix2, stride2);
    return sad16_split<8>(pix1, stride1, pix2, stride2);
}

void ovix_pixel_sad_x3_16x8_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, int stride, int scores[3]) {
    const uint8_t *const pix[3] = {pix0, pix1, pix2};
    if (!any_straddles<3>(pix, straddles16))
        return ovix_pixel_sad_x3_16x8_sse2(fenc, pix0, pix1, pix2, stride, scores);
    split_each<3>(fenc, pix, stride, scores, ovix_pixel_sad_16x8_cache64_ssse3);
}

void ovix_pixel_sad_x4_16x8_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, const uint8_t *pix3, int stride,
                                          int scores[4]) {
    const uint8_t *const pix[4] = {pix0, pix1, pix2, pix3};
    // With four candidates the joint kernel runs only if none of them crosses a line inside one of
    // its 8-byte halves. One at offset 56 does not count as a hit.
    if (!any_straddles<4>(pix, straddles16))
        return ovix_pixel_sad_x4_16x8_sse2(fenc, pix0, pix1, pix2, pix3, stride, scores);
    split_each<4>(fenc, pix, stride, scores, ovix_pixel_sad_16x8_cache64_ssse3);
}
