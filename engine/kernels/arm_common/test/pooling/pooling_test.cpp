// NEON pooling: the Float32 2 x 2 stride-2 kernels over a grid of sizes and
// paddings against the portable pooling of an explicitly padded source
// (interior AVERAGE outputs against the kernel's pairwise sum), the Int8
// kernel against the portable one, sentinel-filled outputs; the list order,
// usable tests and workspace query; calls left to the portable pooling.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arm_common/pooling.h"
#include "dnn/handle.h"
#include "fallback/pooling.h"
#include "support/cpu_op_env.h"

namespace {

using fallback_test::error_of;
// A constant pointer to the function handle_at<0>, so handle() in the tests below calls that one
// instantiation.
constexpr auto handle = &fallback_test::handle_at<0>;
using dnn::DType;
using dnn::TensorLayout;
using dnn::TensorShape;
using Mode = dnn::param::Pooling::Mode;

// The bit pattern makes comparison exact: 0.f and -0.f differ here though == calls them equal, and
// a NaN equals itself only when sign and payload agree too. The copy goes through memcpy because
// reading a float through a uint32_t pointer would break the aliasing rules.
uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}

// Sets the mode, window, stride and padding and leaves the rest, the format among them, at its
// defaults; tests that need NCHW44 or a wider window change the result afterwards. Padding is
// given rows first, then columns.
dnn::param::Pooling pool2x2(Mode mode, uint32_t ph, uint32_t pw) {
    dnn::param::Pooling p;
    p.mode = mode;
    p.window_h = p.window_w = 2;
    p.stride_h = p.stride_w = 2;
    p.pad_h = ph, p.pad_w = pw;
    return p;
}

// Counted in elements of T by run and in bytes by nchw44_run, whose buffer is untyped.
constexpr size_t kMargin = 8;

// Runs opr; dst is pre-filled with 0xA5 bytes and has a margin.
template <typename T>
std::vector<T> run(dnn::Pooling& opr, const std::vector<T>& src, const TensorLayout& sl,
                   TensorLayout* out_layout = nullptr) {
    // The output layout has to be deduced first, since the size of dst and the workspace query
    // both depend on it. The margin is returned along with the outputs, so comparing two whole
    // results also shows a write past the end made by only one of the operators.
    TensorLayout dl;
    opr.deduce_layout(sl, dl);
    std::vector<T> dst(dl.total_nr_elems() + kMargin);
    std::memset(dst.data(), 0xA5, dst.size() * sizeof(T));
    size_t ws = opr.get_workspace_in_bytes(sl, dl);
    // The extra byte keeps the vector non-empty, and its pointer usable, when the operator asks
    // for no workspace. The operator is still told ws, the size it asked for.
    std::vector<uint8_t> workspace(ws + 1);
    std::string err = error_of([&] {
        opr.exec({const_cast<T*>(src.data()), sl}, {dst.data(), dl}, {workspace.data(), ws});
    });
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    // After an error the caller still gets dst, with the 0xA5 fill wherever nothing was written.
    EXPECT_EQ(err, "") << sl.to_string();
    if (out_layout) *out_layout = dl;
    return dst;
}

// Values in [-4, 4) from the caller's generator, so successive calls give different data while the
// fixed seed of each test lets a failure be repeated.
std::vector<float> f32_plane_data(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-4.f, 4.f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    // a NaN now and then, and a zero of each sign
    if (n > 3) {
        // The three positions are drawn independently and may coincide, in which case the later
        // write wins: a NaN can be replaced by a zero, so a given plane need not hold one.
        v[rng() % n] = std::numeric_limits<float>::quiet_NaN();
        v[rng() % n] = 0.f;
        v[rng() % n] = -0.f;
    }
    return v;
}

