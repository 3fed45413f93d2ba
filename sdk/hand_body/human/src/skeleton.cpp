/*
 * Finds human skeletons: each box is cut from the image, fitted to the network's input and run,
 * and its heat maps are turned into points in image coordinates. The boxes come from a detector
 * model in one context and from the caller in the other; both share the run path of their base.
 * SkeletonDriver spreads boxes over network copies, starting a group and then collecting it, and
 * keeps the peaks of the last call to guide the next. Results therefore depend on earlier calls,
 * which the contexts' mutex keeps apart. The returned list belongs to the context and is refilled
 * by the next call.
 */
#include "sdk/human/skeleton.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/human/common.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace {

constexpr int64_t kMaxPoints = VYN_SKELETON_POINTS;
constexpr uint8_t kMeanColour[3] = {103, 116, 123};  // B, G, R
constexpr uint32_t kDepthTags[16] = {13, 12, 11, 8, 9, 10, 88, 89, 1, 0, 5, 6, 7, 4, 3, 2};
constexpr int kBones[14][2] = {{0, 1},   {1, 2},   {2, 6},   {6, 3},  {3, 4},
                               {4, 5},   {10, 11}, {11, 12}, {12, 8}, {8, 13},
                               {13, 14}, {14, 15}, {6, 8},   {8, 9}};

int64_t even(int64_t v) { return v % 2 ? v + 1 : v; }

// a * b / c (c non-zero) without overflow, kept within +-2^60 so that the
// crop's sums stay in range for reversed boxes of any size.
int64_t scaled(int64_t a, int64_t b, int64_t c) {
    // The product is formed in 128 bits, so only the quotient needs clamping before it is
    // narrowed: scaled(192, 20, 100) is 3840 / 100 = 38.
    constexpr __int128 kLimit = __int128(1) << 60;
    const __int128 v = __int128(a) * b / c;
    return int64_t(std::clamp(v, -kLimit, kLimit));
}

// The cells y from (offset + 1) / 4 while 4y + 2 + offset < 4 cells, kept
// on the map: an offset below -1 scans from 0 as -1 does, one past 4 cells
// scans nothing.
std::pair<int64_t, int64_t> scan_range(int64_t offset, uint64_t cells) {
    // For offset 6 and 64 cells this gives begin 7 / 4 = 1 and end 251 / 4 = 62: cell 61 satisfies
    // 4 * 61 + 2 + 6 = 252 < 256, while cell 62 gives 256 and is out. The cap at 2^40 keeps 4 * n
    // within int64_t.
    const int64_t n = int64_t(std::min<uint64_t>(cells, uint64_t(1) << 40));
    const int64_t o = std::clamp<int64_t>(offset, -1, 4 * n);
    const int64_t begin = (o + 1) / 4;
    return {begin, std::max(begin, (4 * n + 1 - o) / 4)};
}

// Intersection over the smaller box's area, integer sides; 0 without area.
double overlap_of_smaller(const DetectRect& a, const DetectRect& b) {
    int64_t iw = std::min<int64_t>(a.right, b.right) - std::max<int64_t>(a.left, b.left);
    int64_t ih = std::min<int64_t>(a.bottom, b.bottom) - std::max<int64_t>(a.top, b.top);
    double inter = iw > 0 && ih > 0 ? double(iw) * double(ih) : 0.0;
    double area_a = double(int64_t(a.right) - a.left) * double(int64_t(a.bottom) - a.top);
    double area_b = double(int64_t(b.right) - b.left) * double(int64_t(b.bottom) - b.top);
    double smaller = std::min(area_a, area_b);
    return smaller > 0 ? inter / smaller : 0.0;
}

}  // namespace

SkeletonNetworkCopy::SkeletonNetworkCopy(InputStream& stream, LoadContext& context,
                                         const DeviceOption& device, int index,
                                         uint64_t input_height, uint64_t input_width)
        : ModelDriver("SkeletonDriver") {
    DriverLoad how;
    how.index = index;
    load(stream, context, device, how);
    m_output = bind_required_output("output");
    if (has_output("depth")) m_depth = bind_output("depth");
    compile();
    engine::HostTensor& in = input("data", {1, input_height, input_width, 3});
    std::memset(in.raw_ptr(), 0, in.layout().span().dist_byte());
    run();
}

// The network may still be running when this returns; finish has to come before the outputs are
// read or the input is written again.
void SkeletonNetworkCopy::start() {
    m_executable->execute();
    m_running = true;
}

