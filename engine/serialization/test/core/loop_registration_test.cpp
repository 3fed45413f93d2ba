// The loop family in the registry, and loops written and read by the real
// graph dumper and loader (nested models inside the Loop record), and
// copied through shallow_copy_opr.
#include <gtest/gtest.h>

#include <cstring>

#include "../../../opr/test/support/loop_elemwise.h"
#include "graph/var_handle.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/loop.h"
#include "opr/loop_grad.h"
#include "opr/loop_impl.h"
#include "opr/loop_serialization.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
using namespace opr;
using Mode = LoopOutputMode;

VarNode* elemwise(Elemwise::Mode mode, const VarNodeArray& inp) {
    Elemwise::Param p;
    p.mode = mode;
    return Elemwise::make(inp, p);
}

// Callers inside a loop body pass the counter var's owner_graph(), because the constant has to be
// in the body's own graph, not in the fixture's.
VarNode* int_scalar(ComputingGraph& g, int32_t v) {
    return VarHandle::make_scalar(DTypeScalar(dnn::dtype::Int32(), &v), g,
                                  CompNode::default_cpu())
            .node();
}

// Small input makers and two loop shapes whose results can be worked out by hand; each test gets a
// fresh graph.
class LoopRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_serialization();
        graph = ComputingGraph::make();
        graph->options().var_sanity_check_first_run = false;
    }
    VarNode* input(const char* name, float base) {
        // host_f32 counts up from base in steps of 0.25: base 1 gives {1, 1.25} and base 3 gives
        // {3, 3.25}. The expected values below follow from these.
        return HostToDeviceCopy::make(*graph, host_f32(CompNode::default_cpu(), {2}, base), {},
                                      OprPlacementConfig(name));
    }
    VarNode* int_input(const char* name, int32_t v) {
        auto h = std::make_shared<HostTensor>(CompNode::default_cpu(), dnn::TensorShape{1},
                                              dnn::dtype::Int32());
        h->ptr<int32_t>()[0] = v;
        return HostToDeviceCopy::make(*graph, h, {}, OprPlacementConfig(name));
    }
    // outputs LAST, ALL and SUM of v = x + s with s += x, three runs; the
    // bound a constant of the body, or an outer var
    static VarNodeArray make_loop(VarNode* x, int32_t swap_interval, VarNode* bound = nullptr) {
        Loop::Param p;
        p.swap_interval = swap_interval;
        return Loop::make(
                [&](Loop::Desc& d) {
                    // xi has the same value in each run, while s only starts as x and is then
                    // replaced through assign(). With x = {1, 1.25}, v is 2x, 3x and then 4x, so
                    // LAST gives {4, 5}.
                    VarNode* xi = d.add_input(x);
                    VarNode* s = d.add_input(x, true);
                    VarNode* v = elemwise(Elemwise::Mode::ADD, {xi, s});
                    d.assign(s, v);
                    d.add_output(v, Mode::LAST);
                    d.add_output(v, Mode::ALL);
                    d.add_output(s, Mode::SUM);
                    VarNode* c = d.get_counter_var();
                    // The body runs before its condition is looked at, so c < 2 gives runs 0, 1
                    // and 2, one more than the bound. An outer bound must enter through
                    // add_input() and becomes a further input of the Loop operator; the constant
                    // does not.
                    VarNode* t = bound ? d.add_input(bound) : int_scalar(*c->owner_graph(), 2);
                    d.set_loop_condition(elemwise(Elemwise::Mode::LT, {c, t}));
                },
                p);
    }
    // SUM over two outer runs of an inner SUM over two runs of x + x
    static VarNodeArray make_nested(VarNode* x) {
        return Loop::make([&](Loop::Desc& outer) {
            VarNode* xi = outer.add_input(x);
            // The inner loop is made while the outer body is being described and takes xi, a var
            // of that body, as its outer input. Two inner runs of 2x sum to 4x and two outer runs
            // to 8x, so {2, 2.25} becomes {16, 18}.
            auto inner = Loop::make([&](Loop::Desc& d) {
                VarNode* yi = d.add_input(xi);
                d.add_output(elemwise(Elemwise::Mode::ADD, {yi, yi}), Mode::SUM);
                VarNode* c = d.get_counter_var();
                d.set_loop_condition(
                        elemwise(Elemwise::Mode::LT, {c, int_scalar(*c->owner_graph(), 1)}));
            });
            outer.add_output(inner[0], Mode::SUM);
            VarNode* c = outer.get_counter_var();
            outer.set_loop_condition(
                    elemwise(Elemwise::Mode::LT, {c, int_scalar(*c->owner_graph(), 1)}));
        });
    }
    static std::vector<float> floats(const std::vector<uint8_t>& b) {
        std::vector<float> v(b.size() / 4);
        std::memcpy(v.data(), b.data(), v.size() * 4);
        return v;
    }

    // Declared ahead of graph, so it exists before SetUp() and is destroyed only after the fixture
    // has let go of the graph.
    ComparisonElemwiseScope comparisons;
    std::shared_ptr<ComputingGraph> graph;
};

