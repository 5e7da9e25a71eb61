// Frame-type decision: the types of the frames waiting in the input queue, from the key-frame
// interval, the B-frame limit, the types the caller forced and the half-resolution cost estimates
// (B-run detection and scene cuts), which also give rate control the cost of the frame it codes.
//
// Frames are addressed through a candidate array: frames[p0] the past reference, frames[p1] the
// future one, frames[b] the frame costed, p0 <= b <= p1 (b == p1 a P estimate, all three 0 an intra
// estimate). Every macroblock of the picture is one 8x8 block of the half-resolution planes.
#ifndef OVIX_ENCODER_SLICETYPE_H
#define OVIX_ENCODER_SLICETYPE_H

struct ovix_encoder;
struct ovix_frame;
struct ovix_mb_analysis;
struct ovix_stream;

// The threads that share the estimates with the caller's thread (started as the estimates need
// them) and what they share; 0, or -1 after "malloc failed".
int ovix_slicetype_helpers_new(ovix_encoder *h);
// Ends the helpers and frees what they shared.
void ovix_slicetype_helpers_delete(ovix_stream *st);

// Prepares the estimator: the cost tables of QP 12 in a, and the search settings, in the context's
// macroblock state, that the estimates use. 0, or -1 when the cost tables could not be built.
int ovix_slicetype_init_analysis(ovix_encoder *h, ovix_mb_analysis *a);

// Cost of the macroblock at the macroblock state's (i_mb_x, i_mb_y): the best of the searched and
// bi-predicted candidates and, for intra and P estimates, the intra modes. Stores the winning
// vectors in frames[b]'s vector arrays and counts intra cost and wins for the counted macroblocks.
int ovix_slicetype_mb_cost(ovix_encoder *h, ovix_mb_analysis *a, ovix_frame **frames, int p0, int p1, int b,
                           int dist_scale_factor);

// Cost of frames[b] over the counted macroblocks (the inner ones; every one in a direction of fewer
// than three), cached in its i_cost_est; with a VBV also the per-row costs of every macroblock. A P
// estimate also leaves the frame's intra estimate, rows included.
// With b_intra_penalty, up to an eighth more as more counted macroblocks chose intra.
int ovix_slicetype_frame_cost(ovix_encoder *h, ovix_mb_analysis *a, ovix_frame **frames, int p0, int p1,
                              int b, int b_intra_penalty);

// Types the waiting frames that the caller left to the encoder: how many B-frames precede the next
// P frame and, with pre-scene-cut detection, whether the next frame starts a new scene.
void ovix_slicetype_analyse(ovix_encoder *h);

// Types the waiting frames (frames.next) up to the first frame that is not a B-frame, from the
// statistics read when there are any, else from the analysis when it is enabled; an IDR frame at
// the head of the queue restarts frame_num.
void ovix_slicetype_decide(ovix_encoder *h);

// The estimate of fenc as it is about to be coded with its references: sets fdec's i_satd and the
// row costs of fenc and fdec, and returns the cost.
int ovix_rc_analyse_slice(ovix_encoder *h);

#endif