// The padding is written into the data and the portable pooling runs with padding 0. With padding
// 2 or 3 a 2 x 2 window can lie wholly outside the source, which the portable MAX reports as an
// error when it is given the padding as a parameter.
TEST(NeonPooling, Float32TwoByTwoMatchesPortableOnPaddedSource) {
    const size_t sizes[] = {1, 2, 3, 4, 5, 8, 9, 10, 11, 16, 17, 19};
    const uint32_t pads[][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}, {2, 2}, {3, 1}};
    DType f32 = dnn::dtype::Float32();
    std::mt19937 rng(3);
    for (size_t IH : sizes)
        for (size_t IW : sizes)
            for (auto& pad : pads)
                for (Mode mode : {Mode::MAX, Mode::AVERAGE}) {
                    uint32_t PH = pad[0], PW = pad[1];
                    // A padded side shorter than the window gives no output: a source of height 1
                    // passes with row padding 1 (1 + 2 = 3) and is skipped with 0.
                    if (IH + 2 * PH < 2 || IW + 2 * PW < 2) continue;
                    const size_t N = 2, C = 3;
                    auto src = f32_plane_data(N * C * IH * IW, rng);
                    dnn::arm_common::PoolingImpl neon(handle());
                    neon.param() = pool2x2(mode, PH, PW);
                    TensorLayout dl;
                    auto got = run(neon, src, TensorLayout({N, C, IH, IW}, f32), &dl);
                    // The output size comes from the NEON operator's own deduced layout. The
                    // portable run on the padded source has the same padded extents, so one index
                    // o serves both results.
                    size_t OH = dl[2], OW = dl[3];
                    // the source with its padding written out: the lowest
                    // finite float for MAX, 0 for AVERAGE
                    size_t PHt = IH + 2 * PH, PWt = IW + 2 * PW;
                    float fill = mode == Mode::MAX ? -FLT_MAX : 0.f;
                    std::vector<float> padded(N * C * PHt * PWt, fill);
                    // Batch and channel are flattened into one plane number p. For a 3 x 3 source
                    // with padding 1 the padded plane is 5 x 5, and element (0, 0) of plane 0
                    // lands at index (0 + 0 + 1) * 5 + 0 + 1 = 6.
                    for (size_t p = 0; p < N * C; ++p)
                        for (size_t y = 0; y < IH; ++y)
                            for (size_t x = 0; x < IW; ++x)
                                padded[(p * PHt + y + PH) * PWt + x + PW] =
                                        src[(p * IH + y) * IW + x];
                    dnn::fallback::PoolingImpl portable(handle());
                    portable.param() = pool2x2(mode, 0, 0);
                    auto want = run(portable, padded, TensorLayout({N, C, PHt, PWt}, f32));
                    for (size_t p = 0; p < N * C; ++p)
                        for (size_t i = 0; i < OH; ++i)
                            for (size_t j = 0; j < OW; ++j) {
                                size_t o = (p * OH + i) * OW + j;
                                float w = want[o];
                                // Source row and column of the window's top left element, signed
                                // because padding makes them negative: output 0 with padding 1
                                // starts at -1 and covers rows -1 and 0. For a source of height 3,
                                // output 1 starts at row 1 and ends at row 2, so its rows are
                                // inside.
                                int64_t r = 2 * int64_t(i) - PH, c = 2 * int64_t(j) - PW;
                                bool inside = r >= 0 && r + 1 < int64_t(IH) && c >= 0 &&
                                              c + 1 < int64_t(IW);
                                // Float addition depends on its order, so a different order may
                                // change the last bit. Windows wholly inside the source are
                                // therefore checked against the kernel's own order of sums, while
                                // those touching the padding keep the portable value.
                                if (mode == Mode::AVERAGE && inside) {
                                    // rows added column by column, then the pair
                                    const float* a = &src[(p * IH + r) * IW + c];
                                    const float* b = a + IW;
                                    w = ((a[0] + b[0]) + (a[1] + b[1])) * 0.25f;
                                }
                                // Two NaNs match whatever their payloads, since the payload may
                                // depend on the order of operands. Everything else must agree to
                                // the bit, including the sign of a zero.
                                bool both_nan = std::isnan(got[o]) && std::isnan(w);
                                ASSERT_TRUE(bits(got[o]) == bits(w) || both_nan)
                                        << "mode " << int(mode) << " " << IH << "x" << IW
                                        << " pad " << PH << "," << PW << " plane " << p
                                        << " output " << i << "," << j << ": " << got[o]
                                        << " vs " << w;
                            }
                    // What follows the last output is the margin. Four 0xA5 bytes read as one
                    // float give 0xA5A5A5A5, so any other pattern means that the kernel wrote past
                    // its output.
                    for (size_t k = N * C * OH * OW; k < got.size(); ++k)
                        ASSERT_EQ(bits(got[k]), 0xA5A5A5A5u);
                }
}

