/*
 * Sifts the blobs of a glare mask by area, transparency and brightness, and collects the regions
 * in which at least one blob survives. screen_glare_blobs handles one region and writes its result
 * at that region's own index, under a mutex because calls share the lists. The lists must be sized
 * for the regions beforehand, and drop_empty has to run after the last screening call, since it
 * moves entries to new indices.
 */
#include "sdk/enhance/inpaint/regions.h"

#include <algorithm>
#include <functional>

#include <opencv2/imgproc.hpp>

#include "sdk/model/load_context.h"

namespace sdk {
namespace inpaint {

// Appends to regions without clearing it. A contour below min_area gets its whole bounding
// rectangle zeroed in cleaned, which must be as large as mask; the contours come from mask, so
// erasing does not disturb the search.
void filter_regions_by_area(const cv::Mat& mask, cv::Mat& cleaned, std::vector<cv::Rect>& regions,
                            int min_area) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    for (const auto& contour : contours) {
        const cv::Rect r = cv::boundingRect(contour);
        if (cv::contourArea(contour) < min_area) {
            cleaned(r).setTo(0);
            continue;
        }
        const int x = std::max(r.x, 0), y = std::max(r.y, 0);
        regions.emplace_back(x, y, std::min(mask.cols, r.x + r.width) - x,
                             std::min(mask.rows, r.y + r.height) - y);
    }
}

void RegionLists::drop_empty() {
    size_t kept = 0;
    for (size_t i = 0; i < rects.size(); ++i) {
        // An index that screening left unfilled still has an empty patch. kept never exceeds i, so
        // the copies below overwrite entries already read and the order survives.
        if (patches[i].empty() || rects[i].width < 1 || rects[i].height < 1) continue;
        patches[kept] = patches[i];
        candidates[kept] = candidates[i];
        rects[kept] = rects[i];
        excluded[kept] = excluded[i];
        glass[kept] = glass[i];
        ++kept;
    }
    patches.resize(kept);
    candidates.resize(kept);
    rects.resize(kept);
    excluded.resize(kept);
    glass.resize(kept);
}

bool fails_transparency(const cv::Mat& blob, const cv::Mat& transparency) {
    std::vector<uint8_t> values;
    for (int r = 0; r < blob.rows; ++r)
        for (int c = 0; c < blob.cols; ++c)
            if (blob.at<uint8_t>(r, c)) values.push_back(transparency.at<uint8_t>(r, c));
    std::sort(values.begin(), values.end(), std::greater<uint8_t>());
    // Averages the brightest 30 percent under the blob: 20 pixels give k = 6, while 3 give 0 and
    // the blob passes.
    const int k = int(float(values.size()) * 0.3f);
    if (k < 1) return false;
    float sum = 0;
    for (int j = 0; j < k; ++j) sum += float(values[size_t(j)]);
    const float mean = sum / float(k);
    return mean > 175.95f || mean < 2.55f;
}

bool fails_saturation(const cv::Mat& blob, const cv::Mat& patch) {
    std::vector<cv::Mat> ch;
    cv::split(patch, ch);
    for (cv::Mat& c : ch) cv::threshold(c, c, 245, 255, cv::THRESH_BINARY);
    cv::Mat bright;
    cv::bitwise_and(ch[0], ch[1], bright);
    cv::bitwise_and(bright, ch[2], bright);
    bright = bright.mul(blob / 255);
    // Bright means above 245 in all three channels. For a 100-pixel blob of value 255, 61 bright
    // pixels fail it and 60 do not.
    return cv::sum(bright)[0] > 0.6 * cv::sum(blob)[0];
}

void screen_glare_blobs(size_t i, const cv::Mat& patch, const std::vector<cv::Rect>& regions,
                        const cv::Mat& glare, const cv::Mat& cleaned_glass,
                        const cv::Mat& transparency, std::mutex& region_mutex,
                        RegionLists& lists) {
    pin_current_thread(0xF0);
    const cv::Rect r = regions[i];
    const cv::Mat patch_r = patch(r), glare_r = glare(r), glass_r = cleaned_glass(r),
                  transparency_r = transparency(r);
    cv::Mat candidate = glare_r.clone();
    std::vector<cv::Rect> blobs;
    filter_regions_by_area(glare_r, candidate, blobs, 100);
    cv::Mat excluded = cv::Mat::zeros(candidate.size(), CV_8UC1);
    bool kept = false;
    for (const cv::Rect& b : blobs) {
        cv::Mat blob = cv::Mat::zeros(candidate.size(), CV_8UC1);
        // The blob sits in a region-sized mask so that its coordinates match transparency_r and
        // patch_r.
        candidate(b).copyTo(blob(b));
        if (fails_transparency(blob, transparency_r) || fails_saturation(blob, patch_r)) {
            candidate(b).copyTo(excluded(b));
            candidate(b).setTo(0);
        } else {
            kept = true;
        }
    }
    // Returning here leaves index i unfilled, which is what drop_empty looks for.
    if (!kept) return;
    std::lock_guard<std::mutex> lock(region_mutex);
    lists.patches[i] = patch_r;
    lists.candidates[i] = candidate;
    lists.rects[i] = r;
    lists.excluded[i] = excluded;
    lists.glass[i] = glass_r;
}

}  // namespace inpaint
}  // namespace sdk
