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

// Null ctx, images, images[i] (i < count), faces, result: status 3 with the
// argument's name ("images[i]" literally). A negative count: Error[10]; a
// context that does not predict: VYN_STATUS_WRONG_CONTEXT, nothing logged.
int predict_entry(void* ctx, const ::Image* const* images, const void* faces, int count,
                  const void** result) noexcept;

}  // namespace sdk
