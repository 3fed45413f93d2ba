/*
 * Implements three contexts over hand rectangles and the C entries that build and run them. A
 * family type tells the context maker which class to construct; the shared base constructor checks
 * kind and model count and holds the device before the derived class loads its drivers. A predict
 * call locks the context, checks the rectangles, runs the driver and stores the result in members,
 * so the returned pointer is good only until the next predict on that context. One C predict entry
 * serves all three through a virtual call.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/hand/gesture_rules.h"
#include "sdk/hand/hand_common.h"
#include "sdk/hand/hand_keypoint.h"
#include "sdk/image/image.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// Every hand a non-empty rectangle (a zero side would divide by zero),
// inside the image unless the driver clamps.
void check_hands(const Image& image, const DetectRect* hands, uint64_t count, bool inside) {
    // Signed 64-bit sizes keep the comparisons below signed, so a negative left or top is not
    // turned into a huge unsigned number.
    const int64_t width = int64_t(image.width()), height = int64_t(image.height());
    for (uint64_t i = 0; i < count; ++i) {
        const DetectRect& r = hands[i];
        // Runs for the clamping driver too. The first bad rectangle fails the whole call before
        // any network runs.
        if (r.right <= r.left || r.bottom <= r.top)
            sdk_error(10, "hand " + std::to_string(i) + " is an empty rectangle");
        // right and bottom are exclusive edges: in an image 640 wide, right = 640 is accepted and
        // 641 is refused.
        if (inside && (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height))
            sdk_error(10, "hand " + std::to_string(i) + " leaves the image");
    }
}

// Without an option the driver is told to warm up with a batch of one hand.
uint64_t warmup_batch_of(const HandBatchOption* option) { return option ? option->warmup_batch : 1; }

// The present slots of the map in ascending tag order.
HandKeypointRecord record_of(const LandmarkMap& map) {
    HandKeypointRecord r{};
    // -1 means no gesture was computed; only the gesture context overwrites it.
    r.gesture = -1;
    for (uint32_t tag = 0; tag < VYN_HAND_KEYPOINTS; ++tag) {
        if (!map.has(tag)) continue;
        // Points are packed, not stored at their tag: with tags 0, 4 and 8 present, tags starts 0,
        // 4, 8, count is 3 and the remaining entries stay zero. Readers must go through tags to
        // know which point they hold.
        r.tags[r.count] = tag;
        r.points[r.count] = map.point(tag);
        ++r.count;
    }
    return r;
}

// The frame the three contexts share: kind, device, description cache and
// the mutex of a whole call.
class HandBatchContext : public HandPredictingContext {
public:
    const char* describe() override {
        // The text is built on the first call and then kept, so the returned pointer stays good
        // for the life of the context. The build cannot move into the base constructor, because
        // the derived override and its driver do not exist yet at that time.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_description.empty()) m_description = build_description();
        return m_description.c_str();
    }

protected:
    HandBatchContext(FileConfigReader& reader, const HandBatchOption* option, const char* kind,
                     const char* kind_text, const char* class_name, uint64_t models) {
        // Both checks come before the derived constructor body asks the reader for a model, so a
        // configuration of another kind or model count is refused before anything is loaded.
        check_context_kind(reader, kind, kind_text);
        check_model_count(reader, class_name, models);
        // Must be set here because the derived constructors pass its value to their drivers.
        m_device_option = hold_hand_device(option ? &option->device : nullptr);
    }
    virtual std::string build_description() const = 0;

    // As a base member it is destroyed after the drivers of the derived classes, so they never
    // outlive it.
    DeviceOptionHolder m_device_option{true};
    std::mutex m_mutex;  // held for a whole predict or describe

private:
    // Empty means not built yet.
    std::string m_description;
};

class HandGestureContext final : public HandBatchContext {
public:
    HandGestureContext(FileConfigReader& reader, const HandBatchOption* option)
            : HandBatchContext(reader, option, "ctx/hand_gesture", "DetectorContext unknown config ",
                               "HandGestureContext", 1) {
        m_driver = std::make_unique<HandGestureDriver>(*reader.model_stream(0),
                                                       *reader.load_context(0, 0),
                                                       m_device_option.value(),
                                                       warmup_batch_of(option));
    }
    int color_spaces() override { return m_driver->color_spaces(); }

    const void* predict(const Image& image, const DetectRect* hands, uint64_t count) override {
        // Covers the result members as well as the driver, but only until return. A caller that
        // shares a context between threads has to finish reading a result before another thread
        // predicts.
        std::lock_guard<std::mutex> lock(m_mutex);
        check_hands(image, hands, count, true);
        // Held in a local first: if the driver fails, the members and the previous result stay as
        // they were.
        std::vector<std::vector<float>> scores = m_driver->predict(image, hands, count);
        m_scores = std::move(scores);
        m_items.clear();
        // The items carry begin, end and capacity pointers into m_scores, so they are filled only
        // after the scores have reached the member. Any later change to m_scores has to rebuild
        // them.
        for (const std::vector<float>& s : m_scores)
            m_items.push_back({s.data(), s.data() + s.size(), s.data() + s.capacity()});
        // Set after the loop, since push_back may move the storage of m_items.
        m_result = {m_items.data(), m_items.size()};
        return &m_result;
    }

private:
    std::string build_description() const override {
        return " Gesture model name: " + m_driver->name() + "\n";
    }

    std::unique_ptr<HandGestureDriver> m_driver;
    std::vector<std::vector<float>> m_scores;  // what m_items point at
    std::vector<HandGestureScores> m_items;
    ResultList m_result{nullptr, 0};
};

// The record array, never without storage: count 0 hands out its address.
class HandRecords {
public:
    HandRecords() { m_records.reserve(1); }
    // The swap hands the old array to the caller's local vector, which frees it when predict
    // returns; a pointer from the previous call is dead from then on.
    const HandKeypointRecord* replace(std::vector<HandKeypointRecord>&& records) {
        m_records.swap(records);
        // An empty vector that never allocated has capacity 0 and could return a null address.
        if (!m_records.capacity()) m_records.reserve(1);
        return m_records.data();
    }

private:
    std::vector<HandKeypointRecord> m_records;
};

class HandKeypointContext final : public HandBatchContext {
public:
    HandKeypointContext(FileConfigReader& reader, const HandBatchOption* option)
            : HandBatchContext(reader, option, "ctx/hand_keypoint",
                               "KeypointContext unknown config ", "HandKeypointContext", 1) {
        m_driver = std::make_unique<HandKeypointDriver>(*reader.model_stream(0),
                                                        *reader.load_context(0, 0),
                                                        m_device_option.value(),
                                                        warmup_batch_of(option));
    }
    int color_spaces() override { return m_driver->color_spaces(); }

    const void* predict(const Image& image, const DetectRect* hands, uint64_t count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        check_hands(image, hands, count, true);
        std::vector<HandKeypointRecord> records;
        // One record per hand in the order of the maps. The records are returned as a bare array
        // without a length, so the caller relies on the count it passed.
        for (const LandmarkMap& map : m_driver->predict(image, hands, count))
            records.push_back(record_of(map));
        return m_records.replace(std::move(records));
    }

private:
    std::string build_description() const override { return "keypoint: " + m_driver->name(); }

    std::unique_ptr<HandKeypointDriver> m_driver;
    HandRecords m_records;
};

class HandKeypointGestureContext final : public HandBatchContext {
public:
    HandKeypointGestureContext(FileConfigReader& reader, const HandBatchOption* option)
            : HandBatchContext(reader, option, "ctx/hand_keypoint/gesture",
                               "KeypointContextgesture unknown config ",
                               "HandKeypointGestureContext", 2) {
        // The order is fixed by the configuration: model 0 serves hand class 2 and model 1 serves
        // class 1. Swapping the two would run each hand through the other network without any
        // error.
        m_class2 = make(reader, 0);
        m_class1 = make(reader, 1);
    }
    // Answered from model 1 alone, as is the description.
    int color_spaces() override { return m_class1->color_spaces(); }

    const void* predict(const Image& image, const DetectRect* hands, uint64_t count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Rectangles may leave the image here, because this driver clamps its crop; empty ones are
        // still refused.
        check_hands(image, hands, count, false);
        std::vector<HandKeypointRecord> records;
        for (uint64_t i = 0; i < count; ++i) {
            // the angle field carries the hand class as an i32
            int32_t hand_class = 0;
            // Copies the bits instead of converting the value: the caller stores integer 1 or 2 in
            // the float field. A float 1.0 there would read as 1065353216 and be refused.
            std::memcpy(&hand_class, &hands[i].angle, sizeof hand_class);
            // Raised while looping, so a bad class in a later hand discards the records already
            // made for earlier ones and keeps the previous result.
            if (hand_class != 1 && hand_class != 2)
                sdk_error(10, " unexpected class of hands: " + std::to_string(hand_class));
            HandKeypointGestureDriver& driver = hand_class == 1 ? *m_class1 : *m_class2;
            DetectRect hand = hands[i];
            // A batch of one per hand, since the class picks the network and neighbouring hands
            // may need different ones.
            std::vector<LandmarkMap> maps = driver.predict(image, &hand, 1);
            // at() throws if the driver returned no map, where an index would read past the end.
            HandKeypointRecord r = record_of(maps.at(0));
            // fewer points than the rules read carry no gesture
            if (r.count == VYN_HAND_KEYPOINTS) {
                std::array<LandmarkPoint, VYN_HAND_KEYPOINTS> points;
                std::copy(std::begin(r.points), std::end(r.points), points.begin());
                // With all slots present the packed index equals the tag, so points[t] is the
                // point of tag t, as the rules expect. The parameter type also fixes
                // VYN_HAND_KEYPOINTS at 21; another value would not compile.
                r.gesture = hand_gesture(points);
            }
            records.push_back(r);
        }
        return m_records.replace(std::move(records));
    }

private:
    std::unique_ptr<HandKeypointGestureDriver> make(FileConfigReader& reader, int model) {
        return std::make_unique<HandKeypointGestureDriver>(
                *reader.model_stream(model), *reader.load_context(model, 0),
                m_device_option.value());
    }
    std::string build_description() const override { return "keypoint: " + m_class1->name(); }

    std::unique_ptr<HandKeypointGestureDriver> m_class1;  // model 1
    std::unique_ptr<HandKeypointGestureDriver> m_class2;  // model 0
    HandRecords m_records;
};

// Ties a context class to its option type and construction for the context maker; a new context of
// this kind needs one more alias below.
template <typename Context>
struct HandBatchFamily : DefaultKeyPack {
    using Option = HandBatchOption;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const Option* option) {
        return std::make_unique<Context>(reader, option);
    }
};

using GestureFamily = HandBatchFamily<HandGestureContext>;
using KeypointFamily = HandBatchFamily<HandKeypointContext>;
using KeypointGestureFamily = HandBatchFamily<HandKeypointGestureContext>;

}  // namespace

// The family types are local to this file, so this function and the next two are how other files
// reach these constructions.
std::unique_ptr<ContextBase> make_hand_gesture_context(FileConfigReader& reader,
                                                       const HandBatchOption* option) {
    return GestureFamily::make(reader, option);
}

std::unique_ptr<ContextBase> make_hand_keypoint_context(FileConfigReader& reader,
                                                        const HandBatchOption* option) {
    return KeypointFamily::make(reader, option);
}

std::unique_ptr<ContextBase> make_hand_keypoint_gesture_context(FileConfigReader& reader,
                                                                const HandBatchOption* option) {
    return KeypointGestureFamily::make(reader, option);
}

}  // namespace sdk

int VYN_HAND_make_gesture_context_from_file(const char* config_path,
                                            const HandBatchOption* option, void** result) {
    return sdk::ContextMaker<sdk::GestureFamily>::from_file(config_path, option, result);
}

// No length comes with config_data, so the extent of the configuration must follow from the data
// itself.
int VYN_HAND_make_gesture_context_from_memory(const void* config_data,
                                              const HandBatchOption* option, void** result) {
    return sdk::ContextMaker<sdk::GestureFamily>::from_memory(config_data, option, result);
}

int VYN_HAND_make_keypoint_context_from_file(const char* config_path,
                                             const HandBatchOption* option, void** result) {
    return sdk::ContextMaker<sdk::KeypointFamily>::from_file(config_path, option, result);
}

int VYN_HAND_make_keypoint_context_from_memory(const void* config_data,
                                               const HandBatchOption* option, void** result) {
    return sdk::ContextMaker<sdk::KeypointFamily>::from_memory(config_data, option, result);
}

int VYN_HAND_make_keypoint_gesture_context_from_file(const char* config_path,
                                                     const HandBatchOption* option,
                                                     void** result) {
    return sdk::ContextMaker<sdk::KeypointGestureFamily>::from_file(config_path, option, result);
}

int VYN_HAND_make_keypoint_gesture_context_from_memory(const void* config_data,
                                                       const HandBatchOption* option,
                                                       void** result) {
    return sdk::ContextMaker<sdk::KeypointGestureFamily>::from_memory(config_data, option,
                                                                      result);
}

// The type behind *result depends on the context: a ResultList of score ranges for the gesture
// context, a bare array of HandKeypointRecord for the two keypoint contexts. The caller must know
// which context it passed.
int VYN_HAND_gesture_predict(void* ctx, const Image* image, const DetectRect* hands,
                             uint64_t count, const void** result) {
    return sdk::context_entry<sdk::HandPredictingContext>(
            ctx, {{image, "image"}, {hands, "hands"}, {result, "result"}},
            [&](sdk::HandPredictingContext& c) {
                // bounded before "data" is sized from it
                if (count > VYN_MAX_CLIENT_COUNT)
                    sdk::sdk_error(10, "hand count " + std::to_string(count) + " is above " +
                                               std::to_string(VYN_MAX_CLIENT_COUNT));
                *result = c.predict(*sdk::image_of(image), hands, count);
                // Reached only after predict has returned, so this body writes *result on success
                // alone.
                return int(VYN_STATUS_OK);
            });
}

// One function under every name its callers use.
int VYN_HAND_predict_keypoint(void* ctx, const Image* image, const DetectRect* hands,
                              uint64_t count, const void** result)
        __attribute__((alias("VYN_HAND_gesture_predict")));
// An alias needs its target defined in this same file under exactly that symbol name. Renaming
// VYN_HAND_gesture_predict, or giving it C++ linkage, breaks both aliases.
int VYN_HANDGesture_predict_keypoint(void* ctx, const Image* image, const DetectRect* hands,
                                     uint64_t count, const void** result)
        __attribute__((alias("VYN_HAND_gesture_predict")));
