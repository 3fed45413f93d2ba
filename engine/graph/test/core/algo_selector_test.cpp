// Heuristic algorithm selection: the policy it sets, the workspace it
// returns, its log line, the strategy checks and the frozen policy.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "dnn/oprs/convolution.h"
#include "dnn/oprs/matrix_mul.h"
#include "engine/comp_node_timed_call.h"
#include "engine/log.h"
#include "engine/operator_registration.h"
#include "graph/algo_selector.h"
#include "platform/log_capture.h"

namespace {

using namespace engine;

// Returns the exception's text, or "" if nothing was thrown, so comparing with "" means
// "succeeds". One trailing newline is removed to let tests compare whole messages.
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

// Gives each test a new CPU handle and an unused policy state. `owner` holds plain pointers to
// both, so a test that points owner.state at a local must not select again after that local is
// gone.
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
    // The level is raised to DEBUG for the one call whose line is wanted, and restored before the
    // expectations, so a failing one cannot leave it changed.
    LogLevel old = set_log_level(LogLevel::DEBUG);
    platform::log_capture_start();
    size_t ws = select_algorithm({L, L, L}, opr.get(), owner, false);
    std::vector<platform::LogRecord> lines = platform::log_capture_stop();
    set_log_level(old);
    // 86016 bytes are 84 KiB, or 0.082 MiB, which is the "0.08MiB" expected in the log line below.
    EXPECT_EQ(ws, 86016u);
    EXPECT_EQ(opr->execution_policy().algo.name, "AARCH64_F32K8X12X1");
    EXPECT_TRUE(state.policy_accessed());
    // Matched character by character, including the spaces before the brackets, so a change to the
    // log format has to be repeated here.
    std::string want = "MatrixMul: tensor layouts(" + L.to_string() + " , " + L.to_string() +
                       " ) -> (" + L.to_string() + " ): algo=AARCH64_F32K8X12X1 " +
                       "workspace=0.08MiB attirbute=1";
    // Matching records are counted rather than just searched for, so a line logged twice fails as
    // well.
    int found = 0;
    for (const auto& r : lines) found += r.text.find(want) != std::string::npos;
    EXPECT_EQ(found, 1) << want;
}

TEST_F(AlgoSelectorTest, ConvolutionTakesTheLargerOfPreprocessAndExecWorkspace) {
    auto opr = handle->create_operator<dnn::Convolution>();
    // With a padding of 1, the 3x3 filter keeps the 12x12 size: 12 + 2 - 3 + 1 = 12, which is why
    // src and dst agree.
    opr->param().pad_h = opr->param().pad_w = 1;
    dnn::TensorLayout src({1, 8, 12, 12}, dnn::dtype::Float32()),
            flt({8, 8, 3, 3}, dnn::dtype::Float32()), dst({1, 8, 12, 12}, dnn::dtype::Float32());
    owner.type_name = "Convolution";
    for (bool preprocess : {false, true}) {
        // A new state for each pass keeps the first selection from affecting the second.
        ExecutionPolicyState fresh;
        owner.state = &fresh;
        size_t ws = select_algorithm({src, flt, dst}, opr.get(), owner, preprocess);
        size_t exec = opr->get_workspace_in_bytes(src, flt, dst, nullptr);
        size_t pre = opr->get_preprocess_workspace_in_bytes(src, flt, dst);
        // Without preprocessing done beforehand, the result has to cover both steps, hence the
        // larger of the two sizes. With it, only the lower bound by the preprocess size is
        // checked.
        if (!preprocess) {
            EXPECT_EQ(ws, std::max(exec, pre));
        }
        EXPECT_GE(ws, pre);
        // create_operator returns a plain Convolution, while the chosen policy is read through the
        // MultiAlgoOpr interface, so a cross cast is needed. The 3 matches the src, filter and dst
        // layouts.
        auto* iface = dynamic_cast<dnn::MultiAlgoOpr<3>*>(opr.get());
        ASSERT_NE(iface, nullptr);
        EXPECT_FALSE(iface->execution_policy().algo.name.empty());
    }
}

