/*
 * Scores faces for liveness, with three optional type scores, using a network whose input layout
 * is chosen by a flag in the model header. For flag 3 the driver feeds whole images plus contour
 * points, in batches of equal image size. For the other flags picture() composes one fixed-size
 * BGR image per face by cropping, warping or joining two halves, and all faces go in one batch.
 * The run reads its output back through read_results, which stores each score under the caller's
 * face index. Results stay in the driver until the next run.
 */
#include "sdk/liveness/fmp_liveness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/error.h"
#include "engine/log.h"
#include "sdk/family.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/liveness/liveness_points.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// An input side the network input can be made of.
constexpr int32_t kMaxInputSide = 1 << 15;

// Geometry that cannot be used is raised as error 10, whereas a bad model header or output goes
// through sdk_fail.
[[noreturn]] void refuse_geometry(const char* what) {
    sdk_error(10, std::string("FmpLivenessDriver: ") + what);
}

void check_finite(const Matrix3f& m) {
    for (float v : m)
        if (!std::isfinite(v)) refuse_geometry("the face's transform is not finite");
}

// The inverse that the warps map destination pixels through.
Matrix3d warp_matrix(const Matrix3f& image_to_picture) {
    // Both directions are tested because a finite matrix can still have an inverse that is not.
    // The inversion is done in double precision.
    check_finite(image_to_picture);
    Matrix3d inverse = invert3(to_double(image_to_picture));
    for (double v : inverse)
        if (!std::isfinite(v)) refuse_geometry("the face's transform has no finite inverse");
    return inverse;
}

// Takes t as the map from plane to picture; warp_matrix inverts it because the warp looks up a
// source position for each output pixel.
void warp_into(const ImageBuffer<uint8_t>& plane, const Matrix3f& t,
               const ImageBuffer<uint8_t>& out) {
    const Matrix3d m = warp_matrix(t);
    warp_perspective_image(plane, out, m.data(), kConstant, kLinear, 0);
}

ImageBuffer<uint8_t> canvas(uint64_t rows, uint64_t cols) {
    return ImageBuffer<uint8_t>(rows, cols, 3, cols * 3);
}

// Clears the half-open range [from, to) row by row through b.ptr(r), so a view into a wider
// picture leaves its neighbour alone.
void zero_columns(const ImageBuffer<uint8_t>& b, uint64_t from, uint64_t to) {
    for (uint64_t r = 0; r < b.rows; ++r)
        std::memset(b.ptr(r) + from * b.channels, 0, (to - from) * b.channels);
}

// Maps columns 24 to 199 of a 224 x 224 face picture onto a full picture 160 wide and 256 high.
// Corners are given at pixel edges, hence the -0.5: 23.5 goes to -0.5 and 199.5 to 159.5, so 176
// columns shrink to 160 while 224 rows stretch to 256. It is solved once and then reused.
const Matrix3f& second_half_map() {
    static const Matrix3f p2 = [] {
        const LandmarkPoint src[] = {{23.5f, -0.5f}, {23.5f, 223.5f}, {199.5f, -0.5f},
                                     {199.5f, 223.5f}};
        const LandmarkPoint dst[] = {{-0.5f, -0.5f}, {-0.5f, 255.5f}, {159.5f, -0.5f},
                                     {159.5f, 255.5f}};
        return solve_perspective_transform(src, dst, 4);
    }();
    return p2;
}

}  // namespace

// Returns the first value of column k in row i, whatever axes follow the first two. For a shape of
// {2, 3, 4}, total is 24, a row holds 12 values and a column 4, so i = 1 and k = 2 read element 12
// + 8 = 20. The bounds tests come first so that a zero axis never becomes a divisor.
float output_element(const engine::HostTensor& t, size_t i, size_t k, size_t min_cols,
                     const char* name) {
    const size_t rows = t.shape(0), cols = t.shape(1);
    const size_t total = t.layout().total_nr_elems();
    // rows > i and cols > k first; a later axis of 0 leaves no values
    if (i >= rows || k >= cols || cols < min_cols || total % rows || total / rows < cols ||
        (total / rows) % cols)
        sdk_fail(std::string("FmpLivenessDriver: the output \"") + name + "\" holds fewer than " +
                 std::to_string(min_cols) + " values per face");
    const size_t row = total / rows;
    return t.ptr<float>()[i * row + k * (row / cols)];
}

