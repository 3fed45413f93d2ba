/*
 * Runs a detection model on the grey version of an image and copies a fixed number of its floats
 * into the caller's array. The driver reads its input size from the stream, loads the graph and
 * warms it up once; each call then fills the same input tensor again. The context's mutex covers
 * the whole call, since that tensor and the output are shared. The caller receives copies, so a
 * later call does not change an earlier result.
 */
#include "sdk/liveness/qrcode.h"

#include <string>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/ops.h"
#include "sdk/model/load_context.h"

namespace sdk {

namespace {
// An input side the tensor and the warm-up can be made of.
constexpr int32_t kMaxInputSide = 1 << 15;
}  // namespace

QRCodeDetectDriver::QRCodeDetectDriver(InputStream& stream, LoadContext& context,
                                       const DeviceOption& device)
        : ModelDriver("QRCodeDetectDriver") {
    m_height = read_value<int32_t>(stream);
    m_width = read_value<int32_t>(stream);
    // Tested while still signed, as a negative side would become huge in the casts to size_t
    // below. A side of 32768 passes and 32769 fails, so a tensor has at most 2^30 elements.
    if (m_height <= 0 || m_width <= 0 || m_height > kMaxInputSide || m_width > kMaxInputSide)
        sdk_fail("QRCodeDetectDriver: bad input size " + std::to_string(m_height) + " x " +
                 std::to_string(m_width));
    m_prob = load_with_output(stream, context, device, "prob");
    // The channel comes last here; run() asks for the same shape.
    ModelDriver::warm_up("data", {1, size_t(m_height), size_t(m_width), 1});
}

std::vector<float> QRCodeDetectDriver::run(const Image& image) {
    size_t h = size_t(m_height), w = size_t(m_width);
    engine::HostTensor& data = input("data", {1, h, w, 1});
    auto in = ImageBuffer<uint8_t>::wrap(data.batch_view(0).ptr<uint8_t>(), h, w, 1);
    // Made at the image's own size, because the scaling is left to the resize that follows.
    ImageBuffer<uint8_t> gray(image.height(), image.width(), 1, image.width());
    image.copy_to(Image::GRAY, gray);
    resize_image<uint8_t>(gray, in, kLinear);
    ModelDriver::run();
    // Needs an output of at least two dimensions: 1 x 5 gives five values.
    size_t n = m_prob->shape(0) * m_prob->shape(1);
    const float* values = m_prob->ptr<float>();
    // Copied, as the tensor is written again by the next run.
    return std::vector<float>(values, values + n);
}

QRCodeDetectContext::QRCodeDetectContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "QRCodeDetectContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<QRCodeDetectDriver>(reader, m_device_option);
}

// Values beyond kQrCodeValues are ignored, and the size is checked before the first write to
// result.
void QRCodeDetectContext::detect(const Image& image, float result[kQrCodeValues]) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<float> values = m_driver->run(image);
    // a model of fewer values would be read past its end
    if (values.size() < kQrCodeValues)
        sdk_fail("QRCodeDetectContext: the model gives " + std::to_string(values.size()) +
                 " values, " + std::to_string(kQrCodeValues) + " are read");
    for (size_t i = 0; i < kQrCodeValues; ++i) result[i] = values[i];
}

}  // namespace sdk

using QRCodeFamily = sdk::DeviceOptionFamily<sdk::QRCodeDetectContext>;

int VYN_make_qrcode_context_from_file(const char* config_path, const DeviceOption* option,
                                      void** ctx) {
    return sdk::ContextMaker<QRCodeFamily>::from_file(config_path, option, ctx);
}

int VYN_make_qrcode_context_from_memory(const void* config_data, const DeviceOption* option,
                                        void** ctx) {
    return sdk::ContextMaker<QRCodeFamily>::from_memory(config_data, option, ctx);
}

int VYN_detect_qrcode(void* ctx, const Image* image, float result[5]) {
    // The array parameter is only a pointer and carries no length: the caller must provide room
    // for kQrCodeValues floats.
    auto detect = [&](sdk::QRCodeDetectContext& c) {
        const sdk::Image* im = sdk::image_as(image);
        if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
        c.detect(*im, result);
        return int(VYN_STATUS_OK);
    };
    return sdk::context_entry<sdk::QRCodeDetectContext>(
            ctx, {{image, "image"}, {result, "result"}}, detect);
}
