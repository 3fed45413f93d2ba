#pragma once
// What the landmark contexts share: the cached description under the
// context mutex, grey input, the model-count check and the record fill.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/image/landmark.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

template <typename Base>
class LandmarkContextShape : public Base {
public:
    const char* describe() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_described) {
            m_description = build_description();
            m_described = true;
        }
        return m_description.c_str();
    }
    int color_spaces() override { return 1; }

protected:
    virtual std::string build_description() const = 0;

    // Predicts hold it for their whole run (the face-detail context for its
    // description only).
    std::mutex m_mutex;

private:
    std::string m_description;
    bool m_described = false;
};

// A pack of another model count fails un-numbered with
// class_name + " unexpected number of models: " + count.
void check_model_count(const FileConfigReader& reader, uint64_t count, const char* class_name);

// records: one per map, zero but for the map's landmarks in tag order.
void fill_landmark_records(const std::vector<LandmarkMap>& maps,
                           std::vector<LandmarkRecord>& records);

// The same, each record's score the map's score.
void fill_scored_records(std::vector<ScoredLandmarkMap> maps, std::vector<LandmarkRecord>& records);

// A family of ContextMaker whose makers take a ContextOption.
template <std::unique_ptr<ContextBase> (*Make)(FileConfigReader&, const ContextOption*)>
struct LandmarkFamily : DefaultKeyPack {
    using Option = ContextOption;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const Option* option) {
        return Make(reader, option);
    }
};

// The flag byte of the caller's option (0 without one): the client's byte,
// which need not be 0 or 1, so it is not read as a bool.
inline uint8_t option_flag(const ContextOption* option) {
    uint8_t byte = 0;
    if (option) std::memcpy(&byte, &option->option_flag, 1);
    return byte;
}

}  // namespace sdk