void apply_type_scores(float score, float t[3]) {
    // Up to and including 0.5 the type scores are scaled by the overall score: 0.4 turns {0.5,
    // 0.25, 0.25} into {0.2, 0.1, 0.1}.
    if (score <= 0.5f) {
        for (int k = 0; k < 3; ++k) t[k] *= score;
        return;
    }
    int best = 0;
    for (int k = 1; k < 3; ++k)
        if (t[k] > t[best]) {
            t[best] = 0.f;
            best = k;
        }
    t[best] = score;
}

// Places the five template points in a 224-wide picture. An x of 0 lands in the middle at 112. The
// heights are divided by den, which is built from the first point's own height, so that point
// always lands at 224 / 2.42, about 92.6, and the others keep their proportion to it.
std::array<LandmarkPoint, 5> five_point_targets() {
    const float k = 1.0213711f;
    const float y0 = five_point_template[0].y * 0.8f;
    const float den = (y0 * k + 0.5f) * 2.42f;
    std::array<LandmarkPoint, 5> t;
    for (size_t i = 0; i < t.size(); ++i) {
        const float x = five_point_template[i].x * 0.8f, y = five_point_template[i].y * 0.8f;
        t[i] = {(x * k + 0.5f) * 224.f, ((y * k + 0.5f) * 224.f) / den};
    }
    return t;
}

// Builds a box centred on the landmarks' bounding box. Its width is the mean of the two extents
// times the scale, its height that width times the aspect. Landmarks spanning 100 x 100 with scale
// 2, aspect 1.5 and no enlargement give a box 200 wide and 300 high, which is then fitted to the
// plane.
PixelBox crop_around_landmarks(const LandmarkRecord& record, const CropParameters& p,
                               uint64_t rows, uint64_t cols) {
    if (record.count == 0 || record.count > VYN_MAX_LANDMARKS)
        sdk_error(10, "Landmark count out of range: " + std::to_string(record.count));
    float xmin = record.points[0].x, xmax = xmin, ymin = record.points[0].y, ymax = ymin;
    // The loop starts at 0 although point 0 seeded the extremes, so that this point is tested for
    // being finite too.
    for (uint64_t i = 0; i < record.count; ++i) {
        const LandmarkPoint& q = record.points[i];
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) refuse_geometry("a landmark is not finite");
        xmin = std::min(xmin, q.x);
        xmax = std::max(xmax, q.x);
        ymin = std::min(ymin, q.y);
        ymax = std::max(ymax, q.y);
    }
    const float wb = xmax - xmin, hb = ymax - ymin;
    // Coinciding or collinear landmarks can have no area; the floor of 1 keeps the division below
    // defined.
    const float area = std::max(wb * hb, 1.f);
    // Small faces get a wider crop: with a reference area of 40000, an area of 10000 gives a ratio
    // of 4 and doubles the scale, unless minimum_enlargement is above 4. That minimum is applied
    // before the square root.
    float scale = p.scale;
    if (area <= p.reference_area)
        scale *= std::sqrt(std::max(p.reference_area / area, p.minimum_enlargement));
    const float t = ((wb + hb) / 2.f) * scale, u = t * p.aspect;
    const float cx = (xmin + xmax) / 2.f, cy = (ymin + ymax) / 2.f;
    const float C = float(cols), R = float(rows);
    float left = cx - t / 2.f, right = cx + t / 2.f;
    // A box that sticks out on one side is shifted inward rather than cut: -40 to 160 becomes 0 to
    // 200. It loses width only where the plane is too narrow.
    if (left < 0.f) {
        right = right > C ? C : std::min(C, right - left);
        left = 0.f;
    } else if (right > C) {
        left = std::max(0.f, left - (right - C));
        right = C;
    }
    float top = cy - u / 2.f, bottom = cy + u / 2.f;
    // The vertical fit does the same but looks at the bottom edge first; a box too tall for the
    // plane ends up covering all its rows.
    if (bottom > R) {
        bottom = R;
        top = top < 0.f ? 0.f : std::max(0.f, R - u);
    } else if (top < 0.f) {
        top = 0.f;
        bottom = std::min(u, R);
    }
    // Edges are rounded down to whole pixels. The test that follows demands what must hold instead
    // of listing what must not, so a NaN edge fails it as well and never reaches the unsigned
    // casts.
    const float x0 = std::floor(left), y0 = std::floor(top);
    const float x1 = std::floor(right), y1 = std::floor(bottom);
    // a model's negative or absurd factors leave boxes outside the plane
    if (!(x0 >= 0.f && y0 >= 0.f && x1 <= C && y1 <= R && x1 > x0 && y1 > y0))
        refuse_geometry("the crop around the landmarks is empty");
    return {uint64_t(x0), uint64_t(y0), uint64_t(x1 - x0), uint64_t(y1 - y0)};
}

