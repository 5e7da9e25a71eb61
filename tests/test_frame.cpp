// Frames: plane geometry, allocation failure, lists, the pool and its assertions, picture import,
// border padding, half-resolution planes, half-pel planes and integral image, row progress and the
// size-estimate wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/frame.h"

namespace {

// The tests build an encoder context by hand, create frames from it and call the frame functions
// directly, without a running encoder. Logged messages travel through capture_log into a Log that
// the test owns, so the Log has to outlive the encoder that points to it. Sample tests fill planes
// with fixed-seed random values or a known pattern, run the functions in row order and compare the
// result with a plain recomputation in the test. Frames held by a Frame are released by its
// deleter, while those popped from the pool as raw pointers are deleted by hand.
struct Log {
    std::string text;
    std::vector<int> levels;
};

// Text from successive calls is joined in one string, while levels gets one entry per call, so a
// test can tell one message from two. vsnprintf cuts a message at 255 characters.
void capture_log(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
    Log *log = (Log *)p_private;
    char buf[256];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    log->text += buf;
    log->levels.push_back(i_level);
}

// The defaults describe 48x32 samples, which is 3x2 = 6 macroblocks, with no half-resolution
// planes, no integral image and no B-frames. A test changes just the fields it is about.
struct EncoderOptions {
    int width = 48, height = 32;
    int b_interlaced = 0;
    uint32_t cpu = 0;
    int i_bframe = 0;
    int b_have_lowres = 0;
    int b_have_integral = 0;
};

// The stream is a separate block reached through h, so it has to be freed before h. Frames still
// listed in the pool are not released here; a test that leaves any there must delete them itself.
struct EncoderDeleter {
    void operator()(ovix_encoder *h) const {
        free(h->stream);
        free(h);
    }
};
using Encoder = std::unique_ptr<ovix_encoder, EncoderDeleter>;

// A zeroed encoder context with what the frame functions read.
Encoder make_encoder(const EncoderOptions &o, Log *log) {
    // Zeroed memory matters beyond the fields set below: the pool is a list ended by a null
    // pointer, so all zeros make it a valid empty list. calloc also pairs with the free calls in
    // EncoderDeleter.
    Encoder h((ovix_encoder *)calloc(1, sizeof(ovix_encoder)));
    h->stream = (ovix_stream *)calloc(1, sizeof(ovix_stream));
    h->param.pf_log = capture_log;
    h->param.p_log_private = log;
    h->param.i_log_level = OVIX_LOG_DEBUG;
    h->param.i_width = o.width;
    h->param.i_height = o.height;
    h->param.b_interlaced = o.b_interlaced;
    h->param.cpu = o.cpu;
    h->param.i_bframe = o.i_bframe;
    h->stream->frames.b_have_lowres = o.b_have_lowres;
    h->stream->frames.b_have_integral = o.b_have_integral;
    // sps points into the stream block, so it needs no release of its own and becomes invalid
    // together with the stream.
    h->sps = &h->stream->sps;
    // Partial macroblocks count as whole ones: a width of 40 gives (40 + 15) / 16 = 3 macroblocks,
    // or 48 samples.
    h->sps->i_mb_width = (o.width + 15) / 16;
    h->sps->i_mb_height = (o.height + 15) / 16;
    // Interlaced pictures need an even number of macroblock rows, since rows are handled in pairs.
    // A height of 720 gives 45 rows, raised here to 46, which is the 736 lines the geometry test
    // expects.
    if (o.b_interlaced)
        h->sps->i_mb_height = (h->sps->i_mb_height + 1) & ~1;
    h->mb.i_mb_stride = h->sps->i_mb_width;
    h->mb.i_mb_count = h->sps->i_mb_width * h->sps->i_mb_height;
    // The operations are chosen with 0 and not with o.cpu, so the flags of a geometry case
    // influence the frame's layout through h->param.cpu but not the sample routines used.
    ovix_mc_init(0, &h->mc_ops);
    return h;
}

// Tests declare the Frame after the Encoder, so reverse destruction releases the frame while its
// encoder still exists. A frame held this way must not also be deleted by hand.
struct FrameDeleter {
    void operator()(ovix_frame *f) const { ovix_frame_delete(f); }
};
using Frame = std::unique_ptr<ovix_frame, FrameDeleter>;

// The result is in bytes whatever the pointer types are. For the 16-bit integral image the
// expected offset therefore has to be multiplied by the element size.
intptr_t distance(const void *a, const void *b) {
    return (intptr_t)a - (intptr_t)b;
}

// ---- Geometry ----

struct GeometryCase {
    // stride, lines and padv are the expected luma values; padv is the border above the picture
    // and again below it. The chroma values are derived from them by halving.
    int width, height, b_interlaced;
    uint32_t cpu;
    int stride, lines, padv;
};

TEST(FrameGeometry, PlanesBordersAndStrides) {
    // The stride is the width rounded up to 16 plus 32 samples on each side: 720 + 64 = 784. The
    // cache line flags raise it to the next multiple of the line size, 800 for 32 and 832 for 64.
    // Interlacing doubles the vertical border to 64.
    const GeometryCase cases[] = {
        {16, 16, 0, 0, 80, 16, 32},
        {720, 720, 0, 0, 784, 720, 32},
        {720, 720, 0, OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32, 800, 720, 32},
        {720, 720, 0, OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64, 832, 720, 32},
        {720, 720, 1, 0, 784, 736, 64},
        {33, 17, 0, 0, 112, 32, 32},
    };
    for (const GeometryCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " interlaced " << c.b_interlaced << " cpu " << c.cpu);
        Log log;
        EncoderOptions o;
        o.width = c.width;
        o.height = c.height;
        o.b_interlaced = c.b_interlaced;
        o.cpu = c.cpu;
        Encoder h = make_encoder(o, &log);
        Frame f(ovix_frame_new(h.get()));
        ASSERT_TRUE(f);
        const int W = (c.width + 15) & ~15;
        // Size in bytes of one luma plane with its upper and lower borders; the side borders are
        // already in the stride. For 16x16 this is 80 * (16 + 64) = 6400.
        const int area = c.stride * (c.lines + 2 * c.padv);
        EXPECT_EQ(f->i_plane, 3);
        // !!p is 0 for luma and 1 for both chroma planes, so the shift halves the chroma sizes and
        // leaves luma alone.
        for (int p = 0; p < 3; p++) {
            EXPECT_EQ(f->i_stride[p], c.stride >> !!p);
            EXPECT_EQ(f->i_width[p], W >> !!p);
            EXPECT_EQ(f->i_lines[p], c.lines >> !!p);
        }
        // The full-sample plane and the three half-pel planes lie one after another in buffer[0],
        // area bytes apart. In the 16x16 case sample (0, 0) of the first is at 32 * 80 + 32 = 2592
        // and that of the second at 6400 + 2592 = 8992.
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(distance(f->filtered[k], f->buffer[0]), k * area + c.padv * c.stride + 32) << k;
        EXPECT_EQ(f->plane[0], f->filtered[0]);
        for (int p = 1; p < 3; p++)
            EXPECT_EQ(distance(f->plane[p], f->buffer[p]), (c.stride / 2) * (c.padv / 2) + 16);
        // An aligned first sample together with a stride that is a multiple of 16 makes the start
        // of each luma row 16-byte aligned.
        EXPECT_EQ((uintptr_t)f->plane[0] % 16, 0u);
        EXPECT_EQ(c.stride % 16, 0);
        // The whole of each block is there (the sanitizers see any shortfall).
        memset(f->buffer[0], 0x11, 4 * area);
        // Chroma has half the stride and half the lines, borders included, so each chroma block is
        // a quarter of a luma plane.
        memset(f->buffer[1], 0x22, area / 4);
        memset(f->buffer[2], 0x33, area / 4);

        EXPECT_EQ(f->i_poc, -1);
        EXPECT_EQ(f->i_pts, -1);
        EXPECT_EQ(f->i_frame, -1);
        EXPECT_EQ(f->i_frame_num, -1);
        EXPECT_EQ(f->i_lines_completed, -1);
        EXPECT_EQ(f->i_type, OVIX_TYPE_AUTO);
        EXPECT_EQ(f->i_qpplus1, 0);
        EXPECT_EQ(f->i_reference_count, 0);
        EXPECT_EQ(f->integral, nullptr);
        EXPECT_EQ(f->lowres[0], nullptr);
        EXPECT_EQ(f->i_stride_lowres, 0);
        // i_bframe is 0 in these cases, so the arrays of the second reference list are absent. The
        // next test sets it to 2 and writes to both lists.
        EXPECT_EQ(f->mv[1], nullptr);
        EXPECT_EQ(f->ref[1], nullptr);
        EXPECT_TRUE(log.text.empty());
    }
}

