// Macroblock state: per-macroblock arrays, slice binding, the neighbour cache load and save, and
// the predictors read from the cache (intra modes, coefficient counts, motion vectors, P-skip and
// direct vectors) with the bi-prediction weights of B frames.
#include "common/macroblock.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"

namespace {

// Sizes beyond a signed 32-bit block fail like an allocation the system refuses.
void *mb_malloc(ovix_encoder *h, int64_t i_size) {
    // Checked before the cast to int: a request of 2^32 + 64 bytes would otherwise narrow to 64
    // and succeed with a block far too small.
    void *p = i_size >= 0 && i_size <= INT_MAX ? ovix_malloc((int)i_size) : nullptr;
    if (!p)
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
    return p;
}

// The count is in elements of T, which may itself be an array: for mvd an element is one vector of
// 4 bytes, so 16 * n elements take 64 bytes per macroblock. The product is formed in 64 bits so
// that mb_malloc sees its true size. On failure p is null.
template <typename T>
bool mb_alloc(ovix_encoder *h, T *&p, int64_t i_count) {
    p = (T *)mb_malloc(h, i_count * (int64_t)sizeof(T));
    return p != nullptr;
}

// MVs are handled as one 32-bit word where they are copied or compared.
inline uint32_t mv_word(const int16_t mv[2]) {
    // memcpy instead of a pointer cast keeps to the aliasing rules. The word depends on byte
    // order, so it is good for equality and zero tests but not for ordering.
    uint32_t w;
    memcpy(&w, mv, sizeof(w));
    return w;
}

inline void mv_copy(int16_t dst[2], const int16_t src[2]) {
    memcpy(dst, src, 2 * sizeof(int16_t));
}

inline void mv_zero(int16_t mv[2]) {
    mv[0] = mv[1] = 0;
}

// Relies on the numeric order of the types. The -1 that marks a missing neighbour would pass as
// intra too, so this is for types read from a frame's mb_type.
inline bool is_intra(int i_type) {
    return i_type <= I_16x16;
}

// Copies 8 bytes down a column of a reconstruction buffer; unrolled, as a loop spends more on its
// count than on the bytes.
inline void copy_column8(uint8_t *dst, const uint8_t *src) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        dst[i * REC_STRIDE] = src[i * REC_STRIDE];
}

// Offsets of the current macroblock's block in the three planes of a frame; with interlacing the
// macroblock is one field of a macroblock pair and o_other is the same block in the other field.
struct block_offsets {
    // In samples, indexed by plane: 0 luma, 1 and 2 chroma.
    int o[3];
    int o_other[3];
};

inline block_offsets plane_offsets(const ovix_encoder *h, int x, int y) {
    // One set of offsets serves the source, the reconstruction and the references, so their
    // strides must equal those of fdec.
    const int stride[3] = {h->fdec->i_stride[0], h->fdec->i_stride[1], h->fdec->i_stride[2]};
    block_offsets b;
    for (int c = 0; c < 3; c++) {
        const int w = c ? 8 : 16;
        if (!h->mb.b_interlaced) {
            b.o[c] = b.o_other[c] = w * (x + y * stride[c]);
        } else {
            // The pair starts at the even row, and its bottom field lies one line below its top
            // field. For y = 5 and luma stride S, o is 16x + 64S + S and o_other is one line up,
            // 16x + 64S; for y = 4 the two change places.
            b.o[c] = w * (x + (y & ~1) * stride[c]) + (y & 1) * stride[c];
            b.o_other[c] = b.o[c] + stride[c] * (1 - 2 * (y & 1));
        }
    }
    return b;
}

// The cache hint of ovix_prefetch_fenc, inline in the load and save.
inline void prefetch_block(const ovix_encoder *h, const ovix_frame *frame, int mb_x, int mb_y) {
    const int stride_y = frame->i_stride[0];
    const int stride_uv = frame->i_stride[1];
    // Luma is hinted for each macroblock, chroma for one plane at a time: U at even mb_x, V at
    // odd. The address is that of frame coding also when fields are coded, which is enough for a
    // hint that changes no data.
    h->mc_ops.prefetch_fenc(frame->plane[0] + 16 * (mb_x + mb_y * stride_y), stride_y,
                            frame->plane[1 + (mb_x & 1)] + 8 * (mb_x + mb_y * stride_uv), stride_uv, mb_x);
}

// Write hints for the four rows of a macroblock's 4x4-block vectors, s blocks apart. Inline: as a
// call of its own the compiler would find it without effect and drop it.
[[gnu::always_inline]] inline void prefetch_rows4(const int16_t (*v)[2], int s) {
    __builtin_prefetch(v, 1);
    __builtin_prefetch(v + s, 1);
    __builtin_prefetch(v + 2 * s, 1);
    __builtin_prefetch(v + 3 * s, 1);
}

// Cache hints given at the load for what the analysis and the save touch soon after and that was
// stored long ago: the first reference's co-located type, references and vectors (the search
// candidates of the blocks here, right and below, stored a frame ago), and the lines of this
// macroblock's entries that the save writes. Inline, as above.
[[gnu::always_inline]] inline void prefetch_macroblock(const ovix_encoder *h) {
    const ovix_mb_state *mb = &h->mb;
    const int i_mb_xy = mb->i_mb_xy, i_b8_xy = mb->i_b8_xy, i_b4_xy = mb->i_b4_xy;
    // The 24 counts of a macroblock may straddle two cache lines, so the first and the last byte
    // are both hinted.
    __builtin_prefetch(mb->non_zero_count[i_mb_xy], 1);
    __builtin_prefetch(&mb->non_zero_count[i_mb_xy][23], 1);
    if (h->sh.i_type == SLICE_TYPE_I)
        return;
    const ovix_frame *col = h->fref0[0];
    __builtin_prefetch(&col->mb_type[i_mb_xy]);
    __builtin_prefetch(col->mv[0][i_b4_xy + 4]);
    // In the last row there is no macroblock below, and the indices would lie past the arrays.
    if (mb->i_mb_y < h->sps->i_mb_height - 1) {
        __builtin_prefetch(&col->ref[0][i_b8_xy + 2 * mb->i_b8_stride]);
        __builtin_prefetch(col->mv[0][i_b4_xy + 4 * mb->i_b4_stride]);
    }
    const int s = mb->i_b4_stride;
    prefetch_rows4(mb->mv[0] + i_b4_xy, s);
    if (h->sh.i_type == SLICE_TYPE_B)
        prefetch_rows4(mb->mv[1] + i_b4_xy, s);
    // The mvd arrays are allocated for CABAC alone, and the list 1 array only when B frames are
    // configured.
    if (h->param.b_cabac) {
        prefetch_rows4(mb->mvd[0] + i_b4_xy, s);
        if (h->sh.i_type == SLICE_TYPE_B)
            prefetch_rows4(mb->mvd[1] + i_b4_xy, s);
    }
}

// Out of the load's common path, so that it stays short in the instruction cache: what a missing
// neighbour, interlaced or MBAFF coding, an exhaustive search, CABAC or a B slice adds.
[[gnu::cold]] void load_missing_neighbours(ovix_mb_state *mb, int n) {
    // The cache still holds the previous macroblock's neighbours, so what the load did not
    // overwrite must be marked here. The -1 types matter as well: the transform-size count,
    // load_mvd and load_skip_flags test them instead of the mask n, and so have to run after this.
    ovix_mb_cache *cache = &mb->cache;
    if (!(n & MB_TOP)) {
        mb->i_mb_type_top = -1;
        memset(&cache->intra4x4_pred_mode[4], -1, 4);
        memset(&cache->non_zero_count[4], NNZ_UNAVAILABLE, 4);
        // Cells 1 and 2 lie above the U blocks, cells 25 and 26 above the V blocks; 8, 16 and 32,
        // 40 below are the left cells of U and V.
        memset(&cache->non_zero_count[1], NNZ_UNAVAILABLE, 2);
        memset(&cache->non_zero_count[25], NNZ_UNAVAILABLE, 2);
    }
    if (!(n & MB_LEFT)) {
        mb->i_mb_type_left = -1;
        for (int c : {11, 19, 27, 35})
            cache->intra4x4_pred_mode[c] = -1;
        for (int c : {11, 19, 27, 35, 8, 16, 32, 40})
            cache->non_zero_count[c] = NNZ_UNAVAILABLE;
    }
    if (!(n & MB_TOPRIGHT))
        mb->i_mb_type_topright = -1;
    if (!(n & MB_TOPLEFT))
        mb->i_mb_type_topleft = -1;
}

// REF_UNAVAILABLE is kept apart from REF_UNUSED, which marks an intra neighbour or an unused list:
// only an unavailable top-right block is replaced by the top-left one. The vectors are zeroed
// because the median reads them whatever their reference says.
[[gnu::cold]] void load_missing_motion(ovix_mb_cache *cache, int l, int n) {
    int8_t *ref = cache->ref[l];
    int16_t(*mv)[2] = cache->mv[l];
    if (!(n & MB_TOPLEFT)) {
        ref[3] = REF_UNAVAILABLE;
        mv_zero(mv[3]);
    }
    if (!(n & MB_TOP)) {
        memset(&ref[4], REF_UNAVAILABLE, 4);
        memset(mv[4], 0, 4 * sizeof(*mv));
    }
    if (!(n & MB_TOPRIGHT)) {
        ref[8] = REF_UNAVAILABLE;
        mv_zero(mv[8]);
    }
    if (!(n & MB_LEFT)) {
        ref[11] = ref[19] = ref[27] = ref[35] = REF_UNAVAILABLE;
        for (int k = 0; k < 4; k++)
            mv_zero(mv[11 + 8 * k]);
    }
}

