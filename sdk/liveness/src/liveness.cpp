/*
 * Serves face liveness scoring through C functions, with one context class for each kind of model.
 * A make function passes a family type to ContextMaker, and the constructor it leads to checks the
 * kind string at the head of the model stream before the driver reads on from there. The depth,
 * IDMix, IR and RGB-IR contexts share run_classifier, which turns the caller's per-input arrays
 * into per-face lists, and they keep the scores in m_results. The FMP context has a driver of its
 * own and passes that driver's result pointer on. Pointers given out by the first four aim into
 * m_results, so the next successful classify on that context replaces what they show.
 */
#include "sdk/liveness/liveness.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// One image input of the network with the caller's array for it, where images[i] belongs to face
// i.
struct ImageArgument {
    const char* input;  // network input
    ::Image* const* images;
    // Selects the plane the driver copies and with it the channel count: 3 for Image::BGR, 1 for
    // the others.
    int color_space;
    const char* argument;  // in the null-pointer line
};

// One landmark input; records[i] belongs to the same face as images[i], and records must hold
// count entries, as they are read by index without a test.
struct LandmarkArgument {
    const char* input;
    const LandmarkRecord* records;
};

// The driver run on count faces: 10 for a bad count or a batch of unequal
// sizes, 3 for a null image, before anything is copied.
int run_classifier(LivenessClassifierDriver& driver, std::initializer_list<ImageArgument> images,
                   std::initializer_list<LandmarkArgument> landmarks, uint64_t count,
                   std::vector<float>& scores) {
    // Goes first because both lists are sized by count.
    if (!client_count_ok(count)) return VYN_STATUS_BAD_IMAGE_BATCH;
    LivenessImageLists image_lists(count);
    LivenessLandmarkLists landmark_lists(count);
    // Turns arrays per input into lists per face: with inputs ir and depth, image_lists[2] becomes
    // {ir[2], depth[2]}. Each face gets its inputs in the same order, which the driver needs,
    // since it takes the k-th entry of face 0 as the pattern for the k-th entry of the others.
    for (uint64_t i = 0; i < count; ++i) {
        for (const ImageArgument& a : images) {
            // Tested before image_of sees the pointer; the return leaves scores as the caller
            // passed it.
            if (!a.images[i]) return null_argument(a.argument);
            image_lists[i].push_back({a.input, image_of(a.images[i]), a.color_space});
        }
        for (const LandmarkArgument& l : landmarks) landmark_lists[i].push_back({l.input, l.records[i]});
    }
    // The driver makes the same test but raises an error; testing here turns a mixed batch into an
    // ordinary status.
    if (!uniform_liveness_batch(image_lists)) return VYN_STATUS_BAD_IMAGE_BATCH;
    scores = driver.run(image_lists, landmark_lists);
    return VYN_STATUS_OK;
}

// Call this after open_model: the driver's constructor goes on reading the model stream right
// behind the kind string. height and width count only when fixed is true, as the driver uses them
// just for its fixed input shapes. "clsfy" is the network output the scores are read from.
std::unique_ptr<LivenessClassifierDriver> classifier_driver(FileConfigReader& reader,
                                                            InputStream& model,
                                                            const DeviceOption& device,
                                                            uint64_t height = 0,
                                                            uint64_t width = 0,
                                                            bool fixed = false) {
    return std::make_unique<LivenessClassifierDriver>(model, *reader.load_context(0, 0), device,
                                                      height, width, fixed, "clsfy");
}

// The caller's byte, any non-zero value meaning true: a C record can hold
// bytes that are no valid C++ bool.
bool fixed_shapes_asked(const IrLivenessOption& option) {
    // Copying the raw byte avoids loading it as a bool, so a stored 2 simply comes out as true.
    uint8_t byte = 0;
    std::memcpy(&byte, &option.fixed_input_shape, 1);
    return byte != 0;
}

