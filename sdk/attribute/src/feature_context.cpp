/*
 * Turns images and face landmarks into feature vectors, keeps them scrambled in the context, and
 * scores pairs or whole sets of such features against each other. The C entries go through shared
 * wrappers into FeatureContextImpl, which runs its drivers and passes their output to
 * keep_features, the step that scrambles the values and builds the list handed to the caller.
 * Comparison goes the other way: a keystream is derived from the feature length, XORed off, and
 * the plain floats go to the comparator. Returned features and scores live in context members, so
 * a later call of the same sort replaces them.
 */
#include "sdk/attribute/feature_context.h"

#include <cstring>
#include <unordered_map>

#include "sdk/attribute/scrambler.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/landmark/fine_landmark_driver.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/log.h"

namespace sdk {

// Looks a tag up in a table built once, on the first call. Each pair is stored in both directions,
// so mirroring a tag twice gives the tag back.
uint32_t mirror_landmark_tag(uint32_t tag) {
    static const std::unordered_map<uint32_t, uint32_t> pairs = [] {
        std::unordered_map<uint32_t, uint32_t> m;
        auto pair = [&m](uint32_t a, uint32_t b) {
            m[a] = b;
            m[b] = a;
        };
        // The array position is the left tag and the value its partner: k = 2 pairs 2 with 20, so
        // 2 gives 20 and 20 gives 2. The partners are not in plain ascending order, hence the
        // table instead of an offset.
        const uint32_t brows[8] = {17, 16, 20, 19, 18, 23, 22, 21};
        for (uint32_t k = 0; k < 8; ++k) pair(k, brows[k]);
        // Positions count from 32 here: k = 8 pairs 40 with 57 and k = 9 pairs 41 with 56.
        const uint32_t eyes[10] = {49, 48, 50, 51, 52, 53, 55, 54, 57, 56};
        for (uint32_t k = 0; k < 10; ++k) pair(32 + k, eyes[k]);
        pair(64, 65);
        // Three runs at a fixed offset of 3: 68-70 with 71-73, 86-88 with 89-91 and 92-94 with
        // 95-97.
        for (uint32_t k = 0; k < 3; ++k) {
            pair(68 + k, 71 + k);
            pair(86 + k, 89 + k);
            pair(92 + k, 95 + k);
        }
        pair(80, 81);
        // Tags 113-121 pair with 145-153 in the same order, an offset of 32.
        for (uint32_t k = 0; k < 9; ++k) pair(113 + k, 145 + k);
        return m;
    }();
    // the centre line (66, 67, 82-85, 98, 112) and unlisted tags keep theirs
    auto it = pairs.find(tag);
    return it == pairs.end() ? tag : it->second;
}

// Keeps the order of the tags and gives each one its partner's point, reflected in x. With width
// 100, tag 0 at (30, 40) and tag 17 at (62, 41), tag 0 becomes (38, 41) and tag 17 becomes (70,
// 40). Swapping partners as well as reflecting is what keeps a tag on its own side of the face in
// the flipped image.
LandmarkRecord mirror_landmark_record(const LandmarkRecord& record, uint64_t width) {
    if (record.count > VYN_MAX_LANDMARKS)
        sdk_error(10, "landmark count " + std::to_string(record.count) + " is above " +
                              std::to_string(VYN_MAX_LANDMARKS));
    // Points are collected by tag first because a partner may stand anywhere in the record. If a
    // tag occurs twice, the later point wins.
    std::unordered_map<uint32_t, LandmarkPoint> by_tag;
    for (uint64_t k = 0; k < record.count; ++k) by_tag[record.tags[k]] = record.points[k];
    LandmarkRecord out = record;
    const float w = float(width);
    for (uint64_t k = 0; k < record.count; ++k) {
        auto it = by_tag.find(mirror_landmark_tag(record.tags[k]));
        // A tag whose partner is absent from the record takes (0, 0), which the next step turns
        // into (width, 0).
        const LandmarkPoint p = it == by_tag.end() ? LandmarkPoint{0.f, 0.f} : it->second;
        out.points[k] = {w - p.x, p.y};
    }
    return out;
}

namespace {

// A driver made from model i; one that fails takes the registry entry it made
// with it.
template <typename Make>
auto driver_of_model(FileConfigReader& reader, int i, Make&& make) {
    // Set when this call created the registry entry. An entry that was there before is left alone
    // on failure, since this call does not own it.
    bool made = false;
    LoadContext* context = reader.load_context(i, 0, made);
    try {
        return make(*reader.model_stream(i), *context);
    } catch (...) {
        if (made) unregister_load_context(context);
        // Rethrows the same exception, so the caller sees the driver's own error after the
        // clean-up.
        throw;
    }
}

// The image flipped left to right: its gray plane and, for a driver that
// crops the BGR plane, that one too. The image wraps the buffers.
struct MirrorImage {
    // Declared before the image so that they are destroyed after it; the image points into their
    // pixels.
    ImageBuffer<uint8_t> gray, bgr;
    std::unique_ptr<Image> image;
};

// Copies one plane out of the image and flips it into a second buffer. Both are tightly packed: a
// row takes w * c bytes, so 300 for a BGR plane 100 pixels wide.
ImageBuffer<uint8_t> flipped_plane(const Image& image, int color_space) {
    const uint64_t h = image.height(), w = image.width(), c = color_space == Image::BGR ? 3 : 1;
    ImageBuffer<uint8_t> plane(h, w, c, w * c), flipped(h, w, c, w * c);
    image.copy_to(color_space, plane);
    flip_image(plane, flipped, false, true);
    return flipped;
}

// The buffers are stored in the heap object before their pixel pointers go into the descriptor, so
// the pointers refer to memory that lives as long as the returned object.
std::unique_ptr<MirrorImage> mirror_image(const Image& image, bool with_bgr) {
    auto m = std::make_unique<MirrorImage>();
    ImageDesc desc{};
    desc.height = image.height();
    desc.width = image.width();
    m->gray = flipped_plane(image, Image::GRAY);
    // Each plane present has its bit in flags; the BGR bit is added below only when that plane is
    // really filled.
    desc.flags = 1 << Image::kGray;
    desc.gray = m->gray.pixels();
    if (with_bgr) {
        m->bgr = flipped_plane(image, Image::BGR);
        desc.flags |= 1 << Image::kBgr;
        desc.bgr = m->bgr.pixels();
    }
    m->image = Image::create(desc);
    return m;
}

}  // namespace

// Model 0 is the feature network. A four-model file adds the rect landmark model at 1 and two fine
// landmark models at 2 and 3, which extract_from_rects needs. This order is fixed by the indices
// used here.
FeatureContextImpl::FeatureContextImpl(FileConfigReader& reader, const ContextOption* option)
        : m_device_option(true) {
    const uint64_t models = reader.model_count();
    if (models != 1 && models != 4)
        sdk_error(4, "FeatureContextImpl unexpected number of models: " + std::to_string(models));
    // Held before the first driver is made, because each driver is built with the option value
    // taken from it.
    m_device_option = hold_device_option(option ? &option->device : nullptr);
    const DeviceOption device = m_device_option.value();
    // the client's byte at 24, which need not be 0 or 1: any non-zero value
    uint8_t flag = 0;
    if (option) std::memcpy(&flag, &option->option_flag, 1);
    const bool allow_sdk_graph = flag != 0;
    m_driver = driver_of_model(reader, 0, [&](InputStream& s, LoadContext& c) {
        return make_feature_driver(s, c, device, allow_sdk_graph);
    });
    // Made after the driver has loaded, since the comparator takes the slope, bias and parameter
    // that the driver read from its model.
    m_comparator = m_driver->make_comparator();
    // With one model the rect and fine drivers stay unset and m_feature_enabled is not raised, so
    // extract_from_rects refuses to run.
    if (models != 4) return;
    // Raising the flag before the three loads does no harm: if one of them throws, the constructor
    // fails and no object exists to read it.
    m_feature_enabled = true;
    m_rect = driver_of_model(reader, 1, [&](InputStream& s, LoadContext& c) {
        return make_rect_landmark_driver(s, c, device);
    });
    auto fine = [&](InputStream& s, LoadContext& c) {
        return make_fine_landmark_driver(s, c, device);
    };
    m_fine_1 = driver_of_model(reader, 2, fine);
    m_fine_2 = driver_of_model(reader, 3, fine);
}

FeatureContextImpl::~FeatureContextImpl() = default;

// The name is fetched on first use under the mutex. Once it is non-empty the string is not
// assigned again here, so the returned pointer stays good across further calls.
const char* FeatureContextImpl::describe() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_description.empty()) m_description = m_driver->name();
    return m_description.c_str();
}

