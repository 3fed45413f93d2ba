/*
 * Softens the seam that a prediction shows along its mask. refine_prediction takes the colour
 * gradients in a box around the mask, smooths them near the mask border and solves for pixel
 * values that fit them, with a fixed number of over-relaxation sweeps starting from the
 * prediction. Only pixels whose mask value is exactly 255 are solved for; the rest act as fixed
 * surroundings.
 */
#include "sdk/enhance/inpaint/refine.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace sdk {
namespace inpaint {

namespace {

constexpr int kIterations = 12;

// [begin, end) of a side around [lo, hi], padded and clipped to [0, n).
void padded_side(int lo, int hi, int n, int& begin, int& end) {
    // A quarter of the side, but at least 10. For lo = 100, hi = 179 and n = 256 the pad is 20 and
    // the range [80, 200).
    const int pad = std::max((hi - lo + 1) / 4, 10);
    begin = std::max(lo - pad, 0);
    end = std::min(hi + 1 + pad, n);
}

void gradients(const cv::Mat& pred_r, cv::Mat& gx, cv::Mat& gy) {
    cv::Mat p;
    pred_r.convertTo(p, CV_32FC3);
    gx = cv::Mat::zeros(p.size(), CV_32FC3);
    gy = cv::Mat::zeros(p.size(), CV_32FC3);
    for (int r = 0; r < p.rows; ++r)
        for (int c = 0; c < p.cols; ++c) {
            const cv::Vec3f v = p.at<cv::Vec3f>(r, c);
            if (c + 1 < p.cols) gx.at<cv::Vec3f>(r, c) = p.at<cv::Vec3f>(r, c + 1) - v;
            if (r + 1 < p.rows) gy.at<cv::Vec3f>(r, c) = p.at<cv::Vec3f>(r + 1, c) - v;
        }
}

// The ring between the eroded and the dilated mask, blurred, in [0, 1].
cv::Mat border_band(const cv::Mat& mask_r, int k) {
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * k + 1, 2 * k + 1),
                                                      cv::Point(k, k));
    cv::Mat eroded, dilated;
    // With the default border value, the edge of the box neither erodes nor grows the mask, so a
    // mask that runs up to the edge gets no ring along it.
    cv::erode(mask_r, eroded, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
    cv::dilate(mask_r, dilated, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
    cv::Mat band = (mask_r - eroded) + (dilated - mask_r);
    const int ks = 2 * int(1.5 * k) + 1;
    cv::GaussianBlur(band, band, cv::Size(ks, ks), 0, 0, cv::BORDER_REFLECT_101);
    cv::Mat out;
    band.convertTo(out, CV_32F, 1.0 / 255);
    return out;
}

void smooth_near_border(cv::Mat& g, const cv::Mat& band, const cv::Mat& one_minus_band) {
    // bilateralFilter cannot work in place; the copy also supplies the unsmoothed share of the
    // blend.
    const cv::Mat raw = g.clone();
    cv::bilateralFilter(raw, g, 7, 18, 12, cv::BORDER_REFLECT_101);
    cv::blendLinear(g, raw, band, one_minus_band, g);
}

}  // namespace

cv::Rect refinement_box(const cv::Mat& mask) {
    int r0 = mask.rows, c0 = mask.cols, r1 = 0, c1 = 0;
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c)
            if (mask.at<uint8_t>(r, c) == 255) {
                r0 = std::min(r0, r);
                r1 = std::max(r1, r);
                c0 = std::min(c0, c);
                c1 = std::max(c1, c);
            }
    int x0, x1, y0, y1;
    padded_side(c0, c1, mask.cols, x0, x1);
    padded_side(r0, r1, mask.rows, y0, y1);
    // Without a 255 pixel the starting values remain. For a 256 wide mask, lo = 256 and hi = 0
    // give [246, 11), a negative width, hence the empty box.
    if (x1 - x0 < 1 || y1 - y0 < 1) return cv::Rect(0, 0, 0, 0);
    return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

float sor_omega(int rows, int cols) {
    // Stays below 1.93, within the limit of 2 that over-relaxation needs to converge. A 100 x 100
    // box gives 1.93 / 1.0314, about 1.87.
    return 1.93f / (float(CV_PI) / std::sqrt(float(rows) * float(cols)) + 1.f);
}

void sor_sweeps(cv::Mat& u, const cv::Mat& div, const cv::Mat& mask, float omega) {
    const float keep = 1.f - omega, step = omega / 4.f;
    const int rows = u.rows, cols = u.cols;
    for (int it = 0; it < kIterations; ++it)
        for (int parity = 0; parity < 2; ++parity)
            for (int r = 0; r < rows; ++r) {
                float* row = u.ptr<float>(r);
                const float* up = r > 0 ? u.ptr<float>(r - 1) : nullptr;
                const float* down = r + 1 < rows ? u.ptr<float>(r + 1) : nullptr;
                const float* d = div.ptr<float>(r);
                const uint8_t* m = mask.ptr<uint8_t>(r);
                // Checkerboard order: the four neighbours of a pixel have the other parity, so
                // they do not change during the same half sweep.
                for (int c = (r + parity) & 1; c < cols; c += 2) {
                    if (m[c] != 255) continue;
                    float* p = row + 3 * c;
                    if (up && down && c > 0 && c + 1 < cols) {  // every neighbour inside
                        const float* a = up + 3 * c;
                        const float* b = down + 3 * c;
                        const float* q = d + 3 * c;
                        for (int ch = 0; ch < 3; ++ch)
                            p[ch] = keep * p[ch] +
                                    step * ((((p[ch - 3] + a[ch]) + b[ch]) + p[ch + 3]) + q[ch]);
                        continue;
                    }
                    // A neighbour outside the box is replaced by the pixel itself, which means no
                    // gradient across that edge. The terms are added in the same order as above,
                    // so both paths round alike.
                    for (int ch = 0; ch < 3; ++ch) {
                        const int at = 3 * c + ch;
                        const float self = row[at];
                        const float left = c > 0 ? row[at - 3] : self;
                        const float right = c + 1 < cols ? row[at + 3] : self;
                        const float above = up ? up[at] : self;
                        const float below = down ? down[at] : self;
                        row[at] = keep * self + step * ((((left + above) + below) + right) + d[at]);
                    }
                }
            }
}

void refine_prediction(cv::Mat& pred, const cv::Mat& mask) {
    const cv::Rect box = refinement_box(mask);
    if (box.empty()) return;
    cv::Mat pred_r = pred(box);
    const cv::Mat mask_r = mask(box);

    cv::Mat gx, gy;
    gradients(pred_r, gx, gy);
    int k = std::min(pred.rows, pred.cols);
    // The ring scales with the shorter side: 256 gives 5, 100 gives 2 and is raised to 3, and from
    // 300 on it is 6.
    k = k < 300 ? k / 50 : 6;
    k = std::max(k, 3);
    const cv::Mat band = border_band(mask_r, k);
    const cv::Mat one_minus_band = 1.0 - band;
    smooth_near_border(gx, band, one_minus_band);
    smooth_near_border(gy, band, one_minus_band);
    // Smoothing can bring values back into the last row and column, where no next pixel exists in
    // the box.
    gy.row(gy.rows - 1).setTo(0);
    gx.col(gx.cols - 1).setTo(0);

    cv::Mat div = cv::Mat::zeros(box.size(), CV_32FC3);
    for (int r = 0; r < box.height; ++r)
        for (int c = 0; c < box.width; ++c) {
            if (mask_r.at<uint8_t>(r, c) != 255) continue;
            const cv::Vec3f up = r > 0 ? gy.at<cv::Vec3f>(r - 1, c) : cv::Vec3f();
            const cv::Vec3f left = c > 0 ? gx.at<cv::Vec3f>(r, c - 1) : cv::Vec3f();
            // With unsmoothed gradients this is four times the pixel minus its neighbours. A pixel
            // of 100 among neighbours of 80 gives 80, and (4 * 80 + 80) / 4 is 100 again, so it is
            // the smoothing that moves the result.
            div.at<cv::Vec3f>(r, c) = up + left - gx.at<cv::Vec3f>(r, c) - gy.at<cv::Vec3f>(r, c);
        }

    cv::Mat u;
    pred_r.convertTo(u, CV_32FC3);
    sor_sweeps(u, div, mask_r, sor_omega(box.height, box.width));
    for (int r = 0; r < box.height; ++r) {
        const float* s = u.ptr<float>(r);
        uint8_t* d = pred_r.ptr<uint8_t>(r);
        // pred_r is a view, so this writes into pred itself. Values are clamped first and then
        // truncated: 254.9 becomes 254.
        for (int i = 0; i < 3 * box.width; ++i)
            d[i] = uint8_t(int(std::max(std::min(s[i], 255.f), 0.f)));
    }
}

}  // namespace inpaint
}  // namespace sdk
