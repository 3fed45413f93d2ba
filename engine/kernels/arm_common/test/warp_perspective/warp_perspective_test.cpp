// The AArch64 perspective warp's frame: registration, routing and the
// failure table, tile geometry and task numbering, the tile map against
// the plain model (tie rules, NaN, W = 0, saturation), mat_idx, and every
// one of the 120 dispatch combinations either sampling or refused with the
// destination untouched.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arm_common/warp_perspective.h"
#include "dnn/dispatcher.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "fallback/warp_perspective.h"
#include "support/elemwise_tester.h"
#include "support/image_env.h"
#include "warp_perspective/warp_perspective_model.h"

namespace {

using namespace elemwise_test;
using dnn::aarch64::WarpPerspectiveImpl;
using dnn::aarch64::WarpPerspectiveTile;
using warp_model::BMode;
using warp_model::IMode;
using Format = dnn::param::WarpPerspective::Format;

// dtype_of takes the enum, and these three helpers keep the tensor declarations below short.
// Matrices are Float32 and index tensors Int32 except where a test wants the type refused.
DType u8() { return dtype_of(DTypeEnum::Uint8); }
DType f32() { return dtype_of(DTypeEnum::Float32); }
DType i32() { return dtype_of(DTypeEnum::Int32); }

// Writes nine floats, 9 x 4 = 36 bytes, as matrix i of a packed {n, 3, 3} tensor. m must point to
// nine values, and i must be below n because nothing here checks it.
void set_mat(Tensor& mat, size_t i, const float* m) { std::memcpy(&mat.at<float>(i * 9), m, 36); }

// A CPU handle whose dispatcher records each multi-index dispatch and runs
// only the indices asked for (all of them when none are).
class RecordingDispatcher final : public dnn::CpuDispatcher {
public:
    // Empty means every index runs. An index at or above the dispatched parallelism is skipped, so
    // one list can stay set across dispatches of different sizes.
    std::vector<size_t> run_only;
    // Gains one entry per multi-index dispatch, even one of zero tasks, and is not cleared between
    // calls. Tests therefore compare its size before and after a call, look at back(), or expect
    // it to be empty.
    std::vector<size_t> parallelisms;
    void dispatch(Task&& task) override { task(); }
    // Records the parallelism before any task runs, so a test sees the full task count even when
    // run_only lets just one or two through. Tasks run inline on the calling thread, with thread
    // id 0.
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        parallelisms.push_back(parallelism);
        if (run_only.empty()) {
            for (size_t i = 0; i < parallelism; ++i) task(i, 0);
            return;
        }
        for (size_t i : run_only)
            if (i < parallelism) task(i, 0);
    }
    // Both dispatch overloads finish their work before returning, so there is nothing to wait for.
    void sync() override {}
    size_t nr_threads() override { return 1; }
};

// Owns the dispatcher, the device, the computing handle and the dnn handle. The member order
// matters: each initializer uses members declared above it.
struct RecordingEnv {
    std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
    dnn::DeviceHandle* device = dnn::create_cpu_device_handle();
    dnn::ComputingHandle* computing =
            dnn::create_computing_handle_with_dispatcher(device, dispatcher, 0);
    std::unique_ptr<dnn::Handle> handle = dnn::Handle::make(computing, 0);
    ~RecordingEnv() {
        // Members are destroyed only after the destructor body, so without this reset the dnn
        // handle would outlive the computing handle it was made from. Teardown runs in the reverse
        // order of construction.
        handle.reset();
        dnn::destroy_computing_handle(computing);
        dnn::destroy_device_handle(device);
    }
};

// The parameters of one warp, kept an aggregate so tests can write {im, bm} and leave the rest at
// its default. The format defaults to NHWC here, while a new operator starts at NCHW, so run
// copies every field over.
struct Call {
    IMode imode = IMode::LINEAR;
    BMode bmode = BMode::REPLICATE;
    Format format = Format::NHWC;
    float border_value = 0;
};

// Runs one exec on a fresh operator and returns the error text, empty on success. A null idx
// becomes an empty TensorRef, meaning no index tensor. The workspace is 0 bytes unless given,
// which the NHWC calls accept and an NCHW call refuses.
std::string run(dnn::Handle* h, Tensor& src, Tensor& mat, Tensor* idx, Tensor& dst,
                const Call& c = {}, size_t workspace = 0) {
    WarpPerspectiveImpl opr(h);
    opr.param().imode = c.imode;
    opr.param().bmode = c.bmode;
    opr.param().format = c.format;
    opr.param().border_value = c.border_value;
    std::vector<unsigned char> ws(workspace);
    return error_of([&] {
        opr.exec(src.ref(), mat.ref(), idx ? idx->ref() : dnn::TensorRef(), dst.ref(),
                 {ws.data(), ws.size()});
    });
}

