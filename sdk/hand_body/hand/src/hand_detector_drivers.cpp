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

uint64_t channels_of(int32_t color_space) { return color_space == 1 ? 1 : 3; }

// The uint8 plane of the model's colour space (gray for 1, else BGR).
ImageBuffer<uint8_t> plane_copy(const Image& image, int32_t color_space) {
    const uint64_t c = channels_of(color_space);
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
        const bool warm = warmup_height && warmup_width && global_option(4);
        load(stream, context, device);
        if (warm) m_network.graph->options().fake_next_exec = true;
        require_output("pred");
        m_pred = bind_output("pred");
        compile();
        m_color_space = read_value<int32_t>(stream);
        m_box_adjust = read_value<int32_t>(stream);
        const int32_t a = read_value<int32_t>(stream), k = read_value<int32_t>(stream);
        if (a < 1 || a > kMaxAlignment)
            sdk_fail("HandDetmodeDriver: size alignment " + std::to_string(a) + " is outside 1.." +
                     std::to_string(kMaxAlignment));
        if (k < 5) sdk_fail("HandDetmodeDriver: row width " + std::to_string(k) + " is below 5");
        m_alignment = a;
        m_row_width = k;
        if (warm) {
            check_side(warmup_height, "warm-up height");
            check_side(warmup_width, "warm-up width");
            warm_up("data", {1, size_t(channels_of(m_color_space)), padded(warmup_height),
                             padded(warmup_width)});
        }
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
    return float(m) / float(long_side);
}