// Needs i_neighbour already stored, and must come before the loop in ovix_macroblock_cache_load
// that fills p_fref, as that loop runs to i_fref. With fields each frame counts as two references,
// so 3 frames give 6.
[[gnu::cold]] void load_mbaff(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    mb->pic.i_fref[0] = h->i_ref0 << mb->b_interlaced;
    mb->pic.i_fref[1] = h->i_ref1 << mb->b_interlaced;
    mb->cache.i_neighbour_interlaced = !!(mb->i_neighbour & MB_LEFT) + !!(mb->i_neighbour & MB_TOP);
}

// With interlacing the buffer's right column is the other field's: the left neighbours come from
// the frame.
[[gnu::cold]] void load_left_column_field(ovix_encoder *h, const int o[3]) {
    ovix_mb_state *mb = &h->mb;
    for (int c = 0; c < 3; c++) {
        // This is the field stride, twice the plane's, so the loop steps through lines of one
        // parity. It is stored by the load before this call. In column 0 the sample read is in the
        // frame's left border.
        const int stride = mb->pic.i_stride[c];
        for (int i = 0; i < (c ? 8 : 16); i++)
            mb->pic.p_fdec[c][i * REC_STRIDE - 1] = h->fdec->plane[c][o[c] - 1 + i * stride];
    }
}

[[gnu::cold]] void load_integral(ovix_encoder *h, int i_mb_x, int i_mb_y) {
    ovix_mb_state *mb = &h->mb;
    assert(!h->mb.b_interlaced);
    // The sums have one entry per luma sample at the luma stride, so the offset equals the luma
    // offset of frame coding; this is why fields are ruled out above.
    const int off = 16 * (i_mb_x + i_mb_y * h->fdec->i_stride[0]);
    // Every frame has its sums when one has (frames.b_have_integral).
    for (int i = 0; i < mb->pic.i_fref[0]; i++) {
        assert(h->fref0[i]->integral && "a reference without block sums");
        mb->pic.p_integral[0][i] = h->fref0[i]->integral + off;
    }
    for (int i = 0; i < mb->pic.i_fref[1]; i++) {
        assert(h->fref1[i]->integral && "a reference without block sums");
        mb->pic.p_integral[1][i] = h->fref1[i]->integral + off;
    }
}

// i_top4 is the leftmost block in the bottom row of the macroblock above. Neighbours without coded
// differences need no test here, as save_cabac stored zeros for intra, skipped and direct ones.
[[gnu::noinline]] void load_mvd(ovix_mb_state *mb, int l, int i_top4) {
    int16_t(*mvd)[2] = mb->cache.mvd[l];
    if (mb->i_mb_type_top >= 0)
        memcpy(mvd[4], mb->mvd[l][i_top4], 4 * sizeof(*mvd));
    else
        memset(mvd[4], 0, 4 * sizeof(*mvd));
    for (int k = 0; k < 4; k++) {
        if (mb->i_mb_type_left >= 0)
            mv_copy(mvd[11 + 8 * k], mb->mvd[l][mb->i_b4_xy - 1 + k * mb->i_b4_stride]);
        else
            mv_zero(mvd[11 + 8 * k]);
    }
}

[[gnu::noinline]] void load_skip_flags(ovix_mb_state *mb, int i_left_xy, int i_top_xy) {
    ovix_mb_cache *cache = &mb->cache;
    memset(cache->skip, 0, sizeof(cache->skip));
    if (mb->i_mb_type_left >= 0) {
        // Bit k stands for 8x8 block k. The left neighbour touches this macroblock with its blocks
        // 1 and 3 (bits 2 and 8), the top one with blocks 2 and 3 (bits 4 and 8). The cells get
        // the bit itself, so they are to be tested for non-zero, not for 1.
        const int flags = mb->direct8x8_flags[i_left_xy];
        cache->skip[11] = (int8_t)(flags & 2);
        cache->skip[27] = (int8_t)(flags & 8);
    }
    if (mb->i_mb_type_top >= 0) {
        const int flags = mb->direct8x8_flags[i_top_xy];
        cache->skip[4] = (int8_t)(flags & 4);
        cache->skip[6] = (int8_t)(flags & 8);
    }
}

// Out of the save's common path: the I_PCM counts and what only CABAC reads back.
[[gnu::cold]] void save_pcm(ovix_mb_state *mb) {
    mb->cbp[mb->i_mb_xy] = 0x72f;
    // Every block counts as full, so that later neighbours predict their coefficient counts from
    // 16.
    memset(mb->non_zero_count[mb->i_mb_xy], 16, 24);
}

[[gnu::noinline]] void save_cabac(ovix_encoder *h, int i_type) {
    ovix_mb_state *mb = &h->mb;
    const ovix_mb_cache *cache = &mb->cache;
    const int i_mb_xy = mb->i_mb_xy, i_b4_xy = mb->i_b4_xy;
    const bool b_intra = i_type == I_4x4 || i_type == I_16x16;
    // Inter macroblocks store 0, so a later neighbour can read the entry without looking at the
    // type.
    mb->chroma_pred_mode[i_mb_xy] = (int8_t)(b_intra ? ovix_mb_pred_mode8x8c_fix[mb->i_chroma_pred_mode] : 0);
    // These types code no vector difference. Zeros have to be written all the same, or the array
    // would keep the values of the picture coded before.
    const bool b_no_mvd = b_intra || i_type == P_SKIP || i_type == B_SKIP || i_type == B_DIRECT;
    // Only a B slice reads list 1 back, and its neighbours are of the same slice.
    for (int l = 0; l < (h->sh.i_type == SLICE_TYPE_B ? 2 : 1); l++) {
        int16_t(*mvd)[2] = mb->mvd[l];
        for (int y = 0; y < 4; y++) {
            if (b_no_mvd)
                memset(mvd[i_b4_xy + y * mb->i_b4_stride], 0, 4 * sizeof(*mvd));
            else
                memcpy(mvd[i_b4_xy + y * mb->i_b4_stride], cache->mvd[l][12 + 8 * y], 4 * sizeof(*mvd));
        }
    }
    // Read back by load_skip_flags. A B_8x8 macroblock with blocks 1 and 3 direct stores 2 | 8 =
    // 10, and its right neighbour then finds both of its left cells set.
    if (h->sh.i_type == SLICE_TYPE_B) {
        int flags = 0;
        if (i_type == B_SKIP || i_type == B_DIRECT)
            flags = 0xf;
        else if (i_type == B_8x8)
            for (int k = 0; k < 4; k++)
                if (mb->i_sub_partition[k] == PART_DIRECT_8x8)
                    flags |= 1 << k;
        mb->direct8x8_flags[i_mb_xy] = (uint8_t)flags;
    }
}

// The masks of the 8x8 and 4x4 blocks for the macroblock's neighbours n: inside the macroblock,
// those coded before each block. A table by n, so that the load copies them.
struct neighbour_masks {
    // Indexed by 8x8 block, and n4 by 4x4 block in coding order, where blocks 0 to 3 fill the
    // top-left quarter. A set bit means that the neighbour on that side can be used for
    // prediction.
    int n8[4];
    int n4[16];
};

constexpr int MB_ALL = MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT;

// Each block looks left, up, up-right and up-left. A neighbour outside the macroblock depends on
// n; one inside counts when it is coded earlier. Blocks with the same answer share a line.
constexpr neighbour_masks make_neighbour_masks(int n) {
    constexpr int all = MB_ALL;
    neighbour_masks m{};
    // For a block of the top row that is not in the left column, the top-left neighbour belongs to
    // the macroblock above, so MB_TOP decides about both.
    const int n_top = n & MB_TOP ? MB_TOP | MB_TOPLEFT : 0;
    // The first block's top-right neighbour also lies in the macroblock above, hence MB_TOPRIGHT
    // is derived from MB_TOP and the bit in n is ignored.
    m.n8[0] = m.n4[0] = (n & (MB_LEFT | MB_TOP | MB_TOPLEFT)) | (n & MB_TOP ? MB_TOPRIGHT : 0);
    // The top-right corner is the one place where the macroblock above and to the right is
    // reached.
    m.n8[1] = m.n4[5] = (n & MB_TOPRIGHT) | MB_LEFT | n_top;
    // Left column below the first row: left and top-left both belong to the left macroblock, while
    // top and top-right are already coded inside this one.
    m.n8[2] = m.n4[2] = m.n4[8] = m.n4[10] = n & MB_LEFT ? all : MB_TOP | MB_TOPRIGHT;
    // The top-right neighbour is coded later or lies in the macroblock to the right. Block 3 at
    // (1, 1), for example, would need block 4 at (2, 0).
    m.n8[3] = m.n4[3] = m.n4[7] = m.n4[11] = m.n4[13] = m.n4[15] = MB_LEFT | MB_TOP | MB_TOPLEFT;
    m.n4[1] = m.n4[4] = n & MB_TOP ? all : MB_LEFT;
    // All four neighbours are inside and earlier: block 6 at (2, 1) has block 5 as its top-right
    // neighbour.
    m.n4[6] = m.n4[9] = m.n4[12] = m.n4[14] = all;
    return m;
}

// Filled at compile time and indexed directly by the neighbour mask, so the four MB_ flags must
// stay within the low four bits.
struct neighbour_mask_table {
    neighbour_masks by_n[16];
    constexpr neighbour_mask_table() : by_n() {
        for (int n = 0; n < 16; n++)
            by_n[n] = make_neighbour_masks(n);
    }
};
constexpr neighbour_mask_table neighbour_mask_lut;

