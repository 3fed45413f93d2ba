/*
 * Runs a network on an aligned grey face crop and returns its "pred" values together with the
 * transform used for the crop. The driver warps the image straight into the input tensor, executes
 * the network and appends the six matrix entries. The context stores that vector under a mutex and
 * hands out a pointer and a count, which the next predict on the same context replaces.
 */
#include "sdk/liveness/nnp.h"

#include <cmath>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/landmark.h"
#include "sdk/image/ops.h"
#include "sdk/log.h"

namespace sdk {

std::vector<float> pred_values(const engine::HostTensor& pred) {
    // An output of shape {1, 10} gives 10 values; the test below stops a layout whose later axes
    // leave fewer elements than that.
    const size_t n = pred.shape(0) * pred.shape(1);
    if (n > pred.layout().total_nr_elems())
        sdk_fail("NNPDriver: the output \"pred\" holds fewer values than its first two axes");
    const float* values = pred.ptr<float>();
    return std::vector<float>(values, values + n);
}

NNPDriver::NNPDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
        : ModelDriver("NNPDriver") {
    m_pred = load_with_output(stream, context, device, "pred");
}

std::vector<float> NNPDriver::run(const Image& image, const LandmarkRecord& landmarks) {
    engine::HostTensor& data = input("data", {1, kNnpSide, kNnpSide, 1});
    // Wraps the tensor's own memory, so the warp below writes the network input without a further
    // copy.
    auto crop = ImageBuffer<uint8_t>::wrap(data.batch_view(0).ptr<uint8_t>(), kNnpSide, kNnpSide, 1);
    const AffineTransform unit = align_to_mean_shape(landmark_map_of(landmarks));
    // Every entry of the alignment is multiplied by the side, taking unit coordinates to pixels: a
    // tx of 0.5 lands at half of kNnpSide.
    const float scale = float(kNnpSide);
    const float m[6] = {unit.a * scale, unit.b * scale, unit.tx * scale,
                        unit.c * scale, unit.d * scale, unit.ty * scale};
    // One infinite or NaN entry stops the call before the warp uses it.
    for (float v : m)
        if (!std::isfinite(v)) sdk_error(10, "NNPDriver: the landmarks give no alignment");
    image.warp_affine_to(m, Image::GRAY, crop, kLinear);
    ModelDriver::run();
    std::vector<float> out = pred_values(*m_pred);
    // The last six values are always the matrix, row by row, so a caller finds the predictions in
    // the first count - 6 items.
    out.insert(out.end(), m, m + 6);
    return out;
}

NNPContext::NNPContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "NNPContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<NNPDriver>(reader, m_device_option);
}

void NNPContext::predict(const Image& image, const LandmarkRecord& landmarks, ResultList& result) {
    // Guards the run and the change of m_result; callers sharing a context must finish reading the
    // items before another predict starts.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = m_driver->run(image, landmarks);
    result.items = m_result.data();
    result.count = m_result.size();
}

}  // namespace sdk

using NNPFamily = sdk::DeviceOptionFamily<sdk::NNPContext>;

int VYN_make_nnp_context_from_file(const char* config_path, const DeviceOption* option,
                                   void** ctx) {
    return sdk::ContextMaker<NNPFamily>::from_file(config_path, option, ctx);
}

int VYN_make_nnp_context_from_memory(const void* config_data, const DeviceOption* option,
                                     void** ctx) {
    return sdk::ContextMaker<NNPFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_nnp(void* ctx, const Image* image, const LandmarkRecord* landmarks,
                    ResultList* result) {
    return sdk::context_entry<sdk::NNPContext>(
            ctx, {{image, "image"}, {landmarks, "landmarks"}, {result, "result"}},
            [&](sdk::NNPContext& c) {
                c.predict(*sdk::image_of(image), *landmarks, *result);
                return int(VYN_STATUS_OK);
            });
}
