// Reference pooling in the packed and channel-last formats: every format,
// dtype and mode over a grid of windows, strides and paddings gives, element
// for element, the NCHW result of the same data; outputs start as a sentinel
// so that an unwritten element shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "fallback/half.h"
#include "fallback/pooling.h"
#include "support/cpu_op_env.h"

namespace {

using dnn::DType;
using dnn::TensorLayout;
using dnn::TensorShape;
using Mode = dnn::param::Pooling::Mode;
using Format = dnn::param::Pooling::Format;
using fallback_test::error_of;
using fallback_test::handle;

// Pools the same random data twice, once as NCHW and once in another memory format, and compares
// the outputs. store writes each value into both buffers, at the plain NCHW position and at the
// one index_of gives; shape_of supplies the matching extents, and pool runs the operator and
// returns its error text, output and layout. shape_of and index_of must agree on the axis order,
// since one builds the layout and the other finds the elements. A second test covers windows that
// see only padding and calls that are refused.
struct FormatCase {
    Format format;
    const char* name;
    size_t pack;  // 1 for the unpacked formats
};

// pack only sets the channel count in the test; the lane widths are written out again in shape_of
// and index_of. A format added here without a case in both switches would be treated as NCHW.
const FormatCase kFormats[] = {
        {Format::NHWC, "NHWC", 1},     {Format::NHWCD4, "NHWCD4", 4}, {Format::NCHW4, "NCHW4", 4},
        {Format::NCHW32, "NCHW32", 32}, {Format::NCHW88, "NCHW88", 8}, {Format::NCHW44, "NCHW44", 4},
        {Format::CHWN4, "CHWN4", 4},
};

// Channels are divided by the lane width without a check, so C must be a multiple of it: 8
// channels in NCHW44 give two blocks of four.
TensorShape shape_of(Format f, size_t N, size_t C, size_t H, size_t W) {
    switch (f) {
        case Format::NHWC: return {N, H, W, C};
        case Format::NHWCD4: return {N, H, C / 4, W, 4};
        case Format::NCHW4:
        case Format::NCHW44: return {N, C / 4, H, W, 4};
        case Format::NCHW32: return {N, C / 32, H, W, 32};
        case Format::NCHW88: return {N, C / 8, H, W, 8};
        case Format::CHWN4: return {C / 4, H, W, N, 4};
        default: return {N, C, H, W};
    }
}

// Element index of (n, c, h, w) in the contiguous tensor of format f.
size_t index_of(Format f, size_t N, size_t C, size_t H, size_t W, size_t n, size_t c, size_t h,
                size_t w) {
    // Each case nests the axes from outermost to innermost, and the packed formats end with the
    // lane. In NCHW44 with C = 8, H = 5, W = 7, the element n = 1, c = 5, h = 2, w = 3 is in group
    // ((1 * 2 + 1) * 5 + 2) * 7 + 3 = 122, lane 1, so its index is 122 * 4 + 1 = 489.
    switch (f) {
        case Format::NHWC: return ((n * H + h) * W + w) * C + c;
        case Format::NHWCD4: return (((n * H + h) * (C / 4) + c / 4) * W + w) * 4 + c % 4;
        case Format::NCHW4:
        case Format::NCHW44: return (((n * (C / 4) + c / 4) * H + h) * W + w) * 4 + c % 4;
        case Format::NCHW32: return (((n * (C / 32) + c / 32) * H + h) * W + w) * 32 + c % 32;
        case Format::NCHW88: return (((n * (C / 8) + c / 8) * H + h) * W + w) * 8 + c % 8;
        // The batch index sits just outside the lane here. With N = 2 the element of the example
        // above is in group ((1 * 5 + 2) * 7 + 3) * 2 + 1 = 105, giving 105 * 4 + 1 = 421.
        case Format::CHWN4: return ((((c / 4) * H + h) * W + w) * N + n) * 4 + c % 4;
        default: return ((n * C + c) * H + h) * W + w;
    }
}

// Stores small integers v in dtype dt (element i of buf).
void store(std::vector<uint8_t>& buf, DType dt, size_t i, int v) {
    // The buffer is plain bytes for every dtype, hence memcpy for the wider types. The test draws
    // v from -100 to 100, so the quarters stored as floats need at most 7 significant bits, which
    // Float16 and BFloat16 both hold without rounding.
    uint8_t* p = &buf[i * dt.size()];
    switch (dt.enumv()) {
        case dnn::DTypeEnum::Float32: {
            float f = v * 0.25f;
            std::memcpy(p, &f, 4);
            break;
        }
        case dnn::DTypeEnum::Float16: {
            auto h = dnn::fallback::narrow_half(v * 0.25f);
            std::memcpy(p, &h, 2);
            break;
        }
        case dnn::DTypeEnum::BFloat16: {
            auto h = dnn::fallback::narrow_bfloat16(v * 0.25f);
            std::memcpy(p, &h, 2);
            break;
        }
        case dnn::DTypeEnum::QuantizedS32: {
            int32_t x = v * 1000;
            std::memcpy(p, &x, 4);
            break;
        }
        case dnn::DTypeEnum::Quantized8Asymm: *p = static_cast<uint8_t>(v + 128); break;
        default: *p = static_cast<uint8_t>(static_cast<int8_t>(v)); break;
    }
}

// With a non-empty error, out and layout are not results; out is still empty if deducing the
// layout was what failed.
struct Pooled {
    std::string error;
    std::vector<uint8_t> out;  // element bytes, then the sentinel margin
    TensorLayout layout;
};

constexpr size_t kMargin = 32;
constexpr uint8_t kSentinel = 0xA5;

Pooled pool(const dnn::param::Pooling& p, const std::vector<uint8_t>& src, TensorLayout sl) {
    dnn::fallback::PoolingImpl opr(handle());
    opr.param() = p;
    Pooled r;
    r.error = error_of([&] {
        opr.deduce_layout(sl, r.layout);
        // The output size is known only after deduce_layout, so the sentinel fill has to sit
        // between the two calls.
        r.out.assign(r.layout.dtype.size(r.layout.total_nr_elems()) + kMargin, kSentinel);
        opr.exec({const_cast<uint8_t*>(src.data()), sl}, {r.out.data(), r.layout}, {});
    });
    return r;
}

TEST(FallbackPoolingFormats, EveryFormatMatchesNchw) {
    const DType dtypes[] = {dnn::dtype::Float32(),          dnn::dtype::Float16(),
                            dnn::dtype::BFloat16(),         dnn::dtype::Int8(),
                            dnn::dtype::QuantizedS8(0.5f),  dnn::dtype::QuantizedS32(0.25f),
                            dnn::dtype::Quantized8Asymm(1.f, 120)};
    struct Window {
        uint32_t wh, ww, sh, sw, ph, pw;
    };
    const Window windows[] = {{2, 2, 2, 2, 0, 0}, {3, 3, 1, 1, 1, 1}, {3, 2, 2, 1, 2, 1},
                              {1, 4, 1, 3, 0, 3}, {5, 5, 2, 2, 2, 2}};
    const size_t sizes[][2] = {{5, 7}, {1, 6}, {8, 3}};
    std::mt19937 rng(19);
    std::uniform_int_distribution<int> val(-100, 100);
    for (const FormatCase& fc : kFormats)
        for (DType dt : dtypes)
            for (const auto& hw : sizes) {
                // Packed formats get two full blocks, such as 64 channels for NCHW32, so the block
                // index takes more than one value. Unpacked ones get 3 channels, which need not
                // fill a lane.
                size_t N = 2, C = fc.pack == 1 ? 3 : 2 * fc.pack, H = hw[0], W = hw[1];
                size_t total = N * C * H * W;
                std::vector<int> v(total);
                for (int& x : v) x = val(rng);
                std::vector<uint8_t> nchw(dt.size(total)), packed(dt.size(total));
                for (size_t n = 0; n < N; ++n)
                    for (size_t c = 0; c < C; ++c)
                        for (size_t h = 0; h < H; ++h)
                            for (size_t w = 0; w < W; ++w) {
                                int x = v[((n * C + c) * H + h) * W + w];
                                store(nchw, dt, ((n * C + c) * H + h) * W + w, x);
                                store(packed, dt, index_of(fc.format, N, C, H, W, n, c, h, w), x);
                            }
                for (Mode mode : {Mode::MAX, Mode::AVERAGE})
                    for (const Window& win : windows) {
                        dnn::param::Pooling p;
                        p.mode = mode;
                        p.window_h = win.wh, p.window_w = win.ww;
                        p.stride_h = win.sh, p.stride_w = win.sw;
                        p.pad_h = win.ph, p.pad_w = win.pw;
                        std::string what = dnn::ssprintf(
                                "%s %s %zux%zu mode %u window %ux%u stride %ux%u pad %ux%u",
                                fc.name, dt.name(), H, W, unsigned(mode), win.wh, win.ww, win.sh,
                                win.sw, win.ph, win.pw);
                        // p.format still has its default here, so the reference run must come
                        // before the format is changed for the second run.
                        Pooled ref = pool(p, nchw, TensorLayout({N, C, H, W}, dt));
                        p.format = fc.format;
                        Pooled got = pool(p, packed,
                                          TensorLayout(shape_of(fc.format, N, C, H, W), dt));
                        // Both runs must succeed, or fail with the same text. After a shared
                        // failure there is no output to compare, so the rest is skipped.
                        ASSERT_EQ(got.error, ref.error) << what;
                        if (!ref.error.empty()) continue;
                        size_t OH = ref.layout[2], OW = ref.layout[3], es = dt.size();
                        ASSERT_TRUE(got.layout.eq_shape(
                                TensorLayout(shape_of(fc.format, N, C, OH, OW), dt)))
                                << what << " " << got.layout.to_string();
                        for (size_t n = 0; n < N; ++n)
                            for (size_t c = 0; c < C; ++c)
                                for (size_t h = 0; h < OH; ++h)
                                    for (size_t w = 0; w < OW; ++w) {
                                        size_t r = ((n * C + c) * OH + h) * OW + w;
                                        size_t g = index_of(fc.format, N, C, OH, OW, n, c, h, w);
                                        // Compares bits, so floating point averages get no
                                        // tolerance and even the sign of a zero counts.
                                        ASSERT_EQ(std::memcmp(&got.out[g * es], &ref.out[r * es],
                                                              es),
                                                  0)
                                                << what << " at " << n << "," << c << "," << h
                                                << "," << w;
                                    }
                        size_t bytes = dt.size(N * C * OH * OW);
                        // Bytes past the last element must still hold the sentinel; a changed one
                        // means a write beyond the output.
                        for (size_t i = bytes; i < got.out.size(); ++i)
                            ASSERT_EQ(got.out[i], kSentinel) << what;
                    }
            }
}

TEST(FallbackPoolingFormats, WindowWhollyOutsideAndBadLaneAxis) {
    DType f32 = dnn::dtype::Float32();
    std::vector<uint8_t> src(4 * 4 * 4 * 4, 0);
    dnn::param::Pooling p;
    p.format = Format::NCHW44;
    p.window_h = p.window_w = 2;
    p.stride_h = p.stride_w = 2;
    // With a 2 x 2 window and padding 2, the first window covers rows and columns -2 and -1, which
    // hold no input.
    p.pad_h = p.pad_w = 2;
    p.mode = Mode::MAX;
    EXPECT_EQ(pool(p, src, TensorLayout({1, 1, 2, 2, 4}, f32)).error,
              "The pooling window lies outside completely");
    p.mode = Mode::AVERAGE;
    Pooled avg = pool(p, src, TensorLayout({1, 1, 2, 2, 4}, f32));
    ASSERT_EQ(avg.error, "");
    // the corner windows see only padding
    float first;
    std::memcpy(&first, avg.out.data(), 4);
    // The output was filled with sentinel bytes beforehand, so a 0 here has been written by the
    // kernel.
    EXPECT_EQ(first, 0.f);
    // CHWN4 shapes have no rank check: a lane axis other than 4 is refused
    // rather than read past
    p.format = Format::CHWN4;
    p.pad_h = p.pad_w = 0;
    EXPECT_NE(pool(p, src, TensorLayout({1, 2, 2, 1}, f32)).error.find("needs 5 axes"),
              std::string::npos);
    // Five axes are present this time, but the last is 2 instead of 4, and the same message is
    // expected.
    EXPECT_NE(pool(p, src, TensorLayout({1, 2, 2, 1, 2}, f32)).error.find("needs 5 axes"),
              std::string::npos);
    // AVERAGE_WITHOUT_PADDING stays unbuilt in every format
    p.mode = Mode::AVERAGE_COUNT_EXCLUDE_PADDING;
    // The shape now has five axes with a lane axis of 4, which leaves the mode as the reason for
    // the refusal.
    EXPECT_NE(pool(p, src, TensorLayout({1, 2, 2, 1, 4}, f32)).error.find(
                      "not supported in this build"),
              std::string::npos);
}

}  // namespace
