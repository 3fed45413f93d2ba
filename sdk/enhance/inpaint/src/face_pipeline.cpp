/*
 * Cuts an upright patch around a face, derives glass, glare and transparency maps from it at 384 x
 * 768, and scales them back to patch size. Two batches follow: screening fills the region lists,
 * inpainting turns them into outputs. The outputs are pasted into the patch, which is rotated back
 * and blended. The image is written only by the last copy, so a false return or an exception
 * leaves it unchanged.
 */
#include "sdk/enhance/inpaint/face_pipeline.h"

#include <future>
#include <string>
#include <system_error>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "sdk/enhance/general.h"
#include "sdk/enhance/inpaint/drivers.h"
#include "sdk/enhance/inpaint/patch_geometry.h"
#include "sdk/enhance/inpaint/regions.h"
#include "sdk/log.h"
#include "sdk/model/load_context.h"

namespace sdk {
namespace inpaint {

namespace {

// Bits 4 to 7, for CPUs 4-7; applied to the segmentation thread only, not to the caller.
constexpr uint32_t kCpuMask = 0xF0;
constexpr int kModelRows = 384, kModelCols = 768;

// A float model output of kModelRows x kModelCols as 8-bit 0..255.
cv::Mat model_map(const float* values) {
    // The wrapper only views values; the result owns its pixels. The 8-bit step rounds and
    // saturates: 0.5 becomes 127.5, then 128, while 1.2 becomes 306, then 255.
    cv::Mat scaled, out;
    cv::Mat(kModelRows, kModelCols, CV_32FC1, const_cast<float*>(values))
            .convertTo(scaled, CV_32FC1, 255, 0);
    scaled.convertTo(out, CV_8U, 1, 0);
    return out;
}

// The glass and glare masks of the model input, 8-bit.
std::pair<cv::Mat, cv::Mat> segment(GeneralDriver& segmenter, const cv::Mat& input) {
    auto out = segmenter.run(input.data, kModelRows, kModelCols, 3, 0, nullptr);
    const uint64_t n = uint64_t(kModelRows) * kModelCols;
    const float* glass = checked_output(segmenter, out["glass"], "glass", n);
    const float* glare = checked_output(segmenter, out["glare"], "glare", n);
    return {model_map(glass), model_map(glare)};
}

std::future<std::pair<cv::Mat, cv::Mat>> start_segmentation(GeneralDriver& segmenter,
                                                            const cv::Mat& input, bool on_thread) {
    // Run in order, a failure of segment leaves from here; on the thread it is stored and raised
    // by get().
    if (!on_thread) {
        std::promise<std::pair<cv::Mat, cv::Mat>> done;
        done.set_value(segment(segmenter, input));
        return done.get_future();
    }
    try {
        return std::async(std::launch::async, [&segmenter, &input] {
            pin_current_thread(kCpuMask);
            return segment(segmenter, input);
        });
    } catch (const std::system_error& e) {
        sdk_fail("thread constructor failed: " + std::to_string(e.code().value()));
    }
}

}  // namespace

bool correct_face(cv::Mat& image, const std::vector<float>& points, const FaceRunner& runner) {
    const FaceGeometry g = face_geometry(points.data(), int(points.size() / 2), image.rows,
                                         image.cols);
    FacePatch fp = cut_face_patch(image, g);
    // Declared before the future and so destroyed after it: the thread reads input by reference.
    cv::Mat input;
    cv::resize(fp.patch, input, cv::Size(kModelCols, kModelRows), 0, 0, cv::INTER_LINEAR);

    // the future's destructor waits for the thread, whatever fails here
    auto segmentation = start_segmentation(*runner.segmenter, input, runner.segment_on_thread);
    cv::Mat transparency;
    {
        const cv::Mat copy = input.clone();
        const std::vector<float> t = runner.transparency->run(copy.data);
        transparency = model_map(t.data());
    }
    auto masks = segmentation.get();
    cv::Mat glass = masks.first, glare = masks.second;

    const cv::Size size = fp.patch.size();
    cv::resize(transparency, transparency, size, 0, 0, cv::INTER_LINEAR);
    cv::resize(glass, glass, size, 0, 0, cv::INTER_LINEAR);
    cv::resize(glare, glare, size, 0, 0, cv::INTER_LINEAR);
    // Linear resizing leaves grey edges, so the masks are made binary again afterwards. The
    // transparency stays graded because screening averages it.
    cv::threshold(glass, glass, 127, 255, cv::THRESH_BINARY);
    cv::threshold(glare, glare, 10, 255, cv::THRESH_BINARY);

    cv::Mat cleaned = glass.clone();
    std::vector<cv::Rect> regions;
    filter_regions_by_area(glass, cleaned, regions, 2500);
    if (regions.empty()) return false;

    RegionLists lists(regions.size());
    std::vector<std::function<void()>> screening;
    // i is captured by value as it changes while jobs are queued; the references hold because
    // batch returns only after all jobs end.
    for (size_t i = 0; i < regions.size(); ++i)
        screening.push_back([&, i] {
            screen_glare_blobs(i, fp.patch, regions, glare, cleaned, transparency,
                               *runner.region_mutex, lists);
        });
    runner.batch(std::move(screening));
    // Renumbers the entries: if the second of three regions is dropped, the third becomes entry 1.
    // From here on, index by lists.rects, not regions.
    lists.drop_empty();

    std::vector<cv::Mat> outputs(lists.rects.size());
    std::vector<std::function<void()>> inpainting;
    for (size_t i = 0; i < lists.rects.size(); ++i)
        inpainting.push_back([&, i] {
            runner.with_models(i, [&](const RegionModels& models) {
                inpaint_region(i, lists, models, *runner.output_mutex, outputs);
            });
        });
    runner.batch(std::move(inpainting));

    // Pasted only after the batch, since lists.patches are views of fp.patch and a running task
    // could otherwise read changed pixels.
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i].copyTo(fp.patch(lists.rects[i]));

    cv::Mat box_patch, box_mask;
    patch_back_into_box(g, fp.patch, fp.eroded_validity, box_patch, box_mask);
    // with the 0 or 255 mask: the patch where the eroded validity mask is set
    const cv::Mat unit = box_mask / 255;
    // a Scalar: `1 - m` would subtract from the first channel only
    const cv::Mat rest = cv::Scalar::all(1) - unit;
    const cv::Mat blended = unit.mul(box_patch) + fp.box_untouched.mul(rest);
    // Leaves out the zero padding: a box starting 20 pixels left of the image is copied from its
    // column 20 to image column 0.
    blended(g.destination).copyTo(image(g.source));
    return true;
}

}  // namespace inpaint
}  // namespace sdk
