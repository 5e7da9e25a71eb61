// SIMD SATD and SA8D kernels and the multi-candidate SATD wrappers.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/pixel-hadamard.h"
#include "common/x86/pixel.h"

namespace {

using namespace pixel_x86;

// Sum of absolute coefficients of the two 4x4 sub-blocks of an 8x4 strip, four per 16-bit lane.
template <class Ops>
inline __m128i satd_8x4_strip(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // Each register holds one row of eight 16-bit lanes, so the two neighbouring 4x4 sub-blocks
    // lie side by side and every step below works on both at once.
    __m128i v[4];
    #pragma GCC unroll 16
    // Subtracting before transforming is enough because the Hadamard transform is linear: the
    // transform of the difference equals the difference of the transforms, so one transform serves
    // instead of two.
    for (int y = 0; y < 4; y++)
        v[y] = diff8(pix1 + y * stride1, pix2 + y * stride2);
    // This pass combines whole registers, so it runs down the columns. Differences lie within
    // -255..255, and adding or subtracting four of them stays within 1020 in magnitude.
    hadamard<4>(v);
    // The branch is settled at compile time from the Ops type, so only the chosen horizontal pass
    // is instantiated and an Ops type without phadd never has to satisfy hadamard_phadd.
    if constexpr (Ops::phadd) {
        hadamard_phadd<Ops, 4>(v);
    } else {
        // The pass works between registers, not inside one, so the rows must be turned into
        // columns within each 4x4 before the same pass can run in the other direction. Without
        // this the columns would be transformed twice.
        transpose4x4x2(v);
        hadamard<4>(v);
    }
    // A coefficient reaches at most 4 * 1020 = 4080, which fits a signed lane. The order of the
    // coefficients no longer matters here, since they are all summed, so nothing is transposed
    // back.
    return _mm_adds_epu16(_mm_adds_epu16(Ops::abs16(v[0]), Ops::abs16(v[1])),
                          _mm_adds_epu16(Ops::abs16(v[2]), Ops::abs16(v[3])));
}

// 128-bit SATD: each lane gathers at most eight strips of four coefficients (<= 65280), all even.
template <class Ops, int W, int H>
inline int satd_wide(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // The eight lanes collect unsigned partial sums from every strip and stay 16 bits wide until
    // the end. A shape with more than eight strips, such as 16x32, would go past the stated bound
    // and the saturating adds would clip it.
    __m128i acc = _mm_setzero_si128();
    #pragma GCC unroll 16
    // Columns of eight pixels are the outer loop and strips of four rows the inner one, so W must
    // be a multiple of 8 and H a multiple of 4. A 16x16 block gives 2 * 4 = 8 strips, the most the
    // accumulator allows.
    for (int x = 0; x < W; x += 8)
        #pragma GCC unroll 16
        for (int y = 0; y < H; y += 4)
            acc = _mm_adds_epu16(
                acc, satd_8x4_strip<Ops>(pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2));
    // The multiply-add reads its lanes as signed, so a lane of 65280 would count as negative.
    // Halving first brings the maximum down to 32640, and because the lanes are even no bit is
    // lost. Example: a flat difference of 1 over 8x4 gives one coefficient of 16 per sub-block, 32
    // in all, and 16 as the result.
    return sum_lanes32(_mm_madd_epi16(_mm_srli_epi16(acc, 1), _mm_set1_epi16(1)));
}

// 64-bit SATD, one 4x4 sub-block at a time in raster order, halved per sub-block.
template <class Ops, int W, int H>
inline int satd_narrow(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // Only the low four lanes carry the result. The high four pick up leftovers from the
    // transposition below and are dropped when the accumulator is widened.
    __m128i acc = _mm_setzero_si128();
    #pragma GCC unroll 16
    // Both loops step by four, so any W and H that are multiples of 4 work, including the 4-wide
    // shapes that the strip kernel cannot take. More than 16 sub-blocks would overflow the 16-bit
    // lanes.
    for (int y = 0; y < H; y += 4)
        #pragma GCC unroll 16
        for (int x = 0; x < W; x += 4) {
            __m128i v[4];
            #pragma GCC unroll 16
            // The row index r is added to y before the stride is applied, so r walks the four rows
            // inside the current sub-block while x stays at its left edge.
            for (int r = 0; r < 4; r++)
                v[r] = diff4(pix1 + (y + r) * stride1 + x, pix2 + (y + r) * stride2 + x);
            // The first pass runs down the columns and leaves each row register holding one
            // vertical frequency for the four columns.
            hadamard<4>(v);
            // Interleaving words and then double words turns rows a, b, c, d into a0 b0 c0 d0 a1
            // b1 c1 d1, which is columns 0 and 1 packed in one register.
            __m128i t0 = _mm_unpacklo_epi32(_mm_unpacklo_epi16(v[0], v[1]), _mm_unpacklo_epi16(v[2], v[3]));
            // The high half of the same interleave yields columns 2 and 3. Both results go to
            // temporaries because v[0] to v[3] are still being read here and must not be
            // overwritten yet.
            __m128i t1 = _mm_unpackhi_epi32(_mm_unpacklo_epi16(v[0], v[1]), _mm_unpacklo_epi16(v[2], v[3]));
            v[0] = t0;
            // The second pass expects one column in the low half of each register, so the odd
            // column is moved down from the upper half. The copy that remains on top is harmless.
            v[1] = _mm_unpackhi_epi64(t0, t0);
            v[2] = t1;
            v[3] = _mm_unpackhi_epi64(t1, t1);
            // With columns now in separate registers, the same pass works along the rows and
            // completes the two-dimensional transform.
            hadamard<4>(v);
            // Plain adds suffice: two coefficients of at most 4080 each make 8160, far below the
            // 16-bit limit.
            __m128i a = _mm_add_epi16(Ops::abs16(v[0]), Ops::abs16(v[1]));
            __m128i b = _mm_add_epi16(Ops::abs16(v[2]), Ops::abs16(v[3]));
            // The average computes (a + b + 1) >> 1. The four coefficients in a lane share one
            // parity, so a + b is even and the added 1 never changes the result. Example: 16 and 0
            // give 17 >> 1 = 8, the score of a 4x4 block with a flat difference of 1.
            acc = _mm_add_epi16(acc, _mm_avg_epu16(a, b));
        }
    // Four lanes of at most 65280 each: widen before adding.
    acc = _mm_unpacklo_epi16(acc, _mm_setzero_si128());
    // Interleaving with zero keeps the low four lanes as unsigned 32-bit values, so a lane above
    // 32767 stays positive. A signed multiply-add, as the 128-bit kernel uses, would misread it
    // because no final halving takes place here.
    return sum_lanes32(acc);
}

// Scores three candidate blocks against one source block. The kernel is a template argument, so
// the call target is fixed at compile time and each entry point binds its own block size. The
// source has the constant row spacing ENC_STRIDE, while the candidates share the stride passed in.
template <ovix_pixel_cmp_fn satd>
inline void satd_x3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                    int stride, int scores[3]) {
    // Operand order does not affect the score, since swapping the blocks only flips the sign of
    // each coefficient before the absolute value. The strides must still travel with their own
    // block.
    scores[0] = satd(fenc, ENC_STRIDE, pix0, stride);
    scores[1] = satd(fenc, ENC_STRIDE, pix1, stride);
    scores[2] = satd(fenc, ENC_STRIDE, pix2, stride);
}