TEST(NeonPooling, Int8TwoByTwoMatchesPortable) {
    // The sizes lie on both sides of 16 and 32, so that whole 16-byte blocks and leftovers both
    // occur. Odd sizes leave the last row or column unread: 3 gives (3 - 2) / 2 + 1 = 1 output.
    const size_t sizes[] = {2, 3, 4, 15, 16, 17, 18, 31, 32, 33, 35};
    std::mt19937 rng(9);
    for (size_t IH : sizes)
        for (size_t IW : sizes) {
            std::vector<int8_t> src(2 * 2 * IH * IW);
            for (auto& v : src) v = static_cast<int8_t>(rng());
            TensorLayout sl({2, 2, IH, IW}, dnn::dtype::Int8());
            dnn::arm_common::PoolingImpl neon(handle());
            neon.param() = pool2x2(Mode::MAX, 0, 0);
            // Without a usable algorithm the operator would run the portable pooling, and the
            // comparison below would set that against itself. The destination layout is left
            // empty, so the choice must be made here from the source and the parameters.
            ASSERT_NE(neon.find_usable(sl, TensorLayout()), nullptr);
            dnn::fallback::PoolingImpl portable(handle());
            portable.param() = neon.param();
            // Both vectors include the margin, so the fill after the outputs is compared as well.
            ASSERT_EQ(run(neon, src, sl), run(portable, src, sl)) << IH << "x" << IW;
        }
}

// Small cases worked by hand, so the expected values do not depend on the portable pooling.
TEST(NeonPooling, BorderExamples) {
    DType f32 = dnn::dtype::Float32();
    std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 x 3
    dnn::arm_common::PoolingImpl opr(handle());
    // padding 1: the first row and column of outputs hold only the
    // lower-right element of their window
    opr.param() = pool2x2(Mode::MAX, 1, 1);
    // The padded side is 5, which gives (5 - 2) / 2 + 1 = 2 outputs each way. Output 0 sees only
    // the 1; output 1 sees 2 and 3 of row 0; output 2 sees 4 and 7 of column 0; output 3 sees 5,
    // 6, 8 and 9.
    auto m = run(opr, x, TensorLayout({1, 1, 3, 3}, f32));
    EXPECT_EQ(m[0], 1.f);
    EXPECT_EQ(m[1], 3.f);
    EXPECT_EQ(m[2], 7.f);
    EXPECT_EQ(m[3], 9.f);
    opr.param() = pool2x2(Mode::AVERAGE, 1, 1);
    // The divisor stays 4 at the border, where padding counts as zeros: output 0 is 1 / 4 = 0.25
    // and output 1 is (2 + 3) / 4 = 1.25. Output 3 lies inside and gives 28 / 4 = 7.
    auto a = run(opr, x, TensorLayout({1, 1, 3, 3}, f32));
    EXPECT_EQ(a[0], 1.f * 0.25f);
    EXPECT_EQ(a[1], (2.f + 3.f) * 0.25f);
    EXPECT_EQ(a[3], (((5.f + 6.f) + 8.f) + 9.f) * 0.25f);
    // padding 2: the first output's window is wholly outside
    opr.param() = pool2x2(Mode::MAX, 2, 2);
    // The padded side is now 7, giving 3 x 3 outputs. Index 4 is the middle one, whose window
    // starts at 2 * 1 - 2 = 0 and holds 1, 2, 4 and 5. Output 0 covers rows and columns -2 and -1,
    // so only the initial value of the maximum remains.
    auto o = run(opr, x, TensorLayout({1, 1, 3, 3}, f32));
    EXPECT_EQ(o[0], -FLT_MAX);
    EXPECT_EQ(o[4], 5.f);  // rows 0-1, columns 0-1
    opr.param() = pool2x2(Mode::AVERAGE, 2, 2);
    EXPECT_EQ(run(opr, x, TensorLayout({1, 1, 3, 3}, f32))[0], 0.f);
}