void SkeletonNetworkCopy::finish() {
    if (!m_running) return;
    // Cleared before the wait, so if wait throws, the clean-up in SkeletonDriver::run doesn't wait
    // a second time.
    m_running = false;
    m_executable->wait();
}

SkeletonDriver::SkeletonDriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device, uint64_t copies)
        : ModelDriver(read_string(stream), stream) {
    m_extra_channels = read_value<int32_t>(stream);
    m_gray_input = read_value<int32_t>(stream);
    m_input_height = read_value<int32_t>(stream);
    m_input_width = read_value<int32_t>(stream);
    // the canvas has three channels; a one-channel input cannot take it
    if (m_gray_input) sdk_fail("SkeletonDriver: a gray-input model does not fit the canvas");
    // The limit of 16384 also keeps the arithmetic of prepare in range: a box side of up to 2^32
    // times 2^14 is 2^46.
    if (m_input_height <= 0 || m_input_width <= 0 || m_input_height > 1 << 14 ||
        m_input_width > 1 << 14)
        sdk_fail("SkeletonDriver: bad input size");
    const uint64_t ih = uint64_t(m_input_height), iw = uint64_t(m_input_width);
    m_template = ImageBuffer<uint8_t>(ih, iw, 3, iw * 3);
    for (uint64_t i = 0; i < ih * iw; ++i) std::memcpy(m_template.pixels() + 3 * i, kMeanColour, 3);

    // With copies 0 there is one network, on the caller's device option as given; otherwise copy j
    // runs on dev_id j.
    const uint64_t n = copies ? copies : 1;
    auto position = stream.save_position();
    for (uint64_t j = 0; j < n; ++j) {
        DeviceOption option = device;
        if (copies) option.dev_id = int32_t(j);
        m_copy_devices.emplace_back(option);
        m_copies.push_back(std::make_unique<SkeletonNetworkCopy>(stream, context, option,
                                                                 int(j), ih, iw));
        stream.restore_position(*position);
    }
}

