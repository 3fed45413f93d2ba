// Reference pooling: every dtype, MAX and AVERAGE with padding against the
// generated tables (sentinel-filled outputs), the windows that lie wholly in
// the padding, the rounding examples, and the calls that are refused.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "fallback/pooling.h"
#include "pooling/pooling_table.h"
#include "support/cpu_op_env.h"

namespace {

using dnn::DType;
using dnn::TensorLayout;
using Mode = dnn::param::Pooling::Mode;
using Format = dnn::param::Pooling::Format;
using fallback_test::error_of;
using fallback_test::handle;

// Checks pooling against a table of precomputed cases and on small planes whose results can be
// worked out by hand. For a table case, make_dtype and param_of set up the operator call and load
// turns the output back into integers to compare; pool_plane does the whole job for one typed
// plane and returns the error text. Outputs that are compared start with a marker value and have
// spare room at the end, so missing or stray writes show. The last test changes one parameter
// object step by step to reach the refusals.
DType make_dtype(const pooling_table::Case& c) {
    using DT = pooling_table::DT;
    switch (c.dt) {
        case DT::Float32: return dnn::dtype::Float32();
        case DT::Float16: return dnn::dtype::Float16();
        case DT::BFloat16: return dnn::dtype::BFloat16();
        case DT::Int8: return dnn::dtype::Int8();
        case DT::QuantizedS8: return dnn::dtype::QuantizedS8(c.scale);
        case DT::QuantizedS32: return dnn::dtype::QuantizedS32(c.scale);
        case DT::Quantized8Asymm:
            return dnn::dtype::Quantized8Asymm(c.scale, static_cast<uint8_t>(c.zero_point));
    }
    return {};
}

// Reads element i as an integer. Int8 and QuantizedS8 are sign-extended and Quantized8Asymm is
// not, so byte 0xFF gives -1 or 255. Float types give their bit pattern, 0x3F800000 for a Float32
// 1.0, which makes the comparison with the table bit-exact.
int64_t load(const std::vector<uint8_t>& buf, DType dt, size_t i) {
    dnn::DTypeEnum e = dt.enumv();
    switch (dt.size()) {
        case 1: {
            uint8_t u = buf[i];
            return e == dnn::DTypeEnum::Quantized8Asymm ? int64_t(u) : int64_t(int8_t(u));
        }
        case 2: {
            uint16_t u;
            std::memcpy(&u, &buf[i * 2], 2);
            return u;
        }
        default: {
            uint32_t u;
            std::memcpy(&u, &buf[i * 4], 4);
            return e == dnn::DTypeEnum::QuantizedS32 ? int64_t(int32_t(u)) : int64_t(u);
        }
    }
}

// The cast needs the table's mode numbers to agree with the values of Mode. The format keeps its
// default, which has to suit the four-axis layouts built in the table test.
dnn::param::Pooling param_of(const pooling_table::Case& c) {
    dnn::param::Pooling p;
    p.mode = static_cast<Mode>(c.mode);
    p.window_h = c.window_h, p.window_w = c.window_w;
    p.stride_h = c.stride_h, p.stride_w = c.stride_w;
    p.pad_h = c.pad_h, p.pad_w = c.pad_w;
    return p;
}

std::string describe(const pooling_table::Case& c) {
    return dnn::ssprintf("dtype %d mode %u window %ux%u stride %ux%u pad %ux%u", int(c.dt), c.mode,
                         c.window_h, c.window_w, c.stride_h, c.stride_w, c.pad_h, c.pad_w);
}

constexpr size_t kMargin = 16;

TEST(FallbackPooling, MatchesGeneratedTablesForEveryDtype) {
    using namespace pooling_table;
    for (const Case& c : kCases) {
        DType dt = make_dtype(c);
        // The output extents come from the table's oh and ow, not from deduce_layout, so this test
        // does not exercise shape deduction.
        TensorLayout sl({kN, kC, kIH, kIW}, dt), dl({kN, kC, c.oh, c.ow}, dt);
        size_t n_src = sl.total_nr_elems(), n_dst = dl.total_nr_elems();
        std::vector<uint8_t> src(dt.size(n_src)), dst(dt.size(n_dst) + kMargin, 0xA5);
        // Copies only the first dt.size() bytes of a table entry; for an entry stored as a wider
        // integer these are its low bytes on a little-endian host.
        for (size_t i = 0; i < n_src; ++i) std::memcpy(&src[i * dt.size()], &c.src[i], dt.size());
        dnn::fallback::PoolingImpl opr(handle());
        opr.param() = param_of(c);
        ASSERT_EQ(error_of([&] { opr.exec({src.data(), sl}, {dst.data(), dl}, {}); }), "")
                << describe(c);
        for (size_t i = 0; i < n_dst; ++i)
            ASSERT_EQ(load(dst, dt, i), c.dst[i]) << describe(c) << " output " << i;
        for (size_t i = dt.size(n_dst); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5);
    }
}

// One plane through the reference pooling.
template <typename T>
std::string pool_plane(DType dt, Mode mode, size_t ih, size_t iw, const std::vector<T>& x,
                       uint32_t window_h, uint32_t window_w, uint32_t stride, uint32_t pad,
                       std::vector<T>& out) {
    dnn::fallback::PoolingImpl opr(handle());
    opr.param().mode = mode;
    opr.param().window_h = window_h, opr.param().window_w = window_w;
    opr.param().stride_h = opr.param().stride_w = stride;
    opr.param().pad_h = opr.param().pad_w = pad;
    TensorLayout sl({1, 1, ih, iw}, dt), dl;
    // Called outside error_of, so a failure here leaves pool_plane as an exception; the returned
    // text covers exec alone.
    opr.deduce_layout(sl, dl);
    // The fill is one element longer than the output, and that last 99 must survive the call.
    out.assign(dl.total_nr_elems() + 1, T(99));
    return error_of([&] {
        opr.exec({const_cast<T*>(x.data()), sl}, {out.data(), dl}, {});
    });
}

TEST(FallbackPooling, WindowsWhollyInThePadding) {
    std::vector<float> x = {1, 2, 3, 4};
    std::vector<float> out;
    // 2 x 2 window, padding 2: the first output sees only padding
    EXPECT_EQ(pool_plane(dnn::dtype::Float32(), Mode::MAX, 2, 2, x, 2, 2, 2, 2, out),
              "The pooling window lies outside completely");
    ASSERT_EQ(pool_plane(dnn::dtype::Float32(), Mode::AVERAGE, 2, 2, x, 2, 2, 2, 2, out), "");
    // Each side gives (2 + 2 * 2 - 2) / 2 + 1 = 3 outputs, so 3 x 3 plus the spare element. The
    // middle one, index 4, covers the four inputs and no padding.
    ASSERT_EQ(out.size(), 9u + 1);
    EXPECT_EQ(out[0], 0.f);
    EXPECT_EQ(out[4], (1.f + 2.f + 3.f + 4.f) / 4.f);
    EXPECT_EQ(out[9], 99.f);
    // Padding counts as the zero point here and not as byte 0, hence 128 in the corner. The middle
    // window sees no padding and gives (10 + 20 + 30 + 40) / 4 = 25.
    std::vector<uint8_t> q = {10, 20, 30, 40}, qo;
    ASSERT_EQ(pool_plane(DType(dnn::dtype::Quantized8Asymm(1.f, 128)), Mode::AVERAGE, 2, 2, q, 2,
                         2, 2, 2, qo),
              "");
    EXPECT_EQ(qo[0], 128);  // the zero point
    EXPECT_EQ(qo[4], 25);
    // a zero-width window: MAX fails before computing, AVERAGE writes 0
    EXPECT_EQ(pool_plane(dnn::dtype::Float32(), Mode::MAX, 2, 2, x, 1, 0, 1, 0, out),
              "The pooling window lies outside completely");
    ASSERT_EQ(pool_plane(dnn::dtype::Float32(), Mode::AVERAGE, 2, 2, x, 1, 0, 1, 0, out), "");
    // Stops one short, because the last element is the spare one and not an output.
    for (size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i], 0.f);
    ASSERT_EQ(pool_plane(DType(dnn::dtype::Quantized8Asymm(1.f, 7)), Mode::AVERAGE, 2, 2, q, 1, 0,
                         1, 0, qo),
              "");
    EXPECT_EQ(qo[0], 7);
}

