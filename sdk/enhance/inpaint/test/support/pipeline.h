#pragma once
// The pipeline tests' fixtures: contexts from the synthetic seven-model
// packs, images over matrices, faces with 81-point landmarks.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vynbase_fd.h"

namespace inpaint_test {

// A context made from a memory pack, released with its scope.
struct PipelineCtx {
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    int status = -1;
    PipelineCtx(const char* pack, uint64_t thread_count, uint64_t instance_count);
    PipelineCtx(const PipelineCtx&) = delete;
    ~PipelineCtx();
};

// An SDK image over a copy of a BGR matrix.
struct MatImage {
    cv::Mat mat;
    Image* image = nullptr;
    explicit MatImage(const cv::Mat& bgr);
    MatImage(const MatImage&) = delete;
    ~MatImage();
};

// A smooth seeded BGR picture.
cv::Mat picture(int rows, int cols, uint32_t seed);

// 81 points of a face centred at (cx, cy): A and B 2 half_w apart, M1 and
// M2 2 half_h apart, level roll pairs; by default a patch of 224 x 150.
std::vector<float> face81(float cx, float cy, float half_w = 80, float half_h = 50);

// The result as a matrix of rows x cols (a view of the context's bytes).
cv::Mat result_mat(const InpaintPPLResult& r, int rows, int cols);

}  // namespace inpaint_test