// The generic slot hands faces over untyped; they must be an array of LandmarkRecord. count must
// not be negative, as the conversion to size_t would make it huge.
const void* FeatureContextImpl::predict(const ::Image* const* images, const void* faces,
                                        int count) {
    return extract(images, static_cast<const LandmarkRecord*>(faces), size_t(count));
}

// Scrambling a run of zero bytes leaves the bare keystream, which unscramble_feature then XORs off
// the data. The length is rounded down to whole values: if kValueBytes were 4, a length of 10
// would give 8 bytes.
std::vector<uint8_t> feature_keystream(uint64_t length) {
    std::vector<uint8_t> ks(
            size_t(length / feature_format::kValueBytes * feature_format::kValueBytes), 0);
    scramble_feature(ks.data(), ks.size());
    return ks;
}

// Rebuilds the floats byte by byte in a new vector and leaves the caller's scrambled data
// untouched. Bytes past the last whole value are ignored.
std::vector<float> unscramble_feature(const FeatureData& f, const std::vector<uint8_t>& keystream) {
    const size_t values = size_t(f.length / feature_format::kValueBytes);
    const size_t bytes = values * feature_format::kValueBytes;
    // A longer keystream is fine, as the first bytes are used; a shorter one would be read past
    // its end.
    if (bytes > keystream.size()) sdk_error(10, "feature longer than its keystream");
    // Null data is accepted for a feature with no whole value; the result is then an empty vector.
    if (values && !f.data) sdk_error(10, "feature without data");
    std::vector<float> out(values);
    uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
    for (size_t k = 0; k < bytes; ++k) p[k] = f.data[k] ^ keystream[k];
    return out;
}

