// Frames: one picture inside the encoder with its padded planes, half-pel and half-resolution planes,
// integral image, per-macroblock and per-row data, a reference count for the pool, and a mutex with a
// condition variable that publish how many luma lines are final.
//
// Every plane pointer is sample (0, 0) inside its border: luma planes have 32 columns left, at least
// 32 right and 32 lines (64 when interlaced) above and below; chroma planes half of that. Luma rows
// start 16-byte aligned. A frame list is an array of frame pointers ended by the first null entry.
#ifndef OVIX_COMMON_FRAME_H
#define OVIX_COMMON_FRAME_H

#include <pthread.h>

#include <cstdint>

#include "ovix.h"

struct ovix_encoder;

struct ovix_frame {
    int i_poc;
    int i_type;
    int i_forced_type;  // the type its picture asked for (OVIX_TYPE_AUTO: none)
    int i_qpplus1;
    int64_t i_pts;
    int i_frame;
    int i_frame_num;
    int b_kept_as_ref;
    float f_qp_avg_rc;
    float f_qp_avg_aq;

    int i_plane;
    int i_stride[3];
    int i_width[3];
    int i_lines[3];
    int i_stride_lowres;
    int i_width_lowres;
    int i_lines_lowres;
    uint8_t *plane[3];
    uint8_t *filtered[4];  // full-pel (= plane[0]), H, V, HV
    uint8_t *lowres[4];    // half resolution at phases (0,0), (1,0), (0,1), (1,1)
    uint16_t *integral;    // 8x8 sums; the 4x4 sums lie i_stride[0] * (i_lines[0] + 64) entries on

    // The allocations: [0] luma with its three half-pel planes, [1] U, [2] V, [3] integral image.
    void *buffer[4];
    void *buffer_lowres[4];

    int8_t *mb_type;
    int16_t (*mv[2])[2];
    int8_t *ref[2];
    int i_ref[2];
    int ref_poc[2][16];
    int inv_ref_poc[16];

    int i_cost_est[18][18];  // [b - p0][p1 - b]; -1 = not computed
    int i_satd;
    int i_intra_mbs[18];
    int *i_row_satds[18][18];
    int *i_row_satd;  // one of i_row_satds, not an allocation of its own
    int *i_row_bits;
    int *i_row_qp;

    int b_filtered;  // its half-pel planes (and block sums) were computed: their pages are resident
    int i_lines_completed;
    int i_size_estimated;  // bits rate control expects of the frame while it is coded
    int i_reference_count;
    pthread_mutex_t mutex;
    pthread_cond_t cv;
};

ovix_frame *ovix_frame_new(ovix_encoder *h);
void ovix_frame_delete(ovix_frame *frame);

void ovix_frame_push(ovix_frame **list, ovix_frame *frame);
void ovix_frame_unshift(ovix_frame **list, ovix_frame *frame);
ovix_frame *ovix_frame_shift(ovix_frame **list);
ovix_frame *ovix_frame_pop(ovix_frame **list);
void ovix_frame_sort(ovix_frame **list, int b_by_type);

void ovix_frame_push_unused(ovix_encoder *h, ovix_frame *frame);
// A frame for a reconstruction: from the pool the last returned whose half-pel planes were computed,
// else the last one, else a new frame.
ovix_frame *ovix_frame_pop_unused(ovix_encoder *h);
// A frame for an input picture: from the pool the last returned without half-pel planes, else the
// last one, which gives their pages back to the system, else a new frame.
ovix_frame *ovix_frame_pop_unused_input(ovix_encoder *h);

int ovix_frame_copy_picture(ovix_encoder *h, ovix_frame *dst, const ovix_picture *src);

void ovix_frame_expand_border_mod16(ovix_encoder *h, ovix_frame *frame);
void ovix_frame_expand_border(ovix_encoder *h, ovix_frame *frame, int mb_y, int b_end);
void ovix_frame_expand_border_filtered(ovix_encoder *h, ovix_frame *frame, int mb_y, int b_end);
void ovix_frame_expand_border_lowres(ovix_frame *frame);
// Builds the frame's half-resolution planes from its luma plane. -1 after "malloc failed" when the
// planes cannot be allocated (a frame into which ovix_frame_copy_picture imported a picture has them).
int ovix_frame_init_lowres(ovix_encoder *h, ovix_frame *frame);
// Gives up the half-resolution planes of a frame that no estimate reads again, to the spares that
// the next pictures take theirs from.
void ovix_frame_release_lowres(ovix_encoder *h, ovix_frame *frame);
// Frees the spare half-resolution planes.
void ovix_frame_delete_spares(ovix_encoder *h);
void ovix_frame_filter(ovix_encoder *h, ovix_frame *frame, int mb_y, int b_end);

void ovix_frame_cond_broadcast(ovix_frame *frame, int i_lines);
// Waits until at least i_lines luma lines are final; returns the count seen, read under the lock
// like every read of a count that a frame thread may be writing.
int ovix_frame_cond_wait(ovix_frame *frame, int i_lines);
int ovix_frame_lines_completed(ovix_frame *frame);

// Rate control's estimate of the frame's size in bits, which the frame's thread updates row by row
// while other threads read it; both under the frame's lock.
void ovix_frame_size_estimated_set(ovix_frame *frame, int bits);
int ovix_frame_size_estimated_get(ovix_frame *frame);

#endif
