/*
 * Runs two landmark networks over lists of faces and turns their output rows into landmarks in
 * image coordinates, scores and, for the first driver, face attributes. Both constructors read
 * int32 settings from the stream, load the network, bind output tensors and only then compile. A
 * run hands run_faces two lambdas: one crops a face into the gray input and keeps its affine
 * transform under the face's index, the other decodes an output row with that transform. The eye
 * driver binds heads chosen by a mask, and decoding skips a head left unbound. The dense driver
 * picks one of three tag tables that name its predicted points.
 */
#include "sdk/landmark/extend_landmark_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

namespace {

constexpr const char kOptionWord[] = "lmk.all_attr_configurable";
// Two floats per tag, x before y: the row width of the lm input.
constexpr size_t kPoints81 = 2 * landmark81_tags.size();

// The heads in binding order; slot is the fixed tensor, or -1 for a keyed one.
struct Head {
    int32_t bit;
    const char* output;
    int slot;
};
// The slot column must agree with enum Slot below, because the constructor stores by this column
// and decode reads by the enum. Rows with -1 go into m_keyed_heads under their bit instead.
constexpr Head kHeads[] = {
        {kHeadLandmarks, "pred", 0},
        {kHeadScore, "prob", 1},
        {kHeadOcclusion, "occ", 2},
        {kHeadEyeClosed, "eye_closed_status", 3},
        {kHeadPose, "pose", 4},
        {kHeadBlurriness, "blurriness", 5},
        {kHeadGaze, "gaze", 6},
        {kHeadAge, "age", 7},
        {kHeadGender, "gender", 8},
        {kHeadEyeOcclusion, "eye_occlusion", 9},
        {kHeadMouthOpen, "mouth_open_status", 10},
        {kHeadMouthOcclusion, "mouth_occlusion", 11},
        {kHeadSegmentation, "segmentation", 12},
        {kHeadAttention, "attention", -1},
        {kHeadNoseOcclusion, "nose_occlusion", -1},
        {kHeadMinority, "minority", -1},
        {kHeadHeadwear, "headwear", -1},
        {kHeadBeard, "beard", -1},
        {kHeadRace, "race", -1},
        {kHeadExpression, "expression", -1},
};

// These values index m_heads. An entry inserted in the middle shifts the ones after it, so the
// slot column of kHeads has to move with it.
enum Slot {
    kPred,
    kProb,
    kOcc,
    kEyeClosed,
    kPose,
    kBlur,
    kGaze,
    kAge,
    kGender,
    kEyeOcc,
    kMouthOpen,
    kMouthOcc,
    kSegmentation
};

// n values copied, the class the first of the greatest.
void decode_class(const float* row, size_t n, uint32_t& cls, float* values) {
    cls = 0;
    for (size_t k = 0; k < n; ++k) {
        values[k] = row[k];
        // The strict comparison keeps the earlier index on a tie: {0.2, 0.5, 0.5, 0.1} gives class
        // 1.
        if (row[k] > row[cls]) cls = uint32_t(k);
    }
}

const float* head_row(const std::shared_ptr<engine::HostTensor>& t, size_t b, size_t width,
                      const char* name) {
    // Passes b + 1 where fill_extra_inputs passes the batch size: the smallest count that still
    // holds row b.
    return output_row(*t, b, b + 1, width, name);
}

// Row b of a {N, H', W', C} map warped back into the image (constant 0
// border): t maps image pixels to map pixels.
ImageBuffer<float> warp_segmentation(const engine::HostTensor& seg, size_t b, const Image& image,
                                     const AffineTransform& t) {
    const dnn::TensorShape& s = seg.shape();
    // Since b is at least 0, s[0] <= b also rejects an empty batch. Together with the other zero
    // tests this keeps the divisor below from being zero.
    if (seg.dtype() != dnn::dtype::Float32() || s.ndim < 4 || s[0] <= b || s[1] == 0 || s[2] == 0 ||
        s[3] == 0)
        sdk_fail("the network output segmentation " + s.to_string() +
                 " is not a {N, H, W, C} map of row " + std::to_string(b));
    // The channel count is whatever remains after the first three axes, so axes past the fourth
    // fold into it. A {2, 64, 64, 3} map has 24576 values, and 24576 / (2 * 4096) gives 3.
    const size_t rows = s[1], cols = s[2], channels = s.total_nr_elems() / (s[0] * rows * cols);
    // The row stride is exactly cols * channels, so rows follow one another without a gap and one
    // memcpy can fill the map.
    ImageBuffer<float> map(rows, cols, channels, cols * channels);
    const size_t n = rows * cols * channels;
    std::memcpy(map.pixels(), seg.ptr<float>() + b * n, n * sizeof(float));
    ImageBuffer<float> out(image.height(), image.width(), channels, image.width() * channels);
    const double m[6] = {t.a, t.b, t.tx, t.c, t.d, t.ty};
    warp_affine_image<float>(map, out, m, kConstant, 1, 0.f);
    return out;
}

}  // namespace

