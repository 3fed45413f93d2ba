/*
 * Finds detailed outlines of one face part, chosen by a bit, by cropping around anchor landmarks
 * and mapping the network's points back into the image. Two or three anchors give a segment, the
 * segment gives an affine transform to the crop, and decode applies its inverse. The contour part
 * is cut as four crops whose point lists are blended into one. Those four run in sequence on one
 * network, or on a worker pool with several copies of it, where a copy may hold just one piece at
 * a time because its input and output tensors are reused.
 */
#include "sdk/landmark/face_detail_driver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <future>
#include <limits>
#include <string>
#include <utility>

#include "sdk/image/image.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

namespace {

constexpr const char* kPartKinds[] = {"lmk/hairline",     "lmk/eyebrow", "lmk/eye",    "lmk/nose",
                                      "lmk/nose_midline", "lmk/mouth",   "lmk/contour"};
constexpr int32_t kContour = 256;
constexpr int32_t kMouth = 128;

// The number of anchors decides their use: two are the ends of the segment, three mean the
// midpoint of the first two and then the third, and the contour's five give four segments between
// neighbours.
struct Part {
    int32_t bit;
    std::vector<uint32_t> anchors;
    CropLayout layout;
};
const Part kParts[] = {
        {1, {113, 145}, {0.6f, 0.6f, 0.5f}},
        {2, {0, 1}, {0.7f, 0.5f, 0.5f}},
        {4, {17, 16}, {0.7f, 0.5f, 0.5f}},
        {8, {32, 33}, {0.7f, 0.5f, 0.5f}},
        {16, {49, 48}, {0.7f, 0.5f, 0.5f}},
        {32, {1, 16, 67}, {0.5f, 0.5f, 0.5f}},
        {64, {68, 71, 67}, {0.6f, 0.5f, 0.5f}},
        {128, {80, 81}, {0.7f, 0.5f, 0.5f}},
        {256, {113, 118, 112, 150, 145}, {0.5f, 0.5f, 0.5f}},
        {512, {1, 16, 112}, {0.5f, 0.5f, 0.65f}},
        {1024, {32, 33}, {0.6f, 0.5f, 0.7f}},
        {2048, {49, 48}, {0.6f, 0.5f, 0.7f}},
};

// Called while the base class is being constructed, so the kind leaves the stream before
// ModelDriver reads its own share. A kind outside the list is an error.
std::string read_part_kind(InputStream& stream) {
    std::string kind = read_string(stream);
    for (const char* k : kPartKinds)
        if (kind == k) return kind;
    sdk_error(5, "Meet a wrong model named " + kind + " when making driver.");
}

// P0, P1 on the anchor row, P2 above P0 by their distance; x scales with
// the crop's height and y with its width.
void destination_triangle(const CropLayout& l, int32_t height, int32_t width,
                          LandmarkPoint dst[3]) {
    const float h = float(height), w = float(width);
    dst[0] = {(l.anchor_x - l.anchor_span / 2) * h, l.anchor_y * w};
    dst[1] = {(l.anchor_x + l.anchor_span / 2) * h, l.anchor_y * w};
    dst[2] = {dst[0].x, dst[0].y - (dst[1].x - dst[0].x)};
}

LandmarkPoint midpoint(const LandmarkPoint& p, const LandmarkPoint& q) {
    return {(p.x + q.x) / 2, (p.y + q.y) / 2};
}

float distance(const LandmarkPoint& p, const LandmarkPoint& q) {
    return std::hypot(p.x - q.x, p.y - q.y);
}

// Points from .. to of piece (to counted from the piece's end when
// negative, -1 its last point); empty when to is below from.
void append_range(std::vector<LandmarkPoint>& out, const std::vector<LandmarkPoint>& piece,
                  ptrdiff_t from, ptrdiff_t to) {
    // For a piece of 48 points -17 becomes 31, so a range from 16 takes 16 points. For a piece of
    // 16 it becomes -1 and nothing is added.
    if (to < 0) to += ptrdiff_t(piece.size());
    for (ptrdiff_t k = from; k <= to && k < ptrdiff_t(piece.size()); ++k)
        out.push_back(piece[size_t(k)]);
}

// Wraps a packaged task, which can be moved but not copied, as a task the pool accepts.
class PieceTask final : public PoolTask {
public:
    explicit PieceTask(std::packaged_task<std::vector<LandmarkPoint>()> task)
        : m_task(std::move(task)) {}
    // The packaged task hands a failure to its future.
    void run() override { m_task(); }

private:
    std::packaged_task<std::vector<LandmarkPoint>()> m_task;
};

}  // namespace

