// Heuristic algorithm selection: the policy it sets, the workspace it
// returns, its log line, the strategy checks and the frozen policy.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "dnn/oprs/convolution.h"
#include "dnn/oprs/matrix_mul.h"
#include "engine/log.h"
#include "engine/operator_registration.h"
#include "graph/algo_selector.h"
#include "platform/log_capture.h"

namespace {

using namespace engine;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        std::string text = e.what();  // engine errors end in a newline
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    return "";
}

class AlgoSelectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_dnn_operators();
        handle = dnn::inplace_cpu_handle(0);
        owner.state = &state;
        owner.type_name = "MatrixMul";
        owner.handle = handle.get();
    }
    std::shared_ptr<dnn::Handle> handle;
    ExecutionPolicyState state;
    AlgoSelectorOwner owner;
};

TEST_F(AlgoSelectorTest, HeuristicSetsThePolicyReturnsTheWorkspaceAndLogsOneLine) {
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout L({100, 100}, dnn::dtype::Float32());
    LogLevel old = set_log_level(LogLevel::DEBUG);
    platform::log_capture_start();
    size_t ws = select_algorithm({L, L, L}, opr.get(), owner, false);
    std::vector<platform::LogRecord> lines = platform::log_capture_stop();
    set_log_level(old);
    EXPECT_EQ(ws, 86016u);
    EXPECT_EQ(opr->execution_policy().algo.name, "AARCH64_F32K8X12X1");
    EXPECT_TRUE(state.policy_accessed());
    std::string want = "MatrixMul: tensor layouts(" + L.to_string() + " , " + L.to_string() +
                       " ) -> (" + L.to_string() + " ): algo=AARCH64_F32K8X12X1 " +
                       "workspace=0.08MiB attirbute=1";
    int found = 0;
    for (const auto& r : lines) found += r.text.find(want) != std::string::npos;
    EXPECT_EQ(found, 1) << want;
}

TEST_F(AlgoSelectorTest, ConvolutionTakesTheLargerOfPreprocessAndExecWorkspace) {
    auto opr = handle->create_operator<dnn::Convolution>();
    opr->param().pad_h = opr->param().pad_w = 1;
    dnn::TensorLayout src({1, 8, 12, 12}, dnn::dtype::Float32()),
            flt({8, 8, 3, 3}, dnn::dtype::Float32()), dst({1, 8, 12, 12}, dnn::dtype::Float32());
    owner.type_name = "Convolution";
    for (bool preprocess : {false, true}) {
        ExecutionPolicyState fresh;
        owner.state = &fresh;
        size_t ws = select_algorithm({src, flt, dst}, opr.get(), owner, preprocess);
        size_t exec = opr->get_workspace_in_bytes(src, flt, dst, nullptr);
        size_t pre = opr->get_preprocess_workspace_in_bytes(src, flt, dst);
        if (!preprocess) {
            EXPECT_EQ(ws, std::max(exec, pre));
        }
        EXPECT_GE(ws, pre);
        auto* iface = dynamic_cast<dnn::MultiAlgoOpr<3>*>(opr.get());
        ASSERT_NE(iface, nullptr);
        EXPECT_FALSE(iface->execution_policy().algo.name.empty());
    }
}

TEST_F(AlgoSelectorTest, OneByOneConvolutionWorkspaceIsSmall) {
    auto opr = handle->create_operator<dnn::Convolution>();
    dnn::TensorLayout src({1, 8, 6, 6}, dnn::dtype::Float32()),
            flt({48, 8, 1, 1}, dnn::dtype::Float32()), dst({1, 48, 6, 6}, dnn::dtype::Float32());
    owner.type_name = "Convolution";
    size_t ws = select_algorithm({src, flt, dst}, opr.get(), owner, false);
    auto* iface = dynamic_cast<dnn::MultiAlgoOpr<3>*>(opr.get());
    ASSERT_NE(iface, nullptr);
    EXPECT_LT(ws, size_t(1) << 24) << iface->execution_policy().algo.name;
}