TEST_F(LoopRegistrationTest, RegistryHoldsTheLoopFamily) {
    const OprRegistry* loop = OprRegistry::find_by_type(Loop::typeinfo());
    ASSERT_TRUE(loop);
    // The ids are spelled out because model files store them to name operator types: a changed id
    // would leave files already written without a loader.
    EXPECT_EQ(0x98a77d2bb67b03f5ULL, loop->persist_type_id);
    EXPECT_EQ(0x352daf1cac965740ULL, loop->unversioned_type_id);
    EXPECT_TRUE(loop->dumper && loop->loader && loop->shallow_copy);
    EXPECT_EQ(loop, OprRegistry::find_by_id(0x98a77d2bb67b03f5ULL));
    // An id without a record gives nullptr, not an exception.
    EXPECT_EQ(nullptr, OprRegistry::find_by_id(0x921169ba528c75aaULL));

    struct Typed {
        const TypeInfo* type;
        uint64_t id, unversioned;
    };
    for (const Typed& t : {Typed{InputMaker::typeinfo(), 0xb55f93f9c137c06bULL,
                                 0x570b7624b4bf9247ULL},
                           Typed{CounterProvider::typeinfo(), 0xb9725168b5b479bdULL,
                                 0xb41ec1dc2a0edd58ULL}}) {
        const OprRegistry* r = OprRegistry::find_by_id(t.id);
        ASSERT_TRUE(r);
        EXPECT_EQ(t.type, r->type);
        EXPECT_EQ(t.unversioned, r->unversioned_type_id);
        EXPECT_TRUE(r->dumper && r->loader && r->shallow_copy);
    }
    // copy-only records
    for (const Typed& t : {Typed{LoopGrad::typeinfo(), 0x8c9411c498675bddULL, 0},
                           Typed{AssignorGrad::typeinfo(), 0x9bde336da8953f36ULL, 0},
                           Typed{DevTensorUpdate::typeinfo(), 0x6b880a06eba5f6feULL, 0}}) {
        // Id and type must lead to the same record. Without dumper and loader, such an operator
        // can be copied but not written to a model file.
        const OprRegistry* r = OprRegistry::find_by_id(t.id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r, OprRegistry::find_by_type(t.type));
        EXPECT_FALSE(r->dumper);
        EXPECT_FALSE(r->loader);
        EXPECT_TRUE(r->shallow_copy);
        EXPECT_EQ(0u, r->unversioned_type_id);
    }
}