EyeLandmarkDriver::EyeLandmarkDriver(InputStream& stream, LoadContext& context,
                                     const DeviceOption& device, uint64_t raw_height,
                                     uint64_t raw_width, bool single_face_mode)
    : LandmarkDriver(stream, "EyeLandmarkDriver", {"lmk/extend_landmark"}),
      m_single_face_mode(single_face_mode) {
    // Stream order matters: the operator flag, the input size and the head mask come before the
    // network that load_landmark_network reads.
    const bool use_sdk_operators = read_value<int32_t>(stream) != 0;
    m_input_size = checked_input_size(read_value<int32_t>(stream), "EyeLandmarkDriver");
    m_head_mask = read_value<int32_t>(stream);
    load_landmark_network(stream, context, device, 0, use_sdk_operators, single_face_mode);
    require_input("img");
    m_has_lm = network().tensor_map.count("lm") != 0;
    m_has_img_raw = network().tensor_map.count("img_raw") != 0;
    const bool configurable = name().find(kOptionWord) != std::string::npos;
    for (const Head& h : kHeads) {
        // Unless the model's name contains the option word, the landmark and score heads are bound
        // whatever the mask says. With the word in the name, these two need their mask bit like
        // the other heads.
        const bool always = !configurable && (h.bit == kHeadLandmarks || h.bit == kHeadScore);
        if (!always && !(m_head_mask & h.bit)) continue;
        std::shared_ptr<engine::HostTensor> t = bind_required_output(h.output);
        if (h.slot >= 0)
            m_heads[size_t(h.slot)] = std::move(t);
        else
            m_keyed_heads[h.bit] = std::move(t);
    }
    compile();
    // The pass over zeros below needs a known raw image size and option 4 switched on. Without
    // them the driver is complete as soon as it is compiled.
    if (raw_height == 0 || raw_width == 0 || !global_option(4)) return;
    auto zero = [this](const char* name, const dnn::TensorShape& shape) {
        engine::HostTensor& in = input(name);
        in.resize(shape);
        std::memset(in.raw_ptr(), 0, in.layout().span().dist_byte());
    };
    const size_t side = size_t(m_input_size);
    zero("img", {1, 1, side, side});
    if (m_has_lm) zero("lm", {1, kPoints81});
    if (m_has_img_raw) zero("img_raw", {1, 1, size_t(raw_height), size_t(raw_width)});
    // The qualified call is needed because the run declared in this class, which takes faces,
    // hides the base's run without arguments.
    LandmarkDriver::run();
}

// Fills row slot of the optional inputs for one face. In single-face mode it shapes the tensors
// itself for a batch of one; otherwise run must already have sized them for the whole batch, and
// batch is that row count.
void EyeLandmarkDriver::fill_extra_inputs(const LandmarkInput& face, size_t slot, size_t batch) {
    if (m_has_lm) {
        engine::HostTensor& lm = input("lm");
        if (m_single_face_mode) lm.resize({1, kPoints81});
        // output_row hands back a const pointer; the cast turns it into a way to write, which the
        // non-const lm tensor permits.
        float* row = const_cast<float*>(output_row(lm, slot, batch, kPoints81, "lm"));
        for (size_t j = 0; j < landmark81_tags.size(); ++j) {
            // The points go in as face.map holds them, without the crop transform, in the same tag
            // order that decode uses for pred.
            const LandmarkPoint& p = face.map.point(landmark81_tags[j]);
            row[2 * j] = p.x;
            row[2 * j + 1] = p.y;
        }
    }
    if (m_has_img_raw) {
        engine::HostTensor& raw = input("img_raw");
        const Image& image = *face.image;
        if (m_single_face_mode) raw.resize({1, 1, size_t(image.height()), size_t(image.width())});
        image_to_chw_tensor(image.plane(Image::GRAY), raw.batch_view(int(slot)), 0, 0);
    }
}

