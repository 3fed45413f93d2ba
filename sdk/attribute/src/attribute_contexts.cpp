// The seven attribute contexts, their makers and predict entries: each owns
// the driver of its pack's one model and runs it under its mutex.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/option_flag.h"
#include "sdk/attribute/attribute_drivers.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/landmark.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/predict_entry.h"

namespace sdk {

namespace {

// The pack kind a family accepts (null: any) and the failure texts. A count
// number of 0 is the un-numbered failure.
struct FamilyRules {
    // Null skips the kind check in the factory, and kind_text is read only when this is set, so
    // the two are null together.
    const char* kind;
    const char* kind_text;
    int count_number;
    const char* count_text;
};

// A Family names its Driver (whose run gives one Result a face), its rules,
// and kReadsFlag: whether the option's flag byte goes to the driver as
// allow_sdk_graph. A failed run leaves the last results as they were.
template <typename Family>
class AttributeContext : public PredictingContext {
public:
    using Driver = typename Family::Driver;
    using Result = typename Family::Result;

    // The model count is checked before the device option is held, so a refused pack never takes
    // hold of a device. The driver comes last because it is built on the held option.
    AttributeContext(FileConfigReader& reader, const ContextOption* option) : m_device(true) {
        const FamilyRules& rules = Family::rules;
        // A two-model pack given to Quality fails with "QualityContextImpl unexpected number of
        // models: 2" through sdk_fail; given to AgeGender it fails with error 6 and no prefix.
        if (reader.model_count() != 1) {
            const std::string text =
                    std::string(rules.count_text) +
                    "unexpected number of models: " + std::to_string(reader.model_count());
            if (rules.count_number) sdk_error(rules.count_number, text);
            sdk_fail(text);
        }
        m_device = hold_device_option(option ? &option->device : nullptr);
        // Chosen at compile time, so a driver whose constructor has no flag parameter, such as
        // AgeGenderDriver, is never asked for one.
        if constexpr (Family::kReadsFlag)
            m_driver = make_model_driver<Driver>(reader, m_device, allow_sdk_graph_of(option));
        else
            m_driver = make_model_driver<Driver>(reader, m_device);
    }

    // The pointer leads into m_description, which is written only while it is empty. Once a
    // non-empty name is stored, the pointer stays good for the life of the context.
    const char* describe() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // an empty description is asked for again
        if (m_description.empty()) m_description = m_driver->name();
        return m_description.c_str();
    }
    // Takes no lock: m_driver is set once in the constructor and not replaced afterwards.
    int color_spaces() override { return m_driver->color_spaces(); }

    // The returned pointer leads into m_results and holds only until the next successful run on
    // this context replaces the vector. The mutex covers the run, not the caller's reading, so
    // callers sharing a context must copy their results before another call. With count 0 there is
    // no element to read.
    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results = m_driver->run(pair_landmarks_with_images(
                static_cast<const LandmarkRecord*>(faces), images, uint64_t(count)));
        return m_results.data();
    }

protected:
    // held before the driver is made, given back after it is gone
    DeviceOptionHolder m_device;
    std::unique_ptr<Driver> m_driver;
    std::vector<Result> m_results;
    // One lock guards the driver, the results and the description. A driver's input tensors and
    // crop buffers are reused from run to run, so two runs at once would mix their faces.
    std::mutex m_mutex;
    std::string m_description;
};

// A pack of another kind is refused with error 4, a wrong model count with error 6 and no prefix
// before the text.
struct AgeGender {
    using Driver = AgeGenderDriver;
    using Result = AgeGenderResult;
    static constexpr bool kReadsFlag = false;
    static constexpr FamilyRules rules = {"ctx/age_gender", "unknown config: ", 6, ""};
};

// The count number 0 sends a wrong model count through sdk_fail, while a wrong pack kind still
// gives error 4.
struct Blurness {
    using Driver = BlurnessDriver;
    using Result = float;
    static constexpr bool kReadsFlag = true;
    static constexpr FamilyRules rules = {"ctx/blurness", "BlurnessContext unknown config ", 0,
                                          "BlurnessContextImpl "};
};

// No pack kind is compared here. Of the two checks in this file only the model count can fail, and
// it uses error 4, the number other families give for a wrong kind.
struct EyeStatus {
    using Driver = EyeStatusDriver;
    using Result = EyeStatusResult;
    static constexpr bool kReadsFlag = true;
    static constexpr FamilyRules rules = {nullptr, nullptr, 4, "EyeStatusContextImpl "};
};

// The failure text starts with "MinorContextImpl", not with the name of this struct, which matters
// when tracing a message back to its family.
struct Minority {
    using Driver = MinorityDriver;
    using Result = float;
    static constexpr bool kReadsFlag = false;
    static constexpr FamilyRules rules = {nullptr, nullptr, 4, "MinorContextImpl "};
};