TEST(FrameGeometry, HalfResolutionIntegralAndArrays) {
    Log log;
    EncoderOptions o;
    o.width = 720;
    o.height = 576;
    o.b_have_lowres = 1;
    o.b_have_integral = 1;
    o.i_bframe = 2;
    Encoder h = make_encoder(o, &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);
    const int S = 784, L = 576, P = 32, area = S * (L + 2 * P);
    // The half-resolution planes are computed from luma, so the samples must have values before
    // ovix_frame_init_lowres reads them.
    memset(f->buffer[0], 0, 4 * area);
    ASSERT_EQ(ovix_frame_init_lowres(h.get(), f.get()), 0);
    EXPECT_EQ(f->i_width_lowres, 360);
    EXPECT_EQ(f->i_stride_lowres, 424);
    EXPECT_EQ(f->i_lines_lowres, 288);
    for (int k = 0; k < 4; k++) {
        // Unlike the half-pel planes, each half-resolution plane has a block of its own. The
        // border stays 32 on all sides, hence the stride 360 + 64 = 424 and the first sample at 32
        // * 424 + 32 = 13600.
        EXPECT_EQ(distance(f->lowres[k], f->buffer_lowres[k]), P * 424 + 32);
        memset(f->buffer_lowres[k], 0, 424 * (288 + 2 * P));
    }
    // The distance is in bytes: 2 * (32 * 784 + 32) = 50240.
    EXPECT_EQ(distance(f->integral, f->buffer[3]), (intptr_t)sizeof(uint16_t) * (P * S + 32));
    // The block holds two images of 16-bit sums, each with as many elements as a bordered luma
    // plane has samples; the filter test reads the 8x8 sums from the first and the 4x4 sums from
    // the second.
    memset(f->buffer[3], 0, 2 * area * sizeof(uint16_t));

    // 720x576 gives 45 * 36 = 1620 macroblocks in 36 rows. Each list needs 16 vectors and 4
    // reference entries per macroblock, and the writes below touch them all so that a short block
    // is noticed.
    const int n = h->mb.i_mb_count, rows = L / 16;
    for (int l = 0; l < 2; l++) {
        memset(f->mv[l], 0, 16 * n * sizeof(*f->mv[l]));
        memset(f->ref[l], 0, 4 * n);
    }
    memset(f->mb_type, 0, n);
    memset(f->i_row_bits, 0, rows * sizeof(int));
    memset(f->i_row_qp, 0, rows * sizeof(int));
    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++) {
            // With i_bframe at 2 the row costs exist for both indices from 0 to 3, that is up to
            // i_bframe + 1. The remaining entries of the 18x18 table must be null.
            const bool wanted = i <= 3 && j <= 3;
            EXPECT_EQ(f->i_row_satds[i][j] != nullptr, wanted) << i << " " << j;
            if (wanted)
                memset(f->i_row_satds[i][j], 0, rows * sizeof(int));
        }
    // The sums go by whether an exhaustive search may run at all, not by the method of the moment:
    // a zone may search exhaustively a frame coded with a pattern search.
    h->param.analyse.i_me_method = OVIX_ME_UMH;
    Frame umh(ovix_frame_new(h.get()));
    EXPECT_NE(umh->integral, nullptr);
    h->stream->frames.b_have_integral = 0;
    h->param.analyse.i_me_method = OVIX_ME_ESA;
    Frame none(ovix_frame_new(h.get()));
    EXPECT_EQ(none->integral, nullptr);
}