// Calls the tile planner directly, past the routing in exec, to reach guards for inputs that exec
// would hand elsewhere. c.format is not used on this path.
std::string plan(dnn::Handle* h, Tensor& src, Tensor& mat, dnn::TensorRef idx, Tensor& dst,
                 const Call& c = {}) {
    return error_of([&] {
        dnn::aarch64::dispatch_warp_perspective_tiles(src.ref(), mat.ref(), idx, dst.ref(),
                                                      c.border_value, c.bmode, c.imode, h);
    });
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Row-major, like every matrix here. Its W is 1 + 0.001 x - 0.0006 y, which stays above 0.71 over
// a 640 x 480 output, so this matrix brings no horizon into the tests that use it.
const float kNearIdentity[9] = {1.02f, 0.05f, -1.5f, -0.04f, 0.97f, 0.75f, 1e-3f, -6e-4f, 1.f};

// Registration has to come first, then the operator is made through the generic slot. The
// dynamic_cast shows that the slot yields the AArch64 class, and the rest pins the parameters an
// untouched operator starts with.
TEST(Aarch64WarpPerspective, RegisteredInTheSlot) {
    engine::register_dnn_operators();
    auto h = dnn::inplace_cpu_handle(0);
    auto opr = h->create_operator<dnn::WarpPerspective>();
    ASSERT_NE(dynamic_cast<WarpPerspectiveImpl*>(opr.get()), nullptr);
    EXPECT_EQ(opr->param().imode, IMode::LINEAR);
    EXPECT_EQ(opr->param().bmode, BMode::REPLICATE);
    // Tests that build an operator by hand must set NHWC themselves, since this default would send
    // them down another route.
    EXPECT_EQ(opr->param().format, Format::NCHW);
    EXPECT_EQ(opr->param().border_value, 0.f);
    EXPECT_FALSE(opr->is_thread_safe());
}

TEST(Aarch64WarpPerspective, TileGeometry) {
    struct Case {
        size_t oh, ow, tiles, tw, th, last_bw, last_bh;
    };
    // A tile is normally 64 x 16, and a short or narrow image trades one side for the other within
    // 1024 pixels. For 3 x 2000 the width is 1024 / 3 = 341, which gives 6 tiles, the last 2000 -
    // 5 x 341 = 295 wide. For 17 x 65 a 2 x 2 grid leaves a last tile of a single pixel.
    for (Case c : {Case{480, 640, 300, 64, 16, 64, 16}, Case{4, 1000, 4, 256, 4, 232, 4},
                   Case{3, 2000, 6, 341, 3, 295, 3}, Case{100, 10, 1, 10, 100, 10, 100},
                   Case{17, 65, 4, 64, 16, 1, 1}, Case{1, 1, 1, 1, 1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.oh << "x" << c.ow);
        ASSERT_EQ(dnn::aarch64::warp_perspective_tiles_per_image(c.oh, c.ow), c.tiles);
        WarpPerspectiveTile first = dnn::aarch64::warp_perspective_tile_at(c.oh, c.ow, 0);
        EXPECT_EQ(first.bw, c.tw);
        EXPECT_EQ(first.bh, c.th);
        WarpPerspectiveTile last = dnn::aarch64::warp_perspective_tile_at(c.oh, c.ow, c.tiles - 1);
        EXPECT_EQ(last.bw, c.last_bw);
        EXPECT_EQ(last.bh, c.last_bh);
        // the tiles cover the image once, none above 1024 pixels
        std::vector<int> hits(c.oh * c.ow, 0);
        for (size_t t = 0; t < c.tiles; ++t) {
            WarpPerspectiveTile tile = dnn::aarch64::warp_perspective_tile_at(c.oh, c.ow, t);
            EXPECT_LE(tile.bw * tile.bh, 1024u);
            for (size_t y = tile.y0; y < tile.y0 + tile.bh; ++y)
                for (size_t x = tile.x0; x < tile.x0 + tile.bw; ++x) ++hits[y * c.ow + x];
        }
        // Counting the pixels hit exactly once catches both faults in one check: a gap leaves a 0
        // and an overlap leaves a 2.
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), long(hits.size()));
    }
    // An empty image has no tiles, whichever side is zero, so the count is 0 and not an error.
    EXPECT_EQ(dnn::aarch64::warp_perspective_tiles_per_image(0, 5), 0u);
    EXPECT_EQ(dnn::aarch64::warp_perspective_tiles_per_image(5, 0), 0u);
}

// Two 480 x 640 images make 600 tasks; task 301 is image 1, tile 1: rows
// 0-15, columns 64-127, and it writes nothing else.
TEST(Aarch64WarpPerspective, TaskNumbering) {
    RecordingEnv env;
    // Tasks number the tiles image after image: 480 x 640 has 300 tiles, so 301 = 1 x 300 + 1.
    env.dispatcher->run_only = {301};
    Tensor src({2, 40, 50, 1}, u8()), dst({2, 480, 640, 1}, u8()), mat({2, 3, 3}, f32());
    // With a constant source and a replicated border every sampled pixel is 7 wherever the matrix
    // points, so the check below depends only on which pixels were written.
    std::fill(src.bytes.begin(), src.bytes.end(), 7);
    set_mat(mat, 0, kNearIdentity);
    set_mat(mat, 1, kNearIdentity);
    ASSERT_EQ(run(env.handle.get(), src, mat, nullptr, dst), "");
    // One dispatch covers both images. A dispatch per image would show here as two entries of 300.
    ASSERT_EQ(env.dispatcher->parallelisms, std::vector<size_t>{600});
    for (size_t n = 0; n < 2; ++n)
        for (size_t y = 0; y < 480; ++y)
            for (size_t x = 0; x < 640; ++x) {
                bool mine = n == 1 && y < 16 && x >= 64 && x < 128;
                // dst was not filled by this test, so a pixel outside the tile must still hold the
                // kSentinel that the tensor starts with.
                ASSERT_EQ(dst.bytes[(n * 480 + y) * 640 + x], mine ? 7 : kSentinel)
                        << n << " " << y << " " << x;
            }
    // no output image: no task, and no failure
    Tensor s1({1, 4, 4, 1}, u8()), d0({0, 8, 8, 1}, u8()), m0({0, 3, 3}, f32());
    EXPECT_EQ(plan(env.handle.get(), s1, m0, {}, d0), "");
    // The planner still dispatches, with parallelism 0, so the last entry is a new 0 rather than
    // the 600 from above.
    EXPECT_EQ(env.dispatcher->parallelisms.back(), 0u);
}