std::vector<EyeLandmarkResult> EyeLandmarkDriver::run(const std::vector<LandmarkInput>& inputs) {
    std::vector<EyeLandmarkResult> results(inputs.size());
    if (inputs.empty()) return results;
    const size_t n = inputs.size();
    // Batched inputs are sized once, before any row is filled. The raw images take their height
    // and width from the first face's image, so this mode presumes that the others share that
    // size.
    if (!m_single_face_mode) {
        if (m_has_lm) input("lm").resize({n, kPoints81});
        if (m_has_img_raw)
            input("img_raw").resize(
                    {n, 1, size_t(inputs[0].image->height()), size_t(inputs[0].image->width())});
    }
    std::vector<AffineTransform> crops(n);
    // i is the face and slot its row in the input tensor. The transform is stored by face, since
    // decode_face needs it after the network has run.
    auto crop = [&](size_t i, size_t slot) {
        crops[i] = crop_face_into_batch(*inputs[i].image, align_to_mean_shape(inputs[i].map),
                                        m_input_size, Image::GRAY, 1, input("img"), slot, m_crop_buffer);
        fill_extra_inputs(inputs[i], slot, m_single_face_mode ? 1 : n);
    };
    auto decode_face = [&](size_t i, size_t row) {
        decode(results[i], *inputs[i].image, crops[i], row);
    };
    const size_t side = size_t(m_input_size);
    run_faces(n, m_single_face_mode, "img", {0, 1, side, side}, crop, decode_face);
    return results;
}

// Writes the bound heads of output row b into r; fields of unbound heads keep the values they had.
// crop maps image pixels to crop pixels, so positions pass through its inverse on the way back.
void EyeLandmarkDriver::decode(EyeLandmarkResult& r, const Image& image,
                               const AffineTransform& crop, size_t b) const {
    FaceAttributeBlock& v = r.attributes.values;
    r.attributes.head_mask = uint64_t(m_head_mask);
    // Network positions are fractions of the crop side. With an input size of 112, an output of
    // 0.5 means crop pixel 56.
    const float s = float(m_input_size);
    const AffineTransform inverse = invert_affine(crop);
    if (m_heads[kPred]) {
        decode_landmark_row(*m_heads[kPred], b, landmark81_tags.data(), landmark81_tags.size(), s,
                            crop, r.landmarks);
        r.landmarks.add_center_points();
    }
    if (m_heads[kProb]) r.score = head_row(m_heads[kProb], b, 1, "prob")[0];
    // crop is handed over unscaled, so one pixel of the segmentation map counts as one pixel of
    // the crop.
    if (m_heads[kSegmentation])
        r.segmentation = warp_segmentation(*m_heads[kSegmentation], b, image, crop);
    if (m_heads[kOcc]) {
        const float* occ = head_row(m_heads[kOcc], b, landmark81_tags.size(), "occ");
        LandmarkScoreMap scores;
        for (size_t j = 0; j < landmark81_tags.size(); ++j) scores.set(landmark81_tags[j], occ[j]);
        // Comes after the pred step, because it works with r.landmarks, and before the loop below
        // that collects the scores.
        r.landmarks.add_center_points(scores);
        // Collects scores in ascending tag order, skipping tags without one, so an index here is
        // neither a tag nor a position in the network's row. If only tags 0, 2 and 5 had scores,
        // they would land at 0, 1 and 2.
        for (uint32_t tag = 0; tag < scores.slot_count(); ++tag)
            if (scores.has(tag)) r.attributes.landmark_occlusion.push_back(scores.score(tag));
    }
    if (m_heads[kEyeClosed]) {
        const float* t = head_row(m_heads[kEyeClosed], b, 2, "eye_closed_status");
        v.eye_closed[0] = t[0];
        v.eye_closed[1] = t[1];
    }
    if (m_heads[kPose]) {
        const engine::HostTensor& pose = *m_heads[kPose];
        // shape()[1] chooses between the two layouts below, so the second axis has to exist first.
        if (pose.shape().ndim < 2)
            sdk_fail("the network output pose " + pose.shape().to_string() +
                     " has fewer than two axes");
        const float roll = crop_roll(crop);
        // A two-value head predicts no roll, so pose[0] comes from the crop's own roll alone. With
        // three values the crop's roll is taken off the predicted one: 5 predicted in a crop of
        // roll 20 gives -15.
        if (pose.shape()[1] == 2) {
            const float* p = head_row(m_heads[kPose], b, 2, "pose");
            v.pose[0] = 0.f - roll;
            v.pose[1] = p[0];
            v.pose[2] = p[1];
        } else {
            const float* p = head_row(m_heads[kPose], b, 3, "pose");
            v.pose[0] = p[0] - roll;
            v.pose[1] = p[1];
            v.pose[2] = p[2];
        }
    }
    if (m_heads[kBlur]) v.blurriness = head_row(m_heads[kBlur], b, 1, "blurriness")[0];
    if (m_heads[kGaze]) {
        const float* t = head_row(m_heads[kGaze], b, 8, "gaze");
        // Eight floats make four x, y pairs, each scaled to crop pixels and then mapped back into
        // the image.
        for (size_t k = 0; k < 4; ++k)
            v.gaze[k] = apply_affine(inverse, t[2 * k] * s, t[2 * k + 1] * s);
    }
    if (m_heads[kAge]) v.age = head_row(m_heads[kAge], b, 1, "age")[0];
    if (m_heads[kMouthOpen])
        v.mouth_open = head_row(m_heads[kMouthOpen], b, 1, "mouth_open_status")[0];
    decode_classes(v, b);
}