TEST(NeonPooling, ListOrderUsableTestsAndWorkspace) {
    // The order is part of what is tested, and the cases below refer to entries by position:
    // names[1] is the stride-2 algorithm and names[6] the Int8 2 x 2 one. Adding or moving an
    // algorithm means changing both places.
    const char* names[] = {"ARM_POOLING_STRIDE1",
                           "ARM_POOLING_STRIDE2",
                           "ARM_POOLING_FILTER3_MAX",
                           "ARM_POOLING_FILTER3_AVERAGE",
                           "ARM_POOLING_FILTER4_MAX",
                           "ARM_POOLING_FILTER5_MAX",
                           "ARM_POOLING_INT8_FILTER2X2",
                           "ARM_POOLING_INT8_FILTER3X3",
                           "ARM_POOLING_FILTER3_MODEX_STRIDEX_NCHW44",
                           "ARM_POOLING_FILTER2_MODEX_STRIDEX_NCHW44",
                           "ARM_POOLING_FILTER4_MODEX_STRIDEX_NCHW44",
                           "ARM_POOLING_FILTER5_MODEX_STRIDEX_NCHW44",
                           "ARM_POOLING_FP32_MODEX_STRIDEX_NCHW44"};
    // The size is asserted before the loop because a shorter list would be indexed past its end.
    const auto& list = dnn::arm_common::PoolingImpl::algo_list();
    ASSERT_EQ(list.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_STREQ(list[i]->name(), names[i]);
        EXPECT_EQ(list[i]->type(), 0xFFFFFFFFu);
        EXPECT_EQ(list[i]->attribute(), dnn::AlgorithmAttribute::REPRODUCIBLE);
    }
    struct {
        const char* what;
        DType dt;
        dnn::param::Pooling p;
        const char* algo;  // null: none usable
    } cases[] = {
            {"f32 2x2 s2", dnn::dtype::Float32(), pool2x2(Mode::MAX, 1, 0), names[1]},
            {"int8 2x2 s2", dnn::dtype::Int8(), pool2x2(Mode::MAX, 0, 0), names[6]},
            // the Int8 kernel is not offered to QuantizedS8, which the stride-2
            // algorithm takes, nor with padding
            {"qs8 2x2 s2", dnn::dtype::QuantizedS8(1.f), pool2x2(Mode::MAX, 0, 0), names[1]},
            {"int8 padded", dnn::dtype::Int8(), pool2x2(Mode::MAX, 1, 1), nullptr},
            {"int8 average", dnn::dtype::Int8(), pool2x2(Mode::AVERAGE, 0, 0), nullptr},
            {"half 2x2 s2", dnn::dtype::Float16(), pool2x2(Mode::MAX, 0, 0), nullptr},
    };
    for (auto& c : cases) {
        dnn::arm_common::PoolingImpl opr(handle());
        opr.param() = c.p;
        TensorLayout sl({1, 2, 8, 8}, c.dt), dl;
        opr.deduce_layout(sl, dl);
        auto* a = opr.find_usable(sl, dl);
        // A null name asks for no usable algorithm at all; otherwise the one found must carry
        // exactly this name, so an earlier or later entry that also accepts the call does not
        // pass.
        if (c.algo) {
            ASSERT_NE(a, nullptr) << c.what;
            EXPECT_STREQ(a->name(), c.algo) << c.what;
        } else {
            EXPECT_EQ(a, nullptr) << c.what;
        }
    }
    // sizes beyond 32 bits are refused when the arguments are built
    dnn::arm_common::PoolingImpl opr(handle());
    // 2^33 channels do not fit in 32 bits. The layout only describes a shape, so no memory of that
    // size is needed, and the workspace query is enough to have the arguments built.
    TensorLayout huge({1, size_t(1) << 33, 2, 2}, dnn::dtype::Float32());
    EXPECT_NE(error_of([&] { opr.get_workspace_in_bytes(huge, huge); }).find("value too large"),
              std::string::npos);
}