// One network with its own executable and output tensor. pred is overwritten by the next
// execution, so a piece has to be decoded before the same copy takes another.
struct FaceDetailPartDriver::Copy {
    Network network;
    std::unique_ptr<engine::AsyncExecutable> executable;
    std::shared_ptr<engine::HostTensor> pred = std::make_shared<engine::HostTensor>();
};

// Solves for the affine map that takes the three src points to the dst points, by Cramer's rule on
// the edges from src[0]. Returns false and leaves out untouched when src is collinear or det is
// not finite. Mapping (0,0), (2,0), (0,-2) to (25,50), (75,50), (25,0) has det -4 and yields a = d
// = 25, tx = 25, ty = 50.
bool solve_three_point_affine(const LandmarkPoint src[3], const LandmarkPoint dst[3],
                              AffineTransform& out) {
    const double ux = double(src[1].x) - src[0].x, uy = double(src[1].y) - src[0].y;
    const double vx = double(src[2].x) - src[0].x, vy = double(src[2].y) - src[0].y;
    const double det = ux * vy - vx * uy;
    if (det == 0 || !std::isfinite(det)) return false;
    auto row = [&](double d0, double d1, double d2, float& a, float& b, float& t) {
        const double p = d1 - d0, q = d2 - d0;
        const double ra = (p * vy - q * uy) / det, rb = (ux * q - vx * p) / det;
        a = float(ra);
        b = float(rb);
        // The translation is whatever makes src[0] land exactly on its target; it is computed in
        // double before rounding to float.
        t = float(d0 - ra * src[0].x - rb * src[0].y);
    };
    row(dst[0].x, dst[1].x, dst[2].x, out.a, out.b, out.tx);
    row(dst[0].y, dst[1].y, dst[2].y, out.c, out.d, out.ty);
    return true;
}

// Joins four overlapping pieces of n points: the last 16 of each piece are blended with the first
// 16 of the next, and the outer ends are set aside for the tail. With n = 48 this gives 24 + 16 +
// 16 + 16 + 16 + 16 + 24 = 128 points, then 8 + 8 more, 144 in all.
std::vector<LandmarkPoint> merge_contour_pieces(const std::vector<LandmarkPoint> pieces[4]) {
    const size_t n = pieces[0].size();
    for (size_t j = 0; j < 4; ++j)
        if (pieces[j].size() != n || n < 16)
            sdk_fail("the contour pieces need the same count of at least 16 points, not " +
                     std::to_string(pieces[j].size()));
    std::vector<LandmarkPoint> out;
    append_range(out, pieces[0], 8, -17);
    for (size_t i = 0; i < 3; ++i) {
        for (size_t k = 0; k < 16; ++k) {
            // The weight runs from 0 to 1 inclusive, so the overlap starts on piece i and ends on
            // piece i + 1. At k = 3 it is 0.2: four fifths of a and one fifth of b.
            const float w = float(k) / 15.f;
            const LandmarkPoint& a = pieces[i][n - 16 + k];
            const LandmarkPoint& b = pieces[i + 1][k];
            out.push_back({a.x * (1 - w) + b.x * w, a.y * (1 - w) + b.y * w});
        }
        // The last piece is left to the call after the loop, which stops at -9 rather than -17.
        if (i < 2) append_range(out, pieces[i + 1], 16, -17);
    }
    append_range(out, pieces[3], 16, -9);
    // The second half moves to the front. The two appends after it must stay after it, so that the
    // outer ends remain at the back of the list. With 48 points per piece, index 40 follows
    // directly on the -9 end, which is 39.
    std::rotate(out.begin(), out.begin() + std::ptrdiff_t(out.size() / 2), out.end());
    append_range(out, pieces[0], 0, 7);
    append_range(out, pieces[3], 40, -1);
    return out;
}

