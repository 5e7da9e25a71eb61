// ovix: H.264/AVC encoder library, public interface.
#ifndef OVIX_OVIX_H
#define OVIX_OVIX_H

#include <cstdarg>
#include <cstdint>

// CPU feature word (ovix_cpu_flags).
#define OVIX_CPU_MMX 0x0001u
#define OVIX_CPU_MMXEXT 0x0002u
#define OVIX_CPU_SSE 0x0004u
#define OVIX_CPU_SSE2 0x0008u
#define OVIX_CPU_3DNOW 0x0010u
#define OVIX_CPU_ALTIVEC 0x0040u
#define OVIX_CPU_SSE3 0x0080u
#define OVIX_CPU_SSSE3 0x0100u
#define OVIX_CPU_CACHELINE_SPLIT 0x0200u
#define OVIX_CPU_CACHELINE_32 0x0400u
#define OVIX_CPU_CACHELINE_64 0x0800u
#define OVIX_CPU_SSE4 0x1000u

// Colour spaces (ovix_csp).
#define OVIX_CSP_MASK 0x00ff
#define OVIX_CSP_I420 0x0001
#define OVIX_CSP_YV12 0x0004
#define OVIX_CSP_VFLIP 0x1000

// Analysis partitions (ovix_analyse_flags).
#define OVIX_ANALYSE_I4X4 0x0001u
#define OVIX_ANALYSE_I8X8 0x0002u
#define OVIX_ANALYSE_P8X8 0x0010u
#define OVIX_ANALYSE_P4X4 0x0020u
#define OVIX_ANALYSE_B8X8 0x0100u

enum ovix_rc_method { OVIX_RC_CQP = 0, OVIX_RC_CRF = 1, OVIX_RC_ABR = 2 };
enum ovix_me_method { OVIX_ME_DIA = 0, OVIX_ME_HEX = 1, OVIX_ME_UMH = 2, OVIX_ME_ESA = 3, OVIX_ME_TESA = 4 };
enum ovix_direct_pred {
    OVIX_DIRECT_PRED_NONE = 0,
    OVIX_DIRECT_PRED_SPATIAL = 1,
    OVIX_DIRECT_PRED_TEMPORAL = 2,
    OVIX_DIRECT_PRED_AUTO = 3
};
enum ovix_cqm_preset { OVIX_CQM_FLAT = 0, OVIX_CQM_JVT = 1, OVIX_CQM_CUSTOM = 2 };
enum ovix_aq_mode { OVIX_AQ_NONE = 0, OVIX_AQ_AUTOSENSE = 1, OVIX_AQ_FIXED = 2 };
enum ovix_log_level { OVIX_LOG_ERROR = 0, OVIX_LOG_WARNING = 1, OVIX_LOG_INFO = 2, OVIX_LOG_DEBUG = 3 };

// Frame types of pictures and frames (ovix_frame_type).
enum ovix_frame_type {
    OVIX_TYPE_AUTO = 0,
    OVIX_TYPE_IDR = 1,
    OVIX_TYPE_I = 2,
    OVIX_TYPE_P = 3,
    OVIX_TYPE_BREF = 4,
    OVIX_TYPE_B = 5
};

// Results of ovix_param_parse (ovix_param_parse_result).
enum ovix_param_parse_result { OVIX_PARAM_BAD_NAME = -1, OVIX_PARAM_BAD_VALUE = -2 };

extern const char *const ovix_direct_pred_names[];
extern const char *const ovix_motion_est_names[];
extern const char *const ovix_overscan_names[];
extern const char *const ovix_vidformat_names[];
extern const char *const ovix_fullrange_names[];
extern const char *const ovix_colorprim_names[];
extern const char *const ovix_transfer_names[];
extern const char *const ovix_colmatrix_names[];

struct ovix_param;

// One rate-control zone, frames i_start to i_end: a forced QP, a bitrate factor, or a configuration
// of its own. The encoder copies the zones at open but keeps param: that record is read when its
// zone begins and at each ovix_encoder_reconfig inside it (for the settings that call applies), and
// must stay valid until close.
struct ovix_zone {
    int i_start, i_end;
    int b_force_qp;
    int i_qp;
    float f_bitrate_factor;
    ovix_param *param;
};

typedef void (*ovix_log_fn)(void *p_private, int i_level, const char *psz_fmt, va_list arg);