// Makes one record per score, in face order, with the three floats behind the score set to zero:
// scores {0.9, 0.2} become {0.9, {0, 0, 0}} and {0.2, {0, 0, 0}}. The resize can move the storage,
// which ends the life of pointers given out earlier.
void store_liveness(const std::vector<float>& scores, std::vector<LivenessResult>& out) {
    out.resize(scores.size());
    for (size_t i = 0; i < scores.size(); ++i) out[i] = {scores[i], {0.f, 0.f, 0.f}};
}

}  // namespace

// The common start of the context constructors. On return the stream stands just past the kind
// string and m_device_option is filled, and the callers need both to build their driver. option
// may be null, as the IR context passes it so when it has no option record. prefix only opens the
// text of the kind error.
InputStream& LivenessContext::open_model(FileConfigReader& reader, const DeviceOption* option,
                                         const char* kind, const char* prefix) {
    const uint64_t models = reader.model_count();
    // Stops both an empty configuration and one with several models before stream 0 is asked for.
    if (models != 1) sdk_error(6, "unexpected number of models: " + std::to_string(models));
    // Kept in the member because the constructors read it back with m_device_option.value() right
    // after this call.
    m_device_option = hold_device_option(option);
    InputStream& model = *reader.model_stream(0);
    const std::string read = read_string(model);
    // Ties the context to its model: a depth context given an "idmix" model fails with "Depth: no
    // driver available for idmix".
    if (read != kind) sdk_error(5, std::string(prefix) + "no driver available for " + read);
    return model;
}

DepthLivenessContext::DepthLivenessContext(FileConfigReader& reader, const DeviceOption* option) {
    // Has to run before the next statement, which uses the stream position and the device option
    // it leaves behind.
    InputStream& model = open_model(reader, option, "depth_v2", "Depth: ");
    m_driver = classifier_driver(reader, model, m_device_option.value());
}

// Gives one float per face, in the order of images. The scores arrive in a local vector, so a call
// that fails leaves m_results, *result and any pointer from an earlier call as they were.
int DepthLivenessContext::classify(const LandmarkRecord* landmark_maps, ::Image* const* images,
                                   uint64_t count, const float** result) {
    std::vector<float> s;
    int status = run_classifier(*m_driver, {{"data", images, Image::DEPTH, "images"}},
                                {{"landmark", landmark_maps}}, count, s);
    if (status != VYN_STATUS_OK) return status;
    // The scores must outlive this call, since the caller gets a bare pointer to them; the member
    // keeps them until the next successful classify or the end of the context.
    m_results = s;
    *result = m_results.data();
    return VYN_STATUS_OK;
}

IdMixLivenessContext::IdMixLivenessContext(FileConfigReader& reader, const DeviceOption* option) {
    InputStream& model = open_model(reader, option, "idmix", "IDMix: ");
    m_driver = classifier_driver(reader, model, m_device_option.value());
}

// Gives two floats per face, so the array behind *result is twice count long.
int IdMixLivenessContext::classify(const LandmarkRecord* landmarks, ::Image* const* ir_images,
                                   ::Image* const* depth_images, uint64_t count,
                                   const float** result) {
    std::vector<float> s;
    // Sizes are compared within each input only: the IR images must match one another and the
    // depth images must match one another, but the two sets may differ in size.
    int status = run_classifier(*m_driver,
                                {{"ir", ir_images, Image::GRAY, "ir_images"},
                                 {"depth", depth_images, Image::DEPTH, "depth_images"}},
                                {{"landmark", landmarks}}, count, s);
    if (status != VYN_STATUS_OK) return status;
    // Pairs lie side by side, the score and then its complement to 1: a score of 0.75 for face 1
    // puts 0.75 at index 2 and 0.25 at index 3.
    m_results.resize(2 * s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        m_results[2 * i] = s[i];
        m_results[2 * i + 1] = 1.f - s[i];
    }
    *result = m_results.data();
    return VYN_STATUS_OK;
}

