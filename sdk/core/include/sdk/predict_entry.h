#pragma once
// The one body of the predict entries: the landmark, attribute and feature
// contexts are predicting contexts, and each of their exported predict
// names is this body (checks in order, then the context's predict).
#include "sdk/context.h"
#include "vynbase_fd.h"

namespace sdk {

class PredictingContext : public ContextBase {
public:
    // count >= 0 faces, face i of images[i]; faces is read as the context's
    // own face record. The results belong to the context.
    virtual const void* predict(const ::Image* const* images, const void* faces, int count) = 0;
};

// The context behind a client's pointer when it is of the entry's kind.
using PredictKind = PredictingContext* (*)(void* ctx);
PredictingContext* any_predicting_context(void* ctx);

// Null ctx, images, images[i] (i < count), faces (named faces_name), result:
// status 3 with the argument's name ("images[i]" literally). A context not
// of the entry's kind: VYN_STATUS_WRONG_CONTEXT, nothing logged; a negative count: Error[10];
// a count above VYN_MAX_CLIENT_COUNT: VYN_STATUS_BAD_IMAGE_BATCH.
int predict_entry(void* ctx, const ::Image* const* images, const void* faces, int count,
                  const void** result, const char* faces_name = "faces",
                  PredictKind kind = any_predicting_context) noexcept;

// The same body calling another operation than predict on the context that
// kind found (the entries of the other context slots).
using PredictCall = const void* (*)(PredictingContext& target, const ::Image* const* images,
                                    const void* faces, int count);
int predict_entry(void* ctx, const ::Image* const* images, const void* faces, int count,
                  const void** result, const char* faces_name, PredictKind kind,
                  PredictCall call) noexcept;

}  // namespace sdk