// Cuts rect out of the image, pastes it, turned by its orientation, on a mean-coloured canvas of
// the network's input size, and starts copy on it. crop records where the content sits and how
// image coordinates map onto it, which decode needs to go back. The order is: grow the box, cut
// off what lies outside the image, round to even sizes, paste.
void SkeletonDriver::prepare(const Image& image, const DetectRect& rect, SkeletonNetworkCopy& copy,
                             SkeletonCrop& crop) {
    const int o = rect.orientation;
    if (o < 0 || o > 3) sdk_error(10, "unknown orientation");
    const bool quarter = o == 1 || o == 3;
    // Quarter turns swap the target's sides, since sizes up to the paste are in the image's own
    // frame: an input 256 high and 192 wide counts as 192 high and 256 wide.
    const int64_t th = quarter ? m_input_width : m_input_height;
    const int64_t tw = quarter ? m_input_height : m_input_width;
    const int64_t l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
    const int64_t bw = r - l, bh = b - t;
    int64_t left = l, right = r, top = t, bottom = b, rows = 0, cols = 0;
    // A box without width or height keeps rows and cols at 0, which avoids the divisions below and
    // leads to a canvas with no content.
    if (bw != 0 && bh != 0) {
        if (double(bh) / double(bw) < double(th) / double(tw)) {
            int64_t nh = bw * th / tw;
            top = (t + b) / 2 - nh / 2;
            bottom = (t + b) / 2 + nh / 2;
            rows = bh * tw / bw;
            cols = tw;
        } else {
            // The box is too narrow for the target: for a box 50 wide and 200 high and a target
            // 192 wide and 256 high, nw is 200 * 192 / 256 = 150, so the box grows by 50 on each
            // side, and cols is 150 * 256 / 200 = 192.
            int64_t nw = bh * tw / th;
            left = (l + r) / 2 - nw / 2;
            right = (l + r) / 2 + nw / 2;
            rows = th;
            cols = (right - left) * th / bh;
        }
    }
    const int64_t top_pad = (th - rows) / 2, left_pad = (tw - cols) / 2;
    const int64_t width = int64_t(image.width()), height = int64_t(image.height());
    int64_t cut_left = 0, cut_right = 0, cut_top = 0, cut_bottom = 0;
    // The part beyond an edge is taken off the box and, in proportion, off the canvas size: left
    // -20, right 80 and cols 192 give a cut of 38 and leave 154 columns. The opposite edge is
    // tested with the reduced values, so the scale stays the same up to rounding.
    if (left < 0 && right != left) {
        cut_left = scaled(cols, -left, right - left);
        cols -= cut_left;
        left = 0;
    }
    if (right > width && right != left) {
        cut_right = scaled(right - width, cols, right - left);
        cols -= cut_right;
        right = width;
    }
    if (top < 0 && bottom != top) {
        cut_top = scaled(rows, -top, bottom - top);
        rows -= cut_top;
        top = 0;
    }
    if (bottom > height && bottom != top) {
        cut_bottom = scaled(bottom - height, rows, bottom - top);
        rows -= cut_bottom;
        bottom = height;
    }
    const int64_t rows2 = even(rows), cols2 = even(cols);
    int64_t row_offset = 0, col_offset = 0;
    // The cut parts stay mean colour on the canvas, so the content moves inwards by padding plus
    // cut. For quarter turns canvas rows come from image columns: in case 1 the image's right edge
    // becomes the canvas top, so cut_right goes into row_offset; in case 3 it is the left edge.
    switch (o) {
        case 0: row_offset = top_pad + cut_top, col_offset = left_pad + cut_left; break;
        case 1: row_offset = left_pad + cut_right, col_offset = top_pad + cut_top; break;
        case 2: row_offset = top_pad + cut_bottom, col_offset = left_pad + cut_left; break;
        default: row_offset = left_pad + cut_left, col_offset = top_pad + cut_bottom; break;
    }
    crop.row_offset = uint64_t(row_offset);
    crop.col_offset = uint64_t(col_offset);
    AffineTransform m = box_transform(int32_t(std::clamp<int64_t>(left, INT32_MIN, INT32_MAX)),
                                      int32_t(std::clamp<int64_t>(top, INT32_MIN, INT32_MAX)),
                                      int32_t(std::clamp<int64_t>(right, INT32_MIN, INT32_MAX)),
                                      int32_t(std::clamp<int64_t>(bottom, INT32_MIN, INT32_MAX)),
                                      o);
    // first is the pasted width and second the pasted height, so the transform ends in pixels of
    // the pasted content. The offsets are left out of it, and decode subtracts them before it
    // applies the inverse.
    const float first = float(quarter ? rows2 : cols2), second = float(quarter ? cols2 : rows2);
    m.a *= first, m.b *= first, m.tx *= first;
    m.c *= second, m.d *= second, m.ty *= second;
    crop.transform = m;

    ImageBuffer<uint8_t> canvas = m_template.clone();
    // The read is the even-rounded crop cut to the image: a crop rounded past
    // the bottom or right edge reads the image's rows and columns only.
    const int64_t read_top = even(top), read_left = even(left);
    const int64_t read_h = std::min(even(bottom - top), height - read_top);
    const int64_t read_w = std::min(even(right - left), width - read_left);
    const int64_t paste_rows = quarter ? cols2 : rows2, paste_cols = quarter ? rows2 : cols2;
    // If any condition fails the canvas keeps its plain mean colour, yet the network still runs,
    // so that decode finds a started copy and each box gets a result.
    const bool fits = rows2 > 0 && cols2 > 0 && read_top >= 0 && read_left >= 0 && read_h > 0 &&
                      read_w > 0 && row_offset >= 0 && col_offset >= 0 &&
                      row_offset + paste_rows <= m_input_height &&
                      col_offset + paste_cols <= m_input_width;
    if (fits) {
        ImageBuffer<uint8_t> content(uint64_t(rows2), uint64_t(cols2), 3, uint64_t(cols2) * 3);
        image.resize_roi_to_bgr(content, uint64_t(read_top), uint64_t(read_h), uint64_t(read_left),
                                uint64_t(read_w));
        ImageBuffer<uint8_t> window = canvas.roi(uint64_t(row_offset), uint64_t(paste_rows),
                                                 uint64_t(col_offset), uint64_t(paste_cols));
        switch (o) {
            case 0: crop_image<uint8_t>(content, window, 0, uint32_t(rows2), 0, uint32_t(cols2)); break;
            case 1: rotate_image<uint8_t>(content, window, false); break;
            case 2: flip_image(content, window, true, true); break;
            default: rotate_image<uint8_t>(content, window, true); break;
        }
    }
    image_to_hwc_tensor(canvas, copy.data().batch_view(0), 0, 0);
    copy.start();
}