// The device settings sit inside the larger IR record, so a null option has to become a null
// device pointer instead of the address of a member.
IrLivenessContext::IrLivenessContext(FileConfigReader& reader, const IrLivenessOption* option) {
    InputStream& model = open_model(reader, option ? &option->device : nullptr, "infrared", "IR: ");
    // Without a record the defaults of classifier_driver apply: height and width 0 and no fixed
    // input shape.
    if (option)
        m_driver = classifier_driver(reader, model, m_device_option.value(), option->input_height,
                                     option->input_width, fixed_shapes_asked(*option));
    else
        m_driver = classifier_driver(reader, model, m_device_option.value());
}

// Works like the depth classify, but on the grey plane and with LivenessResult records instead of
// bare floats.
int IrLivenessContext::classify(const LandmarkRecord* landmarks, ::Image* const* images,
                                uint64_t count, const LivenessResult** result) {
    std::vector<float> s;
    int status = run_classifier(*m_driver, {{"data", images, Image::GRAY, "images"}},
                                {{"landmark", landmarks}}, count, s);
    if (status != VYN_STATUS_OK) return status;
    // Reached only after a good status, so a refused batch does not wipe the records of the call
    // before.
    store_liveness(s, m_results);
    *result = m_results.data();
    return VYN_STATUS_OK;
}

RgbIrLivenessContext::RgbIrLivenessContext(FileConfigReader& reader, const DeviceOption* option) {
    InputStream& model = open_model(reader, option, "rgb_ir", "RGBIR: ");
    m_driver = classifier_driver(reader, model, m_device_option.value());
}

// Face i is made up of rgb_images[i], rgb_landmarks[i], ir_images[i] and ir_landmarks[i], so all
// four arrays need count entries in the same face order. The colour images go in with three
// channels, the infrared ones with one.
int RgbIrLivenessContext::classify(const LandmarkRecord* rgb_landmarks, ::Image* const* rgb_images,
                                   const LandmarkRecord* ir_landmarks, ::Image* const* ir_images,
                                   uint64_t count, const LivenessResult** result) {
    std::vector<float> s;
    int status = run_classifier(*m_driver,
                                {{"data_rgb", rgb_images, Image::BGR, "rgb_images"},
                                 {"data_ir", ir_images, Image::GRAY, "ir_images"}},
                                {{"landmark_rgb", rgb_landmarks}, {"landmark_ir", ir_landmarks}},
                                count, s);
    if (status != VYN_STATUS_OK) return status;
    store_liveness(s, m_results);
    *result = m_results.data();
    return VYN_STATUS_OK;
}

// Uses FmpLivenessDriver in place of the classifier driver, but takes the same start through
// open_model, so the kind string is already consumed when the driver reads the stream.
FmpLivenessContext::FmpLivenessContext(FileConfigReader& reader, const DeviceOption* option) {
    InputStream& model = open_model(reader, option, "panorama", "FMP: ");
    m_driver = std::make_unique<FmpLivenessDriver>(model, *reader.load_context(0, 0),
                                                   m_device_option.value());
}

// Does not pass through run_classifier: the driver takes the landmark records as they come and a
// flat array of images, and it supplies the result pointer itself. Image sizes are not compared at
// this level.
int FmpLivenessContext::classify(const LandmarkRecord* landmarks, ::Image* const* images,
                                 uint64_t count, const LivenessResult** result) {
    if (!client_count_ok(count)) return VYN_STATUS_BAD_IMAGE_BATCH;
    std::vector<const Image*> list(count);
    for (uint64_t i = 0; i < count; ++i) {
        // Returns before the driver runs, so one null entry refuses the whole batch and *result
        // stays unset.
        if (!images[i]) return null_argument("images");
        list[i] = image_of(images[i]);
    }
    *result = m_driver->run(landmarks, list.data(), count);
    return VYN_STATUS_OK;
}

}  // namespace sdk

