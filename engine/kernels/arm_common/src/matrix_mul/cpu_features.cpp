/*
 * Reports whether the processor has the Arm dot-product instructions and which microarchitecture
 * the calling thread is running on, taking a non-negative process-wide override first and asking
 * cpuinfo otherwise.
 */
#include "arm_common/cpu_features.h"

#include <cpuinfo.h>

#include <atomic>

namespace dnn {
namespace arm_common {

namespace {
// Any negative value means no override, which leaves 0 free to force the dot-product answer to
// false.
std::atomic<int> g_dot_override{-1};
std::atomic<int64_t> g_uarch_override{-1};
}  // namespace

bool has_dot_product() {
    int forced = g_dot_override.load(std::memory_order_relaxed);
    if (forced >= 0) return forced != 0;
    return cpuinfo_has_arm_neon_dot();
}

uint32_t current_core_uarch() {
    int64_t forced = g_uarch_override.load(std::memory_order_relaxed);
    if (forced >= 0) return static_cast<uint32_t>(forced);
    // idempotent; keeps a kernel called before any handle from cpuinfo's
    // fatal "called before initialised"
    if (!cpuinfo_initialize()) return 0;
    // The answer holds for the moment of the call, since a thread may move between unlike cores.
    const struct cpuinfo_core* core = cpuinfo_get_current_core();
    return core ? static_cast<uint32_t>(core->uarch) : 0;
}

void override_dot_product(int value) { g_dot_override.store(value, std::memory_order_relaxed); }

void override_core_uarch(int64_t uarch) {
    g_uarch_override.store(uarch, std::memory_order_relaxed);
}

}  // namespace arm_common
}  // namespace dnn
