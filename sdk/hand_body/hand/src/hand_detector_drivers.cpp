/*
 * Holds the two hand detector drivers and the box arithmetic they share their results through. The
 * grid driver crops, scales and turns the image, runs a network of variable input size, decodes
 * one box per grid cell, suppresses overlaps and then undoes the image steps in reverse order. The
 * anchor driver fits the image into a fixed input, adds offsets to anchors and divides the boxes
 * by the fit ratio. Region, long side and orientation live behind a mutex in the base class, and a
 * grid detection works on one copy of them.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/detect/detector_driver.h"
#include "sdk/family.h"
#include "sdk/hand/hand_detector.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

using detect_detail::output_dim;
using detect_detail::output_values;

namespace {

// Sizes of model fields that become tensor sizes.
constexpr int32_t kMaxAlignment = 1024;
constexpr uint64_t kMaxSide = VYN_MAX_HAND_SIDE;
// Images up to this long side are not resized.
constexpr uint64_t kNoResizeSide = 40;

// Only 1 means gray; any other value selects three channels, matching the choice in plane_copy.
uint64_t channels_of(int32_t color_space) { return color_space == 1 ? 1 : 3; }

// The uint8 plane of the model's colour space (gray for 1, else BGR).
ImageBuffer<uint8_t> plane_copy(const Image& image, int32_t color_space) {
    const uint64_t c = channels_of(color_space);
    // Rows are tightly packed: the stride is width times channels.
    ImageBuffer<uint8_t> out(image.height(), image.width(), c, image.width() * c);
    image.copy_to(color_space == 1 ? Image::GRAY : Image::BGR, out);
    return out;
}

void check_side(uint64_t side, const char* what) {
    if (side == 0 || side > kMaxSide)
        sdk_error(10, std::string(what) + " " + std::to_string(side) + " is outside 1.." +
                              std::to_string(kMaxSide));
}

class HandDetmodeDriver final : public HandDetectorDriver {
public:
    HandDetmodeDriver(std::string kind, InputStream& stream, LoadContext& context,
                      const DeviceOption& device, uint64_t warmup_height, uint64_t warmup_width)
            : HandDetectorDriver(std::move(kind), stream) {
        // Warm-up needs both sizes and the global switch; one zero size turns it off.
        const bool warm = warmup_height && warmup_width && global_option(4);
        load(stream, context, device);
        if (warm) m_network.graph->options().fake_next_exec = true;
        require_output("pred");
        m_pred = bind_output("pred");
        compile();
        // These four fields follow the model data in the stream, so they can be read only after
        // load, and in exactly this order.
        m_color_space = read_value<int32_t>(stream);
        m_box_adjust = read_value<int32_t>(stream);
        // Declarators are evaluated left to right, so the alignment is read before the row width.
        const int32_t a = read_value<int32_t>(stream), k = read_value<int32_t>(stream);
        if (a < 1 || a > kMaxAlignment)
            sdk_fail("HandDetmodeDriver: size alignment " + std::to_string(a) + " is outside 1.." +
                     std::to_string(kMaxAlignment));
        // A row is one score and four distances; values from index 5 on become the extra values.
        // With fewer than 5 the decoder would read into the next row.
        if (k < 5) sdk_fail("HandDetmodeDriver: row width " + std::to_string(k) + " is below 5");
        m_alignment = a;
        m_row_width = k;
        if (warm) {
            // The sizes come from the caller's option and are bounded before they become tensor
            // dimensions.
            check_side(warmup_height, "warm-up height");
            check_side(warmup_width, "warm-up width");
            warm_up("data", {1, size_t(channels_of(m_color_space)), padded(warmup_height),
                             padded(warmup_width)});
        }
        // Reached last, so a constructor that failed earlier never marks the driver ready.
        set_ready(true);
    }

    std::vector<HandBox> detect(const Image& image) override;

private:
    size_t padded(uint64_t n) const {
        return size_t(detect_detail::round_up(n, uint64_t(m_alignment)));
    }

    std::shared_ptr<engine::HostTensor> m_pred;
    int64_t m_alignment = 1;
    int64_t m_row_width = 5;
    int32_t m_box_adjust = 0;
};

// The long-side scale of step 4: 1 (no resize) for images up to 40 pixels
// and for a long side of 0, which asks for none.
float long_side_scale(uint64_t rows, uint64_t cols, uint64_t long_side) {
    const uint64_t m = std::max(rows, cols);
    if (m <= kNoResizeSide || long_side == 0) return 1.f;
    // Works both ways: a long side of 1280 with a target of 640 gives 2 and shrinks, one of 320
    // gives 0.5 and enlarges. Sizes are divided by it, and box coordinates are multiplied by it
    // later.
    return float(m) / float(long_side);
}

std::vector<HandBox> HandDetmodeDriver::detect(const Image& image) {
    const ImageBuffer<uint8_t> source = plane_copy(image, m_color_space);
    // One copy for the whole call, so a setter running meanwhile cannot make the way back differ
    // from the way in.
    const Settings s = settings();

    ImageBuffer<uint8_t> work = source;
    // An empty or inverted region means the whole image, not an error.
    const bool roi = s.right > s.left && s.bottom > s.top;
    int64_t l0 = 0, t0 = 0;
    if (roi) {
        // The clamped corner, not the requested one, is the origin of the crop and has to be added
        // back to the boxes: left = -20 gives 0.
        l0 = std::max<int64_t>(s.left, 0);
        t0 = std::max<int64_t>(s.top, 0);
        const int64_t r0 = std::min<int64_t>(s.right, int64_t(source.cols));
        const int64_t b0 = std::min<int64_t>(s.bottom, int64_t(source.rows));
        // Clamping can leave nothing: a region from 700 to 800 in an image 640 wide gives l0 = 700
        // and r0 = 640.
        if (l0 >= r0 || t0 >= b0) sdk_error(10, "the region of interest lies outside the image");
        work = ImageBuffer<uint8_t>(uint64_t(b0 - t0), uint64_t(r0 - l0), source.channels,
                                    uint64_t(r0 - l0) * source.channels);
        crop_image(source, work, uint32_t(t0), uint32_t(b0), uint32_t(l0), uint32_t(r0));
    }

    const float scale = long_side_scale(work.rows, work.cols, s.long_side);
    // Repeats the condition of long_side_scale instead of testing scale against 1, because a scale
    // of exactly 1 is also what an image already at the target size gets. Keep the two in step.
    const bool resized = std::max(work.rows, work.cols) > kNoResizeSide && s.long_side != 0;
    if (resized) {
        // 4000 x 3000 with a long side of 800 gives scale 5 and 800 x 600.
        const float rows = float(work.rows) / scale, cols = float(work.cols) / scale;
        // a side beyond the bound would size the input from a client's number
        if (!(rows < float(kMaxSide + 1)) || !(cols < float(kMaxSide + 1)))
            sdk_error(10, "long side " + std::to_string(s.long_side) + " scales the image past " +
                                  std::to_string(kMaxSide));
        const uint64_t r = uint64_t(rows), c = uint64_t(cols);
        // Truncation can lose a thin side: 1000 x 10 with a long side of 50 has scale 20, and 10 /
        // 20 becomes 0.
        if (!r || !c)
            sdk_error(10, "long side " + std::to_string(s.long_side) + " leaves an empty image");
        work = detect_detail::resized(work, r, c);
    }

    // The turn comes last, so the network sees the turned image; its rows and columns are needed
    // again to turn the boxes back.
    const detect_detail::Turned net = detect_detail::turn(work, s.orientation);
    engine::HostTensor& data = input("data");
    detect_detail::pack_padded(net.buffer, data, uint64_t(m_alignment));
    run();

    const uint64_t g1 = output_dim(*m_pred, 1, "pred"), g2 = output_dim(*m_pred, 2, "pred");
    // g1 is the divisor of the cell step below.
    if (g1 == 0) sdk_fail("the network output pred has no grid rows");
    uint64_t n = 0;
    // The product is checked for overflow before it is used as the expected number of output
    // values.
    if (!checked_product({g1, g2, uint64_t(m_row_width)}, n))
        sdk_fail("the network output pred is too large");
    const float* rows = output_values(*m_pred, n, "pred");
    // Cell step in input pixels, by integer division: an input height of 640 over 80 grid rows
    // gives 8. The same step serves both axes.
    const float d = float(data.shape(2) / g1);
    std::vector<hand_detail::GridBox> kept = hand_detail::suppress_grid(
            hand_detail::grid_candidates(rows, g1, g2, uint64_t(m_row_width), d,
                                         m_confidence_threshold),
            m_nms_threshold, m_confidence_threshold);

    std::vector<HandBox> out;
    out.reserve(kept.size());
    const int32_t width = int32_t(image.width()), height = int32_t(image.height());
    for (hand_detail::GridBox& g : kept) {
        // Corners become integers here, before the way back, so the later steps work on whole
        // input pixels.
        DetectRect r{g.score, 0, saturate_to_int(g.x), saturate_to_int(g.y),
                     saturate_to_int(g.x + g.w), saturate_to_int(g.y + g.h), 0.f};
        detect_detail::apply_box_adjust(r, m_box_adjust);
        // The way back mirrors the way in: turned, scaled and cropped becomes unturned, rescaled
        // and shifted. Another order would apply the scale or the shift to the wrong axes or
        // units.
        detect_detail::unturn(r, s.orientation, int64_t(net.rows), int64_t(net.cols));
        if (resized) {
            r.left = saturate_to_int(scale * float(r.left));
            r.top = saturate_to_int(scale * float(r.top));
            r.right = saturate_to_int(scale * float(r.right));
            r.bottom = saturate_to_int(scale * float(r.bottom));
        }
        if (roi) {
            // Added in 64 bits, since a saturated coordinate plus the region's corner could
            // overflow 32 bits.
            r.left = detect_detail::trunc_i32(double(int64_t(r.left) + l0));
            r.right = detect_detail::trunc_i32(double(int64_t(r.right) + l0));
            r.top = detect_detail::trunc_i32(double(int64_t(r.top) + t0));
            r.bottom = detect_detail::trunc_i32(double(int64_t(r.bottom) + t0));
        }
        HandBox b;
        b.score = g.score;
        b.orientation = s.orientation;
        // Clipped against the full image, not the region, because the coordinates are image
        // coordinates by now.
        b.left = std::max(r.left, 0);
        b.top = std::max(r.top, 0);
        b.right = std::min(r.right, width);
        b.bottom = std::min(r.bottom, height);
        // Moves the values out of the kept box, which is why the loop takes it by non-const
        // reference.
        b.extra = std::move(g.extra);
        out.push_back(std::move(b));
    }
    return out;
}

class HandRetinaDriver final : public HandDetectorDriver {
public:
    HandRetinaDriver(std::string kind, InputStream& stream, LoadContext& context,
                     const DeviceOption& device)
            : HandDetectorDriver(std::move(kind), stream) {
        // In this model kind the colour space, width and height stand before the model data, width
        // first, so they must be read before load.
        m_color_space = read_value<int32_t>(stream);
        const int32_t w = read_value<int32_t>(stream), h = read_value<int32_t>(stream);
        if (w < 1 || h < 1 || uint64_t(w) > kMaxSide || uint64_t(h) > kMaxSide)
            sdk_fail("HandRetinaDriver: input size " + std::to_string(w) + " x " +
                     std::to_string(h) + " is outside 1.." + std::to_string(kMaxSide));
        m_input_width = w;
        m_input_height = h;
        load(stream, context, device);
        require_input("data");
        // A missing output is tolerated here; it gets an empty tensor, so detect can dereference
        // all three pointers.
        m_cls = bind_output_if_present("cls");
        m_offset = bind_output_if_present("offset");
        m_anchor = bind_output_if_present("anchor");
        compile();
        warm_up("data", {1, size_t(channels_of(m_color_space)), size_t(h), size_t(w)});
    }

    std::vector<HandBox> detect(const Image& image) override;

private:
    std::shared_ptr<engine::HostTensor> m_cls, m_offset, m_anchor;
    int64_t m_input_width = 1, m_input_height = 1;
};

std::vector<HandBox> HandRetinaDriver::detect(const Image& image) {
    const uint64_t ih = image.height(), iw = image.width();
    // The smaller ratio makes the whole image fit without changing its aspect: 640 x 480 into 320
    // x 320 gives min(0.667, 0.5) = 0.5, hence 320 x 240.
    const float r = std::min(float(m_input_height) / float(ih), float(m_input_width) / float(iw));
    const uint64_t nw = uint64_t(r * float(iw)), nh = uint64_t(r * float(ih));
    // A strip 2000 wide and 1 high into 320 x 320 has ratio 0.16, and its height truncates to 0.
    if (!nw || !nh) sdk_error(10, "the image is too narrow for the network input");
    const uint64_t c = channels_of(m_color_space);
    const int space = m_color_space == 1 ? Image::GRAY : Image::BGR;
    ImageBuffer<uint8_t> buffer;
    // At ratio 1 the plane already has the right size, so no resize is needed.
    if (r == 1.f) {
        buffer = image.plane(space);
    } else {
        buffer = ImageBuffer<uint8_t>(nh, nw, c, nw * c);
        image.resize_to(buffer, space);
    }
    // Passes the unused rows and columns of the input, 80 and 0 in the example above. Boxes are
    // later divided by r with no shift, so the image has to start at the input's top left corner.
    image_to_chw_tensor(buffer, input("data").batch_view(0), uint64_t(m_input_height) - nh,
                        uint64_t(m_input_width) - nw);

    if (log_enabled(2)) sdk_log(2, "TIME_STAT face execute begin");
    run();
    if (log_enabled(2)) sdk_log(2, "TIME_STAT face execute end");

    const uint64_t n = output_dim(*m_anchor, 0, "anchor"), rw = output_dim(*m_anchor, 1, "anchor");
    // The decoder reads four corner values from each anchor and offset row.
    if (rw < 4) sdk_fail("the network output anchor has rows of " + std::to_string(rw) + " values");
    uint64_t values = 0;
    if (!checked_product({n, rw}, values)) sdk_fail("the network output anchor is too large");
    // 2 * n cannot overflow: n * rw passed the check and rw is at least 4.
    const float* cls = output_values(*m_cls, 2 * n, "cls");
    const float* anchor = output_values(*m_anchor, values, "anchor");
    const float* offset = output_values(*m_offset, values, "offset");

    std::vector<HandBox> out;
    for (const hand_detail::AnchorBox& a : hand_detail::decode_anchors(cls, anchor, offset, n, rw)) {
        HandBox b;
        b.score = a.score;
        // Input pixels back to image pixels: x1 = 100 at r = 0.5 gives 200.
        b.left = saturate_to_int(float(a.x1) / r);
        b.top = saturate_to_int(float(a.y1) / r);
        b.right = saturate_to_int(float(a.x2) / r);
        b.bottom = saturate_to_int(float(a.y2) / r);
        b.label = a.label;
        out.push_back(std::move(b));
    }
    if (log_enabled(2)) sdk_log(2, "TIME_STAT face detect end");
    return out;
}

}  // namespace

std::shared_ptr<engine::HostTensor> HandModelDriver::bind_output_if_present(const char* name) {
    if (has_output(name)) return bind_output(name);
    // An empty tensor rather than null, so callers need no null test.
    return std::make_shared<engine::HostTensor>();
}

HandDetectorDriver::HandDetectorDriver(std::string kind, InputStream& stream)
        : HandModelDriver(std::move(kind), stream) {}

void HandDetectorDriver::set_roi(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // One lock for all four sides, so a copy of the settings never mixes an old and a new region.
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_settings.left = left;
    m_settings.top = top;
    m_settings.right = right;
    m_settings.bottom = bottom;
}

void HandDetectorDriver::set_long_side(uint64_t side) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_settings.long_side = side;
}

void HandDetectorDriver::set_orientation(int32_t orientation) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_settings.orientation = orientation;
}

HandDetectorDriver::Settings HandDetectorDriver::settings() const {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    // Returns a copy made under the lock; the caller reads it without holding the mutex.
    return m_settings;
}

std::unique_ptr<HandDetectorDriver> make_hand_detector_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device,
                                                              uint64_t warmup_height,
                                                              uint64_t warmup_width) {
    // The kind is read first, so the stream then stands at the fields the chosen constructor
    // reads.
    std::string kind = check_model_kind(stream, "HandDetectorDriver",
                                        {"hand/detmode", "hand/detmode/retina"});
    if (kind == "hand/detmode")
        return std::make_unique<HandDetmodeDriver>(std::move(kind), stream, context, device,
                                                   warmup_height, warmup_width);
    // Only the retina kind is left here, given the list of accepted kinds above. A kind added to
    // that list also needs its own branch.
    return std::make_unique<HandRetinaDriver>(std::move(kind), stream, context, device);
}

namespace hand_detail {

std::vector<GridBox> grid_candidates(const float* rows, uint64_t g1, uint64_t g2, uint64_t k,
                                     float d, float confidence) {
    std::vector<GridBox> out;
    for (uint64_t i = 0; i < g1; ++i)
        for (uint64_t j = 0; j < g2; ++j) {
            const float* v = rows + (i * g2 + j) * k;
            // Written as a negation so that a NaN score is skipped as well.
            if (!(v[0] > confidence)) continue;
            GridBox b;
            b.score = v[0];
            // The values 1 to 4 are distances from the cell's point to the left, top, right and
            // bottom edges. With d = 8, j = 10, i = 5 and distances 12, 6, 20, 10 the point is
            // (80, 40), and the box is x = 68, y = 34, w = 32, h = 16.
            b.x = d * float(j) - v[1];
            b.y = d * float(i) - v[2];
            b.w = v[1] + v[3];
            b.h = v[2] + v[4];
            b.extra.assign(v + 5, v + k);
            out.push_back(std::move(b));
        }
    return out;
}

float grid_overlap(const GridBox& a, const GridBox& b) {
    const float ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const float iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    // Boxes that only touch count as apart, although the 1 added below would give them some area.
    if (ix <= 0.f || iy <= 0.f) return 0.f;
    // The sides of the intersection grow by 1 while the box areas do not, so the result can exceed
    // 1: two equal 10 x 10 boxes give 121 / (200 - 121), about 1.53. PendingList::drops repeats
    // this formula and has to change with it.
    const float inter = (ix + 1.f) * (iy + 1.f);
    return inter / (a.w * a.h + b.w * b.h - inter);
}

namespace {

// The pending list of the suppression. The rule is quadratic (every round
// passes over every pending candidate) and its order matters only through
// its ties, so the list in order holds just scores and candidate numbers,
// and the overlap pass runs over contiguous columns in candidate order,
// corners and areas computed once as the overlap computes them.
class PendingList {
public:
    // Every column gets its full size once; later rounds only shrink the used part, so nothing is
    // reallocated.
    explicit PendingList(size_t n)
            : m_x1(n), m_y1(n), m_x2(n), m_y2(n), m_area(n), m_alive(n), m_index(n),
              m_score(n), m_candidate(n), m_chain(n), m_renumber(n) {}
    // Valid only before the first take_best, because it sets the end of the list from the number
    // of columns.
    void add(const GridBox& g, uint32_t index) {
        const size_t c = m_count++;
        m_x1[c] = g.x, m_y1[c] = g.y, m_x2[c] = g.x + g.w, m_y2[c] = g.y + g.h;
        m_area[c] = g.w * g.h, m_alive[c] = -1, m_index[c] = index;
        m_score[c] = g.score, m_candidate[c] = uint32_t(c);
        m_end = m_pending = m_count;
    }
    bool empty() const { return m_begin == m_end; }

    // The best of a round, the first greatest score in list order: every
    // candidate that beats the best so far displaces it, and the displaced
    // one takes the slot of its successor. Only the slots of that chain
    // change; the first slot is always the chain's head and leaves.
    uint32_t take_best() {
        // Needs a non-empty list. With scores 5, 3, 8, 9 the chain is slots 0, 2, 3 and the best
        // is 9; 8 moves to slot 3, 5 moves to slot 2, and the list becomes 3, 5, 8.
        const size_t len = climb();
        const uint32_t* chain = m_chain.data();
        const uint32_t best = m_candidate[chain[len - 1]];
        // Runs from the end of the chain, so each slot is copied onward before it is overwritten.
        for (size_t k = len - 1; k > 0; --k) {
            m_score[chain[k]] = m_score[chain[k - 1]];
            m_candidate[chain[k]] = m_candidate[chain[k - 1]];
        }
        ++m_begin;
        // Clearing the mask keeps the best from being dropped or counted by suppress, while its
        // column still exists.
        m_alive[best] = 0;
        --m_pending;
        m_best = {m_x1[best], m_y1[best], m_x2[best], m_y2[best], m_area[best]};
        // The position in the caller's input, since candidate numbers change whenever the columns
        // are renumbered.
        return m_index[best];
    }

    // Drops the candidates whose overlap with the last best is at least nms,
    // keeping the order of the others.
    void suppress(float nms) {
        const Best b = m_best;
        const float *x1 = m_x1.data(), *y1 = m_y1.data(), *x2 = m_x2.data(), *y2 = m_y2.data(),
                    *area = m_area.data();
        int32_t* alive = m_alive.data();
        uint32_t gone = 0;
        // Blocks where no candidate meets the best need no division; with
        // nms above 0 nothing in them goes.
        const bool apart_stays = !(0.f >= nms);
        constexpr size_t kBlock = 64;
        for (size_t c0 = 0; c0 < m_count; c0 += kBlock) {
            const size_t c1 = std::min(c0 + kBlock, m_count);
            // With nms at or below 0 even boxes that are apart reach the threshold, so no block
            // may be skipped then.
            if (apart_stays && !any_meets(b, x1, y1, x2, y2, c0, c1)) continue;
            for (size_t c = c0; c < c1; ++c) {
                // Masked with alive, so candidates already gone are not counted a second time.
                const int32_t drop = drops(b, x1[c], y1[c], x2[c], y2[c], area[c], nms) & alive[c];
                alive[c] &= ~drop;
                // drop is either 0 or all ones, so its lowest bit counts one candidate.
                gone += uint32_t(drop) & 1u;
            }
        }
        if (gone) {
            // Compacts in place: w never passes p, so no slot is overwritten before it is read.
            size_t w = m_begin;
            for (size_t p = m_begin; p < m_end; ++p)
                if (alive[m_candidate[p]]) {
                    m_score[w] = m_score[p];
                    m_candidate[w++] = m_candidate[p];
                }
            m_end = w;
            m_pending -= gone;
        }
        // the pass covers the gone candidates too until they are renumbered
        if (m_pending * 8 < m_count * 7) renumber();
    }

private:
    struct Best {
        float x1, y1, x2, y2, area;
    };

    // The pending candidates numbered afresh, in their order.
    void renumber() {
        // Runs once more than an eighth of the columns are gone: with 800 columns, when fewer than
        // 700 are pending. That keeps the overlap pass short without moving columns every round.
        size_t w = 0;
        for (size_t c = 0; c < m_count; ++c) {
            if (!m_alive[c]) continue;
            m_renumber[c] = uint32_t(w);
            m_x1[w] = m_x1[c], m_y1[w] = m_y1[c], m_x2[w] = m_x2[c], m_y2[w] = m_y2[c];
            m_area[w] = m_area[c], m_alive[w] = m_alive[c], m_index[w] = m_index[c];
            ++w;
        }
        m_count = w;
        // Gone candidates have stale entries in m_renumber, but suppress has removed them from the
        // list before this runs. Scores stay in their slots; only the numbers change.
        for (size_t p = m_begin; p < m_end; ++p) m_candidate[p] = m_renumber[m_candidate[p]];
    }

    // The slots of the running maxima of the list, from its first slot;
    // their count. Four slots at a time, their maxima taken as a tree so
    // that only one maximum a step waits on the last.
    size_t climb() {
        const float* score = m_score.data();
        uint32_t* chain = m_chain.data();
        size_t len = 1;
        chain[0] = uint32_t(m_begin);
        float top = score[m_begin];
        size_t q = m_begin + 1;
        for (; q + 4 <= m_end; q += 4) {
            const float a = score[q], b = score[q + 1], c = score[q + 2], d = score[q + 3];
            const float ab = std::max(a, b), abc = std::max(ab, c), abcd = std::max(ab, std::max(c, d));
            // Each score is compared with the maximum of everything before it, and strictly, so an
            // equal later score never displaces an earlier one. With top = 4 and scores 5, 3, 5, 7
            // only the first and the last join the chain.
            const bool ra = a > top, rb = b > std::max(top, a), rc = c > std::max(top, ab),
                       rd = d > std::max(top, abc);
            // The slot is stored in every case and kept only if len advances, which avoids a
            // branch. len stays below the number of slots seen, so the store remains inside the
            // chain.
            chain[len] = uint32_t(q), len += ra;
            chain[len] = uint32_t(q + 1), len += rb;
            chain[len] = uint32_t(q + 2), len += rc;
            chain[len] = uint32_t(q + 3), len += rd;
            top = std::max(top, abcd);
        }
        // The up to three slots left over, by the same rule.
        for (; q < m_end; ++q) {
            const bool r = score[q] > top;
            chain[len] = uint32_t(q), len += r;
            top = r ? score[q] : top;
        }
        return len;
    }

    static bool any_meets(const Best& b, const float* x1, const float* y1, const float* x2,
                          const float* y2, size_t c0, size_t c1) {
        int32_t meets = 0;
        for (size_t c = c0; c < c1; ++c) {
            const float ix = (b.x2 < x2[c] ? b.x2 : x2[c]) - (x1[c] < b.x1 ? b.x1 : x1[c]);
            const float iy = (b.y2 < y2[c] ? b.y2 : y2[c]) - (y1[c] < b.y1 ? b.y1 : y1[c]);
            // A true comparison negated is all ones, so the inverted mask is set only where both
            // sides are above 0 or NaN. It must judge apart exactly as drops does, or a skipped
            // block could hold a candidate that has to go.
            meets |= ~(-int32_t(ix <= 0.f) | -int32_t(iy <= 0.f));
        }
        return meets != 0;
    }

    // The overlap of a candidate and the best as the rule computes it, as a
    // mask (all bits set: dropped) that the compiler keeps in vectors. Not
    // meeting is overlap 0; a NaN side meets, and its NaN overlap keeps the
    // candidate.
    static int32_t drops(const Best& b, float x1, float y1, float x2, float y2, float area,
                         float nms) {
        // std::min(candidate, best) and std::max(candidate, best), NaNs alike
        const float ix = (b.x2 < x2 ? b.x2 : x2) - (x1 < b.x1 ? b.x1 : x1);
        const float iy = (b.y2 < y2 ? b.y2 : y2) - (y1 < b.y1 ? b.y1 : y1);
        const float inter = (ix + 1.f) * (iy + 1.f);
        // Also computed for boxes that are apart; whatever it yields there is masked out in the
        // return.
        const float o = inter / (area + b.area - inter);
        const int32_t apart = -int32_t(ix <= 0.f) | -int32_t(iy <= 0.f);
        // A NaN overlap compares false and yields 0, which keeps the candidate.
        const int32_t over = -int32_t(o >= nms), zero_over = -int32_t(0.f >= nms);
        return (over & ~apart) | (zero_over & apart);
    }

    // by candidate
    std::vector<float> m_x1, m_y1, m_x2, m_y2, m_area;
    std::vector<int32_t> m_alive;  // all bits set while pending
    std::vector<uint32_t> m_index;
    // m_count is the number of columns in use, gone ones included until renumbering; m_pending
    // equals m_end - m_begin between calls.
    size_t m_count = 0, m_pending = 0;
    // by slot of the list, [m_begin, m_end) pending
    std::vector<float> m_score;
    std::vector<uint32_t> m_candidate;
    std::vector<uint32_t> m_chain;  // slots of a round's displacements
    std::vector<uint32_t> m_renumber;
    size_t m_begin = 0, m_end = 0;
    Best m_best{};
};

}  // namespace

std::vector<GridBox> suppress_grid(std::vector<GridBox> candidates, float nms, float confidence) {
    // Candidate numbers and list slots are stored in 32 bits.
    if (candidates.size() >= UINT32_MAX) sdk_fail("too many grid candidates");
    // The first pass is a round without suppression over all candidates.
    // The initial best of score 0 is no box: every candidate displaces it
    // (a negative threshold would otherwise return it, or loop on it).
    // Candidates not above the threshold are none (the grid gives none).
    PendingList list(candidates.size());
    // The comparison also refuses NaN scores, so the running maxima only ever see ordered values.
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].score > confidence) list.add(candidates[i], uint32_t(i));
    std::vector<uint32_t> kept;
    while (!list.empty()) {
        // Picks come out by falling score, and the results keep that order.
        kept.push_back(list.take_best());
        if (!list.empty()) list.suppress(nms);
    }
    std::vector<GridBox> results;
    results.reserve(kept.size());
    // Boxes are moved out only after the last round; each index occurs once in kept, so none is
    // moved twice.
    for (uint32_t i : kept) results.push_back(std::move(candidates[i]));
    return results;
}

std::vector<AnchorBox> decode_anchors(const float* cls, const float* anchor, const float* offset,
                                      uint64_t n, uint64_t r) {
    std::vector<AnchorBox> boxes;
    for (uint64_t i = 0; i < n; ++i) {
        const float c0 = cls[2 * i], c1 = cls[2 * i + 1];
        // The logistic function of the larger score: 2 gives about 0.88. Passing 0.5 amounts to a
        // larger score above 0.
        const float score = 1.f / (std::exp(-std::max(c0, c1)) + 1.f);
        if (!(score > 0.5f)) continue;
        const float* a = anchor + i * r;
        const float* o = offset + i * r;
        // Offsets are added directly to the anchor's corners, with no scaling by its size. The
        // label is 1 when c0 is greater, and 2 otherwise, ties included.
        AnchorBox b{score,
                    saturate_to_int(a[0] + o[0]),
                    saturate_to_int(a[1] + o[1]),
                    saturate_to_int(a[2] + o[2]),
                    saturate_to_int(a[3] + o[3]),
                    c0 > c1 ? 1 : 2};
        // Boxes need more than one pixel on both sides. The difference is taken in 64 bits because
        // saturated corners can lie further apart than 32 bits hold.
        if (int64_t(b.x2) - b.x1 > 1 && int64_t(b.y2) - b.y1 > 1) boxes.push_back(b);
    }
    // Stable, so equal scores keep anchor order and the same output always gives the same boxes.
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const AnchorBox& a, const AnchorBox& b) { return a.score > b.score; });
    auto area = [](const AnchorBox& b) { return double(int64_t(b.x2) - b.x1) * double(int64_t(b.y2) - b.y1); };
    std::vector<bool> gone(boxes.size(), false);
    std::vector<AnchorBox> kept;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (gone[i]) continue;
        const AnchorBox& a = boxes[i];
        kept.push_back(a);
        // Labels are not compared: a box removes weaker overlapping ones of either label.
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            if (gone[j]) continue;
            const AnchorBox& b = boxes[j];
            // Limited to 0, because two negative sides would multiply to a positive area: -5 and
            // -4 would count as 20.
            const int64_t w = std::max<int64_t>(int64_t(std::min(a.x2, b.x2)) - std::max(a.x1, b.x1), 0);
            const int64_t h = std::max<int64_t>(int64_t(std::min(a.y2, b.y2)) - std::max(a.y1, b.y1), 0);
            const double inter = double(w) * double(h);
            // The divisor is positive, since every box left has sides above 1. Two 10 x 10 boxes
            // shifted by 5 share 50 of 150, about 0.33, so the weaker one goes.
            if (inter / (area(a) + area(b) - inter) > 0.3) gone[j] = true;
        }
    }
    return kept;
}

}  // namespace hand_detail

}  // namespace sdk
