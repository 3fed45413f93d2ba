/*
 * Runs one network on a single raw image and hands its named float outputs to C callers. A predict
 * call goes through context_entry to the context, which holds its mutex while the driver copies
 * the image in, executes the network and copies the outputs into m_results. The caller gets
 * pointers into those buffers, not copies, so a later predict on the same context overwrites what
 * they show. The mode decides the element type of the input, whether a mask is fed, and how many
 * result slots are written.
 */
#include "sdk/enhance/general.h"

#include <cstring>
#include <limits>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/log.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {
// The order is part of the interface: predict fills result[k] from entry k, so pred has to stay
// first for the modes that return a single slot.
const char* const kOutputNames[] = {"pred", "glass", "glare"};

bool float_mode(int mode) { return mode == 2 || mode == 4; }
}  // namespace

GeneralDriver::GeneralDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
        : ModelDriver("GeneralDriver") {
    load(stream, context, device);
    require_input("img");
    // An output the network lacks is left out of m_outputs without an error, because which ones
    // are needed depends on the mode and run checks that.
    for (const char* name : kOutputNames)
        if (has_output(name)) m_outputs[name] = bind_output(name);
    compile();
}

void GeneralDriver::feed(const void* image, int rows, int cols, int channels, int mode,
                         const float* mask) {
    uint64_t count = 0;
    // The sign tests come first, since a negative int cast to uint64_t would turn into a huge
    // size. The limit is on elements, not bytes: 1080 x 1920 x 3 gives 6220800, and in a float
    // mode four times as many bytes are copied.
    if (rows <= 0 || cols <= 0 || channels <= 0 ||
        !checked_product({uint64_t(rows), uint64_t(cols), uint64_t(channels)}, count) ||
        count > uint64_t(std::numeric_limits<int32_t>::max()))
        sdk_error(10, "GeneralDriver: bad image size " + std::to_string(rows) + " x " +
                              std::to_string(cols) + " x " + std::to_string(channels));
    const uint64_t r = uint64_t(rows), c = uint64_t(cols);
    engine::HostTensor& img = input("img", {1, r, c, uint64_t(channels)});
    if (!float_mode(mode)) {
        std::memcpy(img.ptr<uint8_t>(), image, count);
        return;
    }
    std::memcpy(img.ptr<float>(), image, count * sizeof(float));
    // The mask holds one float per pixel whatever the channel count, and run has already turned
    // away a null one.
    std::memcpy(input("mask", {1, r, c, 1}).ptr<float>(), mask, r * c * sizeof(float));
}

std::map<std::string, float*> GeneralDriver::run(const void* image, int rows, int cols,
                                                 int channels, int mode, const float* mask) {
    std::map<std::string, float*> out;
    // Without a mask a float mode ends here with an empty map, before the network runs, and
    // predict then stores null in the slot.
    if (float_mode(mode) && !mask) return out;
    // the outputs the mode waits on
    if (mode == 0 ? !m_outputs.count("glass") || !m_outputs.count("glare")
                  : !m_outputs.count("pred"))
        sdk_fail(mode == 0 ? "GeneralDriver: mode 0 needs the outputs glass and glare"
                           : "GeneralDriver: the network has no output pred");
    feed(image, rows, cols, channels, mode, mask);
    ModelDriver::run();
    for (const char* name : kOutputNames) {
        auto it = m_outputs.find(name);
        if (it == m_outputs.end()) {
            // Only an output the mode does not need gets here, such as pred in mode 0.
            out[name] = nullptr;
            continue;
        }
        const engine::HostTensor& t = *it->second;
        const uint64_t n = t.shape().total_nr_elems();
        std::vector<float>& buffer = m_results[name];
        // The buffer for a name is reused between runs, and a resize may move it, so pointers from
        // an earlier run must not be kept.
        buffer.resize(n);
        if (n) std::memcpy(buffer.data(), t.ptr<float>(), n * sizeof(float));
        out[name] = buffer.data();
    }
    return out;
}

uint64_t GeneralDriver::result_size(const std::string& name) const {
    auto it = m_results.find(name);
    return it == m_results.end() ? 0 : it->second.size();
}

GeneralContext::GeneralContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "GeneralContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<GeneralDriver>(reader, m_device_option);
}

void GeneralContext::predict(const void* data, const float* mask, int rows, int cols,
                             int channels, float** result, int mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, float*> out =
            m_driver->run(data, rows, cols, channels, mode, mode == 4 ? mask : nullptr);
    // The caller's result array needs room for three pointers in mode 0 and for one otherwise.
    const int slots = mode == 0 ? 3 : 1;
    for (int k = 0; k < slots; ++k) {
        auto it = out.find(kOutputNames[k]);
        result[k] = it == out.end() ? nullptr : it->second;
    }
}

}  // namespace sdk

namespace {
using GeneralFamily = sdk::DeviceOptionFamily<sdk::GeneralContext>;
}  // namespace

int VYN_make_General_context_from_file(const char* config_path, const DeviceOption* option,
                                       void** ctx) {
    return sdk::ContextMaker<GeneralFamily>::from_file(config_path, option, ctx);
}

int VYN_make_General_context_from_memory(const void* config_data, const DeviceOption* option,
                                         void** ctx) {
    return sdk::ContextMaker<GeneralFamily>::from_memory(config_data, option, ctx);
}

int VYN_General_predict(void* ctx, const GeneralInput* input, float** result, int mode) {
    return sdk::context_entry<sdk::GeneralContext>(
            ctx, {{input, "input"}, {result, "result"}}, [&](sdk::GeneralContext& c) {
                // data is a field of input, so it can only be tested once input itself is known to
                // be there. A null mask is let through, as run deals with it.
                if (!input->data) return sdk::null_argument("data");
                c.predict(input->data, input->mask, input->rows, input->cols, input->channels,
                          result, mode);
                return int(VYN_STATUS_OK);
            });
}
