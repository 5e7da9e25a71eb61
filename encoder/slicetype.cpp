// Frame-type decision: the key-frame interval and B-frame limit applied to the waiting frames.
#include "slicetype.h"

#include "common/common.h"
#include "common/frame.h"
#include "encoder/ratecontrol.h"

namespace {

bool is_open_type(int i_type) {
    return i_type == OVIX_TYPE_AUTO || i_type == OVIX_TYPE_B || i_type == OVIX_TYPE_BREF;
}

}  // namespace

void ovix_slicetype_decide(ovix_encoder *h) {
    ovix_frame **next = h->frames.next;
    const ovix_param *p = &h->param;
    if (!next[0])
        return;
    if (p->rc.b_stat_read)
        for (int i = 0; next[i]; i++)
            next[i]->i_type = ovix_ratecontrol_slice_type(h, next[i]->i_frame);

    for (int i = 0; next[i]; i++) {
        ovix_frame *frm = next[i];
        // In 64 bits: the first interval starts at -i_keyint_max, whatever its size.
        if ((int64_t)frm->i_frame - h->frames.i_last_idr >= p->i_keyint_max) {
            if (frm->i_type == OVIX_TYPE_AUTO)
                frm->i_type = OVIX_TYPE_IDR;
            if (frm->i_type != OVIX_TYPE_IDR)
                ovix_log(h, OVIX_LOG_WARNING,
                         "specified frame type (%d) is not compatible with keyframe interval\n", frm->i_type);
        }
        if (frm->i_type == OVIX_TYPE_IDR) {
            // The B-frames before an IDR frame cannot refer past it: the last of them is a P frame.
            if (i > 0) {
                frm = next[--i];
                frm->i_type = OVIX_TYPE_P;
            } else {
                h->i_frame_num = 0;
            }
        }
        if (i == p->i_bframe || !next[i + 1]) {
            if (frm->i_type == OVIX_TYPE_B || frm->i_type == OVIX_TYPE_BREF)
                ovix_log(h, OVIX_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (is_open_type(frm->i_type))
                frm->i_type = OVIX_TYPE_P;
            break;
        }
        if (!is_open_type(frm->i_type))
            break;
        frm->i_type = OVIX_TYPE_B;
    }
}
