// The landmark refiner contexts ("ctx/landmark_refiner": fine or score
// landmarks; "/v2": fine landmarks scored by a face score model) and the
// landmark attribute context ("ctx/landmark_attribute": the extend model's
// landmarks, score, heads and segmentation as FaceRecords), with their entry.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context_shape.h"
#include "sdk/attribute/score_driver.h"
#include "sdk/context_maker.h"
#include "sdk/detect/detector_context.h"
#include "sdk/family.h"
#include "sdk/landmark/extend_landmark_driver.h"
#include "sdk/landmark/fine_landmark_driver.h"
#include "sdk/landmark/landmark_contexts.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/model/stream.h"
#include "sdk/predict_entry.h"

namespace sdk {
namespace {

// Where the attribute context's tail carries the summary, the head mask,
// the whole value block and the segmentation.
static_assert(offsetof(FaceAttributeTail, summary) == 0 &&
                      offsetof(FaceAttributeTail, head_mask) == 8 &&
                      offsetof(FaceAttributeTail, landmark_occlusion) == 16 &&
                      offsetof(FaceAttributeTail, eye_closed) == 24 &&
                      offsetof(FaceAttributeTail, segmentation) == 288,
              "tail layout");
// The block is thus 260 bytes: 24 + 260 = 284, and four more bytes bring the segmentation pointer
// to 288, a multiple of 8.
static_assert(24 + sizeof(FaceAttributeBlock) + 4 == 288, "the block fills the tail to 284");

const DeviceOption* device_of(const ContextOption* option) {
    return option ? &option->device : nullptr;
}

// The common base of the three contexts here, all of which take LandmarkRecords as faces.
// VYN_predict_landmark_refine asks for this type, which the rect and rc landmark contexts do not
// derive from.
class RefinerBase : public LandmarkContextShape<PredictingContext> {
protected:
    static std::vector<LandmarkInput> inputs(const void* faces, const ::Image* const* images,
                                             int count) {
        return pair_landmarks_with_images(static_cast<const LandmarkRecord*>(faces), images,
                                          uint64_t(count));
    }
};

// Refines the caller's landmarks in one pass, with or without a score as the pack's flag word
// decides.
class LandmarkRefinerContextImpl final : public RefinerBase {
public:
    LandmarkRefinerContextImpl(FileConfigReader& reader, const ContextOption* option)
            : m_device(true) {
        check_model_count(reader, 1, "LandmarkRefinerContextImpl");
        m_flags = read_value<int32_t>(*reader.config_stream());
        m_device = hold_device_option(device_of(option));
        const DeviceOption dev = m_device.value();
        // Bit 0 set makes the score driver, clear the fine one. The other pointer stays null, and
        // both predict and build_description choose by testing m_fine.
        if (m_flags & 1)
            m_score = make_score_landmark_driver(*reader.model_stream(0),
                                                 *reader.load_context(0, 0), dev,
                                                 option_flag(option));
        else
            m_fine = make_fine_landmark_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                               dev);
    }

    // The returned records live in m_results and last until the next predict on this context.
    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<LandmarkInput> in = inputs(faces, images, count);
        if (m_fine) {
            // Records from the fine driver have a score of 0, since the fill zeroes what it does
            // not copy.
            fill_landmark_records(m_fine->run(in), m_results);
            return m_results.data();
        }
        fill_scored_records(m_score->run(in), m_results);
        return m_results.data();
    }

private:
    std::string build_description() const override {
        return m_fine ? m_fine->name() : m_score->name();
    }

    DeviceOptionHolder m_device;
    std::unique_ptr<FineLandmarkDriver> m_fine;
    std::unique_ptr<ScoreLandmarkDriver> m_score;
    std::vector<LandmarkRecord> m_results;
    int32_t m_flags = 0;
};

// Refines first, then scores the refined landmarks with a second model. Both drivers share one
// device that is not held by the context.
class LandmarkRefinerContextV2 final : public RefinerBase {
public:
    LandmarkRefinerContextV2(FileConfigReader& reader, const ContextOption* option) {
        check_model_count(reader, 2, "LandmarkRefinerContextImpl");
        const DeviceOption dev = unheld_device(option);
        m_fine = make_fine_landmark_driver(*reader.model_stream(0), *reader.load_context(0, 0), dev);
        m_face_score = make_score_driver(*reader.model_stream(1), *reader.load_context(1, 0), dev);
    }

    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<LandmarkMap> maps = m_fine->run(inputs(faces, images, count));
        std::vector<LandmarkInput> refined;
        // The score model is given the refined landmarks with the same images, not the landmarks
        // the caller passed in.
        pair_landmark_maps_with_images(maps.data(), images, maps.size(), refined);
        const std::vector<float> scores = m_face_score->run(refined);
        // Must come before the scores are written, because it zeroes the records.
        fill_landmark_records(maps, m_results);
        // Bounded by both sizes: if there were fewer scores than maps, the remaining records would
        // keep a score of 0.
        for (size_t k = 0; k < scores.size() && k < m_results.size(); ++k)
            m_results[k].score = scores[k];
        return m_results.data();
    }

private:
    std::string build_description() const override {
        return m_fine->name() + " " + m_face_score->name();
    }

    std::unique_ptr<FineLandmarkDriver> m_fine;
    std::unique_ptr<ScoreDriver> m_face_score;
    std::vector<LandmarkRecord> m_results;
};