// The smaller of a and b is raised to c, but not beyond the larger: for 5, 1, 3 this is max(1,
// min(5, 3)) = 3.
int median(int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The median rule with its special cases, after the directional rules of 16x8 and 8x16.
void predict_mv_rule(int i_ref, int i_refa, const int16_t *mv_a, int i_refb, const int16_t *mv_b, int i_refc,
                     const int16_t *mv_c, int16_t mvp[2]) {
    // Exactly one neighbour with the wanted reference wins outright. With none, two or three
    // matches the median applies, even though some vectors may then point into other references.
    const int i_count = (i_refa == i_ref) + (i_refb == i_ref) + (i_refc == i_ref);
    if (i_count == 1) {
        mv_copy(mvp, i_refa == i_ref ? mv_a : i_refb == i_ref ? mv_b : mv_c);
        return;
    }
    // Only the left neighbour exists: B and C take A's data, so A's MV results.
    if (i_count == 0 && i_refb == REF_UNAVAILABLE && i_refc == REF_UNAVAILABLE && i_refa != REF_UNAVAILABLE) {
        mv_copy(mvp, mv_a);
        return;
    }
    // The components are independent, so the result need not be the vector of any neighbour: (4,
    // 0), (8, 2) and (-2, 6) give (4, 2).
    mvp[0] = (int16_t)median(mv_a[0], mv_b[0], mv_c[0]);
    mvp[1] = (int16_t)median(mv_a[1], mv_b[1], mv_c[1]);
}

// The cache is 8 cells wide, so an 8x8 block covers its first cell and those at +1, +8 and +9.
void fill_8x8_ref(ovix_mb_cache *cache, int i_list, int i8, int i_ref) {
    const int c = ovix_scan8[4 * i8];
    cache->ref[i_list][c] = cache->ref[i_list][c + 1] = (int8_t)i_ref;
    cache->ref[i_list][c + 8] = cache->ref[i_list][c + 9] = (int8_t)i_ref;
}

void fill_8x8_mv(ovix_mb_cache *cache, int i_list, int i8, const int16_t mv[2]) {
    const int c = ovix_scan8[4 * i8];
    mv_copy(cache->mv[i_list][c], mv);
    mv_copy(cache->mv[i_list][c + 1], mv);
    mv_copy(cache->mv[i_list][c + 8], mv);
    mv_copy(cache->mv[i_list][c + 9], mv);
}

// Whether each 8x8 block takes the co-located MV of its outer corner 4x4 block.
int direct_8x8_col(const ovix_encoder *h, int i_mb_type_col) {
    // Without inference the corner still serves when the co-located type has one vector per 8x8
    // block. The four types listed may hold different vectors inside an 8x8 block, and then each
    // 4x4 block is looked up by itself.
    return h->sps->b_direct8x8_inference || !(i_mb_type_col == P_8x8 || i_mb_type_col == B_SKIP ||
                                              i_mb_type_col == B_DIRECT || i_mb_type_col == B_8x8);
}

// Index into the co-located frame's 4x4 arrays of 4x4 block (x4, y4) of the current macroblock.
int col_b4(const ovix_mb_state *mb, int x4, int y4) {
    // The co-located frame has the same layout, so the current macroblock's index applies to it.
    // For corners the callers pass 3 * x8 and 3 * y8: the top-right 8x8 block reads (3, 0), the
    // bottom-left one (0, 3).
    return mb->i_b4_xy + x4 + y4 * mb->i_b4_stride;
}

// With frame threads, a vector reaching below the reference rows already finished cannot be used.
bool direct_beyond_rows(const ovix_encoder *h, int b8x8) {
    // Without frame threads the references are complete before this picture starts, and the limit
    // does not apply.
    if (h->param.i_threads <= 1)
        return false;
    const ovix_mb_cache *cache = &h->mb.cache;
    // When each 8x8 block has a single vector, its first 4x4 block speaks for the other three.
    for (int i = 0; i < 16; i += b8x8 ? 4 : 1) {
        const int c = ovix_scan8[i];
        if (cache->mv[0][c][1] > h->mb.mv_max_spel[1] || cache->mv[1][c][1] > h->mb.mv_max_spel[1])
            return true;
    }
    return false;
}

// Scales the motion of the co-located macroblock in fref1[0] into a vector pair and writes it to
// the cache. Returns 0 when there is no usable prediction; the cache may then be partly
// overwritten, so its motion must not be taken as direct. Needs map_col_to_list0 from
// ovix_macroblock_slice_init and dist_scale_factor from ovix_macroblock_bipred_init for the
// current lists.
int direct_temporal(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_cache *cache = &mb->cache;
    const ovix_frame *col = h->fref1[0];
    const int i_mb_type_col = col->mb_type[mb->i_mb_xy];
    const int b8x8 = direct_8x8_col(h, i_mb_type_col);

    for (int i8 = 0; i8 < 4; i8++)
        fill_8x8_ref(cache, 1, i8, 0);

    if (is_intra(i_mb_type_col)) {
        const int16_t zero[2] = {0, 0};
        for (int i8 = 0; i8 < 4; i8++) {
            fill_8x8_ref(cache, 0, i8, 0);
            fill_8x8_mv(cache, 0, i8, zero);
            fill_8x8_mv(cache, 1, i8, zero);
        }
        return 1;
    }

    for (int i8 = 0; i8 < 4; i8++) {
        const int x8 = i8 & 1, y8 = i8 >> 1;
        const int i_ref_col = col->ref[0][mb->i_b8_xy + x8 + y8 * mb->i_b8_stride];
        // The shift by 2 brings -2 and -1 into the table. A co-located block without a list 0
        // reference maps to -1 and one whose reference has left list 0 to -2; either ends the
        // prediction.
        const int i_ref = mb->map_col_to_list0[i_ref_col + 2];
        if (i_ref < 0)
            return 0;
        const int dsf = mb->dist_scale_factor[i_ref][0];
        fill_8x8_ref(cache, 0, i8, i_ref);
        for (int i4 = 0; i4 < (b8x8 ? 1 : 4); i4++) {
            const int idx = 4 * i8 + i4;
            const int16_t *mv_col = b8x8 ? col->mv[0][col_b4(mb, 3 * x8, 3 * y8)]
                                         : col->mv[0][col_b4(mb, block_idx_x[idx], block_idx_y[idx])];
            int16_t mv0[2], mv1[2];
            for (int k = 0; k < 2; k++) {
                // dsf is the time ratio in units of 1/256, rounded. With dsf = 128 and a
                // co-located 10, mv0 is (1280 + 128) >> 8 = 5 and mv1 is 5 - 10 = -5, so the pair
                // spans the whole co-located motion.
                mv0[k] = (int16_t)((dsf * mv_col[k] + 128) >> 8);
                mv1[k] = (int16_t)(mv0[k] - mv_col[k]);
            }
            if (b8x8) {
                fill_8x8_mv(cache, 0, i8, mv0);
                fill_8x8_mv(cache, 1, i8, mv1);
            } else {
                mv_copy(cache->mv[0][ovix_scan8[idx]], mv0);
                mv_copy(cache->mv[1][ovix_scan8[idx]], mv1);
            }
        }
    }
    return !direct_beyond_rows(h, b8x8);
}

// Derives one reference and one vector per list from the neighbours, then holds still the blocks
// whose co-located block is still. The neighbour cells must be loaded; the fills touch only the
// macroblock's own cells, so both lists are predicted from unchanged neighbours.
int direct_spatial(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_cache *cache = &mb->cache;
    const ovix_frame *col = h->fref1[0];
    const int i_mb_type_col = col->mb_type[mb->i_mb_xy];
    const int b8x8 = direct_8x8_col(h, i_mb_type_col);

    int i_ref[2];
    int16_t mv[2][2];
    for (int l = 0; l < 2; l++) {
        // The top-left neighbour stands in for a missing top-right one, as in
        // ovix_mb_predict_mv_16x16.
        const int i_refc = cache->ref[l][8] != REF_UNAVAILABLE ? cache->ref[l][8] : cache->ref[l][3];
        const int neighbours[3] = {cache->ref[l][11], cache->ref[l][4], i_refc};
        // The smallest non-negative reference is taken: 2, -1 and 1 give 1. If all three are
        // negative the list stays at -1, unused.
        i_ref[l] = -1;
        for (int r : neighbours)
            if (r >= 0 && (i_ref[l] < 0 || r < i_ref[l]))
                i_ref[l] = r;
    }
    if (i_ref[0] < 0 && i_ref[1] < 0) {
        // No neighbour has motion in either list: both lists then use reference 0 with zero
        // vectors, so that at least one list is there to predict from.
        i_ref[0] = i_ref[1] = 0;
        mv_zero(mv[0]);
        mv_zero(mv[1]);
    } else {
        for (int l = 0; l < 2; l++) {
            if (i_ref[l] >= 0)
                ovix_mb_predict_mv_16x16(h, l, i_ref[l], mv[l]);
            else
                mv_zero(mv[l]);
        }
    }
    for (int l = 0; l < 2; l++)
        for (int i8 = 0; i8 < 4; i8++) {
            fill_8x8_ref(cache, l, i8, i_ref[l]);
            fill_8x8_mv(cache, l, i8, mv[l]);
        }

    // With frame threads the vectors must stay inside the reference rows already finished, also
    // next to an intra co-located macroblock: the neighbours' vectors may reach further down.
    if (h->param.i_threads > 1 && (mv[0][1] > mb->mv_max_spel[1] || mv[1][1] > mb->mv_max_spel[1]))
        return 0;
    // An intra co-located macroblock has no motion to compare with, so the neighbours' vectors
    // stand for all four blocks.
    if (is_intra(i_mb_type_col))
        return 1;

    // A block whose co-located block barely moves against its nearest reference stays still.
    for (int i8 = 0; i8 < 4; i8++) {
        const int x8 = i8 & 1, y8 = i8 >> 1;
        const int i_b8 = mb->i_b8_xy + x8 + y8 * mb->i_b8_stride;
        int l_col;
        // List 0 of the co-located block decides; its list 1 is looked at only when list 0 is
        // unused. A block with list 0 reference 1 is left alone even if its list 1 reference is 0.
        if (col->ref[0][i_b8] == 0)
            l_col = 0;
        else if (col->ref[0][i_b8] < 0 && col->ref[1][i_b8] == 0)
            l_col = 1;
        else
            continue;
        for (int i4 = 0; i4 < (b8x8 ? 1 : 4); i4++) {
            const int idx = 4 * i8 + i4;
            const int16_t *mv_col = b8x8 ? col->mv[l_col][col_b4(mb, 3 * x8, 3 * y8)]
                                         : col->mv[l_col][col_b4(mb, block_idx_x[idx], block_idx_y[idx])];
            // Vectors are in quarter samples, so up to a quarter sample in either direction counts
            // as still. The continue moves on to the next 4x4 block, not to the next 8x8 block.
            if (abs(mv_col[0]) > 1 || abs(mv_col[1]) > 1)
                continue;
            const int16_t zero[2] = {0, 0};
            for (int l = 0; l < 2; l++) {
                // Only a list predicted from reference 0 is zeroed. One with a higher reference
                // keeps its vector, and an unused one (-1) holds zeros already.
                if (i_ref[l])
                    continue;
                if (b8x8)
                    fill_8x8_mv(cache, l, i8, zero);
                else
                    mv_copy(cache->mv[l][ovix_scan8[idx]], zero);
            }
        }
    }
    return 1;
}

}  // namespace

