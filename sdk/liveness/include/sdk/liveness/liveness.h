#pragma once
// The liveness contexts: depth, FMP (panorama), IDMix, IR and RGB-IR, each
// over one driver. They take no lock: a context serves one caller at a time
// (calls on one context must not overlap); distinct contexts are independent.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/liveness/fmp_liveness.h"
#include "sdk/liveness/liveness_classifier.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

class LivenessContext : public ContextBase {
public:
    const char* describe() override { return driver_name().c_str(); }

protected:
    // One model ("Error[6] unexpected number of models: "), the device, the
    // model's exact kind ("Error[5] " + prefix + "no driver available for "):
    // the model's stream, then positioned after the kind.
    InputStream& open_model(FileConfigReader& reader, const DeviceOption* option, const char* kind,
                            const char* prefix);
    virtual const std::string& driver_name() const = 0;

    DeviceOptionHolder m_device_option{true};
};

// The kinds with a flags entry.
class FlaggedLivenessContext : public LivenessContext {
public:
    virtual int result_flags() = 0;
};

// The kinds whose classify hands out LivenessResult records (FMP, IR).
class LivenessResultContext : public FlaggedLivenessContext {
public:
    // Status 0 and *result, or a refusal (10, 3) with *result untouched.
    virtual int classify(const LandmarkRecord* landmarks, ::Image* const* images, uint64_t count,
                         const LivenessResult** result) = 0;
};

// A classifier context's driver and its result array.
template <typename Base, typename Result>
class ClassifierLivenessContext : public Base {
protected:
    const std::string& driver_name() const override { return m_driver->name(); }

    std::unique_ptr<LivenessClassifierDriver> m_driver;
    std::vector<Result> m_results;
};

class DepthLivenessContext final : public ClassifierLivenessContext<LivenessContext, float> {
public:
    DepthLivenessContext(FileConfigReader& reader, const DeviceOption* option);
    int color_spaces() override { return 4; }
    int classify(const LandmarkRecord* landmark_maps, ::Image* const* images, uint64_t count,
                 const float** result);
};

class IdMixLivenessContext final
        : public ClassifierLivenessContext<FlaggedLivenessContext, float> {
public:
    IdMixLivenessContext(FileConfigReader& reader, const DeviceOption* option);
    int color_spaces() override { return 2; }
    int result_flags() override { return m_driver->result_flags(); }
    // 2 x count floats: score, 1 - score.
    int classify(const LandmarkRecord* landmarks, ::Image* const* ir_images,
                 ::Image* const* depth_images, uint64_t count, const float** result);
};

class IrLivenessContext final
        : public ClassifierLivenessContext<LivenessResultContext, LivenessResult> {
public:
    IrLivenessContext(FileConfigReader& reader, const IrLivenessOption* option);
    int color_spaces() override { return 2; }
    int result_flags() override { return m_driver->result_flags(); }
    int classify(const LandmarkRecord* landmarks, ::Image* const* images, uint64_t count,
                 const LivenessResult** result) override;
};

class RgbIrLivenessContext final
        : public ClassifierLivenessContext<FlaggedLivenessContext, LivenessResult> {
public:
    RgbIrLivenessContext(FileConfigReader& reader, const DeviceOption* option);
    int color_spaces() override { return 3; }
    int result_flags() override { return m_driver->result_flags(); }
    int classify(const LandmarkRecord* rgb_landmarks, ::Image* const* rgb_images,
                 const LandmarkRecord* ir_landmarks, ::Image* const* ir_images, uint64_t count,
                 const LivenessResult** result);
};

class FmpLivenessContext final : public LivenessResultContext {
public:
    FmpLivenessContext(FileConfigReader& reader, const DeviceOption* option);
    int color_spaces() override { return 2; }
    int result_flags() override { return m_driver->result_flags(); }
    int classify(const LandmarkRecord* landmarks, ::Image* const* images, uint64_t count,
                 const LivenessResult** result) override;

private:
    const std::string& driver_name() const override { return m_driver->name(); }

    std::unique_ptr<FmpLivenessDriver> m_driver;
};

}  // namespace sdk