// Waits for copy, then takes the strongest cell of each heat map, favouring cells near the peaks
// of an overlapping person from the last call, and maps it back to the image. person receives the
// rect and peaks that the next call compares against.
SkeletonKeypoints SkeletonDriver::decode(const DetectRect& rect, const SkeletonCrop& crop,
                                         SkeletonNetworkCopy& copy, Person& person) {
    copy.finish();
    person.rect = rect;
    std::memset(person.peaks, 0, sizeof person.peaks);
    const Person* match = nullptr;
    for (const Person& m : m_previous)
        if (overlap_of_smaller(m.rect, rect) >= 0.4) {
            match = &m;
            break;
        }
    const AffineTransform inverse = invert_affine(crop.transform);
    SkeletonKeypoints kp{};
    kp.count = VYN_SKELETON_POINTS;

    const engine::HostTensor& out = copy.output();
    int64_t channels = int64_t(out.shape(1));
    // With m_extra_channels set, the last two channels aren't read as heat maps. A K of 0 or less
    // skips the output altogether and leaves the points at zero.
    int64_t K = std::min(channels - (m_extra_channels ? 2 : 0), kMaxPoints);
    uint64_t R = 0, C = 0;
    if (K > 0) {
        R = out.shape(2);
        C = out.shape(3);
        (void)out.shape(3);
        uint64_t need = 0;
        if (!checked_product({uint64_t(channels), R, C}, need))
            sdk_fail("SkeletonDriver: too large an output");
        require_elements(out, need, "the output");
        if (copy.depth()) require_elements(*copy.depth(), uint64_t(K), "the depth output");
    }
    const float* heat = K > 0 ? out.ptr<float>() : nullptr;
    const int64_t ro = int64_t(crop.row_offset), co = int64_t(crop.col_offset);
    const std::pair<int64_t, int64_t> ys = scan_range(ro, R), xs = scan_range(co, C);
    for (int64_t k = 0; k < K; ++k) {
        const float* map = heat + uint64_t(k) * R * C;
        // Starting from 0 with a strict comparison, a map without a positive value gives cell 0, 0
        // and score 0, and of equal cells the first in row order wins.
        double best = 0, second = 0;
        int64_t bx = 0, by = 0, sx = 0, sy = 0;
        float score = 0;
        for (int64_t y = ys.first; y < ys.second; ++y) {
            for (int64_t x = xs.first; x < xs.second; ++x) {
                const float raw = map[uint64_t(y) * C + uint64_t(x)];
                double v = raw;
                if (match && v > 0.5 * best) {
                    double dx = double(x - match->peaks[k][0]), dy = double(y - match->peaks[k][1]);
                    // The bonus falls with the distance from the earlier peak: about 20 at the
                    // same cell, 0 at 80 cells, negative beyond. score keeps the raw value without
                    // it.
                    v += 20 * std::tanh(4 - 0.05 * std::sqrt(dx * dx + dy * dy));
                }
                if (v > best) {
                    second = best, sx = bx, sy = by;
                    best = v, bx = x, by = y;
                    score = raw;
                } else if (v > second) {
                    second = v, sx = x, sy = y;
                }
            }
        }
        person.peaks[k][0] = int32_t(bx);
        person.peaks[k][1] = int32_t(by);
        double ex = double(bx - sx), ey = double(by - sy), len = std::sqrt(ex * ex + ey * ey);
        double fx = double(bx), fy = double(by);
        // Moves the peak a quarter cell towards the runner-up: best 10, 20 and second 11, 20 give
        // 10.25, 20, and then 4 * 10.25 + 2 = 43 and 82 in input pixels. The test avoids 0 / 0
        // when both are the same cell.
        if (len > 0.0001) {
            fx -= 0.25 * ex / len;
            fy -= 0.25 * ey / len;
        }
        const float X = float(4 * fx + 2), Y = float(4 * fy + 2);
        kp.points3d[k].x = X;
        kp.points3d[k].y = Y;
        LandmarkPoint p = apply_affine(inverse, X - float(co), Y - float(ro));
        kp.points[k] = {p.x, p.y};
        kp.tags[k] = uint32_t(k);
        kp.scores[k] = score;
        if (copy.depth()) kp.points3d[k].z = copy.depth()->ptr<float>()[k];
    }
    // Without a depth output the result ends here: tags are plain indices and points3d holds input
    // pixels with z 0.
    if (!copy.depth()) return kp;
    for (int i = 0; i < 16; ++i) kp.tags[i] = kDepthTags[i];
    float L = 0;
    for (const auto& bone : kBones) {
        const SkeletonPoint3d &a = kp.points3d[bone[0]], &b = kp.points3d[bone[1]];
        L += std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    }
    // A copy and not a reference, since the loop below overwrites point 6 itself.
    const SkeletonPoint3d centre = kp.points3d[6];
    for (int i = 0; i < 16; ++i) {
        SkeletonPoint3d& q = kp.points3d[i];
        // bones of no length: every point at the centre
        q = L > 0 ? SkeletonPoint3d{(q.x - centre.x) / L * 4296.992f / 1000,
                                    (q.y - centre.y) / L * 4296.992f / 1000,
                                    (q.z - centre.z) / L * 4296.992f / 1000}
                  : SkeletonPoint3d{0, 0, 0};
    }
    const SkeletonPoint3d &p6 = kp.points3d[6], &p8 = kp.points3d[8];
    // No bone in kBones touches point 7; its own values are replaced by the midpoint of 6 and 8.
    kp.points3d[7] = {(p6.x + p8.x) / 2, (p6.y + p8.y) / 2, (p6.z + p8.z) / 2};
    return kp;
}

