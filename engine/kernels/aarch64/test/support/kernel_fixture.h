#pragma once
// The AArch64 kernel tests' fixture: registered operators, a fresh handle
// per test, and the processor-feature overrides undone afterwards so that
// one test's forced features never leak into the next.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm_common/cpu_features.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "kernels/fallback/matrix_mul.h"
#include "support/cpu_op_env.h"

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

// A dense product M x K by K x N of the given operand and result dtypes.
inline dnn::fallback::MatrixMulKernelSizeArgs matmul_size(size_t M, size_t N, size_t K,
                                                          dnn::DType operands, dnn::DType result) {
    dnn::fallback::MatrixMulKernelSizeArgs p;
    p.A_type = p.B_type = operands;
    p.C_type = result;
    p.M = M;
    p.N = N;
    p.K = K;
    p.LDA = K;
    p.LDB = N;
    p.LDC = N;
    return p;
}

using fallback_test::use_algorithm;

// The text of fn's exception in *error ("<no error>" when it returns), or
// fn run as is without error.
template <class Fn>
void run_catching(Fn&& fn, std::string* error) {
    if (!error) {
        fn();
        return;
    }
    *error = "<no error>";
    try {
        fn();
    } catch (const std::exception& e) {
        *error = e.what();
    }
}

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

// The dot-product states whose kernels may run here: without, and with
// where dot_product_runs().
inline std::vector<bool> runnable_families() {
    std::vector<bool> out = {false};
    if (dot_product_runs()) out.push_back(true);
    return out;
}

}  // namespace aarch64_test
