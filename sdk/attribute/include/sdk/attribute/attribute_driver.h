#pragma once
// The shape every attribute driver shares: the factory frame (kind, engine
// log level, description, the load from shared state 0, outputs, compile)
// and the batch run that crops every face into one slot of the input with a
// crop buffer kept by the driver, then executes once.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "sdk/image/affine.h"
#include "sdk/image/buffer.h"
#include "sdk/image/landmark.h"
#include "sdk/model/driver.h"

namespace sdk {

class Image;

// A face's image and its unit-square face frame.
struct FaceCrop {
    const Image* image;
    AffineTransform frame;
};

// side x t, all six values (f32): the crop of a side x side input.
AffineTransform scaled_to_side(const AffineTransform& t, float side);
// t enlarged about the centre with folded constants: a, b, d, e times s;
// the offsets times s, plus offset.
AffineTransform enlarged(const AffineTransform& t, float s, float offset);
// t followed by the left-right mirror of the unit square.
AffineTransform mirrored(const AffineTransform& t);

class AttributeDriver : public ModelDriver {
public:
    // One execution on the inputs as they stand: what a run costs beyond
    // its network (benchmarks).
    void run_network() { ModelDriver::run(); }

protected:
    AttributeDriver(InputStream& stream, const char* class_name,
                    std::initializer_list<const char*> kinds)
        : ModelDriver(stream, class_name, kinds) {}

    // Shared state 0; allow_sdk_graph lets option 6 make the SDK build the
    // graph (and compile() then drops it).
    void load_attribute_network(InputStream& stream, LoadContext& context,
                                const DeviceOption& device, bool allow_sdk_graph);

    // input resized to {n, C, side, side}; face i's frame times side warps
    // the plane of color_space of its image (linear, replicated border) into
    // the shared buffer, written planar into slot i; then one run. Nothing
    // runs for n 0. Returns each face's crop (side x frame).
    std::vector<AffineTransform> crop_faces_and_run(
            const char* input_name, size_t n, int64_t side, int color_space,
            const std::function<FaceCrop(size_t face)>& face);
    // Value index of each of the n rows (of at least width values) of a
    // Float32 output: one value per face.
    static std::vector<float> value_per_face(const engine::HostTensor& output, size_t n,
                                             size_t width, size_t index, const char* name);
    // One crop: the plane of color_space of image under crop (already
    // scaled to the buffer's side) into buffer, written planar into slot.
    static void crop_into_slot(const engine::HostTensor& input, size_t slot, const Image& image,
                               const AffineTransform& crop, int color_space,
                               const ImageBuffer<uint8_t>& buffer);
    // A warm-up (global option 4) of several inputs: each of its shape in
    // zeros, then one run.
    void warm_up_inputs(std::initializer_list<std::pair<const char*, dnn::TensorShape>> inputs);

    // The shared buffer of crop_faces_and_run, kept across runs.
    CropBuffer m_crop_buffer;
};

}  // namespace sdk
