#pragma once
// The inpainting of one screened glass region: the 256 x 256 model run,
// refinement, the contour and discriminator check and the soft composition.
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "sdk/enhance/inpaint/regions.h"

namespace sdk {

class DeglareDisDriver;
class GeneralDriver;

namespace inpaint {

// The drivers one task runs, held by it alone for its whole run.
struct RegionModels {
    GeneralDriver* inpainting;  // slot 0, mode 4
    GeneralDriver* contour;     // slot 4, mode 2
    DeglareDisDriver* discriminator;
};

// The body of one inpainting task: outputs[i] (under output_mutex) is the
// corrected region, or a copy of the patch when the check rejects it.
void inpaint_region(size_t i, const RegionLists& lists, const RegionModels& models,
                    std::mutex& output_mutex, std::vector<cv::Mat>& outputs);

// The closed contour polygon of 127 points (CV_32S, 256 x 256 units) drawn
// and filled row by row on a 256 x 256 canvas.
cv::Mat contour_polygon(const cv::Mat& points);

// The model's float "pred" of the named driver, refused when missing or
// shorter than count floats.
const float* checked_output(const GeneralDriver& driver, const float* pred, const char* name,
                            uint64_t count);

}  // namespace inpaint
}  // namespace sdk
