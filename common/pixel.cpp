// Portable pixel comparison kernels, the whole-plane SSD and SSIM, and the table fill.
#include "common/pixel.h"

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/x86/pixel.h"

// Scores how much two 8-bit pixel blocks or planes differ. The templates hold the arithmetic, one
// plain function per block size instantiates them, and ovix_pixel_init gathers those functions
// into a table that it then passes to the x86 setup. The whole-plane routines take such a table
// and call its kernels, so they need an initialised table and use whatever it holds. The
// size-indexed rows of the table list block sizes in the order of the width and height pairs here,
// so the two must change together.
const ovix_pixel_size_t ovix_pixel_size[7] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

namespace {

// The uint8_t operands promote to int before the subtraction, so differences keep their sign until
// abs(). The largest result, for 16x16, is 256 * 255 = 65280.
template <int W, int H>
int sad(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++)
            sum += abs(pix1[x] - pix2[x]);
    return sum;
}

// Squared error without scaling or rounding. The 16x16 worst case is 256 * 255 * 255 = 16646400,
// so an int is ample for one block; whole planes need the wider total kept by ovix_pixel_ssd_wxh.
template <int W, int H>
int ssd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++) {
            int d = pix1[x] - pix2[x];
            sum += d * d;
        }
    return sum;
}

// In-place Walsh-Hadamard butterflies over N values spaced `stride` apart: pairs N/2 apart,
// then N/4 apart, down to neighbours.
template <int N, int Step = N / 2>
inline void wht(int *v, int stride) {
#pragma GCC unroll 8
    // An index with the Step bit clear is the lower half of a pair and its partner is i + Step, so
    // each pair is visited once. N has to be a power of two for this. With N = 4, {1, 2, 3, 4}
    // becomes {4, 6, -2, -2} at Step 2 and {10, -2, -4, 0} at Step 1.
    for (int i = 0; i < N; i++)
        if (!(i & Step)) {
            // Both inputs are read before either is stored, because the results overwrite the same
            // two slots.
            int a = v[i * stride], b = v[(i + Step) * stride];
            v[i * stride] = a + b;
            v[(i + Step) * stride] = a - b;
        }
    // The recursion is resolved at compile time and ends after the pass over neighbours, where
    // Step is 1.
    if constexpr (Step > 1)
        wht<N, Step / 2>(v, stride);
}

// Sum of the absolute 2-D Hadamard coefficients of one N x N block of differences, unscaled:
// the rows, then the columns.
template <int N>
int hadamard_abs_sum(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // Plain int storage leaves room for growth: each pass can multiply the magnitude by N, so an
    // 8x8 coefficient can reach 64 * 255 = 16320.
    int t[N][N];
    for (int y = 0; y < N; y++) {
        for (int x = 0; x < N; x++)
            t[y][x] = pix1[y * stride1 + x] - pix2[y * stride2 + x];
        // The row is transformed as soon as its differences are filled in; the column pass below
        // needs all rows finished.
        wht<N>(t[y], 1);
    }
    int sum = 0;
    for (int x = 0; x < N; x++) {
        // A stride of N moves down one row at a time in the row-major array, so the same butterfly
        // code serves columns. The column is final after this call and can be summed at once.
        wht<N>(&t[0][x], N);
        for (int y = 0; y < N; y++)
            sum += abs(t[y][x]);
    }
    return sum;
}

// Tiles the W x H block with N x N transforms and adds up their raw sums. W and H must be
// multiples of N, or the last tile would reach outside the block. Scaling is left to the callers,
// so it is applied to the total and not per tile.
template <int N, int W, int H>
int hadamard_total(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    int sum = 0;
    for (int y = 0; y < H; y += N)
        for (int x = 0; x < W; x += N)
            sum += hadamard_abs_sum<N>(pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
    return sum;
}

template <int W, int H>
int satd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // The halving loses nothing: the 16 coefficients of a 4x4 tile all share one parity, so their
    // absolute sum is even. A 4x4 block with a constant difference of 1 has a single nonzero
    // coefficient, 16, and scores 8.
    return hadamard_total<4, W, H>(pix1, stride1, pix2, stride2) >> 1;
}

// The rounding applies once to the total of all 8x8 sub-blocks.
template <int W, int H>
int sa8d(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    // A single pixel differing by 1 in an 8x8 block gives 64 coefficients of magnitude 1, hence
    // (64 + 2) >> 2 = 16.
    return (hadamard_total<8, W, H>(pix1, stride1, pix2, stride2) + 2) >> 2;
}

