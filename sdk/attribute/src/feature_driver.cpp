/*
 * Loads face feature networks and runs them on aligned crops. Each constructor reads its settings
 * from the model stream in a fixed order and then loads the network, which binds the "feat" output
 * that decode later copies into one vector per face. A run aligns each face from its landmarks,
 * warps a crop per image input, fills the tensors and executes the network once for the whole
 * batch. make_feature_driver picks the driver from the kind at the head of the stream.
 */
#include "sdk/attribute/feature_driver.h"

#include <cstring>

#include "sdk/image/image.h"
#include "sdk/image/pack.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/log.h"
#include "sdk/model/network.h"
#include "sdk/options.h"

namespace sdk {

namespace {

// Colour space 0 is three-channel; the rest count as one channel, which holds because
// check_color_space lets through just 0 and 1.
uint64_t channels_of(int32_t color_space) {
    return color_space == 0 ? 3 : 1;
}

// The crop transform's unit square fitted into a height x width input: the
// shorter side spans it, centred along the longer one.
AffineTransform fit_unit_square(AffineTransform t, int64_t height, int64_t width) {
    // Scaling by the shorter side keeps the aspect ratio. For an input 112 high and 96 wide, m is
    // 96, so the square spans the full width and is moved down by (112 - 96) / 2 = 8 rows.
    const int64_t m = height < width ? height : width;
    const float k = float(m);
    t = {k * t.a, k * t.b, k * t.tx, k * t.c, k * t.d, k * t.ty};
    // Added after the scaling because the offset is in pixels. The division is on integers, so a
    // difference of 5 shifts by 2.
    t.tx += float((width - m) / 2);
    t.ty += float((height - m) / 2);
    return t;
}

void warp_into(const Image& image, const AffineTransform& t, int color_space,
               const ImageBuffer<uint8_t>& buffer) {
    // The transform goes over as two rows of three, with each translation at the end of its row.
    const float m[6] = {t.a, t.b, t.tx, t.c, t.d, t.ty};
    image.warp_affine_to(m, color_space, buffer, 1);
}

uint64_t landmark_count(const LandmarkMap& map) {
    uint64_t n = 0;
    for (uint32_t t = 0; t < map.slot_count(); ++t) n += map.has(t) ? 1 : 0;
    return n;
}

void check_color_space(int32_t color_space, const char* what) {
    // no crop exists for another plane
    if (color_space != 0 && color_space != 1)
        sdk_fail(std::string("FeatureDriver: ") + what + " colour space " +
                 std::to_string(color_space) + " is outside 0..1");
}

}  // namespace

FeatureDriverBase::FeatureDriverBase(std::string kind, InputStream& stream)
        : ModelDriver(std::move(kind), stream) {}

// The comparator gets the three numbers at construction, so read_scoring must have run before.
std::unique_ptr<L2Sigmoid> FeatureDriverBase::make_comparator() const {
    return std::make_unique<L2Sigmoid>(m_sigmoid_slope, m_sigmoid_bias, m_model_param);
}

// Each read moves the stream on, so this order is the file format. Without has_param nothing is
// consumed for the parameter and the member keeps its initial value; reading it anyway would shift
// all that follows.
void FeatureDriverBase::read_scoring(InputStream& stream, bool has_param) {
    m_sigmoid_slope = read_value<float>(stream);
    m_sigmoid_bias = read_value<float>(stream);
    if (has_param) m_model_param = int64_t(read_value<int32_t>(stream));
    stream.read(m_thresholds.values, sizeof m_thresholds.values);
}

// Loads the network, sets its options, binds the output and compiles, in that order, since the
// options have to be in place when compile runs. Returns the batch size for a trial run on blank
// input.
size_t FeatureDriverBase::load_feature_network(InputStream& stream, LoadContext& context,
                                               const DeviceOption& device, bool allow_sdk_graph,
                                               bool use_quantized_values, bool opencl_options) {
    DriverLoad how;
    how.single_face_mode = allow_sdk_graph ? 1 : 0;
    if (use_quantized_values)
        how.extend_config = [](engine::serialization::LoadConfig& c) {
            c.value_reader = load_quantized_tensor_value;
        };
    load(stream, context, device, how);
    auto& options = m_network.graph->options();
    if (global_option(4) && !global_option(6)) options.fake_next_exec = true;
    // Comes after the global option check on purpose: for OpenCL with this flag, fake_next_exec
    // ends up false whatever was set above.
    if (opencl_options && device.device_type == VYN_DEVICE_OPENCL) {
        options.comp_node_seq_record_level = 1;
        options.fake_next_exec = false;
    }
    require_output("feat");
    const dnn::TensorShape& shape = m_network.outputs_by_name.at("feat")->shape();
    // Keeps a leading output dimension of 1 or 2 and takes anything else, or a shape without
    // dimensions, as 1. So {2, 256} gives 2 and {8, 256} gives 1.
    const size_t batch = shape.ndim && (shape[0] == 1 || shape[0] == 2) ? shape[0] : 1;
    m_feat = bind_output("feat");
    compile();
    return batch;
}

// Copies the rows out of the output tensor, so the features survive the next run of the network.
std::vector<FeatureDriverBase::Feature> FeatureDriverBase::decode(size_t n) const {
    const size_t dim = m_feat->shape(1);
    std::vector<Feature> out(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = output_row(*m_feat, i, n, dim, "feat");
        out[i].assign(row, row + dim);
    }
    return out;
}

FeatureDriver::FeatureDriver(std::string kind, InputStream& stream, LoadContext& context,
                             const DeviceOption& device, bool allow_sdk_graph)
        : FeatureDriverBase(std::move(kind), stream) {
    // Asks the base for the kind because the parameter of the same name has been moved from.
    const bool kind3 = this->kind() == "feat/feature/3";
    // The plain "feat/feature" kind stores no model parameter; the other kinds do.
    read_scoring(stream, this->kind() != "feat/feature");
    const int32_t count = read_value<int32_t>(stream);
    if (count < 0) sdk_fail("FeatureDriver: negative input count " + std::to_string(count));
    for (int32_t k = 0; k < count; ++k) {
        FeatureInputSpec s;
        s.name = read_string(stream);
        s.color_space = read_value<int32_t>(stream);
        s.alignment = read_value<int32_t>(stream);
        s.center_tag0 = read_value<int32_t>(stream);
        // Only kind 3 stores a second tag. For the others both tags are equal, so the midpoint
        // taken in run is simply that one landmark.
        s.center_tag1 = kind3 ? read_value<int32_t>(stream) : s.center_tag0;
        s.crop_size = read_value<float>(stream);
        s.mirror = read_value<int32_t>(stream) != 0;
        s.height = checked_input_size(read_value<int32_t>(stream), "FeatureDriver");
        // Kind 3 stores a separate width after the height; the other kinds are square and have no
        // such field to read.
        s.width =
                kind3 ? checked_input_size(read_value<int32_t>(stream), "FeatureDriver") : s.height;
        check_color_space(s.color_space, "input");
        // no face frame exists for another alignment
        if (s.alignment != 0 && s.alignment != 1)
            sdk_fail("FeatureDriver: alignment " + std::to_string(s.alignment) +
                     " is outside 0..1");
        m_input_specs.push_back(std::move(s));
    }
    // This flag stands between the input list and the network, so the loop above must consume
    // exactly its own fields.
    const bool quantized = read_value<int32_t>(stream) != 0;
    const size_t batch =
            load_feature_network(stream, context, device, allow_sdk_graph, quantized, true);
    for (const FeatureInputSpec& s : m_input_specs) require_input(s.name.c_str());
    // With global option 4 set, the network is executed once here on zeroed inputs, so that first
    // execution is not left to the first real call.
    if (!global_option(4)) return;
    for (const FeatureInputSpec& s : m_input_specs) {
        engine::HostTensor& in = input(s.name.c_str(), {batch, size_t(channels_of(s.color_space)),
                                                        size_t(s.height), size_t(s.width)});
        std::memset(in.raw_ptr(), 0, in.layout().span().dist_byte());
    }
    // The qualified name is needed: the run that takes faces hides the base version without
    // arguments.
    ModelDriver::run();
}

// Tells a caller that builds its own images, such as the mirrored extraction, whether the BGR
// plane has to be there.
bool FeatureDriver::reads_bgr() const {
    for (const FeatureInputSpec& s : m_input_specs)
        if (s.color_space == 0) return true;
    return false;
}

std::vector<FeatureDriverBase::Feature> FeatureDriver::run(
        const std::vector<LandmarkInput>& faces) {
    const size_t n = faces.size();
    if (n == 0) return {};
    // Both alignments are worked out once per face and shared by the inputs, each of which picks
    // one by its alignment setting.
    std::vector<AffineTransform> two(n), five(n);
    for (size_t i = 0; i < n; ++i) {
        two[i] = align_two_points(faces[i].map);
        five[i] = align_five_points(faces[i].map, 0);
    }
    for (const FeatureInputSpec& s : m_input_specs) {
        const uint64_t c = channels_of(s.color_space), h = uint64_t(s.height),
                       w = uint64_t(s.width);
        // every pixel is written by each warp
        ImageBuffer<uint8_t> crop(h, w, c, w * c);
        engine::HostTensor& in = input(s.name.c_str(), {n, size_t(c), size_t(h), size_t(w)});
        for (size_t i = 0; i < n; ++i) {
            const LandmarkMap& map = faces[i].map;
            const LandmarkPoint p0 = map.point(uint32_t(s.center_tag0));
            const LandmarkPoint p1 = map.point(uint32_t(s.center_tag1));
            // The crop is centred midway between the two tags: (40, 50) and (60, 54) give (50,
            // 52).
            const float x = (p0.x + p1.x) * 0.5f, y = (p0.y + p1.y) * 0.5f;
            AffineTransform t =
                    crop_transform_at(s.alignment == 0 ? two[i] : five[i], x, y, s.crop_size);
            // Replaces x by 1 - x inside the unit square: a point that landed at 0.3 lands at 0.7.
            // It has to happen before fit_unit_square, while the square still has side 1.
            if (s.mirror) t = {-t.a, -t.b, 1.f - t.tx, t.c, t.d, t.ty};
            warp_into(*faces[i].image, fit_unit_square(t, s.height, s.width), s.color_space, crop);
            // The crop buffer is reused for the next face, so its pixels must be in the tensor
            // before the next warp.
            image_to_chw_tensor(crop, in.batch_view(int(i)), 0, 0);
        }
    }
    // One execution covers the batch, after each input has been filled for each face.
    ModelDriver::run();
    return decode(n);
}

LandmarkFeatureDriver::LandmarkFeatureDriver(std::string kind, InputStream& stream,
                                             LoadContext& context, const DeviceOption& device,
                                             bool allow_sdk_graph)
        : FeatureDriverBase(std::move(kind), stream) {
    read_scoring(stream, true);
    m_landmark_input = read_string(stream);
    // Non-zero turns off the landmark count check in run.
    m_skip_landmark_check = read_value<int32_t>(stream);
    m_image_input = read_string(stream);
    m_color_space = read_value<int32_t>(stream);
    m_alignment = read_value<int32_t>(stream);
    m_input_size = checked_input_size(read_value<int32_t>(stream), "LandmarkFeatureDriver");
    check_color_space(m_color_space, "image");
    // another alignment would hand back fewer features than faces
    if (m_alignment != 1)
        sdk_fail("LandmarkFeatureDriver: alignment " + std::to_string(m_alignment) + " is not 1");
    const bool quantized = read_value<int32_t>(stream) != 0;
    const size_t batch =
            load_feature_network(stream, context, device, allow_sdk_graph, quantized, false);
    require_input(m_landmark_input.c_str());
    require_input(m_image_input.c_str());
    if (!global_option(4)) return;
    const size_t s = size_t(m_input_size);
    for (engine::HostTensor* in :
         {&input(m_landmark_input.c_str(), {1, 81, 2}),
          &input(m_image_input.c_str(), {batch, size_t(channels_of(m_color_space)), s, s})})
        std::memset(in->raw_ptr(), 0, in->layout().span().dist_byte());
    ModelDriver::run();
}

std::vector<FeatureDriverBase::Feature> LandmarkFeatureDriver::run(
        const std::vector<LandmarkInput>& faces) {
    const size_t n = faces.size();
    if (n == 0) return {};
    const uint64_t s = uint64_t(m_input_size), c = channels_of(m_color_space);
    // The network takes the 81 landmark positions as a second input beside the crop, two floats
    // for each point.
    engine::HostTensor& points = input(m_landmark_input.c_str(), {n, 81, 2});
    engine::HostTensor& image = input(m_image_input.c_str(), {n, size_t(c), size_t(s), size_t(s)});
    ImageBuffer<uint8_t> crop(s, s, c, s * c);
    const float k = float(s);
    float* p = points.ptr<float>();
    for (size_t i = 0; i < n; ++i) {
        const LandmarkMap& map = faces[i].map;
        const AffineTransform t = align_five_points(map, 1);
        // The input is square, so scaling the unit square by its side is enough and no centring is
        // needed.
        warp_into(*faces[i].image, {k * t.a, k * t.b, k * t.tx, k * t.c, k * t.d, k * t.ty},
                  m_color_space, crop);
        // The map must fill exactly 84 slots although 81 points are passed on, unless the model
        // switched the check off.
        if (!m_skip_landmark_check && landmark_count(map) != 84)
            sdk_fail("The shape of landmarks is invalid");
        for (size_t j = 0; j < 81; ++j) {
            const LandmarkPoint q = map.point(landmark81_tags[j]);
            // The points go in as they stand in the map, not moved into the crop. For face 1 and j
            // = 2 the index is (81 + 2) * 2 = 166, with y at 167.
            p[(i * 81 + j) * 2] = q.x;
            p[(i * 81 + j) * 2 + 1] = q.y;
        }
        image_to_chw_tensor(crop, image.batch_view(int(i)), 0, 0);
    }
    ModelDriver::run();
    return decode(n);
}

std::unique_ptr<FeatureDriverBase> make_feature_driver(InputStream& stream, LoadContext& context,
                                                       const DeviceOption& device,
                                                       bool allow_sdk_graph) {
    // The kind is taken off the stream here, so the constructors start reading at the scoring
    // values. Kind 4 has its own stream layout and driver; the other three share one that branches
    // on the kind.
    std::string kind = check_model_kind(
            stream, "FeatureDriver",
            {"feat/feature", "feat/feature/2", "feat/feature/3", "feat/feature/4"});
    if (kind == "feat/feature/4")
        return std::make_unique<LandmarkFeatureDriver>(std::move(kind), stream, context, device,
                                                       allow_sdk_graph);
    return std::make_unique<FeatureDriver>(std::move(kind), stream, context, device,
                                           allow_sdk_graph);
}

}  // namespace sdk
