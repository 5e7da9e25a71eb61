// Residual transforms and coefficient scans. Forward transforms read the difference of the
// macroblock source block (row pitch ENC_STRIDE) and the reconstruction block (row pitch REC_STRIDE)
// and write 16-bit coefficients; inverse transforms add their residual into the reconstruction
// block, clipped to 0..255. Pixel-domain blocks are row-major (y*N + x), frequency-domain blocks
// column-major (u*N + v, u the horizontal frequency); the scan tables index the column-major
// layout. Composite kernels work on consecutive blocks of 16 or 64 coefficients: the 4x4 blocks of
// an 8x8 area top-left, top-right, bottom-left, bottom-right, the 4x4 blocks of a macroblock in
// decoding order (four such areas), the 8x8 blocks of a macroblock in the same quadrant order.
// Coefficient and level arrays are 16-byte aligned.
#ifndef OVIX_COMMON_DCT_H
#define OVIX_COMMON_DCT_H

#include <cstdint>

typedef void (*ovix_sub_dct_fn)(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
// May leave the coefficients changed.
typedef void (*ovix_add_idct_fn)(uint8_t *fdec, int16_t *dct);
// In place.
typedef void (*ovix_dc_transform_fn)(int16_t *d);

struct ovix_dct_ops {
    ovix_sub_dct_fn sub4x4_dct;
    ovix_add_idct_fn add4x4_idct;
    ovix_sub_dct_fn sub8x8_dct;
    ovix_add_idct_fn add8x8_idct;
    ovix_sub_dct_fn sub16x16_dct;
    ovix_add_idct_fn add16x16_idct;
    ovix_sub_dct_fn sub8x8_dct8;
    ovix_add_idct_fn add8x8_idct8;
    ovix_sub_dct_fn sub16x16_dct8;
    ovix_add_idct_fn add16x16_idct8;
    ovix_dc_transform_fn dct4x4dc;  // the 16 luma DC values of an intra 16x16 macroblock
    ovix_dc_transform_fn idct4x4dc;
    ovix_dc_transform_fn dct2x2dc;  // the 4 DC values of one chroma plane
    ovix_dc_transform_fn idct2x2dc;
};

typedef void (*ovix_zigzag_scan_fn)(int16_t *level, const int16_t *dct);
// The 4x4 differences in scan order; then the source block is copied into the reconstruction.
typedef void (*ovix_zigzag_sub_fn)(int16_t *level, const uint8_t *fenc, uint8_t *fdec);

// Frame scans or field scans, chosen when the table is filled.
struct ovix_zigzag_ops {
    ovix_zigzag_scan_fn scan_8x8;
    ovix_zigzag_scan_fn scan_4x4;
    ovix_zigzag_sub_fn sub_4x4;
};

// Row 0 the frame (zig-zag) scan, row 1 the field scan: entry i is the column-major index of the
// coefficient coded i-th.
extern const uint8_t ovix_zigzag_scan4[2][16];
extern const uint8_t ovix_zigzag_scan8[2][64];

// Per-position weights of the two transform sizes (symmetric, so layout-independent), and the
// same weights in frame-scan (row 0) and field-scan (row 1) order, built by ovix_dct_init_weights.
extern const uint16_t ovix_dct4_weight2_tab[16];
extern const uint16_t ovix_dct8_weight2_tab[64];
extern int32_t ovix_dct4_weight2_zigzag[2][16];
extern int32_t ovix_dct8_weight2_zigzag[2][64];

void ovix_dct_init(uint32_t cpu, ovix_dct_ops *table);
void ovix_zigzag_init(uint32_t cpu, ovix_zigzag_ops *table, int b_interlaced);
// Safe to call from any number of threads; the tables are built once and never written again.
void ovix_dct_init_weights(void);

#endif