// Needs i_mb_count, the sequence parameters and fdec, whose strides size the border lines. On -1
// the arrays made so far stay in the record, and ovix_macroblock_cache_end releases them.
int ovix_macroblock_cache_init(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    const int64_t n = mb->i_mb_count;
    const int i_mb_width = h->sps->i_mb_width;

    mb->i_mb_stride = i_mb_width;
    mb->i_b8_stride = 2 * i_mb_width;
    mb->i_b4_stride = 4 * i_mb_width;
    mb->b_interlaced = h->param.b_interlaced;

    // Only what this init makes is released by cache end, whatever the record held before.
    mb->qp = nullptr;
    mb->cbp = nullptr;
    mb->direct8x8_flags = nullptr;
    mb->transform_8x8 = nullptr;
    mb->intra4x4_pred_mode = nullptr;
    mb->non_zero_count = nullptr;
    mb->nnz_backup = nullptr;
    mb->chroma_pred_mode = nullptr;
    mb->mvd[0] = mb->mvd[1] = nullptr;
    // The best_mv16x16 table has more slots than are allocated below. Cache end walks through all
    // of them, so the rest have to be null.
    memset(mb->best_mv16x16, 0, sizeof(mb->best_mv16x16));
    memset(mb->intra_border_backup, 0, sizeof(mb->intra_border_backup));

    if (!mb_alloc(h, mb->qp, n) || !mb_alloc(h, mb->cbp, n) || !mb_alloc(h, mb->direct8x8_flags, n) ||
        !mb_alloc(h, mb->transform_8x8, n) || !mb_alloc(h, mb->intra4x4_pred_mode, n) ||
        !mb_alloc(h, mb->non_zero_count, n) || !mb_alloc(h, mb->nnz_backup, 4 * (int64_t)i_mb_width))
        return -1;
    if (h->param.b_cabac && (!mb_alloc(h, mb->chroma_pred_mode, n) || !mb_alloc(h, mb->mvd[0], 16 * n) ||
                             (h->param.i_bframe && !mb_alloc(h, mb->mvd[1], 16 * n))))
        return -1;
    for (int l = 0; l < 2; l++) {
        // List 0 holds the configured references, list 1 a single one, and a B pyramid adds one to
        // each. Fields double the capped count, so at most 16 << 1 = 32 slots are filled, the
        // bound of the loop in cache end.
        const int i_refs = (l ? 1 : h->param.i_frame_reference) + h->param.b_bframe_pyramid;
        for (int r = 0; r < std::min(16, i_refs) << mb->b_interlaced; r++)
            if (!mb_alloc(h, mb->best_mv16x16[l][r], n))
                return -1;
    }
    for (int p = 0; p <= mb->b_interlaced; p++)
        for (int c = 0; c < 3; c++) {
            uint8_t *line = (uint8_t *)mb_malloc(h, h->fdec->i_stride[c]);
            if (!line)
                return -1;
            // The pointer is moved 8 bytes in because the load copies from one sample left of the
            // macroblock, which is index -1 in column 0. Cache end takes the 8 off again before it
            // frees the line.
            mb->intra_border_backup[p][c] = line + 8;
        }

    // Some cells right of the macroblock are not written by the load and must read as unavailable
    // for good. For the 4x4 block at (3, 2), cell 31, the top-right cell is 31 - 8 + 1 = 24, one
    // of these.
    memset(mb->cache.ref, REF_UNAVAILABLE, sizeof(mb->cache.ref));
    return 0;
}

// Also fits an init that stopped half way, since init nulls the pointers first. They are nulled
// again here, so a repeated call releases nothing twice.
void ovix_macroblock_cache_end(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    for (int p = 0; p < 2; p++)
        for (int c = 0; c < 3; c++) {
            if (mb->intra_border_backup[p][c])
                ovix_free(mb->intra_border_backup[p][c] - 8);
            mb->intra_border_backup[p][c] = nullptr;
        }
    for (int l = 0; l < 2; l++)
        for (int r = 0; r < 32; r++) {
            ovix_free(mb->best_mv16x16[l][r]);
            mb->best_mv16x16[l][r] = nullptr;
        }
    ovix_free(mb->qp);
    ovix_free(mb->cbp);
    ovix_free(mb->direct8x8_flags);
    ovix_free(mb->transform_8x8);
    ovix_free(mb->intra4x4_pred_mode);
    ovix_free(mb->non_zero_count);
    ovix_free(mb->nnz_backup);
    ovix_free(mb->chroma_pred_mode);
    ovix_free(mb->mvd[0]);
    ovix_free(mb->mvd[1]);
    mb->qp = nullptr;
    mb->cbp = nullptr;
    mb->direct8x8_flags = nullptr;
    mb->transform_8x8 = nullptr;
    mb->intra4x4_pred_mode = nullptr;
    mb->non_zero_count = nullptr;
    mb->nnz_backup = nullptr;
    mb->chroma_pred_mode = nullptr;
    mb->mvd[0] = mb->mvd[1] = nullptr;
}

// Runs once the reference lists and the slice type are set, and before the slice's first
// macroblock is loaded.
void ovix_macroblock_slice_init(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    ovix_frame *fdec = h->fdec;

    // The per-macroblock motion and types are written straight into the reconstructed frame. This
    // is how they become co-located data once that frame is a reference.
    mb->mv[0] = fdec->mv[0];
    mb->mv[1] = fdec->mv[1];
    mb->ref[0] = fdec->ref[0];
    mb->ref[1] = fdec->ref[1];
    mb->type = fdec->mb_type;

    // Indices into a reference list lose their meaning when the lists change. The POCs kept with
    // the frame let a later slice find out which pictures its vectors pointed to.
    fdec->i_ref[0] = h->i_ref0;
    fdec->i_ref[1] = h->i_ref1;
    for (int i = 0; i < h->i_ref0; i++)
        fdec->ref_poc[0][i] = h->fref0[i]->i_poc;

    if (h->sh.i_type == SLICE_TYPE_B) {
        for (int i = 0; i < h->i_ref1; i++)
            fdec->ref_poc[1][i] = h->fref1[i]->i_poc;

        // Index 0 is an unavailable reference (-2), 1 an unused list (-1).
        mb->map_col_to_list0[0] = -2;
        mb->map_col_to_list0[1] = -1;
        const ovix_frame *col = h->fref1[0];
        for (int i = 0; i < col->i_ref[0]; i++) {
            // Matched by POC. If the co-located frame referred to POCs 8 and 4 and list 0 now
            // holds 4 and 0, entry 2 becomes -2 (gone) and entry 3 becomes 0.
            int i_ref = -2;
            for (int j = 0; j < h->i_ref0; j++)
                if (h->fref0[j]->i_poc == col->ref_poc[0][i]) {
                    i_ref = j;
                    break;
                }
            mb->map_col_to_list0[i + 2] = (int8_t)i_ref;
        }
    } else if (h->sh.i_type == SLICE_TYPE_P) {
        // load_skip_flags refills these cells in B slices only, so flags left by an earlier B
        // slice would otherwise still be there in a P slice.
        memset(mb->cache.skip, 0, sizeof(mb->cache.skip));
    }

    // 256 / d rounded: the fixed-point inverse that scales temporal MV candidates.
    for (int i = 0; i < h->i_ref0; i++) {
        // Must not be 0: no list 0 reference may have the POC of the frame itself. For d = 3 the
        // inverse is (256 + 1) / 3 = 85.
        const int d = fdec->i_poc - h->fref0[i]->i_poc;
        fdec->inv_ref_poc[i] = (256 + d / 2) / d;
    }
}

