#pragma once
// The upright face patch of the glare pipeline: roll and size from the
// landmarks, the axis-aligned face box (zero-padded where it leaves the
// image), the warps into the patch and back.
#include <cstdint>

#include <opencv2/core.hpp>

namespace sdk {
namespace inpaint {

// The smallest point count read by the 81-point indices (up to p80).
constexpr int kMinPointCount = 81;

// Whether a face of count points can be read: 106, 71, or at least 81.
bool point_count_ok(int count);

struct FaceGeometry {
    float roll = 0;            // degrees, 0 below 10 in magnitude
    cv::Point2f centre;        // after the shift
    int crop_w = 0, crop_h = 0;
    int x0 = 0, y0 = 0, w = 0, h = 0;  // the face box, in image pixels
    cv::Rect source;           // the box's in-image part, image coordinates
    cv::Rect destination;      // the same part, box coordinates
};

// Roll, centre, patch size and face box of points (x, y pairs, count
// points) in an image of rows x cols. Error[10] for a patch side below 1
// or sizes past what the warps take.
FaceGeometry face_geometry(const float* points, int count, int rows, int cols);

// What the pipeline cuts for one face.
struct FacePatch {
    FaceGeometry geometry;
    cv::Mat box;            // CV_8UC3 h x w: image inside destination, 0 elsewhere
    cv::Mat box_untouched;  // its clone, for the blend
    cv::Mat validity;       // CV_8UC3 h x w: 255 inside destination
    cv::Mat patch;          // CV_8UC3 crop_h x crop_w, upright
    cv::Mat warped_validity;
    cv::Mat eroded_validity;
};

// Box copy, validity mask and the upright warps of image (CV_8UC3).
FacePatch cut_face_patch(const cv::Mat& image, const FaceGeometry& g);

// The patch and the eroded mask turned back into the face box (w x h).
void patch_back_into_box(const FaceGeometry& g, const cv::Mat& patch, const cv::Mat& eroded,
                         cv::Mat& box_patch, cv::Mat& box_mask);

}  // namespace inpaint
}  // namespace sdk
