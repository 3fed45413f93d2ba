// The eye-gaze context and its entries.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/attribute/gaze_driver.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/model/stream.h"

namespace sdk {

namespace {

// Holds one gaze network and the result of its last prediction. Callers get a pointer into the
// context, so they must be done with a result before the next predict on the same context.
class EyeGazeContext final : public ContextBase {
public:
    EyeGazeContext(FileConfigReader& reader, const DeviceOption* option) : m_device(true) {
        check_single_model(reader, "EyeGazeContext");
        m_device = hold_device_option(option);
        m_description = reader.kind();
        m_driver = make_model_driver<EyeGazeDriver>(reader, m_device);
        InputStream& config = *reader.config_stream();
        // Four integers are read from the config in this order: height, width, colour space and
        // output index.
        m_input_height = checked_input_size(read_value<int32_t>(config), "EyeGazeContext");
        m_input_width = checked_input_size(read_value<int32_t>(config), "EyeGazeContext");
        m_color_space = read_value<int32_t>(config);
        m_output_index = read_value<int32_t>(config);
        // the planes a caller can prepare
        if (m_color_space != 0 && m_color_space != 1)
            sdk_fail("EyeGazeContext: colour space " + std::to_string(m_color_space) +
                     " is neither 0 nor 1");
        // The driver learns its input shape from the config, not from its own model, so this must
        // precede a prediction or warm-up.
        m_driver->configure(m_input_height, m_input_width, m_color_space, m_output_index);
    }

    const char* describe() override { return m_description.c_str(); }
    // The answer is a set of plane bits and not the colour space number itself: colour space 0
    // gives 2 and 1 gives 1.
    int color_spaces() override { return m_color_space == 0 ? 2 : 1; }

    const GazeResult* predict(const Image& image, float headpose0, float headpose1, bool nhwc) {
        // Guards m_values and m_result while they are rewritten. The lock ends on return and does
        // not cover the caller's reading of the result.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The row is emptied first so that its size afterwards reflects this run alone, which the
        // index check depends on.
        m_values.clear();
        if (nhwc)
            m_driver->run_nhwc(image, m_values, headpose0, headpose1);
        else
            m_driver->run(image, m_values, headpose0, headpose1);
        // both gaze values lie in the row
        if (m_output_index < 0 || uint64_t(m_output_index) + 1 >= m_values.size())
            sdk_fail("EyeGazeContext: output index " + std::to_string(m_output_index) +
                     " leaves no two values in an output row of " +
                     std::to_string(m_values.size()));
        // The check above can come only after the run, when the row length is known. With index 3
        // a row of 5 passes and yields values 3 and 4; index 4 would fail, having no second value.
        const size_t k = size_t(m_output_index);
        // The result points into m_values and also carries copies of the two gaze values, so the
        // vector must stay unchanged while the full row is in use.
        m_result = {m_values.data(), m_output_index, {m_values[k], m_values[k + 1]}};
        return &m_result;
    }

    void warm_up() { m_driver->warm_up(); }

    // Returns a copy of settings fixed at construction, so it needs no lock.
    GazeInfo info() {
        GazeInfo g{};
        g.input_height = m_input_height;
        g.input_width = m_input_width;
        g.color_spaces = color_spaces();
        return g;
    }

private:
    // the pair goes back to the pool after the driver
    DeviceOptionHolder m_device;
    std::unique_ptr<EyeGazeDriver> m_driver;
    std::mutex m_mutex;
    std::string m_description;
    int64_t m_input_height = 0, m_input_width = 0;
    int32_t m_color_space = 0;
    int64_t m_output_index = 0;
    std::vector<float> m_values;
    GazeResult m_result{};
};

using GazeMaker = ContextMaker<DeviceOptionFamily<EyeGazeContext>>;

// Shared body of both predict entries; nhwc alone decides which driver call is used.
int predict_gaze(void* ctx, const ::Image* image, float headpose0, float headpose1,
                 const GazeResult** result, bool nhwc) {
    return context_entry<EyeGazeContext>(ctx, {{image, "image"}, {result, "result"}},
                                         [&](EyeGazeContext& c) {
                                             const Image* img = image_of(image);
                                             *result = c.predict(*img, headpose0, headpose1, nhwc);
                                             return int(VYN_STATUS_OK);
                                         });
}

}  // namespace

}  // namespace sdk

int VYN_make_gaze_context_from_file(const char* config_path, const DeviceOption* device,
                                    void** ctx) {
    return sdk::GazeMaker::from_file(config_path, device, ctx);
}
int VYN_make_gaze_context_from_memory(const void* config_data, const DeviceOption* device,
                                      void** ctx) {
    return sdk::GazeMaker::from_memory(config_data, device, ctx);
}
// Runs the driver's default path; the nhwc entry below differs just in the flag.
int VYN_predict_gaze(void* ctx, const Image* image, float headpose0, float headpose1,
                     const GazeResult** result) {
    return sdk::predict_gaze(ctx, image, headpose0, headpose1, result, false);
}
int VYN_predict_gaze_nhwc(void* ctx, const Image* image, float headpose0, float headpose1,
                          const GazeResult** result) {
    return sdk::predict_gaze(ctx, image, headpose0, headpose1, result, true);
}
// There are no pointer arguments to name besides the context, hence the empty list.
int VYN_gaze_warm_up(void* ctx) {
    return sdk::context_entry<sdk::EyeGazeContext>(ctx, {}, [](sdk::EyeGazeContext& c) {
        c.warm_up();
        return int(VYN_STATUS_OK);
    });
}
int VYN_get_gaze_info(void* ctx, GazeInfo* info) {
    return sdk::context_entry<sdk::EyeGazeContext>(ctx, {{info, "info"}},
                                                   [&](sdk::EyeGazeContext& c) {
                                                       *info = c.info();
                                                       return int(VYN_STATUS_OK);
                                                   });
}