// Scores one source block against three candidates. The source is read with the fixed ENC_STRIDE,
// while the candidates must share one stride. The kernel is a template argument, so each
// instantiation is bound to one block size and metric and no function pointer is passed at run
// time.
template <ovix_pixel_cmp_fn cmp>
void cmp_x3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2, int stride,
            int scores[3]) {
    scores[0] = cmp(fenc, ENC_STRIDE, pix0, stride);
    scores[1] = cmp(fenc, ENC_STRIDE, pix1, stride);
    scores[2] = cmp(fenc, ENC_STRIDE, pix2, stride);
}

// Four-candidate form of cmp_x3 with the same stride rules; scores[i] belongs to the candidate
// pix<i>.
template <ovix_pixel_cmp_fn cmp>
void cmp_x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
            const uint8_t *pix3, int stride, int scores[4]) {
    scores[0] = cmp(fenc, ENC_STRIDE, pix0, stride);
    scores[1] = cmp(fenc, ENC_STRIDE, pix1, stride);
    scores[2] = cmp(fenc, ENC_STRIDE, pix2, stride);
    scores[3] = cmp(fenc, ENC_STRIDE, pix3, stride);
}

}  // namespace

// The named functions from here on fix the template sizes, giving the table in ovix_pixel_init and
// the multi-candidate wrappers ordinary functions with one common signature per metric.
int ovix_pixel_sad_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sad_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<16, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sad_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<8, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sad_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<8, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sad_8x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<8, 4>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sad_4x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<4, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sad_4x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sad<4, 4>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_ssd_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd<16, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_ssd_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd<16, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_ssd_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd<8, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_ssd_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd<8, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_ssd_8x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd<8, 4>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_ssd_4x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd<4, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_ssd_4x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd<4, 4>(pix1, stride1, pix2, stride2);
}

// Larger SATD sizes are sums over 4x4 transforms, sixteen of them here, so the score equals the
// sum of the SATDs of the separate 4x4 tiles.
int ovix_pixel_satd_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd<16, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_satd_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd<16, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_satd_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd<8, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_satd_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd<8, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_satd_8x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd<8, 4>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_satd_4x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd<4, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_satd_4x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return satd<4, 4>(pix1, stride1, pix2, stride2);
}

// This metric exists only for sizes whose width and height are both multiples of 8, since its
// transform is 8x8. The smaller sizes therefore have no entry in the portable table. Here four
// transforms share one rounding, so the result can differ from the sum of four ovix_pixel_sa8d_8x8
// calls.
int ovix_pixel_sa8d_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d<16, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sa8d_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d<16, 8>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sa8d_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d<8, 16>(pix1, stride1, pix2, stride2);
}

int ovix_pixel_sa8d_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return sa8d<8, 8>(pix1, stride1, pix2, stride2);
}

// Gives the same scores as three separate ovix_pixel_sad_16x16 calls, with no early exit: every
// entry of scores is written.
void ovix_pixel_sad_x3_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_sad_16x16>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_sad_x4_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_sad_16x16>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_sad_x3_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_sad_16x8>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_sad_x4_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_sad_16x8>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_sad_x3_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_sad_8x16>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_sad_x4_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_sad_8x16>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_sad_x3_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]) {
    cmp_x3<ovix_pixel_sad_8x8>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_sad_x4_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_sad_8x8>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_sad_x3_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]) {
    cmp_x3<ovix_pixel_sad_8x4>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_sad_x4_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_sad_8x4>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_sad_x3_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]) {
    cmp_x3<ovix_pixel_sad_4x8>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_sad_x4_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_sad_4x8>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_sad_x3_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]) {
    cmp_x3<ovix_pixel_sad_4x4>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_sad_x4_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_sad_4x4>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

// The SATD variants reuse the SAD wrappers' template with another kernel, so argument order and
// stride rules are identical.
void ovix_pixel_satd_x3_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                              const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_satd_16x16>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_satd_x4_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                              const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_satd_16x16>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_satd_x3_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_satd_16x8>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_satd_x4_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_satd_16x8>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_satd_x3_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_satd_8x16>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_satd_x4_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_satd_8x16>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_satd_x3_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_satd_8x8>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_satd_x4_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_satd_8x8>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_satd_x3_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_satd_8x4>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_satd_x4_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_satd_8x4>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_satd_x3_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_satd_4x8>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_satd_x4_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_satd_4x8>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

void ovix_pixel_satd_x3_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]) {
    cmp_x3<ovix_pixel_satd_4x4>(fenc, pix0, pix1, pix2, stride, scores);
}