// Works in groups of as many boxes as there are copies: 5 boxes on 2 copies make groups of 2, 2
// and 1. All of a group are started before the first is awaited, so the copies can run side by
// side.
std::vector<SkeletonKeypoints> SkeletonDriver::run(const Image& image,
                                                   const std::vector<DetectRect>& rects) {
    std::vector<SkeletonKeypoints> result;
    if (rects.empty()) return result;
    const size_t n = rects.size(), group = m_copies.size();
    m_crops.assign(n, SkeletonCrop{});
    std::vector<Person> people(n);
    for (size_t first = 0; first < n; first += group) {
        const size_t last = std::min(n, first + group);
        try {
            for (size_t p = first; p < last; ++p)
                prepare(image, rects[p], *m_copies[p - first], m_crops[p]);
            for (size_t p = first; p < last; ++p)
                result.push_back(decode(rects[p], m_crops[p], *m_copies[p - first], people[p]));
        } catch (...) {
            // no copy may still run when the call is abandoned
            for (auto& c : m_copies) {
                try {
                    c->finish();
                } catch (...) {
                }
            }
            throw;
        }
    }
    // Replaced only after every box is decoded, so all groups match against the previous call, and
    // an exception or an empty list leaves the old people in place.
    m_previous = std::move(people);
    return result;
}

SkeletonContextBase::SkeletonContextBase(FileConfigReader& reader,
                                         const SkeletonDeviceOption* option, bool has_detector) {
    const uint64_t want = has_detector ? 2 : 1, count = reader.model_count();
    if (count != want)
        sdk_error(4, "HumanSegContext unexpected number of models: " + std::to_string(count));
    const uint64_t copies = option ? option->network_copies : 0;
    // copies run on dev_id 0 ... copies - 1, below the pool's reserved id
    if (copies >= VYN_MAX_CLIENT_COUNT)
        sdk_error(10, "HumanSkeletonContext: network_copies " + std::to_string(copies) +
                              " is above " + std::to_string(VYN_MAX_CLIENT_COUNT - 1));
    m_device_option = hold_device_option(option ? &option->device : nullptr);
    const DeviceOption device = m_device_option.value();
    if (has_detector)
        m_detector = make_human_detect_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                              device);
    const int last = int(want) - 1;
    m_skeleton = std::make_unique<SkeletonDriver>(*reader.model_stream(last),
                                                  *reader.load_context(last, 0), device, copies);
}

const ResultList& SkeletonContextBase::run(const Image& image,
                                           const std::vector<DetectRect>& rects) {
    std::vector<SkeletonKeypoints> points = m_skeleton->run(image, rects);
    // m_list points into m_records, so both are members; the next call refills them and ends the
    // life of the list handed out.
    m_records.assign(rects.size(), SkeletonRecord{});
    for (size_t i = 0; i < rects.size(); ++i) {
        SkeletonRecord& r = m_records[i];
        r.score = rects[i].score;
        r.left = rects[i].left;
        r.top = rects[i].top;
        r.right = rects[i].right;
        r.bottom = rects[i].bottom;
        r.keypoints = points[i];
    }
    m_list = {m_records.data(), m_records.size()};
    return m_list;
}

HumanSkeletonContext::HumanSkeletonContext(FileConfigReader& reader,
                                           const SkeletonDeviceOption* option)
        : SkeletonContextBase(reader, option, true) {}

