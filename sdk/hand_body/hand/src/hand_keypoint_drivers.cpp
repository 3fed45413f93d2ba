/*
 * Runs three networks on hand rectangles given for an image: one yields class scores per hand, the
 * other two key points. Each constructor reads its model stream, binds an output, compiles and
 * calls warm_up. predict() then copies the image once as gray or BGR, resizes each hand into its
 * own item of one batch, runs the network once and decodes the output in the order of the hands.
 * One key-point driver keeps the aspect ratio, pads, and refines the heat-map peak; the other
 * stretches a centred crop and takes the strongest cell. The scale and offset noted per hand
 * before the run map cells back to image pixels after it.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "sdk/detect/detector_driver.h"
#include "sdk/family.h"
#include "sdk/hand/hand_keypoint.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

using detect_detail::output_dim;
using detect_detail::output_values;

namespace {

// The uint8 plane the model reads: gray, or BGR.
ImageBuffer<uint8_t> plane_copy(const Image& image, bool gray) {
    const uint64_t c = gray ? 1 : 3;
    ImageBuffer<uint8_t> out(image.height(), image.width(), c, image.width() * c);
    image.copy_to(gray ? Image::GRAY : Image::BGR, out);
    return out;
}

// Rows [top, bottom) and columns [left, right) of the plane; the caller
// checked that they lie inside it.
ImageBuffer<uint8_t> crop(const ImageBuffer<uint8_t>& plane, int64_t left, int64_t top,
                          int64_t right, int64_t bottom) {
    // Reversed edges would wrap to a huge size in these casts, so bottom >= top and right >= left
    // must hold on entry.
    const uint64_t h = uint64_t(bottom - top), w = uint64_t(right - left);
    ImageBuffer<uint8_t> out(h, w, plane.channels, w * plane.channels);
    crop_image(plane, out, uint32_t(top), uint32_t(bottom), uint32_t(left), uint32_t(right));
    return out;
}

// Rejects zero and negative values at load time, so later code can divide by these sizes and cast
// them to unsigned without checking again.
int64_t read_positive(InputStream& stream, const char* driver, const char* what) {
    const int32_t v = read_value<int32_t>(stream);
    if (v < 1)
        sdk_fail(std::string(driver) + ": " + what + " " + std::to_string(v) + " is below 1");
    return v;
}

// "data" as (batch, channels, side, side), its size checked.
engine::HostTensor& batch_input(ModelDriver& driver, engine::HostTensor& data, uint64_t batch,
                                uint64_t channels, int64_t side) {
    // n itself is not used: the product is formed to catch overflow before the resize, since batch
    // is the hand count handed to predict().
    uint64_t n = 0;
    if (!checked_product({batch, channels, uint64_t(side), uint64_t(side)}, n))
        sdk_fail("the input of " + driver.kind() + " is too large");
    data.resize({size_t(batch), size_t(channels), size_t(side), size_t(side)});
    data.raw_ptr();
    return data;
}

// The batch of a warm-up run, checked only when one runs.
uint64_t warmup_batch_checked(uint64_t batch) {
    if (global_option(4) && !client_count_ok(batch))
        sdk_error(10, "warm-up batch " + std::to_string(batch) + " is outside 1.." +
                              std::to_string(VYN_MAX_CLIENT_COUNT));
    return batch;
}

}  // namespace

// The reads follow the stream layout: the network first, then color space, class count and input
// size. warm_up comes last because its shape needs those values. Color space 1 means one gray
// channel here, any other value three; predict() must use the same test.
HandGestureDriver::HandGestureDriver(InputStream& stream, LoadContext& context,
                                     const DeviceOption& device, uint64_t warmup_batch)
        : HandModelDriver(stream, "HandGestureDriver", {"hand/gesture"}) {
    warmup_batch = warmup_batch_checked(warmup_batch);
    load(stream, context, device);
    if (global_option(4)) m_network.graph->options().fake_next_exec = true;
    require_output("pred");
    m_pred = bind_output("pred");
    compile();
    m_color_space = read_value<int32_t>(stream);
    m_class_count = read_positive(stream, "HandGestureDriver", "class count");
    m_input_size = read_positive(stream, "HandGestureDriver", "input size");
    warm_up("data", {size_t(warmup_batch), m_color_space == 1 ? 1u : 3u, size_t(m_input_size),
                     size_t(m_input_size)});
}

// Returns one vector of m_class_count scores per hand, copied out of the network output, so the
// result outlives the next run.
std::vector<std::vector<float>> HandGestureDriver::predict(const Image& image,
                                                           const DetectRect* hands,
                                                           uint64_t count) {
    if (!count) return {};
    const bool gray = m_color_space == 1;
    const size_t s = size_t(m_input_size);
    engine::HostTensor& data = batch_input(*this, input("data"), count, gray ? 1 : 3, m_input_size);
    const ImageBuffer<uint8_t> plane = plane_copy(image, gray);
    for (uint64_t i = 0; i < count; ++i) {
        const DetectRect& r = hands[i];
        ImageBuffer<uint8_t> fitted(s, s, plane.channels, s * plane.channels);
        // The crop is stretched to the square input without keeping its aspect ratio; scores need
        // no mapping back to the image, so no scale is kept.
        resize_image(crop(plane, r.left, r.top, r.right, r.bottom), fitted, kLinear);
        image_to_chw_tensor(fitted, data.batch_view(int(i)), 0, 0);
    }
    run();
    const uint64_t items = output_dim(*m_pred, 0, "pred");
    // count is at least 1 here, so passing this check also keeps the division below from dividing
    // by zero.
    if (items < count) sdk_fail("the network output pred has fewer rows than hands");
    const uint64_t per_item = m_pred->shape().total_nr_elems() / items;
    if (per_item < uint64_t(m_class_count))
        sdk_fail("the network output pred has rows of " + std::to_string(per_item) + " values, " +
                 std::to_string(m_class_count) + " classes");
    // Rows are stepped by their real length, which may exceed the class count: with 10 values per
    // row and 8 classes, hand 2 starts at value 20 and takes 20 to 27.
    const float* values = output_values(*m_pred, items * per_item, "pred");
    std::vector<std::vector<float>> out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const float* row = values + i * per_item;
        out.emplace_back(row, row + m_class_count);
    }
    return out;
}

void HandHeatmapDriver::read_sizes(InputStream& stream) {
    m_input_size = read_positive(stream, kind().c_str(), "input size");
    m_map_size = read_positive(stream, kind().c_str(), "heat-map size");
    // the strides S / N divide later
    if (m_map_size > m_input_size)
        sdk_fail(kind() + ": heat-map size " + std::to_string(m_map_size) +
                 " is above the input size " + std::to_string(m_input_size));
}

// Call after run(). The channel count comes from the output itself, not the model stream, and must
// be 6 or 21 because keypoint_tag() has tables for just those. Map j of hand i starts at (i *
// channels + j) * side * side.
const float* HandHeatmapDriver::heat_maps(uint64_t count, uint64_t& channels) const {
    channels = output_dim(*m_output, 1, "heat map");
    if (channels != 6 && channels != 21) sdk_fail("Unsupported Hand Keypoint Model.");
    uint64_t n = 0;
    const uint64_t side = uint64_t(m_map_size);
    if (!checked_product({count, channels, side, side}, n))
        sdk_fail("the heat maps are too large");
    return output_values(*m_output, n, "heat map");
}

// Here color space 0 means BGR and any other value gray, unlike the other two drivers, where 1
// alone means gray. A value of 2 would thus be gray here and BGR there.
HandKeypointDriver::HandKeypointDriver(InputStream& stream, LoadContext& context,
                                       const DeviceOption& device, uint64_t warmup_batch)
        : HandHeatmapDriver(stream, "HandKeypointDriver", {"hand/keypoint"}) {
    warmup_batch = warmup_batch_checked(warmup_batch);
    load(stream, context, device);
    require_output("pred");
    m_output = bind_output("pred");
    compile();
    m_color_space = read_value<int32_t>(stream);
    read_sizes(stream);
    warm_up("data", {size_t(warmup_batch), m_color_space == 0 ? 3u : 1u, size_t(m_input_size),
                     size_t(m_input_size)});
}

std::vector<LandmarkMap> HandKeypointDriver::predict(const Image& image, const DetectRect* hands,
                                                     uint64_t count) {
    if (!count) return {};
    const bool gray = m_color_space != 0;
    const int64_t S = m_input_size, N = m_map_size;
    // Input pixels per heat-map cell; read_sizes() ensures that this is at least 1.
    const int64_t sy = S / N, sx = S / N;
    const ImageBuffer<uint8_t> plane = plane_copy(image, gray);
    engine::HostTensor& data = batch_input(*this, input("data"), count, gray ? 1 : 3, S);

    struct Fit {
        int64_t h, w;  // h', w'
        float ry, rx;
    };
    std::vector<Fit> fits;
    for (uint64_t i = 0; i < count; ++i) {
        const DetectRect& r = hands[i];
        const int64_t h = int64_t(r.bottom) - r.top, w = int64_t(r.right) - r.left;
        // The larger ratio decides, so the longer side fills the input and the other fits inside
        // it. For S = 64, N = 16 and a hand 200 high and 95 wide, f = 3.125.
        const float f = std::max(float(h) / float(S), float(w) / float(S));
        // Rounded down to whole strides so the fit covers whole cells: in that example hf = 64,
        // while wf goes from 30.4 to 30 to 28. The cap at S keeps the unsigned padding S - hf from
        // wrapping.
        const int64_t hf = std::min<int64_t>(int64_t(std::floor(float(h) / f)) / sy * sy, S);
        const int64_t wf = std::min<int64_t>(int64_t(std::floor(float(w) / f)) / sx * sx, S);
        engine::HostTensor item = data.batch_view(int(i));
        // a fit below one stride is not searched; its item is zeros
        if (hf < sy || wf < sx) {
            // An entry is pushed even for a skipped hand, so fits[i] still belongs to hands[i]. A
            // hand 200 high and 9 wide lands here: 9 / 3.125 gives 2, which rounds down to 0.
            fits.push_back({hf, wf, 0.f, 0.f});
            std::memset(item.raw_ptr(), 0, item.layout().span().dist_byte());
            continue;
        }
        // The scales are taken from the rounded fit, not from f: 95 / 28 is about 3.39 across,
        // against 3.125 down. Using f for both would shift points sideways.
        fits.push_back({hf, wf, float(h) / float(hf), float(w) / float(wf)});
        ImageBuffer<uint8_t> fitted(uint64_t(hf), uint64_t(wf), plane.channels,
                                    uint64_t(wf) * plane.channels);
        resize_image(crop(plane, r.left, r.top, r.right, r.bottom), fitted, kLinear);
        // The fit sits at the top left with padding below and to the right, which is why decoding
        // adds no padding offset.
        image_to_chw_tensor_mean_pad(fitted, item, uint64_t(S - hf), uint64_t(S - wf));
    }
    run();

    uint64_t channels = 0;
    const float* maps = heat_maps(count, channels);
    std::vector<LandmarkMap> out(count);
    for (uint64_t i = 0; i < count; ++i) {
        const DetectRect& r = hands[i];
        const Fit& fit = fits[i];
        for (uint64_t j = 0; j < channels; ++j) {
            const uint32_t tag = hand_detail::keypoint_tag(channels, j);
            // Same test as before the run. The item held zeros, so its maps say nothing about the
            // hand, and each key point gets the rectangle's top left corner.
            if (fit.h < sy || fit.w < sx) {
                out[i].set(tag, {float(r.left), float(r.top)});
                continue;
            }
            const float* map = maps + (i * channels + j) * uint64_t(N * N);
            // searched part, at most the map
            const uint64_t rows = uint64_t(std::min(fit.h / sy, N));
            const uint64_t cols = uint64_t(std::min(fit.w / sx, N));
            const hand_detail::CellPoint p = hand_detail::refine_peak(map, uint64_t(N), rows, cols);
            // From cell to input pixel by the stride, then to image pixel by the fit's scale: x =
            // 2 in the example gives 2 * 4 * 3.39, about 27 pixels right of r.left. A peak not
            // found keeps its raw cell values, unscaled, with at least one negative or not a
            // number.
            if (p.found)
                out[i].set(tag, {p.x * float(sx) * fit.rx + float(r.left),
                                 p.y * float(sy) * fit.ry + float(r.top)});
            else
                out[i].set(tag, {p.x, p.y});
        }
    }
    return out;
}

// This stream layout differs: color space and sizes come before the network, so they must be read
// before load().
HandKeypointGestureDriver::HandKeypointGestureDriver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device)
        : HandHeatmapDriver(stream, "HandKeypointGestureDriver", {"hand/keypoint/skele"}) {
    m_color_space = read_value<int32_t>(stream);
    read_sizes(stream);
    load(stream, context, device);
    // a network that has one of the two names feeds the heat maps; with
    // both, the later one ("heatmap_left") is what the maps hold
    const char* name = has_output("heatmap_left") ? "heatmap_left" : "heatmap_right";
    require_output(name);
    m_output = bind_output(name);
    compile();
    warm_up("data", {1, m_color_space == 1 ? 1u : 3u, size_t(m_input_size), size_t(m_input_size)});
}

// Unlike the other key-point driver, this one lets hands reach past the image, since
// symmetric_crop() clips them, and it stores a point for each channel without a found test.
std::vector<LandmarkMap> HandKeypointGestureDriver::predict(const Image& image,
                                                            const DetectRect* hands,
                                                            uint64_t count) {
    if (!count) return {};
    const bool gray = m_color_space == 1;
    const int64_t S = m_input_size, N = m_map_size;
    const ImageBuffer<uint8_t> plane = plane_copy(image, gray);
    engine::HostTensor& data = batch_input(*this, input("data"), count, gray ? 1 : 3, S);

    struct Mapping {
        float sx, sy;
        int64_t ox, oy;
    };
    std::vector<Mapping> maps_of;
    for (uint64_t i = 0; i < count; ++i) {
        // the input is square: aspect 1
        const hand_detail::SymmetricCrop c =
                hand_detail::symmetric_crop(hands[i], image.width(), image.height(), 1.0);
        const int64_t x1 = hand_detail::nearest_int(c.x1), x2 = hand_detail::nearest_int(c.x2);
        const int64_t y1 = hand_detail::nearest_int(c.y1), y2 = hand_detail::nearest_int(c.y2);
        // Catches hands outside the image, whose crop comes out reversed, and crops that round to
        // nothing. One such hand ends the whole call before the network runs.
        if (x2 <= x1 || y2 <= y1) sdk_error(10, "the hand leaves no crop inside the image");
        // Two scales are needed because the crop may not be square after clipping. They use the
        // unrounded edges, while the offsets are the rounded ones where the crop really starts.
        maps_of.push_back({float(double(S) / (c.x2 - c.x1)), float(double(S) / (c.y2 - c.y1)),
                           x1, y1});
        const uint64_t side = uint64_t(S);
        ImageBuffer<uint8_t> fitted(side, side, plane.channels, side * plane.channels);
        resize_image(crop(plane, x1, y1, x2, y2), fitted, kLinear);
        image_to_chw_tensor(fitted, data.batch_view(int(i)), 0, 0);
    }
    run();

    uint64_t channels = 0;
    const float* maps = heat_maps(count, channels);
    const uint64_t n = uint64_t(N);
    std::vector<LandmarkMap> out(count);
    for (uint64_t i = 0; i < count; ++i) {
        const Mapping& m = maps_of[i];
        for (uint64_t j = 0; j < channels; ++j) {
            const float* map = maps + (i * channels + j) * n * n;
            // With the strict comparison below, the first of equal cells in row order wins, and a
            // map with nothing above -1000 yields cell (0, 0).
            float best = -1000.f;
            uint64_t row = 0, col = 0;
            for (uint64_t y = 0; y < n; ++y)
                for (uint64_t x = 0; x < n; ++x)
                    if (map[y * n + x] > best) best = map[y * n + x], row = y, col = x;
            // Takes the middle of a cell 4 input pixels wide, which fits a map a quarter of the
            // input side. Column 10 gives 42; with a scale of 0.5 that is 84 image pixels right of
            // ox.
            out[i].set(hand_detail::keypoint_tag(channels, j),
                       {float(4 * col + 2) / m.sx + float(m.ox),
                        float(4 * row + 2) / m.sy + float(m.oy)});
        }
    }
    return out;
}

namespace hand_detail {

// j must be below channels; any count other than 6 uses the table for 21, so heat_maps() has to
// rule out the rest first.
uint32_t keypoint_tag(uint64_t channels, uint64_t j) {
    return channels == 6 ? uint32_t(hand_tip_indices[j]) : uint32_t(hand_keypoint_indices[j]);
}

// Finds the strongest cell in the searched part, then moves it toward the stronger neighbours by a
// mean weighted with the map values. n is the row stride of the map, while rows and cols limit the
// search.
CellPoint refine_peak(const float* map, uint64_t n, uint64_t rows, uint64_t cols) {
    float v = -1000.f;
    int64_t row = 0, col = 0;
    for (uint64_t y = 0; y < rows; ++y)
        for (uint64_t x = 0; x < cols; ++x)
            if (map[y * n + x] > v) v = map[y * n + x], row = int64_t(y), col = int64_t(x);
    auto at = [&](int64_t y, int64_t x) { return map[uint64_t(y) * n + uint64_t(x)]; };
    // Gives the direction of the larger neighbour, or 0 when the two differ by 1 or less, so a
    // nearly even peak stays on its cell.
    auto step = [](float a, float b) { return std::fabs(a - b) <= 1.f ? 0 : (a > b ? 1 : -1); };
    // A peak on the edge of the searched part is not moved along that axis; this also keeps at()
    // from reading outside it.
    const int dx = (col == 0 || col == int64_t(cols) - 1)
                           ? 0
                           : step(at(row, col + 1), at(row, col - 1));
    const int dy = (row == 0 || row == int64_t(rows) - 1)
                           ? 0
                           : step(at(row + 1, col), at(row - 1, col));
    float X = float(col), Y = float(row);
    // Peak 10 at column 5 with 6 on the right and 2 on the left: dx = 1 and X = (50 + 36) / 16 =
    // 5.375.
    if (dx && !dy) {
        const float a = at(row, col + dx);
        X = (v * float(col) + a * float(col + dx)) / (v + a);
    } else if (dy && !dx) {
        const float b = at(row + dy, col);
        Y = (v * float(row) + b * float(row + dy)) / (v + b);
    } else if (dx && dy) {
        // Both axes move, so the diagonal cell joins in and the mean runs over a 2 x 2 block. It
        // lies inside the searched part because dx and dy are each nonzero only away from the
        // edges.
        const float a = at(row, col + dx), b = at(row + dy, col), c = at(row + dy, col + dx);
        const float sum = v + a + b + c;
        X = (v * float(col) + a * float(col + dx) + b * float(col) + c * float(col + dx)) / sum;
        Y = (v * float(row) + a * float(row) + b * float(row + dy) + c * float(row + dy)) / sum;
    }
    // Negative map values can push the mean below zero: 3 at column 1 with -2 on the right gives
    // (3 - 4) / 1 = -1. A result that is not a number fails the comparison too.
    return {X, Y, X >= 0.f && Y >= 0.f};
}

// Clips the hand to the image, grows the shorter side to the aspect (height over width), then
// trims opposite sides equally so that the crop stays centred on the clipped hand.
SymmetricCrop symmetric_crop(const DetectRect& hand, uint64_t width, uint64_t height,
                             double aspect) {
    const double W = double(width), H = double(height);
    const double l = std::max(hand.left, 0), t = std::max(hand.top, 0);
    const double r = std::min<double>(hand.right, W), b = std::min<double>(hand.bottom, H);
    const double cx = (l + r) * 0.5, cy = (t + b) * 0.5;
    const double bw = r - l, bh = b - t;
    double cw = bw, ch = bw * aspect;
    if (bh / bw > aspect) cw = bh / aspect, ch = bh;
    const double x1 = std::clamp(cx - cw / 2, 0.0, W - 1), x2 = std::clamp(cx + cw / 2, 0.0, W - 1);
    const double y1 = std::clamp(cy - ch / 2, 0.0, H - 1), y2 = std::clamp(cy + ch / 2, 0.0, H - 1);
    // The nearer border sets the half size on both sides. In a 100 x 100 image, a hand at x 0..20,
    // y 40..80 grows to x -10..30, is clamped to 0..30 and trimmed to 0..20 around its centre 10;
    // y stays 40..80, so the aspect of 1 is given up.
    const double hx = std::min(cx - x1, x2 - cx), hy = std::min(cy - y1, y2 - cy);
    return {cx - hx, cy - hy, cx + hx, cy + hy};
}

// Halves round away from zero, so 2.5 becomes 3.
int64_t nearest_int(double v) { return int64_t(std::llround(v)); }

}  // namespace hand_detail

}  // namespace sdk