// Bytes of a run of either operator: floats with NaN and signed zeros, or
// random bytes.
std::vector<uint8_t> nchw44_run(dnn::Pooling& opr, const std::vector<uint8_t>& src,
                                const TensorLayout& sl) {
    // Works as run does but on raw bytes, so one function serves Float32 and the 8-bit types; the
    // layout alone says how the bytes are read. Comparing two results is stricter for floats than
    // in the 2 x 2 test, as NaN payloads must agree too.
    TensorLayout dl;
    opr.deduce_layout(sl, dl);
    std::vector<uint8_t> dst(dl.dtype.size(dl.total_nr_elems()) + kMargin, 0xA5);
    size_t ws = opr.get_workspace_in_bytes(sl, dl);
    std::vector<uint8_t> workspace(ws + 1);
    EXPECT_EQ(error_of([&] {
                  opr.exec({const_cast<uint8_t*>(src.data()), sl}, {dst.data(), dl},
                           {workspace.data(), ws});
              }),
              "")
            << sl.to_string();
    return dst;
}

TEST(NeonPooling, Nchw44MatchesPortable) {
    std::mt19937 rng(44);
    const size_t sizes[][2] = {{1, 1}, {2, 3}, {7, 5}, {9, 12}};
    const DType dtypes[] = {dnn::dtype::Float32(), dnn::dtype::Int8(),
                            dnn::dtype::QuantizedS8(0.5f)};
    // Combinations without a valid output are skipped, so the number really compared is counted.
    // The loops make 3 types * 4 sizes * 14 window and padding pairs * 2 strides * 2 modes = 672
    // combinations, and the check after them keeps the skips from emptying the test.
    size_t checked = 0;
    for (DType dt : dtypes)
        for (const auto& hw : sizes)
            for (uint32_t w = 2; w <= 5; ++w)
                for (uint32_t st = 1; st <= 2; ++st)
                    for (uint32_t pad = 0; pad < w; ++pad)
                        for (Mode mode : {Mode::MAX, Mode::AVERAGE}) {
                            dnn::param::Pooling p;
                            p.mode = mode;
                            p.format = dnn::param::Pooling::Format::NCHW44;
                            p.window_h = p.window_w = w;
                            p.stride_h = p.stride_w = st;
                            // Padding stays below the window size, so each window reaches at least
                            // one source element: with window 3 and padding 2 the first one covers
                            // rows -2 to 0. Padding equal to the window is tried separately after
                            // the loops.
                            p.pad_h = p.pad_w = pad;
                            TensorLayout sl({2, 3, hw[0], hw[1], 4}, dt), dl;
                            std::string what = dnn::ssprintf(
                                    "%s %zux%zu window %u stride %u pad %u mode %u", dt.name(),
                                    hw[0], hw[1], w, st, pad, unsigned(mode));
                            dnn::arm_common::PoolingImpl neon(handle());
                            dnn::fallback::PoolingImpl portable(handle());
                            neon.param() = portable.param() = p;
                            // Some windows do not fit the padded source, such as window 2 on the 1
                            // x 1 source without padding. Those have no output to compare.
                            if (error_of([&] { neon.deduce_layout(sl, dl); }) != "") continue;
                            if (!dl.total_nr_elems()) continue;
                            const auto* algo = neon.find_usable(sl, dl);
                            bool is_f32 = dt.enumv() == dnn::DTypeEnum::Float32;
                            // Int8 AVERAGE truncates: no NEON algorithm takes it
                            if (dt.enumv() == dnn::DTypeEnum::Int8 && mode == Mode::AVERAGE) {
                                EXPECT_EQ(algo, nullptr) << what;
                            } else {
                                ASSERT_NE(algo, nullptr) << what;
                                // Float32 has a single NCHW44 algorithm for all four window sizes,
                                // while the 8-bit types have one for each, with the size in its
                                // name.
                                std::string want =
                                        is_f32 ? "ARM_POOLING_FP32_MODEX_STRIDEX_NCHW44"
                                               : dnn::ssprintf(
                                                         "ARM_POOLING_FILTER%u_MODEX_STRIDEX_NCHW44",
                                                         w);
                                EXPECT_EQ(algo->name(), want) << what;
                            }
                            std::vector<uint8_t> src;
                            if (is_f32) {
                                auto f = f32_plane_data(sl.total_nr_elems(), rng);
                                src.resize(f.size() * 4);
                                std::memcpy(src.data(), f.data(), src.size());
                            } else {
                                src.resize(sl.total_nr_elems());
                                for (auto& b : src) b = static_cast<uint8_t>(rng());
                            }
                            // Runs for Int8 AVERAGE as well, where no algorithm was found, and so
                            // checks that exec then gives the portable result.
                            ASSERT_EQ(nchw44_run(neon, src, sl), nchw44_run(portable, src, sl))
                                    << what;
                            ++checked;
                        }
    EXPECT_GT(checked, 300u);
    // padding up to the window leaves windows wholly outside: the portable
    // pooling decides those
    dnn::arm_common::PoolingImpl opr(handle());
    // The same operator is altered step by step from here to the end of the test, so settings not
    // repeated carry over: stride 2 still holds for the workspace and Quantized8Asymm checks.
    opr.param().format = dnn::param::Pooling::Format::NCHW44;
    opr.param().window_h = opr.param().window_w = 2;
    opr.param().stride_h = opr.param().stride_w = 2;
    opr.param().pad_h = opr.param().pad_w = 2;
    TensorLayout sl({1, 1, 2, 2, 4}, dnn::dtype::Float32()), dl;
    opr.deduce_layout(sl, dl);
    // Output 0 covers rows -2 and -1 and touches no source element. No NEON algorithm may take the
    // call, and the error expected below then comes from the portable pooling.
    EXPECT_EQ(opr.find_usable(sl, dl), nullptr);
    std::vector<float> src(16), dst(dl.total_nr_elems());
    EXPECT_EQ(error_of([&] { opr.exec({src.data(), sl}, {dst.data(), dl}, {}); }),
              "The pooling window lies outside completely");
    // the 8-bit NCHW44 workspace: per thread one padded plane of 7 x 7 x 4
    // bytes in a bundle of alignment 512
    opr.param().window_h = opr.param().window_w = 3;
    opr.param().pad_h = opr.param().pad_w = 1;
    TensorLayout s8({1, 2, 5, 5, 4}, dnn::dtype::QuantizedS8(1.f)), s8d;
    opr.deduce_layout(s8, s8d);
    // The static_cast has no check at run time, so the handle must be a CPU one. The expected size
    // scales with the thread count because each thread pads into its own plane: 7 * 7 * 4 = 196
    // bytes round up to 512, and the bundle adds another 512.
    size_t threads = static_cast<dnn::CpuHandle*>(handle())->dispatcher()->nr_threads();
    EXPECT_EQ(opr.get_workspace_in_bytes(s8, s8d), threads * (512 + 512));
    // Quantized8Asymm has no NCHW44 algorithm
    opr.param().pad_h = opr.param().pad_w = 0;
    TensorLayout ql({1, 1, 4, 4, 4}, dnn::dtype::Quantized8Asymm(1.f, 3)), qdl;
    opr.deduce_layout(ql, qdl);
    EXPECT_EQ(opr.find_usable(ql, qdl), nullptr);
}

