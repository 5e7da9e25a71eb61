// Frames: allocation, lists, the pool, picture import, padding, half-resolution and half-pel planes,
// the integral image and row-progress signalling.
#include "common/frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "common/common.h"

namespace {

inline int align_up(int x, int a) {
    return (x + a - 1) & ~(a - 1);
}

// Sizes beyond a signed 32-bit block fail like an allocation the system refuses.
void *frame_malloc(ovix_encoder *h, int64_t i_size) {
    void *p = i_size <= INT_MAX ? ovix_malloc((int)i_size) : nullptr;
    if (!p)
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
    return p;
}

void lowres_free(ovix_frame *frame) {
    for (int k = 0; k < 4; k++) {
        ovix_free(frame->buffer_lowres[k]);
        frame->buffer_lowres[k] = nullptr;
        frame->lowres[k] = nullptr;
    }
}

// The frame's half-resolution planes go to the stream's spares, for the next picture, rather than
// back to the system: allocating them for every picture costs the caller's thread page faults.
void lowres_give_up(ovix_frame_lists *fl, ovix_frame *frame) {
    if (!frame->buffer_lowres[0])
        return;
    const int n = (int)(sizeof(fl->lowres_spare) / sizeof(fl->lowres_spare[0]));
    if (fl->i_lowres_spare == n) {
        lowres_free(frame);
        return;
    }
    for (int k = 0; k < 4; k++) {
        fl->lowres_spare[fl->i_lowres_spare][k] = frame->buffer_lowres[k];
        frame->buffer_lowres[k] = nullptr;
        frame->lowres[k] = nullptr;
    }
    fl->i_lowres_spare++;
}

// Releases what a frame holds; the lock and the condition variable only when they were created.
void frame_release(ovix_frame *frame, int b_mutex, int b_cv) {
    lowres_free(frame);
    for (int i = 0; i < 4; i++)
        ovix_free(frame->buffer[i]);
    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            ovix_free(frame->i_row_satds[i][j]);
    ovix_free(frame->i_row_bits);
    ovix_free(frame->i_row_qp);
    ovix_free(frame->mb_type);
    ovix_free(frame->mv[0]);
    ovix_free(frame->mv[1]);
    ovix_free(frame->ref[0]);
    ovix_free(frame->ref[1]);
    if (b_mutex)
        pthread_mutex_destroy(&frame->mutex);
    if (b_cv)
        pthread_cond_destroy(&frame->cv);
    ovix_free(frame);
}

void plane_expand_border(uint8_t *pix, int stride, int width, int height, int pad_x, int pad_y, int b_top,
                         int b_bottom) {
    for (int y = 0; y < height; y++) {
        uint8_t *row = pix + (ptrdiff_t)y * stride;
        memset(row - pad_x, row[0], pad_x);
        memset(row + width, row[width - 1], pad_x);
    }
    const int i_row = width + 2 * pad_x;
    if (b_top)
        for (int y = 1; y <= pad_y; y++)
            memcpy(pix - (ptrdiff_t)y * stride - pad_x, pix - pad_x, i_row);
    if (b_bottom) {
        const uint8_t *last = pix + (ptrdiff_t)(height - 1) * stride - pad_x;
        for (int y = 0; y < pad_y; y++)
            memcpy(pix + (ptrdiff_t)(height + y) * stride - pad_x, last, i_row);
    }
}

// Geometry, planes and arrays of a zeroed frame; -1 after "malloc failed" when an allocation fails.
int frame_alloc(ovix_encoder *h, ovix_frame *frame) {
    const int b_interlaced = h->param.b_interlaced;
    const uint32_t cpu = h->param.cpu;
    const int i_width = align_up(h->param.i_width, 16);
    int i_lines = align_up(h->param.i_height, 16);
    if (b_interlaced)
        i_lines = align_up(i_lines, 32);
    int i_stride = i_width + 64;
    if (cpu & OVIX_CPU_CACHELINE_SPLIT)
        i_stride = align_up(i_width + 64, cpu & OVIX_CPU_CACHELINE_32 ? 32 : 64);
    const int i_padv = 32 << b_interlaced;
    const int64_t i_luma_area = (int64_t)i_stride * (i_lines + 2 * i_padv);

    frame->i_plane = 3;
    for (int i = 0; i < 3; i++) {
        const int s = i ? 1 : 0;
        frame->i_stride[i] = i_stride >> s;
        frame->i_width[i] = i_width >> s;
        frame->i_lines[i] = i_lines >> s;
    }

    for (int i = 1; i < 3; i++) {
        if (!(frame->buffer[i] = frame_malloc(h, i_luma_area / 4)))
            return -1;
        frame->plane[i] = (uint8_t *)frame->buffer[i] + (i_stride / 2) * (i_padv / 2) + 16;
    }
    if (!(frame->buffer[0] = frame_malloc(h, 4 * i_luma_area)))
        return -1;
    for (int k = 0; k < 4; k++)
        frame->filtered[k] = (uint8_t *)frame->buffer[0] + k * i_luma_area + i_padv * i_stride + 32;
    frame->plane[0] = frame->filtered[0];

    // The half-resolution planes come with a picture (lowres_alloc).
    if (h->stream->frames.b_have_lowres) {
        frame->i_width_lowres = i_width / 2;
        frame->i_stride_lowres = i_width / 2 + 64;
        frame->i_lines_lowres = i_lines / 2;
    }

    // Exhaustive searches read 8x8 and 4x4 sums: two halves with the luma area's geometry. Every
    // frame has them when any search may be exhaustive, whatever method the frame itself is coded
    // with: later frames may search it exhaustively.
    if (h->stream->frames.b_have_integral) {
        if (!(frame->buffer[3] = frame_malloc(h, 2 * i_luma_area * (int64_t)sizeof(uint16_t))))
            return -1;
        frame->integral = (uint16_t *)frame->buffer[3] + i_padv * i_stride + 32;
    }

    frame->i_poc = -1;
    frame->i_type = frame->i_forced_type = OVIX_TYPE_AUTO;
    frame->i_qpplus1 = 0;
    frame->i_pts = -1;
    frame->i_frame = -1;
    frame->i_frame_num = -1;
    frame->i_lines_completed = -1;

    const int64_t i_mb_count = h->mb.i_mb_count;
    if (!(frame->mb_type = (int8_t *)frame_malloc(h, i_mb_count)))
        return -1;
    for (int l = 0; l < (h->param.i_bframe ? 2 : 1); l++) {
        if (!(frame->mv[l] =
                  (int16_t(*)[2])frame_malloc(h, 16 * i_mb_count * (int64_t)sizeof(*frame->mv[l]))))
            return -1;
        if (!(frame->ref[l] = (int8_t *)frame_malloc(h, 4 * i_mb_count)))
            return -1;
    }

    const int64_t i_rows_size = (i_lines / 16) * (int64_t)sizeof(int);
    if (!(frame->i_row_bits = (int *)frame_malloc(h, i_rows_size)))
        return -1;
    if (!(frame->i_row_qp = (int *)frame_malloc(h, i_rows_size)))
        return -1;
    for (int i = 0; i <= h->param.i_bframe + 1; i++)
        for (int j = 0; j <= h->param.i_bframe + 1; j++)
            if (!(frame->i_row_satds[i][j] = (int *)frame_malloc(h, i_rows_size)))
                return -1;
    return 0;
}

// The half-resolution planes, which only the frame-type decision reads: a frame takes them (from
// the spares when there are any) when a picture comes into it and gives them up when it returns to
// the pool (the reference that a reconstruction becomes takes over its input's), so that the
// frames that frame threads reconstruct carry none. -1 after "malloc failed".
int lowres_alloc(ovix_encoder *h, ovix_frame *frame) {
    if (!h->stream->frames.b_have_lowres || frame->buffer_lowres[0])
        return 0;
    const int i_padv = 32 << h->param.b_interlaced;
    const int64_t i_size = (int64_t)frame->i_stride_lowres * (frame->i_lines_lowres + 2 * i_padv);
    ovix_frame_lists *fl = &h->stream->frames;
    for (int k = 0; k < 4; k++) {
        void *spare = fl->i_lowres_spare ? fl->lowres_spare[fl->i_lowres_spare - 1][k] : nullptr;
        if (!(frame->buffer_lowres[k] = spare ? spare : frame_malloc(h, i_size))) {
            lowres_free(frame);
            return -1;
        }
        frame->lowres[k] = (uint8_t *)frame->buffer_lowres[k] + i_padv * frame->i_stride_lowres + 32;
    }
    if (fl->i_lowres_spare)
        fl->i_lowres_spare--;
    return 0;
}

}  // namespace

