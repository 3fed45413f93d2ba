#pragma once
// The attribute and feature entries of the analysis library. Builds whose
// exported header has them (VYN_FD_HAVE_ATTRIBUTES, VYN_FD_HAVE_FEATURES,
// set by the build from the header) call them; the others make no such
// context, and extraction and comparison fail as on a null context (3).
#include <cstdint>

#include "VynFaceDetect.h"
#include "handle.h"
#include "vynbase_fd.h"

namespace faced {

// type: the pack's bit of the family (0x2 eye status .. 0x20 age and gender).
void make_attribute_context(uint32_t type, const void* blob, void** out);
void make_feature_context(const void* blob, const ContextOption* option, void** out);

// The selected families of 0x2..0x20 (eye status, minority, blurness, mouth
// status, age and gender, in that order) on one face; an SDK failure raises
// VYNErrorCode.
void predict_attributes(const _VYN_FD_API& h, const Image* const* images,
                        const LandmarkRecord* face, uint32_t mode, VYN_FACE_INFO* out);

// One face's feature, owned by the context until its next extraction.
int extract(void* ctx, const Image* const* images, const LandmarkRecord* face,
            const FeatureBytes** out);
int compare_features(void* ctx, const uint8_t* a, const uint8_t* b, uint64_t length,
                     float* score);

}  // namespace faced