// Describes an ordinary fit, where the larger possible scale that keeps the whole source inside
// the output is used.
Letterbox plain_letterbox(uint64_t rows, uint64_t cols) {
    return {float(cols) / float(rows), float(rows), float(cols)};
}

// Scales src with its proportions kept and centres it in out; the pixels around it are not
// written. A 352 x 352 source in an output of 224 rows and 176 columns is wider than the ratio
// 0.786, so rows become 176 / 352 * 352 = 176 and the picture starts at row 24. The sizes are at
// least 1 and at most the output's.
void letterbox_into(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& out,
                    const Letterbox& how) {
    const float r = float(src.rows), c = float(src.cols);
    float rows = float(out.rows), cols = float(out.cols);
    if (c / r <= how.ratio)
        cols = std::max(1.f, std::floor((how.row_scale / r) * c));
    else
        rows = std::max(1.f, std::floor((how.col_scale / c) * r));
    const uint64_t h = std::min(uint64_t(rows), out.rows), w = std::min(uint64_t(cols), out.cols);
    resize_image<uint8_t>(src, out.roi((out.rows - h) / 2, h, (out.cols - w) / 2, w), kLinear);
}

// The target square is 77 pixels wide (35 * 1.1 on each side of the centre) whatever the picture
// size; only its position follows height and width. Its top edge lies at about 0.88 of the
// centre's y.
std::array<LandmarkPoint, 4> panorama_square(int64_t height, int64_t width) {
    const float cx = float(width - 1) * 0.5f, cy = float(height - 1) * 0.5f;
    const float xl = cx + ((cx - 35.f) - cx) * 1.1f;
    const float xr = cx + ((cx + 35.f) - cx) * 1.1f;
    const float yt = cy + (cy / 1.1228070f - cy) * 1.1f;
    const float s = xr - xl;
    return {{{xl, yt}, {xr, yt}, {xl, yt + s}, {xr, yt + s}}};
}

// Two landmarks give the upper edge of a square, and turning that edge by 90 degrees gives the
// lower corners: a = (100, 100) and b = (140, 100) add (100, 140) and (140, 140). The corner order
// must match panorama_square.
Matrix3f panorama_transform(const LandmarkMap& map, int64_t height, int64_t width) {
    const LandmarkPoint a = map.point(36), b = map.point(52);
    const LandmarkPoint src[] = {a, b, {a.x + (a.y - b.y), a.y + (b.x - a.x)},
                                 {b.x + (a.y - b.y), b.y + (b.x - a.x)}};
    const std::array<LandmarkPoint, 4> dst = panorama_square(height, width);
    return solve_perspective_transform(src, dst.data(), 4);
}

