/*
 * Supplies the pipeline tests with contexts, images, faces and result views. PipelineCtx and
 * MatImage each keep the memory behind their SDK handle and release the handle in the destructor.
 * The pictures and landmarks are computed, so equal arguments give equal input.
 */
#include "support/pipeline.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/human_test_util.h"

namespace inpaint_test {

PipelineCtx::PipelineCtx(const char* pack, uint64_t thread_count, uint64_t instance_count)
        : blob(human_test::memory_pack(pack)) {
    status = VYN_make_Inpaint_PPL_context_from_memory(blob.data(), nullptr, &ctx, thread_count,
                                                      instance_count);
}

// The body runs before the members are destroyed, so blob still holds the pack while the context
// is released.
PipelineCtx::~PipelineCtx() { VYN_release(ctx); }

// The descriptor is given no row stride; clone() packs the rows even when bgr is a view into a
// larger matrix.
MatImage::MatImage(const cv::Mat& bgr) : mat(bgr.clone()) {
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_BGR;
    desc.height = uint64_t(mat.rows);
    desc.width = uint64_t(mat.cols);
    desc.bgr = mat.data;
    EXPECT_EQ(0, VYN_make_image(&desc, &image));
}

MatImage::~MatImage() { VYN_release(image); }

cv::Mat picture(int rows, int cols, uint32_t seed) {
    cv::Mat m(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so values are 0 to 199 and blurring cannot raise them.
    rng.fill(m, cv::RNG::UNIFORM, 0, 200);
    cv::GaussianBlur(m, m, cv::Size(7, 7), 0);
    return m;
}

// Starts with a 9 x 9 grid at 3 pixel steps, -12 to +12 around the centre, then overwrites chosen
// points, so the grid has to come first.
std::vector<float> face81(float cx, float cy, float half_w, float half_h) {
    std::vector<float> p(162);
    for (int i = 0; i < 81; ++i) {
        p[2 * i] = cx + float(i % 9) * 3 - 12;
        p[2 * i + 1] = cy + float(i / 9) * 3 - 12;
    }
    auto set = [&](int i, float x, float y) { p[2 * i] = x, p[2 * i + 1] = y; };
    set(1, cx - half_w, cy);
    set(10, cx + half_w, cy);
    set(33, cx, cy - half_h), set(80, cx, cy - half_h);
    set(55, cx, cy + half_h), set(59, cx, cy + half_h);
    set(63, cx, cy), set(54, cx, cy), set(58, cx, cy);
    set(20, cx - 30, cy - 20), set(24, cx - 10, cy - 20);
    set(65, cx + 10, cy - 20), set(69, cx + 30, cy - 20);
    return p;
}

// Shares the result's bytes: clone it to keep it beyond them, and do not write through it.
cv::Mat result_mat(const InpaintPPLResult& r, int rows, int cols) {
    EXPECT_EQ(rows * cols * 3, r.size);
    return cv::Mat(rows, cols, CV_8UC3, const_cast<uint8_t*>(r.data));
}

}  // namespace inpaint_test