TEST(FallbackPooling, RoundingExamples) {
    std::vector<float> fo;
    // 3 x 3 corner with padding 1: four values over nine
    std::vector<float> x3 = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(pool_plane(dnn::dtype::Float32(), Mode::AVERAGE, 3, 3, x3, 3, 3, 2, 1, fo), "");
    EXPECT_EQ(fo[0], (((1.f + 2.f) + 4.f) + 5.f) / 9.f);
    // A NaN input must not become the maximum: beside 1 it is passed over, and with nothing but
    // NaN the expected result is -FLT_MAX, the lowest finite float, and not NaN.
    float nan = std::numeric_limits<float>::quiet_NaN();
    ASSERT_EQ(pool_plane<float>(dnn::dtype::Float32(), Mode::MAX, 1, 2, {nan, 1.f}, 1, 2, 1, 0, fo),
              "");
    EXPECT_EQ(fo[0], 1.f);
    ASSERT_EQ(pool_plane<float>(dnn::dtype::Float32(), Mode::MAX, 1, 2, {nan, nan}, 1, 2, 1, 0, fo),
              "");
    EXPECT_EQ(fo[0], -FLT_MAX);
    std::vector<int8_t> io;
    ASSERT_EQ(pool_plane<int8_t>(dnn::dtype::Int8(), Mode::AVERAGE, 1, 2, {-1, -2}, 1, 2, 1, 0, io),
              "");
    EXPECT_EQ(io[0], -1);  // truncated toward zero
    // The same inputs average to -1.5 in both types, but plain Int8 drops the fraction while
    // QuantizedS8 rounds the tie away from zero. The two must not share a rounding step.
    ASSERT_EQ(pool_plane<int8_t>(dnn::dtype::QuantizedS8(1.f), Mode::AVERAGE, 1, 2, {-1, -2}, 1, 2,
                                 1, 0, io),
              "");
    EXPECT_EQ(io[0], -2);  // -1.5 away from zero
    // the Int8 2 x 2 stride-2 window once reserved for a fast path: -7 / 4
    ASSERT_EQ(pool_plane<int8_t>(dnn::dtype::Int8(), Mode::AVERAGE, 2, 2, {-1, -2, -2, -2}, 2, 2,
                                 2, 0, io),
              "");
    EXPECT_EQ(io[0], -1);
    // NCHW44: the same truncation in each of the four lanes
    {
        dnn::fallback::PoolingImpl opr(handle());
        opr.param().mode = Mode::AVERAGE;
        opr.param().format = Format::NCHW44;
        opr.param().window_h = 1, opr.param().window_w = 2;
        opr.param().stride_h = opr.param().stride_w = 1;
        // The four lanes of one position lie together: -1 four times for column 0, then -2 four
        // times for column 1. Each lane averages to -1.5 and becomes -1; the fifth output element
        // is the marker.
        std::vector<int8_t> x = {-1, -1, -1, -1, -2, -2, -2, -2}, y(4 + 1, 99);
        TensorLayout sl({1, 1, 1, 2, 4}, dnn::dtype::Int8()), dl;
        opr.deduce_layout(sl, dl);
        ASSERT_EQ(error_of([&] { opr.exec({x.data(), sl}, {y.data(), dl}, {}); }), "");
        EXPECT_EQ(y, (std::vector<int8_t>{-1, -1, -1, -1, 99}));
    }
    // zero point 128, 2 x 2 window with two inputs: (210 + 2 * 128) / 4 =
    // 116.5; with stride 1 and padding 1, output (0, 1) covers padding row
    // -1 and both values of row 0
    std::vector<uint8_t> qo;
    ASSERT_EQ(pool_plane<uint8_t>(dnn::dtype::Quantized8Asymm(1.f, 128), Mode::AVERAGE, 1, 2,
                                  {100, 110}, 2, 2, 1, 1, qo),
              "");
    // Index 1 is output (0, 1) of a result three columns wide, and the tie at 116.5 goes up to
    // 117.
    EXPECT_EQ(qo[1], 117);
}