ovix_frame *ovix_frame_new(ovix_encoder *h) {
    ovix_frame *frame = (ovix_frame *)ovix_malloc(sizeof(ovix_frame));
    if (!frame)
        return nullptr;
    memset(frame, 0, sizeof(*frame));

    if (frame_alloc(h, frame) < 0) {
        frame_release(frame, 0, 0);
        return nullptr;
    }
    if (pthread_mutex_init(&frame->mutex, nullptr)) {
        ovix_log(h, OVIX_LOG_ERROR, "frame lock creation failed\n");
        frame_release(frame, 0, 0);
        return nullptr;
    }
    if (pthread_cond_init(&frame->cv, nullptr)) {
        ovix_log(h, OVIX_LOG_ERROR, "frame lock creation failed\n");
        frame_release(frame, 1, 0);
        return nullptr;
    }
    return frame;
}

void ovix_frame_delete(ovix_frame *frame) {
    frame_release(frame, 1, 1);
}

void ovix_frame_push(ovix_frame **list, ovix_frame *frame) {
    int i = 0;
    while (list[i])
        i++;
    list[i] = frame;
}

void ovix_frame_unshift(ovix_frame **list, ovix_frame *frame) {
    int i = 0;
    while (list[i])
        i++;
    while (i--)
        list[i + 1] = list[i];
    list[0] = frame;
}