// Guards against a choice whose workspace is out of proportion to the data. The tensors take 1152,
// 1536 and 6912 bytes, and the bound is 16 MiB. A failure prints the chosen algorithm's name.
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

// Runs strategy words through the selection. Bits 4 and 8 work together with 1, while 8 alone is
// refused like 0 because no base strategy is set. Words containing 2 report "not built", and so
// does 3, although it also contains 1.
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
        // Selecting freezes the state's policy, so each row needs a state of its own. The
        // operator, by contrast, is shared by all rows.
        ExecutionPolicyState s;
        // The second field is the workspace limit; all bits set means that no size is ruled out.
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
    // The assignment happens inside the lambda, so ws stays 0 if selection throws. The empty error
    // text is what shows that the later limit check looked at a real result.
    EXPECT_EQ(error_of([&] { ws = select_algorithm({L, L, L}, opr.get(), owner, false); }), "");
    EXPECT_NE(opr->execution_policy().algo.name, "AARCH64_F32K8X12X1");
    EXPECT_LE(ws, 16u);
}

// Setting a policy is allowed until the state has been accessed. The second set_execution_policy
// call, made after a selection, must raise with exactly this text.
TEST_F(AlgoSelectorTest, PolicyIsFrozenByTheFirstSelection) {
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout L({4, 4}, dnn::dtype::Float32());
    state.set_execution_policy({1 | 4, 1 << 20});
    EXPECT_EQ(state.execution_policy().workspace_limit, 1u << 20);
    select_algorithm({L, L, L}, opr.get(), owner, false);
    // For 4x4 matrices the choice is the GEMV algorithm, whereas the 16x16 and 100x100 cases above
    // get the 8x12 one. Changing the sizes here would change the expected name.
    EXPECT_EQ(opr->execution_policy().algo.name, "ARM_COMMON_F32_GEMV");
    EXPECT_EQ(error_of([&] { state.set_execution_policy({1, 0}); }),
              "attempt to modify ExecutionPolicy after it has been accessed");
}

TEST_F(AlgoSelectorTest, ChooserAndOtherKindsAreNotBuilt) {
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout L({4, 4}, dnn::dtype::Float32());
    // The chooser does nothing; merely having one set is enough to make the selection raise.
    state.set_algo_chooser([] {});
    EXPECT_NE(error_of([&] { select_algorithm({L, L, L}, opr.get(), owner, false); })
                      .find("not built"),
              std::string::npos);
    ExecutionPolicyState s;
    owner.state = &s;
    // Called directly, since no operator of this kind is needed to reach the error. The message
    // must name the kind.
    EXPECT_NE(error_of([&] { select_algorithm_not_built(dnn::OprKind::ConvBias, owner); })
                      .find("ConvBias"),
              std::string::npos);
    s.mark_accessed();
    ExecutionPolicyState bad;
    // Strategy 0 together with a kind that is not built: the strategy error has to win, which
    // fixes the order of the two checks.
    bad.set_execution_policy({0, 0});
    owner.state = &bad;
    EXPECT_EQ(error_of([&] { select_algorithm_not_built(dnn::OprKind::LocalShare, owner); }),
              "bad ExecutionPolicy strategy");
}

// A convolution with one algorithm of its own: its sub-operator requests
// and whether the operator finds it again by its description are set per
// case.
class ScriptedAlgo final : public dnn::Algorithm {
public:
    ScriptedAlgo() : dnn::Algorithm(dnn::HandleType::FALLBACK) {}
    dnn::AlgorithmAttribute attribute() const override {
        return dnn::AlgorithmAttribute::REPRODUCIBLE;
    }
    const char* name() const override { return "SCRIPTED"; }
    uint32_t type() const override { return 7; }
    // Ignores its arguments and returns what the test put into `requests`, so each row controls
    // which sub-policies the selection tries to build.
    std::vector<dnn::SubOprRequest> sub_operators(const std::vector<dnn::TensorLayout>&,
                                                  const dnn::OperatorBase*) const override {
        return requests;
    }
    std::vector<dnn::SubOprRequest> requests;
};

