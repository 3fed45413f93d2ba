/*
 * Feeds one picture and two head-pose numbers to a network and returns the first row of its output
 * as floats. The constructor loads the graph, checks its names and compiles it; configure then
 * gives the input size and colour space that run_on and warm_up read when they shape the input.
 * run and run_nhwc both go through run_on and differ in the axis order of the data tensor.
 */
#include "sdk/attribute/gaze_driver.h"

#include <string>

#include "sdk/image/image.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

EyeGazeDriver::EyeGazeDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
    : ModelDriver("EyeGazeDriver") {
    load(stream, context, device);
    require_input("data");
    m_pred = bind_required_output("pred");
    // These options are set between load, which brings the graph, and compile(), because changing
    // them afterwards would not reach the compiled graph.
    if (device.device_type == VYN_DEVICE_OPENCL) {
        auto& options = m_network.graph->options();
        options.comp_node_seq_record_level = 1;
        options.mem_plan_optimization = true;
        options.static_mem_optimization = true;
    }
    compile();
}

void EyeGazeDriver::configure(int64_t input_height, int64_t input_width, int32_t color_space,
                              int64_t output_index) {
    m_input_height = input_height;
    m_input_width = input_width;
    m_color_space = color_space;
    m_output_index = output_index;
}

void EyeGazeDriver::run_on(const Image& image, std::vector<float>& values, float headpose0,
                           float headpose1, bool nhwc) {
    const size_t c = channels(), h = size_t(m_input_height), w = size_t(m_input_width);
    // The converted copy keeps the picture's own size and packs its rows without padding: 64
    // pixels of 3 channels take 192 bytes.
    ImageBuffer<uint8_t> buffer(image.height(), image.width(), c, image.width() * c);
    image.copy_to(m_color_space, buffer);
    if (nhwc) {
        image_to_hwc_tensor(buffer, input("data", {1, h, w, c}).batch_view(0), 0, 0);
    } else {
        image_to_chw_tensor(buffer, input("data", {1, c, h, w}).batch_view(0), 0, 0);
    }
    // The planar path always asks for headpose, while an NHWC network may do without it and is
    // looked up first.
    if (!nhwc || m_network.tensor_map.count("headpose")) {
        engine::HostTensor& pose = input("headpose");
        // Type and size are checked before the raw writes below, which would otherwise run past a
        // shorter tensor.
        if (pose.dtype() != dnn::dtype::Float32() || pose.shape().total_nr_elems() < 2)
            sdk_fail("the network input headpose " + pose.shape().to_string() +
                     " holds no two Float32 values");
        pose.ptr<float>()[0] = headpose0;
        pose.ptr<float>()[1] = headpose1;
    }
    ModelDriver::run();
    const dnn::TensorShape& shape = m_pred->shape();
    if (shape.ndim < 2 || m_pred->dtype() != dnn::dtype::Float32())
        sdk_fail("the network output pred " + shape.to_string() + " has no rows of Float32");
    const float* row = m_pred->ptr<float>();
    // Of an output shaped {1, 7} this copies 7 values.
    values.assign(row, row + shape[1]);
}

void EyeGazeDriver::run(const Image& image, std::vector<float>& values, float headpose0,
                        float headpose1) {
    run_on(image, values, headpose0, headpose1, false);
}

void EyeGazeDriver::run_nhwc(const Image& image, std::vector<float>& values, float headpose0,
                             float headpose1) {
    run_on(image, values, headpose0, headpose1, true);
}

void EyeGazeDriver::warm_up() {
    const size_t c = channels(), h = size_t(m_input_height), w = size_t(m_input_width);
    // Shapes alone are set here, in the planar order that run uses.
    input("data", {1, c, h, w});
    input("headpose", {1, 2});
    ModelDriver::run();
}

}  // namespace sdk
