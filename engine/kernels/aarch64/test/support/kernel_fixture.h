#pragma once
// The AArch64 kernel tests' fixture: registered operators, a fresh handle
// per test, and the processor-feature overrides undone afterwards so that
// one test's forced features never leak into the next.
#include <memory>

#include <gtest/gtest.h>

#include "arm_common/cpu_features.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"

namespace aarch64_test {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine::register_dnn_operators();
        handle = dnn::inplace_cpu_handle(0);
    }
    void TearDown() override {
        dnn::arm_common::override_dot_product(-1);
        dnn::arm_common::override_core_uarch(-1);
    }
    std::shared_ptr<dnn::Handle> handle;
};

// Whether the dot-product kernels may run here: always through SIMDe; on
// AArch64 only where the processor (not an override) reports the
// instructions. Needs cpuinfo initialised (a handle made).
inline bool dot_product_runs() {
#if defined(__aarch64__)
    dnn::arm_common::override_dot_product(-1);
    return dnn::arm_common::has_dot_product();
#else
    return true;
#endif
}

}  // namespace aarch64_test