// Decodes a list with one shared keystream, which is why each entry must have exactly the given
// length. One odd entry refuses the whole list.
std::vector<std::vector<float>> unscramble_features(const FeatureData* list, size_t count,
                                                    uint64_t length,
                                                    const std::vector<uint8_t>& keystream) {
    std::vector<std::vector<float>> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (list[i].length != length) sdk_error(10, "feature length not the same");
        out.push_back(unscramble_feature(list[i], keystream));
    }
    return out;
}

// Takes over the vectors, scrambles them in place and returns a list of pointers into them. After
// this m_features no longer holds plain numbers, and both members must be replaced together
// because the list refers to the vectors' storage.
const FeatureData* FeatureContextImpl::keep_features(std::vector<Feature> features) {
    m_features = std::move(features);
    // The old entries point into vectors that the assignment above has just released, so they are
    // dropped before new ones are added.
    m_feature_data.clear();
    for (Feature& f : m_features) {
        const uint64_t bytes = f.size() * feature_format::kValueBytes;
        uint8_t* p = reinterpret_cast<uint8_t*>(f.data());
        scramble_feature(p, bytes);
        m_feature_data.push_back({p, bytes});
    }
    return m_feature_data.data();
}

// run finishes before keep_features touches the members, so an exception from the driver leaves
// the previous result in place.
const FeatureData* FeatureContextImpl::extract(const ::Image* const* images,
                                               const LandmarkRecord* faces, size_t count) {
    return keep_features(m_driver->run(pair_landmarks_with_images(faces, images, count)));
}

