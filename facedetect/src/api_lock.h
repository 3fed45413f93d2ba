#pragma once
#include <mutex>

namespace faced {
// The one process-wide lock of every entry point (recursive: the image
// conversions take it again).
std::recursive_mutex& api_lock();
}  // namespace faced