// The tile map against the plain frame over tile widths around the groups
// of four, offsets, both scales and matrices with horizons, far and
// non-finite positions; the maps' spare entries stay untouched.
TEST(Aarch64WarpPerspective, MapMatchesModel) {
    // A fixed seed, so a failing matrix comes back on every run.
    std::mt19937 rng(3);
    // d perturbs the affine terms and p the perspective ones. At column 1023 a p of 0.004 adds
    // about 4 to W, so the random matrices can also cross a horizon in the widest tile.
    std::uniform_real_distribution<float> d(-0.3f, 0.3f), p(-4e-3f, 4e-3f);
    // Besides ordinary positions, the list forces the special branches of the model. The all-zero
    // matrix gives W = 0 at every pixel, so the scale becomes 0. NAN in the X row gives 0 in
    // groups but INT32_MAX in the tail, and INFINITY in the Y row clamps to the int32 limit before
    // it saturates to 32767.
    std::vector<std::vector<float>> mats = {
            {1, 0, 0, 0, 1, 0, 0, 0, 1},
            {0.5f, 0, 0.25f, 0, 0.5f, -0.25f, 0, 0, 1},        // exact halves
            {1.f / 64, 0, 0, 0, -1.f / 64, 0, 0, 0, 1},        // halves of 1/32 steps
            {1, 0.5f, -3, 0, 1, 0, -0.03f, 0.02f, 0.4f},       // W changes sign
            {1, 0, 0, 0, 1, 0, 0.05f, 0, -1},                  // W = 0 at x = 20
            {3e9f, 0, 0, 0, -3e9f, 7, 0, 0, 1},                // beyond 32 bits
            {1, 0, NAN, 0, 1, 0, 0, 0, 1},
            {1, 0, 0, 0, 1, INFINITY, 0, 0, 1},
            {0, 0, 0, 0, 0, 0, 0, 0, 0},
            {0, 0x1p-49f, 2.515625f, 0, 0, 0, 0x3p-53f, -0x1p-52f, 1}};
    for (int k = 0; k < 6; ++k)
        mats.push_back({1 + d(rng), d(rng), 40 * d(rng), d(rng), 1 + d(rng), 40 * d(rng), p(rng),
                        p(rng), 1 + d(rng)});
    struct Shape {
        size_t x0, y0, bw, bh;
    };
    // Widths 1 and 3 have no group, 4 and 8 no tail, and 5, 7, 9 and 13 have both. Groups are
    // counted from the tile's own left edge, not the image's, which the offsets 3, 5 and 7
    // exercise: a tile of width 4 at x0 = 5 is still one whole group.
    for (Shape s : {Shape{0, 0, 1, 1}, Shape{0, 0, 3, 2}, Shape{5, 1, 4, 3}, Shape{64, 16, 5, 16},
                    Shape{0, 0, 7, 1}, Shape{3, 0, 8, 2}, Shape{0, 9, 9, 5}, Shape{640, 480, 13, 4},
                    Shape{0, 0, 64, 16}, Shape{0, 0, 1024, 1}, Shape{7, 0, 1, 1024}}) {
        WarpPerspectiveTile tile{s.x0, s.y0, s.bw, s.bh};
        // K = 1 asks for whole pixels and no fractions. K = 32 asks for positions in steps of 1/32
        // pixel, split into a pixel (X >> 5) and a fraction (X & 31).
        for (double K : {1.0, 32.0}) {
            for (const auto& m : mats) {
                const size_t n = s.bw * s.bh;
                // Eight spare entries follow the map in each buffer, so a vector store running
                // past the end of a row or of the tile shows up as a changed 0x5A5A.
                std::vector<int16_t> xy(n * 2 + 8, 0x5A5A);
                std::vector<uint16_t> fr(n + 8, 0x5A5A);
                // The map is packed by tile width, not image width: entry r * bw + j, with x and y
                // interleaved in xy. The fraction pointer is null for K = 1.
                dnn::aarch64::warp_perspective_tile_map(m.data(), tile, K, xy.data(),
                                                        K == 1 ? nullptr : fr.data());
                for (size_t r = 0; r < s.bh; ++r)
                    for (size_t j = 0; j < s.bw; ++j) {
                        warp_model::MapEntry e = warp_model::map_entry(m.data(), tile, K, r, j);
                        size_t i = r * s.bw + j;
                        ASSERT_EQ(xy[2 * i], e.sx) << "K " << K << " m " << m[0] << "," << m[2]
                                                   << " tile " << s.bw << "x" << s.bh << " at "
                                                   << r << "," << j;
                        ASSERT_EQ(xy[2 * i + 1], e.sy) << "K " << K << " at " << r << "," << j;
                        if (K != 1) {
                            ASSERT_EQ(fr[i], e.fraction) << r << "," << j;
                        }
                    }
                for (size_t i = 2 * n; i < xy.size(); ++i) ASSERT_EQ(xy[i], 0x5A5A);
                // With K = 1 the fraction buffer was not handed over, so the whole of it must be
                // unchanged, not just the spare entries.
                for (size_t i = K == 1 ? 0 : n; i < fr.size(); ++i) ASSERT_EQ(fr[i], 0x5A5A);
            }
        }
    }
}