// Averages the feature of each face with that of its left-right mirror image. batch decides
// whether the driver gets one run of 2 * count inputs or two runs of count; the averaging is the
// same. The mean is not rescaled to unit length.
std::vector<FeatureContextImpl::Feature> FeatureContextImpl::mirrored_features(
        const ::Image* const* images, const LandmarkRecord* faces, size_t count, bool batch) {
    // Lets a driver that works on gray alone skip copying and flipping the three-channel plane.
    const bool with_bgr = m_driver->reads_bgr();
    std::vector<std::unique_ptr<MirrorImage>> mirrors;
    std::vector<const ::Image*> mirror_handles;
    std::vector<LandmarkRecord> mirror_faces;
    for (size_t i = 0; i < count; ++i) {
        const Image& image = *image_of(images[i]);
        // mirrors owns the flipped images and must outlive the driver runs, since mirror_handles
        // holds bare pointers to them.
        mirrors.push_back(mirror_image(image, with_bgr));
        // The static_cast first moves to the Releasable base, adjusting the address if that base
        // is not at the start; a direct reinterpret_cast from the image type would skip the
        // adjustment.
        mirror_handles.push_back(reinterpret_cast<const ::Image*>(
                static_cast<const Releasable*>(mirrors.back()->image.get())));
        // The landmarks are reflected with the width of their own image, as the images in one call
        // may differ in size.
        mirror_faces.push_back(mirror_landmark_record(faces[i], image.width()));
    }
    std::vector<LandmarkInput> plain = pair_landmarks_with_images(faces, images, count);
    std::vector<LandmarkInput> mirrored =
            pair_landmarks_with_images(mirror_faces.data(), mirror_handles.data(), count);
    std::vector<Feature> a, b;
    if (batch) {
        std::vector<LandmarkInput> both;
        both.reserve(2 * count);
        for (size_t i = 0; i < count; ++i) {
            // Plain and mirrored inputs alternate: two faces give plain 0, mirrored 0, plain 1,
            // mirrored 1. The split below relies on this, taking index 2 * i for the plain feature
            // and 2 * i + 1 for the mirrored one.
            both.push_back(std::move(plain[i]));
            both.push_back(std::move(mirrored[i]));
        }
        std::vector<Feature> all = m_driver->run(both);
        for (size_t i = 0; i < count; ++i) {
            a.push_back(std::move(all[2 * i]));
            b.push_back(std::move(all[2 * i + 1]));
        }
    } else {
        a = m_driver->run(plain);
        b = m_driver->run(mirrored);
    }
    // Writes the mean over the plain feature: 0.2 and 0.6 give 0.4. Both vectors come from the
    // same driver and so have the same size.
    for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k < a[i].size(); ++k) a[i][k] = (a[i][k] + b[i][k]) * 0.5f;
    return a;
}

const FeatureData* FeatureContextImpl::extract_mirrored(const ::Image* const* images,
                                                        const LandmarkRecord* faces, size_t count) {
    return keep_features(mirrored_features(images, faces, count, false));
}

const FeatureData* FeatureContextImpl::extract_mirrored_batch(const ::Image* const* images,
                                                              const LandmarkRecord* faces,
                                                              size_t count) {
    return keep_features(mirrored_features(images, faces, count, true));
}

