// Pixel comparison kernels: SAD, SSD, SATD, SA8D, their multi-candidate forms, SSIM and the
// exhaustive-search candidate filters. Blocks are 8-bit samples at any pitch (a pitch of 0 repeats
// one row); the encode block of a multi-candidate kernel is always at pitch ENC_STRIDE.
#ifndef OVIX_COMMON_PIXEL_H
#define OVIX_COMMON_PIXEL_H

#include <cstdint>

// Defines the table of block-comparison functions and the block-size values that index it.
// ovix_pixel_init has to run on a table first; the encoder then fills the metric selections, and
// the two whole-plane functions take the finished table as a parameter. Values 0 to 6 fit the
// seven-entry arrays, from BLOCK_16x16 down to BLOCK_4x4. BLOCK_4x2, BLOCK_2x4 and BLOCK_2x2 lie
// past the end of those arrays and must not index them. Reordering the enum would break every
// positional use of these tables.
enum ovix_block_size {
    BLOCK_16x16 = 0,
    BLOCK_16x8 = 1,
    BLOCK_8x16 = 2,
    BLOCK_8x8 = 3,
    BLOCK_8x4 = 4,
    BLOCK_4x8 = 5,
    BLOCK_4x4 = 6,
    BLOCK_4x2 = 7,
    BLOCK_2x4 = 8,
    BLOCK_2x2 = 9
};

// Width and height in samples; the pair lets a caller go from a block-size value to its
// dimensions.
struct ovix_pixel_size_t {
    int w, h;
};
// Has seven entries, so the last valid index is BLOCK_4x4 (6).
extern const ovix_pixel_size_t ovix_pixel_size[7];

