/*
 * Runs a single-model image network and hands back a view of its "pred" output with dimensions 1
 * to 3 of its shape. The C entry points build a BeautyContext from a file or from memory and reach
 * it again through context_entry. A prediction takes the context's lock, copies the image into a
 * packed buffer and lets BeautyDriver fill the input tensor, run and describe the output. The
 * result is kept in the context and its data pointer refers to the output tensor, so the caller
 * owns neither.
 */
#include "sdk/liveness/beauty.h"

#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/pack.h"
#include "sdk/model/load_context.h"

namespace sdk {

BeautyDriver::BeautyDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
        : ModelDriver("BeautyDriver") {
    load(stream, context, device);
    // On OpenCL the options go in after load(), which supplies the graph, and before compile(), so
    // that the graph is compiled with them in force.
    if (device.device_type == VYN_DEVICE_OPENCL) {
        auto& options = m_network.graph->options();
        options.comp_node_seq_record_level = 1;
        options.mem_plan_optimization = true;
        options.static_mem_optimization = true;
    }
    m_pred = bind_output("pred");
    compile();
}

BeautyResult BeautyDriver::predict(const ImageBuffer<uint8_t>& in) {
    engine::HostTensor& data = input("data", {1, in.channels, in.rows, in.cols});
    image_to_chw_tensor(in, data.batch_view(0), 0, 0);
    run();
    BeautyResult r;
    r.dim1 = m_pred->shape(1);
    r.dim2 = m_pred->shape(2);
    r.dim3 = m_pred->shape(3);
    // No values are copied: the pointer aims at the output tensor's own memory, which a later run
    // may overwrite.
    r.data = m_pred->ptr<uint8_t>();
    return r;
}

void BeautyDriver::warm_up(uint64_t height, uint64_t width, uint64_t channels) {
    engine::HostTensor& data = input("data", {1, height, width, channels});
    std::memset(data.raw_ptr(), 0, data.layout().span().dist_byte());
    run();
}

BeautyContext::BeautyContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "BeautyContext");
    m_device_option = hold_device_option(option);
    InputStream& config = *reader.config_stream();
    // The config stream is sequential, so these two words have to be read in this order, and
    // before the driver is made from the same reader.
    m_gray_flag = read_value<int32_t>(config);
    m_second_word = read_value<int32_t>(config);
    m_kind = reader.kind();
    m_driver = make_model_driver<BeautyDriver>(reader, m_device_option);
}

const BeautyResult& BeautyContext::predict(const Image& image) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The stride is exactly width * channels, so rows lie back to back: 640 pixels of 3 channels
    // take 1920 bytes.
    ImageBuffer<uint8_t> in(image.height(), image.width(), channels(), image.width() * channels());
    image.copy_to(m_gray_flag, in);
    m_result = m_driver->predict(in);
    return m_result;
}

void BeautyContext::warm_up(uint64_t height, uint64_t width) {
    m_driver->warm_up(height, width, channels());
}

}  // namespace sdk

using BeautyFamily = sdk::DeviceOptionFamily<sdk::BeautyContext>;

int VYN_make_beauty_context_from_file(const char* config_path, const DeviceOption* option,
                                      void** ctx) {
    return sdk::ContextMaker<BeautyFamily>::from_file(config_path, option, ctx);
}

int VYN_make_beauty_context_from_memory(const void* config_data, const DeviceOption* option,
                                        void** ctx) {
    return sdk::ContextMaker<BeautyFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_beauty(void* ctx, Image* image, const BeautyResult** result) {
    return sdk::context_entry<sdk::BeautyContext>(ctx, {{image, "image"}, {result, "result"}},
                                                  [&](sdk::BeautyContext& c) {
                                                      // A handle that image_as cannot resolve ends the
                                                      // call here, before *result is written.
                                                      const sdk::Image* im = sdk::image_as(image);
                                                      if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
                                                      *result = &c.predict(*im);
                                                      return int(VYN_STATUS_OK);
                                                  });
}

int VYN_beauty_model_warmup(void* ctx, uint64_t height, uint64_t width) {
    return sdk::context_entry<sdk::BeautyContext>(ctx, {}, [&](sdk::BeautyContext& c) {
        c.warm_up(height, width);
        return int(VYN_STATUS_OK);
    });
}