ovix_frame *ovix_frame_shift(ovix_frame **list) {
    ovix_frame *frame = list[0];
    assert(frame);
    int i;
    for (i = 0; list[i]; i++)
        list[i] = list[i + 1];
    return frame;
}

ovix_frame *ovix_frame_pop(ovix_frame **list) {
    assert(list[0]);
    int i = 0;
    while (list[i + 1])
        i++;
    ovix_frame *frame = list[i];
    list[i] = nullptr;
    return frame;
}

void ovix_frame_sort(ovix_frame **list, int b_by_type) {
    int b_swapped;
    do {
        b_swapped = 0;
        for (int i = 0; list[i + 1]; i++) {
            const int d_type = list[i]->i_type - list[i + 1]->i_type;
            const int d_frame = list[i]->i_frame - list[i + 1]->i_frame;
            const int b_out_of_order = b_by_type ? d_type > 0 || (d_type == 0 && d_frame > 0) : d_frame > 0;
            if (b_out_of_order) {
                ovix_frame *tmp = list[i];
                list[i] = list[i + 1];
                list[i + 1] = tmp;
                b_swapped = 1;
            }
        }
    } while (b_swapped);
}

void ovix_frame_push_unused(ovix_encoder *ctx, ovix_frame *frame) {
    // The pool is the stream's; named h, the assertion reads as it is reported.
    ovix_stream *h = ctx->stream;
    assert(frame->i_reference_count > 0);
    frame->i_reference_count--;
    if (frame->i_reference_count == 0) {
        lowres_give_up(&h->frames, frame);
        ovix_frame_push(h->frames.unused, frame);
    }
    // clang-format off
    assert(h->frames.unused[ sizeof(h->frames.unused) / sizeof(*h->frames.unused) - 1 ] == ((void *)0));
    // clang-format on
}

namespace {

// The pool's last frame whose half-pel state is b_filtered, else its last frame, out of the pool;
// a new frame when the pool is empty.
ovix_frame *pop_unused(ovix_encoder *h, int b_filtered) {
    ovix_frame **unused = h->stream->frames.unused;
    int n = 0;
    while (unused[n])
        n++;
    int i = n - 1;
    while (i >= 0 && unused[i]->b_filtered != b_filtered)
        i--;
    if (i < 0)
        i = n - 1;
    ovix_frame *frame = i >= 0 ? unused[i] : ovix_frame_new(h);
    if (!frame)
        return nullptr;
    if (i >= 0)
        for (; unused[i]; i++)
            unused[i] = unused[i + 1];
    assert(frame->i_reference_count == 0);
    frame->i_reference_count = 1;
    return frame;
}

// Pages of [p, p + i_size) that lie wholly inside it go back to the system; they read as zeros
// when touched again.
void pages_discard(void *p, int64_t i_size) {
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t start = ((uintptr_t)p + page - 1) & ~(page - 1);
    const uintptr_t end = ((uintptr_t)p + (uintptr_t)i_size) & ~(page - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_DONTNEED);
}

}  // namespace

ovix_frame *ovix_frame_pop_unused(ovix_encoder *h) {
    return pop_unused(h, 1);
}

