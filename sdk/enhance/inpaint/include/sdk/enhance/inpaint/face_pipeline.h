#pragma once
// The correction of one face of the upright working image: patch, glass
// and glare segmentation beside the transparency run, regions, screening
// and inpainting batches, paste, rotation back and blend.
#include <functional>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "sdk/enhance/inpaint/region_task.h"

namespace sdk {

class DetectTransparencyDriver;
class GeneralDriver;

namespace inpaint {

// How a face's work is run: the context spreads it over its pool and a
// segmentation thread; benchmarks run it in order on the calling thread.
struct FaceRunner {
    GeneralDriver* segmenter = nullptr;                  // slot 1
    DetectTransparencyDriver* transparency = nullptr;    // slot 5
    bool segment_on_thread = true;
    // Runs every job and returns once all have ended, raising the first
    // failure.
    std::function<void(std::vector<std::function<void()>>)> batch;
    // Calls body with the drivers of region i, held for the call.
    std::function<void(size_t, const std::function<void(const RegionModels&)>&)> with_models;
    std::mutex* region_mutex = nullptr;
    std::mutex* output_mutex = nullptr;
};

// Corrects the face of points (x, y pairs) in image (CV_8UC3, edited in
// place); false when its glass mask has no region.
bool correct_face(cv::Mat& image, const std::vector<float>& points, const FaceRunner& runner);

}  // namespace inpaint
}  // namespace sdk
