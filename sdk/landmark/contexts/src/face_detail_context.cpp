// The face-detail landmark context: up to twelve part models chosen by the
// pack's flag word; each densify runs one part under that part's mutex, so
// different parts run at once on one context.
#include <array>
#include <bitset>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context_shape.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/landmark/face_detail_driver.h"
#include "sdk/landmark/landmark_contexts.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/model/stream.h"

namespace sdk {

// Turns faces into the dense points of one face part at a time and hands them to C callers. The
// constructor reads a flag word from the pack and makes one driver for each set bit among the low
// twelve. VYN_densify reaches densify, which picks the part by its type bit, locks it, runs its
// driver and has face_detail_result wrap each face's points in a record. Records and list point
// into storage the part keeps, so a returned list holds only until the next densify of the same
// type on that context.
FaceDetailResult face_detail_result(uint32_t type, const std::vector<LandmarkPoint>& points) {
    FaceDetailResult r;
    std::memset(&r, 0, sizeof r);
    const size_t n = points.size();
    r.points = points.data();
    r.count = n;
    // kept is the new count, extra the index of the point copied out by value, and value the index
    // of the point whose x becomes extra_value.
    auto split = [&](size_t kept, size_t extra, size_t value) {
        r.count = kept;
        r.extra.point = points[extra];
        // Copies the bytes of x without converting the number, whereas the contour case below
        // stores a plain count in the same field.
        std::memcpy(&r.extra_value, &points[value].x, sizeof points[value].x);
    };
    if (type == 8 || type == 16) {
        r.has_extra = true;
        // With 129 points the count becomes 127, points[127] is the extra point and the x of
        // points[128] the extra value.
        if (n == 129) split(127, 127, 128);
        if (n == 66) split(63, 64, 65);
    } else if (type == 256) {
        r.has_extra = true;
        // the last 16 points are the extra ones; fewer give none of either
        if (n >= 16) {
            // With 20 points the count is 4 and extra.points starts at index 4; with exactly 16
            // the count is 0 and extra.points starts at the first point.
            r.count = n - 16;
            r.extra.points = points.data() + (n - 16);
            r.extra_value = 16;
        } else {
            r.count = 0;
        }
    }
    return r;
}

namespace {

// One bit for each of the twelve parts, bits 0 to 11.
constexpr uint32_t kPartBits = 0xFFF;

// Bits above the twelve are masked off first, so 0x1003 counts as 2.
uint64_t part_count(uint32_t bits) { return std::bitset<32>(bits & kPartBits).count(); }

class FaceDetailLmkContext final : public LandmarkContextShape<FaceDetailContext> {
public:
    FaceDetailLmkContext(FileConfigReader& reader, const ContextOption* option) : m_device(true) {
        // the kind is not checked
        m_flags = read_value<int32_t>(*reader.config_stream());
        // The pack must hold one model per configured part, since the loop below takes its models
        // by position.
        const uint64_t parts = part_count(uint32_t(m_flags));
        if (reader.model_count() != parts)
            sdk_error(4, "FaceDetailLmkContext meets mismatching model numbers defination.\n"
                         "config loader get number: " +
                                 std::to_string(reader.model_count()) +
                                 "\nconf flag get number: " + std::to_string(parts));
        m_device = hold_device_option(option ? &option->device : nullptr);
        const bool multi_network = option_flag(option) != 0;
        const uint64_t network_count = option ? option->option_count : 0;
        // j counts only configured parts while i walks all the bits. Flags 0x109 give types 1, 8
        // and 256 the models 0, 1 and 2, but the mutexes 0, 3 and 8.
        int j = 0;
        for (int i = 0; i < 12; ++i) {
            const uint32_t type = 1u << i;
            if (!(uint32_t(m_flags) & type)) continue;
            Part& p = m_parts[type];
            const bool contour = type == 256;
            // Only the contour part, type 256, gets the caller's flag and network count; the
            // others are made with false and 0.
            p.driver = make_face_detail_part_driver(
                    *reader.model_stream(j), *reader.load_context(j, 0), m_device.value(),
                    int32_t(type), contour && multi_network, contour ? network_count : 0);
            p.mutex = &m_part_mutexes[size_t(i)];
            ++j;
        }
    }