// Prepares the cache, the pixel buffers and the reference pointers for one macroblock. Macroblocks
// of a row must come from left to right, each saved before the next is loaded: neighbour data is
// read from the arrays that ovix_macroblock_cache_save fills, and the left pixel column from the
// buffer the previous macroblock left behind.
void ovix_macroblock_cache_load(ovix_encoder *h, int i_mb_x, int i_mb_y) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_cache *cache = &mb->cache;
    const int s = mb->i_mb_stride;
    // With fields the macroblock above is two rows up, in the same field of the pair above: for
    // row 5 it is row 3.
    const int i_top_y = i_mb_y - (1 << mb->b_interlaced);
    const int i_first_mb = h->sh.i_first_mb;
    const int i_mb_width = h->sps->i_mb_width;

    // clang-format off
    assert(h->mb.i_b8_stride == 2*h->mb.i_mb_stride);
    // The index formulas rest on these ratios: a macroblock's first 4x4 block is at column 4x of
    // block row 4y, and 4 * (y * i_b4_stride + x) gives just that.
    assert(h->mb.i_b4_stride == 4*h->mb.i_mb_stride);
    // clang-format on

    const int i_mb_xy = i_mb_x + i_mb_y * s;
    const int i_top_xy = i_mb_x + i_top_y * s;
    const int i_left_xy = i_mb_xy - 1;
    const int i_b8_xy = 2 * (i_mb_y * mb->i_b8_stride + i_mb_x);
    const int i_b4_xy = 4 * (i_mb_y * mb->i_b4_stride + i_mb_x);
    mb->i_mb_x = i_mb_x;
    mb->i_mb_y = i_mb_y;
    mb->i_mb_xy = i_mb_xy;
    mb->i_mb_top_xy = i_top_xy;
    mb->i_b8_xy = i_b8_xy;
    mb->i_b4_xy = i_b4_xy;

    int n = 0;
    // Macroblocks before the slice's first belong to another slice and count as missing. In the
    // first row the index is negative and fails the same test.
    if (i_top_xy >= i_first_mb) {
        n = MB_TOP;
        mb->i_mb_type_top = mb->type[i_top_xy];
        // The bottom row's modes, and its counts in pairs of blocks side by side: whole words.
        const uint8_t *nnz = mb->non_zero_count[i_top_xy];
        // Entries 0 to 3 of the stored modes are the bottom row, left to right, and 4 to 6 the
        // right column from the top. The corner is shared, so the left neighbour below is read
        // from 4, 5, 6 and 3.
        memcpy(&cache->intra4x4_pred_mode[4], mb->intra4x4_pred_mode[i_top_xy], 4);
        memcpy(&cache->non_zero_count[4], &nnz[10], 2);
        memcpy(&cache->non_zero_count[6], &nnz[14], 2);
        memcpy(&cache->non_zero_count[1], &nnz[18], 2);
        memcpy(&cache->non_zero_count[25], &nnz[22], 2);
    }
    if (i_mb_x > 0 && i_left_xy >= i_first_mb) {
        n |= MB_LEFT;
        mb->i_mb_type_left = mb->type[i_left_xy];
        const int8_t *modes = mb->intra4x4_pred_mode[i_left_xy];
        const uint8_t *nnz = mb->non_zero_count[i_left_xy];
        cache->intra4x4_pred_mode[11] = modes[4];
        cache->intra4x4_pred_mode[19] = modes[5];
        cache->intra4x4_pred_mode[27] = modes[6];
        cache->intra4x4_pred_mode[35] = modes[3];
        // Blocks 5, 7, 13 and 15 form the right luma column. 17 and 19 are the right column of U,
        // 21 and 23 that of V.
        cache->non_zero_count[11] = nnz[5];
        cache->non_zero_count[19] = nnz[7];
        cache->non_zero_count[27] = nnz[13];
        cache->non_zero_count[35] = nnz[15];
        cache->non_zero_count[8] = nnz[17];
        cache->non_zero_count[16] = nnz[19];
        cache->non_zero_count[32] = nnz[21];
        cache->non_zero_count[40] = nnz[23];
    }
    // The column test is needed besides the slice test: in the last column the index after the top
    // one wraps to the first macroblock of the next row.
    if (i_mb_x < i_mb_width - 1 && i_top_xy + 1 >= i_first_mb) {
        n |= MB_TOPRIGHT;
        mb->i_mb_type_topright = mb->type[i_top_xy + 1];
    }
    if (i_mb_x > 0 && i_top_xy - 1 >= i_first_mb) {
        n |= MB_TOPLEFT;
        mb->i_mb_type_topleft = mb->type[i_top_xy - 1];
    }
    // Stored before load_mbaff, which counts its bits.
    mb->i_neighbour = n;
    if (n != MB_ALL)
        load_missing_neighbours(mb, n);

    if (h->pps->b_transform_8x8_mode)
        cache->i_neighbour_transform_size = (mb->i_mb_type_left >= 0 && mb->transform_8x8[i_left_xy]) +
                                            (mb->i_mb_type_top >= 0 && mb->transform_8x8[i_top_xy]);
    if (h->sh.b_mbaff)
        load_mbaff(h);

    // Pixels: the source at pitch 16; the reconstruction's neighbours at pitch 32. What the copies
    // need is read before the first store, which could alias the records it comes from.
    uint8_t *const fenc_buf = mb->pic.fenc_buf;
    uint8_t *const fdec_buf = mb->pic.fdec_buf;
    // The source buffer has luma in its first 16 rows and the two 8x8 chroma blocks side by side
    // below.
    uint8_t *const p_fenc[3] = {fenc_buf, fenc_buf + 16 * ENC_STRIDE, fenc_buf + 16 * ENC_STRIDE + 8};
    // Luma takes rows 2 to 17, and both chroma blocks start in row 19. Rows 1 and 18 hold the
    // samples above them, and the byte before each row holds the left neighbour.
    uint8_t *const p_fdec[3] = {fdec_buf + 2 * REC_STRIDE, fdec_buf + 19 * REC_STRIDE,
                                fdec_buf + 19 * REC_STRIDE + 16};
    const block_offsets offs = plane_offsets(h, i_mb_x, i_mb_y);
    const int *o = offs.o, *o_other = offs.o_other;
    const int i_field_shift = mb->b_interlaced;
    const int stride[3] = {h->fdec->i_stride[0] << i_field_shift, h->fdec->i_stride[1] << i_field_shift,
                           h->fdec->i_stride[2] << i_field_shift};
    uint8_t *const *fenc_plane = h->fenc->plane;
    const uint8_t *const src[3] = {fenc_plane[0] + o[0], fenc_plane[1] + o[1], fenc_plane[2] + o[2]};
    // Under MBAFF each parity has its own line of samples above, chosen by the low bit of the row;
    // otherwise index 0 serves all rows.
    uint8_t *const *border = mb->intra_border_backup[i_mb_y & h->sh.b_mbaff];
    const uint8_t *const top[3] = {border[0] + 16 * i_mb_x - 1, border[1] + 8 * i_mb_x - 1,
                                   border[2] + 8 * i_mb_x - 1};
    memcpy(mb->pic.p_fenc, p_fenc, sizeof(p_fenc));
    memcpy(mb->pic.p_fdec, p_fdec, sizeof(p_fdec));
    memcpy(mb->pic.i_stride, stride, sizeof(stride));

    // The left neighbours are the right column of the previous macroblock, still in the buffer.
    if (!i_field_shift) {
        // Comes before anything is reconstructed into the buffer, as column 15 is about to be
        // overwritten. In column 0 the bytes copied are leftovers, and MB_LEFT is not set.
        copy_column8(p_fdec[0] - 1, p_fdec[0] + 15);
        copy_column8(p_fdec[0] + 8 * REC_STRIDE - 1, p_fdec[0] + 8 * REC_STRIDE + 15);
        copy_column8(p_fdec[1] - 1, p_fdec[1] + 7);
        copy_column8(p_fdec[2] - 1, p_fdec[2] + 7);
    }

    // Unrolled, as in the save: one call site per plane.
#pragma GCC unroll 3
    for (int c = 0; c < 3; c++) {
        // The 25 luma bytes below are the top-left sample, 16 above and 8 above to the right; the
        // 13 for chroma are 1 + 8 + 4.
        h->mc_ops.copy[c ? BLOCK_8x8 : BLOCK_16x16](p_fenc[c], ENC_STRIDE, src[c], stride[c], c ? 8 : 16);
        memcpy(p_fdec[c] - REC_STRIDE - 1, top[c], c ? 13 : 25);
    }
    if (mb->b_interlaced)
        load_left_column_field(h, o);

    // Each reference's planes at the block; odd references of an interlaced list are the other
    // field of the same frame.
    // The pointers are formed before any is stored, as above.
    for (int l = 0; l < 2; l++) {
        ovix_frame *const *list = l ? h->fref1 : h->fref0;
        const int i_fref = mb->pic.i_fref[l];
        for (int i = 0; i < i_fref; i++) {
            // With fields, indices 0 and 1 are the two parities of the first frame, 2 and 3 those
            // of the second. With frame coding the shift is 0 and o_other equals o, so the parity
            // test below changes nothing.
            const ovix_frame *ref = list[i >> i_field_shift];
            const int *off = i & 1 ? o_other : o;
            uint8_t *const planes[6] = {ref->filtered[0] + off[0], ref->filtered[1] + off[0],
                                        ref->filtered[2] + off[0], ref->filtered[3] + off[0],
                                        ref->plane[1] + off[1],    ref->plane[2] + off[2]};
            memcpy(mb->pic.p_fref[l][i], planes, sizeof(planes));
        }
    }

    if (h->fdec->integral)
        load_integral(h, i_mb_x, i_mb_y);

    prefetch_block(h, h->fenc, i_mb_x, i_mb_y);

    if (h->sh.i_type != SLICE_TYPE_I) {
        const int i_b8_stride = mb->i_b8_stride, i_b4_stride = mb->i_b4_stride;
        // References are kept per 8x8 block, two rows per macroblock, and vectors per 4x4 block,
        // four rows. The + 1 here and the + 3 below pick the bottom row of the macroblock above.
        const int i_top8 = (2 * i_top_y + 1) * i_b8_stride + 2 * i_mb_x;
        const int i_top4 = (4 * i_top_y + 3) * i_b4_stride + 4 * i_mb_x;
        for (int l = 0; l < (h->sh.i_type == SLICE_TYPE_B ? 2 : 1); l++) {
            int8_t *ref = cache->ref[l];
            int16_t(*mv)[2] = cache->mv[l];
            const int8_t *fref = mb->ref[l];
            const int16_t(*fmv)[2] = mb->mv[l];
            if (n & MB_TOPLEFT) {
                ref[3] = fref[i_top8 - 1];
                mv_copy(mv[3], fmv[i_top4 - 1]);
            }
            if (n & MB_TOP) {
                // One stored reference covers two cells of the cache, as an 8x8 block is two 4x4
                // blocks wide.
                ref[4] = ref[5] = fref[i_top8];
                ref[6] = ref[7] = fref[i_top8 + 1];
                memcpy(mv[4], fmv[i_top4], 4 * sizeof(*mv));
            }
            if (n & MB_TOPRIGHT) {
                ref[8] = fref[i_top8 + 2];
                mv_copy(mv[8], fmv[i_top4 + 4]);
            }
            if (n & MB_LEFT) {
                ref[11] = ref[19] = fref[i_b8_xy - 1];
                ref[27] = ref[35] = fref[i_b8_xy - 1 + i_b8_stride];
#pragma GCC unroll 4
                for (int k = 0; k < 4; k++)
                    mv_copy(mv[11 + 8 * k], fmv[i_b4_xy - 1 + k * i_b4_stride]);
            }
            // Fills just the cells skipped by the tests above, so each neighbour cell is written
            // once, either from the frame or as missing.
            if (n != MB_ALL)
                load_missing_motion(cache, l, n);
            if (h->param.b_cabac)
                load_mvd(mb, l, i_top4);
        }
    }

    if (h->sh.i_type == SLICE_TYPE_B && h->param.b_cabac)
        load_skip_flags(mb, i_left_xy, i_top_xy);

    // Reads the list 0 neighbour cells, so it has to follow the motion load.
    if (h->sh.i_type == SLICE_TYPE_P)
        ovix_mb_predict_mv_pskip(h, cache->pskip_mv);
    prefetch_macroblock(h);

    const neighbour_masks &masks = neighbour_mask_lut.by_n[n];
    memcpy(mb->i_neighbour8, masks.n8, sizeof(masks.n8));
    memcpy(mb->i_neighbour4, masks.n4, sizeof(masks.n4));
}

