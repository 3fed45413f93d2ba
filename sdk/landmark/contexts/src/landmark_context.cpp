// The landmark context ("ctx/landmark": rect, fine, fine; "ctx/landmark/2":
// rect or rect-score) and the rc landmark context, with their entries.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context_shape.h"
#include "sdk/context_maker.h"
#include "sdk/detect/detector_context.h"
#include "sdk/family.h"
#include "sdk/landmark/fine_landmark_driver.h"
#include "sdk/landmark/landmark_contexts.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/landmark/rc_landmark_driver.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/model/stream.h"
#include "sdk/predict_entry.h"

namespace sdk {

// Finds landmarks or rc classes for faces the caller supplies, and defines the record fill,
// model-count check and default-device helpers that other landmark contexts share. The make
// functions choose a context class, whose constructor loads its drivers from the pack. Each
// predict locks the context, pairs the faces with their images, runs the drivers and stores the
// records in m_results. The pointer it returns leads into that vector, so the next predict on the
// same context overwrites or frees what an earlier one returned.
void check_model_count(const FileConfigReader& reader, uint64_t count, const char* class_name) {
    if (reader.model_count() != count)
        sdk_fail(std::string(class_name) +
                 " unexpected number of models: " + std::to_string(reader.model_count()));
}

void fill_landmark_records(const std::vector<LandmarkMap>& maps,
                           std::vector<LandmarkRecord>& records) {
    // The vector is reused from call to call; growing it may move the records and end pointers
    // handed out before.
    records.resize(maps.size());
    for (size_t k = 0; k < maps.size(); ++k) {
        // Clears what the last call left in a reused record, such as a score that this fill does
        // not set.
        std::memset(&records[k], 0, sizeof records[k]);
        copy_landmarks(maps[k], records[k]);
    }
}

// Takes the maps by value so that their landmarks can be moved out instead of copied.
void fill_scored_records(std::vector<ScoredLandmarkMap> maps,
                         std::vector<LandmarkRecord>& records) {
    std::vector<LandmarkMap> plain;
    plain.reserve(maps.size());
    // Only the map member is moved from; the score beside it is still read below.
    for (ScoredLandmarkMap& m : maps) plain.push_back(std::move(m.map));
    fill_landmark_records(plain, records);
    // Has to follow the fill, which zeroes each whole record and its score with it.
    for (size_t k = 0; k < maps.size(); ++k) records[k].score = maps[k].score;
}

// Several threads may make contexts at once, so the id is claimed by compare-and-exchange. When
// another thread gets in first, the failed exchange reloads n and the limit is tested again on the
// new value.
int32_t take_default_stream(std::atomic<int32_t>& counter) {
    int32_t n = counter.load();
    do {
        // With the counter at 1022 the call returns 1022 and leaves 1023; the next call reads 1023
        // and fails before the exchange.
        if (n > 1022) sdk_fail("No suitable cpu device.");
    } while (!counter.compare_exchange_weak(n, n + 1));
    return n;
}

DeviceOption unheld_device(const ContextOption* option) {
    // A caller's device takes no id from the counter.
    if (option) return option->device;
    // shared by every context that holds no device pair
    static std::atomic<int32_t> counter{0};
    DeviceOption d{};
    d.device_type = VYN_DEVICE_CPU;
    d.dev_id = 100;
    // The counter only goes up, so a stream id is not given out twice in one process.
    d.stream_id = take_default_stream(counter);
    return d;
}

namespace {

// Null stands for no option, which keeps that case apart from an option whose device is all zero.
const DeviceOption* device_of(const ContextOption* option) {
    return option ? &option->device : nullptr;
}

// Pairs the maps of one pass with the images for the next. The maps must still be in the order of
// the caller's images, with an image for each.
std::vector<LandmarkInput> landmark_inputs(const std::vector<LandmarkMap>& maps,
                                           const ::Image* const* images) {
    std::vector<LandmarkInput> in;
    pair_landmark_maps_with_images(maps.data(), images, maps.size(), in);
    return in;
}

// Three passes in a row: the rect driver makes landmarks from the boxes, then two fine drivers
// each refine the landmarks of the pass before.
class LandmarkContextImpl final : public LandmarkContextShape<PredictingContext> {
public:
    LandmarkContextImpl(FileConfigReader& reader, const ContextOption* option)
            : m_device(true) {
        check_model_count(reader, 3, "LandmarkContextImpl");
        m_device = hold_device_option(device_of(option));
        // All three drivers are made on this one held device.
        const DeviceOption dev = m_device.value();
        m_rect = make_rect_landmark_driver(*reader.model_stream(0), *reader.load_context(0, 0), dev);
        m_fine_1 = make_fine_landmark_driver(*reader.model_stream(1), *reader.load_context(1, 0), dev);
        m_fine_2 = make_fine_landmark_driver(*reader.model_stream(2), *reader.load_context(2, 0), dev);
    }

    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        // Guards the drivers and m_results for the whole run, but not the caller's reading of the
        // records after the return.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<LandmarkMap> maps = m_rect->run(
                pair_rects_with_images(static_cast<const DetectRect*>(faces), images, uint64_t(count)));
        // Each pass gets the original images again; only the landmarks change between passes.
        maps = m_fine_1->run(landmark_inputs(maps, images));
        maps = m_fine_2->run(landmark_inputs(maps, images));
        fill_landmark_records(maps, m_results);
        return m_results.data();
    }

private:
    std::string build_description() const override {
        return m_rect->name() + " " + m_fine_1->name() + " " + m_fine_2->name();
    }