    const ResultList* densify(uint32_t type, const ::Image* image, const LandmarkRecord* faces,
                              uint64_t count) override {
        // bits above the twelve parts name no part
        if (!(type & uint32_t(m_flags)) || (type & ~kPartBits))
            sdk_error(10, "unsupported type on current face deitail conf\ngot type: " +
                                  std::to_string(type) +
                                  "\nbut conf flag: " + std::to_string(m_flags));
        // The check above lets through a type that shares just one bit with the flags. With flags
        // 1, type 3 passes it and is stopped here, so past this point type is a single configured
        // bit and the lookup finds its entry.
        if (part_count(type) > 1)
            sdk_error(10, "only support densifying one kind of type per time, but got " +
                                  std::to_string(part_count(type)));
        // configured parts got their entries at making: only read here
        Part& p = m_parts.at(type);
        // Held until the return, so two calls for one type run one after the other. m_mutex is not
        // taken here.
        std::lock_guard<std::mutex> lock(*p.mutex);
        p.details.clear();
        // The pairing takes one image handle per face, so the single handle is repeated count
        // times.
        const std::vector<const ::Image*> images(count, image);
        // Stored in the part before any record is made, because the records keep pointers into
        // these vectors.
        p.raw_points = p.driver->run(pair_landmarks_with_images(faces, images.data(), count));
        for (const std::vector<LandmarkPoint>& points : p.raw_points)
            p.details.push_back(face_detail_result(type, points));
        // Set after the last push_back, as growing details may move its array.
        p.list = {p.details.data(), p.details.size()};
        return &p.list;
    }

    uint64_t face_detail_number() const override { return part_count(uint32_t(m_flags)); }
    // The whole flag word, including bits above the twelve that face_detail_number leaves out.
    int64_t face_detail_flag() const override { return m_flags; }

private:
    // What one part keeps between calls: details points into raw_points, and list points into
    // details.
    struct Part {
        std::unique_ptr<FaceDetailPartDriver> driver;
        std::vector<std::vector<LandmarkPoint>> raw_points;
        std::vector<FaceDetailResult> details;
        ResultList list{nullptr, 0};
        std::mutex* mutex = nullptr;
    };

    std::string build_description() const override {
        std::string s = "Face Detail Landmark models:\n";
        // The map runs in rising type order, which is also the order of the models in the pack.
        // Only m_mutex is held here, so name() can be called while a densify runs the same driver.
        for (const auto& p : m_parts) s += p.second.driver->name() + "\n";
        return s;
    }

    int32_t m_flags = 0;
    // Declared before m_parts, so the drivers are destroyed before the device is given up.
    DeviceOptionHolder m_device;
    // by part type; each entry guarded by its part's mutex
    std::map<uint32_t, Part> m_parts;
    std::array<std::mutex, 12> m_part_mutexes;
};

}  // namespace

std::unique_ptr<ContextBase> make_face_detail_context(FileConfigReader& reader,
                                                      const ContextOption* option) {
    return std::make_unique<FaceDetailLmkContext>(reader, option);
}

}  // namespace sdk

using FaceDetailMaker = sdk::ContextMaker<sdk::LandmarkFamily<sdk::make_face_detail_context>>;

int VYN_make_face_detail_lmk_context_from_file(const char* config_path,
                                               const ContextOption* option, void** result) {
    return FaceDetailMaker::from_file(config_path, option, result);
}
int VYN_make_face_detail_lmk_context_from_memory(const void* config_data,
                                                 const ContextOption* option, void** result) {
    return FaceDetailMaker::from_memory(config_data, option, result);
}

int VYN_densify(void* ctx, uint32_t type, const Image* image, const LandmarkRecord* faces,
                uint64_t count, const ResultList** result) {
    return sdk::context_entry<sdk::FaceDetailContext>(
            ctx, {{image, "image"}, {faces, "faces"}, {result, "result"}},
            [&](sdk::FaceDetailContext& c) {
                // Refused before densify builds its vector of count handles; *result is then left
                // as it was.
                if (count > VYN_MAX_CLIENT_COUNT) return int(VYN_STATUS_BAD_IMAGE_BATCH);
                *result = c.densify(type, image, faces, count);
                return int(VYN_STATUS_OK);
            });
}

int VYN_get_face_detail_number(void* ctx, uint64_t* number) {
    return sdk::context_entry<sdk::FaceDetailContext>(ctx, {{number, "number"}},
                                                      [&](sdk::FaceDetailContext& c) {
                                                          *number = c.face_detail_number();
                                                          return int(VYN_STATUS_OK);
                                                      });
}

int VYN_get_face_detail_flag(void* ctx, int64_t* flag) {
    return sdk::context_entry<sdk::FaceDetailContext>(ctx, {{flag, "flag"}},
                                                      [&](sdk::FaceDetailContext& c) {
                                                          *flag = c.face_detail_flag();
                                                          return int(VYN_STATUS_OK);
                                                      });
}