// Writes the finished macroblock back to the frame and the per-macroblock arrays, where later
// neighbours and, through the frame, later pictures find it. It uses the position and the strides
// that the load stored, so it must follow the load of the same macroblock.
void ovix_macroblock_cache_save(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_cache *cache = &mb->cache;
    const int i_mb_xy = mb->i_mb_xy;
    const int i_type = ovix_mb_type_fix[mb->i_type];

    // Unrolled, each plane's copy has a call site of its own, whose target stays the same.
    const block_offsets offs = plane_offsets(h, mb->i_mb_x, mb->i_mb_y);
#pragma GCC unroll 3
    for (int c = 0; c < 3; c++)
        h->mc_ops.copy[c ? BLOCK_8x8 : BLOCK_16x16](h->fdec->plane[c] + offs.o[c], mb->pic.i_stride[c],
                                                    mb->pic.p_fdec[c], REC_STRIDE, c ? 8 : 16);
    prefetch_block(h, h->fdec, mb->i_mb_x, mb->i_mb_y);

    mb->type[i_mb_xy] = (int8_t)i_type;

    // A macroblock without residual codes no QP change.
    if (mb->i_type != I_16x16 && mb->i_cbp_luma == 0 && mb->i_cbp_chroma == 0)
        mb->i_qp = mb->i_last_qp;
    mb->qp[i_mb_xy] = (int8_t)mb->i_qp;
    // The difference is taken before i_last_qp moves on. A macroblock that had its QP reset above
    // thus records a difference of 0.
    mb->i_last_dqp = mb->i_qp - mb->i_last_qp;
    mb->i_last_qp = mb->i_qp;
    mb->i_mb_prev_xy = i_mb_xy;

    int8_t *modes = mb->intra4x4_pred_mode[i_mb_xy];
    if (i_type == I_4x4) {
        // The bottom row is one word in the cache.
        memcpy(modes, &cache->intra4x4_pred_mode[36], 4);
        modes[4] = cache->intra4x4_pred_mode[15];
        modes[5] = cache->intra4x4_pred_mode[23];
        modes[6] = cache->intra4x4_pred_mode[31];
    } else {
        // Types without 4x4 modes act as DC when a neighbour predicts its mode from them.
        memset(modes, PRED_4x4_DC, 7);
    }

    uint8_t *nnz = mb->non_zero_count[i_mb_xy];
    if (i_type == I_PCM) {
        save_pcm(mb);
    } else {
        // Blocks 2k and 2k + 1 lie side by side in the cache: one 16-bit move per pair, unrolled
        // so that the cache positions fold into the moves.
#pragma GCC unroll 12
        for (int i = 0; i < 24; i += 2)
            memcpy(&nnz[i], &cache->non_zero_count[ovix_scan8[i]], 2);
    }

    // Without luma residual the transform size is not coded, so neighbours must see 0. I_8x8 keeps
    // its flag because the type itself depends on it.
    if (mb->i_cbp_luma == 0 && mb->i_type != I_8x8)
        mb->b_transform_8x8 = 0;
    mb->transform_8x8[i_mb_xy] = (int8_t)mb->b_transform_8x8;

    const int i_lists = h->sh.i_type == SLICE_TYPE_B ? 2 : 1;
    const int i_b8_xy = mb->i_b8_xy, i_b4_xy = mb->i_b4_xy;
    for (int l = 0; l < i_lists; l++) {
        int8_t *ref = mb->ref[l];
        int16_t(*mv)[2] = mb->mv[l];
        // REF_UNUSED tells neighbours and later co-located lookups that the block is there but has
        // no motion. The zero vectors go into the median of neighbours that find no single match.
        if (i_type == I_4x4 || i_type == I_16x16) {
            ref[i_b8_xy] = ref[i_b8_xy + 1] = REF_UNUSED;
            ref[i_b8_xy + mb->i_b8_stride] = ref[i_b8_xy + 1 + mb->i_b8_stride] = REF_UNUSED;
            for (int y = 0; y < 4; y++)
                memset(mv[i_b4_xy + y * mb->i_b4_stride], 0, 4 * sizeof(*mv));
        } else {
            // Cells 12, 14, 28 and 30 are the first cells of the four 8x8 blocks; the other three
            // of each block are taken to hold the same reference.
            ref[i_b8_xy] = cache->ref[l][12];
            ref[i_b8_xy + 1] = cache->ref[l][14];
            ref[i_b8_xy + mb->i_b8_stride] = cache->ref[l][28];
            ref[i_b8_xy + 1 + mb->i_b8_stride] = cache->ref[l][30];
#pragma GCC unroll 4
            for (int y = 0; y < 4; y++)
                memcpy(mv[i_b4_xy + y * mb->i_b4_stride], cache->mv[l][12 + 8 * y], 4 * sizeof(*mv));
        }
    }

    if (h->param.b_cabac)
        save_cabac(h, i_type);
}

// Must run for the current lists before temporal direct prediction or weighted averaging reads the
// tables.
void ovix_macroblock_bipred_init(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    for (int i = 0; i < h->i_ref0; i++) {
        const int poc0 = h->fref0[i]->i_poc;
        for (int j = 0; j < h->i_ref1; j++) {
            const int td = ovix_clip3(h->fref1[j]->i_poc - poc0, -128, 127);
            // Both references have the same POC, so no ratio exists: the factor becomes 1.0 (256)
            // and the two predictions weigh the same. This also keeps the division below away from
            // 0.
            if (td == 0) {
                mb->dist_scale_factor[i][j] = 256;
                mb->bipred_weight[i][j] = 32;
                continue;
            }
            const int tb = ovix_clip3(h->fdec->i_poc - poc0, -128, 127);
            // With references at POC 0 and 8 and the frame at 2, td = 8 and tb = 2. Then tx =
            // 16388 / 8 = 2048, dsf = (4096 + 32) >> 6 = 64, and the list 0 weight is 64 - 16 = 48
            // of 64: the nearer picture counts more.
            const int tx = (16384 + abs(td) / 2) / td;
            const int dsf = ovix_clip3((tb * tx + 32) >> 6, -1024, 1023);
            mb->dist_scale_factor[i][j] = (int16_t)dsf;
            // Outside this range the weight would be too extreme, and the equal split of 32 is
            // used instead.
            const bool b_weighted = h->param.analyse.b_weighted_bipred && dsf >> 2 >= -64 && dsf >> 2 <= 128;
            mb->bipred_weight[i][j] = (int16_t)(b_weighted ? 64 - (dsf >> 2) : 32);
        }
    }
    // Each field of a frame reference takes its frame's weight.
    if (h->sh.b_mbaff)
        for (int i = 2 * h->i_ref0 - 1; i >= 0; i--)
            for (int j = 2 * h->i_ref1 - 1; j >= 0; j--)
                mb->bipred_weight[i][j] = mb->bipred_weight[i >> 1][j >> 1];
}

int ovix_mb_predict_intra4x4_mode(const ovix_encoder *h, int idx) {
    const int c = ovix_scan8[idx];
    const int8_t *modes = h->mb.cache.intra4x4_pred_mode;
    // The tables are entered one up, so that the -1 of a missing neighbour reads entry 0. The
    // smaller of the left and the top mode wins, and a negative result turns into DC.
    const int i_pred =
        std::min(ovix_mb_pred_mode4x4_fix[modes[c - 1] + 1], ovix_mb_pred_mode4x4_fix[modes[c - 8] + 1]);
    return i_pred < 0 ? PRED_4x4_DC : i_pred;
}

int ovix_mb_transform_8x8_allowed(const ovix_encoder *h) {
    // 0 no, 1 yes, 2 depends on the sub-partitions, by ovix_mb_type.
    static const uint8_t partition_tab[19] = {0, 0, 0, 0, 1, 2, 0, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0};
    if (!h->pps->b_transform_8x8_mode)
        return 0;
    const int i_type = h->mb.i_type;
    if (partition_tab[i_type] != 2)
        return partition_tab[i_type];
    const int *sub = h->mb.i_sub_partition;
    if (i_type == B_DIRECT)
        return h->sps->b_direct8x8_inference;
    // When the analysis does not try P sub-partitions the answer is yes without a look at them.
    // Otherwise one 8x8 block split further is enough to rule the transform out.
    if (i_type == P_8x8) {
        if (!(h->param.analyse.inter & OVIX_ANALYSE_P4X4))
            return 1;
        return sub[0] == PART_L0_8x8 && sub[1] == PART_L0_8x8 && sub[2] == PART_L0_8x8 &&
               sub[3] == PART_L0_8x8;
    }
    // With inference a direct block has one vector per 8x8 block, so no 4x4 motion edge falls
    // inside the larger transform.
    if (h->sps->b_direct8x8_inference)
        return 1;
    return sub[0] != PART_DIRECT_8x8 && sub[1] != PART_DIRECT_8x8 && sub[2] != PART_DIRECT_8x8 &&
           sub[3] != PART_DIRECT_8x8;
}