// The two blocks carry separate strides, so a packed encode block can be compared directly with a
// block inside a frame.
typedef int (*ovix_pixel_cmp_fn)(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// The single stride belongs to the candidates, which must therefore share one pitch. fenc has no
// stride argument because its pitch is fixed. The caller supplies room for three ints.
typedef void (*ovix_pixel_cmp_x3_fn)(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                     const uint8_t *pix2, int stride, int scores[3]);
// The four-candidate form follows the same pitch rule but needs room for four ints. A three-entry
// scores array would be overrun, and the compiler does not catch it because array parameters decay
// to pointers.
typedef void (*ovix_pixel_cmp_x4_fn)(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                     const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// The output is two rows of four ints, the same row shape that ovix_ssim_end_fn takes as input.
typedef void (*ovix_ssim_core_fn)(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2,
                                  int sums[2][4]);
// The row count is not part of the parameter type, so the caller must make sure both arrays hold
// as many rows as the given width calls for.
typedef float (*ovix_ssim_end_fn)(int sum0[][4], int sum1[][4], int width);
// The sums are 16 bits wide, which is enough for a full 16x16 block of 8-bit samples: 256 * 255 =
// 65280, below 65536. Entries of mvs are signed 16-bit values, so a position stored there must not
// exceed 32767.
typedef int (*ovix_pixel_ads_fn)(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                                 int width, int thresh);
// Neither block has a stride argument, so both pitches are fixed by convention. fdec is not const,
// so a caller must not count on its contents surviving the call.
typedef void (*ovix_intra_cmp_x3_fn)(const uint8_t *fenc, uint8_t *fdec, int res[3]);
// Takes the 33-byte neighbour array instead of a decoded block. This is the array size that
// ovix_predict_8x8_filter fills, with the corner at index 15 and the top row starting at 16.
typedef void (*ovix_intra_sa8d_x3_fn)(const uint8_t *fenc, uint8_t edge[33], int res[3]);

// One table of function pointers per instruction-set choice. Calls go through a slot picked by
// block size, so a kernel placed in the wrong slot compiles cleanly but measures the wrong area.
struct ovix_pixel_ops {
    ovix_pixel_cmp_fn sad[7];
    ovix_pixel_cmp_fn ssd[7];
    ovix_pixel_cmp_fn satd[7];
    // Four slots, BLOCK_16x16 to BLOCK_8x8. The metric is built on an 8x8 transform, so the three
    // smaller sizes have no entry and must not be used as an index here.
    ovix_pixel_cmp_fn sa8d[4];

    // Metric selections, filled by the encoder after ovix_pixel_init.
    ovix_pixel_cmp_fn mode_cmp[7];
    // This selection and its x3 and x4 forms should hold the same metric, because scores from
    // different metrics cannot be ranked against one another.
    ovix_pixel_cmp_fn fullpel_cmp[7];
    ovix_pixel_cmp_x3_fn fullpel_cmp_x3[7];
    ovix_pixel_cmp_x4_fn fullpel_cmp_x4[7];

    // The two SSIM stages work as a pair: the integer sums of the first are the input format of
    // the second.
    ovix_ssim_core_fn ssim_4x4x2_core;
    ovix_ssim_end_fn ssim_end4;

    ovix_pixel_cmp_x3_fn sad_x3[7];
    ovix_pixel_cmp_x4_fn sad_x4[7];
    ovix_pixel_cmp_x3_fn satd_x3[7];
    ovix_pixel_cmp_x4_fn satd_x4[7];

    // There are seven slots but three portable kernels (ads4, ads2 and ads1), so the slots cannot
    // each have a portable kernel of their own.
    ovix_pixel_ads_fn ads[7];

    // Three-mode intra scorers; they exist only in SIMD forms, null otherwise.
    ovix_intra_cmp_x3_fn intra_satd_x3_16x16;
    // Test these pointers before calling; without the SIMD form the caller has to predict and
    // score the modes one by one.
    ovix_intra_cmp_x3_fn intra_satd_x3_8x8c;
    ovix_intra_cmp_x3_fn intra_satd_x3_4x4;
    ovix_intra_sa8d_x3_fn intra_sa8d_x3_8x8;
};

// Must run before any slot is called and before the encoder copies kernels into the metric
// selections, since those copies would not follow a later change of the source slots.
void ovix_pixel_init(uint32_t cpu, ovix_pixel_ops *pixf);

// Needs an initialised table, which it takes as const and so leaves unchanged.
float ovix_pixel_ssim_wxh(const ovix_pixel_ops *pf, const uint8_t *pix1, int stride1, const uint8_t *pix2,
                          int stride2, int width, int height);
// Returns 64 bits because a plane can exceed an int. The worst case per sample is 255 * 255 =
// 65025, so a 1920x1080 plane can reach 134835840000, while a 32-bit int already overflows at
// about 33026 such samples.
int64_t ovix_pixel_ssd_wxh(const ovix_pixel_ops *pf, const uint8_t *pix1, int stride1, const uint8_t *pix2,
                           int stride2, int width, int height);

// Portable kernels, in slot order.
int ovix_pixel_sad_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_8x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_4x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_4x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// An int is enough at block size: the largest 16x16 result is 256 * 65025 = 16646400.
int ovix_pixel_ssd_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_4x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_4x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// SATD sums absolute transformed differences on a 4x4 basis, which is why it covers all seven
// sizes while SA8D stops at 8x8.
int ovix_pixel_satd_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_satd_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_satd_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_satd_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_satd_8x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_satd_4x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_satd_4x4(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_16x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_16x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_8x16(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_8x8(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_sad_x3_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]);
void ovix_pixel_sad_x3_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]);
void ovix_pixel_sad_x3_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]);
void ovix_pixel_sad_x3_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           int stride, int scores[3]);
void ovix_pixel_sad_x4_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, const uint8_t *pix2,
                           const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_satd_x3_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                              const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x3_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x3_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x3_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x3_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x3_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x3_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                              const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_satd_x4_16x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_satd_x4_8x16(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                             const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_satd_x4_8x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_satd_x4_8x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_satd_x4_4x8(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_satd_x4_4x4(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                            const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);

// The three filters share one signature so that any of them can sit in an ads slot; enc_dc is
// declared with four entries in each, whatever the number in the name.
int ovix_pixel_ads4(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs, int width,
                    int thresh);
int ovix_pixel_ads2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs, int width,
                    int thresh);
int ovix_pixel_ads1(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs, int width,
                    int thresh);

#endif