TEST(FrameGeometry, FailedAllocationReleasesThePartialFrame) {
    Log log;
    EncoderOptions o;
    Encoder h = make_encoder(o, &log);
    // Vectors for this many macroblocks exceed any block the allocator can give.
    h->mb.i_mb_count = 40000000;
    EXPECT_EQ(ovix_frame_new(h.get()), nullptr);
    EXPECT_EQ(log.text, "malloc failed\n");
    // This has to stop the test on failure, because the next line reads levels[0].
    ASSERT_EQ(log.levels.size(), 1u);
    EXPECT_EQ(log.levels[0], OVIX_LOG_ERROR);

    // A picture whose planes cannot exist.
    log = Log();
    // 6 is the right count for 48x32 again, so the second failure comes from the planes and not
    // from the vectors. A luma plane of 65536x65536 needs 2^32 bytes even before its borders.
    h->mb.i_mb_count = 6;
    h->param.i_width = 1 << 16;
    h->param.i_height = 1 << 16;
    EXPECT_EQ(ovix_frame_new(h.get()), nullptr);
    EXPECT_EQ(log.text, "malloc failed\n");
}

// ---- Lists ----

TEST(FrameLists, PushUnshiftShiftPop) {
    ovix_frame a{}, b{}, c{};
    // The lists carry no length; a null pointer marks the end. Three frames in five slots leave
    // room for that terminator, which each adding or removing call has to keep in place.
    ovix_frame *list[5] = {};
    ovix_frame_unshift(list, &a);
    EXPECT_EQ(list[0], &a);
    EXPECT_EQ(list[1], nullptr);
    ovix_frame_push(list, &b);
    ovix_frame_unshift(list, &c);
    EXPECT_EQ(list[0], &c);
    EXPECT_EQ(list[1], &a);
    EXPECT_EQ(list[2], &b);
    EXPECT_EQ(list[3], nullptr);
    // pop takes the last entry and clears its slot, while shift takes the first and moves the rest
    // down by one, the terminator included.
    EXPECT_EQ(ovix_frame_pop(list), &b);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(ovix_frame_shift(list), &c);
    EXPECT_EQ(list[0], &a);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(ovix_frame_shift(list), &a);
    EXPECT_EQ(list[0], nullptr);
}

TEST(FrameLists, SortByInputNumberOrByType) {
    ovix_frame p{}, b{}, bref{};
    p.i_type = OVIX_TYPE_P, p.i_frame = 7;
    b.i_type = OVIX_TYPE_B, b.i_frame = 5;
    bref.i_type = OVIX_TYPE_BREF, bref.i_frame = 6;
    ovix_frame *list[4] = {&p, &b, &bref, nullptr};
    // A second argument of 1 sorts by type, giving P, BREF, B. The input numbers 7, 6, 5 run the
    // opposite way, so the two modes cannot pass for each other, and the starting order P, B, BREF
    // satisfies neither.
    ovix_frame_sort(list, 1);
    EXPECT_EQ(list[0], &p);
    EXPECT_EQ(list[1], &bref);
    EXPECT_EQ(list[2], &b);
    ovix_frame_sort(list, 0);
    EXPECT_EQ(list[0], &b);
    EXPECT_EQ(list[1], &bref);
    EXPECT_EQ(list[2], &p);
    EXPECT_EQ(list[3], nullptr);

    // Equal keys keep their order; an empty list stays empty.
    ovix_frame x{}, y{};
    x.i_frame = y.i_frame = 3;
    // y stands before x with the same key 3, so a sort that swaps equal entries would be caught
    // here.
    ovix_frame *same[3] = {&y, &x, nullptr};
    ovix_frame_sort(same, 0);
    EXPECT_EQ(same[0], &y);
    ovix_frame *empty[2] = {};
    ovix_frame_sort(empty, 1);
    EXPECT_EQ(empty[0], nullptr);
}

// The text of a failed assertion on expr, as a regular expression.
std::string assertion(const std::string &expr) {
    std::string re = "Assertion `";
    // Characters with a meaning in regular expressions get a backslash. "list[0]" becomes
    // "list\[0\]"; unescaped, the brackets would form a character set and match "list0" instead.
    for (char ch : expr) {
        if (strchr("\\^$.|?*+()[]{}", ch))
            re += '\\';
        re += ch;
    }
    return re + "' failed";
}

TEST(FrameListsDeathTest, ShiftAndPopOfAnEmptyList) {
    // In this style the child process starts the test binary afresh instead of continuing from a
    // bare fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ovix_frame *list[2] = {};
    // The statement dies in a child process, so the list in this process is unchanged for the next
    // check. The two functions assert different expressions, and matching the text shows which
    // check fired.
    EXPECT_DEATH(ovix_frame_shift(list), assertion("frame"));
    EXPECT_DEATH(ovix_frame_pop(list), assertion("list[0]"));
}

// ---- Pool ----

TEST(FramePool, ReferenceCounts) {
    Log log;
    Encoder h = make_encoder(EncoderOptions(), &log);
    // The pool is empty, so a new frame is created. It comes out with a count of 1, the caller
    // being its first user.
    ovix_frame *a = ovix_frame_pop_unused(h.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->i_reference_count, 1);
    EXPECT_EQ(a->i_frame, -1);
    ovix_frame *b = ovix_frame_pop_unused(h.get());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);

    ovix_frame_push_unused(h.get(), a);
    EXPECT_EQ(a->i_reference_count, 0);
    EXPECT_EQ(h->stream->frames.unused[0], a);
    // A second user brings the count to 2. The first push lowers it to 1 and leaves the frame out
    // of the pool; the second brings it to 0 and lists it.
    b->i_reference_count++;
    ovix_frame_push_unused(h.get(), b);
    EXPECT_EQ(b->i_reference_count, 1);
    EXPECT_EQ(h->stream->frames.unused[1], nullptr) << "a frame still in use stays out of the pool";
    ovix_frame_push_unused(h.get(), b);
    EXPECT_EQ(h->stream->frames.unused[1], b);

    // The frame given back last comes out first, as it was left.
    b->i_frame = 42;
    EXPECT_EQ(ovix_frame_pop_unused(h.get()), b);
    EXPECT_EQ(b->i_reference_count, 1);
    EXPECT_EQ(b->i_frame, 42);
    EXPECT_EQ(h->stream->frames.unused[1], nullptr);
    EXPECT_EQ(ovix_frame_pop_unused(h.get()), a);
    EXPECT_EQ(h->stream->frames.unused[0], nullptr);
    // Both frames were popped again and belong to the test, and the encoder's deleter would not
    // release them.
    ovix_frame_delete(a);
    ovix_frame_delete(b);
}