std::vector<HandBox> HandDetmodeDriver::detect(const Image& image) {
    const ImageBuffer<uint8_t> source = plane_copy(image, m_color_space);
    const Settings s = settings();

    ImageBuffer<uint8_t> work = source;
    const bool roi = s.right > s.left && s.bottom > s.top;
    int64_t l0 = 0, t0 = 0;
    if (roi) {
        l0 = std::max<int64_t>(s.left, 0);
        t0 = std::max<int64_t>(s.top, 0);
        const int64_t r0 = std::min<int64_t>(s.right, int64_t(source.cols));
        const int64_t b0 = std::min<int64_t>(s.bottom, int64_t(source.rows));
        if (l0 >= r0 || t0 >= b0) sdk_error(10, "the region of interest lies outside the image");
        work = ImageBuffer<uint8_t>(uint64_t(b0 - t0), uint64_t(r0 - l0), source.channels,
                                    uint64_t(r0 - l0) * source.channels);
        crop_image(source, work, uint32_t(t0), uint32_t(b0), uint32_t(l0), uint32_t(r0));
    }

    const float scale = long_side_scale(work.rows, work.cols, s.long_side);
    const bool resized = std::max(work.rows, work.cols) > kNoResizeSide && s.long_side != 0;
    if (resized) {
        const float rows = float(work.rows) / scale, cols = float(work.cols) / scale;
        // a side beyond the bound would size the input from a client's number
        if (!(rows < float(kMaxSide + 1)) || !(cols < float(kMaxSide + 1)))
            sdk_error(10, "long side " + std::to_string(s.long_side) + " scales the image past " +
                                  std::to_string(kMaxSide));
        const uint64_t r = uint64_t(rows), c = uint64_t(cols);
        if (!r || !c)
            sdk_error(10, "long side " + std::to_string(s.long_side) + " leaves an empty image");
        work = detect_detail::resized(work, r, c);
    }

    const detect_detail::Turned net = detect_detail::turn(work, s.orientation);
    engine::HostTensor& data = input("data");
    detect_detail::pack_padded(net.buffer, data, uint64_t(m_alignment));
    run();

    const uint64_t g1 = output_dim(*m_pred, 1, "pred"), g2 = output_dim(*m_pred, 2, "pred");
    if (g1 == 0) sdk_fail("the network output pred has no grid rows");
    uint64_t n = 0;
    if (!checked_product({g1, g2, uint64_t(m_row_width)}, n))
        sdk_fail("the network output pred is too large");
    const float* rows = output_values(*m_pred, n, "pred");
    const float d = float(data.shape(2) / g1);
    std::vector<hand_detail::GridBox> kept = hand_detail::suppress_grid(
            hand_detail::grid_candidates(rows, g1, g2, uint64_t(m_row_width), d,
                                         m_confidence_threshold),
            m_nms_threshold, m_confidence_threshold);

    std::vector<HandBox> out;
    out.reserve(kept.size());
    const int32_t width = int32_t(image.width()), height = int32_t(image.height());
    for (hand_detail::GridBox& g : kept) {
        DetectRect r{g.score, 0, saturate_to_int(g.x), saturate_to_int(g.y),
                     saturate_to_int(g.x + g.w), saturate_to_int(g.y + g.h), 0.f};
        detect_detail::apply_box_adjust(r, m_box_adjust);
        detect_detail::unturn(r, s.orientation, int64_t(net.rows), int64_t(net.cols));
        if (resized) {
            r.left = saturate_to_int(scale * float(r.left));
            r.top = saturate_to_int(scale * float(r.top));
            r.right = saturate_to_int(scale * float(r.right));
            r.bottom = saturate_to_int(scale * float(r.bottom));
        }
        if (roi) {
            r.left = detect_detail::trunc_i32(double(int64_t(r.left) + l0));
            r.right = detect_detail::trunc_i32(double(int64_t(r.right) + l0));
            r.top = detect_detail::trunc_i32(double(int64_t(r.top) + t0));
            r.bottom = detect_detail::trunc_i32(double(int64_t(r.bottom) + t0));
        }
        HandBox b;
        b.score = g.score;
        b.orientation = s.orientation;
        b.left = std::max(r.left, 0);
        b.top = std::max(r.top, 0);
        b.right = std::min(r.right, width);
        b.bottom = std::min(r.bottom, height);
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
        m_color_space = read_value<int32_t>(stream);
        const int32_t w = read_value<int32_t>(stream), h = read_value<int32_t>(stream);
        if (w < 1 || h < 1 || uint64_t(w) > kMaxSide || uint64_t(h) > kMaxSide)
            sdk_fail("HandRetinaDriver: input size " + std::to_string(w) + " x " +
                     std::to_string(h) + " is outside 1.." + std::to_string(kMaxSide));
        m_input_width = w;
        m_input_height = h;
        load(stream, context, device);
        require_input("data");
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
    const float r = std::min(float(m_input_height) / float(ih), float(m_input_width) / float(iw));
    const uint64_t nw = uint64_t(r * float(iw)), nh = uint64_t(r * float(ih));
    if (!nw || !nh) sdk_error(10, "the image is too narrow for the network input");
    const uint64_t c = channels_of(m_color_space);
    const int space = m_color_space == 1 ? Image::GRAY : Image::BGR;
    ImageBuffer<uint8_t> buffer;
    if (r == 1.f) {
        buffer = image.plane(space);
    } else {
        buffer = ImageBuffer<uint8_t>(nh, nw, c, nw * c);
        image.resize_to(buffer, space);
    }
    image_to_chw_tensor(buffer, input("data").batch_view(0), uint64_t(m_input_height) - nh,
                        uint64_t(m_input_width) - nw);

    if (log_enabled(2)) sdk_log(2, "TIME_STAT face execute begin");
    run();
    if (log_enabled(2)) sdk_log(2, "TIME_STAT face execute end");

    const uint64_t n = output_dim(*m_anchor, 0, "anchor"), rw = output_dim(*m_anchor, 1, "anchor");
    if (rw < 4) sdk_fail("the network output anchor has rows of " + std::to_string(rw) + " values");
    uint64_t values = 0;
    if (!checked_product({n, rw}, values)) sdk_fail("the network output anchor is too large");
    const float* cls = output_values(*m_cls, 2 * n, "cls");
    const float* anchor = output_values(*m_anchor, values, "anchor");
    const float* offset = output_values(*m_offset, values, "offset");

    std::vector<HandBox> out;
    for (const hand_detail::AnchorBox& a : hand_detail::decode_anchors(cls, anchor, offset, n, rw)) {
        HandBox b;
        b.score = a.score;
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
    return std::make_shared<engine::HostTensor>();
}

HandDetectorDriver::HandDetectorDriver(std::string kind, InputStream& stream)
        : HandModelDriver(std::move(kind), stream) {}

void HandDetectorDriver::set_roi(int32_t left, int32_t top, int32_t right, int32_t bottom) {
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
    return m_settings;
}

std::unique_ptr<HandDetectorDriver> make_hand_detector_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device,
                                                              uint64_t warmup_height,
                                                              uint64_t warmup_width) {
    std::string kind = check_model_kind(stream, "HandDetectorDriver",
                                        {"hand/detmode", "hand/detmode/retina"});
    if (kind == "hand/detmode")
        return std::make_unique<HandDetmodeDriver>(std::move(kind), stream, context, device,
                                                   warmup_height, warmup_width);
    return std::make_unique<HandRetinaDriver>(std::move(kind), stream, context, device);
}

namespace hand_detail {

std::vector<GridBox> grid_candidates(const float* rows, uint64_t g1, uint64_t g2, uint64_t k,
                                     float d, float confidence) {
    std::vector<GridBox> out;
    for (uint64_t i = 0; i < g1; ++i)
        for (uint64_t j = 0; j < g2; ++j) {
            const float* v = rows + (i * g2 + j) * k;
            if (!(v[0] > confidence)) continue;
            GridBox b;
            b.score = v[0];
            b.x = d * float(j) - v[1];
            b.y = d * float(i) - v[2];
            b.w = v[1] + v[3];
            b.h = v[2] + v[4];
            b.extra.assign(v + 5, v + k);
            out.push_back(std::move(b));
        }
    return out;
}

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// One candidate of the suppression; kNone: the initial best of score 0.
struct Pending {
    float score, x, y, w, h;
    uint32_t index;
};

// The pending list as columns, so that the overlap pass over it (quadratic
// in the candidates, as the rule is) vectorizes.
struct PendingList {
    explicit PendingList(size_t n) : score(n), x(n), y(n), w(n), h(n), index(n), keep(n) {}
    Pending at(size_t p) const { return {score[p], x[p], y[p], w[p], h[p], index[p]}; }
    void put(size_t p, const Pending& v) {
        score[p] = v.score, x[p] = v.x, y[p] = v.y, w[p] = v.w, h[p] = v.h, index[p] = v.index;
    }
    std::vector<float> score, x, y, w, h;
    std::vector<uint32_t> index;
    std::vector<uint8_t> keep;
};

float overlap_of(float ax, float ay, float aw, float ah, float bx, float by, float bw, float bh) {
    const float ix = std::min(ax + aw, bx + bw) - std::max(ax, bx);
    const float iy = std::min(ay + ah, by + bh) - std::max(ay, by);
    const float inter = (ix + 1.f) * (iy + 1.f);
    const float o = inter / (aw * ah + bw * bh - inter);
    return !(ix <= 0.f) && !(iy <= 0.f) ? o : 0.f;
}

}  // namespace

float grid_overlap(const GridBox& a, const GridBox& b) {
    return overlap_of(a.x, a.y, a.w, a.h, b.x, b.y, b.w, b.h);
}

std::vector<GridBox> suppress_grid(std::vector<GridBox> candidates, float nms, float confidence) {
    if (candidates.size() >= kNone) sdk_fail("too many grid candidates");
    const Pending none{0.f, 0.f, 0.f, 0.f, 0.f, kNone};
    PendingList list(candidates.size());
    // The best so far and the others in order; a displaced best rejoins the
    // others where its successor was. Writes go to slot out, never ahead of
    // the slot being read, so a round compacts the list in place; the first
    // write of a round sets its start (the slots before are gone).
    size_t begin = 0, end = 0, out = 0;
    bool started = false;
    auto emit = [&](size_t p, const Pending& v, bool same) {
        if (!started) started = true, out = p, begin = p;
        if (!same || out != p) list.put(out, v);
        ++out;
    };
    auto challenge = [&](Pending& holder, size_t p, const Pending& c) {
        if (c.score > holder.score) {
            if (holder.index != kNone && holder.score > confidence) emit(p, holder, false);
            holder = c;
        } else {
            emit(p, c, true);
        }
    };
    Pending best = none;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const GridBox& g = candidates[i];
        const Pending c{g.score, g.x, g.y, g.w, g.h, uint32_t(i)};
        list.put(i, c);
        challenge(best, i, c);
    }
    end = started ? out : 0;
    begin = started ? begin : 0;
    std::vector<uint32_t> kept;
    if (best.score > confidence) {
        do {
            kept.push_back(best.index);
            const Pending b = best;
            uint8_t* keep = list.keep.data();
            const float *xs = list.x.data(), *ys = list.y.data(), *ws = list.w.data(),
                        *hs = list.h.data();
            for (size_t p = begin; p < end; ++p)
                keep[p] = !(overlap_of(xs[p], ys[p], ws[p], hs[p], b.x, b.y, b.w, b.h) >= nms);
            // the kept slots in order, compacted in place (the list stays
            // as it is up to the first gap)
            Pending fresh = none;
            size_t w = begin, first = end;
            for (size_t p = begin; p < end; ++p) {
                if (!keep[p]) continue;
                const float sc = list.score[p];
                if (sc > fresh.score) {
                    const Pending c = list.at(p);
                    if (fresh.index != kNone && fresh.score > confidence) {
                        if (first == end) first = w = p;
                        list.put(w++, fresh);
                    }
                    fresh = c;
                } else {
                    if (first == end) first = w = p;
                    if (w != p) list.put(w, list.at(p));
                    ++w;
                }
            }
            started = first != end;
            begin = started ? first : begin;
            out = w;
            best = fresh;
            end = started ? out : begin;
        } while (end > begin);
        if (best.index != kNone && best.score > confidence) kept.push_back(best.index);
    }
    std::vector<GridBox> results;
    results.reserve(kept.size());
    for (uint32_t i : kept) results.push_back(std::move(candidates[i]));
    return results;
}

