/*
 * Scores each face from a gray crop whose frame, scale and size are set by the model. run executes
 * the batch and then reduces each output row to one float in the way the score mode selects.
 */
#include "sdk/attribute/score_driver.h"

#include <string>

#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/log.h"

namespace sdk {

ScoreDriver::ScoreDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
    : AttributeDriver(stream, "ScoreDriver", {"attr/score", "attr/score/2"}) {
    load_attribute_network(stream, context, device, false);
    require_input("data");
    m_pred = bind_required_output("pred");
    compile();
    // The first kind ends here and keeps the members' existing values.
    if (kind() != "attr/score/2") return;
    // Here the scale comes before the alignment, unlike in the pose driver's stream, so the two
    // sets of reads are not interchangeable.
    m_crop_scale = read_value<float>(stream);
    m_alignment = read_value<int32_t>(stream);
    m_input_size = checked_input_size(read_value<int32_t>(stream), "ScoreDriver");
    m_score_mode = read_value<int32_t>(stream);
    // no face frame exists for another alignment
    if (m_alignment < 0 || m_alignment > 2)
        sdk_fail("ScoreDriver: alignment " + std::to_string(m_alignment) + " is outside 0..2");
}

std::vector<float> ScoreDriver::run(const std::vector<LandmarkInput>& inputs) {
    const size_t n = inputs.size();
    std::vector<float> scores(n, 0.f);
    const std::vector<uint32_t> contour(landmark81_tags.begin(), landmark81_tags.end());
    crop_faces_and_run("data", n, m_input_size, Image::GRAY, [&](size_t i) {
        const LandmarkMap& map = inputs[i].map;
        // The constructor admits 0 to 2 from the stream, so the last branch stands for alignment
        // 2.
        const AffineTransform t = m_alignment == 0   ? two_point_box_transform(map, 37, 53, contour)
                                  : m_alignment == 1 ? align_to_mean_shape(map)
                                                     : landmark_box_transform(map, false, true);
        return FaceCrop{inputs[i].image, scale_about_center(t, m_crop_scale)};
    });
    // Any other mode yields zeros, one per face, although the network has already run.
    if (n == 0 || (m_score_mode != 0 && m_score_mode != 1)) return scores;
    for (size_t i = 0; i < n; ++i) {
        if (m_score_mode == 1) {
            scores[i] = output_row(*m_pred, i, n, 1, "pred")[0];
            continue;
        }
        // Mode 0 takes the largest of entries 1 to 9 and leaves entry 0 out: a row starting 0.9,
        // 0.1, 0.4 with zeros after it scores 0.4.
        const float* row = output_row(*m_pred, i, n, 10, "pred");
        float best = row[1];
        for (size_t k = 2; k <= 9; ++k)
            if (row[k] > best) best = row[k];
        scores[i] = best;
    }
    return scores;
}

std::unique_ptr<ScoreDriver> make_score_driver(InputStream& stream, LoadContext& context,
                                               const DeviceOption& device) {
    return std::make_unique<ScoreDriver>(stream, context, device);
}

}  // namespace sdk