// Extends the three-candidate form by one. The candidates are scored independently and in full: no
// score is compared with another and nothing stops early, so all four entries of the array are
// always written.
template <ovix_pixel_cmp_fn satd>
inline void satd_x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                    const uint8_t *pix3, int stride, int scores[4]) {
    scores[0] = satd(fenc, ENC_STRIDE, pix0, stride);
    scores[1] = satd(fenc, ENC_STRIDE, pix1, stride);
    scores[2] = satd(fenc, ENC_STRIDE, pix2, stride);
    // The last slot exists only in this form, so the caller's array needs room for four ints.
    scores[3] = satd(fenc, ENC_STRIDE, pix3, stride);
}

// Half of the 8x8 Hadamard absolute sum of one sub-block (exact: every eight-coefficient sum is even).
template <class Ops>
inline int sa8d_8x8_body(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // One register per row of the 8x8 block. Unlike the 8x4 strip, all eight lanes belong to a
    // single transform.
    __m128i v[8];
    #pragma GCC unroll 16
    for (int y = 0; y < 8; y++)
        v[y] = diff8(pix1 + y * stride1, pix2 + y * stride2);
    // Eight differences of at most 255 reach 2040 after this pass and 8 * 2040 = 16320 after the
    // next, so coefficients still fit signed 16-bit lanes.
    hadamard<8>(v);
    // Same compile-time choice as in the SATD strip, here for an eight-point horizontal pass.
    if constexpr (Ops::phadd) {
        hadamard_phadd<Ops, 8>(v);
    } else {
        // The full 8x8 transposition is needed because the eight-point pass spans all lanes; the
        // paired 4x4 transposition of the strip kernel would mix up the two halves.
        transpose8x8(v);
        hadamard<8>(v);
    }
    #pragma GCC unroll 16
    // Absolute values must be taken before any summing, otherwise coefficients of opposite sign
    // would cancel and hide a difference.
    for (int i = 0; i < 8; i++)
        v[i] = Ops::abs16(v[i]);
    // The eight registers are summed in two groups of four, which leaves the last addition to the
    // averaging step below, where it cannot overflow 16 bits.
    __m128i a = _mm_adds_epu16(_mm_adds_epu16(v[0], v[1]), _mm_adds_epu16(v[2], v[3]));
    __m128i b = _mm_adds_epu16(_mm_adds_epu16(v[4], v[5]), _mm_adds_epu16(v[6], v[7]));
    // Averaging adds the two groups and halves them in one step, with a 17-bit intermediate inside
    // the instruction. After the transposed pass a lane totals less than 46200, so its half stays
    // below 32768 and is read correctly by the signed multiply-add.
    return sum_lanes32(_mm_madd_epi16(_mm_avg_epu16(a, b), _mm_set1_epi16(1)));
}