// i_width is in 4x4 blocks. The block's own reference is read from the cache, so the caller has to
// write it there first, along with the motion of the partitions coded before it.
void ovix_mb_predict_mv(const ovix_encoder *h, int i_list, int idx, int i_width, int16_t mvp[2]) {
    const ovix_mb_cache *cache = &h->mb.cache;
    const int8_t *ref = cache->ref[i_list];
    const int16_t(*mv)[2] = cache->mv[i_list];
    const int c = ovix_scan8[idx];
    const int i_ref = ref[c];

    const int i_refa = ref[c - 1];
    const int16_t *mv_a = mv[c - 1];
    const int i_refb = ref[c - 8];
    const int16_t *mv_b = mv[c - 8];
    int i_refc = ref[c - 8 + i_width];
    const int16_t *mv_c = mv[c - 8 + i_width];
    // The top-right block is coded later, or missing: the top-left one stands in.
    if ((idx & 3) == 3 || (i_width == 2 && (idx & 3) == 2) || i_refc == REF_UNAVAILABLE) {
        // One row up and one column left of the block.
        i_refc = ref[c - 9];
        mv_c = mv[c - 9];
    }

    // For 16x8 the upper half prefers the block above and the lower half the left one; for 8x16
    // the left half prefers the left block and the right half the top-right one. If the reference
    // differs, the general rule decides.
    if (h->mb.i_partition == PART_16x8) {
        if (idx == 0 ? i_refb == i_ref : i_refa == i_ref) {
            mv_copy(mvp, idx == 0 ? mv_b : mv_a);
            return;
        }
    } else if (h->mb.i_partition == PART_8x16) {
        if (idx == 0 ? i_refa == i_ref : i_refc == i_ref) {
            mv_copy(mvp, idx == 0 ? mv_a : mv_c);
            return;
        }
    }
    predict_mv_rule(i_ref, i_refa, mv_a, i_refb, mv_b, i_refc, mv_c, mvp);
}

// Takes the reference as an argument and reads neighbour cells only, so it can be called for
// several references without touching the cache.
void ovix_mb_predict_mv_16x16(ovix_encoder *h, int i_list, int i_ref, int16_t mvp[2]) {
    const ovix_mb_cache *cache = &h->mb.cache;
    const int8_t *ref = cache->ref[i_list];
    const int16_t(*mv)[2] = cache->mv[i_list];
    const int c = ref[8] != REF_UNAVAILABLE ? 8 : 3;
    predict_mv_rule(i_ref, ref[11], mv[11], ref[4], mv[4], ref[c], mv[c], mvp);
}

void ovix_mb_predict_mv_pskip(ovix_encoder *h, int16_t mv[2]) {
    const ovix_mb_cache *cache = &h->mb.cache;
    const int i_refa = cache->ref[0][11];
    const int i_refb = cache->ref[0][4];
    // A missing left or top neighbour, or one that stands still on reference 0, forces the zero
    // vector. Otherwise the skip vector is the 16x16 prediction for reference 0.
    if (i_refa == REF_UNAVAILABLE || i_refb == REF_UNAVAILABLE ||
        (i_refa == 0 && !mv_word(cache->mv[0][11])) || (i_refb == 0 && !mv_word(cache->mv[0][4])))
        mv_zero(mv);
    else
        ovix_mb_predict_mv_16x16(h, 0, 0, mv);
}

// Collects start vectors for the search. At most 1 from the direct prediction, 4 from neighbours
// and 3 from the co-located frame can be added, which fills mvc exactly. Duplicates are kept.
void ovix_mb_predict_mv_ref16x16(ovix_encoder *h, int i_list, int i_ref, int16_t mvc[8][2], int *i_mvc) {
    const ovix_mb_state *mb = &h->mb;
    int i = 0;

    // In a B slice the cache holds the macroblock's direct prediction.
    const int c = ovix_scan8[12];
    if (h->sh.i_type == SLICE_TYPE_B && mb->cache.ref[i_list][c] == i_ref)
        mv_copy(mvc[i++], mb->cache.mv[i_list][c]);

    const int16_t(*best)[2] = mb->best_mv16x16[i_list][i_ref];
    // best holds a vector per macroblock for this very reference, whichever reference the
    // neighbour finally chose. Skipped neighbours contribute nothing.
    auto add_spatial = [&](int xy) {
        if (mb->type[xy] != P_SKIP && mb->type[xy] != B_SKIP)
            mv_copy(mvc[i++], best[xy]);
    };
    if (mb->i_neighbour & MB_LEFT)
        add_spatial(mb->i_mb_xy - 1);
    if (mb->i_neighbour & MB_TOP) {
        add_spatial(mb->i_mb_top_xy);
        if (mb->i_neighbour & MB_TOPLEFT)
            add_spatial(mb->i_mb_top_xy - 1);
        // No slice test is needed: if the macroblock above is in the slice, the one after it is
        // too.
        if (mb->i_mb_x < mb->i_mb_stride - 1)
            add_spatial(mb->i_mb_top_xy + 1);
    }

    // The distance is the list-0 one of index i_ref: a list-1 index past the list-0 references
    // has none (its POC was never written for this frame), and no temporal candidates.
    const ovix_frame *l0 = h->fref0[0];
    if (l0->i_ref[0] > 0 && !h->sh.b_mbaff && i_ref < h->i_ref0) {
        const int i_dist = h->fdec->i_poc - h->fdec->ref_poc[0][i_ref];
        auto add_temporal = [&](int i_b8, int i_b4) {
            const int i_ref_col = l0->ref[0][i_b8];
            if (i_ref_col < 0)
                return;
            // Ratio of the two distances in 1/256. For a distance of 2 against 4 this is 2 * 64 =
            // 128, so a co-located 10 becomes 5; the division truncates toward zero, so -5 becomes
            // -2.
            const int i_scale = i_dist * l0->inv_ref_poc[i_ref_col];
            mvc[i][0] = (int16_t)(l0->mv[0][i_b4][0] * i_scale / 256);
            mvc[i][1] = (int16_t)(l0->mv[0][i_b4][1] * i_scale / 256);
            i++;
        };
        add_temporal(mb->i_b8_xy, mb->i_b4_xy);
        if (mb->i_mb_x < h->sps->i_mb_width - 1)
            add_temporal(mb->i_b8_xy + 2, mb->i_b4_xy + 4);
        if (mb->i_mb_y < h->sps->i_mb_height - 1)
            add_temporal(mb->i_b8_xy + 2 * mb->i_b8_stride, mb->i_b4_xy + 4 * mb->i_b4_stride);
    }
    *i_mvc = i;
}

int ovix_mb_predict_mv_direct16x16(ovix_encoder *h, int *b_changed) {
    return ovix_mb_predict_mv_direct16x16_mode(h, h->sh.b_direct_spatial_mv_pred, b_changed);
}

// Returns 0 when direct prediction is off or not possible, and the stored copy stays as it was.
// Otherwise the prediction is in the cache and in direct_ref and direct_mv. b_changed may be null;
// if given, it tells whether the prediction differs from the stored copy.
int ovix_mb_predict_mv_direct16x16_mode(ovix_encoder *h, int b_spatial, int *b_changed) {
    if (h->param.analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_NONE)
        return 0;
    if (!(b_spatial ? direct_spatial(h) : direct_temporal(h)))
        return 0;

    ovix_mb_cache *cache = &h->mb.cache;
    if (b_changed) {
        const int i_mb_type_col = h->fref1[0]->mb_type[h->mb.i_mb_xy];
        bool b_same = true;
        if (is_intra(i_mb_type_col) || i_mb_type_col == P_SKIP) {
            // The prediction is one reference and one MV per list for the whole macroblock.
            for (int l = 0; l < 2; l++)
                b_same = b_same && cache->ref[l][12] == cache->direct_ref[l][0] &&
                         mv_word(cache->mv[l][12]) == mv_word(cache->direct_mv[l][12]);
        } else {
            for (int l = 0; l < 2; l++)
                for (int i8 = 0; i8 < 4; i8++)
                    b_same = b_same && cache->ref[l][ovix_scan8[4 * i8]] == cache->direct_ref[l][i8];
            // Compares the whole arrays, neighbour cells included, so a changed neighbour alone
            // also reports a change.
            b_same = b_same && !memcmp(cache->mv, cache->direct_mv, sizeof(cache->mv));
        }
        *b_changed = !b_same;
        if (b_same)
            return 1;
    }

    for (int l = 0; l < 2; l++)
        for (int i8 = 0; i8 < 4; i8++)
            cache->direct_ref[l][i8] = cache->ref[l][ovix_scan8[4 * i8]];
    h->mc_ops.memcpy_aligned(cache->direct_mv, cache->mv, sizeof(cache->mv));
    return 1;
}

// Puts back the direct motion of one 8x8 block after other modes were tried in its cells. The copy
// must come from a successful ovix_mb_predict_mv_direct16x16_mode for this macroblock.
void ovix_mb_load_mv_direct8x8(ovix_encoder *h, int idx) {
    ovix_mb_cache *cache = &h->mb.cache;
    const int c = ovix_scan8[4 * idx];
    for (int l = 0; l < 2; l++) {
        fill_8x8_ref(cache, l, idx, cache->direct_ref[l][idx]);
        // The four vectors are copied one by one, since without inference they may differ within
        // the block.
        for (int k : {0, 1, 8, 9})
            mv_copy(cache->mv[l][c + k], cache->direct_mv[l][c + k]);
    }
}