TEST(NeonPooling, OtherCallsRunThePortablePooling) {
    std::mt19937 rng(11);
    struct {
        const char* what;
        DType dt;
        dnn::param::Pooling p;
    } cases[] = {
            {"qs8 2x2 s2 pad 2", dnn::dtype::QuantizedS8(0.5f), pool2x2(Mode::AVERAGE, 2, 2)},
            {"int8 average", dnn::dtype::Int8(), pool2x2(Mode::AVERAGE, 0, 0)},
            {"q8a 3x3 s2", dnn::dtype::Quantized8Asymm(0.5f, 9), pool2x2(Mode::AVERAGE, 1, 1)},
    };
    // pool2x2 can only make a 2 x 2 window, so the third case is widened here; its stride 2 and
    // padding 1 stay.
    cases[2].p.window_h = cases[2].p.window_w = 3;
    for (auto& c : cases) {
        // All three types take one byte per element, so int8_t storage fits each of them, the
        // asymmetric one included; the layout's type decides how the bytes are read.
        std::vector<int8_t> src(2 * 3 * 9 * 11);
        for (auto& v : src) v = static_cast<int8_t>(rng());
        TensorLayout sl({2, 3, 9, 11}, c.dt);
        dnn::arm_common::PoolingImpl neon(handle());
        dnn::fallback::PoolingImpl portable(handle());
        neon.param() = portable.param() = c.p;
        TensorLayout dl;
        neon.deduce_layout(sl, dl);
        EXPECT_EQ(neon.find_usable(sl, dl), nullptr) << c.what;
        // The first case has windows wholly outside the source, and run still expects no error
        // from either operator: with AVERAGE such a window is allowed, unlike the MAX call below.
        EXPECT_EQ(run(neon, src, sl), run(portable, src, sl)) << c.what;
    }
    // the portable pooling's failures come through
    dnn::arm_common::PoolingImpl opr(handle());
    opr.param() = pool2x2(Mode::MAX, 2, 2);
    // Padding 2 on a 4 x 4 source gives (4 + 4 - 2) / 2 + 1 = 4 outputs each way, so 16 elements
    // would be written if the call went through; dst has room to spare.
    std::vector<int8_t> src(16), dst(64);
    TensorLayout sl({1, 1, 4, 4}, dnn::dtype::Int8()), dl;
    opr.deduce_layout(sl, dl);
    EXPECT_EQ(error_of([&] { opr.exec({src.data(), sl}, {dst.data(), dl}, {}); }),
              "The pooling window lies outside completely");
}