struct ovix_param {
    uint32_t cpu;
    int i_threads;
    int b_deterministic;

    int i_width;
    int i_height;
    int i_csp;
    int i_level_idc;
    int i_frame_total;

    struct {
        int i_sar_height;
        int i_sar_width;
        int i_overscan;
        int i_vidformat;
        int b_fullrange;
        int i_colorprim;
        int i_transfer;
        int i_colmatrix;
        int i_chroma_loc;
    } vui;

    int i_fps_num;
    int i_fps_den;

    int i_frame_reference;
    int i_keyint_max;
    int i_keyint_min;
    int i_scenecut_threshold;
    int b_pre_scenecut;
    int i_bframe;
    int b_bframe_adaptive;
    int i_bframe_bias;
    int b_bframe_pyramid;

    int b_deblock;
    int i_deblock_alpha;
    int i_deblock_beta;

    int b_cabac;
    int i_cabac_init_idc;

    int b_interlaced;

    int i_cqm_preset;
    char *psz_cqm_file;
    uint8_t cqm_4iy[16];
    uint8_t cqm_4ic[16];
    uint8_t cqm_4py[16];
    uint8_t cqm_4pc[16];
    uint8_t cqm_8iy[64];
    uint8_t cqm_8py[64];

    ovix_log_fn pf_log;
    void *p_log_private;
    int i_log_level;
    char *psz_dump_yuv;

    struct {
        uint32_t intra;
        uint32_t inter;
        int b_transform_8x8;
        int b_weighted_bipred;
        int i_direct_mv_pred;
        int i_direct_8x8_inference;
        int i_chroma_qp_offset;
        int i_me_method;
        int i_me_range;
        int i_mv_range;
        int i_mv_range_thread;
        int i_subpel_refine;
        int b_bidir_me;
        int b_chroma_me;
        int b_bframe_rdo;
        int b_mixed_references;
        int i_trellis;
        int b_fast_pskip;
        int b_dct_decimate;
        int i_noise_reduction;
        int i_luma_deadzone[2];  // [0] inter, [1] intra
        int b_psnr;
        int b_ssim;
    } analyse;

    struct {
        int i_rc_method;
        int i_qp_constant;
        int i_qp_min;
        int i_qp_max;
        int i_qp_step;
        int i_bitrate;
        float f_rate_factor;
        float f_rate_tolerance;
        int i_vbv_max_bitrate;
        int i_vbv_buffer_size;
        float f_vbv_buffer_init;
        float f_ip_factor;
        float f_pb_factor;
        int i_aq_mode;
        float f_aq_strength;
        int b_stat_write;
        char *psz_stat_out;
        int b_stat_read;
        char *psz_stat_in;
        char *psz_rc_eq;
        float f_qcomp;
        float f_qblur;
        float f_complexity_blur;
        ovix_zone *zones;
        int i_zones;
        char *psz_zones;
    } rc;

    int b_aud;
    int b_repeat_headers;
    int i_sps_id;
};

// Every setting's default, and the CPU flags of this processor.
void ovix_param_default(ovix_param *param);
// Sets one option by its name ("-" and "_" alike, "no" or "no-" in front negating a flag) from its
// value text (NULL stands for "true", which only a flag takes). 0, OVIX_PARAM_BAD_NAME for a name
// it does not know, or OVIX_PARAM_BAD_VALUE for a value the option cannot take; no message. A text
// option (cqmfile, dump-yuv, stats, rceq, zones) stores a new copy made with malloc, which the
// caller releases with free; the text it replaces is left alone.
int ovix_param_parse(ovix_param *param, const char *name, const char *value);
// 1 for "1", "true" or "yes", 0 for "0", "false" or "no"; any other text (or NULL) sets *b_error
// and gives 0.
int ovix_atobool(const char *str, int *b_error);
// The settings that shape the stream as one line of key=value words (with the picture size and
// frame rate in front when b_res is set), in a new block to release with ovix_free; NULL when no
// block can be had.
char *ovix_param2string(const ovix_param *p, int b_res);
// Releases a block that the library handed out (NULL does nothing).
void ovix_free(void *p);
// The default log callback: "ovix [error]: " (or warning, info, debug; unknown for another level)
// and the message, on standard error.
void ovix_log_default(void *p_private, int i_level, const char *psz_fmt, va_list arg);

struct ovix_image {
    int i_csp;
    int i_plane;
    int i_stride[4];
    uint8_t *plane[4];
};