FaceDetailPartDriver::FaceDetailPartDriver(InputStream& stream, LoadContext& context,
                                           const DeviceOption& device, int32_t part_bit,
                                           bool multi_network, uint64_t network_count)
    : ModelDriver(read_part_kind(stream), stream), m_part_bit(part_bit) {
    // These values are read in stream order, and the network follows them, in both the single and
    // the multi-network case.
    m_batch = read_value<int32_t>(stream);
    m_color_space = read_value<int32_t>(stream);
    m_crop_height =
            int32_t(checked_input_size(read_value<int32_t>(stream), "FaceDetailPartDriver"));
    m_crop_width = int32_t(checked_input_size(read_value<int32_t>(stream), "FaceDetailPartDriver"));
    m_channels = m_color_space == 0 ? 3 : 1;
    // only slot 0 is ever filled
    if (m_batch < 1 || m_batch > 64)
        sdk_fail("FaceDetailPartDriver: batch " + std::to_string(m_batch) + " is outside 1..64");
    if (network_count > kMaxFaceDetailNetworks)
        sdk_fail("FaceDetailPartDriver: " + std::to_string(network_count) +
                 " network copies, at most " + std::to_string(kMaxFaceDetailNetworks));
    // Recorded executables (option 7 at 2) of one comp node cannot record
    // from several threads at once: the copies then give way to one network.
    m_multi_network =
            part_bit == kContour && multi_network && network_count > 0 && global_option(7) != 2;
    if (m_multi_network) {
        m_network_count = network_count;
        // Each copy is loaded from the same stretch of the stream, so the position is restored
        // between copies. After the last one it is not, which leaves the stream past the network.
        const std::unique_ptr<PositionToken> start = stream.save_position();
        for (uint64_t k = 0; k < network_count; ++k) {
            auto copy = std::make_unique<Copy>();
            load_driver_network(copy->network, stream, context, device);
            if (!copy->network.tensor_map.count("img") ||
                !copy->network.outputs_by_name.count("pred"))
                sdk_fail("the network of " + kind() + " has no input img or no output pred");
            engine::ComputingGraph::OutputSpec spec;
            append_output_spec(copy->network, spec, "pred", copy->pred.get());
            copy->executable = copy->network.graph->compile(spec);
            m_copies.push_back(std::move(copy));
            if (k + 1 < network_count) stream.restore_position(*start);
        }
        m_pool = std::make_unique<WorkerPool>(network_count);
    } else {
        load(stream, context, device);
        require_input("img");
        m_pred = bind_required_output("pred");
        compile();
    }
    // A bit without an entry leaves the anchors empty; face_transform reports that when a face is
    // run.
    for (const Part& p : kParts)
        if (p.bit == part_bit) {
            m_anchor_tags = p.anchors;
            m_layout = p.layout;
        }
}

FaceDetailPartDriver::~FaceDetailPartDriver() {
    // the workers end before the copies they ran on go
    m_pool.reset();
    m_copies.clear();
}

// Builds the transform that puts a and b on the crop's anchor row. The third point stands at a
// right angle to the segment at a, as far from a as b is. Returns false when a and b coincide.
bool FaceDetailPartDriver::source_transform(const LandmarkPoint& a, const LandmarkPoint& b,
                                            const CropLayout& layout, AffineTransform& t) const {
    const float dx = b.x - a.x, dy = b.y - a.y;
    if (dx == 0 && dy == 0) return false;
    // For a = (0,0) and b = (2,0), c is (0,-2), or (0,2) for bits 4 and 16. The destination
    // triangle keeps the same orientation, so these two bits get a crop mirrored about the
    // segment's direction.
    const bool other_side = m_part_bit == 4 || m_part_bit == 16;
    const LandmarkPoint c =
            other_side ? LandmarkPoint{a.x - dy, a.y + dx} : LandmarkPoint{a.x + dy, a.y - dx};
    const LandmarkPoint src[3] = {a, b, c};
    LandmarkPoint dst[3];
    destination_triangle(layout, m_crop_height, m_crop_width, dst);
    return solve_three_point_affine(src, dst, t);
}