// Scores a single 8x8 block as a quarter of its absolute coefficient sum, rounded to nearest with
// halves going up.
template <class Ops>
inline int sa8d_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // The body has already halved the sum, so one more rounded halving gives the quarter. Example:
    // a flat difference of 1 gives one coefficient of 64, the body returns 32, and (32 + 1) >> 1 =
    // 16.
    return (sa8d_8x8_body<Ops>(pix1, stride1, pix2, stride2) + 1) >> 1;
}

// The four unrounded half-sums are added first, so the whole block is rounded once.
template <class Ops>
inline int sa8d_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // The quadrants are visited top left, bottom left, top right, bottom right. Calling the body
    // and not sa8d_8x8 keeps the rounding out of the partial sums.
    int total = sa8d_8x8_body<Ops>(pix1, stride1, pix2, stride2) +
                sa8d_8x8_body<Ops>(pix1 + 8 * stride1, stride1, pix2 + 8 * stride2, stride2) +
                sa8d_8x8_body<Ops>(pix1 + 8, stride1, pix2 + 8, stride2) +
                sa8d_8x8_body<Ops>(pix1 + 8 * stride1 + 8, stride1, pix2 + 8 * stride2 + 8, stride2);
    // A flat difference of 1 gives four halves of 32, so 128 in total and (128 + 1) >> 1 = 64.
    // Summing four sa8d_8x8 results instead could round up once per quadrant and drift from this
    // value.
    return (total + 1) >> 1;
}

}  // namespace

// Despite the mmxext suffix, this family runs SSE2 intrinsics on 128-bit registers, which is why
// its target is sse2. A 16x16 block has 16 sub-blocks, the most that satd_narrow can accumulate:
// 16 * 4080 = 65280 per lane.
OVIX_TARGET("sse2")
int ovix_pixel_satd_16x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Sse2, 16, 16>(pix1, stride1, pix2, stride2);
}