// Joins the Convolution interface with the algorithm interface, so a test decides what a selection
// sees. The kernels are empty because only selection runs, never a computation.
class ScriptedConvolution final : public dnn::Convolution, public dnn::MultiAlgoOpr<3> {
public:
    explicit ScriptedConvolution(dnn::Handle* handle) : dnn::Convolution(handle) {}
    const char* get_algorithm_set_name() const override { return "SCRIPTED"; }
    dnn::Algorithm* get_algorithm_from_desc(const dnn::AlgorithmId& desc) override {
        // The counter drops on each call, before the description is compared. Starting at 0, the
        // first lookup already fails; starting at 1, the first succeeds and the second returns
        // null.
        if (found_calls-- <= 0)
            return nullptr;
        // The pointer refers to a member, so it is valid only as long as this operator lives.
        return desc == algo.info().desc ? &algo : nullptr;
    }
    std::vector<dnn::Algorithm*> get_all_algorithms(const Layouts&) override { return {&algo}; }
    // The workspace limit and the attributes are ignored, so the scripted algorithm is chosen
    // under any policy.
    dnn::Algorithm* get_algorithm_heuristic(const Layouts&, size_t, dnn::AlgorithmAttribute,
                                            dnn::AlgorithmAttribute) override {
        return &algo;
    }
    void exec(const dnn::TensorRef&, const dnn::TensorRef&, const dnn::TensorRef&,
              const dnn::PreprocessedFilter*, const dnn::Workspace&) override {}
    void exec_preprocess(const dnn::TensorLayout&, const dnn::TensorRef&, const dnn::TensorLayout&,
                         dnn::PreprocessedFilter*, const dnn::Workspace&) override {}
    size_t get_workspace_in_bytes(const dnn::TensorLayout&, const dnn::TensorLayout&,
                                  const dnn::TensorLayout&,
                                  const dnn::PreprocessedFilter*) override {
        // Together with the preprocess size of 0 below, this makes 64 the larger value, which the
        // test expects as the returned workspace.
        return 64;
    }
    std::vector<dnn::TensorLayout> deduce_preprocessed_filter_layout(
            const dnn::TensorLayout&, const dnn::TensorLayout&,
            const dnn::TensorLayout&) override {
        return {};
    }
    size_t get_preprocess_workspace_in_bytes(const dnn::TensorLayout&, const dnn::TensorLayout&,
                                             const dnn::TensorLayout&) override {
        return 0;
    }

    ScriptedAlgo algo;
    int found_calls = 1000;  // lookups that still find the algorithm
};

// rfind with position 0 matches only at the start, so it works as a prefix test. The file and line
// after "failed at" are left open. `extra` need only be the beginning of the extra message, and an
// empty one skips that test.
bool is_assertion(const std::string& err, const std::string& expr, const std::string& extra) {
    return err.rfind("assertion `" + expr + "' failed at ", 0) == 0 &&
           (extra.empty() || err.find("\nextra message: " + extra) != std::string::npos);
}