// Decodes the heads whose result is a class with its scores, plus the single attention value. Each
// width given to head_row is also the number of floats copied, so it must fit the matching array
// in v.
void EyeLandmarkDriver::decode_classes(FaceAttributeBlock& v, size_t b) const {
    if (m_heads[kGender])
        decode_class(head_row(m_heads[kGender], b, 2, "gender"), 2, v.gender_class, v.gender);
    if (m_heads[kEyeOcc]) {
        // Two groups of four share the row, and each class counts from the start of its own group:
        // if t[6] is the greatest of the second group, its class is 2.
        const float* t = head_row(m_heads[kEyeOcc], b, 8, "eye_occlusion");
        decode_class(t, 4, v.eye_occlusion_class[0], v.eye_occlusion[0]);
        decode_class(t + 4, 4, v.eye_occlusion_class[1], v.eye_occlusion[1]);
    }
    if (m_heads[kMouthOcc])
        decode_class(head_row(m_heads[kMouthOcc], b, 4, "mouth_occlusion"), 4,
                     v.mouth_occlusion_class, v.mouth_occlusion);
    struct Keyed {
        int32_t bit;
        const char* name;
        size_t n;
        uint32_t* cls;
        float* values;
    };
    // The pointers lead into v, so the loop below writes straight into the caller's block.
    const Keyed keyed[] = {
            {kHeadNoseOcclusion, "nose_occlusion", 2, &v.nose_occlusion_class, v.nose_occlusion},
            {kHeadMinority, "minority", 2, &v.minority_class, v.minority},
            {kHeadHeadwear, "headwear", 5, &v.headwear_class, v.headwear},
            {kHeadBeard, "beard", 4, &v.beard_class, v.beard},
            {kHeadRace, "race", 5, &v.race_class, v.race},
            {kHeadExpression, "expression", 2, &v.expression_class, v.expression},
    };
    // Attention has one value and no class, which is why it stays out of the table.
    auto attention = m_keyed_heads.find(kHeadAttention);
    if (attention != m_keyed_heads.end())
        v.attention = head_row(attention->second, b, 1, "attention")[0];
    for (const Keyed& k : keyed) {
        auto it = m_keyed_heads.find(k.bit);
        // A head that was not bound has no key here, and its fields in v stay untouched.
        if (it != m_keyed_heads.end())
            decode_class(head_row(it->second, b, k.n, k.name), k.n, *k.cls, k.values);
    }
}

std::unique_ptr<EyeLandmarkDriver> make_eye_landmark_driver(InputStream& stream,
                                                            LoadContext& context,
                                                            const DeviceOption& device,
                                                            uint64_t raw_height, uint64_t raw_width,
                                                            bool single_face_mode) {
    return std::make_unique<EyeLandmarkDriver>(stream, context, device, raw_height, raw_width,
                                               single_face_mode);
}

/* ---------------- dense ---------------- */