ovix_frame *ovix_frame_pop_unused_input(ovix_encoder *h) {
    ovix_frame *frame = pop_unused(h, 0);
    // An input never reads its half-pel planes or block sums: what a reconstruction wrote there
    // would stay resident in every frame of the pool otherwise.
    if (frame && frame->b_filtered) {
        // The four luma planes lie one bordered area apart in buffer[0].
        const int64_t i_area = frame->filtered[1] - frame->filtered[0];
        pages_discard((uint8_t *)frame->buffer[0] + i_area, 3 * i_area);
        if (frame->buffer[3])
            pages_discard(frame->buffer[3], 2 * i_area * (int64_t)sizeof(uint16_t));
        frame->b_filtered = 0;
    }
    return frame;
}

int ovix_frame_copy_picture(ovix_encoder *h, ovix_frame *dst, const ovix_picture *src) {
    const int i_csp = src->img.i_csp & OVIX_CSP_MASK;
    if (i_csp != OVIX_CSP_I420 && i_csp != OVIX_CSP_YV12) {
        ovix_log(h, OVIX_LOG_ERROR, "Arg invalid CSP\n");
        return -1;
    }

    if (lowres_alloc(h, dst) < 0)
        return -1;
    dst->i_type = dst->i_forced_type = src->i_type;
    dst->i_qpplus1 = src->i_qpplus1;
    dst->i_pts = src->i_pts;

    for (int k = 0; k < 3; k++) {
        const int s = k ? 1 : 0;
        const int i_src = i_csp == OVIX_CSP_YV12 && k ? 3 - k : k;
        const int i_width = h->param.i_width >> s;
        const int i_height = h->param.i_height >> s;
        const uint8_t *pix = src->img.plane[i_src];
        int i_stride = src->img.i_stride[i_src];
        if (src->img.i_csp & OVIX_CSP_VFLIP) {
            pix += (ptrdiff_t)(i_height - 1) * i_stride;
            i_stride = -i_stride;
        }
        h->mc_ops.plane_copy(dst->plane[k], dst->i_stride[k], pix, i_stride, i_width, i_height);
    }
    return 0;
}

void ovix_frame_expand_border_mod16(ovix_encoder *h, ovix_frame *frame) {
    for (int i = 0; i < frame->i_plane; i++) {
        const int s = i ? 1 : 0;
        const int stride = frame->i_stride[i];
        const int i_width = h->param.i_width >> s;
        const int i_height = h->param.i_height >> s;
        const int i_padx = (16 * h->sps->i_mb_width - h->param.i_width) >> s;
        const int i_pady = (16 * h->sps->i_mb_height - h->param.i_height) >> s;
        uint8_t *pix = frame->plane[i];
        if (i_padx)
            for (int y = 0; y < i_height; y++) {
                uint8_t *row = pix + (ptrdiff_t)y * stride;
                memset(row + i_width, row[i_width - 1], i_padx);
            }
        if (i_pady)
            for (int y = i_height; y < i_height + i_pady; y++)
                memcpy(pix + (ptrdiff_t)y * stride, pix + (ptrdiff_t)(i_height - 1) * stride,
                       i_width + i_padx);
    }
}

void ovix_frame_expand_border(ovix_encoder *h, ovix_frame *frame, int mb_y, int b_end) {
    const int b_mbaff = h->sh.b_mbaff;
    if (b_mbaff && (mb_y & 1))
        return;
    const int b_start = mb_y == 0;
    for (int i = 0; i < frame->i_plane; i++) {
        const int s = i ? 1 : 0;
        const int stride = frame->i_stride[i];
        const int i_width = (16 * h->sps->i_mb_width) >> s;
        int i_height = (b_end ? ((h->sps->i_mb_height - mb_y) * 16) >> b_mbaff : 16) >> s;
        // Deblocking of this row changed lines of the row above.
        if (b_end && !b_start)
            i_height += 4 >> (s + b_mbaff);
        const int i_pad = 32 >> s;
        const int i_line = (16 * mb_y - 4) >> s;
        uint8_t *pix = frame->plane[i] + (ptrdiff_t)(i_line < 0 ? 0 : i_line) * stride;
        if (b_mbaff) {
            plane_expand_border(pix, 2 * stride, i_width, i_height, i_pad, i_pad, b_start, b_end);
            plane_expand_border(pix + stride, 2 * stride, i_width, i_height, i_pad, i_pad, b_start, b_end);
        } else {
            plane_expand_border(pix, stride, i_width, i_height, i_pad, i_pad, b_start, b_end);
        }
    }
}

