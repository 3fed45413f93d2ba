/*
 * Runs a segmentation model over one image and hands back a byte mask, behind three exported
 * entries. The makers build a context from a config file or memory, and the context owns the
 * device option and the driver. A predict call checks its handles, takes the context's lock, lets
 * the driver write the image into the input tensor and run, then fills the result. The result's
 * mask points into the driver's output tensor, so it depends on the context and on later runs.
 */
#include "sdk/liveness/scene_segment.h"

#include <chrono>
#include <iostream>
#include <string>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/model/load_context.h"

namespace sdk {

namespace {

using Clock = std::chrono::steady_clock;

void print_time(const char* what, Clock::time_point from, Clock::time_point to) {
    // Nanoseconds go to seconds and then to milliseconds: 2500000 ns gives 0.0025 s and prints as
    // 2.5 ms.
    double ns = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
    std::cout << what << " TIME COST: " << ns / 1e9 * 1000 << " ms." << std::endl;
}

}  // namespace

SceneSegmentationDriver::SceneSegmentationDriver(InputStream& stream, LoadContext& context,
                                                 const DeviceOption& device)
        : ModelDriver("SceneSegmentationDriver") {
    // The string's value is dropped; reading it moves the stream on to the network that the next
    // line loads.
    read_string(stream);
    m_prob = load_with_output(stream, context, device, "prob");
}

const uint8_t* SceneSegmentationDriver::run(const Image& image) {
    Clock::time_point start = Clock::now();
    size_t h = image.height(), w = image.width();
    // The input is shaped anew for the image, channel last, so the BGR pixels can be written
    // straight into the tensor.
    engine::HostTensor& data = input("data", {1, h, w, 3});
    image.copy_to(Image::BGR,
                  ImageBuffer<uint8_t>::wrap(data.batch_view(0).ptr<uint8_t>(), h, w, 3));
    Clock::time_point converted = Clock::now();
    print_time("TOBGR", start, converted);
    ModelDriver::run();
    print_time("RUN MODEL", converted, Clock::now());
    const uint8_t* mask = m_prob->ptr<uint8_t>();
    // the mask is read as height x width bytes
    size_t elems = m_prob->layout().total_nr_elems();
    // A larger output passes: a 480 x 640 image needs at least 307200 values, and the caller is
    // told of no others.
    if (elems < h * w)
        sdk_fail("SceneSegmentationDriver: a mask of " + std::to_string(elems) +
                 " values for an image of " + std::to_string(h) + " x " + std::to_string(w));
    return mask;
}

SceneSegmentationContext::SceneSegmentationContext(FileConfigReader& reader,
                                                   const DeviceOption* option) {
    check_single_model(reader, "SceneSegmentationContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<SceneSegmentationDriver>(reader, m_device_option);
}

void SceneSegmentationContext::predict(const Image& image, SceneSegmentResult& result) {
    // The driver's tensors are shared by all calls on this context, so the lock spans both the run
    // and the filling of the result.
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t* mask = m_driver->run(image);
    result.mask = mask;
    result.height = image.height();
    result.width = image.width();
}

}  // namespace sdk

using SceneSegmentFamily = sdk::DeviceOptionFamily<sdk::SceneSegmentationContext>;

int VYN_make_scene_segment_context_from_file(const char* config_path, const DeviceOption* option,
                                             void** ctx) {
    return sdk::ContextMaker<SceneSegmentFamily>::from_file(config_path, option, ctx);
}

int VYN_make_scene_segment_context_from_memory(const void* config_data, const DeviceOption* option,
                                               void** ctx) {
    return sdk::ContextMaker<SceneSegmentFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_scene_segment(void* ctx, const Image* image, SceneSegmentResult* result) {
    return sdk::context_entry<sdk::SceneSegmentationContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::SceneSegmentationContext& c) {
                // A handle that is no image ends here, before the model runs or the result is
                // written.
                const sdk::Image* im = sdk::image_as(image);
                if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
                c.predict(*im, *result);
                return int(VYN_STATUS_OK);
            });
}
