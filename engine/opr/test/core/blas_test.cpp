// Matrix graph operators in compiled graphs: values against a double
// reference for every transpose pair and for column-major (transposed
// view) inputs, the workspace as the largest of the four transpose
// choices, the policy rules, de-duplication and the unbuilt classes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dnn/handle.h"
#include "engine/log.h"
#include "opr/blas.h"
#include "opr/utility.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "platform/log_capture.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Param = dnn::param::MatrixMul;

// Small exact values with both signs.
std::vector<float> pattern(size_t n, size_t seed) {
    // The remainder is cast to int before 9 is taken off, as an unsigned difference would wrap.
    // Values run from -9/8 to 9/8 and repeat every 19 elements: seed 1 starts with 11 - 9 = 2, so
    // 0.25, then 0.125. Eighths are exact in float, and a test can call this again with the same
    // seed to get an operand's contents back.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 19) - 9) / 8.f;
    return v;
}

// One compiled run; returns the collected value of out.
std::vector<float> run_once(ComputingGraph& graph, VarNode* out, dnn::TensorShape* shape = nullptr) {
    // The callback fills got and, when asked, shape through references to this frame, so the wait
    // must finish before the return. The value is read as float, so out has to be a Float32
    // variable.
    std::vector<float> got;
    auto func = graph.compile({{out, [&](DeviceTensor& t) {
                                    HostTensor h;
                                    h.copy_from(t);
                                    got.assign(h.ptr<float>(),
                                               h.ptr<float>() + h.shape().total_nr_elems());
                                    if (shape)
                                        *shape = h.shape();
                                }}});
    func->execute().wait();
    return got;
}

// C[b] = op(A[b]) op(B[b]) in double; A, B stored as given.
std::vector<double> ref_matmul(const std::vector<float>& a, const std::vector<float>& b,
                               size_t batch, size_t m, size_t k, size_t n, bool ta, bool tb) {
    // Sizes describe the operands after op: op(A) is m x k and op(B) is k x n. A transposed A is
    // stored as k x m, so its index is q * m + i instead of i * k + q. With m = 2 and k = 3,
    // op(A)[1][0] is a[1] when transposed and a[3] when not. The distance between batches is the
    // same either way; plain products pass batch = 1.
    std::vector<double> c(batch * m * n, 0.0);
    for (size_t p = 0; p < batch; ++p)
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) {
                double s = 0;
                for (size_t q = 0; q < k; ++q) {
                    double av = ta ? a[p * m * k + q * m + i] : a[p * m * k + i * k + q];
                    double bv = tb ? b[p * k * n + j * k + q] : b[p * k * n + q * n + j];
                    s += av * bv;
                }
                c[p * m * n + i * n + j] = s;
            }
    return c;
}

// A failing ASSERT leaves only this function, and the calling test goes on to its next step.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, size_t k,
                  const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    // The bound grows with k, the number of products summed per element. The error is relative for
    // reference values above 1 in magnitude and absolute below that, so values near zero cause no
    // division trouble. With k = 255 and a reference of 100, a difference of up to 0.255 passes.
    double tol = 1e-5 * static_cast<double>(k);
    for (size_t i = 0; i < got.size(); ++i) {
        double err = std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i]));
        ASSERT_LE(err, tol) << what << " at " << i << ": " << got[i] << " vs " << want[i];
    }
}

class MatrixOprTest : public ::testing::Test {
protected:
    // Runs before each test, and some tests call it again inside a loop to start a case on an
    // empty graph. Clearing hosts with it makes value_of(0) the first input of the current case;
    // variables of the former graph must not be mixed into the new one.
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
        hosts.clear();
    }
    // The index for value_of is the order of these calls. The host tensor is shared between the
    // list and the graph's copy operator.
    VarNode* input(const dnn::TensorShape& shape, size_t seed) {
        auto host = std::make_shared<HostTensor>(
                host_f32(shape, pattern(shape.total_nr_elems(), seed)));
        hosts.push_back(host);
        return HostToDeviceCopy::make(*graph, host);
    }
    // Constants are not entered in hosts, so they don't shift the indices of value_of; a test that
    // needs the contents calls pattern with the same shape and seed.
    VarNode* weight(const dnn::TensorShape& shape, size_t seed) {
        return ImmutableTensor::make(*graph, host_f32(shape, pattern(shape.total_nr_elems(), seed)));
    }
    std::vector<float> value_of(size_t idx) { return values_f32(*hosts.at(idx)); }

    std::shared_ptr<ComputingGraph> graph;
    std::vector<std::shared_ptr<HostTensor>> hosts;
};