    // the pair goes back to the pool after the drivers
    DeviceOptionHolder m_device;
    std::unique_ptr<RectLandmarkDriver> m_rect;
    std::unique_ptr<FineLandmarkDriver> m_fine_1, m_fine_2;
    std::vector<LandmarkRecord> m_results;
};

// A single rect pass with or without a score, as the pack decides. It holds no device pair:
// without an option it runs on the next default CPU stream.
class LandmarkContextV2 final : public LandmarkContextShape<PredictingContext> {
public:
    LandmarkContextV2(FileConfigReader& reader, const ContextOption* option) {
        check_model_count(reader, 1, "LandmarkContextImpl");
        m_flags = read_value<int32_t>(*reader.config_stream());
        const DeviceOption dev = unheld_device(option);
        // Bit 0 of the pack's flag word picks the driver. Just one of the two pointers is set, and
        // predict and build_description rely on that when they test m_rect alone.
        if (m_flags & 1)
            m_rect_score = make_rect_score_landmark_driver(*reader.model_stream(0),
                                                           *reader.load_context(0, 0), dev,
                                                           option_flag(option), 0);
        else
            m_rect = make_rect_landmark_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                               dev);
    }

    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<RectInput> in =
                pair_rects_with_images(static_cast<const DetectRect*>(faces), images, uint64_t(count));
        if (m_rect) {
            // The plain driver yields no score, so the records keep a score of 0.
            fill_landmark_records(m_rect->run(in), m_results);
            return m_results.data();
        }
        fill_scored_records(m_rect_score->run(in), m_results);
        return m_results.data();
    }

private:
    std::string build_description() const override {
        return m_rect ? m_rect->name() : m_rect_score->name();
    }

    std::unique_ptr<RectLandmarkDriver> m_rect;
    std::unique_ptr<RectScoreLandmarkDriver> m_rect_score;
    std::vector<LandmarkRecord> m_results;
    int32_t m_flags = 0;
};

// Classifies faces from landmarks the caller already has, so its faces are LandmarkRecords where
// the other two contexts here take DetectRects.
class LandmarkRCContext final : public LandmarkContextShape<PredictingContext> {
public:
    LandmarkRCContext(FileConfigReader& reader, const ContextOption* option) : m_device(true) {
        // The kind is tested here because make_landmark_rc_context builds this class for whatever
        // pack it is given.
        if (reader.kind() != "ctx/rc_lmk")
            sdk_error(4, "LandmarkRCContext unknown config " + reader.kind());
        m_device = hold_device_option(device_of(option));
        // only model 0 is used, however many the pack holds
        m_driver = make_rc_landmark_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                           m_device.value());
    }

    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The driver's vector replaces the old one whole, with no fill step between, so records
        // from an earlier predict are gone.
        m_results = m_driver->run(pair_landmarks_with_images(
                static_cast<const LandmarkRecord*>(faces), images, uint64_t(count)));
        return m_results.data();
    }

private:
    std::string build_description() const override { return m_driver->name(); }

    // Declared before the driver, so it is destroyed after it.
    DeviceOptionHolder m_device;
    std::unique_ptr<RCLandmarkDriver> m_driver;
    std::vector<RCLandmarkResult> m_results;
};

}  // namespace

// The pack's kind picks the class. Another kind ends in error 4, and no return follows, so
// sdk_error must not come back.
std::unique_ptr<ContextBase> make_landmark_context(FileConfigReader& reader,
                                                   const ContextOption* option) {
    if (reader.kind() == "ctx/landmark") return std::make_unique<LandmarkContextImpl>(reader, option);
    if (reader.kind() == "ctx/landmark/2") return std::make_unique<LandmarkContextV2>(reader, option);
    sdk_error(4, "LandmarkContext unknown config " + reader.kind());
}

std::unique_ptr<ContextBase> make_landmark_rc_context(FileConfigReader& reader,
                                                      const ContextOption* option) {
    return std::make_unique<LandmarkRCContext>(reader, option);
}

}  // namespace sdk

using LandmarkMaker = sdk::ContextMaker<sdk::LandmarkFamily<sdk::make_landmark_context>>;
using RcMaker = sdk::ContextMaker<sdk::LandmarkFamily<sdk::make_landmark_rc_context>>;

int VYN_make_landmark_context_from_file(const char* config_path, const ContextOption* option,
                                        void** result) {
    return LandmarkMaker::from_file(config_path, option, result);
}
int VYN_make_landmark_context_from_memory(const void* config_data, const ContextOption* option,
                                          void** result) {
    return LandmarkMaker::from_memory(config_data, option, result);
}
int VYN_make_landmark_rc_context_from_file(const char* config_path, const ContextOption* option,
                                           void** result) {
    return RcMaker::from_file(config_path, option, result);
}
int VYN_make_landmark_rc_context_from_memory(const void* config_data, const ContextOption* option,
                                             void** result) {
    return RcMaker::from_memory(config_data, option, result);
}

// Goes through the shared predict entry with an untyped local result and gives it its type on
// success.
int VYN_predict_landmark_rc(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                            int count, const RCLandmarkResult** result) {
    const void* out = nullptr;
    // A null result is passed on as null, so that predict_entry sees it rather than the address of
    // the local.
    const int status = sdk::predict_entry(
            ctx, images, faces, count, result ? &out : nullptr, "faces", [](void* c) {
                return static_cast<sdk::PredictingContext*>(
                        sdk::context_as<sdk::LandmarkRCContext>(c));
            });
    // Written on success only; after a failure the caller's pointer keeps its old value.
    if (status == VYN_STATUS_OK) *result = static_cast<const RCLandmarkResult*>(out);
    return status;
}
