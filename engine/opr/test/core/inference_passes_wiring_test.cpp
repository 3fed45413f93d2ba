// The pre-processing fusion with the operators the engine registers (the
// other inference-pass tests plug in stand-ins): the real Concat matches the
// pattern, but the RelayoutFormat node that would replace it can not be
// inserted in this system, so the arithmetic stays.
#include <gtest/gtest.h>

#include <cstring>

#include "graph/graph_opr_functions.h"
#include "graph/optimizer.h"
#include "opr/basic_arith.h"
#include "opr/inference_passes.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/relayout_format.h"
#include "opr/split_concat.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using dnn::TensorShape;

VarNode* shape_var(ComputingGraph& g, const std::vector<int32_t>& dims) {
    HostTensor t(CompNode::default_cpu(), TensorShape{dims.size()}, dnn::dtype::Int32());
    std::copy(dims.begin(), dims.end(), t.ptr<int32_t>());
    return ImmutableTensor::make(g, t);
}

// The operator copy lives with the serializers; the pass copies only
// unchanged operators here, which the graph's de-duplication gives back.
OperatorNodeBase* copy_unchanged(OperatorNodeBase& opr, const VarNodeArray& inputs,
                                 const OprPlacementConfig&) {
    EXPECT_EQ(VarNodeArray(opr.input().begin(), opr.input().end()), inputs);
    return &opr;
}

TEST(InferencePassWiringTest, WithoutRelayoutFormatTheArithmeticStays) {
    init_engine();
    GraphOprFunctions fns = graph_opr_functions();
    fns.shallow_copy = &copy_unchanged;
    register_graph_opr_functions(fns);
    auto graph = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(CompNode::default_cpu(), TensorShape{1, 3, 4, 5},
                                             dnn::dtype::Uint8());
    for (size_t i = 0; i < 60; ++i)
        host->raw_ptr()[i] = static_cast<uint8_t>(60 + i);
    VarNode* src = HostToDeviceCopy::make(*graph, host);
    VarNode* f = TypeCvt::make(src, dnn::dtype::Float32());
    HostTensor k(CompNode::default_cpu(), TensorShape{1}, dnn::dtype::Float32());
    k.ptr<float>()[0] = -128.f;
    Elemwise::Param add;
    add.mode = Elemwise::Mode::ADD;
    VarNode* a = Elemwise::make({f, ImmutableTensor::make(*graph, k)}, add);
    HostTensor z(CompNode::default_cpu(), TensorShape{1, 1, 4, 5}, dnn::dtype::Float32());
    std::memset(z.raw_ptr(), 0, 20 * sizeof(float));
    VarNode* cat = Concat::make({a, ImmutableTensor::make(*graph, z)}, 1);
    VarNode* r = Reshape::make(cat, shape_var(*graph, {1, 1, 4, 4, 5}));
    VarNode* out = TypeCvt::make(Dimshuffle::make(r, {0, 1, 3, 4, 2}), dnn::dtype::Int8());

    // the relayout kind is not built, so its node can not be inserted: the
    // pass keeps the arithmetic instead of failing the compile
    VarNodeArray vars{out};
    gopt::GraphOptimizer opt;
    opt.add_pass(gopt::FusePreProcessPass::make());
    opt.apply_inplace(vars);
    EXPECT_EQ(vars[0], out) << vars[0]->owner_opr()->dyn_typeinfo()->name;

    // the compile with the switch keeps them too (the library converts no
    // strided tensors, so the graph is compiled, not run)
    graph->options().inference_opt.fuse_input_preprocess = true;
    VarNode* seen = nullptr;
    auto exec = graph->compile({{out, {}}});
    exec->iter_opr_seq([&](OperatorNodeBase* o) {
        EXPECT_FALSE(o->same_type<RelayoutFormat>());
        seen = o->output(0);
        return true;
    });
    EXPECT_EQ(seen, out);
    EXPECT_FALSE(graph->options().inference_opt.fuse_input_preprocess);
}

}  // namespace
}  // namespace test
}  // namespace engine