// Goes from boxes to features in stages: the rect driver finds landmarks, two fine drivers refine
// them in turn, and the feature driver runs on the last result.
const FeatureData* FeatureContextImpl::extract_from_rects(const ::Image* const* images,
                                                          const int32_t* rects, size_t count) {
    if (!m_feature_enabled) sdk_error(12, "Feature not enabled");
    std::vector<DetectRect> boxes(count);
    for (size_t i = 0; i < count; ++i) {
        // Four integers per face without gaps, so the box of face 2 starts at index 8.
        const int32_t* r = rects + 4 * i;
        boxes[i] = DetectRect{0.f, 0, r[0], r[1], r[2], r[3], 0.f};
    }
    std::vector<LandmarkMap> maps =
            m_rect->run(pair_rects_with_images(boxes.data(), images, count));
    // The second model starts from the maps the first one returned, so the order of the two
    // matters. The input list is rebuilt for each pass because it must carry the latest maps.
    for (FineLandmarkDriver* fine : {m_fine_1.get(), m_fine_2.get()}) {
        std::vector<LandmarkInput> in;
        pair_landmark_maps_with_images(maps.data(), images, count, in);
        maps = fine->run(in);
    }
    std::vector<LandmarkInput> in;
    pair_landmark_maps_with_images(maps.data(), images, count, in);
    return keep_features(m_driver->run(in));
}

// Hands out the scoring parameters so that a caller can see how scores are formed. Algorithm 0 is
// the one kind it can describe; another value fails.
ComparisonAlgorithm FeatureContextImpl::comparison_algorithm() const {
    if (m_comparator->algorithm() != 0) sdk_fail("Unexpected algorithm received");
    ComparisonAlgorithm out{};
    out.algorithm = 0;
    out.sigmoid_slope = m_comparator->sigmoid_slope();
    out.sigmoid_bias = m_comparator->sigmoid_bias();
    out.model_param = m_comparator->model_param();
    return out;
}

float FeatureContextImpl::compare(const FeatureData& a, const FeatureData& b) const {
    // each input over its own length: unequal ones reach the comparator,
    // which refuses them
    const std::vector<uint8_t> ks_a = feature_keystream(a.length);
    // Keystreams are equal when the number of whole values is, so the first is reused then. If a
    // value took 4 bytes, lengths 512 and 514 would both hold 128 values and share one.
    const std::vector<uint8_t> ks_b =
            b.length / feature_format::kValueBytes == a.length / feature_format::kValueBytes
                    ? ks_a
                    : feature_keystream(b.length);
    return m_comparator->compare(unscramble_feature(a, ks_a), unscramble_feature(b, ks_b));
}

// Scores each of the m features against the n others. The scores stay in m_scores, so the returned
// pointer holds until the next call here.
const float* FeatureContextImpl::compare_many(const FeatureData* a, size_t m, const FeatureData* b,
                                              size_t n) {
    // Must come before a[0] is read. An empty side yields a null pointer and no error.
    if (m == 0 || n == 0) return nullptr;
    const uint64_t length = a[0].length;
    const std::vector<uint8_t> ks = feature_keystream(length);
    const auto va = unscramble_features(a, m, length, ks);
    const auto vb = unscramble_features(b, n, length, ks);
    m_scores = m_comparator->compare_many(va, vb);
    return m_scores.data();
}

std::unique_ptr<ContextBase> make_feature_context(FileConfigReader& reader,
                                                  const ContextOption* option) {
    return std::make_unique<FeatureContextImpl>(reader, option);
}

}  // namespace sdk