const ResultList& HumanSkeletonContext::skeleton(const Image& image,
                                                 const SkeletonDetectOptions* options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Null options leave the detector with the values set by an earlier call.
    if (options) {
        m_detector->set_value0(options->value0);
        m_detector->set_value1(options->value1);
    }
    std::vector<DetectRect> rects;
    for (const DetectRect& r : m_detector->detect(image).rects) {
        // Records therefore carry the enlarged box, not the detector's.
        DetectRect e = enlarge_box(r, 0.2);
        // a box without width or height has no crop
        if (e.right != e.left && e.bottom != e.top) rects.push_back(e);
    }
    return run(image, rects);
}

HumanSkeletonDetectContext::HumanSkeletonDetectContext(FileConfigReader& reader,
                                                       const SkeletonDeviceOption* option)
        : SkeletonContextBase(reader, option, false) {}

const ResultList& HumanSkeletonDetectContext::detect(const Image& image, const HumanBoxList& list,
                                                     int32_t orientation) {
    if (!client_count_ok(list.count))
        sdk_error(10, "HumanSkeletonDetectContext: rect count " + std::to_string(list.count));
    // A reference is returned, so there is no status to hand back and the null is thrown.
    if (!list.items) {
        null_argument("rect");
        throw SdkError(VYN_STATUS_NULL_ARGUMENT, "null pointer: rect");
    }
    std::vector<DetectRect> rects;
    for (uint64_t i = 0; i < list.count; ++i) {
        const HumanBox& b = list.items[i];
        // Refuses the whole call, whereas skeleton just drops such a box; here record i always
        // belongs to the caller's box i.
        if (b.right == b.left || b.bottom == b.top) sdk_error(10, "Invalid rect");
        rects.push_back({0.f, orientation, b.left, b.top, b.right, b.bottom, 0.f});
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return run(image, rects);
}

}  // namespace sdk

namespace {

// Tells ContextMaker how to build a skeleton context. It takes SkeletonDeviceOption in place of
// DeviceOption, since network_copies has to reach SkeletonContextBase.
template <typename Context>
struct SkeletonFamily : sdk::FallbackKeyPack {
    using Option = SkeletonDeviceOption;
    static std::unique_ptr<sdk::ContextBase> make(sdk::FileConfigReader& reader,
                                                  const SkeletonDeviceOption* option) {
        return std::make_unique<Context>(reader, option);
    }
};

using SkeletonMaker = sdk::ContextMaker<SkeletonFamily<sdk::HumanSkeletonContext>>;
using SkeletonDetectMaker = sdk::ContextMaker<SkeletonFamily<sdk::HumanSkeletonDetectContext>>;

}  // namespace

int VYN_HUM_make_skeleton_context_from_file(const char* config_path,
                                            const SkeletonDeviceOption* option, void** result) {
    return SkeletonMaker::from_file(config_path, option, result);
}

int VYN_HUM_make_skeleton_context_from_memory(const void* config_data,
                                              const SkeletonDeviceOption* option, void** result) {
    return SkeletonMaker::from_memory(config_data, option, result);
}

// detect_options isn't in the list of named pointers, as skeleton accepts null for it.
int VYN_HUM_skeleton(void* ctx, const Image* image, const SkeletonDetectOptions* detect_options,
                     const ResultList** result) {
    return sdk::context_entry<sdk::HumanSkeletonContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::HumanSkeletonContext& c) {
                *result = &c.skeleton(*sdk::image_of(image), detect_options);
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_make_skeleton_detect_context_from_file(const char* config_path,
                                                   const SkeletonDeviceOption* option,
                                                   void** result) {
    return SkeletonDetectMaker::from_file(config_path, option, result);
}

int VYN_HUM_make_skeleton_detect_context_from_memory(const void* config_data,
                                                     const SkeletonDeviceOption* option,
                                                     void** result) {
    return SkeletonDetectMaker::from_memory(config_data, option, result);
}

// A null orientation means 0 for every box; values outside 0 to 3 are refused later, in prepare.
int VYN_HUM_skeleton_detect(void* ctx, const Image* image, const HumanBoxList* rects,
                            const int32_t* orientation, const ResultList** result) {
    return sdk::context_entry<sdk::HumanSkeletonDetectContext>(
            ctx, {{rects, "rect"}, {image, "image"}, {result, "result"}},
            [&](sdk::HumanSkeletonDetectContext& c) {
                *result = &c.detect(*sdk::image_of(image), *rects, orientation ? *orientation : 0);
                return int(VYN_STATUS_OK);
            });
}
