/*
 * Finds landmarks from a detected rectangle or from an earlier landmark map, with two of the three
 * drivers also giving a score. They share one pattern: the constructor reads settings and network
 * from the stream, and run hands crop and decode callbacks to run_faces. The drivers differ in how
 * the crop is placed, which outputs must exist and whether points come as fractions or pixels.
 * Results stay in the order of the inputs.
 */
#include "sdk/landmark/landmark_drivers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "sdk/image/image.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// This side is fixed in code and is not read from the model, so the network must accept 112 by 112
// input.
constexpr int64_t kRectCropSide = 112;

// The box fills the middle 5/6 of the crop: the crop is the box enlarged 1.2
// times about its centre.
constexpr AffineTransform kRectEnlarge{0.8333333f, 0.f, 0.08333335f, 0.f, 0.8333333f, 0.08333335f};

// trunc toward zero, saturated to the i32 range (NaN: 0).
int32_t trunc_i32(float v) {
    if (std::isnan(v)) return 0;
    // The literal becomes 2147483648 as a float, so the test catches each value that does not fit.
    // Converting such a value to int32_t would be undefined behaviour.
    if (v >= 2147483647.f) return INT32_MAX;
    if (v <= -2147483648.f) return INT32_MIN;
    return int32_t(v);
}

// Color space 0 is the only one with three channels; any other value counts as a single plane.
uint64_t channels_of(int32_t color_space) { return color_space != 0 ? 1 : 3; }

// Pass the crop side as k when the network gives fractions of the crop, and 1 when it gives
// pixels.
void decode_points(const engine::HostTensor& output, size_t row, float k,
                   const AffineTransform& crop, LandmarkMap& map) {
    decode_landmark_row(output, row, landmark81_tags.data(), landmark81_tags.size(), k, crop, map);
    map.add_center_points();
}

}  // namespace

/* ---------------- rect ---------------- */

RectLandmarkDriver::RectLandmarkDriver(InputStream& stream, LoadContext& context,
                                       const DeviceOption& device)
        : LandmarkDriver(stream, "RectLandmarkDriver", {"lmk/rect_landmark"}) {
    load_landmark_network(stream, context, device, 0, false, false);
    require_input("data");
    std::shared_ptr<engine::HostTensor> pred = bind_required_output("pred");
    compile();
    m_pred = std::move(pred);
}

std::vector<LandmarkMap> RectLandmarkDriver::run(const std::vector<RectInput>& inputs) {
    std::vector<LandmarkMap> maps(inputs.size());
    std::vector<AffineTransform> crops(inputs.size());
    auto crop = [&](size_t i, size_t slot) {
        // The enlargement is applied after the box has become the unit square. Box edges 0 and 1
        // move to about 0.083 and 0.917, or pixels 9.3 to 102.7 of 112, leaving a border of
        // context around the face.
        const AffineTransform u = compose_affine(kRectEnlarge, rect_transform(inputs[i].rect));
        crops[i] = crop_face_into_batch(*inputs[i].image, u, kRectCropSide, Image::GRAY, 1,
                                        input("data"), slot, m_crop_buffer);
    };
    auto decode = [&](size_t i, size_t row) {
        decode_points(*m_pred, row, float(kRectCropSide), crops[i], maps[i]);
    };
    run_faces(inputs.size(), false, "data", {0, 1, size_t(kRectCropSide), size_t(kRectCropSide)},
              crop, decode);
    return maps;
}

std::unique_ptr<RectLandmarkDriver> make_rect_landmark_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device) {
    return std::make_unique<RectLandmarkDriver>(stream, context, device);
}

/* ---------------- rect-score ---------------- */

float snap_angle(float a) {
    // Picks the nearest quarter turn in radians, with the lower bound of each range included: 1.0
    // gives a quarter turn and 0.5 gives 0. Whatever falls outside the three ranges gives 0,
    // negative angles and NaN included.
    if (a >= 0.7853982f && a < 2.3561945f) return 1.5707964f;
    if (a >= 2.3561945f && a < 3.926991f) return 3.1415927f;
    if (a >= 3.926991f && a < 5.4977875f) return 4.712389f;
    return 0.f;
}

