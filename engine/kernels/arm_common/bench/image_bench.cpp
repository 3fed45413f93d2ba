// 8-bit image operators on one thread against the same OpenCV call with
// cv::setNumThreads(1) as baseline: bilinear resize 1920x1080 -> 640x360,
// BGR -> gray at 1920x1080, NV21 -> BGR at 640x480, the affine and
// perspective warps of a 640x480 image, a 112x112 affine crop of a
// 640x480 BGR image with a constant border and of a gray one with a
// replicated border (the landmark crop), and the AArch64 handle's
// perspective warp of 640x480 images of 1 and 3 channels, 8-bit and float.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "arm_common/image.h"
#include "arm_common/warp_perspective.h"
#include "dnn/handle.h"

namespace {

using dnn::TensorLayout;
using dnn::TensorRef;
using dnn::TensorShape;

// The fixed seed gives the same bytes for the same n in every run, so a baseline and its NEON
// counterpart work on equal images. The cast keeps the low 8 bits of each generated word.
std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// One image of tightly packed rows, height before width. v must hold at least h * w * c bytes,
// which is not checked, and must outlive the tensor.
TensorRef nhwc(std::vector<uint8_t>& v, size_t h, size_t w, size_t c) {
    return TensorRef(v.data(), TensorLayout(TensorShape{1, h, w, c}, dnn::dtype::Uint8()));
}

// The static pointer owns the handle, so the raw pointer returned stays valid for the operators
// made from it.
dnn::Handle* handle() {
    // the engine's start-up fills the creators; a bench of the kernels alone does it here
    static std::shared_ptr<dnn::Handle> h = [] {
        // Has to come before a create_operator call on the handle, which BM_gray_crop makes;
        // running it in the static's initializer guarantees that and runs it once.
        dnn::arm_common::register_image_creators();
        return dnn::inplace_cpu_handle(0);
    }();
    return h.get();
}

// The thread setting is global to OpenCV, so the baselines set it themselves and do not depend on
// which benchmark ran before.
void BM_resize_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> s = noise(1920 * 1080 * 3);
    // Wraps s without copying, so s has to outlive src. cv::Mat takes rows before columns, whereas
    // cv::Size below takes the width first. dst starts empty: the first call allocates it and
    // later ones reuse it, as size and type stay the same.
    cv::Mat src(1080, 1920, CV_8UC3, s.data()), dst;
    for (auto _ : state) {
        // With both factors 0 OpenCV derives the scale from the sizes: 1920 / 640 = 1080 / 360 = 3
        // in each direction.
        cv::resize(src, dst, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
        benchmark::ClobberMemory();
    }
}

void BM_resize_neon(benchmark::State& state) {
    std::vector<uint8_t> s = noise(1920 * 1080 * 3), d(640 * 360 * 3);
    dnn::arm_common::ResizeImpl opr(handle());
    opr.param().format = dnn::param::Resize::Format::NHWC;
    for (auto _ : state) {
        // The two tensor descriptions are rebuilt in each iteration and so are part of the time,
        // as in the other NEON loops here that call nhwc.
        opr.exec(nhwc(s, 1080, 1920, 3), nhwc(d, 360, 640, 3), {});
        benchmark::ClobberMemory();
    }
}

void BM_gray_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> s = noise(1920 * 1080 * 3);
    cv::Mat src(1080, 1920, CV_8UC3, s.data()), dst;
    for (auto _ : state) {
        cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY);
        benchmark::ClobberMemory();
    }
}

void BM_gray_neon(benchmark::State& state) {
    std::vector<uint8_t> s = noise(1920 * 1080 * 3), d(1920 * 1080);
    dnn::arm_common::CvtColorImpl opr(handle());
    opr.param().mode = 8;
    for (auto _ : state) {
        // The shapes must fit the conversion chosen by mode: three channels in and one out, with
        // height and width unchanged.
        opr.exec(nhwc(s, 1080, 1920, 3), nhwc(d, 1080, 1920, 1), {});
        benchmark::ClobberMemory();
    }
}

void BM_nv21_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    // NV21 holds 480 rows of luma followed by 240 rows of interleaved chroma at half resolution,
    // together 720 rows of 640 bytes.
    std::vector<uint8_t> s = noise(640 * 720);
    cv::Mat src(720, 640, CV_8UC1, s.data()), dst;
    for (auto _ : state) {
        cv::cvtColor(src, dst, cv::COLOR_YUV2BGR_NV21);
        benchmark::ClobberMemory();
    }
}

