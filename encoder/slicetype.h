// Frame-type decision: the types of the frames waiting in the input queue, from the key-frame
// interval, the B-frame limit and the types the caller forced.
#ifndef OVIX_ENCODER_SLICETYPE_H
#define OVIX_ENCODER_SLICETYPE_H

struct ovix_encoder;

// Types the waiting frames (frames.next) up to the first frame that is not a B-frame, from the
// statistics read when there are any; an IDR frame at the head of the queue restarts frame_num.
void ovix_slicetype_decide(ovix_encoder *h);

// The lowres cost of the frame about to be coded (fenc), for rate control; fills fdec's i_satd and
// its row costs. Frames are costed intra, as every frame is coded intra for now.
int ovix_rc_analyse_slice(ovix_encoder *h);

#endif