// A frame's half-resolution planes come with the picture imported into it and leave when the frame
// goes back to the pool, so that the frames that are only reconstructed carry none; they are
// rebuilt in place. A refused picture brings none.
TEST(FramePool, HalfResolutionPlanesComeWithAPicture) {
    Log log;
    EncoderOptions o;
    o.b_have_lowres = 1;
    Encoder h = make_encoder(o, &log);
    // One block of 48x32 samples serves as the source of all three planes. Chroma reads just 24x16
    // samples from it with the same stride, so it is large enough.
    std::vector<uint8_t> mem(o.width * o.height, 7);
    ovix_picture pic{};
    for (int k = 0; k < 3; k++) {
        pic.img.plane[k] = mem.data();
        pic.img.i_stride[k] = o.width;
    }
    auto has_planes = [](const ovix_frame *f) {
        for (int k = 0; k < 4; k++)
            if (!f->lowres[k] || !f->buffer_lowres[k])
                return false;
        return true;
    };

    ovix_frame *f = ovix_frame_pop_unused(h.get());
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(has_planes(f));
    pic.img.i_csp = 0;
    EXPECT_EQ(ovix_frame_copy_picture(h.get(), f, &pic), -1);
    EXPECT_EQ(f->buffer_lowres[0], nullptr) << "a refused picture brings no planes";
    pic.img.i_csp = OVIX_CSP_I420;
    ASSERT_EQ(ovix_frame_copy_picture(h.get(), f, &pic), 0);
    ASSERT_TRUE(has_planes(f));
    void *buffer = f->buffer_lowres[0];
    ASSERT_EQ(ovix_frame_init_lowres(h.get(), f), 0);
    EXPECT_EQ(f->buffer_lowres[0], buffer) << "rebuilt in place";
    // The mean of four equal samples is the sample itself: (4 * 7 + 2) >> 2 = 7.
    EXPECT_EQ(f->lowres[0][0], 7);

    // Held by another user it keeps them; back in the pool it has none. The planes it gave up
    // are the next picture's, in whichever frame, rather than allocated again.
    f->i_reference_count++;
    ovix_frame_push_unused(h.get(), f);
    EXPECT_TRUE(has_planes(f));
    void *given_up[4];
    // The pointers must be saved before the second push, which takes the planes away from f.
    std::copy(f->buffer_lowres, f->buffer_lowres + 4, given_up);
    ovix_frame_push_unused(h.get(), f);
    EXPECT_FALSE(has_planes(f));
    Frame other(ovix_frame_new(h.get()));
    ASSERT_TRUE(other);
    ASSERT_EQ(ovix_frame_copy_picture(h.get(), other.get(), &pic), 0);
    EXPECT_TRUE(std::equal(given_up, given_up + 4, other->buffer_lowres));
    EXPECT_EQ(ovix_frame_pop_unused(h.get()), f);
    // The spare planes went to the other frame, so f has to get a set of its own here.
    ASSERT_EQ(ovix_frame_init_lowres(h.get(), f), 0) << "a frame without a picture gets them too";
    EXPECT_TRUE(has_planes(f));
    // This makes the other frame's planes the spare set again. The following call on f must not
    // take them, since f already has planes.
    ovix_frame_release_lowres(h.get(), other.get());
    EXPECT_EQ(other->buffer_lowres[0], nullptr);
    ASSERT_EQ(ovix_frame_init_lowres(h.get(), f), 0);
    EXPECT_TRUE(has_planes(f)) << "rebuilt in place, the spare left for another";
    // The spare planes belong to no frame, so deleting f and the other frame would not release
    // them.
    ovix_frame_delete_spares(h.get());
    ovix_frame_delete(f);

    // Without the frame-type decision no frame has them.
    o.b_have_lowres = 0;
    Encoder plain = make_encoder(o, &log);
    Frame g(ovix_frame_new(plain.get()));
    ASSERT_TRUE(g);
    ASSERT_EQ(ovix_frame_copy_picture(plain.get(), g.get(), &pic), 0);
    EXPECT_EQ(g->buffer_lowres[0], nullptr);
}

