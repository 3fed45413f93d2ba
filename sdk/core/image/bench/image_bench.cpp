// The image object's hot calls on one thread: BGR to gray of 1920x1080
// through plane(GRAY) (a new image each time, so the conversion runs) and
// through the operation alone, a 112x112 gray crop of 1920x1080 and
// 100x100 and 112x112 BGR crops of 640x480 (the drivers' face crops)
// through warp_affine_to, against cv::cvtColor and cv::warpAffine
// (INTER_LINEAR, BORDER_REPLICATE) with cv::setNumThreads(1); CHW packing
// of 640x480x3 against a plain strided loop writing the same tensor.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "engine/comp_node.h"
#include "engine/tensor.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "vynbase_fd.h"

namespace {

std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    // The fixed seed gives the same bytes in each run, so a baseline and its counterpart work on
    // equal pixels.
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The descriptor starts zeroed and only the pointer that belongs to the flag is set. With any
// other flag both pixel pointers stay null.
ImageDesc desc_of(int flag, const uint8_t* pixels, uint64_t h, uint64_t w) {
    ImageDesc d{};
    d.flags = flag;
    d.height = h;
    d.width = w;
    if (flag == VYN_IMAGE_BGR) d.bgr = pixels;
    if (flag == VYN_IMAGE_GRAY) d.gray = pixels;
    return d;
}

constexpr int kH = 1080, kW = 1920;

void BM_bgr_gray_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> px = noise(kH * kW * 3);
    // dst is left empty: cvtColor allocates it in the first round and reuses it afterwards, so the
    // allocation hardly weighs on the time.
    cv::Mat src(kH, kW, CV_8UC3, px.data()), dst;
    for (auto _ : state) {
        cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY);
        benchmark::DoNotOptimize(dst.data);
    }
}

void BM_bgr_gray_plane(benchmark::State& state) {
    // The engine is started ahead of the loop so that its start-up is not measured.
    sdk::start_engine();
    std::vector<uint8_t> px = noise(kH * kW * 3);
    const ImageDesc d = desc_of(VYN_IMAGE_BGR, px.data(), kH, kW);
    for (auto _ : state) {
        // Creating and destroying the image falls inside the timed loop, so this figure holds more
        // than the conversion. The next benchmark converts into a buffer allocated once and shows
        // the conversion alone.
        std::unique_ptr<sdk::Image> image = sdk::Image::create(d);
        benchmark::DoNotOptimize(image->plane(sdk::Image::GRAY).pixels());
    }
}

void BM_bgr_gray_operation(benchmark::State& state) {
    sdk::start_engine();
    std::vector<uint8_t> px = noise(kH * kW * 3);
    auto src = sdk::ImageBuffer<uint8_t>::wrap(px.data(), kH, kW, 3);
    sdk::ImageBuffer<uint8_t> dst(kH, kW, 1, kW);
    for (auto _ : state) {
        sdk::cvt_color_image(src, dst, 8);
        benchmark::DoNotOptimize(dst.pixels());
    }
}

// A turned, scaled face square of the gray picture.
const float kCrop[6] = {0.35f, 0.12f, -300.f, -0.12f, 0.35f, -80.f};

