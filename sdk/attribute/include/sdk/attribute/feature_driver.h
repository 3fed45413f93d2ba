#pragma once
// The feature drivers: the feature network of the feature context, its face
// crops and what the model says about scoring. "feat/feature", "/2" and "/3"
// (FeatureDriver: one crop per input spec) and "feat/feature/4"
// (LandmarkFeatureDriver: a five-point crop and the 81 landmarks as given).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/attribute/l2_sigmoid.h"
#include "sdk/image/landmark.h"
#include "sdk/model/driver.h"
#include "vynbase_fd.h"

namespace sdk {

struct FeatureInputSpec {
    std::string name;
    int32_t color_space = 1;  // 0 BGR, 1 gray
    int32_t alignment = 0;    // 0 two points, 1 five points (set 0)
    int32_t center_tag0 = 0;
    int32_t center_tag1 = 0;
    float crop_size = 1.f;
    bool mirror = false;
    int64_t height = 0;
    int64_t width = 0;
};

class FeatureDriverBase : public ModelDriver {
public:
    using Feature = std::vector<float>;

    // Both kinds take the BGR plane.
    int color_spaces() const override { return 2; }
    // One feature per face, in order: the "feat" row of the face (its second
    // axis long). Not re-entrant.
    virtual std::vector<Feature> run(const std::vector<LandmarkInput>& faces) = 0;
    // Whether a crop reads the BGR plane (a mirror image then needs one).
    virtual bool reads_bgr() const = 0;
    // A new comparator with this model's constants.
    std::unique_ptr<L2Sigmoid> make_comparator() const;
    FeatureThresholds thresholds() const { return m_thresholds; }

protected:
    FeatureDriverBase(std::string kind, InputStream& stream);
    // Slope, bias, model_param (when has_param) and the thresholds.
    void read_scoring(InputStream& stream, bool has_param);
    // The load (with the SDK's quantized value reader when asked), the graph
    // options, "feat" bound and compiled. Returns the warm-up batch.
    size_t load_feature_network(InputStream& stream, LoadContext& context,
                                const DeviceOption& device, bool allow_sdk_graph,
                                bool use_quantized_values, bool opencl_options);
    // Face i's feature for n faces.
    std::vector<Feature> decode(size_t n) const;

private:
    std::shared_ptr<engine::HostTensor> m_feat;
    float m_sigmoid_slope = 0.f;
    float m_sigmoid_bias = 0.f;
    int64_t m_model_param = 0;
    FeatureThresholds m_thresholds{};
};

class FeatureDriver final : public FeatureDriverBase {
public:
    FeatureDriver(std::string kind, InputStream& stream, LoadContext& context,
                  const DeviceOption& device, bool allow_sdk_graph);
    std::vector<Feature> run(const std::vector<LandmarkInput>& faces) override;
    bool reads_bgr() const override;
    const std::vector<FeatureInputSpec>& input_specs() const { return m_input_specs; }

private:
    std::vector<FeatureInputSpec> m_input_specs;
};

class LandmarkFeatureDriver final : public FeatureDriverBase {
public:
    LandmarkFeatureDriver(std::string kind, InputStream& stream, LoadContext& context,
                          const DeviceOption& device, bool allow_sdk_graph);
    std::vector<Feature> run(const std::vector<LandmarkInput>& faces) override;
    bool reads_bgr() const override { return m_color_space == 0; }

private:
    std::string m_landmark_input;
    int32_t m_skip_landmark_check = 0;
    std::string m_image_input;
    int32_t m_alignment = 1;
    int32_t m_color_space = 1;
    int64_t m_input_size = 0;
};

// Reads the kind: another than the four fails with Error[5] "FeatureDriver
// meets a model that requires <kind>".
std::unique_ptr<FeatureDriverBase> make_feature_driver(InputStream& stream, LoadContext& context,
                                                       const DeviceOption& device,
                                                       bool allow_sdk_graph);

}  // namespace sdk
