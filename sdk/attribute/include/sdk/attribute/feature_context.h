#pragma once
// The feature context: feature extraction (plain, mirror-averaged in two
// runs or in one, from rectangles through its landmark models) and the
// comparison of features, which it hands out scrambled (feature_format.h).
// It takes no lock but for describe: calls on one context must not overlap.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/attribute/feature_driver.h"
#include "sdk/attribute/l2_sigmoid.h"
#include "sdk/device_option.h"
#include "sdk/model/pack_reader.h"
#include "sdk/predict_entry.h"
#include "vynbase_fd.h"

namespace sdk {

class RectLandmarkDriver;
class FineLandmarkDriver;

// The tag of the mirror-symmetric landmark; a tag outside the table keeps
// its own.
uint32_t mirror_landmark_tag(uint32_t tag);
// The record's landmarks for the image flipped left to right, width wide:
// point k takes the point of its tag's mirror tag p (the record's last entry
// of that tag; (0, 0) when absent) as (width - p.x, p.y). Error[10] for a
// count above 386.
LandmarkRecord mirror_landmark_record(const LandmarkRecord& record, uint64_t width);

// The keystream of a feature of length bytes (its whole values).
std::vector<uint8_t> feature_keystream(uint64_t length);
// A feature's whole values with keystream (at least their bytes long) XORed
// out; Error[10] for a null data pointer with values.
std::vector<float> unscramble_feature(const FeatureData& f, const std::vector<uint8_t>& keystream);
// The same for count features, each of length bytes (else Error[10]
// "feature length not the same").
std::vector<std::vector<float>> unscramble_features(const FeatureData* list, size_t count,
                                                    uint64_t length,
                                                    const std::vector<uint8_t>& keystream);

class FeatureContextImpl final : public PredictingContext {
public:
    FeatureContextImpl(FileConfigReader& reader, const ContextOption* option);
    ~FeatureContextImpl() override;

    const char* describe() override;
    int color_spaces() override { return m_driver->color_spaces(); }
    // extract.
    const void* predict(const ::Image* const* images, const void* faces, int count) override;

    // Each returns the first of count records, valid until the next
    // extraction; a failure leaves the previous ones.
    const FeatureData* extract(const ::Image* const* images, const LandmarkRecord* faces,
                               size_t count);
    const FeatureData* extract_mirrored(const ::Image* const* images, const LandmarkRecord* faces,
                                        size_t count);
    const FeatureData* extract_mirrored_batch(const ::Image* const* images,
                                              const LandmarkRecord* faces, size_t count);
    // rects: count x {left, top, right, bottom}. Error[12] "Feature not
    // enabled" without the landmark models.
    const FeatureData* extract_from_rects(const ::Image* const* images, const int32_t* rects,
                                          size_t count);
    FeatureThresholds thresholds() const { return m_driver->thresholds(); }
    ComparisonAlgorithm comparison_algorithm() const;
    float compare(const FeatureData& a, const FeatureData& b) const;
    // Null when m or n is 0 (the previous scores stay).
    const float* compare_many(const FeatureData* a, size_t m, const FeatureData* b, size_t n);

    const FeatureDriverBase& driver() const { return *m_driver; }
    const L2Sigmoid& comparator() const { return *m_comparator; }

private:
    using Feature = FeatureDriverBase::Feature;
    const FeatureData* keep_features(std::vector<Feature> features);
    std::vector<Feature> mirrored_features(const ::Image* const* images,
                                           const LandmarkRecord* faces, size_t count, bool batch);

    // the pair goes back to the pool after the drivers
    DeviceOptionHolder m_device_option;
    std::unique_ptr<FeatureDriverBase> m_driver;
    std::unique_ptr<L2Sigmoid> m_comparator;
    std::unique_ptr<RectLandmarkDriver> m_rect;
    std::unique_ptr<FineLandmarkDriver> m_fine_1, m_fine_2;
    std::vector<Feature> m_features;  // scrambled
    std::vector<FeatureData> m_feature_data;
    std::vector<float> m_scores;
    std::mutex m_mutex;  // guards m_description
    bool m_feature_enabled = false;
    std::string m_description;
};

std::unique_ptr<ContextBase> make_feature_context(FileConfigReader& reader,
                                                  const ContextOption* option);

}  // namespace sdk