void ovix_pixel_satd_x4_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]) {
    cmp_x4<ovix_pixel_satd_4x4>(fenc, pix0, pix1, pix2, pix3, stride, scores);
}

namespace {

// Gathers the raw statistics of two horizontally adjacent 4x4 blocks, one row of sums for each.
// Keeping plain sums instead of means or variances lets ssim_end4 build overlapping 8x8 windows by
// addition, without reading pixels again.
void ssim_4x4x2_core(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2, int sums[2][4]) {
    for (int z = 0; z < 2; z++) {
        uint32_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                int a = pix1[x + y * stride1];
                int b = pix2[x + y * stride2];
                s1 += a;
                s2 += b;
                // Energy of both blocks goes into one total, because the SSIM formula needs only
                // the sum of the two variances. For 16 pixels it is at most 32 * 65025 = 2080800.
                ss += a * a + b * b;
                s12 += a * b;
            }
        // The order of these four entries is a contract with ssim_end4, which passes them on by
        // position as s1, s2, ss and s12.
        sums[z][0] = s1;
        sums[z][1] = s2;
        sums[z][2] = ss;
        sums[z][3] = s12;
        pix1 += 4;
        pix2 += 4;
    }
}

// Computes SSIM for one 8x8 window from its sums over 64 pixels. Identical inputs give exactly
// matching numerators and denominators, so 1. Flat blocks of 10 and 20 have s1 = 640, s2 = 1280,
// ss = 32000 and s12 = 12800; variance and covariance are 0, and the result is 1638816 / 2048416,
// about 0.80.
float ssim_end1(int s1, int s2, int ss, int s12) {
    const int ssim_c1 = 416;     // 64 * (0.01 * 255)^2, rounded
    const int ssim_c2 = 235963;  // 64 * 63 * (0.03 * 255)^2, rounded
    // Multiplying by the pixel count instead of dividing keeps this exact in integers. Even at
    // full range ss * 64 is 532684800, which fits an int.
    int vars = ss * 64 - s1 * s1 - s2 * s2;
    int covar = s12 * 64 - s1 * s2;
    float num1 = (float)(2 * s1 * s2 + ssim_c1);
    float num2 = (float)(2 * covar + ssim_c2);
    // The added constants keep both denominators positive when the window is black or flat, where
    // the other terms are 0.
    float den1 = (float)(s1 * s1 + s2 * s2 + ssim_c1);
    float den2 = (float)(vars + ssim_c2);
    return (num1 * num2) / (den1 * den2);
}

// Returns the sum, not the mean, of the SSIM of width neighbouring windows. Window i joins blocks
// i and i + 1 of two block rows, so width + 1 entries of each row are read, and adjacent windows
// overlap by four pixels.
float ssim_end4(int sum0[][4], int sum1[][4], int width) {
    float ssim = 0.0f;
    for (int i = 0; i < width; i++) {
        int s[4];
        for (int k = 0; k < 4; k++)
            s[k] = sum0[i][k] + sum0[i + 1][k] + sum1[i][k] + sum1[i + 1][k];
        ssim += ssim_end1(s[0], s[1], s[2], s[3]);
    }
    return ssim;
}

}  // namespace

float ovix_pixel_ssim_wxh(const ovix_pixel_ops *pf, const uint8_t *pix1, int stride1, const uint8_t *pix2,
                          int stride2, int width, int height) {
    // Sizes are counted in 4x4 blocks from here on; up to three leftover columns and rows do not
    // contribute.
    int w = width >> 2;
    int h = height >> 2;
    // A plane without a single 8x8 window has no mean; report 0 rather than dividing by zero.
    if (w < 2 || h < 2)
        return 0.0f;
    // Zeroed rows: the spare entries that an end step may read hold defined values.
    const int i_entries = w + 3;
    // One allocation holds two block rows back to back. The core writes entries in pairs, so an
    // odd w also fills entry w, which the extra entries make room for. A failed allocation yields
    // 0, the same value as a plane that is too small.
    int(*sum0)[4] = (int(*)[4])ovix_malloc(2 * i_entries * (int)sizeof(int[4]));
    if (!sum0)
        return 0.0f;
    memset(sum0, 0, 2 * i_entries * sizeof(int[4]));
    int(*sum1)[4] = sum0 + i_entries;

    float ssim = 0.0f;
    // Next block row to be summed. It lives outside the y loop so that each row is computed once:
    // rows 0 and 1 for y = 1, then one new row per step.
    int z = 0;
    for (int y = 1; y < h; y++) {
        for (; z <= y; z++) {
            // Swapping the pointers keeps the previous row in sum1 and lets the new one overwrite
            // the older row, so nothing is copied.
            int(*tmp)[4] = sum0;
            sum0 = sum1;
            sum1 = tmp;
            for (int x = 0; x < w; x += 2)
                pf->ssim_4x4x2_core(&pix1[4 * (x + z * stride1)], stride1, &pix2[4 * (x + z * stride2)],
                                    stride2, &sum0[x]);
        }
        // There are w - 1 windows in a row, handed over in groups of up to four. With w = 7 the
        // six windows go as 4 and then 2.
        for (int x = 0; x < w - 1; x += 4)
            ssim = pf->ssim_end4(sum0 + x, sum1 + x, w - x - 1 < 4 ? w - x - 1 : 4) + ssim;
    }
    // The swaps may have left either pointer at the start of the allocation; the lower address is
    // the one that was allocated.
    ovix_free(sum0 < sum1 ? sum0 : sum1);
    // Mean over all windows. A 16x16 plane has 4 x 4 blocks and so 3 * 3 = 9 windows; the size
    // check above guarantees a nonzero divisor.
    return ssim / (float)((h - 1) * (w - 1));
}

