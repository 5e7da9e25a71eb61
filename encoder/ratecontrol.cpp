// Rate control. For now only the estimated frame size that frame threads publish exists; the
// record grows with the rate-control modes that read it.
#include "common/common.h"

struct ovix_ratecontrol {
    double frame_size_estimated;
};

void ovix_ratecontrol_set_estimated_size(ovix_encoder *h, int bits) {
    h->rc->frame_size_estimated = bits;
}

int ovix_ratecontrol_get_estimated_size(ovix_encoder *h) {
    return (int)h->rc->frame_size_estimated;
}
