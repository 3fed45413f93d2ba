#pragma once
// Gradient-domain refinement of an inpainting prediction: the masked
// pixels rebuilt from the prediction's own gradients, smoothed near the
// mask border, by red-black SOR with the unmasked pixels fixed.
#include <opencv2/core.hpp>

namespace sdk {
namespace inpaint {

// The box around mask's 255 pixels, padded by max(side / 4, 10) and
// clipped to size; empty when it has a side below 1.
cv::Rect refinement_box(const cv::Mat& mask);

// The relaxation factor of a box of rows x cols.
float sor_omega(int rows, int cols);

// Refines pred (CV_8UC3) in place inside refinement_box(mask); mask is
// CV_8UC1 of pred's size. Pixels outside the mask keep their bytes.
void refine_prediction(cv::Mat& pred, const cv::Mat& mask);

// The 12 red-black iterations on u (CV_32FC3) over the pixels where mask
// is 255, div the right-hand side; no allocation.
void sor_sweeps(cv::Mat& u, const cv::Mat& div, const cv::Mat& mask, float omega);

}  // namespace inpaint
}  // namespace sdk