namespace {

// Tells ContextMaker which context to build and which option record it takes. IR alone names a
// record of its own, because its constructor takes the input size and the fixed-shape byte besides
// the device.
template <typename Context, typename OptionRecord = DeviceOption>
struct LivenessFamily : sdk::LivenessKeyPack {
    using Option = OptionRecord;
    // Returns the context as its base class; an error raised in the constructor leaves no
    // half-built context behind.
    static std::unique_ptr<sdk::ContextBase> make(sdk::FileConfigReader& reader,
                                                  const Option* option) {
        return std::make_unique<Context>(reader, option);
    }
};

using DepthFamily = LivenessFamily<sdk::DepthLivenessContext>;
using FmpFamily = LivenessFamily<sdk::FmpLivenessContext>;
using IdMixFamily = LivenessFamily<sdk::IdMixLivenessContext>;
using IrFamily = LivenessFamily<sdk::IrLivenessContext, IrLivenessOption>;
using RgbIrFamily = LivenessFamily<sdk::RgbIrLivenessContext>;

// The body shared by the FMP and IR entry points, which have the same arguments and record type.
// It works on the common LivenessResultContext, and the context passed in determines which model
// runs. Note the order: the C functions take images first, the classify methods landmarks first.
int result_classify(void* ctx, Image* const* images, const LandmarkRecord* landmarks,
                    uint64_t count, const LivenessResult** result) {
    return sdk::context_entry<sdk::LivenessResultContext>(
            ctx, {{images, "images"}, {landmarks, "landmarks"}, {result, "result"}},
            [&](sdk::LivenessResultContext& c) {
                return c.classify(landmarks, images, count, result);
            });
}

// Serves the contexts that derive from FlaggedLivenessContext. The depth context has no entry
// point for it. In the pointer list flags goes under the name "result".
int result_flags(void* ctx, int* flags) {
    return sdk::context_entry<sdk::FlaggedLivenessContext>(
            ctx, {{flags, "result"}}, [&](sdk::FlaggedLivenessContext& c) {
                *flags = c.result_flags();
                // The cast makes the lambda return int whatever the type of the constant, like the
                // lambdas of the classify calls.
                return int(VYN_STATUS_OK);
            });
}

}  // namespace

int VYN_LIVE_make_depth_context_from_file(const char* config_path, const DeviceOption* option,
                                          void** result) {
    return sdk::ContextMaker<DepthFamily>::from_file(config_path, option, result);
}

// The configuration comes as a bare pointer with no length beside it, so the caller must pass a
// whole one.
int VYN_LIVE_make_depth_context_from_memory(const void* config_data, const DeviceOption* option,
                                            void** result) {
    return sdk::ContextMaker<DepthFamily>::from_memory(config_data, option, result);
}

// A configuration whose model is of a kind other than "panorama" ends in error 5, raised by
// open_model.
int VYN_LIVE_make_fmp_context_from_file(const char* config_path, const DeviceOption* option,
                                        void** result) {
    return sdk::ContextMaker<FmpFamily>::from_file(config_path, option, result);
}

int VYN_LIVE_make_fmp_context_from_memory(const void* config_data, const DeviceOption* option,
                                          void** result) {
    return sdk::ContextMaker<FmpFamily>::from_memory(config_data, option, result);
}

int VYN_LIVE_make_idmix_context_from_file(const char* config_path, const DeviceOption* option,
                                          void** result) {
    return sdk::ContextMaker<IdMixFamily>::from_file(config_path, option, result);
}

int VYN_LIVE_make_idmix_context_from_memory(const void* config_data, const DeviceOption* option,
                                            void** result) {
    return sdk::ContextMaker<IdMixFamily>::from_memory(config_data, option, result);
}