// Turns the image by q about the centre of the rectangle and then crops the upright box that
// encloses the turned rectangle. A box 100 wide and 40 tall with a quarter turn becomes one about
// 40 wide and 100 tall around the same centre.
AffineTransform rotated_rect_transform(const DetectRect& rect, float q) {
    // The sum is taken in 64 bits because two large int32_t coordinates could overflow.
    const float cx = float(int64_t(rect.left) + rect.right) * 0.5f;
    const float cy = float(int64_t(rect.top) + rect.bottom) * 0.5f;
    const float c = std::cos(q), s = std::sin(q);
    float mx = 0.f, my = 0.f;
    bool first = true;
    for (int32_t x : {rect.left, rect.right}) {
        for (int32_t y : {rect.top, rect.bottom}) {
            const float dx = float(x) - cx, dy = float(y) - cy;
            const float rx = c * dx + s * dy, ry = c * dy - s * dx;
            // Only the minima are tracked. The corners lie symmetrically about the centre, so the
            // maxima are -mx and -my, which is why right and bottom subtract them below.
            mx = first ? rx : std::min(mx, rx);
            my = first ? ry : std::min(my, ry);
            first = false;
        }
    }
    DetectRect turned = rect;
    turned.left = trunc_i32(cx + mx);
    turned.top = trunc_i32(cy + my);
    turned.right = trunc_i32(cx - mx);
    turned.bottom = trunc_i32(cy - my);
    // The translation terms keep the centre fixed: putting (cx, cy) through r gives (cx, cy)
    // again. The rotation has to come before rect_transform, as the turned box is expressed in
    // rotated coordinates.
    const AffineTransform r{c, s, cx * (1.f - c) - s * cy, -s, c, s * cx + (1.f - c) * cy};
    return compose_affine(rect_transform(turned), r);
}

// Bit 0 of flag selects single face mode, which affects both how the network is loaded and how run
// feeds it.
RectScoreLandmarkDriver::RectScoreLandmarkDriver(InputStream& stream, LoadContext& context,
                                                 const DeviceOption& device, uint8_t flag,
                                                 uint32_t state_index)
        : LandmarkDriver(stream, "RectScoreLandmarkDriver",
                         {"lmk/rect_score_landmark", "lmk/rect_score_landmark/2"}),
          m_single_face_mode(flag & 1) {
    load_landmark_network(stream, context, device, int(state_index), false, m_single_face_mode);
    require_input("data");
    // Both outputs are optional, so these two flags must be tested before m_landmark or m_score is
    // used.
    m_has_landmark_output = has_output("landmark");
    if (m_has_landmark_output) m_landmark = bind_output("landmark");
    m_has_score_output = has_output("score");
    if (m_has_score_output) m_score = bind_output("score");
    // a network with neither output computes nothing anyone reads: it is
    // not compiled and never runs
    const bool runs = m_has_landmark_output || m_has_score_output;
    if (runs) compile();
    // The settings follow the network in the stream and are read even if it was not compiled, so
    // the stream ends up in the same place either way.
    m_input_size = checked_input_size(read_value<int32_t>(stream), "RectScoreLandmarkDriver");
    // Only the "/2" kind stores a color space; reading one for the other kind would consume bytes
    // that belong to whatever follows.
    if (kind() == "lmk/rect_score_landmark/2") m_color_space = read_value<int32_t>(stream);
    const size_t side = size_t(m_input_size);
    if (runs) warm_up("data", {1, size_t(channels_of(m_color_space)), side, side});
}

std::vector<ScoredLandmarkMap> RectScoreLandmarkDriver::run(const std::vector<RectInput>& inputs) {
    std::vector<ScoredLandmarkMap> results(inputs.size());
    // The caller still gets one entry per input, with its initial score and map.
    if (!m_has_landmark_output && !m_has_score_output) return results;
    std::vector<AffineTransform> crops(inputs.size());
    const uint64_t channels = channels_of(m_color_space);
    auto crop = [&](size_t i, size_t slot) {
        // An angle within 1e-6 of zero uses the rectangle as it stands. Any other angle is snapped
        // first, so 0.3 goes through the rotated path with a turn of 0.
        const DetectRect& rect = inputs[i].rect;
        // no enlargement: the box fills the whole crop
        const AffineTransform t = std::fabs(double(rect.angle)) <= 1e-6
                                          ? rect_transform(rect)
                                          : rotated_rect_transform(rect, snap_angle(rect.angle));
        crops[i] = crop_face_into_batch(*inputs[i].image, t, m_input_size, m_color_space,
                                        channels, input("data"), slot, m_crop_buffer);
    };
    auto decode = [&](size_t i, size_t row) {
        // The score is the second of two values per row, so a width of 2 is demanded even though
        // the first is not read.
        if (m_has_score_output) results[i].score = output_row(*m_score, row, row + 1, 2, "score")[1];
        // k is 1 because this network gives its points in crop pixels, unlike the other two
        // drivers here.
        if (m_has_landmark_output) decode_points(*m_landmark, row, 1.f, crops[i], results[i].map);
    };
    const size_t side = size_t(m_input_size);
    run_faces(inputs.size(), m_single_face_mode, "data", {0, size_t(channels), side, side}, crop,
              decode);
    return results;
}