// Works in two passes: a provisional crop spanned by tags 80 and 81 measures how far tags 80 to 97
// reach, then the final crop is laid over that extent with the part's own layout.
bool FaceDetailPartDriver::mouth_transform(const LandmarkMap& map, AffineTransform& t) const {
    CropLayout narrow = m_layout;
    narrow.anchor_span = 0.5f;
    AffineTransform m;
    if (!source_transform(map.point(80), map.point(81), narrow, m)) return false;
    std::vector<LandmarkPoint> mapped;
    for (uint32_t tag = 80; tag <= 97; ++tag) {
        const LandmarkPoint& p = map.point(tag);
        mapped.push_back(apply_affine(m, p.x, p.y));
    }
    float widest = 0.f;
    // maxx can start at 0 because tag 81, one of the mapped points, lands at a positive x in the
    // provisional crop.
    float minx = std::numeric_limits<float>::infinity(), maxx = 0.f;
    for (const LandmarkPoint& p : mapped) {
        minx = std::min(minx, p.x);
        maxx = std::max(maxx, p.x);
        for (const LandmarkPoint& q : mapped) widest = std::max(widest, distance(p, q));
    }
    const LandmarkPoint q0 = mapped[0], q1 = mapped[1];
    const float w = distance({maxx, q1.y}, {minx, q0.y});
    const AffineTransform back = invert_affine(m);
    // Brings the horizontal extent back into the image, the left end at the height of tag 80 and
    // the right end at that of tag 81.
    LandmarkPoint e1 = apply_affine(back, minx, q0.y), e2 = apply_affine(back, maxx, q1.y);
    // When some pair of points is over 1% farther apart than that extent, both ends move outwards
    // along image x by half the excess. With widest 110, w 100 and 200 image pixels between the
    // ends, each moves by 10.
    if (widest / w > 1.01f) {
        const float shift = (widest / w - 1.f) * distance(e2, e1) * 0.5f;
        e1.x -= shift;
        e2.x += shift;
    }
    return source_transform(e1, e2, m_layout, t);
}

bool FaceDetailPartDriver::face_transform(const LandmarkMap& map, AffineTransform& t) const {
    if (m_anchor_tags.size() < 2)
        sdk_fail("FaceDetailPartDriver: no part " + std::to_string(m_part_bit));
    if (m_part_bit == kMouth) return mouth_transform(map, t);
    const std::vector<uint32_t>& a = m_anchor_tags;
    if (a.size() == 3)
        return source_transform(midpoint(map.point(a[0]), map.point(a[1])), map.point(a[2]),
                                m_layout, t);
    return source_transform(map.point(a[0]), map.point(a[1]), m_layout, t);
}

// Piece j spans anchors j and j + 1, so j must stay within 0..3. Neighbouring pieces share an
// anchor.
bool FaceDetailPartDriver::contour_transform(const LandmarkMap& map, size_t j,
                                             AffineTransform& t) const {
    return source_transform(map.point(m_anchor_tags[j]), map.point(m_anchor_tags[j + 1]), m_layout,
                            t);
}

// The crop travels with its transform, since decode needs the same one to return to image
// coordinates.
FaceDetailPartDriver::Piece FaceDetailPartDriver::cut(const Image& image,
                                                      const AffineTransform& t) const {
    Piece p{ImageBuffer<uint8_t>(uint64_t(m_crop_height), uint64_t(m_crop_width), m_channels,
                                 uint64_t(m_crop_width) * m_channels),
            t};
    const float m[6] = {t.a, t.b, t.tx, t.c, t.d, t.ty};
    image.warp_affine_to(m, m_color_space, p.crop, 1);
    return p;
}

void FaceDetailPartDriver::shape_input(engine::HostTensor& img) const {
    img.resize({size_t(m_batch), size_t(m_channels), size_t(m_crop_height), size_t(m_crop_width)});
}

// Both coordinates come out in units of the crop height, so the transform is divided by h before
// it is inverted. The result holds image points.
std::vector<LandmarkPoint> FaceDetailPartDriver::decode(const engine::HostTensor& pred,
                                                        const AffineTransform& t) const {
    const dnn::TensorShape& shape = pred.shape();
    if (shape.ndim < 2)
        sdk_fail("the network output pred " + shape.to_string() + " has fewer than two axes");
    const size_t n = shape[1];
    const float* v = output_row(pred, 0, 1, n, "pred");
    const float h = float(m_crop_height);
    const AffineTransform scaled{t.a / h, t.b / h, t.tx / h, t.c / h, t.d / h, t.ty / h};
    const AffineTransform back = invert_affine(scaled);
    // For bits 8 and 16 a width of 257 or 131 is odd because one length follows the pairs: 128 or
    // 65 points, then that value.
    const bool scalar = (m_part_bit == 8 || m_part_bit == 16) && (n == 257 || n == 131);
    const size_t coords = scalar ? n - 1 : n;
    std::vector<LandmarkPoint> points;
    for (size_t i = 0; i + 1 < coords; i += 2) points.push_back(apply_affine(back, v[i], v[i + 1]));
    // the last value is a length in crop units
    if (scalar)
        points.push_back({v[n - 1] / std::sqrt(scaled.a * scaled.a + scaled.c * scaled.c), 0.f});
    return points;
}