// The frame's rules at the points that decide them, by hand.
TEST(Aarch64WarpPerspective, MapEdgeValues) {
    // One-row tiles with expected values worked out by hand, so an error shared by the kernel and
    // the model would still show. Most are 5 wide: columns 0-3 form a group and column 4 is the
    // tail, which puts both rounding rules in one row.
    struct Case {
        const char* what;
        float m[9];
        double K;
        size_t bw;
        // per column of the one-row tile: sx, sy, fraction (when K is 32)
        std::vector<std::vector<int>> want;
        // Only the last case uses row 1. There W0 is 1 - 2^-52, and lane 1's W rounds to exactly
        // 1. Adding 2 m6 makes lane 3's W 1 + 3 x 2^-52, while a direct fuse from column 3 would
        // round to 1 + 4 x 2^-52 and miss the tie.
        size_t y0 = 0;
    };
    const float nan = NAN;
    // 2.515625 x 32 = 80.5 becomes 81 in a group (2 x 32 + 17) and 80 in the tail (2 x 32 + 16).
    // -0.25 x 32 = -8 floors to pixel -1 with fraction 24. A NaN in the tail is INT32_MAX: 32767
    // after saturation, fraction 31 x 32 + 31 = 1023. The fraction comes from the unsaturated
    // position: 40000.3 x 32 rounds to 1280010, whose low five bits are 10.
    std::vector<Case> cases = {
            {"2.5 in groups, then the tail", {0, 0, 2.5f, 0, 0, -2.5f, 0, 0, 1}, 1, 5,
             {{3, -3}, {3, -3}, {3, -3}, {3, -3}, {2, -2}}},
            {"80.5 / 32", {0, 0, 2.515625f, 0, 0, 0, 0, 0, 1}, 32, 5,
             {{2, 0, 17}, {2, 0, 17}, {2, 0, 17}, {2, 0, 17}, {2, 0, 16}}},
            {"a tile 3 wide has no group", {0, 0, 2.5f, 0, 0, 3.5f, 0, 0, 1}, 1, 3,
             {{2, 4}, {2, 4}, {2, 4}}},
            {"-0.25 pixel", {0, 0, -0.25f, 0, 0, 0, 0, 0, 1}, 32, 5,
             {{-1, 0, 24}, {-1, 0, 24}, {-1, 0, 24}, {-1, 0, 24}, {-1, 0, 24}}},
            {"W = 0", {1, 2, 3, 4, 5, 6, 0, 0, 0}, 32, 5,
             {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
            {"NaN", {1, 0, nan, 0, 1, nan, 0, 0, 1}, 32, 5,
             {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {32767, 32767, 1023}}},
            {"NaN, nearest", {1, 0, nan, 0, 1, nan, 0, 0, 1}, 1, 5,
             {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {32767, 32767}}},
            {"beyond int16", {0, 0, 40000.3f, 0, 0, -40000, 0, 0, 1}, 1, 5,
             {{32767, -32768}, {32767, -32768}, {32767, -32768}, {32767, -32768},
              {32767, -32768}}},
            {"beyond int16 after the shift", {0, 0, 40000.3f, 0, 0, -40000, 0, 0, 1}, 32, 1,
             {{32767, -32768, 10}}},
            // on row 1, lane 3 adds 2 m6 to lane 1's W and lands on 80.5
            // exactly, where W fused from column 3 would give 80.5 - 1 ulp
            {"lanes 2 and 3 add to lanes 0 and 1",
             {0, 0x1p-49f, 2.515625f, 0, 0, 0, 0x3p-53f, -0x1p-52f, 1}, 32, 5,
             {{2, 0, 17}, {2, 0, 17}, {2, 0, 17}, {2, 0, 17}, {2, 0, 16}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WarpPerspectiveTile tile{0, c.y0, c.bw, 1};
        std::vector<int16_t> xy(c.bw * 2);
        std::vector<uint16_t> fr(c.bw);
        dnn::aarch64::warp_perspective_tile_map(c.m, tile, c.K, xy.data(),
                                                c.K == 1 ? nullptr : fr.data());
        for (size_t j = 0; j < c.bw; ++j) {
            EXPECT_EQ(xy[2 * j], c.want[j][0]) << "column " << j;
            EXPECT_EQ(xy[2 * j + 1], c.want[j][1]) << "column " << j;
            if (c.K != 1) {
                EXPECT_EQ(fr[j], c.want[j][2]) << "column " << j;
            }
        }
    }
}

// mat_idx: a negative entry fails (printed unsigned) before anything is
// written; [1, 0] warps source 1 with matrix 0 and source 0 with matrix 1.
TEST(Aarch64WarpPerspective, MatIdx) {
    image_test::CpuEnv env;
    Tensor src({2, 9, 11, 3}, u8()), mat({2, 3, 3}, f32()), idx({2}, i32());
    fill_random(src, 5);
    const float m1[9] = {0.9f, 0.1f, 1.5f, -0.1f, 1.1f, -0.5f, 2e-3f, 1e-3f, 1.f};
    set_mat(mat, 0, kNearIdentity);
    set_mat(mat, 1, m1);
    idx.at<int32_t>(0) = -1;
    idx.at<int32_t>(1) = 0;
    Tensor dst({2, 10, 12, 3}, u8());
    // The two bad indices meet different checks: -1 turns into a huge unsigned number here, while
    // 2, the first index past the two sources, gets another message below.
    EXPECT_TRUE(has(run(env.handle(), src, mat, &idx, dst),
                    "mat_idx out of bound: mat_idx[0]=18446744073709551615 src_batch=2"));
    EXPECT_TRUE(untouched(dst));
    idx.at<int32_t>(0) = 2;
    EXPECT_TRUE(has(run(env.handle(), src, mat, &idx, dst), "src_id < src.layout.shape[0]"));
    EXPECT_TRUE(untouched(dst));
    idx.at<int32_t>(0) = 1;
    ASSERT_EQ(run(env.handle(), src, mat, &idx, dst), "");
    for (size_t n = 0; n < 2; ++n) {
        // idx is [1, 0], so output n reads source 1 - n, which starts 9 x 11 x 3 bytes per image
        // into the data. The matrix is chosen by the output index n, not by the source index.
        const uint8_t* s = src.bytes.data() + (1 - n) * 9 * 11 * 3;
        std::vector<uint8_t> want = warp_model::warp_image<uint8_t>(
                {9, 11, 3, s}, &mat.at<float>(n * 9), 10, 12, BMode::REPLICATE, 0);
        ASSERT_EQ(0, std::memcmp(dst.bytes.data() + n * want.size(), want.data(), want.size()))
                << "image " << n;
    }
}

// Destinations of more than 2^31 and 2^32 pixels, mapped but not backed:
// the middle and last tiles, run alone, hold the model's values and leave
// the pixels beside them alone.
TEST(Aarch64WarpPerspective, DestinationsOfGigapixels) {
    RecordingEnv env;
    // The steps are tiny so that billions of columns still land in the 11 x 9 source: at column
    // 2^32, X is about 4.3 + 3.3 = 7.6 before the division by W. Down 2^31 rows the 0.001 term
    // takes X to about two million instead, so the tall case tests the border value.
    const float m[9] = {1e-9f, 0.001f, 3.3f, 2e-10f, 1e-9f, 4.1f, 1e-12f, 0, 1};
    Tensor mat({1, 3, 3}, f32());
    set_mat(mat, 0, m);
    struct Case {
        size_t oh, ow, c;
        bool is_float;
    };
    const size_t g = size_t(1) << 31;
    // These cases push past 2^31 columns, past 2^31 rows and past 2^32 columns, so a column, row,
    // pixel or byte offset kept in 32 bits would land in the wrong place.
    for (Case k : {Case{1, g + 77, 1, false}, Case{1, g + 77, 3, true}, Case{g + 33, 1, 2, false},
                   Case{3, 2 * g + 5, 1, true}}) {
        SCOPED_TRACE(testing::Message() << k.oh << "x" << k.ow << " c" << k.c);
        DType dt = k.is_float ? f32() : u8();
        Tensor src({1, 9, 11, k.c}, dt);
        fill_random(src, 3);
        TensorLayout dl({1, k.oh, k.ow, k.c}, dt);
        const size_t bytes = dl.total_nr_elems() * dt.size(), es = dt.size();
        // The largest case spans about 48 GiB, so the destination is an anonymous mapping in which
        // only touched pages take memory. A Tensor would need all of it filled. MAP_NORESERVE
        // keeps the kernel from setting swap aside for the full size.
        auto* p = static_cast<unsigned char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                                   -1, 0));
        ASSERT_NE(p, MAP_FAILED);
        const size_t tiles = dnn::aarch64::warp_perspective_tiles_per_image(k.oh, k.ow);
        // One tile just past the middle and the last one. Running every tile would touch, and so
        // back, the whole mapping.
        env.dispatcher->run_only = {tiles / 2 + 1, tiles - 1};
        auto pixel = [&](size_t y, size_t x) { return p + (y * k.ow + x) * k.c * es; };
        // the pixels just before and after each row of a tile in memory
        // that belong to no tile run
        auto beside = [&](const WarpPerspectiveTile& tile, size_t r) {
            std::vector<unsigned char*> v;
            const size_t y = tile.y0 + r;
            // Left of the tile when it does not start at column 0. A tile that does start there
            // has, before its first row, the last pixel of the row above, which is adjacent in
            // memory.
            if (tile.x0 || (r == 0 && y)) v.push_back(pixel(y, tile.x0) - k.c * es);
            // The mirror case: the pixel to the right, or, after the last row of a tile that
            // reaches the right edge, the first pixel of the next row.
            if (tile.x0 + tile.bw < k.ow || (r + 1 == tile.bh && y + 1 < k.oh))
                v.push_back(pixel(y, tile.x0 + tile.bw));
            return v;
        };
        for (size_t t : env.dispatcher->run_only) {
            WarpPerspectiveTile tile = dnn::aarch64::warp_perspective_tile_at(k.oh, k.ow, t);
            // The mapping starts as zeros, so the neighbours need the sentinel written before exec
            // for a stray store to be seen.
            for (size_t r = 0; r < tile.bh; ++r)
                for (unsigned char* q : beside(tile, r)) std::memset(q, kSentinel, k.c * es);
        }
        WarpPerspectiveImpl opr(env.handle.get());
        opr.param().format = Format::NHWC;
        opr.param().bmode = BMode::CONSTANT;
        opr.param().border_value = 7;
        ASSERT_EQ(error_of([&] { opr.exec(src.ref(), mat.ref(), {}, dnn::TensorRef(p, dl), {}); }),
                  "");
        const warp_model::Image si{9, 11, k.c, src.bytes.data()};
        for (size_t t : env.dispatcher->run_only) {
            WarpPerspectiveTile tile = dnn::aarch64::warp_perspective_tile_at(k.oh, k.ow, t);
            for (size_t r = 0; r < tile.bh; ++r) {
                for (unsigned char* q : beside(tile, r))
                    for (size_t b = 0; b < k.c * es; ++b) ASSERT_EQ(q[b], kSentinel) << t << " " << r;
                for (size_t j = 0; j < tile.bw; ++j) {
                    // The model is evaluated pixel by pixel here, since warp_image would allocate
                    // the entire output.
                    auto e = warp_model::map_entry(m, tile, 32.0, r, j);
                    const unsigned char* d = pixel(tile.y0 + r, tile.x0 + j);
                    for (size_t ch = 0; ch < k.c; ++ch) {
                        if (k.is_float)
                            ASSERT_EQ(reinterpret_cast<const float*>(d)[ch],
                                      warp_model::sample_f32(si, e, ch, BMode::CONSTANT, 7));
                        else
                            ASSERT_EQ(d[ch], warp_model::sample_u8(si, e, ch, BMode::CONSTANT, 7));
                    }
                }
            }
        }
        munmap(p, bytes);
    }
    env.dispatcher->run_only.clear();
}

// Each reachable row of the failure table, in exec or in the planner, and
// the cases that exec hands on to the ARM-common and portable path.
TEST(Aarch64WarpPerspective, RoutingAndFailures) {
    RecordingEnv env;
    dnn::Handle* h = env.handle.get();
    Tensor mat({1, 3, 3}, f32());
    set_mat(mat, 0, kNearIdentity);
    Tensor s1({1, 6, 7, 1}, u8()), d1({1, 5, 8, 1}, u8());
    fill_random(s1, 1);
    // exec: workspace, then the index tensor of a format that refuses it
    Tensor sn({1, 1, 6, 7}, f32()), dn({1, 1, 5, 8}, f32());
    fill_random(sn, 2);
    // The default workspace of 0 bytes is too small for NCHW. The same call with the size the
    // operator reports succeeds at the end of this test.
    EXPECT_TRUE(has(run(h, sn, mat, nullptr, dn, {IMode::LINEAR, BMode::REPLICATE, Format::NCHW}),
                    "workspace_in_bytes >= required_workspace_in_bytes"));
    Tensor idx({1}, i32());
    idx.at<int32_t>(0) = 0;
    Tensor s5({1, 5, 1, 5, 4}, f32()), d5({1, 5, 1, 5, 4}, f32());
    EXPECT_TRUE(has(run(h, s5, mat, &idx, d5, {IMode::LINEAR, BMode::REPLICATE, Format::NHWCD4}),
                    "mat_idx not supported for current format"));
    // the planner's rows that exec reaches
    Tensor mi({1, 3, 3}, i32());
    EXPECT_TRUE(has(run(h, s1, mi, nullptr, d1), "attempt to access dtype Int32 as Float32"));
    // Every interpolation mode gets the same border message, LANCZOS4 included, so the border is
    // what gets named whatever the interpolation. Nothing may have been written by then.
    for (BMode bm : {BMode::TRANSPARENT, BMode::ISOLATED})
        for (DType dt : {u8(), f32()})
            for (size_t c : {1, 2, 3})
                for (IMode im : {IMode::NEAREST, IMode::LINEAR, IMode::LANCZOS4}) {
                    Tensor s({1, 6, 7, c}, dt), d({1, 5, 8, c}, dt);
                    fill_random(s, 3);
                    EXPECT_TRUE(has(run(h, s, mat, nullptr, d, {im, bm}),
                                    "unsupport border mode for cv"));
                    EXPECT_TRUE(untouched(d));
                }
    // the planner's own guards
    Tensor d0({1, 0, 8, 1}, u8()), d4({1, 5, 8, 4}, u8());
    // Zero output rows is an error here, unlike zero output images, which TaskNumbering shows to
    // be a plain no-op. Both texts are parts of one message.
    EXPECT_TRUE(has(plan(h, s1, mat, {}, d0), "divisor > 0"));
    EXPECT_TRUE(has(plan(h, s1, mat, {}, d0), "Impossible: internal error."));
    // s1 has one channel, so the 4 in the message comes from the destination layout.
    EXPECT_TRUE(has(plan(h, s1, mat, {}, d4),
                    "unsupported src channel: 4, avaiable channel size: 1/2/3"));
    Tensor idx2({1, 1}, i32()), idxf({1}, f32());
    EXPECT_TRUE(has(plan(h, s1, mat, idx2.ref(), d1), "mat_idx.layout.ndim == 1"));
    EXPECT_TRUE(has(plan(h, s1, mat, idxf.ref(), d1), "attempt to access dtype Float32 as Int32"));
    Tensor di8({1, 5, 8, 1}, dtype_of(DTypeEnum::Int8));
    EXPECT_TRUE(has(plan(h, s1, mat, {}, di8), "Unsupported datatype of WarpPerspective optr."));
    // The planner refuses AREA itself, whereas exec hands it to the portable path, as the
    // different message further down shows.
    EXPECT_TRUE(has(plan(h, s1, mat, {}, d1, {IMode::AREA}), "unsupport interpolation mode for cv"));
    // A replicated border clamps to the nearest source pixel, and a source without rows or columns
    // has none to clamp to.
    Tensor empty_rows({1, 0, 7, 1}, u8()), empty_cols({1, 6, 0, 1}, u8());
    EXPECT_TRUE(has(plan(h, empty_rows, mat, {}, d1), "no source pixel to sample"));
    EXPECT_TRUE(has(plan(h, empty_cols, mat, {}, d1), "no source pixel to sample"));
    // One check for all the planner calls above that were given d1.
    EXPECT_TRUE(untouched(d1));
    // an index layout without data: output image 1 would read a second
    // source image that is not there
    Tensor mat2({2, 3, 3}, f32()), d2({2, 5, 8, 1}, u8());
    set_mat(mat2, 0, kNearIdentity);
    set_mat(mat2, 1, kNearIdentity);
    const dnn::TensorRef no_data(nullptr, TensorLayout(TensorShape{2}, i32()));
    EXPECT_TRUE(has(error_of([&] {
                        WarpPerspectiveImpl opr(h);
                        opr.param().format = Format::NHWC;
                        opr.exec(s1.ref(), mat2.ref(), no_data, d2.ref(), {});
                    }),
                    "no mat_idx data: 2 output images, 1 source images"));
    EXPECT_TRUE(untouched(d2));
    // layouts whose bytes pass the end of the address space (no task of
    // theirs may run: they describe no memory)
    env.dispatcher->run_only = {SIZE_MAX};
    // Two sources of 2^59 x 4 floats take 2 x 2^63 = 2^64 bytes. One such destination takes 2^63,
    // one more than a signed 64-bit offset can hold. For 2^60 matrices of 36 bytes the total is
    // 2.25 x 2^64, while the one-byte images beside them still fit.
    const size_t big = size_t(1) << 59, n = size_t(1) << 60;
    Tensor one({1, 1, 1, 1}, f32()), idx1({1}, i32());
    idx1.at<int32_t>(0) = 1;
    // Puts a huge layout on a tensor's few real bytes. The reference is good only for checks made
    // on the layout, not for reading or writing through it.
    auto at = [](Tensor& t, const TensorShape& s, DType dt) {
        return dnn::TensorRef(t.bytes.data(), TensorLayout(s, dt));
    };
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        WarpPerspectiveImpl opr(h);
        opr.param().format = Format::NHWC;
        std::string err = error_of([&] {
            if (k == 0)  // the second of two sources
                opr.exec(at(one, {2, big, 4, 1}, f32()), mat.ref(), idx1.ref(), one.ref(), {});
            else if (k == 1)  // the destination
                opr.exec(one.ref(), mat.ref(), {}, at(one, {1, big, 4, 1}, f32()), {});
            else  // the matrices of as many images
                opr.exec(at(one, {n, 1, 1, 1}, u8()), at(mat, {n, 3, 3}, f32()), {},
                         at(one, {n, 1, 1, 1}, u8()), {});
        });
        EXPECT_TRUE(has(err, "overflows")) << err;
    }
    env.dispatcher->run_only.clear();
    // Covers the whole test so far: none of the refusals above got as far as a dispatch.
    EXPECT_TRUE(env.dispatcher->parallelisms.empty());
    // handed on: four channels, AREA, a quantized source, NCHW with mat_idx
    dnn::fallback::WarpPerspectiveImpl portable(h);
    portable.param().format = Format::NHWC;
    Tensor s4({1, 6, 7, 4}, f32()), got({1, 5, 8, 4}, f32()), want({1, 5, 8, 4}, f32());
    fill_random(s4, 4);
    ASSERT_EQ(run(h, s4, mat, nullptr, got), "");
    ASSERT_EQ(error_of([&] { portable.exec(s4.ref(), mat.ref(), {}, want.ref(), {}); }), "");
    EXPECT_EQ(got.bytes, want.bytes);
    Tensor sf({1, 6, 7, 3}, f32()), df({1, 5, 8, 3}, f32());
    // This text differs from the planner's own AREA message, which shows that exec passed the call
    // on rather than planning it.
    EXPECT_TRUE(has(run(h, sf, mat, nullptr, df, {IMode::AREA}), "warp::is_dnn_available"));
    Tensor sq({1, 6, 7, 1}, dnn::dtype::Quantized8Asymm(0.5f, 3)),
            dq({1, 6, 7, 1}, dnn::dtype::Quantized8Asymm(0.5f, 3));
    EXPECT_TRUE(has(run(h, sq, mat, nullptr, dq), "not supported in this build"));
    WarpPerspectiveImpl nchw(h);
    nchw.param().format = Format::NCHW;
    // NCHW needs a workspace, and its size is asked for with the index layout included because the
    // call below passes one. Here mat_idx is accepted, unlike with NHWCD4 above.
    size_t ws = nchw.get_workspace_in_bytes(sn.layout, mat.layout, idx.layout, dn.layout);
    EXPECT_EQ(run(h, sn, mat, &idx, dn, {IMode::LINEAR, BMode::REPLICATE, Format::NCHW}, ws), "");
    // Only shows that the call wrote something. The values of this route are not compared here.
    EXPECT_FALSE(untouched(dn));
}

// All 120 combinations into sentinel-filled destinations of several
// tiles: the bilinear REPLICATE and CONSTANT ones equal the model, every
// other one is refused before any task runs, naming what is missing.
TEST(Aarch64WarpPerspective, EveryCombinationSamplesOrIsRefused) {
    RecordingEnv env;
    Tensor mat({2, 3, 3}, f32());
    set_mat(mat, 0, kNearIdentity);
    // Leaves the source on several sides: output (0, 0) maps to (5, -4), above the image, and the
    // far end of row 0 to an X of about 70 where the source has 17 columns. REPLICATE and CONSTANT
    // therefore give different pixels.
    const float out[9] = {0.8f, -0.2f, 5, 0.1f, 1.2f, -4, -2e-3f, 3e-3f, 1};
    set_mat(mat, 1, out);
    int built = 0, refused = 0;
    for (DType dt : {f32(), u8()})
        for (IMode im : {IMode::NEAREST, IMode::LINEAR, IMode::CUBIC, IMode::LANCZOS4})
            for (BMode bm : {BMode::REPLICATE, BMode::REFLECT, BMode::REFLECT_101, BMode::WRAP,
                             BMode::CONSTANT})
                for (size_t c : {1, 2, 3}) {
                    SCOPED_TRACE(testing::Message() << dt.name() << " imode " << int(im)
                                                    << " bmode " << int(bm) << " c" << c);
                    // 20 x 70 splits into 2 x 2 tiles, 64 and 6 wide by 16 and 4 high. The 6-wide
                    // tiles have one group of four and a tail of two, so both rounding rules reach
                    // the samplers.
                    Tensor src({2, 13, 17, c}, dt), dst({2, 20, 70, c}, dt);
                    fill_random(src, uint32_t(c));
                    size_t before = env.dispatcher->parallelisms.size();
                    // The border 7.25 has a fraction on purpose: Float32 output uses it as it is,
                    // while the Uint8 model first converts it with image_value.
                    std::string err = run(env.handle.get(), src, mat, nullptr, dst,
                                          {im, bm, Format::NHWC, 7.25f});
                    bool samples = im == IMode::LINEAR &&
                                   (bm == BMode::REPLICATE || bm == BMode::CONSTANT);
                    if (!samples) {
                        ++refused;
                        EXPECT_TRUE(has(err, "is not built in this system")) << err;
                        EXPECT_TRUE(has(err, std::to_string(c) + "-channel")) << err;
                        EXPECT_TRUE(has(err, bm == BMode::REPLICATE     ? "REPLICATE border"
                                             : bm == BMode::REFLECT     ? "REFLECT border"
                                             : bm == BMode::REFLECT_101 ? "REFLECT_101 border"
                                             : bm == BMode::WRAP        ? "WRAP border"
                                                                        : "CONSTANT border"))
                                << err;
                        EXPECT_TRUE(has(err, im == IMode::NEAREST  ? "NEAREST"
                                             : im == IMode::LINEAR ? "LINEAR"
                                             : im == IMode::CUBIC  ? "CUBIC"
                                                                   : "LANCZOS4"))
                                << err;
                        // Together with the untouched destination this shows that the refusal
                        // comes before dispatch, not from inside a task.
                        EXPECT_EQ(env.dispatcher->parallelisms.size(), before);
                        EXPECT_TRUE(untouched(dst));
                        continue;
                    }
                    ++built;
                    ASSERT_EQ(err, "");
                    // Two images of four tiles each, in a single dispatch.
                    EXPECT_EQ(env.dispatcher->parallelisms.back(), 2u * 4u);
                    for (size_t n = 0; n < 2; ++n) {
                        warp_model::Image s{13, 17, c, src.bytes.data() + n * 13 * 17 * c *
                                                                   dt.size()};
                        const float* m = &mat.at<float>(n * 9);
                        const unsigned char* got = dst.bytes.data() + n * 20 * 70 * c * dt.size();
                        if (dt == f32()) {
                            auto want = warp_model::warp_image<float>(s, m, 20, 70, bm, 7.25f);
                            // Compares bits, not values, so even a different sign of zero would
                            // fail. The model's order of fused operations therefore has to be kept
                            // by the kernels.
                            ASSERT_EQ(0, std::memcmp(got, want.data(), want.size() * 4)) << n;
                        } else {
                            auto want = warp_model::warp_image<uint8_t>(s, m, 20, 70, bm, 7.25f);
                            ASSERT_EQ(0, std::memcmp(got, want.data(), want.size())) << n;
                        }
                    }
                }
    // 2 types x 2 borders x 3 channel counts sample, out of 2 x 4 x 5 x 3 = 120. The totals guard
    // the loops themselves: a value dropped from a list would otherwise pass without notice.
    EXPECT_EQ(built, 12);
    EXPECT_EQ(refused, 108);
}

}  // namespace