struct ovix_picture {
    int i_type;
    int i_qpplus1;
    int64_t i_pts;
    ovix_image img;
};

// Gives pic one block with the three planes of an i_width x i_height 4:2:0 picture at tight pitches
// (chroma i_width / 2) and resets its type and forced QP. The planes stay null when the size is not
// positive, when the block would exceed INT_MAX bytes or when no memory can be had.
void ovix_picture_alloc(ovix_picture *pic, int i_csp, int i_width, int i_height);
// Releases the block of ovix_picture_alloc and clears the record.
void ovix_picture_clean(ovix_picture *pic);

enum ovix_nal_unit_type {
    NAL_UNKNOWN = 0,
    NAL_SLICE = 1,
    NAL_SLICE_IDR = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9
};
enum ovix_nal_priority {
    NAL_PRIORITY_DISPOSABLE = 0,
    NAL_PRIORITY_LOW = 1,
    NAL_PRIORITY_HIGH = 2,
    NAL_PRIORITY_HIGHEST = 3
};

struct ovix_nal {
    int i_ref_idc;
    int i_type;
    int i_payload;
    uint8_t *p_payload;
};

// Writes the unit in byte-stream form: a start code when b_annexb is set, the header byte, then the
// payload with emulation-prevention bytes. dst must hold i_payload * 3 / 2 + 5 bytes (a payload of
// zeros gains a byte for every two). Returns the bytes written, also stored in *pi_data; -1 (and
// nothing written) when i_ref_idc is not 0 to 3, i_type not 0 to 31 or i_payload negative.
int ovix_nal_encode(uint8_t *dst, int *pi_data, int b_annexb, const ovix_nal *nal);
// Reads one escaped unit (header byte first, no start code) of i_src bytes into nal, removing the
// emulation-prevention bytes (one that ends the unit is kept). nal->p_payload must point at i_src
// bytes (the payload is at most i_src - 1). An empty unit gives an empty payload and leaves the type
// and priority alone. Returns 0.
int ovix_nal_decode(ovix_nal *nal, const uint8_t *src, int i_src);

struct ovix_encoder;

// Builds an encoder from a copy of the configuration, with copies of its statistics-file names, its
// rate equation and its dump-file name, so that the caller's record and texts may go once it
// returns (but for the zones' own configurations, see ovix_zone). NULL on failure (after a message).
ovix_encoder *ovix_encoder_open(const ovix_param *param);
// Applies to the running encoder the reference count, the B-frame bias and pyramid, the scene-cut
// threshold (detection stays on or off), the loop filter and the analysis settings of a new
// configuration, and checks them again; the exhaustive searches only for an encoder opened with
// one, the 8x8 transform only where the picture set allows it. Inside a zone with settings of its
// own those hold until the zone ends, and the new ones after it. Returns 0.
int ovix_encoder_reconfig(ovix_encoder *h, ovix_param *param);
// Until ovix_encoder_encode hands out the first frame: the version SEI, SPS and PPS as three NAL
// units (raw payloads, valid until the next call); from then on none. Returns 0, or -1 with none
// when they cannot be written (no memory).
int ovix_encoder_headers(ovix_encoder *h, ovix_nal **pp_nal, int *pi_nal);
// Encodes one picture (NULL drains the encoder: call it until it hands out nothing). On return
// *pp_nal and *pi_nal describe the NAL units of one earlier frame (raw payloads, valid until the
// next call) and pic_out its reconstruction, whose planes stay valid until the next call too;
// *pi_nal is 0 while the encoder still fills its delay. 0, or -1 after an error message: when the
// picture cannot be imported (a colour space or an i_type that is none of ovix_frame_type's) or no
// frame can be had for it, nothing of it is queued; when none can be had for the reconstruction,
// the picture stays queued; when a frame cannot be written whole, its units are not handed out.
// Lossless coding (constant QP 0) codes every frame at QP 0, whatever i_qpplus1 or a zone asks
// for.
int ovix_encoder_encode(ovix_encoder *h, ovix_nal **pp_nal, int *pi_nal, ovix_picture *pic_in,
                        ovix_picture *pic_out);
// Joins the threads, logs the totals, moves the statistics file being written from its ".temp" name
// to its own (in a pass that also reads statistics, only when the encode came to their end) and
// releases everything.
void ovix_encoder_close(ovix_encoder *h);

#endif