// Passes the single-candidate entry of the same size and suffix as the kernel, so each score
// equals what a direct call with ENC_STRIDE would return. The other x3 and x4 entries follow the
// same pattern.
OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                     const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x16_mmxext>(fenc, pix0, pix1, pix2, stride, scores);
}

// The kernel named in the template argument must match the size in this function's name; a
// mismatch would still compile, because all the kernels share one signature.
OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                     const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_16x16_mmxext>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// Width comes before height in both the name and the template arguments. Swapping them would also
// compile and would read a different area of the picture.
OVIX_TARGET("sse2")
int ovix_pixel_satd_16x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Sse2, 16, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x8_mmxext>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_16x8_mmxext>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// Eight sub-blocks in two columns and four rows, scored in the same raster order as the larger
// size.
OVIX_TARGET("sse2")
int ovix_pixel_satd_8x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Sse2, 8, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x16_mmxext>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x16_mmxext>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// Four sub-blocks, each transformed on its own, so the result is the sum of four 4x4 scores and
// not an 8x8 transform; that is what the sa8d entries compute.
OVIX_TARGET("sse2")
int ovix_pixel_satd_8x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Sse2, 8, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x8_mmxext>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x8_mmxext>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// Two sub-blocks side by side, the same area that the wide kernel covers with a single strip.
OVIX_TARGET("sse2")
int ovix_pixel_satd_8x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Sse2, 8, 4>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x4_mmxext>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x4_mmxext>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// At width 4 the inner loop runs once per row of sub-blocks, so this is two 4x4 scores stacked
// vertically.
OVIX_TARGET("sse2")
int ovix_pixel_satd_4x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Sse2, 4, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_4x8_mmxext>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_4x8_mmxext>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// The smallest size: one sub-block and no accumulation across blocks.
OVIX_TARGET("sse2")
int ovix_pixel_satd_4x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Sse2, 4, 4>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_4x4_mmxext>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_4x4_mmxext>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// From here the wide kernel transforms two sub-blocks per strip. It halves once at the end while
// the narrow one halves per sub-block, but both halvings are exact, so the two approaches agree on
// the same pixels.
OVIX_TARGET("sse2")
int ovix_pixel_satd_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Sse2, 16, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x16_sse2>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_16x16_sse2>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// Four strips, so a lane holds at most 32640 before halving, well inside the accumulator's range.
OVIX_TARGET("sse2")
int ovix_pixel_satd_16x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Sse2, 16, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x8_sse2>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_16x8_sse2>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// One column of four strips; the outer loop over x runs only once.
OVIX_TARGET("sse2")
int ovix_pixel_satd_8x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Sse2, 8, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_8x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x16_sse2>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_8x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x16_sse2>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("sse2")
int ovix_pixel_satd_8x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Sse2, 8, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_8x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x8_sse2>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_8x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x8_sse2>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// One strip is the least the wide kernel can process, so the sse2 family has no 4-wide entries.
OVIX_TARGET("sse2")
int ovix_pixel_satd_8x4_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Sse2, 8, 4>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x3_8x4_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x4_sse2>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("sse2")
void ovix_pixel_satd_x4_8x4_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x4_sse2>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// Uses the same kernel as the sse2 entry; only the Ops type and the target string change. The two
// must change together, since the target has to permit the instructions that the Ops type uses.
OVIX_TARGET("ssse3")
int ovix_pixel_satd_16x16_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3, 16, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_16x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x16_ssse3>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_16x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_16x16_ssse3>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("ssse3")
int ovix_pixel_satd_16x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3, 16, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_16x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x8_ssse3>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_16x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_16x8_ssse3>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("ssse3")
int ovix_pixel_satd_8x16_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3, 8, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_8x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x16_ssse3>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_8x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x16_ssse3>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("ssse3")
int ovix_pixel_satd_8x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3, 8, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_8x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x8_ssse3>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_8x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x8_ssse3>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("ssse3")
int ovix_pixel_satd_8x4_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3, 8, 4>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_8x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x4_ssse3>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_8x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x4_ssse3>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// Falls back to satd_narrow because the wide kernel advances eight columns at a time and would
// take in pixels to the right of a 4-wide block.
OVIX_TARGET("ssse3")
int ovix_pixel_satd_4x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Ssse3, 4, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_4x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_4x8_ssse3>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_4x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_4x8_ssse3>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// satd_narrow never looks at Ops::phadd and always transposes, so the Ops type matters here only
// through abs16. The phadd family below accordingly has no 4-wide entries.
OVIX_TARGET("ssse3")
int ovix_pixel_satd_4x4_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_narrow<Ssse3, 4, 4>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_4x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_4x4_ssse3>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_4x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_4x4_ssse3>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// The Ops type is the only difference from the plain ssse3 entry. Its phadd constant selects the
// horizontal pass inside satd_8x4_strip, while accumulation and halving stay the same.
OVIX_TARGET("ssse3")
int ovix_pixel_satd_16x16_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3Phadd, 16, 16>(pix1, stride1, pix2, stride2);
}