TEST_F(AlgoSelectorTest, StrategiesAndAttributes) {
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout L({16, 16}, dnn::dtype::Float32());
    struct Row {
        uint32_t strategy;
        const char* error;  // null: succeeds
    } rows[] = {
            {0, "bad ExecutionPolicy strategy"},
            {2, "not built"},
            {3, "not built"},
            {1 | 4, nullptr},
            {1 | 8, nullptr},
            {8, "bad ExecutionPolicy strategy"},
    };
    for (const Row& r : rows) {
        ExecutionPolicyState s;
        s.set_execution_policy({r.strategy, ~uint64_t(0)});
        owner.state = &s;
        std::string err = error_of([&] { select_algorithm({L, L, L}, opr.get(), owner, false); });
        if (!r.error) {
            EXPECT_EQ(err, "") << r.strategy;
            EXPECT_EQ(opr->execution_policy().algo.name, "AARCH64_F32K8X12X1");
        } else {
            EXPECT_NE(err.find(r.error), std::string::npos) << r.strategy << ": " << err;
        }
    }
    // a tight workspace limit: the 8x12 product no longer fits, and a
    // choice that fits replaces the one the previous rows left
    ExecutionPolicyState tight;
    tight.set_execution_policy({1, 16});
    owner.state = &tight;
    size_t ws = 0;
    EXPECT_EQ(error_of([&] { ws = select_algorithm({L, L, L}, opr.get(), owner, false); }), "");
    EXPECT_NE(opr->execution_policy().algo.name, "AARCH64_F32K8X12X1");
    EXPECT_LE(ws, 16u);
}

TEST_F(AlgoSelectorTest, PolicyIsFrozenByTheFirstSelection) {
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout L({4, 4}, dnn::dtype::Float32());
    state.set_execution_policy({1 | 4, 1 << 20});
    EXPECT_EQ(state.execution_policy().workspace_limit, 1u << 20);
    select_algorithm({L, L, L}, opr.get(), owner, false);
    EXPECT_EQ(opr->execution_policy().algo.name, "ARM_COMMON_F32_GEMV");
    EXPECT_EQ(error_of([&] { state.set_execution_policy({1, 0}); }),
              "attempt to modify ExecutionPolicy after it has been accessed");
}

TEST_F(AlgoSelectorTest, ChooserAndOtherKindsAreNotBuilt) {
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout L({4, 4}, dnn::dtype::Float32());
    state.set_algo_chooser([] {});
    EXPECT_NE(error_of([&] { select_algorithm({L, L, L}, opr.get(), owner, false); })
                      .find("not built"),
              std::string::npos);
    ExecutionPolicyState s;
    owner.state = &s;
    EXPECT_NE(error_of([&] { select_algorithm_not_built(dnn::OprKind::ConvBias, owner); })
                      .find("ConvBias"),
              std::string::npos);
    s.mark_accessed();
    ExecutionPolicyState bad;
    bad.set_execution_policy({0, 0});
    owner.state = &bad;
    EXPECT_EQ(error_of([&] { select_algorithm_not_built(dnn::OprKind::LocalShare, owner); }),
              "bad ExecutionPolicy strategy");
}

TEST(ExecutionStrategy, StoredValues) {
    const uint32_t want[] = {1, 5, 2, 6, 3};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(execution_strategy_from_stored(i), want[i]);
    EXPECT_EQ(error_of([] { execution_strategy_from_stored(5); }),
              "This exection policy is not support.");
}

// Every call chooses anew: after a shape change the choice follows the new
// shape, not the policy the previous call left in the operator.
TEST_F(AlgoSelectorTest, ShapeChangeGivesAFreshChoice) {
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout a1({1, 16}, dnn::dtype::Float32()), b({16, 16}, dnn::dtype::Float32()),
            c1({1, 16}, dnn::dtype::Float32());
    dnn::TensorLayout a2({64, 16}, dnn::dtype::Float32()), c2({64, 16}, dnn::dtype::Float32());
    select_algorithm({a1, b, c1}, opr.get(), owner, false);
    EXPECT_EQ(opr->execution_policy().algo.name, "ARM_COMMON_F32_GEMV");
    size_t ws = select_algorithm({a2, b, c2}, opr.get(), owner, false);
    EXPECT_EQ(opr->execution_policy().algo.name, "AARCH64_F32K8X12X1");
    EXPECT_EQ(ws, opr->get_workspace_in_bytes(a2, b, c2));
    EXPECT_GT(ws, 0u);
}

}  // namespace
