#pragma once
// The optical-flow family: caller-prepared floats of the pack's input
// dimensions through one model, as a graph ("tqr") or an extern-C operator,
// and its floats back with the pack's output dimensions. The context is
// outside ContextBase: no description.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/extern_c_loader.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

// A dimensions text cut at every "x", empty pieces dropped, each piece read
// as a leading decimal integer (0 without digits).
std::vector<int64_t> split_dims(const std::string& text);

class OpticalFlowDriver final : public ModelDriver {
public:
    OpticalFlowDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 0; }

    bool is_ready() const { return m_ready; }
    // The floats of a run on input.size floats (the input dimensions'
    // product), at least the output dimensions' product of them; null when
    // not ready.
    const float* run(const FlowInput& input);
    void input_dims(int64_t* d0, int64_t* d1, int64_t* d2) const;
    void output_dims(int64_t* o0, int64_t* o1, int64_t* o2) const;
    uint64_t input_count() const { return m_input_count; }

private:
    const float* run_extern_c(const FlowInput& input);
    void check_output(const engine::HostTensor& out) const;

    std::string m_device_word;
    int64_t m_in[3] = {}, m_out[3] = {};
    uint64_t m_input_count = 0, m_output_count = 0;
    bool m_ready = false;
    std::unique_ptr<ExternCOprDescHolder> m_opr;
    std::shared_ptr<engine::HostTensor> m_output;
};

// Counted as a live context.
class OpticalFlowContext final : public Releasable {
public:
    OpticalFlowContext(FileConfigReader& reader, const DeviceOption* option);

    bool is_ready() const { return m_driver->is_ready(); }
    void describe(int64_t* d0, int64_t* d1, int64_t* d2);
    // 10 (and the Error[10] line) for input of another size.
    int predict(const FlowInput& input, FlowResult& result);

private:
    LiveContextToken m_token;
    std::unique_ptr<OpticalFlowDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::mutex m_mutex;  // held by describe and predict
};

}  // namespace sdk
