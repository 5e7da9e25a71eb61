// Frame-type decision: the types of the frames waiting in the input queue, from the key-frame
// interval, the B-frame limit and the types the caller forced.
#ifndef OVIX_ENCODER_SLICETYPE_H
#define OVIX_ENCODER_SLICETYPE_H

struct ovix_encoder;

// Types the waiting frames (frames.next) up to the first frame that is not a B-frame, from the
// statistics read when there are any; an IDR frame at the head of the queue restarts frame_num.
void ovix_slicetype_decide(ovix_encoder *h);

#endif