// Runs the extend model and packs each face's score, landmarks and attributes into a FaceRecord.
// The records hold raw pointers into the context's own vectors, so records and vectors have to be
// replaced under one lock.
class LandmarkAttributeContext final : public RefinerBase {
public:
    LandmarkAttributeContext(FileConfigReader& reader, const ContextOption* option)
            : m_device(true) {
        check_model_count(reader, 1, "LandmarkRefinerContextImpl");
        m_device = hold_device_option(device_of(option));
        // The flag byte may be any value, so it is compared with 0 to get a bool; the score driver
        // above gets the byte itself.
        m_driver = make_eye_landmark_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                            m_device.value(), 0, 0, option_flag(option) != 0);
    }

    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<EyeLandmarkResult> out = m_driver->run(inputs(faces, images, count));
        // the records point into these: all replaced together
        m_attribute_sets.resize(out.size());
        // Sized in full before the loop. face_of stores the address of a summary, and a resize
        // after that could move it.
        m_summaries.resize(out.size());
        m_segmentations.resize(out.size());
        m_results.clear();
        for (size_t k = 0; k < out.size(); ++k) {
            // Moves the attributes out of out[k]; face_of later reads just the score and landmarks
            // from there.
            m_attribute_sets[k] = attribute_values_of(std::move(out[k].attributes));
            // Kept in the context because out is destroyed when predict returns, while the records
            // still need the pixels.
            m_segmentations[k] = out[k].segmentation;
            // Works from the stored attribute set, so it has to follow the line that fills it.
            m_summaries[k] = summarize(m_attribute_sets[k]);
            // Comes last, as face_of reads slot k of all three vectors.
            m_results.push_back(face_of(out[k], k));
        }
        return m_results.data();
    }

private:
    // Builds the record of face k from the driver's result and the vectors' slot k, which must be
    // filled already.
    FaceRecord face_of(const EyeLandmarkResult& r, size_t k) const {
        FaceRecord f;
        // Clears the gaps as well: in the tail, bytes 12 to 23 and the four before the
        // segmentation pointer are not written below.
        std::memset(&f, 0, sizeof f);
        f.score = r.score;
        copy_landmarks(r.landmarks, f.landmarks);
        // The address of the element inside m_summaries, not of a local copy, since the record
        // outlives this call.
        const FaceAttributeSummary* summary = &m_summaries[k];
        // Narrowed to 32 bits, so the copy below fills bytes 8 to 11 of the tail.
        const uint32_t mask = uint32_t(m_attribute_sets[k].head_mask);
        // A face without a segmentation gets a null pointer, which the reader of the record has to
        // test for.
        const float* segmentation =
                m_segmentations[k].empty() ? nullptr : m_segmentations[k].pixels();
        // Copies the pointer itself, not the summary it points to. The tail is written at byte
        // offsets, and memcpy does that without treating the bytes as a FaceAttributeTail.
        std::memcpy(f.attributes + offsetof(FaceAttributeTail, summary), &summary, sizeof summary);
        std::memcpy(f.attributes + offsetof(FaceAttributeTail, head_mask), &mask, sizeof mask);
        // every head, those behind mouth occlusion too
        std::memcpy(f.attributes + offsetof(FaceAttributeTail, eye_closed),
                    m_attribute_sets[k].values.data(), m_attribute_sets[k].values.size());
        // Again the pointer alone; the pixels stay in m_segmentations.
        std::memcpy(f.attributes + offsetof(FaceAttributeTail, segmentation), &segmentation,
                    sizeof segmentation);
        return f;
    }

    std::string build_description() const override { return m_driver->name(); }

    DeviceOptionHolder m_device;
    std::unique_ptr<EyeLandmarkDriver> m_driver;
    std::vector<FaceRecord> m_results;
    // The records point at these elements, so nothing may resize the vector while a caller still
    // uses the results.
    std::vector<FaceAttributeSummary> m_summaries;
    std::vector<FaceAttributeValues> m_attribute_sets;
    std::vector<ImageBuffer<float>> m_segmentations;
};

}  // namespace

// The pack's kind picks one of the three classes, and with it the record type that predict
// returns.
std::unique_ptr<ContextBase> make_landmark_refiner_context(FileConfigReader& reader,
                                                           const ContextOption* option) {
    const std::string& kind = reader.kind();
    if (kind == "ctx/landmark_refiner")
        return std::make_unique<LandmarkRefinerContextImpl>(reader, option);
    if (kind == "ctx/landmark_refiner/v2")
        return std::make_unique<LandmarkRefinerContextV2>(reader, option);
    if (kind == "ctx/landmark_attribute")
        return std::make_unique<LandmarkAttributeContext>(reader, option);
    sdk_error(4, "LandmarkRefinerContext unknown config " + kind);
}

}  // namespace sdk

using RefinerMaker = sdk::ContextMaker<sdk::LandmarkFamily<sdk::make_landmark_refiner_context>>;

int VYN_make_landmark_refiner_context_from_file(const char* config_path,
                                                const ContextOption* option, void** result) {
    return RefinerMaker::from_file(config_path, option, result);
}
int VYN_make_landmark_refiner_context_from_memory(const void* config_data,
                                                  const ContextOption* option, void** result) {
    return RefinerMaker::from_memory(config_data, option, result);
}

// The result is untyped because it depends on the context: FaceRecords from the attribute context,
// LandmarkRecords from the two refiners. The caller must cast to the one that fits the pack it
// loaded.
int VYN_predict_landmark_refine(void* ctx, const Image* const* images,
                                const LandmarkRecord* landmark_corse, int count,
                                const void** result) {
    return sdk::predict_entry(ctx, images, landmark_corse, count, result, "landmark_corse",
                              [](void* c) -> sdk::PredictingContext* {
                                  return sdk::context_as<sdk::RefinerBase>(c);
                              });
}
// One function under both names.
int VYN_predict_landmark_attribute(void* ctx, const Image* const* images,
                                   const LandmarkRecord* landmark_corse, int count,
                                   const void** result)
        __attribute__((alias("VYN_predict_landmark_refine")));
