/*
 * Runs the SDK's attribute and feature calls on a single face and turns their results into the
 * wrapper's own records. The make functions build a context from a model blob; predict_attributes
 * then reads the attribute contexts from the handle, and each result passes through checked_result
 * before it reaches the output. Feature calls hand their status back instead of throwing. Without
 * the build flags the same signatures exist as stubs, so callers link either way.
 */
#include "analysis.h"

#include <cstring>

#include "fd_log.h"

namespace faced {

namespace {

// T is the caller's claim about what the SDK call produced; the cast does not verify it, so it has
// to match the call just made.
template <typename T>
const T* checked_result(int status, const void* result) {
    // A nonzero status is thrown as it is; status 0 with a null result is thrown as 1.
    if (status != 0 || !result) throw VYNErrorCode{status ? status : 1};
    return static_cast<const T*>(result);
}

}  // namespace

#ifdef VYN_FD_HAVE_ATTRIBUTES

// Nothing is returned, so *out is the only sign of the outcome, and an unlisted type leaves it as
// it was.
void make_attribute_context(uint32_t type, const void* blob, void** out) {
    switch (type) {
    case VYN_FD_MODEL_EYE_STATUS: VYN_make_eye_status_context_from_memory(blob, nullptr, out); break;
    case VYN_FD_MODEL_MOUTH_STATUS: VYN_make_mouth_status_context_from_memory(blob, nullptr, out); break;
    case VYN_FD_MODEL_MINORITY: VYN_make_minority_context_from_memory(blob, nullptr, out); break;
    case VYN_FD_MODEL_BLURNESS: VYN_make_blurness_context_from_memory(blob, nullptr, out); break;
    case VYN_FD_MODEL_AGE_GENDER: VYN_make_age_gender_context_from_memory(blob, nullptr, out); break;
    default: break;
    }
}

// A family runs only if its mode bit is set and its context exists; otherwise its fields in *out
// keep their values. A throw part way leaves the families before it already written.
void predict_attributes(const _VYN_FD_API& h, const Image* const* images,
                        const LandmarkRecord* face, uint32_t mode, VYN_FACE_INFO* out) {
    const void* r = nullptr;
    int st = 0;
    if ((mode & VYN_FD_ATTR_EYE_STATUS) && h.eye_status) {
        st = VYN_predict_eye_status(h.eye_status, images, face, 1, &r);
        const auto* e = checked_result<EyeStatusResult>(st, r);
        std::memcpy(out->eye_scores, e->eye_scores, sizeof out->eye_scores);
    }
    if ((mode & VYN_FD_ATTR_MINORITY) && h.minority) {
        st = VYN_predict_minority(h.minority, images, face, 1, &r);
        out->minority = *checked_result<float>(st, r);
    }
    if ((mode & VYN_FD_ATTR_BLURNESS) && h.blurness) {
        st = VYN_predict_blurness(h.blurness, images, face, 1, &r);
        out->blurness = *checked_result<float>(st, r);
    }
    if ((mode & VYN_FD_ATTR_MOUTH_STATUS) && h.mouth_status) {
        st = VYN_predict_mouth_status(h.mouth_status, images, face, 1, &r);
        const auto* m = checked_result<MouthStatusResult>(st, r);
        // Reorders the model's scores: {0.1, 0.2, 0.3, 0.4} is stored as {0.4, 0.3, 0.1, 0.2}.
        const float scores[4] = {m->scores[3], m->scores[2], m->scores[0], m->scores[1]};
        std::memcpy(out->mouth_scores, scores, sizeof scores);
    }
    if ((mode & VYN_FD_ATTR_AGE_GENDER) && h.age_gender) {
        st = VYN_predict_age_gender(h.age_gender, images, face, 1, &r);
        const auto* a = checked_result<AgeGenderResult>(st, r);
        out->age = a->age;
        out->gender_first = a->gender_scores[0];
        out->gender_second = a->gender_scores[1];
    }
}

#else

void make_attribute_context(uint32_t, const void*, void**) {}
void predict_attributes(const _VYN_FD_API&, const Image* const*, const LandmarkRecord*, uint32_t,
                        VYN_FACE_INFO*) {}

#endif

#ifdef VYN_FD_HAVE_FEATURES

// extract reinterprets one record as the other, so a difference in size must stop the build. Field
// order is not covered by this test.
static_assert(sizeof(FeatureData) == sizeof(FeatureBytes), "the feature record");

void make_feature_context(const void* blob, const ContextOption* option, void** out) {
    VYN_make_feature_context_from_memory(blob, option, out);
}

int extract(void* ctx, const Image* const* images, const LandmarkRecord* face,
            const FeatureBytes** out) {
    const FeatureData* f = nullptr;
    const int st = VYN_extract(ctx, images, face, 1, &f);
    if (st == 0) *out = reinterpret_cast<const FeatureBytes*>(f);
    return st;
}

int compare_features(void* ctx, const uint8_t* a, const uint8_t* b, uint64_t length,
                     float* score) {
    // Both records only point at the caller's bytes, and one length serves for both.
    const FeatureData fa{a, length}, fb{b, length};
    return VYN_compare_features(ctx, &fa, &fb, score);
}

#else

void make_feature_context(const void*, const ContextOption*, void**) {}
int extract(void*, const Image* const*, const LandmarkRecord*, const FeatureBytes**) {
    return VYN_STATUS_NULL_ARGUMENT;  // as the SDK answers a null context
}
int compare_features(void*, const uint8_t*, const uint8_t*, uint64_t, float*) {
    return VYN_STATUS_NULL_ARGUMENT;
}

#endif

}  // namespace faced