void ovix_frame_expand_border_filtered(ovix_encoder *h, ovix_frame *frame, int mb_y, int b_end) {
    const int b_mbaff = h->sh.b_mbaff;
    const int stride = frame->i_stride[0];
    const int i_width = 16 * h->sps->i_mb_width + 8;
    const int i_height = b_end ? (((h->sps->i_mb_height - mb_y) * 16) >> b_mbaff) + 16 : 16;
    const ptrdiff_t i_offset = (ptrdiff_t)(16 * mb_y - (8 << b_mbaff)) * stride - 4;
    for (int k = 1; k < 4; k++) {
        uint8_t *pix = frame->filtered[k] + i_offset;
        if (b_mbaff) {
            plane_expand_border(pix, 2 * stride, i_width, i_height, 28, 24, mb_y == 0, b_end);
            plane_expand_border(pix + stride, 2 * stride, i_width, i_height, 28, 24, mb_y == 0, b_end);
        } else {
            plane_expand_border(pix, stride, i_width, i_height, 28, 24, mb_y == 0, b_end);
        }
    }
}

void ovix_frame_expand_border_lowres(ovix_frame *frame) {
    for (int k = 0; k < 4; k++)
        plane_expand_border(frame->lowres[k], frame->i_stride_lowres, frame->i_stride_lowres - 64,
                            frame->i_lines_lowres, 32, 32, 1, 1);
}

namespace {

void mean_2x2_x16(uint8_t *__restrict dst, const uint8_t *__restrict ra, const uint8_t *__restrict rb) {
    for (int i = 0; i < 16; i++)
        dst[i] = (uint8_t)((ra[2 * i] + ra[2 * i + 1] + rb[2 * i] + rb[2 * i + 1] + 2) >> 2);
}

// Half-resolution plane k, at phase (k & 1, k >> 1): each sample the mean of a 2x2 block of luma
// samples; its last line repeats the one above.
void lowres_plane(ovix_frame *frame, int k) {
    const int stride = frame->i_stride[0];
    const int stride2 = frame->i_stride_lowres;
    const int i_width2 = frame->i_width_lowres;
    const int i_lines2 = frame->i_lines_lowres;
    const int dx = k & 1, dy = k >> 1;
    for (int y = 0; y < i_lines2 - 1; y++) {
        const uint8_t *ra = frame->plane[0] + (ptrdiff_t)(2 * y + dy) * stride + dx;
        const uint8_t *rb = ra + stride;
        uint8_t *dst = frame->lowres[k] + (ptrdiff_t)y * stride2;
        int x = 0;
        // Sixteen samples at a time, which the compiler vectorises.
        for (; x + 16 <= i_width2 - 1; x += 16)
            mean_2x2_x16(dst + x, ra + 2 * x, rb + 2 * x);
        for (; x < i_width2 - 1; x++) {
            const int c = 2 * x;
            dst[x] = (uint8_t)((ra[c] + ra[c + 1] + rb[c] + rb[c + 1] + 2) >> 2);
        }
        // The last column has no sample right of the picture for the half-phase planes.
        const int c = 2 * x;
        dst[x] = dx ? (uint8_t)((ra[c] + rb[c] + 1) >> 1)
                    : (uint8_t)((ra[c] + ra[c + 1] + rb[c] + rb[c + 1] + 2) >> 2);
    }
    memcpy(frame->lowres[k] + (ptrdiff_t)(i_lines2 - 1) * stride2,
           frame->lowres[k] + (ptrdiff_t)(i_lines2 - 2) * stride2, i_width2);
}

}  // namespace

int ovix_frame_init_lowres(ovix_encoder *h, ovix_frame *frame) {
    if (lowres_alloc(h, frame) < 0)
        return -1;
    for (int k = 0; k < 4; k++)
        lowres_plane(frame, k);
    ovix_frame_expand_border_lowres(frame);

    // Every cost of the frame-type decision is stale once the planes change, and so are the row
    // costs of the intra estimate (a negative first row: none).
    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            frame->i_cost_est[i][j] = -1;
    frame->i_row_satds[0][0][0] = -1;
    return 0;
}

void ovix_frame_release_lowres(ovix_encoder *h, ovix_frame *frame) {
    lowres_give_up(&h->stream->frames, frame);
}