std::vector<AnchorBox> decode_anchors(const float* cls, const float* anchor, const float* offset,
                                      uint64_t n, uint64_t r) {
    std::vector<AnchorBox> boxes;
    for (uint64_t i = 0; i < n; ++i) {
        const float c0 = cls[2 * i], c1 = cls[2 * i + 1];
        const float score = 1.f / (std::exp(-std::max(c0, c1)) + 1.f);
        if (!(score > 0.5f)) continue;
        const float* a = anchor + i * r;
        const float* o = offset + i * r;
        AnchorBox b{score,
                    saturate_to_int(a[0] + o[0]),
                    saturate_to_int(a[1] + o[1]),
                    saturate_to_int(a[2] + o[2]),
                    saturate_to_int(a[3] + o[3]),
                    c0 > c1 ? 1 : 2};
        if (int64_t(b.x2) - b.x1 > 1 && int64_t(b.y2) - b.y1 > 1) boxes.push_back(b);
    }
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const AnchorBox& a, const AnchorBox& b) { return a.score > b.score; });
    auto area = [](const AnchorBox& b) { return double(int64_t(b.x2) - b.x1) * double(int64_t(b.y2) - b.y1); };
    std::vector<bool> gone(boxes.size(), false);
    std::vector<AnchorBox> kept;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (gone[i]) continue;
        const AnchorBox& a = boxes[i];
        kept.push_back(a);
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            if (gone[j]) continue;
            const AnchorBox& b = boxes[j];
            const int64_t w = std::max<int64_t>(int64_t(std::min(a.x2, b.x2)) - std::max(a.x1, b.x1), 0);
            const int64_t h = std::max<int64_t>(int64_t(std::min(a.y2, b.y2)) - std::max(a.y1, b.y1), 0);
            const double inter = double(w) * double(h);
            if (inter / (area(a) + area(b) - inter) > 0.3) gone[j] = true;
        }
    }
    return kept;
}

}  // namespace hand_detail

}  // namespace sdk
