#pragma once
// What the densebox and retina drivers share: the network load with the
// optional fixed input shape, the stride field, and the two-pass scheme.
#include <cstdint>
#include <functional>
#include <vector>

#include "sdk/detect/detector_driver.h"

namespace sdk {
namespace detect_detail {

// An i32 stride in 1 .. kMaxDetectorStride, else the model is refused.
uint64_t read_stride(InputStream& stream, const char* driver);

// pass(buffer, s) on the buffer and, while its shorter side is at least 700,
// again on the buffer shrunk to a fourteenth; each pass's boxes scaled by
// its s, the newest pass first.
using Pass = std::function<std::vector<ScoredBox>(const ImageBuffer<uint8_t>&, float)>;
std::vector<ScoredBox> run_passes(const ImageBuffer<uint8_t>& buffer, const Pass& pass);

}  // namespace detect_detail
}  // namespace sdk