// Needs the input shaped beforehand by shape_input. m_pred is shared by successive pieces, so it
// is decoded before returning.
std::vector<LandmarkPoint> FaceDetailPartDriver::run_piece(const Piece& piece) {
    image_to_chw_tensor(piece.crop, input("img").batch_view(0), 0, 0);
    ModelDriver::run();
    return decode(*m_pred, piece.t);
}

std::vector<LandmarkPoint> FaceDetailPartDriver::run_contour(const LandmarkInput& face) {
    Piece pieces[4];
    // All four pieces are cut before a network runs; one segment without a transform makes the
    // whole contour empty.
    for (size_t j = 0; j < 4; ++j) {
        AffineTransform t;
        if (!contour_transform(face.map, j, t)) return {};
        pieces[j] = cut(*face.image, t);
    }
    std::vector<LandmarkPoint> points[4];
    if (!m_multi_network) {
        for (size_t j = 0; j < 4; ++j) points[j] = run_piece(pieces[j]);
        return merge_contour_pieces(points);
    }
    // The inputs are shaped here, on the calling thread, before a task can write to them.
    for (const auto& c : m_copies) shape_input(*c->network.tensor_map.at("img"));
    std::future<std::vector<LandmarkPoint>> results[4];
    // Runs piece j on copy k. The task holds bare pointers to the copy and to the local pieces
    // array, so each submitted task must be awaited before this function returns. The future is
    // taken before the task is moved away.
    auto submit = [&](size_t j, size_t k) {
        Copy* copy = m_copies[k].get();
        const Piece* piece = &pieces[j];
        std::packaged_task<std::vector<LandmarkPoint>()> task([this, copy, piece] {
            image_to_chw_tensor(piece->crop, copy->network.tensor_map.at("img")->batch_view(0), 0,
                                0);
            copy->executable->execute().wait();
            return decode(*copy->pred, piece->t);
        });
        results[j] = task.get_future();
        m_pool->push(std::make_unique<PieceTask>(std::move(task)));
    };
    // A failed piece is raised only once every submitted one has ended, so
    // that no task outlives this run.
    std::exception_ptr failure;
    auto await = [&](size_t j) {
        try {
            points[j] = results[j].get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    if (m_network_count == 1) {
        for (size_t j = 0; j < 4; ++j) {
            submit(j, 0);
            await(j);
        }
    } else if (m_network_count < 4) {
        submit(0, 0);
        submit(1, 1);
        await(0);
        submit(2, 0);
        await(1);
        submit(3, 1);
        await(2);
        await(3);
    } else {
        for (size_t j = 0; j < 4; ++j) submit(j, j);
        for (size_t j = 0; j < 4; ++j) await(j);
    }
    if (failure) std::rethrow_exception(failure);
    return merge_contour_pieces(points);
}

// Returns one entry per input in the same order; a face whose anchors yield no transform gets an
// empty list, so indexes still match.
std::vector<std::vector<LandmarkPoint>> FaceDetailPartDriver::run(
        const std::vector<LandmarkInput>& inputs) {
    std::vector<std::vector<LandmarkPoint>> out;
    if (inputs.empty()) return out;
    // With several networks the driver's own input was not loaded; run_contour shapes the inputs
    // of the copies instead.
    if (!m_multi_network) shape_input(input("img"));
    for (const LandmarkInput& face : inputs) {
        if (m_part_bit == kContour) {
            out.push_back(run_contour(face));
            continue;
        }
        AffineTransform t;
        if (!face_transform(face.map, t)) {
            out.emplace_back();
            continue;
        }
        out.push_back(run_piece(cut(*face.image, t)));
    }
    return out;
}

std::unique_ptr<FaceDetailPartDriver> make_face_detail_part_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device, int32_t part_bit,
        bool multi_network, uint64_t network_count) {
    return std::make_unique<FaceDetailPartDriver>(stream, context, device, part_bit, multi_network,
                                                  network_count);
}

}  // namespace sdk
