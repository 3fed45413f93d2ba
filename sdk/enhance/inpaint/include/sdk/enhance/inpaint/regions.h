#pragma once
// Glass regions of a face patch and the screening of the glare blobs in
// each: which blobs are inpainted and which are kept.
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

namespace sdk {
namespace inpaint {

// Appends one rectangle (clipped to mask) per outer contour of mask whose
// area is at least min_area; a smaller contour's whole bounding rectangle
// is cleared in cleaned.
void filter_regions_by_area(const cv::Mat& mask, cv::Mat& cleaned, std::vector<cv::Rect>& regions,
                            int min_area);

// The five lists of a face's regions, entry i written by region i's task
// only, under mutex; the tasks' inputs are read-only while they run.
struct RegionLists {
    explicit RegionLists(size_t n) : patches(n), candidates(n), rects(n), excluded(n), glass(n) {}
    std::vector<cv::Mat> patches;     // views of the face patch
    std::vector<cv::Mat> candidates;  // glare to inpaint
    std::vector<cv::Rect> rects;
    std::vector<cv::Mat> excluded;    // glare to keep
    std::vector<cv::Mat> glass;       // views of the cleaned glass mask
    // Drops the regions whose task stored nothing, keeping the lists aligned.
    void drop_empty();
};

// The blob's two tests: the mean of the top 30 % of the transparency under
// it outside (2.55, 175.95) (a lens seen as clear or as opaque; fewer than
// 4 pixels never fail), and more than 60 % of it above 245 in all three
// channels of patch.
bool fails_transparency(const cv::Mat& blob, const cv::Mat& transparency);
bool fails_saturation(const cv::Mat& blob, const cv::Mat& patch);

// The body of one screening task for region i.
void screen_glare_blobs(size_t i, const cv::Mat& patch, const std::vector<cv::Rect>& regions,
                        const cv::Mat& glare, const cv::Mat& cleaned_glass,
                        const cv::Mat& transparency, std::mutex& region_mutex,
                        RegionLists& lists);

}  // namespace inpaint
}  // namespace sdk