void ovix_prefetch_fenc(ovix_encoder *h, ovix_frame *frame, int mb_x, int mb_y) {
    prefetch_block(h, frame, mb_x, mb_y);
}

namespace {

// Prediction of one list of the partition at 4x4 position (x, y), width x height 4x4 blocks, into
// luma dst_y and the chroma dst_u, dst_v, all at pitch i_dst.
void mc_list(ovix_encoder *h, int i_list, int x, int y, int width, int height, uint8_t *dst_y, uint8_t *dst_u,
             uint8_t *dst_v, int i_dst) {
    ovix_mb_state *mb = &h->mb;
    const int c = 12 + x + 8 * y;
    const int i_ref = mb->cache.ref[i_list][c];
    // Clamped before use, so the block fetched stays within the limits set for this macroblock
    // even if the cached vector, say a predicted one, points further out. The cache itself is not
    // changed.
    const int mvx = std::clamp((int)mb->cache.mv[i_list][c][0], mb->mv_min[0], mb->mv_max[0]);
    int mvy = std::clamp((int)mb->cache.mv[i_list][c][1], mb->mv_min[1], mb->mv_max[1]);
    uint8_t **ref = mb->pic.p_fref[i_list][i_ref];

    // The position is folded into the vector: one 4x4 block is 4 samples, or 16 quarter samples.
    h->mc_ops.mc_luma(dst_y, i_dst, ref, mb->pic.i_stride[0], mvx + 16 * x, mvy + 16 * y, 4 * width, 4 * height);

    // A reference of the opposite field parity sits half a chroma line away.
    if (mb->b_interlaced && (i_ref & 1))
        mvy += 4 * (mb->i_mb_y & 1) - 2;
    // Chroma has half the size, so a 4x4 luma block is 2x2 here, and the unscaled luma vector
    // counts eighths of a chroma sample.
    h->mc_ops.mc_chroma(dst_u, i_dst, ref[4] + 2 * x + 2 * y * mb->pic.i_stride[1], mb->pic.i_stride[1], mvx, mvy,
                        2 * width, 2 * height);
    h->mc_ops.mc_chroma(dst_v, i_dst, ref[5] + 2 * x + 2 * y * mb->pic.i_stride[2], mb->pic.i_stride[2], mvx, mvy,
                        2 * width, 2 * height);
}

void mc_one(ovix_encoder *h, int i_list, int x, int y, int width, int height) {
    uint8_t **fdec = h->mb.pic.p_fdec;
    mc_list(h, i_list, x, y, width, height, fdec[0] + 4 * x + 4 * y * REC_STRIDE,
            fdec[1] + 2 * x + 2 * y * REC_STRIDE, fdec[2] + 2 * x + 2 * y * REC_STRIDE, REC_STRIDE);
}

// List 0 is predicted straight into the reconstruction, list 1 into the temporaries, and the
// average overwrites the former. Both references of the partition must be valid.
void mc_bi(ovix_encoder *h, int x, int y, int width, int height) {
    ovix_mb_state *mb = &h->mb;
    ALIGNED_16(uint8_t tmp_y[16 * 16]);
    ALIGNED_16(uint8_t tmp_u[16 * 16]);
    ALIGNED_16(uint8_t tmp_v[16 * 16]);
    const int c = 12 + x + 8 * y;
    const int i_size = ovix_size2pixel[height][width];
    uint8_t *dst[3] = {mb->pic.p_fdec[0] + 4 * x + 4 * y * REC_STRIDE, mb->pic.p_fdec[1] + 2 * x + 2 * y * REC_STRIDE,
                       mb->pic.p_fdec[2] + 2 * x + 2 * y * REC_STRIDE};
    const uint8_t *src[3] = {tmp_y, tmp_u, tmp_v};

    mc_one(h, 0, x, y, width, height);
    mc_list(h, 1, x, y, width, height, tmp_y, tmp_u, tmp_v, 16);
    for (int p = 0; p < 3; p++) {
        // The index three further on has to name the block of half the width and height: 8x8
        // chroma goes with 16x16 luma.
        const int i_blk = p ? i_size + 3 : i_size;
        if (h->param.analyse.b_weighted_bipred)
            h->mc_ops.avg_weight[i_blk](dst[p], REC_STRIDE, src[p], 16,
                                        mb->bipred_weight[mb->cache.ref[0][c]][mb->cache.ref[1][c]]);
        else
            h->mc_ops.avg[i_blk](dst[p], REC_STRIDE, src[p], 16);
    }
}

// A direct or B partition predicted from the lists its references name.
void mc_by_refs(ovix_encoder *h, int x, int y, int width, int height) {
    // The first block speaks for the partition. At least one list must have a reference: if list 0
    // has none, list 1 is used without a test.
    const int c = 12 + x + 8 * y;
    if (h->mb.cache.ref[0][c] < 0)
        mc_one(h, 1, x, y, width, height);
    else if (h->mb.cache.ref[1][c] >= 0)
        mc_bi(h, x, y, width, height);
    else
        mc_one(h, 0, x, y, width, height);
}

// The flags come from the type tables instead of the references. With both flags 0 nothing is
// written.
void mc_lists(ovix_encoder *h, int b_list0, int b_list1, int x, int y, int width, int height) {
    if (b_list0 && b_list1)
        mc_bi(h, x, y, width, height);
    else if (b_list0)
        mc_one(h, 0, x, y, width, height);
    else if (b_list1)
        mc_one(h, 1, x, y, width, height);
}

}  // namespace

void ovix_mb_mc_direct8x8(ovix_encoder *h, int x, int y) {
    // With inference the 8x8 block has a single vector, so one call does; otherwise each 4x4 block
    // may have its own vector and even the same vectors are predicted in four calls.
    if (h->sps->b_direct8x8_inference) {
        mc_by_refs(h, x, y, 2, 2);
        return;
    }
    for (int i = 0; i < 4; i++)
        mc_by_refs(h, x + (i & 1), y + (i >> 1), 1, 1);
}

void ovix_mb_mc_8x8(ovix_encoder *h, int k) {
    const int x = 2 * (k & 1);
    const int y = 2 * (k >> 1);
    const int i_part = h->mb.i_sub_partition[k];
    // Handled first, because a direct block has no lists or shape of its own to look up: its
    // cached references decide.
    if (i_part == PART_DIRECT_8x8) {
        ovix_mb_mc_direct8x8(h, x, y);
        return;
    }
    const int b_list0 = ovix_mb_partition_listX_table[0][i_part];
    const int b_list1 = ovix_mb_partition_listX_table[1][i_part];
    // The low two bits give the shape, which repeats for each choice of lists; the list 0 names
    // therefore stand for list 1 and bi-predicted sub-partitions as well.
    switch (i_part & 3) {
    case PART_L0_8x8:
        mc_lists(h, b_list0, b_list1, x, y, 2, 2);
        break;
    case PART_L0_8x4:
        mc_lists(h, b_list0, b_list1, x, y, 2, 1);
        mc_lists(h, b_list0, b_list1, x, y + 1, 2, 1);
        break;
    case PART_L0_4x8:
        mc_lists(h, b_list0, b_list1, x, y, 1, 2);
        mc_lists(h, b_list0, b_list1, x + 1, y, 1, 2);
        break;
    default:
        for (int i = 0; i < 4; i++)
            mc_lists(h, b_list0, b_list1, x + (i & 1), y + (i >> 1), 1, 1);
        break;
    }
}

// Predicts the whole macroblock into the reconstruction buffer from the cached references and
// vectors, which must be final. Positions and sizes passed on are in 4x4 blocks.
void ovix_mb_mc(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    if (mb->i_type == P_L0) {
        if (mb->i_partition == PART_16x16) {
            mc_one(h, 0, 0, 0, 4, 4);
        } else if (mb->i_partition == PART_16x8) {
            mc_one(h, 0, 0, 0, 4, 2);
            mc_one(h, 0, 0, 2, 4, 2);
        } else if (mb->i_partition == PART_8x16) {
            mc_one(h, 0, 0, 0, 2, 4);
            mc_one(h, 0, 2, 0, 2, 4);
        }
    } else if (mb->i_type == P_8x8 || mb->i_type == B_8x8) {
        for (int k = 0; k < 4; k++)
            ovix_mb_mc_8x8(h, k);
    } else if (mb->i_type == B_DIRECT || mb->i_type == B_SKIP) {
        ovix_mb_mc_direct8x8(h, 0, 0);
        ovix_mb_mc_direct8x8(h, 2, 0);
        ovix_mb_mc_direct8x8(h, 0, 2);
        ovix_mb_mc_direct8x8(h, 2, 2);
    } else if (mb->i_partition == PART_16x16) {
        mc_lists(h, ovix_mb_type_list0_table[mb->i_type][0], ovix_mb_type_list1_table[mb->i_type][0], 0, 0, 4, 4);
    } else if (mb->i_partition == PART_16x8 || mb->i_partition == PART_8x16) {
        // The second half starts at (0, 2) with 4x2 blocks for 16x8 and at (2, 0) with 2x4 blocks
        // for 8x16. The lists are looked up per half, as the two may use different ones.
        const int b_16x8 = mb->i_partition == PART_16x8;
        for (int i = 0; i < 2; i++)
            mc_lists(h, ovix_mb_type_list0_table[mb->i_type][i], ovix_mb_type_list1_table[mb->i_type][i],
                     b_16x8 ? 0 : 2 * i, b_16x8 ? 2 * i : 0, b_16x8 ? 4 : 2, b_16x8 ? 2 : 4);
    }
}
