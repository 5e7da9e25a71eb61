// Sequence and picture parameter sets with VUI and scaling lists, the level limits, and the
// version SEI that opens every stream.
#ifndef OVIX_ENCODER_SET_H
#define OVIX_ENCODER_SET_H

#include "common/common.h"

// Limits of one level (H.264 Tables ); mvs_per_2mb is 64 where the standard sets none.
struct ovix_level {
    int level_idc;
    int mbps;        // macroblocks per second
    int frame_size;  // macroblocks per frame
    int dpb;         // bytes
    int bitrate;     // kbit/s
    int cpb;         // kbit
    int mv_range;    // vertical, luma pixels
    int mvs_per_2mb;
    int slice_rate;
    int bipred8x8;
    int direct8x8;   // direct_8x8_inference_flag required
    int frame_only;  // frame_mbs_only_flag required
};

// Levels 1 to 5.1, ended by a row of zeros.
extern const ovix_level ovix_levels[];

// The row of level_idc i_level_idc, or the end row when none has it.
const ovix_level *ovix_level_row(int i_level_idc);

// Fills the set from a validated configuration; members it does not name keep their value.
void ovix_sps_init(ovix_sps *sps, int i_id, const ovix_param *param);
void ovix_sps_write(bs_writer *s, const ovix_sps *sps);

// Fills the set; with custom matrices it transposes the configuration's six lists in place and
// points the set at them (a list holding a 0 is replaced by its default list), so call it once
// per configuration copy.
void ovix_pps_init(ovix_pps *pps, int i_id, ovix_param *param, const ovix_sps *sps);
void ovix_pps_write(bs_writer *s, const ovix_pps *pps);

// Warns about every limit of the configured level that the stream exceeds; changes nothing.
void ovix_validate_levels(ovix_encoder *h);

// The level is the caller's promise to its decoders. A picture, frame rate, VBV or average rate
// that level l cannot hold makes the configuration signal the lowest level above it that can, with
// a warning; an interlaced stream takes the lowest level that allows field coding and holds it
// (also below l), and is coded progressive when none does. Returns the row signalled (l itself
// when it holds the stream or when no level does).
const ovix_level *ovix_level_for_stream(ovix_encoder *h, const ovix_level *l);

// Keeps the decoded picture buffer inside level l: as many references as it holds frames of the
// picture, and no B-pyramid where it holds fewer than the pyramid needs, each cut with a warning.
void ovix_level_fit_dpb(ovix_encoder *h, const ovix_level *l);

// Appends the user-data-unregistered SEI RBSP that names the encoder and its options.
void ovix_sei_version_write(ovix_encoder *h, bs_writer *s);

#endif