void BM_gray_crop_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<uint8_t> px = noise(kH * kW);
    cv::Mat src(kH, kW, CV_8UC1, px.data()), dst(112, 112, CV_8UC1);
    // The matrix scales by sqrt(0.35^2 + 0.12^2) = 0.37, so the 112 pixel crop covers about 303
    // source pixels, turned by about 19 degrees around (791, 660). The whole square lies inside
    // the picture, so the border mode does not come into play.
    cv::Mat m =
            (cv::Mat_<double>(2, 3) << kCrop[0], kCrop[1], kCrop[2], kCrop[3], kCrop[4], kCrop[5]);
    for (auto _ : state) {
        cv::warpAffine(src, dst, m, cv::Size(112, 112), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}

void BM_gray_crop_warp_affine_to(benchmark::State& state) {
    sdk::start_engine();
    std::vector<uint8_t> px = noise(kH * kW);
    // Made once outside the loop from pixels that are already gray, so only the warp is timed,
    // with no colour conversion in it.
    std::unique_ptr<sdk::Image> image =
            sdk::Image::create(desc_of(VYN_IMAGE_GRAY, px.data(), kH, kW));
    sdk::ImageBuffer<uint8_t> out(112, 112, 1, 112);
    for (auto _ : state) {
        image->warp_affine_to(kCrop, sdk::Image::GRAY, out, sdk::kLinear);
        benchmark::DoNotOptimize(out.pixels());
    }
}

constexpr int kPh = 480, kPw = 640;

// A face square of 130 pixels at (300, 220) of the BGR frame, turned by
// 15 degrees, onto a side x side crop (source to crop, as the drivers pass).
std::array<float, 6> bgr_crop(int side) {
    // The scale takes 130 source pixels to side, for example 112 / 130 = 0.86. The translations
    // are solved so that (300, 220) lands on the crop's centre (h, h): a * 300 + b * 220 cancels
    // in the first row, and b * 300 and a * 220 cancel in the second.
    const float k = float(side) / 130.f, r = 15.f * 3.14159265f / 180.f;
    const float a = k * std::cos(r), b = k * std::sin(r), h = 0.5f * float(side);
    return {a, b, h - a * 300.f - b * 220.f, -b, a, h + b * 300.f - a * 220.f};
}

template <int side>
void BM_bgr_crop_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::array<float, 6> c = bgr_crop(side);
    std::vector<uint8_t> px = noise(kPh * kPw * 3);
    cv::Mat src(kPh, kPw, CV_8UC3, px.data()), dst(side, side, CV_8UC3);
    cv::Mat m = (cv::Mat_<double>(2, 3) << c[0], c[1], c[2], c[3], c[4], c[5]);
    for (auto _ : state) {
        cv::warpAffine(src, dst, m, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}

template <int side>
void BM_bgr_crop_warp_affine_to(benchmark::State& state) {
    sdk::start_engine();
    const std::array<float, 6> c = bgr_crop(side);
    std::vector<uint8_t> px = noise(kPh * kPw * 3);
    std::unique_ptr<sdk::Image> image =
            sdk::Image::create(desc_of(VYN_IMAGE_BGR, px.data(), kPh, kPw));
    // The last argument is the row stride, here side * 3 as each pixel holds three bytes, with no
    // padding between rows.
    sdk::ImageBuffer<uint8_t> out(side, side, 3, side * 3);
    for (auto _ : state) {
        image->warp_affine_to(c.data(), sdk::Image::BGR, out, sdk::kLinear);
        benchmark::DoNotOptimize(out.pixels());
    }
}

template <typename E>
void strided_chw(const uint8_t* src, E* dst) {
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < kPh; ++r) {
            // The source pointer starts at channel k of row r and steps by 3; the target is row r
            // of plane k. For k = 1 and r = 2 it reads from byte 2 * 1920 + 1 = 3841 and writes
            // from element (480 + 2) * 640 = 308480.
            const uint8_t* s = src + r * kPw * 3 + k;
            E* d = dst + (k * kPh + r) * kPw;
            for (int c = 0; c < kPw; ++c) d[c] = static_cast<E>(s[c * 3]);
        }
}

template <typename E>
void BM_chw_baseline(benchmark::State& state) {
    std::vector<uint8_t> px = noise(kPh * kPw * 3);
    std::vector<E> out(kPh * kPw * 3);
    for (auto _ : state) {
        strided_chw(px.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the written elements as observed, so the stores cannot be
        // dropped from the loop.
        benchmark::ClobberMemory();
    }
}

template <typename E>
void BM_chw_pack(benchmark::State& state) {
    sdk::start_engine();
    std::vector<uint8_t> px = noise(kPh * kPw * 3);
    auto img = sdk::ImageBuffer<uint8_t>::wrap(px.data(), kPh, kPw, 3);
    // The tensor is allocated once, with the same element type and the same 3 x 480 x 640 layout
    // the baseline writes, so the two loops produce the same amount of data.
    engine::HostTensor t(engine::CompNode::default_cpu(), dnn::TensorShape{3, kPh, kPw},
                         dnn::ctype_to_dtype<E>());
    for (auto _ : state) {
        sdk::image_to_chw_tensor(img, t, 0, 0);
        benchmark::DoNotOptimize(t.raw_ptr());
        benchmark::ClobberMemory();
    }
}

}  // namespace

// The names share a prefix per task, with the variant after the slash, so a filter on the prefix
// runs a baseline next to its counterparts.
BENCHMARK(BM_bgr_gray_baseline)->Name("bgr_gray_1080p/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bgr_gray_plane)->Name("bgr_gray_1080p/plane")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bgr_gray_operation)
        ->Name("bgr_gray_1080p/cvt_color_image")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gray_crop_baseline)->Name("gray_crop_112/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gray_crop_warp_affine_to)
        ->Name("gray_crop_112/warp_affine_to")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bgr_crop_baseline<100>)
        ->Name("bgr_crop_100/baseline")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bgr_crop_warp_affine_to<100>)
        ->Name("bgr_crop_100/warp_affine_to")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bgr_crop_baseline<112>)
        ->Name("bgr_crop_112/baseline")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bgr_crop_warp_affine_to<112>)
        ->Name("bgr_crop_112/warp_affine_to")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chw_baseline<uint8_t>)
        ->Name("chw_640x480x3_u8/baseline")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chw_pack<uint8_t>)
        ->Name("chw_640x480x3_u8/image_to_chw_tensor")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chw_baseline<float>)
        ->Name("chw_640x480x3_f32/baseline")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chw_pack<float>)
        ->Name("chw_640x480x3_f32/image_to_chw_tensor")
        ->Unit(benchmark::kMicrosecond);
// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