Matrix3f five_point_transform(const LandmarkMap& map, int flag) {
    // The order matters: point i is fitted to target i of five_point_targets.
    const uint32_t tags[] = {37, 53, 66, 80, 81};
    std::array<LandmarkPoint, 5> l;
    for (size_t i = 0; i < l.size(); ++i) l[i] = map.point(tags[i]);
    const std::array<LandmarkPoint, 5> t = five_point_targets();
    const AffineTransform s = similarity_fit(l, t);
    const Matrix3f m = {s.a, s.b, s.tx, s.c, s.d, s.ty, 0.f, 0.f, 1.f};
    check_finite(m);
    const Matrix3f p = solve_perspective_transform(t.data(), t.data(), 4);
    // Products apply the right-hand matrix first, so the fit m comes before p, and for flag 5 the
    // stretch to the 256 x 160 half comes last.
    Matrix3f out = multiply3(p, m);
    if (flag == 5) out = multiply3(second_half_map(), out);
    check_finite(out);
    return out;
}

FmpLivenessDriver::FmpLivenessDriver(InputStream& stream, LoadContext& context,
                                     const DeviceOption& device)
        : ModelDriver("FmpLivenessDriver") {
    m_flag = read_value<int32_t>(stream);
    // The unsigned cast lets one comparison reject negative flags too, since -1 becomes
    // 4294967295.
    if (uint32_t(m_flag) > 5) sdk_fail("Invalid flag: " + std::to_string(m_flag));
    bool sized = true;
    if (m_flag == 0) {
        const int32_t n = read_value<int32_t>(stream);
        m_has_crop_parameters = n >= 1;
        if (m_has_crop_parameters) {
            m_crop.scale = read_value<float>(stream);
            m_crop.aspect = read_value<float>(stream);
        }
    } else if (m_flag == 2) {
        // Flag 2 stores the aspect before the scale, the reverse of flag 0, so the two branches
        // cannot share their reads.
        m_has_crop_parameters = true;
        m_crop.aspect = read_value<float>(stream);
        m_crop.scale = read_value<float>(stream);
        m_crop.minimum_enlargement = read_value<float>(stream);
        m_crop.reference_area = read_value<float>(stream);
    } else if (m_flag != 1) {
        sized = false;
    }
    if (sized) {
        const int32_t h = read_value<int32_t>(stream), w = read_value<int32_t>(stream);
        if (h <= 0 || w <= 0 || h > kMaxInputSide || w > kMaxInputSide)
            sdk_fail("FmpLivenessDriver: bad input size " + std::to_string(h) + " x " +
                     std::to_string(w));
        m_dest_height = h;
        m_dest_width = w;
    } else if (m_flag == 4) {
        // The fixed sizes are two halves side by side: 2 * 176 columns here and 2 * 160 for flag
        // 5. picture() relies on these numbers.
        m_dest_height = 224;
        m_dest_width = 352;
    } else if (m_flag == 5) {
        m_dest_height = 256;
        m_dest_width = 320;
    }
    engine::set_log_level(2);
    m_name = read_string(stream);
    load(stream, context, device);
    m_scores = bind_output("clsfy");
    // The type output is optional; read_results checks this flag before it touches m_types.
    m_has_type_scores = has_output("fmp_cls");
    if (m_has_type_scores) m_types = bind_output("fmp_cls");
    if (m_flag == 3) {
        engine_assert_expr("m_network.tensor_map.size() == 2", m_network.tensor_map.size() == 2);
        // Flag 3 takes whole images with channels last, so this size is only a starting shape that
        // run_batch replaces. The other flags use channels first and a fixed height and width.
        input("data", {1, 640, 480, 3});
        engine::HostTensor& lm = input("landmark", {1, kContourPoints, 2});
        std::memset(lm.raw_ptr(), 0, lm.layout().span().dist_byte());
    } else {
        engine_assert_expr("m_network.tensor_map.size() == 1", m_network.tensor_map.size() == 1);
        input("data", {1, 3, size_t(m_dest_height), size_t(m_dest_width)});
    }
    auto& options = m_network.graph->options();
    options.var_sanity_check_first_run = false;
    options.fake_next_exec = true;
    if (device.device_type == VYN_DEVICE_OPENCL) {
        options.fake_next_exec = false;
        options.comp_node_seq_record_level = 1;
    }
    compile();
    // The input is zeroed so that this first run, made while constructing, does not read
    // uninitialised memory.
    engine::HostTensor& data = input("data");
    std::memset(data.raw_ptr(), 0, data.layout().span().dist_byte());
    ModelDriver::run();
}

