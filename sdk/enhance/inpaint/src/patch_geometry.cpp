/*
 * Finds a tilted face area from its landmarks, cuts it out upright and later turns it back.
 * face_geometry has to run first: it derives the roll, centre and sizes and refuses faces that
 * give no usable box. cut_face_patch and patch_back_into_box both work from its result and are
 * opposites, with the sizes swapped and the sign of the roll reversed.
 */
#include "sdk/enhance/inpaint/patch_geometry.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "sdk/log.h"

namespace sdk {
namespace inpaint {

namespace {

// Patch sides beyond this, and centres beyond kMaxCentre, are refused: the
// integer conversions of the box must stay defined.
constexpr double kMaxSide = 16384;
constexpr float kMaxCentre = float(1 << 24);

// Landmark indices: two roll pairs (P, Q), A, B, M1 and M2 pairs; the
// centre is (p[cx].x, (p[cy1].y + p[cy2].y) / 2), or p[cx] when cy1 < 0.
struct Layout {
    bool roll;
    int r1p, r1q, r2p, r2q, a, b, m1a, m1b, m2a, m2b, cx, cy1, cy2;
};
constexpr Layout k106 = {true, 52, 55, 58, 61, 1, 31, 34, 41, 80, 81, 46, 78, 79};
constexpr Layout k81 = {true, 20, 24, 65, 69, 1, 10, 33, 80, 55, 59, 63, 54, 58};
constexpr Layout k71 = {true, 15, 12, 18, 21, 61, 47, 4, 8, 63, 66, 24, -1, -1};
// Same box indices as k81, but without a roll. They reach up to 80, so a count that falls through
// to this layout has to be at least 81.
constexpr Layout kOther = {false, 0, 0, 0, 0, 1, 10, 33, 80, 55, 59, 63, 54, 58};

const Layout& layout_of(int count) {
    if (count == 106) return k106;
    if (count == 81) return k81;
    if (count == 71) return k71;
    return kOther;
}

float pair_angle(cv::Point2f p, cv::Point2f q) {
    const float dx = p.x - q.x, dy = p.y - q.y;
    float a = cv::fastAtan2(-dy, -dx);
    // fastAtan2 counts from 0 to 360 degrees, so directions with falling y are moved below zero.
    // From p (0, 0) to q (10, -10) it gives 315, which becomes -45. Without this, the average of
    // 359 and 1 would be 180 instead of 0.
    if (dy > 0) a -= 360.f;
    return a;
}

// |a - b| in double from float differences, stored as f32.
float distance(cv::Point2f a, cv::Point2f b) { return float(cv::norm(a - b)); }

// picture (cubic) and mask (nearest) rotated by angle about the centre of
// src and moved onto the centre of dst (integer halves, as float).
void warp_pair(const cv::Mat& picture, const cv::Mat& mask, cv::Size src, cv::Size dst,
               float angle, cv::Mat& picture_out, cv::Mat& mask_out) {
    // One matrix serves both images, so mask and picture stay aligned. Nearest sampling creates no
    // new mask values, and pixels from outside src become 0.
    cv::Mat r = cv::getRotationMatrix2D(
            cv::Point2f(float(src.width / 2), float(src.height / 2)), angle, 1.0);
    r.at<double>(0, 2) += float(dst.width / 2) - float(src.width / 2);
    r.at<double>(1, 2) += float(dst.height / 2) - float(src.height / 2);
    cv::warpAffine(picture, picture_out, r, dst, cv::INTER_CUBIC, cv::BORDER_CONSTANT, 0);
    cv::warpAffine(mask, mask_out, r, dst, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
}

[[noreturn]] void refuse(const std::string& what) {
    sdk_error(10, "Inpaint_PPL_Context: " + what);
}

}  // namespace

bool point_count_ok(int count) { return count == 106 || count == 71 || count >= kMinPointCount; }

FaceGeometry face_geometry(const float* points, int count, int rows, int cols) {
    const Layout& l = layout_of(count);
    auto p = [&](int i) { return cv::Point2f(points[2 * i], points[2 * i + 1]); };
    FaceGeometry g;
    if (l.roll) {
        g.roll = (pair_angle(p(l.r1p), p(l.r1q)) + pair_angle(p(l.r2p), p(l.r2q))) * 0.5f;
        if (std::fabs(g.roll) < 10.f) g.roll = 0;
        // Differences beyond float range give no angle; the box sides below
        // would convert it to int.
        if (!std::isfinite(g.roll)) refuse("face roll out of range");
    }
    cv::Point2f c = l.cy1 < 0 ? p(l.cx) : cv::Point2f(p(l.cx).x, (p(l.cy1).y + p(l.cy2).y) / 2);
    const cv::Point2f a = p(l.a), b = p(l.b);
    const cv::Point2f m1 = (p(l.m1a) + p(l.m1b)) * 0.5f, m2 = (p(l.m2a) + p(l.m2b)) * 0.5f;
    const float W = distance(a, b), H = distance(m1, m2);
    const float dA = distance(a, c), dB = distance(b, c);
    const double crop_w = 1.4 * W, crop_h = 1.5 * H;
    // Written as a negated test so that NaN is refused as well.
    if (!(crop_w >= 1 && crop_h >= 1)) refuse("face patch below one pixel");
    if (crop_w > kMaxSide || crop_h > kMaxSide) refuse("face patch too large");

    const double shift = 0.1 * (1.4 * W);
    const float alpha = g.roll / 180.f * float(CV_PI);
    const double ux = std::cos(double(alpha)), uy = std::sin(double(alpha));
    // An off-centre c moves along the roll direction by a tenth of the crop width. With W = 100,
    // dA = 80 and dB = 40, 80 exceeds 52, so at roll 0 c.x falls by 14.
    if (dA > 1.3 * dB) {
        c = cv::Point2f(float(c.x - shift * ux), float(c.y - shift * uy));
    } else if (dB > 1.3 * dA) {
        c = cv::Point2f(float(c.x + shift * ux), float(c.y + shift * uy));
    }
    if (!(std::fabs(c.x) < kMaxCentre && std::fabs(c.y) < kMaxCentre))
        refuse("face centre out of range");
    g.centre = c;
    g.crop_w = int(crop_w);
    g.crop_h = int(crop_h);

    const cv::Mat r1 = cv::getRotationMatrix2D(
            cv::Point2f(float(g.crop_w / 2), float(g.crop_h / 2)), -g.roll, 1.0);
    const double cs = std::fabs(r1.at<double>(0, 0)), sn = std::fabs(r1.at<double>(0, 1));
    // The upright box that encloses the turned crop. A crop 140 wide and 150 high at 30 degrees
    // gives 129.9 + 70, cut to 199 rows, and 121.2 + 75, cut to 196 columns.
    const int hh = int(g.crop_h * cs + g.crop_w * sn), ww = int(g.crop_w * cs + g.crop_h * sn);
    g.y0 = int(c.y - float(hh / 2));
    const int y1 = int(c.y + float(hh / 2));
    g.x0 = int(c.x - float(ww / 2));
    const int x1 = int(c.x + float(ww / 2));
    g.h = y1 - g.y0;
    g.w = x1 - g.x0;
    if (g.w < 1 || g.h < 1) refuse("face box below one pixel");

    // The part of the box inside the image, in image and in box coordinates; both must have the
    // same size for the copy. With x0 = -20, x1 = 180 and cols = 160, source spans 0 to 160, and
    // destination starts at 20 with width 200 - 20 - 20 = 160.
    const int sx = std::max(g.x0, 0), sy = std::max(g.y0, 0);
    g.source = cv::Rect(sx, sy, std::min(cols, x1) - sx, std::min(rows, y1) - sy);
    const int dx = g.x0 <= 0 ? -g.x0 : 0, dy = g.y0 <= 0 ? -g.y0 : 0;
    g.destination = cv::Rect(dx, dy, g.w - dx - std::max(x1 - cols, 0),
                             g.h - dy - std::max(y1 - rows, 0));
    if (g.source.width < 1 || g.source.height < 1) refuse("face box outside the image");
    return g;
}

FacePatch cut_face_patch(const cv::Mat& image, const FaceGeometry& g) {
    FacePatch f;
    f.geometry = g;
    f.validity = cv::Mat::zeros(g.h, g.w, CV_8UC3);
    f.box = cv::Mat::zeros(g.h, g.w, CV_8UC3);
    image(g.source).copyTo(f.box(g.destination));
    f.validity(g.destination).setTo(cv::Scalar(255, 255, 255, 0));
    f.box_untouched = f.box.clone();

    warp_pair(f.box, f.validity, cv::Size(g.w, g.h), cv::Size(g.crop_w, g.crop_h), g.roll, f.patch,
              f.warped_validity);
    // Pulls the valid area in by 10 pixels. The explicit border of 0 makes the patch edges shrink
    // too; the default border value would leave them in place.
    cv::erode(f.warped_validity, f.eroded_validity,
              cv::getStructuringElement(cv::MORPH_RECT, cv::Size(21, 21)), cv::Point(-1, -1), 1,
              cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return f;
}

void patch_back_into_box(const FaceGeometry& g, const cv::Mat& patch, const cv::Mat& eroded,
                         cv::Mat& box_patch, cv::Mat& box_mask) {
    // Box corners that the patch does not reach get 0 in box_mask.
    warp_pair(patch, eroded, cv::Size(g.crop_w, g.crop_h), cv::Size(g.w, g.h), -g.roll, box_patch,
              box_mask);
}

}  // namespace inpaint
}  // namespace sdk
