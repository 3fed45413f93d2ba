#pragma once
// The processor facts the ARM and AArch64 algorithms choose by, read from
// cpuinfo on every call (the handle of type AARCH64 initialised it). Tests
// can pin either fact to cover the states this machine does not have.
#include <cstdint>

namespace dnn {
namespace arm_common {

// cpuinfo's dot-product flag.
bool has_dot_product();

// uarch codes of the cores that have their own schedules.
constexpr uint32_t kUarchCortexA53 = 0x00300353;
constexpr uint32_t kUarchCortexA55r0 = 0x00300354;
constexpr uint32_t kUarchCortexA55 = 0x00300355;

// The uarch of the core the calling thread runs on now; 0 when cpuinfo
// cannot name it.
uint32_t current_core_uarch();

// Test hooks: -1 restores the cpuinfo answer.
void override_dot_product(int value);
void override_core_uarch(int64_t uarch);

}  // namespace arm_common
}  // namespace dnn