std::unique_ptr<RectScoreLandmarkDriver> make_rect_score_landmark_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device, uint8_t flag,
        uint32_t state_index) {
    return std::make_unique<RectScoreLandmarkDriver>(stream, context, device, flag, state_index);
}

/* ---------------- score ---------------- */

ScoreLandmarkDriver::ScoreLandmarkDriver(InputStream& stream, LoadContext& context,
                                         const DeviceOption& device, uint8_t flag)
        : LandmarkDriver(stream, "ScoreLandmarkDriver",
                         {"lmk/score_landmark", "lmk/score_landmark/2", "lmk/score_landmark/3"}),
          m_single_face_mode(flag & 1) {
    // These settings come before the network in the stream, and the operator flag has to be known
    // by the time the network is loaded.
    const bool use_sdk_operators = read_value<int32_t>(stream) != 0;
    m_input_size = checked_input_size(read_value<int32_t>(stream), "ScoreLandmarkDriver");
    if (kind() == "lmk/score_landmark/2") m_color_space = read_value<int32_t>(stream);
    // "/3" has one input channel and no colour space of its own: gray
    m_use_landmark_box = kind() == "lmk/score_landmark/3";
    load_landmark_network(stream, context, device, 0, use_sdk_operators, m_single_face_mode);
    require_input("img");
    m_pred = bind_required_output("pred");
    m_prob = bind_required_output("prob");
    compile();
    const size_t side = size_t(m_input_size);
    // Runs with the shape of a one face batch, so it needs the size and color space read above and
    // a compiled network.
    warm_up("img", {1, size_t(channels_of(m_color_space)), side, side});
}

std::vector<ScoredLandmarkMap> ScoreLandmarkDriver::run(const std::vector<LandmarkInput>& inputs) {
    std::vector<ScoredLandmarkMap> results(inputs.size());
    std::vector<AffineTransform> crops(inputs.size());
    const uint64_t channels = channels_of(m_color_space);
    auto crop = [&](size_t i, size_t slot) {
        const LandmarkMap& map = inputs[i].map;
        // Only the "/3" kind crops by a box around the landmarks, and the two flags passed for it
        // swap with single face mode. The other kinds align the face to the mean shape.
        const AffineTransform t = !m_use_landmark_box ? align_to_mean_shape(map)
                                  : m_single_face_mode ? landmark_box_transform(map, false, true)
                                                       : landmark_box_transform(map, true, false);
        crops[i] = crop_face_into_batch(*inputs[i].image, t, m_input_size, m_color_space,
                                        channels, input("img"), slot, m_crop_buffer);
    };
    auto decode = [&](size_t i, size_t row) {
        results[i].score = output_row(*m_prob, row, row + 1, 1, "prob")[0];
        // The points are fractions of the crop here, so they are scaled by the input size before
        // being mapped back to the image.
        decode_points(*m_pred, row, float(m_input_size), crops[i], results[i].map);
    };
    const size_t side = size_t(m_input_size);
    run_faces(inputs.size(), m_single_face_mode, "img", {0, size_t(channels), side, side}, crop,
              decode);
    return results;
}

std::unique_ptr<ScoreLandmarkDriver> make_score_landmark_driver(InputStream& stream,
                                                                LoadContext& context,
                                                                const DeviceOption& device,
                                                                uint8_t flag) {
    return std::make_unique<ScoreLandmarkDriver>(stream, context, device, flag);
}

}  // namespace sdk