// Here m, k and n are the sizes after transposing, and ta and tb say how the operands are stored.
// {8, 12, 9, true, false} stores A as 12 x 8 and B as 12 x 9, and the product is 8 x 9.
struct MatmulCase {
    size_t m, k, n;
    bool ta, tb;
};

// Each of the four transpose pairs occurs twice, with different sizes. A is fed from the host at
// run time while B is a constant of the graph.
TEST_F(MatrixOprTest, MatrixMulMatchesDoubleReferenceForEveryTransposePair) {
    const MatmulCase cases[] = {
            {1, 1, 1, false, false},  {7, 9, 13, false, false}, {8, 12, 9, true, false},
            {13, 7, 12, false, true}, {9, 13, 8, true, true},   {64, 255, 12, false, true},
            {12, 8, 64, true, false}, {255, 13, 7, true, true},
    };
    for (const MatmulCase& c : cases) {
        SetUp();
        dnn::TensorShape as = c.ta ? dnn::TensorShape{c.k, c.m} : dnn::TensorShape{c.m, c.k};
        dnn::TensorShape bs = c.tb ? dnn::TensorShape{c.n, c.k} : dnn::TensorShape{c.k, c.n};
        VarNode* a = input(as, 1);
        VarNode* b = weight(bs, 2);
        Param p;
        p.transposeA = c.ta;
        p.transposeB = c.tb;
        dnn::TensorShape shape;
        std::vector<float> got = run_once(*graph, MatrixMul::make(a, b, p), &shape);
        std::string what = std::to_string(c.m) + "x" + std::to_string(c.k) + "x" +
                           std::to_string(c.n) + " tA=" + std::to_string(c.ta) +
                           " tB=" + std::to_string(c.tb);
        EXPECT_EQ(shape.to_string(), dnn::TensorShape({c.m, c.n}).to_string()) << what;
        expect_close(got,
                     ref_matmul(value_of(0), pattern(bs.total_nr_elems(), 2), 1, c.m, c.k, c.n,
                                c.ta, c.tb),
                     c.k, what);
    }
}

TEST_F(MatrixOprTest, TransposedViewInputsRunWithoutCopyAndMatchContiguousOnes) {
    // A and B come in as column-major views (Dimshuffle of row-major data)
    const size_t m = 13, k = 9, n = 7;
    VarNode* at = input({k, m}, 3);  // holds A^T
    VarNode* bt = input({n, k}, 4);  // holds B^T
    VarNode* a_view = Dimshuffle::make(at, {1, 0});
    VarNode* b_view = Dimshuffle::make(bt, {1, 0});
    // Neither transpose flag is set: the transposition lies in the strides alone. The reference
    // works on the stored data instead, which is why it is given true for both.
    VarNode* c = MatrixMul::make(a_view, b_view);
    std::vector<float> got = run_once(*graph, c);
    expect_close(got, ref_matmul(value_of(0), value_of(1), 1, m, k, n, true, true), k, "views");
    // no relayout: the matrix multiply read the views' memory itself
    EXPECT_EQ(a_view->dev_tensor().raw_ptr(), at->dev_tensor().raw_ptr());
    // Column-major shows in the strides: the 13 x 9 view steps by 1 along its rows and by 13 along
    // its columns, where contiguous data of that shape would step by 9 and 1.
    EXPECT_EQ(a_view->dev_tensor().layout().stride[0], 1);
    EXPECT_EQ(b_view->dev_tensor().raw_ptr(), bt->dev_tensor().raw_ptr());
}

