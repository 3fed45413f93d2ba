// Misuse of the inference manager and the operator defaults fails with the
// specified assertion conditions (and messages).
#include <gtest/gtest.h>

#include <functional>

#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using namespace static_infer;

// Runs a table of misuses and checks the error that each one raises. A Case pairs a callable with
// the asserted expression and any extra message text; the loop passes the callable through
// graph_error_of and matches the result with is_assertion_of. The cases share one input, one
// constant and one sub-graph. The callables capture these locals by reference, so they must run
// before the test body returns.
class AssertionTextsTest : public GraphTest {};

TEST_F(AssertionTextsTest, Table) {
    // Shape {3} is part of the expected text: adding an input of shape {4} gives "prev={3}
    // cur={4}".
    VarNode* a = input({3});
    VarNode* c = constant({2});
    auto sub = ComputingGraph::make();
    sub->set_as_subgraph(*graph);
    // A well-formed inference function, so the three source cases differ from valid descriptors
    // just in how the source type and the dependency list combine.
    auto fixed = [](dnn::TensorShape& d, const InferInput&) {
        d = dnn::TensorShape{1};
        return true;
    };
    // Registration happens inside the setup callback while the operator is being made, so the
    // assertion has to come out through TestCustom::make.
    auto custom = [&](TestCustom::Setup setup) {
        TestCustom::make(*graph, {a}, 1, std::move(setup));
    };
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* expr;
        const char* extra;
    };
    std::vector<Case> cases = {
            {"constant source with deps",
             [&] {
                 custom([&](TestCustom& o) {
                     mgr().register_shape_infer(
                             o.output(0), {SourceType::CONSTANT_SRC, {{a, DepType::SHAPE}}, fixed});
                 });
             },
             "raw_deps().empty()", ""},
            {"mutable source with deps",
             [&] {
                 custom([&](TestCustom& o) {
                     mgr().register_shape_infer(
                             o.output(0), {SourceType::MUTABLE_SRC, {{a, DepType::SHAPE}}, fixed});
                 });
             },
             "raw_deps().empty()", ""},
            {"dep source without deps",
             [&] {
                 custom([&](TestCustom& o) {
                     mgr().register_shape_infer(o.output(0), {SourceType::DEP, {}, fixed});
                 });
             },
             "src_type == SourceType::DEP && !raw_deps().empty()", ""},
            {"sync of a described trait",
             [&] { mgr().sync_from_var(a, TagHandlerType::SHAPE); },
             "!m_initialized && m_infer_type == InferType::NO_DESC", ""},
            {"missing inputs of a constant shape",
             [&] { mgr().get_missing_inp(InferManager::shape_trait(c)); }, "!is_const()", ""},
            {"bridged sub-graph desc on a parent var",
             [&] {
                 // custom creates its operator in *graph, not in sub, so the output's owner graph
                 // is the parent and the bridge's sub-graph check fails.
                 custom([&](TestCustom& o) {
                     mgr().subgraph_bridge(sub.get()).register_shape_infer_sub(
                             o.output(0), ShapeInferDesc::make_identity(a));
                 });
             },
             "m_sub_graph == var->owner_graph()", ""},
            {"different input shapes",
             [&] { TestElemwise::make({a, input({4})}, elemwise_mode::ADD); }, "shp.eq_shape(i)",
             "get different input shapes: prev={3} cur={4}"},
            {"byte input dtype",
             [&] {
                 TestView::make(TestInput::make(
                         *graph, std::make_shared<HostTensor>(
                                         make_host({4}, {}, dnn::dtype::Byte()))));
             },
             "dtype.valid() && dtype != dtype::Byte()", ""},
    };
    for (const Case& k : cases) {
        // Names the failing row, since the rows share the one expectation below.
        SCOPED_TRACE(k.what);
        EXPECT_TRUE(is_assertion_of(graph_error_of(k.run), k.expr, k.extra));
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