// Takes IrLivenessOption, not the plain DeviceOption of the other make functions; a null option is
// handled by the context's constructor.
int VYN_LIVE_make_ir_context_from_file(const char* config_path, const IrLivenessOption* option,
                                       void** result) {
    return sdk::ContextMaker<IrFamily>::from_file(config_path, option, result);
}

int VYN_LIVE_make_ir_context_from_memory(const void* config_data, const IrLivenessOption* option,
                                         void** result) {
    return sdk::ContextMaker<IrFamily>::from_memory(config_data, option, result);
}

int VYN_LIVE_make_rgb_ir_context_from_file(const char* config_path, const DeviceOption* option,
                                           void** result) {
    return sdk::ContextMaker<RgbIrFamily>::from_file(config_path, option, result);
}

int VYN_LIVE_make_rgb_ir_context_from_memory(const void* config_data, const DeviceOption* option,
                                             void** result) {
    return sdk::ContextMaker<RgbIrFamily>::from_memory(config_data, option, result);
}

// Has its own call instead of result_classify because its result is bare floats, one per face.
int VYN_LIVE_depth_classify(void* ctx, Image* const* images, const LandmarkRecord* landmark_maps,
                            uint64_t count, const float** result) {
    return sdk::context_entry<sdk::DepthLivenessContext>(
            ctx, {{images, "images"}, {landmark_maps, "landmark_maps"}, {result, "result"}},
            [&](sdk::DepthLivenessContext& c) {
                return c.classify(landmark_maps, images, count, result);
            });
}

int VYN_LIVE_fmp_classify(void* ctx, Image* const* images, const LandmarkRecord* landmarks,
                          uint64_t count, const LivenessResult** result) {
    return result_classify(ctx, images, landmarks, count, result);
}

int VYN_LIVE_ir_classify(void* ctx, Image* const* images, const LandmarkRecord* landmarks,
                         uint64_t count, const LivenessResult** result) {
    return result_classify(ctx, images, landmarks, count, result);
}

// *result receives 2 * count floats, a pair per face, so a caller steps through it by two.
int VYN_LIVE_idmix_classify(void* ctx, Image* const* ir_images, Image* const* depth_images,
                            const LandmarkRecord* landmarks, uint64_t count, const float** result) {
    return sdk::context_entry<sdk::IdMixLivenessContext>(
            ctx,
            {{ir_images, "ir_images"},
             {depth_images, "depth_images"},
             {landmarks, "landmarks"},
             {result, "result"}},
            [&](sdk::IdMixLivenessContext& c) {
                return c.classify(landmarks, ir_images, depth_images, count, result);
            });
}

// The two image arrays have the same type, as have the two landmark arrays, so the compiler does
// not notice a swapped pair; keep the order here and in the call below in step.
int VYN_LIVE_rgb_ir_classify(void* ctx, Image* const* rgb_images,
                             const LandmarkRecord* rgb_landmarks, Image* const* ir_images,
                             const LandmarkRecord* ir_landmarks, uint64_t count,
                             const LivenessResult** result) {
    return sdk::context_entry<sdk::RgbIrLivenessContext>(
            ctx,
            {{rgb_images, "rgb_images"},
             {rgb_landmarks, "rgb_landmarks"},
             {ir_images, "ir_images"},
             {ir_landmarks, "ir_landmarks"},
             {result, "result"}},
            [&](sdk::RgbIrLivenessContext& c) {
                return c.classify(rgb_landmarks, rgb_images, ir_landmarks, ir_images, count,
                                  result);
            });
}

int VYN_LIVE_fmp_get_result_flags(void* ctx, int* flags) { return result_flags(ctx, flags); }
int VYN_LIVE_idmix_get_result_flags(void* ctx, int* flags) { return result_flags(ctx, flags); }
int VYN_LIVE_ir_get_result_flags(void* ctx, int* flags) { return result_flags(ctx, flags); }
int VYN_LIVE_rgb_ir_get_result_flags(void* ctx, int* flags) { return result_flags(ctx, flags); }
