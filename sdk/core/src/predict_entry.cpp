/*
 * Runs a client's predict call: checks the arguments in a fixed order, turns ctx into a
 * PredictingContext through kind, and passes the images and faces to call. The shorter overload
 * supplies a call that uses the context's own predict, and VYN_predict_landmark goes through it
 * with the default arguments. *result is written only after call returns, so a failure leaves it
 * as it was.
 */
#include "sdk/predict_entry.h"

#include <string>

#include "sdk/entry.h"
#include "sdk/family.h"
#include "sdk/log.h"

namespace sdk {

PredictingContext* any_predicting_context(void* ctx) { return context_as<PredictingContext>(ctx); }

int predict_entry(void* ctx, const ::Image* const* images, const void* faces, int count,
                  const void** result, const char* faces_name, PredictKind kind) noexcept {
    return predict_entry(ctx, images, faces, count, result, faces_name, kind,
                         [](PredictingContext& target, const ::Image* const* images,
                            const void* faces, int count) {
                             return target.predict(images, faces, count);
                         });
}

int predict_entry(void* ctx, const ::Image* const* images, const void* faces, int count,
                  const void** result, const char* faces_name, PredictKind kind,
                  PredictCall call) noexcept {
    return run_entry([&] {
        if (!ctx) return null_argument("ctx");
        if (!images) return null_argument("images");
        // before images[i] is read past any array a client would pass
        if (count > VYN_MAX_CLIENT_COUNT) return int(VYN_STATUS_BAD_IMAGE_BATCH);
        // A negative count skips this loop and is refused further down, after the context check.
        for (int i = 0; i < count; ++i)
            if (!images[i]) return null_argument("images[i]");
        if (!faces) return null_argument(faces_name);
        if (!result) return null_argument("result");
        // A null from kind means that ctx is not a context of the wanted sort; that gives a
        // status, not an exception.
        PredictingContext* target = kind(ctx);
        if (!target) return int(VYN_STATUS_WRONG_CONTEXT);
        // a negative count would reach the drivers as a huge unsigned one
        if (count < 0) sdk_error(10, "negative face count: " + std::to_string(count));
        *result = call(*target, images, faces, count);
        return int(VYN_STATUS_OK);
    });
}

}  // namespace sdk

int VYN_predict_landmark(void* ctx, const Image* const* images, const void* faces, int count,
                         const void** result) {
    return sdk::predict_entry(ctx, images, faces, count, result);
}