void ovix_frame_delete_spares(ovix_encoder *h) {
    ovix_frame_lists *fl = &h->stream->frames;
    for (; fl->i_lowres_spare > 0; fl->i_lowres_spare--)
        for (void *buffer : fl->lowres_spare[fl->i_lowres_spare - 1])
            ovix_free(buffer);
}

void ovix_frame_filter(ovix_encoder *h, ovix_frame *frame, int mb_y, int b_end) {
    const int b_mbaff = h->sh.b_mbaff;
    if (b_mbaff && (mb_y & 1))
        return;
    const int stride = frame->i_stride[0];
    const int stride2 = stride << b_mbaff;
    int start = ((16 * mb_y) >> b_mbaff) - 8;
    int end = ((b_end ? frame->i_lines[0] : 16 * mb_y) >> b_mbaff) + 8;

    frame->b_filtered = 1;
    for (int f = 0; f <= b_mbaff; f++) {
        const ptrdiff_t o = (ptrdiff_t)start * stride2 - 8 + f * stride;
        h->mc_ops.hpel_filter(frame->filtered[1] + o, frame->filtered[2] + o, frame->filtered[3] + o,
                              frame->plane[0] + o, stride2, frame->i_width[0] + 16, end - start);
    }

    if (!frame->integral)
        return;

    // Prefix sums over lines from -32 and columns from -31; arithmetic modulo 65536 is exact for the
    // block sums taken from them. Rows are turned into block sums 8 lines behind the prefix sums.
    uint16_t *integral = frame->integral;
    uint16_t *sum4 = integral + (ptrdiff_t)stride * (frame->i_lines[0] + 64);
    if (start < 0) {
        memset(integral - 32 * stride - 32, 0, stride * sizeof(uint16_t));
        start = -32;
    }
    if (b_end)
        end += 24;
    for (int y = start; y < end; y++) {
        const uint8_t *pix = frame->plane[0] + (ptrdiff_t)y * stride;
        const uint16_t *prev = integral + (ptrdiff_t)y * stride;
        uint16_t *cur = integral + (ptrdiff_t)(y + 1) * stride;
        cur[-31] = 0;
        for (int c = -30; c <= stride - 33; c++)
            cur[c] = (uint16_t)(cur[c - 1] + pix[c - 1] + prev[c] - prev[c - 1]);

        if (y >= -23) {
            const int r = y - 7;
            uint16_t *r0 = integral + (ptrdiff_t)r * stride;
            const uint16_t *r4 = r0 + 4 * stride;
            const uint16_t *r8 = r0 + 8 * stride;
            uint16_t *f4 = sum4 + (ptrdiff_t)r * stride;
            for (int c = -31; c <= stride - 41; c++) {
                f4[c] = (uint16_t)(r4[c + 4] - r0[c + 4] - r4[c] + r0[c]);
                r0[c] = (uint16_t)(r8[c + 8] - r0[c + 8] - r8[c] + r0[c]);
            }
        }
    }
}

void ovix_frame_cond_broadcast(ovix_frame *frame, int i_lines) {
    pthread_mutex_lock(&frame->mutex);
    frame->i_lines_completed = i_lines;
    pthread_cond_broadcast(&frame->cv);
    pthread_mutex_unlock(&frame->mutex);
}

int ovix_frame_cond_wait(ovix_frame *frame, int i_lines) {
    pthread_mutex_lock(&frame->mutex);
    while (frame->i_lines_completed < i_lines)
        pthread_cond_wait(&frame->cv, &frame->mutex);
    const int i_completed = frame->i_lines_completed;
    pthread_mutex_unlock(&frame->mutex);
    return i_completed;
}

int ovix_frame_lines_completed(ovix_frame *frame) {
    pthread_mutex_lock(&frame->mutex);
    const int i_completed = frame->i_lines_completed;
    pthread_mutex_unlock(&frame->mutex);
    return i_completed;
}

void ovix_frame_size_estimated_set(ovix_frame *frame, int bits) {
    pthread_mutex_lock(&frame->mutex);
    frame->i_size_estimated = bits;
    pthread_mutex_unlock(&frame->mutex);
}

int ovix_frame_size_estimated_get(ovix_frame *frame) {
    pthread_mutex_lock(&frame->mutex);
    const int bits = frame->i_size_estimated;
    pthread_mutex_unlock(&frame->mutex);
    return bits;
}