// A reconstruction takes the frame given back last whose half-pel planes were computed, an input
// picture the last one without: otherwise frames change roles, and every frame of the pool ends up
// with resident half-pel pages that only a reference reads. An input that must take such a frame
// gives those pages back to the system (they read as zeros again).
TEST(FramePool, ReconstructionsAndInputsKeepToTheirOwnFrames) {
    Log log;
    EncoderOptions o;
    o.width = 256;
    o.height = 64;
    Encoder h = make_encoder(o, &log);
    ovix_frame *rec = ovix_frame_pop_unused(h.get());
    ovix_frame *in = ovix_frame_pop_unused(h.get());
    ASSERT_TRUE(rec && in);
    // Filtering one row is enough to mark the frame as one whose half-pel planes were computed;
    // the filtered values play no part in this test.
    ovix_frame_filter(h.get(), rec, 0, 1);
    EXPECT_TRUE(rec->b_filtered);
    EXPECT_FALSE(in->b_filtered);

    // Both return orders are tried because simply taking the frame given back last would pass one
    // of them by luck. Each pass ends with both frames popped and a count of 1, so the next pass
    // can push them again.
    for (bool b_rec_last : {false, true}) {
        SCOPED_TRACE(b_rec_last ? "reconstruction given back last" : "input given back last");
        ovix_frame_push_unused(h.get(), b_rec_last ? in : rec);
        ovix_frame_push_unused(h.get(), b_rec_last ? rec : in);
        EXPECT_EQ(ovix_frame_pop_unused_input(h.get()), in);
        EXPECT_EQ(h->stream->frames.unused[0], rec);
        EXPECT_EQ(h->stream->frames.unused[1], nullptr);
        ovix_frame_push_unused(h.get(), in);
        EXPECT_EQ(ovix_frame_pop_unused(h.get()), rec);
        EXPECT_EQ(h->stream->frames.unused[0], in);
        EXPECT_EQ(ovix_frame_pop_unused(h.get()), in) << "any frame rather than a new one";
    }

    // Only a reconstruction in the pool: the input takes it, without its half-pel pages.
    const int64_t area = (int64_t)rec->i_stride[0] * (rec->i_lines[0] + 64);
    uint8_t *half_pel = (uint8_t *)rec->buffer[0] + area;
    // The nonzero fill makes the pages resident and lets zeros read later be told from old
    // contents.
    memset(half_pel, 0xEE, 3 * area);
    ovix_frame_push_unused(h.get(), rec);
    EXPECT_EQ(ovix_frame_pop_unused_input(h.get()), rec);
    EXPECT_FALSE(rec->b_filtered);
    const int64_t zeros = std::count(half_pel, half_pel + 3 * area, 0);
    // Whole pages alone can be given back, and the planes need not start or end on a page
    // boundary. Up to one page at each end may keep its bytes, so of 122880 bytes at least 114688
    // must read as zero.
    EXPECT_GE(zeros, 3 * area - 2 * 4096) << "the half-pel pages stayed";
    ovix_frame_delete(rec);
    ovix_frame_delete(in);
}

TEST(FramePoolDeathTest, MisuseIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Log log;
    Encoder h = make_encoder(EncoderOptions(), &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);

    // A new frame has a count of 0, so giving it back would drop a reference that nobody holds.
    EXPECT_DEATH(ovix_frame_push_unused(h.get(), f.get()), assertion("frame->i_reference_count > 0"));

    // A frame in the pool that still has a user.
    f->i_reference_count = 1;
    h->stream->frames.unused[0] = f.get();
    EXPECT_DEATH(ovix_frame_pop_unused(h.get()), assertion("frame->i_reference_count == 0"));
    // The failed pop happened in the child process, so the entry planted by hand is still here and
    // has to be removed.
    h->stream->frames.unused[0] = nullptr;

    // The pool's last slot filled.
    const int n = (int)(sizeof(h->stream->frames.unused) / sizeof(*h->stream->frames.unused));
    // One slot is left free for f. If f took it, the list would lose the null pointer that ends
    // it, and that is what the assertion guards against.
    std::vector<ovix_frame> fillers(n);
    for (int i = 0; i < n - 1; i++)
        h->stream->frames.unused[i] = &fillers[i];
    f->i_reference_count = 1;
    // The expected text has to agree character for character with what the assertion prints, where
    // the null pointer appears as ((void *)0).
    EXPECT_DEATH(ovix_frame_push_unused(h.get(), f.get()),
                 assertion("h->frames.unused[ sizeof(h->frames.unused) / sizeof(*h->frames.unused) - 1 ] == "
                           "((void *)0)"));
    memset(h->stream->frames.unused, 0, sizeof(h->stream->frames.unused));
}

// ---- Picture import ----

uint8_t pattern(int plane, int x, int y) {
    // Neighbouring columns differ by 3, rows by 11 and planes by 70, so swapped planes, shifted
    // rows or a wrong stride change the values. pattern(1, 2, 3) is 70 + 6 + 33 = 109, and the
    // same place in plane 2 holds 179. Larger sums wrap at 256.
    return (uint8_t)(plane * 70 + 3 * x + 11 * y);
}

TEST(FrameImport, I420Yv12AndFlipped) {
    Log log;
    EncoderOptions o;
    o.width = 40;
    o.height = 20;
    Encoder h = make_encoder(o, &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);

    const int csps[] = {OVIX_CSP_I420, OVIX_CSP_YV12, OVIX_CSP_I420 | OVIX_CSP_VFLIP,
                        OVIX_CSP_YV12 | OVIX_CSP_VFLIP};
    for (int csp : csps) {
        SCOPED_TRACE(csp);
        // The flip flag is a separate bit outside the colour space mask, so both have to be
        // extracted from the same value.
        const bool yv12 = (csp & OVIX_CSP_MASK) == OVIX_CSP_YV12, flip = csp & OVIX_CSP_VFLIP;
        // Rows wider than the picture; the planes in memory in their layout's order.
        std::vector<uint8_t> mem[3];
        ovix_picture pic{};
        pic.i_type = OVIX_TYPE_P;
        pic.i_qpplus1 = 27;
        pic.i_pts = 1234567890123LL;
        pic.img.i_csp = csp;
        pic.img.i_plane = 3;
        for (int k = 0; k < 3; k++) {
            // The 8 extra bytes per row make the stride differ from the width, so a copy that
            // confuses the two goes wrong from the second row on.
            const int w = o.width >> !!k, ht = o.height >> !!k, stride = w + 8;
            // YV12 stores its chroma planes in the opposite order: frame plane 1 comes from source
            // plane 2 and the other way round, hence 3 - k. Luma stays at 0.
            const int src = yv12 && k ? 3 - k : k;
            mem[src].assign(stride * ht, 0);
            // For a flipped picture the rows are stored bottom up: with 20 luma lines, picture row
            // 0 goes to stored row 19. After the import the frame must hold the same upright
            // picture in all four layouts.
            for (int y = 0; y < ht; y++)
                for (int x = 0; x < w; x++)
                    mem[src][(flip ? ht - 1 - y : y) * stride + x] = pattern(k, x, y);
            pic.img.plane[src] = mem[src].data();
            pic.img.i_stride[src] = stride;
        }
        ASSERT_EQ(ovix_frame_copy_picture(h.get(), f.get(), &pic), 0);
        EXPECT_EQ(f->i_type, OVIX_TYPE_P);
        EXPECT_EQ(f->i_qpplus1, 27);
        EXPECT_EQ(f->i_pts, 1234567890123LL);
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < o.height >> !!k; y++)
                for (int x = 0; x < o.width >> !!k; x++)
                    ASSERT_EQ(f->plane[k][y * f->i_stride[k] + x], pattern(k, x, y))
                        << "plane " << k << " (" << x << ", " << y << ")";
    }
    EXPECT_TRUE(log.text.empty());
}