TEST_F(MatrixOprTest, WorkspaceIsTheLargestOfTheFourTransposeChoices) {
    const size_t m = 5, k = 300, n = 200;
    VarNode* a = input({m, k}, 1);
    VarNode* b = weight({k, n}, 2);
    VarNode* c = MatrixMul::make(a, b);
    // The run has to come first, because the cached policies and the workspace shape are read from
    // the node afterwards.
    run_once(*graph, c);
    auto& node = c->owner_opr()->cast_final_safe<MatrixMul>();
    size_t want = 0;
    auto handle = dnn::inplace_cpu_handle(0);
    std::vector<std::string> names;
    for (int t = 0; t < 4; ++t) {
        // Bit 0 of t transposes A and bit 1 transposes B, so t = 2 means B only. The node's cached
        // policies are compared under the same numbering.
        bool ta = t & 1, tb = t & 2;
        auto opr = handle->create_operator<dnn::MatrixMul>();
        opr->param().transposeA = ta;
        opr->param().transposeB = tb;
        // Each stored shape is swapped along with its flag, so all four choices compute the same 5
        // x 200 product. For t = 1, A is laid out as 300 x 5.
        dnn::TensorLayout la({ta ? k : m, ta ? m : k}, dnn::dtype::Float32()),
                lb({tb ? n : k, tb ? k : n}, dnn::dtype::Float32()),
                lc({m, n}, dnn::dtype::Float32());
        // A new state for each choice, so no selection is carried over from the one before.
        ExecutionPolicyState state;
        AlgoSelectorOwner owner{&state, "", handle.get()};
        size_t ws = select_algorithm({la, lb, lc}, opr.get(), owner, false);
        want = std::max(want, ws);
        EXPECT_EQ(node.cached_policy(t).algo.name, opr->execution_policy().algo.name) << t;
        names.push_back(opr->execution_policy().algo.name);
    }
    VarNode* wksp = c->owner_opr()->output().back();
    EXPECT_EQ(wksp->shape().to_string(), dnn::TensorShape({want}).to_string());
    // Without this, the comparison above would also hold if every choice asked for no workspace at
    // all.
    EXPECT_GT(want, 0u);
    EXPECT_TRUE(node.policy_accessed());
}

// Both operands come from the host here, A as value 0 and B as value 1. One case per transpose
// pair is enough to cover the four flag combinations, with three matrices in each batch.
TEST_F(MatrixOprTest, BatchedMatrixMulMatchesDoubleReference) {
    const MatmulCase cases[] = {
            {7, 9, 13, false, false}, {8, 12, 9, true, false}, {13, 7, 12, false, true},
            {9, 13, 8, true, true},
    };
    const size_t batch = 3;
    for (const MatmulCase& c : cases) {
        SetUp();
        dnn::TensorShape as = c.ta ? dnn::TensorShape{batch, c.k, c.m}
                                   : dnn::TensorShape{batch, c.m, c.k};
        dnn::TensorShape bs = c.tb ? dnn::TensorShape{batch, c.n, c.k}
                                   : dnn::TensorShape{batch, c.k, c.n};
        VarNode* a = input(as, 5);
        VarNode* b = input(bs, 6);
        Param p;
        p.transposeA = c.ta;
        p.transposeB = c.tb;
        std::vector<float> got = run_once(*graph, BatchedMatrixMul::make(a, b, p));
        expect_close(got, ref_matmul(value_of(0), value_of(1), batch, c.m, c.k, c.n, c.ta, c.tb),
                     c.k, "batched tA=" + std::to_string(c.ta) + " tB=" + std::to_string(c.tb));
    }
}

