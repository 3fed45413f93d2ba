// The image kernels read and write only inside their images: each source
// and destination is placed against an inaccessible page, once ending right
// before it and once starting right after one, and every form runs over
// them (a stray access stops the test with a fault, on every lane, ASan or
// not). Non-finite matrices give border pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arm_common/image.h"
#include "support/elemwise_tester.h"
#include "support/guarded_bytes.h"

namespace {

using namespace elemwise_test;
using IMode = dnn::param::WarpAffine::InterpolationMode;
using BMode = dnn::param::WarpAffine::BorderMode;
using RMode = dnn::param::Resize::InterpolationMode;

using fallback_test::GuardedBytes;

// A packed NHWC image in guarded memory.
struct GuardedImage {
    TensorLayout layout;
    GuardedBytes bytes;
    GuardedImage(const TensorShape& s, DType dt, bool at_end)
            : layout(s, dt), bytes(dt.size(std::max<size_t>(layout.total_nr_elems(), 1)), at_end, kSentinel) {
        std::mt19937 rng(uint32_t(layout.total_nr_elems()));
        size_t n = layout.total_nr_elems() * dt.size();
        for (size_t i = 0; i < n; ++i) bytes.data()[i] = static_cast<unsigned char>(rng() % 200);
        if (dt.enumv() == DTypeEnum::Float32)
            for (size_t i = 0; i < layout.total_nr_elems(); ++i)
                reinterpret_cast<float*>(bytes.data())[i] = float(i % 97);
    }
    dnn::TensorRef ref() { return dnn::TensorRef(bytes.data(), layout); }
};

std::string warp(GuardedImage& src, GuardedImage& dst, const float* m, IMode im, BMode bm) {
    Tensor mat({1, 2, 3}, dtype_of(DTypeEnum::Float32));
    std::memcpy(mat.bytes.data(), m, 6 * sizeof(float));
    dnn::arm_common::WarpAffineImpl opr(handle());
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    opr.param().imode = im;
    opr.param().border_mode = bm;
    opr.param().border_value = 9;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
}

const float kNan = NAN, kInf = INFINITY;

// Matrices that sample every edge, far outside, and nowhere at all; the
// shift by 7 ends a run of eight inside pixels (destination columns 24-31)
// on the last inside column of the last row pair. From kFirstNonFinite on
// the matrices map nowhere.
const std::vector<std::vector<float>> kMatrices = {
        {1, 0, 0, 0, 1, 0},           {1, 0, 0.99f, 0, 1, 0.99f},   {-1, 0, 40, 0, -1, 30},
        {0.05f, 0, 38.9f, 0, 0.05f, 28.9f}, {3, 1, -20, -1, 3, -10}, {1, 0, 1e9f, 0, 1, -1e9f},
        {1, 0, 7, 0, 1, 7},
        {kNan, 0, 0, 0, 1, 0},        {1, 0, kInf, 0, 1, 0},        {kNan, kNan, kNan, kNan, kNan, kNan},
        {1, 0, -kInf, 0, 1, kInf}};
const size_t kFirstNonFinite = 7;

TEST(ImageGuardPages, WarpAffineStaysInside) {
    for (DType dt : {dtype_of(DTypeEnum::Uint8), dtype_of(DTypeEnum::Float32)}) {
        for (size_t c : {1, 2, 3, 4}) {
            for (bool at_end : {true, false}) {
                GuardedImage src({1, 30, 40, c}, dt, at_end), dst({1, 23, 37, c}, dt, at_end);
                for (IMode im : {IMode::NEAREST, IMode::LINEAR}) {
                    if (im == IMode::NEAREST && c == 4) continue;
                    for (int b = 0; b <= 5; ++b)
                        for (const auto& m : kMatrices)
                            ASSERT_EQ(warp(src, dst, m.data(), im, BMode(b)), "")
                                    << dt.name() << " c" << c << " b" << b << " m2 " << m[2];
                }
            }
        }
    }
}

// Three-channel sources whose rows repeat or overlap (row strides below
// a row's bytes, 0 included) or are padded, flush against the page after
// them, under runs of the direct form that end in the last inside column of
// an early row or on the last inside cell, from either side: the bytes of
// the portable warp, nothing read past the source.
TEST(ImageGuardPages, WarpAffineThreeChannelRowStrides) {
    const size_t h = 3, w = 5, oh = 2, ow = 8;
    // the first three in an early row, the others on the last inside cell:
    // left to right, right to left, down and up a column
    const std::vector<std::vector<float>> mats = {
            {0.4f, 0, 0.2f, 0, 0, 0.3f},  {-0.4f, 0, 3.1f, 0, 0, 0.3f},
            {0.4f, 0, 0.2f, 0, 0.5f, 0.2f}, {0.4f, 0, 0.2f, 0, 0, 1.3f},
            {-0.4f, 0, 3.1f, 0, 0, 1.3f}, {0, 0, 3.5f, 0.2f, 0, 0.1f},
            {0, 0, 3.5f, -0.2f, 0, 1.9f}};
    for (size_t step : {0, 1, 2, 7, 15, 16}) {
        TensorLayout sl({1, h, w, 3}, dtype_of(DTypeEnum::Uint8));
        sl.stride[1] = ptrdiff_t(step);
        sl.stride[0] = ptrdiff_t(step * h);
        const size_t bytes = (h - 1) * step + w * 3;
        GuardedBytes sb(bytes, true, 0);
        std::mt19937 rng(static_cast<uint32_t>(step));
        for (size_t i = 0; i < bytes; ++i) sb.data()[i] = static_cast<unsigned char>(rng());
        for (const auto& m : mats) {
            for (BMode bm : {BMode::REPLICATE, BMode::TRANSPARENT}) {
                Tensor mat({1, 2, 3}, dtype_of(DTypeEnum::Float32));
                std::memcpy(mat.bytes.data(), m.data(), 6 * sizeof(float));
                Tensor got({1, oh, ow, 3}, dtype_of(DTypeEnum::Uint8)), want = got;
                std::fill(got.bytes.begin(), got.bytes.end(), kSentinel);
                want.bytes = got.bytes;
                dnn::arm_common::WarpAffineImpl opr(handle());
                dnn::fallback::WarpAffineImpl portable(handle());
                opr.param().format = dnn::param::WarpAffine::Format::NHWC;
                opr.param().border_mode = bm;
                portable.param() = opr.param();
                const dnn::TensorRef src(sb.data(), sl);
                ASSERT_EQ(error_of([&] { opr.exec(src, mat.ref(), got.ref(), {}); }), "");
                ASSERT_EQ(error_of([&] { portable.exec(src, mat.ref(), want.ref(), {}); }), "");
                EXPECT_EQ(got.bytes, want.bytes) << "step " << step << " m0 " << m[0];
            }
        }
    }
}

// A NaN or infinite matrix maps every pixel outside: CONSTANT gives the
// border value everywhere.
TEST(ImageGuardPages, NonFiniteMatricesGiveTheBorder) {
    for (DType dt : {dtype_of(DTypeEnum::Uint8), dtype_of(DTypeEnum::Float32)}) {
        for (size_t c : {1, 3}) {
            GuardedImage src({1, 30, 40, c}, dt, true), dst({1, 23, 37, c}, dt, true);
            for (size_t k = kFirstNonFinite; k < kMatrices.size(); ++k) {
                for (IMode im : {IMode::NEAREST, IMode::LINEAR}) {
                    ASSERT_EQ(warp(src, dst, kMatrices[k].data(), im, BMode::CONSTANT), "");
                    for (size_t i = 0; i < dst.layout.total_nr_elems(); ++i) {
                        double v = dt.enumv() == DTypeEnum::Uint8
                                           ? double(dst.bytes.data()[i])
                                           : double(reinterpret_cast<float*>(dst.bytes.data())[i]);
                        ASSERT_EQ(v, 9.0) << dt.name() << " matrix " << k << " at " << i;
                    }
                }
            }
        }
    }
}

TEST(ImageGuardPages, ResizeStaysInside) {
    struct Size {
        size_t ih, iw, oh, ow;
    };
    const Size sizes[] = {{30, 40, 13, 17}, {30, 40, 61, 83}, {30, 40, 15, 20}, {1, 1, 7, 9},
                          {30, 40, 30, 40}, {5, 67, 3, 67}};
    for (DType dt : {dtype_of(DTypeEnum::Uint8), dtype_of(DTypeEnum::Float32)}) {
        for (size_t c : {1, 2, 3, 4}) {
            for (const Size& s : sizes) {
                for (bool at_end : {true, false}) {
                    GuardedImage src({1, s.ih, s.iw, c}, dt, at_end);
                    GuardedImage dst({1, s.oh, s.ow, c}, dt, at_end);
                    for (RMode m : {RMode::NEAREST, RMode::LINEAR, RMode::AREA, RMode::CUBIC}) {
                        // the 8-bit bilinear kernel needs two rows and columns
                        if (m == RMode::LINEAR && (s.ih < 2 || s.iw < 2)) continue;
                        dnn::arm_common::ResizeImpl opr(handle());
                        opr.param().format = dnn::param::Resize::Format::NHWC;
                        opr.param().imode = m;
                        ASSERT_EQ(error_of([&] { opr.exec(src.ref(), dst.ref(), {}); }), "")
                                << dt.name() << " c" << c << " mode " << int(m);
                    }
                }
            }
        }
    }
}

TEST(ImageGuardPages, CvtColorStaysInside) {
    struct Mode {
        uint32_t mode;
        size_t ich, och;
        bool yuv;
    };
    const Mode modes[] = {{0, 3, 1, false}, {3, 1, 3, false}, {4, 4, 3, false},
                          {5, 4, 3, false}, {6, 4, 1, false}, {7, 3, 3, false},
                          {8, 3, 1, false}, {25, 1, 3, true}, {27, 1, 3, true},
                          {10, 1, 1, true}};
    for (const Mode& m : modes) {
        for (size_t w : {2, 16, 18, 30, 34, 48, 62}) {
            for (bool at_end : {true, false}) {
                size_t h = 4;
                GuardedImage src({1, m.yuv ? h / 2 * 3 : h, w, m.ich}, dtype_of(DTypeEnum::Uint8),
                                 at_end);
                GuardedImage dst({1, h, w, m.och}, dtype_of(DTypeEnum::Uint8), at_end);
                dnn::arm_common::CvtColorImpl opr(handle());
                opr.param().mode = m.mode;
                ASSERT_EQ(error_of([&] { opr.exec(src.ref(), dst.ref(), {}); }), "")
                        << m.mode << " width " << w;
            }
        }
    }
}

}  // namespace