struct MouthStatus {
    using Driver = MouthStatusDriver;
    using Result = MouthStatusResult;
    static constexpr bool kReadsFlag = true;
    static constexpr FamilyRules rules = {nullptr, nullptr, 4, "MouthStatusContextImpl "};
};

// The driver is LmkForDet, whose run must yield one PoseResult a face to fit the shared m_results.
struct Pose {
    using Driver = LmkForDet;
    using Result = PoseResult;
    static constexpr bool kReadsFlag = true;
    static constexpr FamilyRules rules = {nullptr, nullptr, 0, "PoseContextImpl "};
};

// Checks and failures follow the pattern of Blurness, but the option's flag byte does not reach
// the driver.
struct Quality {
    using Driver = QualityDriver;
    using Result = float;
    static constexpr bool kReadsFlag = false;
    static constexpr FamilyRules rules = {"ctx/quality", "QualityContext unknown config ", 0,
                                          "QualityContextImpl "};
};

// The blurness context's second entry shares the result array.
class BlurnessContext final : public AttributeContext<Blurness> {
public:
    using AttributeContext::AttributeContext;
    // Takes boxes in place of landmarks under the same mutex as predict. A pointer obtained from
    // predict is stale after this call, and the other way round.
    const void* predict_from_rect(const ::Image* const* images, const void* rects,
                                  int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results = m_driver->run_rects(pair_rects_with_images(
                static_cast<const DetectRect*>(rects), images, uint64_t(count)));
        return m_results.data();
    }
};

// Blurness needs its subclass for predict_from_rect. The factory and context_of both go through
// this alias, so the cast names exactly the class that was made; changing only one of them would
// break the handle.
template <typename Family>
using ContextOf = std::conditional_t<std::is_same<Family, Blurness>::value, BlurnessContext,
                                     AttributeContext<Family>>;

// The factory: the kind before anything is made, then the context.
template <typename Family>
std::unique_ptr<ContextBase> make_attribute_context(FileConfigReader& reader,
                                                    const ContextOption* option) {
    const FamilyRules& rules = Family::rules;
    // A "ctx/blurness" pack given to AgeGender fails with error 4 and "unknown config:
    // ctx/blurness". The null test must stay first, since a std::string may not be compared with a
    // null pointer.
    if (rules.kind && reader.kind() != rules.kind)
        sdk_error(4, std::string(rules.kind_text) + reader.kind());
    return std::make_unique<ContextOf<Family>>(reader, option);
}

// Gives ContextMaker the option type and the make function of one family, so loading from a file
// and from memory end in the same factory.
template <typename Family>
struct MakerFamily : DefaultKeyPack {
    using Option = ContextOption;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader,
                                             const ContextOption* option) {
        return make_attribute_context<Family>(reader, option);
    }
};

template <typename Family>
using Maker = ContextMaker<MakerFamily<Family>>;

// Casts the opaque handle to the family's concrete class, then returns the base pointer so that
// predict_entry needs no knowledge of the family. A handle therefore belongs only in the entries
// of the family that made it.
template <typename Family>
PredictingContext* context_of(void* ctx) {
    return context_as<ContextOf<Family>>(ctx);
}

template <typename Family>
int predict(void* ctx, const ::Image* const* images, const LandmarkRecord* faces, int count,
            const void** result) {
    // context_of is passed as a function and not called here, so the handle is resolved inside
    // predict_entry and not ahead of it.
    return predict_entry(ctx, images, faces, count, result, "faces", context_of<Family>);
}

}  // namespace

}  // namespace sdk

using sdk::AgeGender;
using sdk::Blurness;
using sdk::context_of;
using sdk::EyeStatus;
using sdk::Maker;
using sdk::Minority;
using sdk::MouthStatus;
using sdk::Pose;
using sdk::predict;
using sdk::predict_entry;
using sdk::PredictingContext;
using sdk::Quality;

// The exported functions choose a family by template argument and return the status they are
// given; the checks on pack kind and model count run below them, in the factory and the context
// constructor.
int VYN_make_age_gender_context_from_file(const char* config_path, const ContextOption* option,
                                          void** result) {
    return Maker<AgeGender>::from_file(config_path, option, result);
}
int VYN_make_age_gender_context_from_memory(const void* config_data, const ContextOption* option,
                                            void** result) {
    return Maker<AgeGender>::from_memory(config_data, option, result);
}
// The results are AgeGenderResult elements in the order of faces. They belong to ctx, so the
// caller neither frees them nor keeps them past the next run.
int VYN_predict_age_gender(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                           int count, const void** result) {
    return predict<AgeGender>(ctx, images, faces, count, result);
}