TEST_F(MatrixOprTest, BatchedTransposedViewsRunWithoutCopy) {
    const size_t batch = 2, m = 9, k = 13, n = 8;
    VarNode* at = input({batch, k, m}, 7);  // holds A^T per batch
    VarNode* bt = input({batch, n, k}, 8);  // holds B^T per batch
    VarNode* a_view = Dimshuffle::make(at, {0, 2, 1});
    VarNode* b_view = Dimshuffle::make(bt, {0, 2, 1});
    // Round 0 uses A as a view and a copy of B, round 1 the reverse, round 2 both views. The graph
    // and its two inputs stay the same throughout, so one reference serves all rounds.
    for (int which = 0; which < 3; ++which) {
        // A only, B only, both as views
        VarNode* a = which != 1 ? a_view : Copy::make(a_view);
        VarNode* b = which != 0 ? b_view : Copy::make(b_view);
        std::vector<float> got = run_once(*graph, BatchedMatrixMul::make(a, b));
        expect_close(got, ref_matmul(value_of(0), value_of(1), batch, m, k, n, true, true), k,
                     "batched views " + std::to_string(which));
        // Checked only in rounds where the product takes the view directly; otherwise the view
        // merely feeds the Copy.
        if (which != 1) {
            EXPECT_EQ(a_view->dev_tensor().raw_ptr(), at->dev_tensor().raw_ptr()) << which;
        }
        if (which != 0) {
            EXPECT_EQ(b_view->dev_tensor().raw_ptr(), bt->dev_tensor().raw_ptr()) << which;
        }
    }
}

TEST_F(MatrixOprTest, SelectionLogsOneLinePerTransposeChoice) {
    VarNode* a = input({4, 6}, 1);
    VarNode* b = weight({6, 5}, 2);
    VarNode* c = MatrixMul::make(a, b);
    // The level is raised and the capture started before the run, since the selection happens
    // while the graph is compiled and run. The former level is put back afterwards for later
    // tests.
    LogLevel old = set_log_level(LogLevel::DEBUG);
    platform::log_capture_start();
    run_once(*graph, c);
    std::vector<platform::LogRecord> lines = platform::log_capture_stop();
    set_log_level(old);
    int found = 0;
    for (const auto& r : lines)
        found += r.text.find(": tensor layouts(") != std::string::npos &&
                 r.text.find("): algo=") != std::string::npos;
    // Four lines although neither operand is transposed here: an algorithm is selected for every
    // transpose pair, not just the one in the parameters.
    EXPECT_EQ(found, 4);
}

TEST_F(MatrixOprTest, PolicyIsFrozenByTheFirstWorkspaceInferenceAndNotPartOfTheKey) {
    VarNode* a = input({4, 6}, 1);
    VarNode* b = weight({6, 5}, 2);
    GraphExecutionPolicy other;
    other.workspace_limit = 1 << 20;
    // Making the same product again with another policy must hand back the very same variable, so
    // the policy of a second make call creates no second operator.
    VarNode* c1 = MatrixMul::make(a, b);
    VarNode* c2 = MatrixMul::make(a, b, {}, other);
    EXPECT_EQ(c1, c2);
    Param tb;
    tb.transposeB = true;
    // The inner product has the shape of b, 6 x 5, so c3 differs from c1 in its operand and not in
    // any shape.
    VarNode* c3 = MatrixMul::make(a, MatrixMul::make(b, weight({5, 5}, 3)), {});
    EXPECT_NE(c3, c1);
    auto& node = c1->owner_opr()->cast_final_safe<MatrixMul>();
    node.set_execution_policy(other);  // before any inference: accepted
    // The run infers the workspace and thereby reads the policy, so the same setter that was
    // accepted a line earlier must now fail.
    run_once(*graph, c1);
    EXPECT_EQ(error_of([&] { node.set_execution_policy({}); }),
              "attempt to modify ExecutionPolicy after it has been accessed");
}

