#pragma once
// What the utility serializers share with their tests.
#include <cstdint>

#include "opr/sorting.h"

namespace engine {
namespace serialization {

// The older Cumsum record (same 8-byte layout) as the current one: axis -1
// becomes 7, each flag is bit 0 of its stored byte, the filling bytes 0.
opr::Cumsum::Param upgrade_cumsum_param(const uint8_t (&stored)[8]);

}  // namespace serialization
}  // namespace engine
