#pragma once
// The device maker's rules inside the plug-in's copy of the framework
// utilities: long exposure, use-case mode and scene numbering.
#include <cstdint>

#include "chi/camera_metadata.h"
#include "chi/chi_metadata.h"
#include "chi/chi_stream.h"

namespace ChxUtils {

// Vendor tag section of the device maker's controls.
constexpr const char* kKestoControlSection = "com.ostrel.kesto.control";

namespace AndroidMetadata {

// 1 when the request asks ("exp_pri") for more than the device's longest
// exposure (250 ms without a static range), else 0.
int IsLongExposureCaptureForRange(const camera_metadata_t* pStaticMetadata, const camera_metadata_t* pSettings);

// The pipeline scene of the request; *pSceneMode is the scene the caller
// has and receives the one the settings choose.
uint32_t GetSceneMode(const camera_metadata_t* pMetadata, uint32_t* pSceneMode);

}  // namespace AndroidMetadata

// Use-case mode: 0 preview, 1 snapshot, 2 video, 4 video with snapshot,
// 7 multi-frame tuned snapshot.
uint32_t GetUsecaseMode(const ChiCaptureRequest* pRequest);

// GetSceneMode over the framework's metadata object (byte tags as bytes).
uint32_t GetSceneMode(const ChiMetadata* pMetadata, uint32_t* pSceneMode);

}  // namespace ChxUtils