namespace {

// Lists the tag of each predicted point, by position in the network's row. Nine ascending tags,
// tag 112 and nine descending ones make 19, and the 73 of rest complete the 92.
std::array<uint32_t, 92> make_dense_tags_92() {
    std::vector<uint32_t> t;
    for (uint32_t k = 113; k <= 121; ++k) t.push_back(k);
    t.push_back(112);
    for (uint32_t k = 153; k >= 145; --k) t.push_back(k);
    const uint32_t rest[] = {200, 201, 0,   2,  3,   4,   202, 203, 7,  6,   5,  17, 20, 19, 18,
                             204, 205, 21,  22, 23,  32,  38,  34,  39, 33,  35, 41, 40, 37, 49,
                             55,  50,  54,  48, 56,  51,  57,  53,  68, 206, 69, 64, 70, 67, 73,
                             65,  72,  207, 71, 209, 210, 211, 66,  80, 87,  86, 82, 89, 90, 81,
                             96,  97,  85,  94, 93,  88,  83,  91,  95, 84,  92, 1,  16};
    t.insert(t.end(), std::begin(rest), std::end(rest));
    std::array<uint32_t, 92> out{};
    // Checked before the copy, since a longer list would write past the end of out.
    if (t.size() != out.size()) std::abort();
    std::copy(t.begin(), t.end(), out.begin());
    return out;
}

std::array<uint32_t, 266> make_dense_tags_266() {
    std::array<uint32_t, 266> out{};
    std::copy(dense_tags_92.begin(), dense_tags_92.end(), out.begin());
    // The 174 further points take consecutive tags: position 92 gets tag 212 and position 265 gets
    // tag 385.
    for (uint32_t k = 0; k < 174; ++k) out[92 + k] = 212 + k;
    return out;
}

}  // namespace

// The order of these two definitions matters. Namespace-scope objects of one source file are
// initialised in order of definition, and make_dense_tags_266 reads dense_tags_92; the other way
// round it would copy zeros.
const std::array<uint32_t, 92> dense_tags_92 = make_dense_tags_92();
const std::array<uint32_t, 266> dense_tags_266 = make_dense_tags_266();

DenseLandmarkDriver::DenseLandmarkDriver(InputStream& stream, LoadContext& context,
                                         const DeviceOption& device)
    : LandmarkDriver(stream, "DenseLandmarkDriver", {"lmk/dense_landmark"}) {
    const bool use_sdk_operators = read_value<int32_t>(stream) != 0;
    m_input_size = checked_input_size(read_value<int32_t>(stream), "DenseLandmarkDriver");
    m_tag_count = read_value<int32_t>(stream);
    // The tag count from the stream selects the table that gives each point its tag; a count other
    // than 81, 92 or 266 is an error, raised before the network is loaded.
    if (m_tag_count == 81)
        m_tags.assign(landmark81_tags.begin(), landmark81_tags.end());
    else if (m_tag_count == 92)
        m_tags.assign(dense_tags_92.begin(), dense_tags_92.end());
    else if (m_tag_count == 266)
        m_tags.assign(dense_tags_266.begin(), dense_tags_266.end());
    else
        sdk_error(4, "not supported tag number " + std::to_string(m_tag_count));
    load_landmark_network(stream, context, device, 0, use_sdk_operators, false);
    require_input("img");
    m_pred = bind_required_output("pred");
    m_prob = bind_required_output("prob");
    compile();
    const size_t side = size_t(m_input_size);
    warm_up("img", {1, 1, side, side});
}

// Returns one scored map per input, in input order. Faces are batched, so crops has an entry for
// each face until its row is decoded.
std::vector<ScoredLandmarkMap> DenseLandmarkDriver::run(const std::vector<LandmarkInput>& inputs) {
    std::vector<ScoredLandmarkMap> results(inputs.size());
    std::vector<AffineTransform> crops(inputs.size());
    auto crop = [&](size_t i, size_t slot) {
        crops[i] = crop_face_into_batch(*inputs[i].image, align_to_mean_shape(inputs[i].map),
                                        m_input_size, Image::GRAY, 1, input("img"), slot, m_crop_buffer);
    };
    auto decode = [&](size_t i, size_t row) {
        results[i].score = output_row(*m_prob, row, row + 1, 1, "prob")[0];
        // Tags reach 385 in the largest table, so the map gets its full slot count before points
        // are written into it.
        results[i].map.grow(LandmarkMap::kMaxSlotCount);
        decode_landmark_row(*m_pred, row, m_tags.data(), m_tags.size(), float(m_input_size),
                            crops[i], results[i].map);
    };
    const size_t side = size_t(m_input_size);
    run_faces(inputs.size(), false, "img", {0, 1, side, side}, crop, decode);
    return results;
}

std::unique_ptr<DenseLandmarkDriver> make_dense_landmark_driver(InputStream& stream,
                                                                LoadContext& context,
                                                                const DeviceOption& device) {
    return std::make_unique<DenseLandmarkDriver>(stream, context, device);
}

}  // namespace sdk
