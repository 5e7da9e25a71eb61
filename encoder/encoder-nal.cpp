// The NAL units of encoder control: a unit opened and closed on an output's bit writer, and the
// units of the version SEI and the parameter sets.
#include "encoder/encoder-nal.h"

#include <algorithm>
#include <climits>

#include "encoder/set.h"

void ovix_nal_start(ovix_output *out, int i_type, int i_ref_idc) {
    ovix_nal *nal = &out->nal[out->i_nal];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->i_payload = 0;
    nal->p_payload = &out->p_bitstream[bs_pos(&out->bs) / 8];
}

int ovix_nal_end(ovix_encoder *h, ovix_output *out) {
    ovix_nal *nal = &out->nal[out->i_nal];
    nal->i_payload = (int)(&out->p_bitstream[bs_pos(&out->bs) / 8] - nal->p_payload);
    out->i_nal++;
    // The writer drops what reaches its last bytes: such a unit would be silently truncated.
    if (out->bs.p_end - out->bs.p <= 4) {
        ovix_log(h, OVIX_LOG_ERROR, "bitstream buffer of %d bytes too small, NAL unit truncated\n",
                 out->i_bitstream);
        return -1;
    }
    return 0;
}

int ovix_headers_write(ovix_encoder *h, ovix_output *out, bool b_sei) {
    int ret = 0;
    if (b_sei) {
        ovix_nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
        ovix_sei_version_write(h, &out->bs);
        ret |= ovix_nal_end(h, out);
    }
    ovix_nal_start(out, NAL_SPS, NAL_PRIORITY_HIGHEST);
    ovix_sps_write(&out->bs, h->sps);
    ret |= ovix_nal_end(h, out);
    ovix_nal_start(out, NAL_PPS, NAL_PRIORITY_HIGHEST);
    ovix_pps_write(&out->bs, h->pps);
    ret |= ovix_nal_end(h, out);
    return ret;
}

int64_t ovix_frame_bytes_max(const ovix_param *p) {
    const int64_t i_worst = std::max((int64_t)p->i_width * p->i_height * 4, (int64_t)1000000);
    return std::min(i_worst, (int64_t)INT_MAX);
}