int64_t ovix_pixel_ssd_wxh(const ovix_pixel_ops *pf, const uint8_t *pix1, int stride1, const uint8_t *pix2,
                           int stride2, int width, int height) {
    // A plane total can outgrow 32 bits: 1920x1080 pixels at maximum difference come to about
    // 1.3e11.
    int64_t i_ssd = 0;
    int y;
    // ORing the values exposes any low bit set in either pointer or stride. If all are multiples
    // of 16, every 16x16 block visited below starts on a 16-byte boundary too, and only then is
    // that kernel used.
    const bool aligned =
        !(((uintptr_t)pix1 | (uintptr_t)pix2 | (uintptr_t)stride1 | (uintptr_t)stride2) & 15);
    for (y = 0; y < height - 15; y += 16) {
        int x = 0;
        if (aligned)
            for (; x < width - 15; x += 16)
                i_ssd +=
                    pf->ssd[BLOCK_16x16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
        // Continues from the x where the 16-wide loop stopped, or from 0 when it was skipped, so
        // no column is counted twice.
        for (; x < width - 7; x += 8)
            i_ssd += pf->ssd[BLOCK_8x16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
    }
    // Fewer than 16 rows remain and y still points at the first of them, so at most one band of
    // eight fits and no loop is needed.
    if (y < height - 7)
        for (int x = 0; x < width - 7; x += 8)
            i_ssd += pf->ssd[BLOCK_8x8](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);

    auto ssd_pixels = [&](int x0, int x1, int y0, int y1) {
        for (int yy = y0; yy < y1; yy++)
            for (int x = x0; x < x1; x++) {
                int d = pix1[x + yy * stride1] - pix2[x + yy * stride2];
                i_ssd += d * d;
            }
    };
    // The right-hand strip stops at the last multiple of 8 in height, because the bottom strip
    // spans the full width and takes the corner. For 21x13, the kernels cover 16x8 = 128 pixels,
    // this strip 5x8 = 40 and the bottom 21x5 = 105, together all 273.
    if (width & 7)
        ssd_pixels(width & ~7, width, 0, height & ~7);
    if (height & 7)
        ssd_pixels(0, width, height & ~7, height);
    return i_ssd;
}

namespace {

// Filters positions 0 to width - 1 by a cheap score and lists the survivors in mvs. When enc_dc
// and sums hold pixel sums of matching sub-blocks, each absolute difference cannot exceed that
// sub-block's true SAD, so the score is a lower bound on SAD plus the cost term. mvs needs room
// for width entries, as all may pass.
template <int N>
int ads(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx, int16_t *mvs,
        int width, int thresh) {
    // Offsets of the sub-block sums: ads4 has the 8x8 to the right at +8 and the row below at +delta.
    const int offset[4] = {0, N == 4 ? 8 : delta, delta, delta + 8};
    int nmv = 0;
    for (int i = 0; i < width; i++) {
        int sad = cost_mvx[i];
        for (int k = 0; k < N; k++)
            sad += abs(enc_dc[k] - sums[i + offset[k]]);
        // The comparison is strict, so a score equal to thresh is dropped. With N = 1, enc_dc[0] =
        // 1000, sums {900, 1010, 1200}, costs of 5 and thresh 50, the scores are 105, 15 and 205,
        // and only index 1 is stored. Indices come out in ascending order and must fit int16_t.
        if (sad < thresh)
            mvs[nmv++] = (int16_t)i;
    }
    return nmv;
}

}  // namespace

// Uses all four enc_dc values. The furthest entry read is sums[width - 1 + delta + 8], so the sums
// must extend that far beyond the searched range.
int ovix_pixel_ads4(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs, int width,
                    int thresh) {
    return ads<4>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

// Uses enc_dc[0] and enc_dc[1] only. The second sub-block lies delta entries further on, so the
// caller's delta decides whether it is the one beside or the one below.
int ovix_pixel_ads2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs, int width,
                    int thresh) {
    return ads<2>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

// Only enc_dc[0] and the sum at the position itself affect the score; delta has no influence.
int ovix_pixel_ads1(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs, int width,
                    int thresh) {
    return ads<1>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

// Fills the table in three dependent steps: portable defaults, then the x86 setup, then the shared
// ads entries. The first step overwrites the whole structure, so anything stored in pixf
// beforehand is lost.
void ovix_pixel_init(uint32_t cpu, ovix_pixel_ops *pixf) {
    // The initialisers are positional and must follow the member order of ovix_pixel_ops. Empty
    // braces and nullptr leave entries null in the portable set, so those kernels have no portable
    // version here.
    static const ovix_pixel_ops portable = {
        {ovix_pixel_sad_16x16, ovix_pixel_sad_16x8, ovix_pixel_sad_8x16, ovix_pixel_sad_8x8,
         ovix_pixel_sad_8x4, ovix_pixel_sad_4x8, ovix_pixel_sad_4x4},
        {ovix_pixel_ssd_16x16, ovix_pixel_ssd_16x8, ovix_pixel_ssd_8x16, ovix_pixel_ssd_8x8,
         ovix_pixel_ssd_8x4, ovix_pixel_ssd_4x8, ovix_pixel_ssd_4x4},
        {ovix_pixel_satd_16x16, ovix_pixel_satd_16x8, ovix_pixel_satd_8x16, ovix_pixel_satd_8x8,
         ovix_pixel_satd_8x4, ovix_pixel_satd_4x8, ovix_pixel_satd_4x4},
        {ovix_pixel_sa8d_16x16, ovix_pixel_sa8d_16x8, ovix_pixel_sa8d_8x16, ovix_pixel_sa8d_8x8},
        {},
        {},
        {},
        {},
        ssim_4x4x2_core,
        ssim_end4,
        {ovix_pixel_sad_x3_16x16, ovix_pixel_sad_x3_16x8, ovix_pixel_sad_x3_8x16, ovix_pixel_sad_x3_8x8,
         ovix_pixel_sad_x3_8x4, ovix_pixel_sad_x3_4x8, ovix_pixel_sad_x3_4x4},
        {ovix_pixel_sad_x4_16x16, ovix_pixel_sad_x4_16x8, ovix_pixel_sad_x4_8x16, ovix_pixel_sad_x4_8x8,
         ovix_pixel_sad_x4_8x4, ovix_pixel_sad_x4_4x8, ovix_pixel_sad_x4_4x4},
        {ovix_pixel_satd_x3_16x16, ovix_pixel_satd_x3_16x8, ovix_pixel_satd_x3_8x16, ovix_pixel_satd_x3_8x8,
         ovix_pixel_satd_x3_8x4, ovix_pixel_satd_x3_4x8, ovix_pixel_satd_x3_4x4},
        {ovix_pixel_satd_x4_16x16, ovix_pixel_satd_x4_16x8, ovix_pixel_satd_x4_8x16, ovix_pixel_satd_x4_8x8,
         ovix_pixel_satd_x4_8x4, ovix_pixel_satd_x4_4x8, ovix_pixel_satd_x4_4x4},
        {ovix_pixel_ads4, ovix_pixel_ads2, nullptr, ovix_pixel_ads1},
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    *pixf = portable;
    // Has to come after the portable copy, which would wipe its changes, and before the ads
    // assignments, which spread whichever 16x8 and 8x8 filters are installed by then.
    ovix_pixel_init_x86(cpu, pixf);

    // The two-term filter serves every two-sub-block partition, the one-term filter both small squares.
    pixf->ads[BLOCK_8x16] = pixf->ads[BLOCK_8x4] = pixf->ads[BLOCK_4x8] = pixf->ads[BLOCK_16x8];
    // With this, all seven ads sizes have an entry, including the 8x16 slot left null in the
    // portable table.
    pixf->ads[BLOCK_4x4] = pixf->ads[BLOCK_8x8];
}
