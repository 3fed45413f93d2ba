#pragma once
// The affine-warp grid shared by the portable and the NEON tests: every
// NHWC case (dtype, channels, interpolation, border, matrix, shape) against
// cv::warpAffine(WARP_INVERSE_MAP) on the host, Uint8 bit for bit and
// Float32 within 1e-5 relative, into sentinel-filled destinations (which
// TRANSPARENT must leave in place where OpenCV does). Every result is
// folded into a digest, which pins the aarch64 lane to the host's bytes.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/byte_digest.h"
#include "support/elemwise_tester.h"

namespace image_test {

using WarpIMode = dnn::param::WarpAffine::InterpolationMode;
using WarpBMode = dnn::param::WarpAffine::BorderMode;

struct WarpShape {
    size_t ih, iw, oh, ow;
};

// Near identity, a strong zoom in and one out, a rotation, a shift that
// leaves most pixels outside, a mirror, and a random near-identity and a
// random strong zoom (seeded by the shape).
inline std::vector<std::vector<float>> warp_matrices(const WarpShape& s) {
    float w = float(s.iw);
    std::mt19937 rng(uint32_t(s.ih * 131 + s.iw * 17 + s.oh * 7 + s.ow));
    std::uniform_real_distribution<float> small(-0.08f, 0.08f), shift(-3.f, 3.f);
    std::uniform_real_distribution<float> zoom(0.1f, 0.3f);
    return {{1.03f, 0.04f, -1.3f, -0.05f, 0.97f, 0.8f},
            {0.21f, 0.03f, 1.7f, -0.02f, 0.26f, 0.9f},
            {3.1f, 0.4f, -5.f, -0.3f, 2.7f, -4.f},
            {0.866f, -0.5f, 0.3f * w, 0.5f, 0.866f, -0.2f * w},
            {1.f, 0.f, -0.8f * w, 0.f, 1.f, 0.6f * float(s.ih)},
            {-1.f, 0.f, w - 0.5f, 0.f, 1.f, 0.25f},
            {1 + small(rng), small(rng), shift(rng), small(rng), 1 + small(rng), shift(rng)},
            {zoom(rng), small(rng), 1 + shift(rng), small(rng), zoom(rng), 1 + shift(rng)}};
}

// Singular maps (every pixel from one point, from one line) and large ones
// that stay inside OpenCV's 32-bit fixed-point range (source positions
// within 2^21 pixels), which reach the short-coordinate saturation and the
// border rules far outside the image. Beyond that range OpenCV's own
// result is undefined (its rounding overflows) and no oracle exists.
inline std::vector<std::vector<float>> warp_edge_matrices(const WarpShape& s) {
    // a gain that keeps every destination pixel inside 2^21 source pixels
    const float k = 1.9e6f / float(s.oh + s.ow);
    return {{0, 0, 0, 0, 0, 0},
            {0, 0, 3.4f, 0, 0, 5.6f},
            {1, 2, 3, 2, 4, 6},
            {k, 0, 0, 0, k, 0},
            {-k, 0, 5, 0, 1, 0},
            {0.5f * k, 0.5f * k, 0, 1, 1, 0},
            {1, 0, 2.09e6f - float(s.ow), 0, 1, -2.09e6f + float(s.oh)},
            {2100, 0, 0, 0, 1, 0},
            {1, 0, 32767.6f, 0, 1, 0},
            {1, 0, -32768.6f, 0, 1, 0},
            {1, 0, 40000, 0, 1, 3},
            {1, 0, 32767.4f, 0, 1, 32766.6f},
            {0.5f, 0.5f, -32768.4f, -0.5f, 0.5f, 0}};
}

// OpenCV numbers its border modes otherwise: the same name, not the value.
inline int cv_border(WarpBMode b) {
    switch (b) {
        case WarpBMode::REPLICATE: return cv::BORDER_REPLICATE;
        case WarpBMode::REFLECT: return cv::BORDER_REFLECT;
        case WarpBMode::REFLECT_101: return cv::BORDER_REFLECT_101;
        case WarpBMode::WRAP: return cv::BORDER_WRAP;
        case WarpBMode::CONSTANT: return cv::BORDER_CONSTANT;
        default: return cv::BORDER_TRANSPARENT;
    }
}

// run(src, mat, dst, imode, bmode, border value) executes the operator and
// returns its error text ("" on success).
using WarpRunner = std::function<std::string(elemwise_test::Tensor&, elemwise_test::Tensor&,
                                             elemwise_test::Tensor&, WarpIMode, WarpBMode, float)>;

// matrices(shape) gives the destination-to-source maps of each shape.
using WarpMatrices = std::function<std::vector<std::vector<float>>(const WarpShape&)>;

template <typename T>
void check_warp_affine_grid(const WarpRunner& run, const std::vector<WarpShape>& shapes,
                            const std::vector<size_t>& channels, ByteDigest& digest,
                            const WarpMatrices& matrices = warp_matrices) {
    using elemwise_test::Tensor;
    const bool is_float = std::is_same<T, float>::value;
    const dnn::DType dt = elemwise_test::dtype_of(is_float ? dnn::DTypeEnum::Float32
                                                           : dnn::DTypeEnum::Uint8);
    const float border_value = is_float ? 7.25f : 7.f;
    // OpenCV's own workers only spin on these small images
    cv::setNumThreads(1);
    uint32_t seed = 1;
    for (size_t c : channels) {
        for (WarpIMode im : {WarpIMode::NEAREST, WarpIMode::LINEAR}) {
            // the portable checks leave NEAREST to images of 1 to 4 channels
            if (im == WarpIMode::NEAREST && c > 4) continue;
            for (int b = 0; b <= 5; ++b) {
                for (const WarpShape& s : shapes) {
                    for (const std::vector<float>& m : matrices(s)) {
                        Tensor src({1, s.ih, s.iw, c}, dt), dst({1, s.oh, s.ow, c}, dt);
                        Tensor mat({1, 2, 3}, elemwise_test::dtype_of(dnn::DTypeEnum::Float32));
                        std::mt19937 rng(seed++);
                        for (size_t k = 0; k < src.elems(); ++k) {
                            uint32_t r = rng();
                            if (is_float) src.at<float>(k) = float(int(r % 4001) - 2000) / 16.f;
                            else src.at<uint8_t>(k) = uint8_t(r);
                        }
                        std::memcpy(mat.bytes.data(), m.data(), 6 * sizeof(float));
                        WarpBMode bm = static_cast<WarpBMode>(b);
                        ASSERT_EQ(run(src, mat, dst, im, bm, border_value), "");
                        digest.add(dst.bytes.data(), dst.bytes.size());
                        if (!kOpenCvOracle) continue;
                        int type = CV_MAKETYPE(is_float ? CV_32F : CV_8U, int(c));
                        cv::Mat sm(int(s.ih), int(s.iw), type, src.bytes.data());
                        // a sentinel-filled destination, as TRANSPARENT leaves it
                        cv::Mat dm(int(s.oh), int(s.ow), type);
                        std::memset(dm.data, elemwise_test::kSentinel, dst.bytes.size());
                        cv::Matx23f cm(m.data());
                        cv::warpAffine(sm, dm, cm, cv::Size(int(s.ow), int(s.oh)),
                                       (im == WarpIMode::NEAREST ? cv::INTER_NEAREST
                                                                 : cv::INTER_LINEAR) |
                                               cv::WARP_INVERSE_MAP,
                                       cv_border(bm), cv::Scalar::all(border_value));
                        const T* want = dm.ptr<T>();
                        const T* got = reinterpret_cast<const T*>(dst.bytes.data());
                        for (size_t k = 0; k < s.oh * s.ow * c; ++k) {
                            double tol = is_float ? 1e-5 * std::max(1.0, std::fabs(double(want[k])))
                                                  : 0.0;
                            ASSERT_LE(std::fabs(double(got[k]) - double(want[k])), tol)
                                    << "c" << c << " imode " << int(im) << " border " << b << " "
                                    << s.ih << "x" << s.iw << "->" << s.oh << "x" << s.ow
                                    << " m " << m[0] << "," << m[1] << "," << m[2] << " at "
                                    << k / (s.ow * c) << "," << k % (s.ow * c);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace image_test