// Makes a BlurnessContext, so one handle serves both the landmark and the rectangle entry.
int VYN_make_blurness_context_from_file(const char* config_path, const ContextOption* option,
                                        void** result) {
    return Maker<Blurness>::from_file(config_path, option, result);
}
int VYN_make_blurness_context_from_memory(const void* config_data, const ContextOption* option,
                                          void** result) {
    return Maker<Blurness>::from_memory(config_data, option, result);
}
int VYN_predict_blurness(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                         int count, const void** result) {
    return predict<Blurness>(ctx, images, faces, count, result);
}
int VYN_predict_blurness_from_rect(void* ctx, const Image* const* images, const DetectRect* faces,
                                   int count, const float** result) {
    // predict_entry writes a const void*, while this entry hands out floats, so a local takes the
    // pointer and is cast afterwards.
    const void* out = nullptr;
    // A null result is passed on as null and not hidden behind &out, so predict_entry can see it.
    const int status = predict_entry(ctx, images, faces, count, result ? &out : nullptr, "faces",
                                     context_of<Blurness>,
                                     [](PredictingContext& target, const ::Image* const* images,
                                        const void* rects, int count) {
                                         // Sends the call to predict_from_rect, with the faces
                                         // argument reaching it as rects.
                                         return target.predict_from_rect(images, rects, count);
                                     });
    // *result is written only on success and keeps its old value otherwise. The write relies on
    // predict_entry not reporting success for a null result.
    if (status == VYN_STATUS_OK) *result = static_cast<const float*>(out);
    return status;
}

int VYN_make_eye_status_context_from_file(const char* config_path, const ContextOption* option,
                                          void** result) {
    return Maker<EyeStatus>::from_file(config_path, option, result);
}
int VYN_make_eye_status_context_from_memory(const void* config_data, const ContextOption* option,
                                            void** result) {
    return Maker<EyeStatus>::from_memory(config_data, option, result);
}
// In each EyeStatusResult, index 0 is the eye cropped at landmark point 36 and index 1 the one at
// point 52.
int VYN_predict_eye_status(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                           int count, const void** result) {
    return predict<EyeStatus>(ctx, images, faces, count, result);
}

// The context constructor takes only the device part of option for this family; the flag byte has
// no effect on the driver.
int VYN_make_minority_context_from_file(const char* config_path, const ContextOption* option,
                                        void** result) {
    return Maker<Minority>::from_file(config_path, option, result);
}
int VYN_make_minority_context_from_memory(const void* config_data, const ContextOption* option,
                                          void** result) {
    return Maker<Minority>::from_memory(config_data, option, result);
}
// Behind the untyped pointer lies one float a face, so the caller casts to the family's Result
// type, here const float*.
int VYN_predict_minority(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                         int count, const void** result) {
    return predict<Minority>(ctx, images, faces, count, result);
}

// Here the option's flag byte does reach the driver, as allow_sdk_graph, so the same model may
// load differently under two options.
int VYN_make_mouth_status_context_from_file(const char* config_path, const ContextOption* option,
                                            void** result) {
    return Maker<MouthStatus>::from_file(config_path, option, result);
}
int VYN_make_mouth_status_context_from_memory(const void* config_data, const ContextOption* option,
                                              void** result) {
    return Maker<MouthStatus>::from_memory(config_data, option, result);
}
int VYN_predict_mouth_status(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                             int count, const void** result) {
    return predict<MouthStatus>(ctx, images, faces, count, result);
}

int VYN_make_pose_context_from_file(const char* config_path, const ContextOption* option,
                                    void** result) {
    return Maker<Pose>::from_file(config_path, option, result);
}
int VYN_make_pose_context_from_memory(const void* config_data, const ContextOption* option,
                                      void** result) {
    return Maker<Pose>::from_memory(config_data, option, result);
}
// The elements are PoseResult, one a face, in storage that the next call on ctx replaces.
int VYN_predict_pose(void* ctx, const Image* const* images, const LandmarkRecord* faces, int count,
                     const void** result) {
    return predict<Pose>(ctx, images, faces, count, result);
}

// Of the makers without a rectangle entry, this and age_gender also insist on the pack kind:
// "ctx/quality" here.
int VYN_make_quality_context_from_file(const char* config_path, const ContextOption* option,
                                       void** result) {
    return Maker<Quality>::from_file(config_path, option, result);
}
int VYN_make_quality_context_from_memory(const void* config_data, const ContextOption* option,
                                         void** result) {
    return Maker<Quality>::from_memory(config_data, option, result);
}
int VYN_predict_quality(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                        int count, const void** result) {
    return predict<Quality>(ctx, images, faces, count, result);
}