TEST_F(LoopRegistrationTest, DumpAndReloadThroughTheGraphDumperAndLoader) {
    VarNode* x = input("x", 1.f);
    VarNodeArray outs = make_loop(x, 7);
    auto expected = run_outputs(*graph, outs);
    // s = x, 2x, 3x over three runs and v = s + x
    EXPECT_EQ((std::vector<float>{4.f, 5.f}), floats(expected[0]));
    // ALL keeps v of each run: three runs of two floats.
    EXPECT_EQ(6u, floats(expected[1]).size());

    for (int32_t level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        GraphDumpOptions opt;
        opt.var_name_level = level;
        if (level == 2)
            opt.extra_output_names = {{"last", outs[0]}};
        LoadResult r = load(dump(outs, opt));
        VarNodeArray loaded;
        // Loaded vars are matched by the id they had in the dumped graph, not by position: output
        // names in a file, as at level 2, decide the order of output_list.
        for (VarNode* v : outs)
            loaded.push_back(r.outputs_by_id.at(v->id()));
        auto& back = loaded[0]->owner_opr()->cast_final_safe<Loop>();
        EXPECT_EQ(7, back.param().swap_interval);
        auto& desc = static_cast<LoopFwdDesc&>(back.desc());
        ASSERT_EQ(3u, desc.output_calls().size());
        EXPECT_EQ(Mode::LAST, desc.output_calls()[0]->recorder->output_mode());
        EXPECT_EQ(Mode::ALL, desc.output_calls()[1]->recorder->output_mode());
        EXPECT_EQ(Mode::SUM, desc.output_calls()[2]->recorder->output_mode());
        r.graph->options().var_sanity_check_first_run = false;
        // The results are raw bytes, so the reloaded loop must give exactly the same floats, SUM
        // included.
        EXPECT_EQ(expected, run_outputs(*r.graph, loaded));
    }
}

TEST_F(LoopRegistrationTest, NestedLoopDumpsAndReloads) {
    VarNode* x = input("x", 2.f);
    VarNodeArray outs = make_nested(x);
    auto expected = run_outputs(*graph, outs);
    LoadResult r = load(dump(outs));
    ASSERT_EQ(1u, r.output_list.size());
    r.graph->options().var_sanity_check_first_run = false;
    EXPECT_EQ(expected, run_outputs(*r.graph, r.output_list));
}

TEST_F(LoopRegistrationTest, ShallowCopyThroughTheRegistry) {
    VarNode* x = input("x", 1.f);
    VarNode* x2 = input("x2", 3.f);
    // no constant in the body: ImmutableTensor has a copy of its own
    OperatorNodeBase* loop = make_loop(x, 3, int_input("t", 2))[0]->owner_opr();
    VarNodeArray inputs(loop->input().begin(), loop->input().end());
    // The body adds x twice, yet it is one input of the operator; the bound t is the other.
    // Replacing inputs[0] therefore changes both xi and the start of s, and the copy gives 4 * {3,
    // 3.25} = {12, 13}.
    ASSERT_EQ(2u, inputs.size());
    inputs[0] = x2;
    OperatorNodeBase* copy = shallow_copy_opr(*loop, inputs, loop->config());
    ASSERT_NE(loop, copy);
    auto& c = copy->cast_final_safe<Loop>();
    // A reload keeps the interval, as the 7 in the dump test shows, but the 3 given to make_loop
    // does not reach the copy.
    EXPECT_EQ(-5, c.param().swap_interval);
    EXPECT_EQ(loop->output().size(), copy->output().size());
    // the body's Elemwise copies went through the registry too
    auto vals = run_outputs(*graph, {loop->output(0), copy->output(0)});
    EXPECT_EQ((std::vector<float>{4.f, 5.f}), floats(vals[0]));
    EXPECT_EQ((std::vector<float>{12.f, 13.f}), floats(vals[1]));
    // Asking again with the same inputs and config gives back the first copy instead of another
    // operator.
    EXPECT_EQ(copy, shallow_copy_opr(*loop, inputs, loop->config()));
}

}  // namespace
}  // namespace test
}  // namespace engine