// Covers both ends of building a policy: sub-operator requests that can or cannot be served, and
// an algorithm that can no longer be found by its description. The unpadded 3x3 filter turns 5x5
// into 3x3, so the three layouts fit together.
TEST_F(AlgoSelectorTest, SubOperatorRequestsAndLostDescriptions) {
    dnn::TensorLayout M({8, 8}, dnn::dtype::Float32());
    dnn::TensorLayout src({1, 2, 5, 5}, dnn::dtype::Float32()),
            flt({3, 2, 3, 3}, dnn::dtype::Float32()), dst({1, 3, 3, 3}, dnn::dtype::Float32());
    auto req = [](dnn::OprKind kind, std::vector<dnn::TensorLayout> layouts) {
        dnn::SubOprRequest r;
        r.kind = kind;
        r.layouts = std::move(layouts);
        return r;
    };
    // Builds kinds from raw numbers, which lets the table include 99 and -1, values outside the
    // valid range.
    auto kind = [](int32_t v) { return static_cast<dnn::OprKind>(v); };
    struct Row {
        const char* what;
        std::vector<dnn::SubOprRequest> requests;
        int found_calls;
        // `error` is compared exactly unless it is "!", which accepts any error text. A row with
        // `assertion` set is judged by that field alone, and its `error` is not looked at.
        std::string error;  // "": succeeds; "!": an engine error of its own
        std::string assertion;
    } rows[] = {
            {"matrix sub-operator", {req(kind(0), {M, M, M})}, 1000, "", ""},
            {"two of them", {req(kind(0), {M, M, M}), req(kind(0), {M, M, M})}, 1000, "", ""},
            {"wrong layout count", {req(kind(0), {M, M})}, 1000, "", "ret.size() == layouts.size()"},
            {"ConvBias", {req(kind(14), {})}, 1000, "!", ""},
            {"backward data",
             {req(kind(3), {})},
             1000,
             "operator ConvolutionBackwardData is not built for handle type 5 in this system",
             ""},
            {"batch conv-bias",
             {req(kind(15), {})},
             1000,
             "operator BatchConvBias is not built for handle type 5 in this system",
             ""},
            {"elemwise", {req(kind(16), {})}, 1000, "unknown opr_type", ""},
            {"matrix inverse", {req(kind(39), {})}, 1000, "unknown opr_type", ""},
            {"out of range", {req(kind(99), {})}, 1000, "unknown opr_type", ""},
            {"negative", {req(kind(-1), {})}, 1000, "unknown opr_type", ""},
            {"lost while building", {}, 0, "", "algo"},
            {"lost after building", {}, 1, "", "palgo"},
    };
    owner.type_name = "Convolution";
    for (const Row& r : rows) {
        // A new operator for each row, because the lookup counter and the stored policy live in
        // it.
        ScriptedConvolution opr(handle.get());
        opr.algo.requests = r.requests;
        opr.found_calls = r.found_calls;
        ExecutionPolicyState s;
        owner.state = &s;
        size_t ws = 0;
        std::string err = error_of([&] { ws = select_algorithm({src, flt, dst}, &opr, owner, false); });
        // The layout-count assertion carries no extra message to compare, whereas the two
        // lost-description rows must also say "Unknown algo description".
        if (!r.assertion.empty()) {
            EXPECT_TRUE(is_assertion(err, r.assertion,
                                     r.assertion == "ret.size() == layouts.size()"
                                             ? ""
                                             : "Unknown algo description"))
                    << r.what << ": " << err;
        } else if (r.error == "!") {
            EXPECT_NE(err, "") << r.what;
        } else {
            EXPECT_EQ(err, r.error) << r.what;
        }
        // Rows that ended in an error, as they should, stop here, since there is no policy to look
        // at.
        if (!err.empty())
            continue;
        EXPECT_EQ(ws, 64u) << r.what;
        const dnn::AlgorithmPolicy& policy = opr.execution_policy();
        EXPECT_EQ(policy.algo.name, "SCRIPTED") << r.what;
        // Each request yields one sub-policy, so the row with two requests must give two entries.
        // ASSERT ends the test on a wrong count, before the names are compared.
        ASSERT_EQ(policy.sub_policy.size(), r.requests.size()) << r.what;
        for (const dnn::AlgorithmPolicy& sub : policy.sub_policy)
            EXPECT_EQ(sub.algo.name, "AARCH64_F32K8X12X1") << r.what;
    }
}