TEST(FallbackPooling, RefusedCalls) {
    DType f32 = dnn::dtype::Float32();
    std::vector<uint8_t> buf(1 << 12);
    // Returns the error text of deduce_layout or exec, whichever fails first. Source and
    // destination share buf, split at byte 2048, so neither tensor may need more than 2048 bytes.
    // A valid dt replaces the layout's own dtype.
    auto run = [&](dnn::param::Pooling p, TensorLayout sl, DType dt = {}) {
        dnn::fallback::PoolingImpl opr(handle());
        opr.param() = p;
        if (dt.valid()) sl.dtype = dt;
        TensorLayout dl;
        return error_of([&] {
            opr.deduce_layout(sl, dl);
            opr.exec({buf.data(), sl}, {buf.data() + 2048, dl}, {});
        });
    };
    dnn::param::Pooling p;
    p.format = Format::NHWC;
    EXPECT_EQ(run(p, TensorLayout({1, 4, 4, 3}, f32)), "");
    p.format = static_cast<Format>(99);
    EXPECT_NE(run(p, TensorLayout({1, 4, 4, 3}, f32)).find("param().format == Param::Format::NHWCD4"),
              std::string::npos);
    // p carries over from call to call, so a refused value has to be set back before the next one
    // is tried, or the earlier refusal could hide the new one.
    p.format = Format::NCHW;
    p.mode = Mode::AVERAGE_COUNT_EXCLUDE_PADDING;
    EXPECT_NE(run(p, TensorLayout({1, 1, 4, 4}, f32)).find("not supported in this build"),
              std::string::npos);
    p.mode = static_cast<Mode>(7);
    EXPECT_NE(run(p, TensorLayout({1, 1, 4, 4}, f32)).find("Impossible: internal error."),
              std::string::npos);
    p.mode = Mode::MAX;
    EXPECT_NE(run(p, TensorLayout({1, 1, 4, 4}, f32), dnn::dtype::QuantizedS16(1.f))
                      .find("Impossible: internal error."),
              std::string::npos);
    // Int16 is refused by a check on the dtype category, whereas QuantizedS16 above ends in the
    // internal error, so the two expect different texts.
    EXPECT_NE(run(p, TensorLayout({1, 1, 4, 4}, f32), dnn::dtype::Int16())
                      .find("src.dtype.category() == DTypeCategory::FLOAT"),
              std::string::npos);
    // the Float32 3 x 3 stride-1 window has no faster form and runs the
    // reference kernel
    p.window_h = p.window_w = 3;
    p.stride_h = p.stride_w = 1;
    p.pad_h = p.pad_w = 1;
    EXPECT_EQ(run(p, TensorLayout({1, 1, 4, 4}, f32)), "");
}

}  // namespace
