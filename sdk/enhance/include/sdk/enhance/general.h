#pragma once
// The General model: one image network with up to three float outputs,
// "pred", "glass" and "glare". The glare pipeline drives GeneralDriver
// directly, one driver per thread; the context wraps one behind
// VYN_General_predict.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

// No kind, no name: the stream is the network section alone. No lock of
// its own.
class GeneralDriver : public ModelDriver {
public:
    GeneralDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }

    // Modes 2 and 4: image holds rows x cols x channels floats and mask
    // rows x cols floats (null mask: the empty map, nothing runs); other
    // modes: bytes. Mode 0 needs "glass" and "glare", the others "pred".
    // rows, cols and channels must be positive with a product that fits
    // 32 bits (else Error[10]). The map holds the three names, null where
    // the network lacks the output; the buffers stay until the next run.
    virtual std::map<std::string, float*> run(const void* image, int rows, int cols,
                                              int channels, int mode, const float* mask);
    // Floats in the named buffer of the last run's map (0 for none).
    virtual uint64_t result_size(const std::string& name) const;

protected:
    // Stand-ins that override run (tests of the drivers' users) load nothing.
    GeneralDriver() : ModelDriver("GeneralDriver") {}

private:
    void feed(const void* image, int rows, int cols, int channels, int mode, const float* mask);

    std::map<std::string, std::vector<float>> m_results;
    std::map<std::string, std::shared_ptr<engine::HostTensor>> m_outputs;
};

// Outside ContextBase (no description, no colour spaces); counted live.
class GeneralContext final : public Releasable {
public:
    GeneralContext(FileConfigReader& reader, const DeviceOption* option);
    // Mode 0 fills result[0..2] ("pred", "glass", "glare"), the others
    // result[0]; mode 4 passes mask, the others none.
    void predict(const void* data, const float* mask, int rows, int cols, int channels,
                 float** result, int mode);

private:
    LiveContextToken m_token;
    std::unique_ptr<GeneralDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::mutex m_mutex;  // held for a whole predict
};

}  // namespace sdk