TEST(FrameImport, OtherColourSpacesAreRefused) {
    Log log;
    Encoder h = make_encoder(EncoderOptions(), &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);
    // The frame is filled with a value the source, all ones, does not contain. Samples and type
    // are checked after the refusals to show that nothing was copied before the colour space was
    // rejected.
    for (int y = 0; y < 32; y++)
        memset(f->plane[0] + y * f->i_stride[0], 0x5a, 48);
    f->i_type = OVIX_TYPE_B;
    std::vector<uint8_t> mem(48 * 32 * 2, 1);
    ovix_picture pic{};
    pic.i_type = OVIX_TYPE_I;
    for (int k = 0; k < 3; k++) {
        pic.img.plane[k] = mem.data();
        pic.img.i_stride[k] = 48;
    }
    // The flip bit does not make an unknown space acceptable. In the last value the extra 2
    // changes the low byte, so it is refused, whereas the high bit alone is accepted further down.
    for (int csp : {2, 2 | OVIX_CSP_VFLIP, 0, 0x0100 | OVIX_CSP_I420 | 2}) {
        pic.img.i_csp = csp;
        log = Log();
        EXPECT_EQ(ovix_frame_copy_picture(h.get(), f.get(), &pic), -1) << csp;
        EXPECT_EQ(log.text, "Arg invalid CSP\n");
        EXPECT_EQ(log.levels, std::vector<int>{OVIX_LOG_ERROR});
    }
    EXPECT_EQ(f->i_type, OVIX_TYPE_B);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 48; x++)
            ASSERT_EQ(f->plane[0][y * f->i_stride[0] + x], 0x5a);
    // Only the low byte names the colour space.
    pic.img.i_csp = 0x0100 | OVIX_CSP_I420;
    EXPECT_EQ(ovix_frame_copy_picture(h.get(), f.get(), &pic), 0);
}

// ---- Padding ----

int clampi(int v, int lo, int hi) {
    // Clamping a coordinate to the plane's range picks the nearest edge sample, which is how the
    // tests below express border padding. It expects lo <= hi.
    return v < lo ? lo : v > hi ? hi : v;
}

// Just the visible picture is written. What lies between it and the whole macroblocks, and the
// borders, is left for the functions under test to fill.
void fill_picture(ovix_frame *f, int width, int height, std::mt19937 &rng) {
    for (int k = 0; k < 3; k++) {
        for (int y = 0; y < height >> !!k; y++)
            for (int x = 0; x < width >> !!k; x++)
                f->plane[k][y * f->i_stride[k] + x] = (uint8_t)rng();
    }
}

TEST(FramePadding, WholeMacroblocksThenBordersRowByRow) {
    struct Case {
        int width, height, b_mbaff;
    };
    // 40x20 needs padding to 48x32, 16x16 has a single row that is first and last at once, 48x48
    // has whole macroblocks and a middle row, and 40x60 grows to 48x64 and is handled in row
    // pairs.
    for (const Case &c : {Case{40, 20, 0}, Case{16, 16, 0}, Case{48, 48, 0}, Case{40, 60, 1}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " mbaff " << c.b_mbaff);
        Log log;
        EncoderOptions o;
        o.width = c.width;
        o.height = c.height;
        o.b_interlaced = c.b_mbaff;
        Encoder h = make_encoder(o, &log);
        // b_interlaced alone gives the frame its taller border; this flag makes the padding work
        // by fields. They are set together because field padding fills 64 lines above and below.
        h->sh.b_mbaff = c.b_mbaff;
        Frame f(ovix_frame_new(h.get()));
        ASSERT_TRUE(f);
        std::mt19937 rng(c.width * 100 + c.height);
        const int area = f->i_stride[0] * (f->i_lines[0] + 2 * (32 << c.b_mbaff));
        // The marker value makes samples that the padding fails to write stand out in the
        // comparison.
        memset(f->buffer[0], 0xEE, area);
        memset(f->buffer[1], 0xEE, area / 4);
        memset(f->buffer[2], 0xEE, area / 4);
        fill_picture(f.get(), c.width, c.height, rng);
        // Keep the picture to compare with.
        std::vector<std::vector<uint8_t>> pic(3);
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < c.height >> !!k; y++)
                for (int x = 0; x < c.width >> !!k; x++)
                    pic[k].push_back(f->plane[k][y * f->i_stride[k] + x]);
        // Expected sample of the picture extended to whole macroblocks. For 40x20 luma, (47, 31)
        // yields the corner sample (39, 19).
        auto picture = [&](int k, int x, int y) {
            const int w = c.width >> !!k, ht = c.height >> !!k;
            return pic[k][clampi(y, 0, ht - 1) * w + clampi(x, 0, w - 1)];
        };

        ovix_frame_expand_border_mod16(h.get(), f.get());
        const int mbw = h->sps->i_mb_width, mbh = h->sps->i_mb_height;
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < (16 * mbh) >> !!k; y++)
                for (int x = 0; x < (16 * mbw) >> !!k; x++)
                    ASSERT_EQ(f->plane[k][y * f->i_stride[k] + x], picture(k, x, y))
                        << "mod16 plane " << k << " (" << x << ", " << y << ")";

        // With b_mbaff the rows go in pairs: 4 rows give calls at mb_y 0 and 2, and the second is
        // the last, since 2 + 2 >= 4. That flag is what brings the lower border.
        const int step = 1 + c.b_mbaff;
        for (int mb_y = 0; mb_y < mbh; mb_y += step)
            ovix_frame_expand_border(h.get(), f.get(), mb_y, mb_y + step >= mbh);
        for (int k = 0; k < 3; k++) {
            const int pad = 32 >> !!k, w = (16 * mbw) >> !!k, lines = (16 * mbh) >> !!k;
            const int padv = pad << c.b_mbaff;
            for (int y = -padv; y < lines + padv; y++) {
                // Lines outside repeat the nearest line of the same field.
                int sy = clampi(y, 0, lines - 1);
                if (c.b_mbaff && (y < 0 || y >= lines))
                    sy = (y < 0 ? 0 : lines - 2) + (y & 1);
                for (int x = -pad; x < w + pad; x++)
                    ASSERT_EQ(f->plane[k][y * f->i_stride[k] + x],
                              f->plane[k][sy * f->i_stride[k] + clampi(x, 0, w - 1)])
                        << "plane " << k << " (" << x << ", " << y << ")";
            }
            // The inside is the padded picture.
            for (int y = 0; y < lines; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(f->plane[k][y * f->i_stride[k] + x], picture(k, x, y));
        }
    }
}