void BM_nv21_neon(benchmark::State& state) {
    std::vector<uint8_t> s = noise(640 * 720), d(640 * 480 * 3);
    dnn::arm_common::CvtColorImpl opr(handle());
    opr.param().mode = 25;
    for (auto _ : state) {
        // The source height counts the chroma rows too, so it is 3/2 of the destination's: 720
        // against 480.
        opr.exec(nhwc(s, 720, 640, 1), nhwc(d, 480, 640, 3), {});
        benchmark::ClobberMemory();
    }
}

// Row-major 2x3 matrix from destination to source pixels. Destination (0, 0) reads from (-10, 6)
// and (639, 479) from about (654.5, 445.1), so parts of the output sample beyond the left and
// right edges and exercise the border handling.
const float kAffine[6] = {0.95f, 0.12f, -10.f, -0.1f, 1.05f, 6.f};

void BM_warp_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> s = noise(640 * 480);
    cv::Mat src(480, 640, CV_8UC1, s.data()), dst;
    cv::Matx23f m(kAffine);
    for (auto _ : state) {
        // WARP_INVERSE_MAP says that m already maps destination to source; without it OpenCV would
        // invert the matrix first and compute another image.
        cv::warpAffine(src, dst, m, cv::Size(640, 480), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
}

void BM_warp_neon(benchmark::State& state) {
    std::vector<uint8_t> s = noise(640 * 480), d(640 * 480);
    // mat points into this copy, so it must live as long as the loop.
    std::vector<float> m(kAffine, kAffine + 6);
    TensorRef mat(m.data(), TensorLayout(TensorShape{1, 2, 3}, dnn::dtype::Float32()));
    dnn::arm_common::WarpAffineImpl opr(handle());
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    for (auto _ : state) {
        opr.exec(nhwc(s, 480, 640, 1), mat, nhwc(d, 480, 640, 1), {});
        benchmark::ClobberMemory();
    }
}

// A face crop: 640x480 BGR to 112x112 with a rotation and zoom; the
// destination-to-source map runs partly outside the image.
const float kCrop[6] = {1.35f, -0.42f, 290.f, 0.42f, 1.35f, 150.f};

void BM_crop_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> s = noise(640 * 480 * 3);
    cv::Mat src(480, 640, CV_8UC3, s.data()), dst;
    // A destination step of one pixel moves sqrt(1.35^2 + 0.42^2), about 1.41 source pixels, so
    // the 112-pixel side covers some 158. The destination point (56, 56) reads from about (342.1,
    // 249.1).
    cv::Matx23f m(kCrop);
    for (auto _ : state) {
        cv::warpAffine(src, dst, m, cv::Size(112, 112), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
        benchmark::ClobberMemory();
    }
}

void BM_crop_neon(benchmark::State& state) {
    std::vector<uint8_t> s = noise(640 * 480 * 3), d(112 * 112 * 3);
    std::vector<float> m(kCrop, kCrop + 6);
    TensorRef mat(m.data(), TensorLayout(TensorShape{1, 2, 3}, dnn::dtype::Float32()));
    dnn::arm_common::WarpAffineImpl opr(handle());
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    // Matches BORDER_CONSTANT in the baseline; the two have to be changed together.
    opr.param().border_mode = dnn::param::WarpAffine::BorderMode::CONSTANT;
    for (auto _ : state) {
        opr.exec(nhwc(s, 480, 640, 3), mat, nhwc(d, 112, 112, 3), {});
        benchmark::ClobberMemory();
    }
}

// The landmark driver's crop: a 640x480 gray frame to 112x112, a face of
// about 160 px turned by 20 degrees, REPLICATE; through an operator made for
// the call from the handle (as the SDK does) and through one kept aside.
const float kGrayCrop[6] = {1.34f, -0.49f, 260.f, 0.49f, 1.34f, 120.f};

void BM_gray_crop_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> s = noise(640 * 480);
    // dst has its final size and type from the start, so warpAffine has nothing to allocate, as in
    // the NEON version, whose output vector also exists beforehand.
    cv::Mat src(480, 640, CV_8UC1, s.data()), dst(112, 112, CV_8UC1);
    // The matrix has the scale sqrt(1.34^2 + 0.49^2), about 1.43, so 112 output pixels cover about
    // 160 source pixels, and the angle atan(0.49 / 1.34), about 20 degrees.
    cv::Matx23f m(kGrayCrop);
    for (auto _ : state) {
        cv::warpAffine(src, dst, m, cv::Size(112, 112), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
}

// kCreate decides whether an iteration makes its own operator or uses the one in kept. Image,
// matrix and output size are the same in both, so the difference between the two times is the cost
// of creating, setting up and destroying an operator.
template <bool kCreate>
void BM_gray_crop(benchmark::State& state) {
    std::vector<uint8_t> s = noise(640 * 480), d(112 * 112);
    std::vector<float> m(kGrayCrop, kGrayCrop + 6);
    TensorRef mat(m.data(), TensorLayout(TensorShape{1, 2, 3}, dnn::dtype::Float32()));
    // Both variants get their operator here, so they are configured alike. Going through the
    // handle, rather than naming a class as the other benchmarks do, includes the look-up of the
    // creator.
    auto make = [] {
        auto opr = handle()->create_operator<dnn::WarpAffine>();
        opr->param().format = dnn::param::WarpAffine::Format::NHWC;
        return opr;
    };
    auto kept = make();
    for (auto _ : state) {
        // The operator from make() is a temporary that lives until the end of the statement, so
        // its destruction is timed as well.
        if (kCreate) make()->exec(nhwc(s, 480, 640, 1), mat, nhwc(d, 112, 112, 1), {});
        else kept->exec(nhwc(s, 480, 640, 1), mat, nhwc(d, 112, 112, 1), {});
        benchmark::ClobberMemory();
    }
}

// Row-major 3x3 matrix from destination to source; the first two results are divided by w = 1.2e-4
// x - 8e-5 y + 1. At (639, 479) w is about 1.038 and the source point about (630.4, 428.6). Over
// the 640x480 destination w stays between about 0.96 and 1.08, so the division never comes near
// zero.
const float kPerspective[9] = {0.95f, 0.12f, -10.f, -0.1f, 1.05f, 6.f, 1.2e-4f, -8e-5f, 1.f};

void BM_perspective_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> s = noise(640 * 480);
    cv::Mat src(480, 640, CV_8UC1, s.data()), dst;
    cv::Matx33f m(kPerspective);
    for (auto _ : state) {
        // As in the affine baselines, the flag keeps OpenCV from inverting the matrix, so both
        // sides are given the same map.
        cv::warpPerspective(src, dst, m, cv::Size(640, 480),
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
}

void BM_perspective_neon(benchmark::State& state) {
    std::vector<uint8_t> s = noise(640 * 480), d(640 * 480);
    std::vector<float> m(kPerspective, kPerspective + 9);
    TensorRef mat(m.data(), TensorLayout(TensorShape{1, 3, 3}, dnn::dtype::Float32()));
    dnn::arm_common::WarpPerspectiveImpl opr(handle());
    opr.param().format = dnn::param::WarpPerspective::Format::NHWC;
    for (auto _ : state) {
        // Between matrix and destination this exec takes one more tensor than the affine warp; it
        // is passed empty here.
        opr.exec(nhwc(s, 480, 640, 1), mat, TensorRef(), nhwc(d, 480, 640, 1), {});
        benchmark::ClobberMemory();
    }
}

// The tile warp: bilinear REPLICATE of a 640x480 image, C channels of T.
template <typename T, int C>
void BM_tile_warp_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    // Any T other than float is taken as 8-bit, so uint8_t and float are the types this template
    // can be used with.
    const int depth = std::is_same<T, float>::value ? CV_32F : CV_8U;
    std::vector<T> s(640 * 480 * C);
    std::vector<uint8_t> bytes = noise(s.size());
    // The float images hold the same whole numbers from 0 to 255 as the 8-bit ones, so the cases
    // for one channel count differ in element type and not in content.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<T>(bytes[i]);
    cv::Mat src(480, 640, CV_MAKETYPE(depth, C), s.data()), dst;
    cv::Matx33f m(kPerspective);
    for (auto _ : state) {
        cv::warpPerspective(src, dst, m, cv::Size(640, 480),
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
}

// Must build its input exactly as BM_tile_warp_baseline does, with the same noise, element count
// and matrix, or the two times stop being comparable.
template <typename T, int C>
void BM_tile_warp(benchmark::State& state) {
    // The two dtypes are distinct classes, so each arm is converted to DType to give the
    // conditional a single type.
    const dnn::DType dt = std::is_same<T, float>::value ? dnn::DType(dnn::dtype::Float32())
                                                        : dnn::DType(dnn::dtype::Uint8());
    std::vector<T> s(640 * 480 * C), d(640 * 480 * C);
    std::vector<uint8_t> bytes = noise(s.size());
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<T>(bytes[i]);
    std::vector<float> m(kPerspective, kPerspective + 9);
    TensorRef mat(m.data(), TensorLayout(TensorShape{1, 3, 3}, dnn::dtype::Float32()));
    // One layout serves source and destination, since size, channels and element type are equal.
    TensorLayout l(TensorShape{1, 480, 640, C}, dt);
    // The class from the aarch64 namespace, where BM_perspective_neon uses the arm_common one.
    dnn::aarch64::WarpPerspectiveImpl opr(handle());
    opr.param().format = dnn::param::WarpPerspective::Format::NHWC;
    for (auto _ : state) {
        opr.exec(TensorRef(s.data(), l), mat, TensorRef(), TensorRef(d.data(), l), {});
        benchmark::ClobberMemory();
    }
}

}  // namespace

// Baseline and NEON entries of a case share the name before the slash and are registered next to
// each other, so their results appear together.
BENCHMARK(BM_resize_baseline)->Name("resize_u8c3_1080p_to_360p/baseline");
BENCHMARK(BM_resize_neon)->Name("resize_u8c3_1080p_to_360p/neon");
BENCHMARK(BM_gray_baseline)->Name("bgr2gray_1080p/baseline");
BENCHMARK(BM_gray_neon)->Name("bgr2gray_1080p/neon");
BENCHMARK(BM_nv21_baseline)->Name("nv21_to_bgr_640x480/baseline");
BENCHMARK(BM_nv21_neon)->Name("nv21_to_bgr_640x480/neon");
BENCHMARK(BM_warp_baseline)->Name("warp_affine_u8_640x480/baseline");
BENCHMARK(BM_warp_neon)->Name("warp_affine_u8_640x480/neon");
BENCHMARK(BM_crop_baseline)->Name("affine_crop_u8c3_640x480_to_112/baseline");
BENCHMARK(BM_crop_neon)->Name("affine_crop_u8c3_640x480_to_112/neon");
BENCHMARK(BM_gray_crop_baseline)->Name("gray_crop_u8c1_640x480_to_112/baseline");
// Same crop as the next entry with an operator made per iteration; both compare with the one
// gray_crop baseline.
BENCHMARK(BM_gray_crop<true>)->Name("gray_crop_u8c1_640x480_to_112/neon_per_call_opr");
BENCHMARK(BM_gray_crop<false>)->Name("gray_crop_u8c1_640x480_to_112/neon");
BENCHMARK(BM_perspective_baseline)->Name("warp_perspective_u8_640x480/baseline");
BENCHMARK(BM_perspective_neon)->Name("warp_perspective_u8_640x480/neon");
// With uint8_t and one channel this is the same OpenCV call on the same bytes as
// warp_perspective_u8_640x480/baseline, so the NEON entries of these two cases can be compared
// directly.
BENCHMARK(BM_tile_warp_baseline<uint8_t, 1>)->Name("tile_warp_perspective_u8c1_640x480/baseline");
BENCHMARK(BM_tile_warp<uint8_t, 1>)->Name("tile_warp_perspective_u8c1_640x480/neon");
BENCHMARK(BM_tile_warp_baseline<uint8_t, 3>)->Name("tile_warp_perspective_u8c3_640x480/baseline");
BENCHMARK(BM_tile_warp<uint8_t, 3>)->Name("tile_warp_perspective_u8c3_640x480/neon");
BENCHMARK(BM_tile_warp_baseline<float, 1>)->Name("tile_warp_perspective_f32c1_640x480/baseline");
BENCHMARK(BM_tile_warp<float, 1>)->Name("tile_warp_perspective_f32c1_640x480/neon");
BENCHMARK(BM_tile_warp_baseline<float, 3>)->Name("tile_warp_perspective_f32c3_640x480/baseline");
BENCHMARK(BM_tile_warp<float, 3>)->Name("tile_warp_perspective_f32c3_640x480/neon");
BENCHMARK_MAIN();
