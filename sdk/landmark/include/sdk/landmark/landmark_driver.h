#pragma once
// The steps every landmark driver is built from: the factory head (kind,
// engine log level, description, the driver's fields, the load with the SDK
// operator maker when the model asks for it), the crop of one face into one
// batch slot of the input tensor, the decode of one output row back into
// image coordinates, and the two run shapes (batched, one face at a time).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sdk/image/affine.h"
#include "sdk/image/buffer.h"
#include "sdk/image/landmark.h"
#include "sdk/model/driver.h"
#include "serialization/opr_registry.h"

namespace sdk {

class Image;

// Crop sides a model may ask for: 1 to this.
constexpr int64_t kMaxLandmarkInputSize = 2048;

// A face score and its landmarks.
struct ScoredLandmarkMap {
    float score = 0.f;
    LandmarkMap map;
};

// The loader of an SDK operator ("Xor", "div2", "conv_affine", "shr",
// "hardtanh", "pooling", "FC", "fc_affine", "pool2x2_avg"); any other name
// logs "cannot find such operator: <name>" and fails the load.
engine::serialization::OprRegistry::Loader sdk_opr_loader_maker(const std::string& name);

// T' = S T, the image's plane of color_space warped (linear) into an S x S x
// channels buffer, written planar into batch slot b of input. Returns T'.
AffineTransform crop_face_into_batch(const Image& image, const AffineTransform& t, int64_t side,
                                     int color_space, uint64_t channels,
                                     const engine::HostTensor& input, size_t b,
                                     CropBuffer& buffer);

// Point j of row b (k times the pair at 2j, 2j + 1) mapped through the
// inverse of crop into the slot of tags[j].
void decode_landmark_row(const engine::HostTensor& output, size_t b, const uint32_t* tags,
                         size_t nr_tags, float k, const AffineTransform& crop, LandmarkMap& map);

// Row b of a Float32 output of at least rows rows of at least width values
// (the values after axis 0 form a row); else the run fails.
const float* output_row(const engine::HostTensor& output, size_t b, size_t rows, size_t width,
                        const char* name);

// The rotation (radians) of the crop's x axis in the image: the direction
// from the image points of crop pixels (0, 0) to (1, 0).
float crop_roll(const AffineTransform& crop);

// A crop side read from a model: 1 .. kMaxLandmarkInputSize, else refused.
int64_t checked_input_size(int32_t side, const char* driver);

class LandmarkDriver : public ModelDriver {
public:
    // One execution on the inputs as they stand: what a run costs beyond
    // its network (benchmarks).
    void run_network() { ModelDriver::run(); }

protected:
    LandmarkDriver(InputStream& stream, const char* class_name,
                   std::initializer_list<const char*> kinds)
            : ModelDriver(stream, class_name, kinds) {}
    // After a factory that read and checked the kind.
    LandmarkDriver(std::string kind, InputStream& stream) : ModelDriver(std::move(kind), stream) {}

    // Step 5 and 6 of the factory head: shared state state_index, the SDK
    // operator maker when use_sdk_operators is set.
    void load_landmark_network(InputStream& stream, LoadContext& context,
                               const DeviceOption& device, int state_index,
                               bool use_sdk_operators, bool single_face_mode);

    // Batched: input {n, C, S, S}, crop(face, face) for every face, one run,
    // decode(face, face). One at a time: input {1, C, S, S}, then per face
    // crop(face, 0), run, decode(face, 0). Nothing runs for no faces.
    void run_faces(size_t n, bool single_face_mode, const char* input_name,
                   const dnn::TensorShape& face_shape,
                   const std::function<void(size_t face, size_t slot)>& crop,
                   const std::function<void(size_t face, size_t row)>& decode);

    // The buffer of crop_face_into_batch.
    CropBuffer m_crop_buffer;
};

}  // namespace sdk