// The shape rules read no lane axis: an NCHW44 source whose last axis is not
// 4 must not reach the kernels, which step four lanes per pixel.
TEST(NeonPooling, Nchw44SourceOfOtherLaneCountIsRefused) {
    struct {
        DType dt;
        size_t lanes;
    } cases[] = {{dnn::dtype::Float32(), 2}, {dnn::dtype::Float32(), 8},
                 {dnn::dtype::QuantizedS8(0.5f), 2}, {dnn::dtype::Int8(), 1}};
    for (const auto& c : cases) {
        dnn::arm_common::PoolingImpl opr(handle());
        opr.param().format = dnn::param::Pooling::Format::NCHW44;
        opr.param().window_h = opr.param().window_w = 2;
        opr.param().stride_h = opr.param().stride_w = 2;
        TensorLayout sl({1, 2, 6, 6, c.lanes}, c.dt), dl;
        // Stands outside error_of because deducing the layout is expected to succeed for these
        // shapes. The refusal has to come later, from the choice of algorithm and from exec.
        opr.deduce_layout(sl, dl);
        EXPECT_EQ(opr.find_usable(sl, dl), nullptr) << sl.to_string();
        // The buffers are exactly as large as the layouts say. With 2 lanes the Float32 source
        // holds 2 * 6 * 6 * 2 = 144 floats, while a kernel stepping four lanes per pixel would
        // read 288.
        std::vector<uint8_t> src(sl.dtype.size(sl.total_nr_elems()));
        std::vector<uint8_t> dst(dl.dtype.size(dl.total_nr_elems()));
        size_t ws = opr.get_workspace_in_bytes(sl, dl);
        std::vector<uint8_t> workspace(ws + 1);
        std::string err = error_of([&] {
            opr.exec({src.data(), sl}, {dst.data(), dl}, {workspace.data(), ws});
        });
        EXPECT_NE(err.find("needs 5 axes"), std::string::npos) << sl.to_string() << ": " << err;
    }
}