namespace {

using sdk::FeatureContextImpl;

// Tells ContextMaker which option struct the entries take and how to build the context from an
// opened config.
struct FeatureFamily : sdk::DefaultKeyPack {
    using Option = ContextOption;
    static std::unique_ptr<sdk::ContextBase> make(sdk::FileConfigReader& reader,
                                                  const Option* option) {
        return sdk::make_feature_context(reader, option);
    }
};
using FeatureMaker = sdk::ContextMaker<FeatureFamily>;

sdk::PredictingContext* feature_context(void* ctx) {
    return sdk::context_as<FeatureContextImpl>(ctx);
}

// The shared predict body over one of the extraction slots.
template <const FeatureData* (FeatureContextImpl::*Slot)(const ::Image* const*,
                                                         const LandmarkRecord*, size_t)>
int extract_entry(void* ctx, const Image* const* images, const LandmarkRecord* faces, int count,
                  const FeatureData** result) {
    // Slot is a template argument, so the lambda can call the chosen method without capturing
    // anything.
    return sdk::predict_entry(ctx, images, faces, count, reinterpret_cast<const void**>(result),
                              "faces", feature_context,
                              [](sdk::PredictingContext& target, const ::Image* const* images,
                                 const void* faces, int count) -> const void* {
                                  // The downcast holds because feature_context, passed alongside,
                                  // yields FeatureContextImpl objects.
                                  return (static_cast<FeatureContextImpl&>(target).*Slot)(
                                          images, static_cast<const LandmarkRecord*>(faces),
                                          size_t(count));
                              });
}

}  // namespace

int VYN_make_feature_context_from_file(const char* config_path, const ContextOption* option,
                                       void** result) {
    return FeatureMaker::from_file(config_path, option, result);
}

int VYN_make_feature_context_from_memory(const void* config_data, const ContextOption* option,
                                         void** result) {
    return FeatureMaker::from_memory(config_data, option, result);
}

int VYN_extract(void* ctx, const Image* const* images, const LandmarkRecord* faces, int count,
                const FeatureData** result) {
    return extract_entry<&FeatureContextImpl::extract>(ctx, images, faces, count, result);
}

// Averages with the mirror image in two driver runs, so the network sees batches of count.
int VYN_extract_for_snpe(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                         int count, const FeatureData** result) {
    return extract_entry<&FeatureContextImpl::extract_mirrored>(ctx, images, faces, count, result);
}

// Same average as VYN_extract_for_snpe but in one run, so the network must accept a batch of 2 *
// count.
int VYN_extract_for_snpe_support_batch_size(void* ctx, const Image* const* images,
                                            const LandmarkRecord* faces, int count,
                                            const FeatureData** result) {
    return extract_entry<&FeatureContextImpl::extract_mirrored_batch>(ctx, images, faces, count,
                                                                      result);
}

int VYN_get_feature_score_thresholds(void* ctx, FeatureThresholds* result) {
    return sdk::context_entry<FeatureContextImpl>(ctx, {{result, "result"}},
                                                  [&](FeatureContextImpl& c) {
                                                      *result = c.thresholds();
                                                      return int(VYN_STATUS_OK);
                                                  });
}

int VYN_get_comparison_algorithm(void* ctx, ComparisonAlgorithm* result) {
    return sdk::context_entry<FeatureContextImpl>(ctx, {{result, "result"}},
                                                  [&](FeatureContextImpl& c) {
                                                      *result = c.comparison_algorithm();
                                                      return int(VYN_STATUS_OK);
                                                  });
}

int VYN_compare_features(void* ctx, const FeatureData* a, const FeatureData* b, float* result) {
    return sdk::context_entry<FeatureContextImpl>(ctx, {{a, "a"}, {b, "b"}, {result, "result"}},
                                                  [&](FeatureContextImpl& c) {
                                                      *result = c.compare(*a, *b);
                                                      return int(VYN_STATUS_OK);
                                                  });
}

// With m or n zero the call still succeeds and stores null in result, so callers must check the
// sizes before reading scores. The array belongs to the context and is not the caller's to free.
int VYN_compare_features_MxN(void* ctx, const FeatureData* a, size_t m, const FeatureData* b,
                             size_t n, const float** result) {
    return sdk::context_entry<FeatureContextImpl>(ctx, {{a, "a"}, {b, "b"}, {result, "result"}},
                                                  [&](FeatureContextImpl& c) {
                                                      *result = c.compare_many(a, m, b, n);
                                                      return int(VYN_STATUS_OK);
                                                  });
}