// Composes the network's picture for one face, for every flag but 3, which feeds whole images
// instead. Flags 0 and 2 letterbox a crop or the full plane, flag 1 warps the face, and flags 4
// and 5 put the letterboxed scene on the left and the aligned face on the right.
ImageBuffer<uint8_t> FmpLivenessDriver::picture(const LandmarkRecord& record,
                                                const Image& image) const {
    const ImageBuffer<uint8_t>& plane = image.plane(Image::BGR);
    const uint64_t h = uint64_t(m_dest_height), w = uint64_t(m_dest_width);
    ImageBuffer<uint8_t> out = canvas(h, w);
    if (m_flag == 0 || m_flag == 2) {
        ImageBuffer<uint8_t> src = plane;
        if (m_has_crop_parameters) {
            const PixelBox box = crop_around_landmarks(record, m_crop, plane.rows, plane.cols);
            src = plane.roi(box.top, box.height, box.left, box.width);
        }
        letterbox_into(src, out, plain_letterbox(h, w));
        return out;
    }
    const LandmarkMap map = landmark_map_of(record);
    if (m_flag == 1) {
        warp_into(plane, panorama_transform(map, m_dest_height, m_dest_width), out);
        return out;
    }
    const Matrix3f t = five_point_transform(map, m_flag);
    if (m_flag == 4) {
        const ImageBuffer<uint8_t> left = out.roi(0, 224, 0, 176);
        letterbox_into(plane, left, plain_letterbox(224, 176));
        zero_columns(left, 0, 4);
        zero_columns(left, 172, 176);
        const ImageBuffer<uint8_t> aligned = canvas(224, 224);
        warp_into(plane, t, aligned);
        // The middle 176 of the 224 aligned columns, 24 up to but not including 200, fill the
        // right half.
        crop_image<uint8_t>(aligned, out.roi(0, 224, 176, 176), 0, 224, 24, 200);
        return out;
    }
    // This letterbox is not the plain one: its column scale exceeds the 160 columns available, so
    // width is capped. A source of 480 rows and 640 columns gets floor(201.71429 / 640 * 480) =
    // 151 rows and 160 columns, starting at row 52.
    letterbox_into(plane, out.roi(0, 256, 0, 160), {0.78794646f, 203.05949f, 201.71429f});
    const ImageBuffer<uint8_t> aligned = canvas(256, 160);
    // For flag 5, t already contains the crop and stretch of second_half_map, so the warped
    // picture is copied whole.
    warp_into(plane, t, aligned);
    crop_image<uint8_t>(aligned, out.roi(0, 256, 160, 160), 0, 256, 0, 160);
    return out;
}

