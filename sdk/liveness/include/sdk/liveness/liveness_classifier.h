#pragma once
// The classifier driver of the depth, IDMix, IR and RGB-IR liveness
// contexts: named image planes and contour landmarks of a batch of faces in,
// one score per face out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "vynbase_fd.h"

namespace sdk {

struct LivenessInputImage {
    std::string name;    // of the network input
    const Image* image;  // not owned
    int color_space;     // Image::BGR, GRAY or DEPTH
};

struct LivenessInputLandmarks {
    std::string name;
    LandmarkRecord record;
};

// One list per face, every face's in the same order; names come from face 0.
using LivenessImageLists = std::vector<std::vector<LivenessInputImage>>;
using LivenessLandmarkLists = std::vector<std::vector<LivenessInputLandmarks>>;

// Whether every face's image of every input has face 0's size (a depth input
// also a one-channel plane of that size): what the batch's tensors are shaped
// from. An image without the depth plane logs its own "no depth data".
bool uniform_liveness_batch(const LivenessImageLists& images);

// The fixed load shapes: "data" {1, height, width, 1}, "landmark" {1, 81, 2},
// any other name one axis of size 0.
dnn::TensorShape liveness_input_shape(const std::string& name, uint64_t height, uint64_t width);

class LivenessClassifierDriver final : public ModelDriver {
public:
    // The stream is positioned after the model kind.
    LivenessClassifierDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                             uint64_t input_height, uint64_t input_width, bool fixed_input_shape,
                             std::string output_name);
    const std::string& name() const override { return m_name; }
    int color_spaces() const override { return 2; }
    int result_flags() const { return 0; }

    // One score per face: the first value of the output's row i.
    std::vector<float> run(const LivenessImageLists& images, const LivenessLandmarkLists& landmarks);

private:
    void write_images(const LivenessImageLists& images);
    void write_landmarks(const LivenessLandmarkLists& landmarks);

    int32_t m_header_word = 0;
    std::string m_name;
    std::shared_ptr<engine::HostTensor> m_output;
    std::vector<float> m_results;
    std::string m_output_name;
};

}  // namespace sdk