TEST(FramePadding, HalfPelPlanesRowByRow) {
    Log log;
    EncoderOptions o;
    o.width = 48;
    o.height = 48;
    Encoder h = make_encoder(o, &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);
    const int S = f->i_stride[0], W = 48, L = 48;
    std::mt19937 rng(3);
    // Values exist from column -4 to W + 3 and line -8 to L + 7, as the row filter leaves them.
    for (int k = 1; k < 4; k++) {
        // Stepping back 32 lines and 32 columns reaches the start of this half-pel plane with its
        // borders, and S * (L + 64) covers exactly that plane.
        memset(f->filtered[k] - 32 * S - 32, 0xEE, S * (L + 64));
        for (int y = -8; y < L + 8; y++)
            for (int x = -4; x < W + 4; x++)
                f->filtered[k][y * S + x] = (uint8_t)rng();
    }
    // The border continues from the outermost computed values, not from the picture's edge:
    // columns -32 to -5 repeat column -4, and lines above -8 repeat line -8.
    for (int mb_y = 0; mb_y < 3; mb_y++)
        ovix_frame_expand_border_filtered(h.get(), f.get(), mb_y, mb_y == 2);
    for (int k = 1; k < 4; k++)
        for (int y = -32; y < L + 32; y++)
            for (int x = -32; x < W + 32; x++)
                ASSERT_EQ(f->filtered[k][y * S + x],
                          f->filtered[k][clampi(y, -8, L + 7) * S + clampi(x, -4, W + 3)])
                    << "plane " << k << " (" << x << ", " << y << ")";
}

// ---- Half-resolution planes ----

TEST(FrameLowres, PhasesLastColumnLastLineAndBorders) {
    Log log;
    EncoderOptions o;
    o.width = 40;
    o.height = 36;
    o.b_have_lowres = 1;
    Encoder h = make_encoder(o, &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);
    std::mt19937 rng(11);
    fill_picture(f.get(), o.width, o.height, rng);
    // The half-resolution planes cover whole macroblocks: 40x36 is padded to 48x48, which gives
    // 24x24. Without this call they would be computed from samples that were never set.
    ovix_frame_expand_border_mod16(h.get(), f.get());
    // None of these values is -1, so an entry that the call forgets to reset shows up below.
    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            f->i_cost_est[i][j] = 1000 + i * 18 + j;

    ovix_frame_init_lowres(h.get(), f.get());

    const int S = f->i_stride[0], W2 = f->i_width_lowres, L2 = f->i_lines_lowres, S2 = f->i_stride_lowres;
    ASSERT_EQ(W2, 24);
    ASSERT_EQ(L2, 24);
    auto Y = [&](int r, int c) { return (int)f->plane[0][r * S + c]; };
    for (int k = 0; k < 4; k++) {
        // The low bit of k is the horizontal phase and the next one the vertical phase, each a
        // shift of one luma sample.
        const int dx = k & 1, dy = k >> 1;
        for (int y = 0; y < L2; y++)
            for (int x = 0; x < W2; x++) {
                // Half-resolution sample of phase (dx, dy): the mean of the 2x2 block whose top-left
                // luma sample is (2x + dx, 2y + dy); where that block would leave the picture on
                // the right, the mean of its left column; the last line repeats the one above.
                const int r = 2 * std::min(y, L2 - 2) + dy, col = 2 * x + dx;
                // For the last line, y = 23, min() gives 22, so r is 44 + dy and the block stays
                // inside the 48 lines. At x = 23 with dx = 1 the column is 47, and column 48 lies
                // outside, so two samples are averaged instead of four.
                int want;
                if (dx && x == W2 - 1)
                    want = (Y(r, col) + Y(r + 1, col) + 1) >> 1;
                else
                    want = (Y(r, col) + Y(r, col + 1) + Y(r + 1, col) + Y(r + 1, col + 1) + 2) >> 2;
                ASSERT_EQ(f->lowres[k][y * S2 + x], want) << "plane " << k << " (" << x << ", " << y << ")";
            }
        for (int y = -32; y < L2 + 32; y++)
            for (int x = -32; x < W2 + 32; x++)
                ASSERT_EQ(f->lowres[k][y * S2 + x],
                          f->lowres[k][clampi(y, 0, L2 - 1) * S2 + clampi(x, 0, W2 - 1)])
                    << "border of plane " << k << " (" << x << ", " << y << ")";
    }
    // Every cached cost is stale, including the last rows and columns of the cache.
    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            EXPECT_EQ(f->i_cost_est[i][j], -1) << i << " " << j;
}

// ---- Half-pel planes and integral image ----

int six_tap(const uint8_t *p, int step) {
    // Value halfway between p[0] and p[step], not yet scaled. The weights add up to 32, so flat
    // samples of 10 give 320 and (320 + 16) >> 5 = 10. A step of 1 filters along the row and the
    // stride filters down the column; samples from -2 to +3 steps are read.
    return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}
// The negative weights let the filter overshoot near sharp edges, below 0 or above 255, so the
// result is clipped before it is compared.
int clip_pixel(int v) {
    return clampi(v, 0, 255);
}