const LivenessResult* FmpLivenessDriver::run(const LandmarkRecord* landmarks,
                                             const Image* const* images, uint64_t count) {
    if (!client_count_ok(count)) sdk_error(10, "FmpLivenessDriver: bad face count");
    // Results are reset for all faces up front; each batch then fills in the entries of its own
    // faces.
    m_results.assign(count, LivenessResult{});
    std::vector<uint64_t> order(count);
    for (uint64_t i = 0; i < count; ++i) order[i] = i;
    if (m_flag != 3) {
        run_batch(order, landmarks, images);
        return m_results.data();
    }
    auto size_of = [&](uint64_t i) {
        return std::make_pair(images[i]->height(), images[i]->width());
    };
    // One tensor holds one image size, so faces are grouped by size. If faces 0 and 2 share a
    // smaller size than face 1, the order is 0, 2, 1 and the batches are {0, 2} and {1}. Only the
    // indices move, so results keep the caller's order.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t a, uint64_t b) { return size_of(a) < size_of(b); });
    for (size_t begin = 0; begin < order.size();) {
        size_t end = begin + 1;
        while (end < order.size() && size_of(order[end]) == size_of(order[begin])) ++end;
        run_batch(std::vector<uint64_t>(order.begin() + begin, order.begin() + end), landmarks,
                  images);
        begin = end;
    }
    return m_results.data();
}

void FmpLivenessDriver::run_batch(const std::vector<uint64_t>& faces,
                                  const LandmarkRecord* landmarks, const Image* const* images) {
    const size_t n = faces.size();
    if (m_flag == 3) {
        const Image& first = *images[faces[0]];
        const size_t h = first.height(), w = first.width();
        // The byte count itself is not used; the call refuses a batch whose size would overflow.
        uint64_t bytes = 0;
        if (!checked_product({n, h, w, 3}, bytes))
            sdk_error(10, "FmpLivenessDriver: the batch does not fit");
        // Landmarks are converted before the inputs are resized, so a record that is refused
        // leaves the tensors as they were.
        std::vector<LandmarkMap> maps;
        maps.reserve(n);
        for (uint64_t f : faces) maps.push_back(landmark_map_of(landmarks[f]));
        engine::HostTensor& data = input("data", {n, h, w, 3});
        engine::HostTensor& points = input("landmark", {n, kContourPoints, 2});
        for (size_t i = 0; i < n; ++i) {
            image_to_hwc_tensor(images[faces[i]]->plane(Image::BGR), data.batch_view(i), 0, 0);
            write_contour_points(maps[i], points.batch_view(i).ptr<float>());
        }
    } else {
        engine::HostTensor& data = input("data");
        engine_assert_expr("input_tensor->shape(2) == m_dest_height && "
                           "input_tensor->shape(3) == m_dest_width",
                           int64_t(data.shape(2)) == m_dest_height &&
                                   int64_t(data.shape(3)) == m_dest_width);
        std::vector<ImageBuffer<uint8_t>> pictures;
        pictures.reserve(n);
        for (uint64_t f : faces) pictures.push_back(picture(landmarks[f], *images[f]));
        // The reference data was taken before this resize and is used after it, so input() has to
        // reshape the same tensor rather than hand out another.
        input("data", {n, 3, size_t(m_dest_height), size_t(m_dest_width)});
        for (size_t i = 0; i < n; ++i) image_to_chw_tensor(pictures[i], data.batch_view(i), 0, 0);
    }
    ModelDriver::run();
    read_results(faces);
}

void FmpLivenessDriver::read_results(const std::vector<uint64_t>& faces) {
    for (size_t i = 0; i < faces.size(); ++i) {
        // Here i is the row in the batch and faces[i] the caller's index; mixing them up would
        // assign scores to the wrong face.
        LivenessResult& r = m_results[faces[i]];
        r.score = output_element(*m_scores, i, 1, 2, "clsfy");
        if (!m_has_type_scores) {
            // Without a type output the three values are set to -1 instead of being left at a
            // number that could pass for a score.
            for (float& t : r.type_scores) t = -1.f;
            continue;
        }
        for (size_t k = 0; k < 3; ++k) r.type_scores[k] = output_element(*m_types, i, k, 3, "fmp_cls");
        apply_type_scores(r.score, r.type_scores);
    }
}

}  // namespace sdk
