/*
 * Repaints one region of a face patch and decides whether to keep the outcome. inpaint_region
 * shrinks the patch and its candidate mask to 256 x 256, runs the inpainting model and refines its
 * prediction. A contour polygon and, where needed, the discriminator then judge it. An accepted
 * prediction is enlarged and blended into the original patch, while a rejected one leaves a plain
 * copy of the patch. Tasks share the input lists for reading and write their own slot of outputs
 * under output_mutex.
 */
#include "sdk/enhance/inpaint/region_task.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "sdk/enhance/general.h"
#include "sdk/enhance/inpaint/drivers.h"
#include "sdk/enhance/inpaint/refine.h"
#include "sdk/log.h"
#include "sdk/model/load_context.h"

namespace sdk {
namespace inpaint {

namespace {

constexpr int kSide = 256, kContourSide = 112, kDisSide = 224, kContourPoints = 127;
constexpr float kAcceptScore = 0.3f;

cv::Mat to_unit_float(const cv::Mat& m, int type) {
    cv::Mat out;
    m.convertTo(out, type, 1.0 / 255);
    return out;
}

cv::Mat blur13(const cv::Mat& m) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(13, 13), 0, 0, cv::BORDER_REFLECT_101);
    return out;
}

cv::Mat one_minus(const cv::Mat& m) {
    cv::Mat out;
    cv::subtract(1.0, m, out);
    return out;
}

cv::Mat merge3(const cv::Mat& m) {
    cv::Mat out;
    cv::merge(std::vector<cv::Mat>{m, m, m}, out);
    return out;
}

// The contour model's 127 points in 256 x 256 units, negatives at 0.
cv::Mat contour_points(GeneralDriver& contour, const cv::Mat& p256) {
    cv::Mat input;
    cv::resize(to_unit_float(p256, CV_32FC3), input, cv::Size(kContourSide, kContourSide), 0, 0,
               cv::INTER_LINEAR);
    const cv::Mat mask = cv::Mat::zeros(kContourSide, kContourSide, CV_32F);
    auto out = contour.run(input.ptr<float>(), kContourSide, kContourSide, 3, 2,
                           mask.ptr<float>());
    const float* pred = checked_output(contour, out["pred"], "pred", 258);
    cv::Mat all(129, 2, CV_32F);
    std::memcpy(all.ptr<float>(), pred, 258 * sizeof(float));
    // The model delivers 129 pairs, of which the last two are left out. The factor takes the
    // values to the 256 x 256 canvas.
    cv::Mat points = all.rowRange(0, kContourPoints) * 256;
    cv::threshold(points, points, 0, 0, cv::THRESH_TOZERO);
    // convertTo wraps values past the int range to INT_MIN on x86 where ARM
    // saturates: saturate on both
    cv::Mat ints(points.size(), CV_32S);
    for (int r = 0; r < points.rows; ++r)
        for (int c = 0; c < points.cols; ++c) {
            // 2147483648 is the first float above the int range; INT_MAX itself has no exact float
            // value to compare with.
            const float v = points.at<float>(r, c);
            ints.at<int>(r, c) = v >= 2147483648.f ? std::numeric_limits<int>::max() : cvRound(v);
        }
    return ints;
}

// The discriminator's verdict on the polygon's box of the prediction.
bool discriminator_accepts(DeglareDisDriver& dis, const cv::Mat& p256, const cv::Mat& points) {
    int x0 = kSide, y0 = kSide, x1 = 0, y1 = 0;
    for (int k = 0; k < points.rows; ++k) {
        const int x = points.at<int>(k, 0), y = points.at<int>(k, 1);
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    // Widens the box by about 40 percent on each side. For x from 100 to 150, px is int(50 * 0.8)
    // / 2 = 20, so the crop runs from 80 to 170.
    const int px = int((x1 - x0) * 0.8) / 2, py = int((y1 - y0) * 0.8) / 2;
    // points saturate at INT_MAX: the far ends are summed in 64 bits
    const int cx0 = std::max(x0 - px, 0), cx1 = int(std::min<int64_t>(kSide, int64_t(x1) + px));
    const int cy0 = std::max(y0 - py, 0), cy1 = int(std::min<int64_t>(kSide, int64_t(y1) + py));
    const cv::Mat crop = p256(cv::Rect(cx0, cy0, cx1 - cx0, cy1 - cy0)).clone();
    cv::Mat input;
    cv::resize(crop, input, cv::Size(kDisSide, kDisSide), 0, 0, cv::INTER_LINEAR);
    return dis.run(input.ptr<uint8_t>()) >= kAcceptScore;
}

// Unsharp masking against a half-size blur, in f32 with truncation.
void sharpen(cv::Mat& p) {
    cv::Mat blur;
    cv::resize(p, blur, cv::Size(int(p.cols * 0.5), int(p.rows * 0.5)), 0, 0, cv::INTER_LINEAR);
    cv::GaussianBlur(blur, blur, cv::Size(25, 25), 0, 0, cv::BORDER_REFLECT_101);
    cv::resize(blur, blur, p.size(), 0, 0, cv::INTER_LINEAR);
    for (int r = 0; r < p.rows; ++r) {
        uint8_t* d = p.ptr<uint8_t>(r);
        const uint8_t* b = blur.ptr<uint8_t>(r);
        for (int i = 0; i < 3 * p.cols; ++i) {
            const float v = float(d[i]);
            // Adds a fifth of the distance from the blur. A value of 200 over a blur of 150
            // becomes 210.5 with the rounding half and is cut to 210.
            d[i] = uint8_t(std::min(std::max(int(v + 0.2f * (v - float(b[i])) + 0.5f), 0), 255));
        }
    }
}

}  // namespace

const float* checked_output(const GeneralDriver& driver, const float* pred, const char* name,
                            uint64_t count) {
    if (!pred) sdk_fail(std::string("Inpaint_PPL_Context: the model has no output ") + name);
    // the run's own buffer: a graph released after its compile keeps no vars
    const uint64_t n = driver.result_size(name);
    // Callers read count floats straight from the pointer, so a shorter output is refused here; a
    // longer one passes.
    if (n < count)
        sdk_fail(std::string("Inpaint_PPL_Context: the output ") + name + " holds " +
                 std::to_string(n) + " floats, " + std::to_string(count) + " needed");
    return pred;
}

cv::Mat contour_polygon(const cv::Mat& points) {
    cv::Mat canvas = cv::Mat::zeros(kSide, kSide, CV_8UC1);
    for (int k = 0; k < points.rows; ++k) {
        // The modulo joins the last point back to the first, so the outline is closed.
        const int n = (k + 1) % points.rows;
        cv::line(canvas, cv::Point(points.at<int>(k, 0), points.at<int>(k, 1)),
                 cv::Point(points.at<int>(n, 0), points.at<int>(n, 1)), cv::Scalar(255), 1,
                 cv::LINE_8, 0);
    }
    std::vector<cv::Point> found;
    for (int r = 0; r < kSide; ++r) {
        cv::findNonZero(canvas.row(r), found);
        if (found.empty()) continue;
        const int first = found.front().x, last = found.back().x;
        // Fills the row between its outermost outline pixels, so hollows in the outline are filled
        // too. The range excludes last, which the line has already set: with outline pixels at 40
        // and 90, columns 40 to 89 are written.
        canvas.row(r).colRange(first, last).setTo(255);
    }
    return canvas;
}

void inpaint_region(size_t i, const RegionLists& lists, const RegionModels& models,
                    std::mutex& output_mutex, std::vector<cv::Mat>& outputs) {
    pin_current_thread(0xF0);
    const cv::Mat& patch = lists.patches[i];
    const cv::Size region = patch.size();
    cv::Mat a, b;
    cv::resize(patch, a, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    cv::resize(lists.candidates[i], b, cv::Size(kSide, kSide), 0, 0, cv::INTER_NEAREST);
    const cv::Mat bc = b.clone();

    cv::Mat d;
    cv::resize(b, d, region, 0, 0, cv::INTER_LINEAR);
    // Grows the mask by 10 pixels before the blur, so the soft edge of e falls mostly outside the
    // repainted area.
    cv::dilate(d, d, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(21, 21)),
               cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
    const cv::Mat e = to_unit_float(blur13(d), CV_32F);
    const cv::Mat f = to_unit_float(blur13(lists.glass[i]), CV_32F);
    cv::Mat excluded3;
    cv::cvtColor(lists.excluded[i], excluded3, cv::COLOR_GRAY2BGR);
    const cv::Mat h = to_unit_float(excluded3, CV_32FC3), h_bar = one_minus(h);

    const cv::Mat a_in = to_unit_float(a, CV_32FC3), b_in = to_unit_float(b, CV_32F);
    auto out = models.inpainting->run(a_in.ptr<float>(), kSide, kSide, 3, 4, b_in.ptr<float>());
    const float* pred = checked_output(*models.inpainting, out["pred"], "pred", kSide * kSide * 3);
    cv::Mat p256;
    // The inner Mat only wraps the model's buffer; convertTo scales it by 255 into memory that
    // p256 owns, so a later run cannot alter it.
    cv::Mat(kSide, kSide, CV_32FC3, const_cast<float*>(pred)).convertTo(p256, CV_8UC3, 255);
    if (cv::countNonZero(bc)) refine_prediction(p256, bc);

    const cv::Mat points = contour_points(*models.contour, p256);
    const cv::Mat polygon = contour_polygon(points);
    cv::Mat overlap;
    cv::bitwise_and(bc, polygon, overlap);
    // Both sums count 255 per pixel, so they compare as areas. With a polygon of 10000 pixels, an
    // overlap of 1500 is accepted without running the discriminator, while at 3000 its score
    // decides. An empty polygon also goes to the discriminator, since 0 < 0 is false.
    const bool accepted = cv::sum(overlap)[0] < 0.2 * cv::sum(polygon)[0] ||
                          discriminator_accepts(*models.discriminator, p256, points);

    cv::Mat result;
    if (accepted) {
        cv::Mat p, o;
        cv::resize(p256, p, region, 0, 0, cv::INTER_LANCZOS4);
        patch.convertTo(o, CV_32FC3);
        p.convertTo(p, CV_32FC3);
        const cv::Mat wc = merge3(e), wc_bar = one_minus(wc);
        const cv::Mat g3 = merge3(f), g3_bar = one_minus(g3);
        const float s = std::sqrt(float(region.height) * float(region.width) / 65536.f);
        // s is the region's size relative to the 256 x 256 prediction; 512 x 512 gives exactly 2
        // and takes the second branch. Above that, only the area around the mask is replaced.
        // Otherwise the whole prediction is sharpened and used except where excluded is set.
        if (s > 2.f) {
            p = p.mul(wc) + o.mul(wc_bar);
        } else {
            p.convertTo(p, CV_8UC3);
            sharpen(p);
            p.convertTo(p, CV_32FC3);
            p = p.mul(h_bar) + o.mul(h);
        }
        // Applies to both branches: outside the glass mask the original pixels come back.
        p = p.mul(g3) + o.mul(g3_bar);
        p.convertTo(result, CV_8UC3);
    } else {
        // A clone, so that later changes to the output do not reach the shared input patch.
        result = patch.clone();
    }
    // Held just for the store, so the model work of other tasks is not blocked by this mutex.
    // outputs must already have an element i.
    std::lock_guard<std::mutex> lock(output_mutex);
    outputs[i] = result;
}

}  // namespace inpaint
}  // namespace sdk