TEST(FrameFilter, HalfPelPlanesAndIntegralImageRowByRow) {
    Log log;
    EncoderOptions o;
    o.width = 48;
    o.height = 48;
    o.b_have_integral = 1;
    Encoder h = make_encoder(o, &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);
    ASSERT_NE(f->integral, nullptr);
    std::mt19937 rng(21);
    fill_picture(f.get(), o.width, o.height, rng);
    const int S = f->i_stride[0], W = 48, L = 48, rows = 3;
    // The encoder's order for a reference frame, row by row.
    for (int mb_y = 0; mb_y < rows; mb_y++) {
        const int b_end = mb_y == rows - 1;
        // The order matters: the filter reads past the picture's edge, column -4 needing samples
        // from column -6 on, so the luma border must exist first. The half-pel planes can be
        // extended once their values have been computed.
        ovix_frame_expand_border(h.get(), f.get(), mb_y, b_end);
        ovix_frame_filter(h.get(), f.get(), mb_y, b_end);
        ovix_frame_expand_border_filtered(h.get(), f.get(), mb_y, b_end);
    }

    const uint8_t *Y = f->plane[0];
    for (int y = -8; y < L + 8; y++)
        for (int x = -4; x < W + 4; x++) {
            const uint8_t *p = Y + y * S + x;
            int v[6];
            for (int i = 0; i < 6; i++)
                v[i] = six_tap(p + i - 2, S);
            // The centre position filters six neighbouring columns vertically and then the six
            // unscaled results horizontally. The weights multiply to 32 * 32 = 1024, so one
            // rounding with 512 and a shift by 10 is applied at the end; rounding in between could
            // change the result.
            const int centre = v[0] - 5 * v[1] + 20 * v[2] + 20 * v[3] - 5 * v[4] + v[5];
            ASSERT_EQ(f->filtered[1][y * S + x], clip_pixel((six_tap(p, 1) + 16) >> 5)) << x << ", " << y;
            ASSERT_EQ(f->filtered[2][y * S + x], clip_pixel((six_tap(p, S) + 16) >> 5)) << x << ", " << y;
            ASSERT_EQ(f->filtered[3][y * S + x], clip_pixel((centre + 512) >> 10)) << x << ", " << y;
        }
    for (int k = 1; k < 4; k++)
        for (int y = -32; y < L + 32; y++)
            for (int x = -32; x < W + 32; x++)
                ASSERT_EQ(f->filtered[k][y * S + x],
                          f->filtered[k][clampi(y, -8, L + 7) * S + clampi(x, -4, W + 3)]);

    const uint16_t *sum8 = f->integral;
    // The 4x4 sums follow the 8x8 sums after one bordered plane, here 112 * 112 = 12544 elements
    // further on.
    const uint16_t *sum4 = f->integral + S * (L + 64);
    for (int r = -30; r <= L + 24; r++)
        for (int c = -31; c <= S - 41; c++) {
            int s4 = 0, s8 = 0;
            for (int dy = 0; dy < 8; dy++)
                for (int dx = 0; dx < 8; dx++) {
                    s8 += Y[(r + dy) * S + c + dx];
                    // The 4x4 sum shares its top-left corner with the 8x8 block.
                    s4 += dy < 4 && dx < 4 ? Y[(r + dy) * S + c + dx] : 0;
                }
            ASSERT_EQ(sum8[r * S + c], s8) << "8x8 at (" << c << ", " << r << ")";
            ASSERT_EQ(sum4[r * S + c], s4) << "4x4 at (" << c << ", " << r << ")";
        }
}

// ---- Row progress and the size estimate ----

TEST(FrameProgress, WaiterWakesWhenTheCountReachesItsTarget) {
    Log log;
    Encoder h = make_encoder(EncoderOptions(), &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);
    std::atomic<int> woke{0};
    std::thread waiter([&] {
        // The wait is for a line count, not for a single signal: the 16 published first must not
        // release it.
        ovix_frame_cond_wait(f.get(), 32);
        woke = 1;
    });
    ovix_frame_cond_broadcast(f.get(), 16);
    // The pause gives a wrongly released waiter time to show itself. Should the thread start late,
    // the check still holds, because the count is stored in the frame and a late waiter compares
    // against it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woke, 0) << "16 lines are not 32";
    ovix_frame_cond_broadcast(f.get(), 32);
    // Joining is the real proof of the wake-up; a lost broadcast would leave the test hanging
    // here.
    waiter.join();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(f->i_lines_completed, 32);

    // Enough lines: no wait. A publication may lower the count.
    ovix_frame_cond_wait(f.get(), 20);
    // The new value replaces the count even though 8 is less than the 32 published before.
    ovix_frame_cond_broadcast(f.get(), 8);
    EXPECT_EQ(f->i_lines_completed, 8);
}

TEST(FrameProgress, SizeEstimateUnderTheFramesLock) {
    Log log;
    Encoder h = make_encoder(EncoderOptions(), &log);
    Frame f(ovix_frame_new(h.get()));
    ASSERT_TRUE(f);
    EXPECT_EQ(ovix_frame_size_estimated_get(f.get()), 0);
    ovix_frame_size_estimated_set(f.get(), 123456);
    EXPECT_EQ(ovix_frame_size_estimated_get(f.get()), 123456);
    ovix_frame_size_estimated_set(f.get(), -7);
    EXPECT_EQ(ovix_frame_size_estimated_get(f.get()), -7);

    std::atomic<int> done{0};
    // Holding the mutex here forces the writer to block inside the setter, so done stays 0 as long
    // as the setter takes this lock.
    pthread_mutex_lock(&f->mutex);
    std::thread writer([&] {
        ovix_frame_size_estimated_set(f.get(), 99);
        done = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done, 0) << "the writer must wait for the frame's lock";
    // The unlock has to come before the join, since the writer cannot finish without the mutex and
    // the join would never return.
    pthread_mutex_unlock(&f->mutex);
    writer.join();
    EXPECT_EQ(ovix_frame_size_estimated_get(f.get()), 99);
}

}  // namespace