TEST_F(MatrixOprTest, BadInputsAndStrategiesFailWithTheirTexts) {
    struct StrategyCase {
        uint32_t strategy;
        const char* text;  // null: an engine error of its own
    };
    const StrategyCase cases[] = {
            {ExecutionPolicy::STRATEGY_REPRODUCIBLE, "bad ExecutionPolicy strategy"},
            {0, "bad ExecutionPolicy strategy"},
            {ExecutionPolicy::STRATEGY_PROFILE, nullptr},
            {ExecutionPolicy::STRATEGY_PROFILE | ExecutionPolicy::STRATEGY_HEURISTIC, nullptr},
    };
    for (const StrategyCase& c : cases) {
        SetUp();
        GraphExecutionPolicy policy;
        policy.strategy = c.strategy;
        // Made outside error_of: a bad strategy is accepted here, and the error is expected only
        // when the graph is compiled and run.
        VarNode* out = MatrixMul::make(input({3, 4}, 1), weight({4, 2}, 2), {}, policy);
        std::string err = error_of([&] { run_once(*graph, out); });
        if (c.text)
            EXPECT_EQ(err, c.text) << c.strategy;
        else
            EXPECT_NE(err, "<no error>") << c.strategy;
    }
}

TEST_F(MatrixOprTest, ThreeDimensionalInputOfMatrixMulFailsWithTheShapeDeductionText) {
    // the shape deduction refuses it before any layout check sees the
    // input, also when its shape is known only at run time
    VarNode* b = weight({4, 5}, 2);
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic);
        // The last dimension of A, 4, matches the first of B, so the number of dimensions is the
        // only thing wrong with the input.
        VarNode* a = input({2, 3, 4}, 1);
        if (dynamic)
            a = MarkDynamic::make(a);
        // Both make and the run lie inside the lambda, so the error is caught wherever it comes
        // up, and both variants must give the same text.
        std::string err = error_of([&] { run_once(*graph, MatrixMul::make(a, b)); }, 3);
        EXPECT_TRUE(is_assertion(err, "A.ndim == 2 && B.ndim == 2",
                                 "matmul requires input to be 2-dimensional; get: {2,3,4} {4,5}"))
                << err;
    }
}

TEST_F(MatrixOprTest, DefaultNamesCarryTheNodeId) {
    VarNode* a = input({2, 3, 4}, 1);
    VarNode* b = weight({2, 4, 5}, 2);
    VarNode* mm = MatrixMul::make(input({3, 4}, 3), weight({4, 2}, 4));
    VarNode* bmm = BatchedMatrixMul::make(a, b);
    OprPlacementConfig named;
    named.name("mine");
    VarNode* own = MatrixMul::make(input({3, 4}, 5), weight({4, 2}, 6), {}, {}, named);
    // The first pair spells out its type because the list's element type is deduced from it; the
    // second is converted to match. The ids are read from the operators, so the check doesn't
    // depend on the order of creation.
    for (auto [var, base] : {std::pair<VarNode*, const char*>{mm, "matrix_mul"},
                             {bmm, "batched_matrix_mul"}}) {
        OperatorNodeBase* opr = var->owner_opr();
        EXPECT_EQ(opr->name(), std::string(base) + "[" + std::to_string(opr->id()) + "]");
    }
    // A name given through the config is used as it is, with no id added.
    EXPECT_EQ(own->owner_opr()->name(), "mine");
}

TEST_F(MatrixOprTest, UnbuiltMatrixClassesFailInMake) {
    VarNode* x = input({4, 4}, 1);
    EXPECT_NE(error_of([&] { matrix_unbuilt::make_matrix_inverse(x); }), "<no error>");
    EXPECT_NE(error_of([&] { matrix_unbuilt::make_svd(x); }), "<no error>");
    EXPECT_NE(error_of([&] { matrix_unbuilt::make_dot(x, x); }), "<no error>");
    // The contents are never set, as only the dtype matters for the error expected below.
    HostTensor half(CompNode::default_cpu(), dnn::TensorShape{2, 2}, dnn::dtype::Float16());
    VarNode* h = ImmutableTensor::make(*graph, half);
    EXPECT_EQ(error_of([&] { matrix_unbuilt::make_svd(h); }),
              "Singular Value Decomposition on non-float32 tensors is not supoorted.");
    // Taken after h was added, so the count changes only if the failing call leaves an operator
    // behind in the graph.
    size_t before = graph->nr_oprs();
    EXPECT_NE(error_of([&] { matrix_unbuilt::make_svd(x); }), "<no error>");
    EXPECT_EQ(graph->nr_oprs(), before);
}

}  // namespace
}  // namespace test
}  // namespace engine