// Binds the phadd kernel, not the plain ssse3 one, so all candidates of a call go through the same
// code path.
OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_16x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x16_ssse3_phadd>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_16x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, const uint8_t *pix3, int stride,
                                          int scores[4]) {
    satd_x4<ovix_pixel_satd_16x16_ssse3_phadd>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("ssse3")
int ovix_pixel_satd_16x8_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3Phadd, 16, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_16x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_16x8_ssse3_phadd>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_16x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, const uint8_t *pix3, int stride,
                                         int scores[4]) {
    satd_x4<ovix_pixel_satd_16x8_ssse3_phadd>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("ssse3")
int ovix_pixel_satd_8x16_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3Phadd, 8, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_8x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x16_ssse3_phadd>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_8x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, const uint8_t *pix3, int stride,
                                         int scores[4]) {
    satd_x4<ovix_pixel_satd_8x16_ssse3_phadd>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

OVIX_TARGET("ssse3")
int ovix_pixel_satd_8x8_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3Phadd, 8, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_8x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x8_ssse3_phadd>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_8x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x8_ssse3_phadd>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// A single strip, so the choice of horizontal pass is made just once in the whole computation.
OVIX_TARGET("ssse3")
int ovix_pixel_satd_8x4_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd_wide<Ssse3Phadd, 8, 4>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x3_8x4_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, int stride, int scores[3]) {
    satd_x3<ovix_pixel_satd_8x4_ssse3_phadd>(fenc, pix0, pix1, pix2, stride, scores);
}

OVIX_TARGET("ssse3")
void ovix_pixel_satd_x4_8x4_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    satd_x4<ovix_pixel_satd_8x4_ssse3_phadd>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// The sa8d entries take both strides explicitly and have no x3 or x4 wrappers here, so a caller
// comparing several candidates makes one call for each.
OVIX_TARGET("sse2")
int ovix_pixel_sa8d_8x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d_8x8<Sse2>(pix1, stride1, pix2, stride2);
}

// Not interchangeable with four calls to the 8x8 entry, because rounding happens once for the
// whole block.
OVIX_TARGET("sse2")
int ovix_pixel_sa8d_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d_16x16<Sse2>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
int ovix_pixel_sa8d_8x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d_8x8<Ssse3>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("ssse3")
int ovix_pixel_sa8d_16x16_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d_16x16<Ssse3>(pix1, stride1, pix2, stride2);
}

// Here the phadd constant acts inside sa8d_8x8_body, replacing the 8x8 transposition and second
// pass with hadamard_phadd.
OVIX_TARGET("ssse3")
int ovix_pixel_sa8d_8x8_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d_8x8<Ssse3Phadd>(pix1, stride1, pix2, stride2);
}

// All four quadrants use the same Ops type, so the block goes through one kind of horizontal pass
// throughout.
OVIX_TARGET("ssse3")
int ovix_pixel_sa8d_16x16_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d_16x16<Ssse3Phadd>(pix1, stride1, pix2, stride2);
}