// Only the naive default computes Float16 convolutions: NO_NAIVE leaves
// nothing, and the heuristic's own attribute failure comes through.
TEST_F(AlgoSelectorTest, NoNaiveWithOnlyANaiveChoiceRaisesTheHeuristicText) {
    auto opr = handle->create_operator<dnn::Convolution>();
    dnn::DType f16 = dnn::dtype::Float16();
    // All three layouts are Float16, as the case depends on the dtype leaving a single candidate.
    // The sizes are those of the scripted test above.
    dnn::TensorLayout src({1, 2, 5, 5}, f16), flt({3, 2, 3, 3}, f16), dst({1, 3, 3, 3}, f16);
    owner.type_name = "Convolution";
    // The words are 9 and 13. Both must fail in the same way, so adding bit 4 does not open
    // another choice.
    for (uint32_t strategy : {1u | 8u, 1u | 4u | 8u}) {
        ExecutionPolicyState s;
        s.set_execution_policy({strategy, ~uint64_t(0)});
        owner.state = &s;
        std::string err =
                error_of([&] { select_algorithm({src, flt, dst}, opr.get(), owner, false); });
        // The extra text is matched only up to the opening bracket, so the list of required
        // attributes may differ between the two words. The excluded attribute is pinned by the
        // next expectation.
        EXPECT_TRUE(is_assertion(err,
                                 "contain_attribute_all(positive_attr) && "
                                 "!contain_attribute_any(negative_attr)",
                                 "require algorithm with attribute("))
                << strategy << ": " << err;
        EXPECT_NE(err.find("and without attribute(NAIVE)"), std::string::npos) << err;
    }
}

// Registration has to be repeatable, while the ids it takes stay occupied for everyone else.
// Calling one of the entries reaches a function that raises "not built", which differs from an id
// that nobody registered.
TEST(AlgoProfilingCalls, RegisteredOnceAndNotBuilt) {
    register_algo_profiling_calls();
    register_algo_profiling_calls();  // a second start registers nothing again
    for (uint64_t id : {0xa6fab13c8e593de6ull, 0x26a013d6013052dull, 0x234e83ae9eabb9fcull}) {
        std::string err = error_of([&] { TimedCallRegistry::instance().call(id, nullptr); });
        EXPECT_NE(err.find("not built"), std::string::npos) << std::hex << id << ": " << err;
    }
    // taken: another registration under one of the ids fails
    EXPECT_NE(error_of([] {
                  // The fourth id is tested by trying to take it. The lambda is never meant to
                  // run: the registration itself must raise.
                  TimedCallRegistry::instance().register_func(
                          0x7e0ec1cc1f770c70, [](const TimedCallRegistry::Param&) {
                              return TimedCallRegistry::Result();
                          });
              }).find("duplicated id"),
              std::string::npos);
}

TEST(ExecutionStrategy, StoredValues) {
    // The index is the stored number and the entry is the strategy word: stored 1 becomes 5, which
    // is 1 | 4, and stored 3 becomes 6, which is 2 | 4. The first number past the table, 5, must
    // raise.
    const uint32_t want[] = {1, 5, 2, 6, 3};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(execution_strategy_from_stored(i), want[i]);
    EXPECT_EQ(error_of([] { execution_strategy_from_stored(5); }),
              "This exection policy is not support.");
}

// Every call chooses anew: after a shape change the choice follows the new
// shape, not the policy the previous call left in the operator.
TEST_F(AlgoSelectorTest, ShapeChangeGivesAFreshChoice) {
    // One operator and one state serve both selections, as in a graph whose input shape changes.
    // The frozen state does not prevent a second selection; it only blocks setting another policy.
    auto opr = handle->create_operator<dnn::MatrixMul>();
    dnn::TensorLayout a1({1, 16}, dnn::dtype::Float32()), b({16, 16}, dnn::dtype::Float32()),
            c1({1, 16}, dnn::dtype::Float32());
    dnn::TensorLayout a2({64, 16}, dnn::dtype::Float32()), c2({64, 16}, dnn::dtype::Float32());
    // A 1x16 by 16x16 product takes the GEMV algorithm. With 64 rows instead of one, the same
    // operator must switch to the 8x12 one.
    select_algorithm({a1, b, c1}, opr.get(), owner, false);
    EXPECT_EQ(opr->execution_policy().algo.name, "ARM_COMMON_F32_GEMV");
    size_t ws = select_algorithm({a2, b, c2}, opr.get(), owner, false);
    EXPECT_EQ(opr->execution_policy().algo.name, "AARCH64_F32K8X12X1");
    // The returned size has to belong to the new layouts, so it is compared with what the operator
    // reports for them. The check against 0 keeps two empty results from passing as equal.
    EXPECT_EQ(ws, opr->get_workspace_in_bytes(a2, b, c2));
    EXPECT_GT(ws, 0u);
}

}  // namespace
