/*
 * Runs three fixed-input networks through one shared base. Construction loads the network,
 * requires the input img and keeps the tensor bound to pred. Each run then copies the caller's
 * bytes into img, executes, and reads the answer from that bound tensor, so inputs must be filled
 * before run_for. Successive runs of a driver share that tensor, hence one thread at a time.
 */
#include "sdk/enhance/inpaint/drivers.h"

#include <cstring>
#include <string>

#include "sdk/log.h"

namespace sdk {

InpaintModelDriver::InpaintModelDriver(InputStream& stream, LoadContext& context,
                                       const DeviceOption& device, const char* class_name,
                                       const char* kind)
        : ModelDriver(stream, class_name, {kind}), m_class_name(class_name) {
    // The names img and pred are looked up in the loaded network, so loading comes first.
    load(stream, context, device);
    require_input("img");
    m_pred = bind_required_output("pred");
    compile();
}

void InpaintModelDriver::feed_image(const uint8_t* image, uint64_t rows, uint64_t cols,
                                    uint64_t channels) {
    engine::HostTensor& img = input("img", {1, rows, cols, channels});
    // One block copy: image must be tightly packed, without row padding; 224 x 224 x 3 reads
    // 150528 bytes.
    std::memcpy(img.ptr<uint8_t>(), image, rows * cols * channels);
}

const float* InpaintModelDriver::run_for(uint64_t count) {
    ModelDriver::run();
    const uint64_t n = m_pred->shape().total_nr_elems();
    // Guards the callers' fixed-length reads, up to 294912 floats for the transparency map; a
    // longer pred passes and its tail is ignored.
    if (n < count)
        sdk_fail(std::string(m_class_name) + ": the output pred holds " + std::to_string(n) + " floats, " +
                 std::to_string(count) + " needed");
    // Points into m_pred, so the callers copy their values out before returning.
    return m_pred->ptr<float>();
}

float DeglareDisDriver::run(const uint8_t* image) {
    feed_image(image, 224, 224, 3);
    return run_for(1)[0];
}

std::array<float, 4> DetectOCCDriver::run(const uint8_t* image, const float* landmarks) {
    feed_image(image, 112, 112, 1);
    std::memcpy(input("ldm", {1, 162}).ptr<float>(), landmarks, 162 * sizeof(float));
    const float* p = run_for(4);
    return {p[0], p[1], p[2], p[3]};
}

std::vector<float> DetectTransparencyDriver::run(const uint8_t* image) {
    feed_image(image, kRows, kCols, 3);
    const float* p = run_for(kRows * kCols);
    return std::vector<float>(p, p + kRows * kCols);
}

std::unique_ptr<DeglareDisDriver> make_deglare_dis_driver(InputStream& stream,
                                                          LoadContext& context,
                                                          const DeviceOption& device) {
    return std::make_unique<DeglareDisDriver>(stream, context, device);
}

std::unique_ptr<DetectOCCDriver> make_detect_occ_driver(InputStream& stream, LoadContext& context,
                                                        const DeviceOption& device) {
    return std::make_unique<DetectOCCDriver>(stream, context, device);
}

std::unique_ptr<DetectTransparencyDriver> make_detect_transparency_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device) {
    return std::make_unique<DetectTransparencyDriver>(stream, context, device);
}

}  // namespace sdk