// A signalling NaN is a NaN like any other: MAX passes over it and keeps the
// elements before it, as the portable pooling does.
TEST(NeonPooling, MaxIgnoresSignallingNaN) {
    // An exponent of all ones, a non-zero fraction and a clear top fraction bit make a signalling
    // NaN. It is built from its bits because arithmetic on such a value would turn it into a quiet
    // one.
    const float snan = [] {
        uint32_t u = 0x7F800001u;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }();
    // The same kind of NaN with the sign bit set. As the fill below steps by 3, the index
    // alternates between even and odd, so the signs alternate too: element 0 gets this one,
    // element 3 the positive one.
    const float nsnan = [] {
        uint32_t u = 0xFF800005u;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }();
    struct {
        const char* what;
        dnn::param::Pooling p;
        TensorShape shape;
    } cases[] = {
            {"nchw44 3x3 s1", {}, {1, 2, 5, 6, 4}},
            {"nchw44 2x2 s2 pad 1", {}, {2, 1, 7, 9, 4}},
            {"nchw 2x2 s2", pool2x2(Mode::MAX, 0, 0), {1, 2, 6, 18}},
            {"nchw 2x2 s2 pad 1", pool2x2(Mode::MAX, 1, 1), {1, 1, 7, 19}},
    };
    cases[0].p.format = dnn::param::Pooling::Format::NCHW44;
    cases[0].p.window_h = cases[0].p.window_w = 3;
    cases[0].p.stride_h = cases[0].p.stride_w = 1;
    // This assignment replaces the whole parameter, so the format has to be set after it.
    cases[1].p = pool2x2(Mode::MAX, 1, 1);
    cases[1].p.format = dnn::param::Pooling::Format::NCHW44;
    std::mt19937 rng(29);
    for (auto& c : cases) {
        TensorLayout sl(c.shape, dnn::dtype::Float32()), dl;
        dnn::arm_common::PoolingImpl neon(handle());
        dnn::fallback::PoolingImpl portable(handle());
        neon.param() = portable.param() = c.p;
        neon.deduce_layout(sl, dl);
        // Makes sure that a NEON kernel handles the NaNs; otherwise the portable pooling would be
        // compared with itself.
        ASSERT_NE(neon.find_usable(sl, dl), nullptr) << c.what;
        std::vector<float> src(sl.total_nr_elems());
        std::uniform_real_distribution<float> d(-4.f, 4.f);
        for (auto& x : src) x = d(rng);
        // every third element a signalling NaN of either sign
        for (size_t i = 0; i < src.size(); i += 3) src[i] = i % 2 ? snan : nsnan;
        // The loop below has no exception for NaN, unlike the 2 x 2 test: MAX is to pass over
        // NaNs, so the outputs should be ordinary numbers that agree to the bit.
        std::vector<float> got = run(neon, src, sl), want = run(portable, src, sl);
        for (size_t i = 0; i < dl.total_nr_elems(); ++i)
            ASSERT_EQ(bits(got[i]), bits(want[i]))
                    << c.what << " at " << i << ": " << got[i] << " vs " << want[i];
    }
}

}  // namespace
