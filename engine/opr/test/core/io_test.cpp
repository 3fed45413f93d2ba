// Data entering graphs: host input, shared and immutable tensors, copies and
// holders, run through the real shape operators.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "graph/var_handle.h"

#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Builds small graphs and checks how tensors held outside a graph reach its vars: by shared
// storage, by a copy, or by static inference alone. SetUp gives every test its own graph, kept in
// the fixture. Tests that execute first make the output vars, then a GraphRunner over them, then
// call run() and read the values. Several change or replace the held tensor between these steps,
// so the order decides whether the change shows up as new data or as an error. Failures are caught
// as text by error_of, and pointer comparisons tell a view from a copy.
class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs again for each test in the process, so registration has to tolerate being repeated.
        register_graph_operators();
        graph = ComputingGraph::make();
    }
    // A null g selects the fixture's graph. The Int32 result serves as the target-shape input of
    // Reshape and Broadcast.
    VarNode* int_const(const std::vector<int32_t>& v, ComputingGraph* g = nullptr) {
        return ImmutableTensor::make(g ? *g : *graph, host_i32(v));
    }
    std::shared_ptr<ComputingGraph> graph;
};

// One runner executes three times: with the first values, after a refill in place, and after the
// tensor got other storage. Only the last run may fail.
TEST_F(IoTest, HostInputThroughViewsAndCopy) {
    auto host = std::make_shared<HostTensor>(host_f32({2, 3}, {}));
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    // x.T[:, None, :].reshape(3, 2)
    VarNode* d = Dimshuffle::make(x, {1, -1, 0});
    // The shuffle turns {2,3} into {3,1,2}, so reading in order gives the columns 0,3 then 1,4
    // then 2,5. The reshape only drops the unit axis.
    VarNode* r = Copy::make(Reshape::make(d, int_const({3, 2})));
    // np.broadcast_to(x.reshape(2, 1, 3), (2, 2, 3))
    VarNode* b = Copy::make(
            Broadcast::make(Reshape::make(x, int_const({2, 1, 3})), int_const({2, 2, 3})));
    GraphRunner runner(*graph, {r, b});
    runner.run();
    // The contiguous CPU tensor is forwarded: x uses the host buffer itself.
    EXPECT_EQ(host->raw_ptr(), x->dev_tensor().raw_ptr());
    EXPECT_EQ((std::vector<float>{0, 3, 1, 4, 2, 5}), values_f32(GraphRunner::value(r)));
    // Each row of three is repeated along the new middle axis before the next row starts.
    EXPECT_EQ((std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}),
              values_f32(GraphRunner::value(b)));
    EXPECT_TRUE(r->shape().eq_shape({3, 2}));

    // refilled in place: the next run reads the new values
    for (size_t i = 0; i < 6; ++i)
        host->ptr<float>()[i] = 10.f + i;
    runner.run();
    EXPECT_EQ((std::vector<float>{10, 13, 11, 14, 12, 15}), values_f32(GraphRunner::value(r)));

    // new storage of the same shape: the recorded check fails
    *host = host_f32({2, 3}, {});
    // The replacement was allocated while the old buffer was still held, so the addresses differ.
    // The shape is still {2,3}, which leaves the pointer half of the condition as the one that
    // fails.
    std::string err = error_of([&] { runner.run(); });
    EXPECT_TRUE(is_assertion(err, "m_hv->raw_ptr() == m_ptr && m_hv->shape().eq_shape(m_shape)"))
            << err;
    EXPECT_NE(err.find("extra message: host tensor changed: "), std::string::npos) << err;
    EXPECT_NE(err.find("({2,3}) vs "), std::string::npos) << err;
}

TEST_F(IoTest, HostInputWithoutForwardingCopiesEachRun) {
    auto host = std::make_shared<HostTensor>(host_f32({4}, {1, 2, 3, 4}));
    HostToDeviceCopy::Param p;
    // Turns off the buffer sharing that the previous test relies on, so x gets storage of its own.
    p.host_memory_forwarding = 0;
    VarNode* x = HostToDeviceCopy::make(*graph, host, p);
    VarNode* y = Copy::make(x);
    GraphRunner runner(*graph, {y});
    runner.run();
    EXPECT_NE(host->raw_ptr(), x->dev_tensor().raw_ptr());
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), values_f32(GraphRunner::value(y)));
    // This write reaches y only if the host data is copied again in the second run, since x no
    // longer aliases the host buffer.
    host->ptr<float>()[3] = 9;
    runner.run();
    EXPECT_EQ((std::vector<float>{1, 2, 3, 9}), values_f32(GraphRunner::value(y)));
}

TEST_F(IoTest, NonContiguousHostInputIsCopiedEachRun) {
    // x[:, :2] of a {3,4} host tensor: strides {4,1}
    HostTensor base = host_f32({3, 4}, {});
    // The slice shares storage with base and keeps the first two columns: elements 0,1 then 4,5
    // then 8,9.
    auto host = std::make_shared<HostTensor>(base[{Slice(), Slice(0, 2)}]);
    ASSERT_FALSE(host->layout().is_contiguous());
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    VarNode* y = Copy::make(x);
    GraphRunner runner(*graph, {y});
    runner.run();
    EXPECT_TRUE(x->dev_tensor().layout().is_contiguous());
    EXPECT_EQ((std::vector<float>{0, 1, 4, 5, 8, 9}), values_f32(GraphRunner::value(y)));
    // Element 4 of base is row 1, column 0, so it is the third value seen through the slice. The
    // write goes through base to show that the copy is repeated from the live view.
    base.ptr<float>()[4] = 40;
    runner.run();
    EXPECT_EQ((std::vector<float>{0, 1, 40, 5, 8, 9}), values_f32(GraphRunner::value(y)));
}

TEST_F(IoTest, HostInputWithoutCompNode) {
    auto host = std::make_shared<HostTensor>();
    // The default-constructed tensor has no comp node, and the error already comes from make,
    // before any planning or run. The message is compared whole.
    EXPECT_EQ("trying to acccess TensorStorage with invalid comp node",
              error_of([&] { HostToDeviceCopy::make(*graph, host); }));
}

TEST_F(IoTest, HeldTensorOfAnotherDtypeFailsAtPlanning) {
    auto dev = std::make_shared<DeviceTensor>(CompNode::default_cpu(), dnn::TensorShape{2});
    VarNode* a = SharedDeviceTensor::make(*graph, dev);
    std::string name = a->owner_opr()->name();
    *dev = DeviceTensor(CompNode::default_cpu(), dnn::TensorShape{2}, dnn::dtype::Int32());
    // The tensor was replaced after the var took its Float32 dtype. Only the runner is constructed
    // here, so the mismatch has to be found without calling run().
    std::string err = error_of([&] { GraphRunner runner(*graph, {a}); });
    EXPECT_TRUE(is_assertion(err, "val.dtype() == ovar->dtype()",
                             "dtype mismatch: get=Int32 expect=Float32 opr=" + name + "{}"))
            << err;
}

TEST_F(IoTest, VolatileSharedDeviceTensor) {
    auto dev = std::make_shared<DeviceTensor>(CompNode::default_cpu(), dnn::TensorShape{3});
    VarNode* a = VolatileSharedDeviceTensor::make(*graph, dev);
    EXPECT_TRUE(a->owner_opr()->node_prop().contain(NodeProp::Flag::IMPURE_OUTPUT_MEM_PLAN));
    // The shape of a volatile tensor must not be inferred as constant, while the ordinary holder
    // of the same tensor below has a constant shape.
    EXPECT_NE(static_infer::InferType::CONST,
              graph->static_infer_manager().get_infer_type(a).shape);
    // The third argument marks the value as constant, which const_value() reports back. Holding
    // the same tensor does not merge this var with the volatile one.
    VarNode* b = SharedDeviceTensor::make(*graph, dev, true);
    EXPECT_NE(a, b);
    EXPECT_EQ(static_infer::InferType::CONST,
              graph->static_infer_manager().get_infer_type(b).shape);
    EXPECT_TRUE(b->owner_opr()->cast_final_safe<SharedDeviceTensor>().const_value());
}

TEST_F(IoTest, HostInputValueInference) {
    auto& mgr = graph->static_infer_manager();
    auto host = std::make_shared<HostTensor>(host_f32({3}, {7, 8, 9}));
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    // No runner exists in this test: the value is inferred straight from the host tensor.
    EXPECT_FLOAT_EQ(8.f, mgr.infer_value(x).ptr<float>()[1]);
    HostToDeviceCopy::Param p;
    // Switches off value inference alone; the shape stays known. The parameter also keeps y from
    // being merged with x, although both read the same host tensor.
    p.value_infer_enabled = 0;
    VarNode* y = HostToDeviceCopy::make(*graph, host, p);
    EXPECT_NE(x, y);
    EXPECT_EQ(static_infer::InferType::NO_DESC, mgr.get_infer_type(y).value);
    EXPECT_TRUE(mgr.infer_shape(y).eq_shape({3}));
    // a host tensor without dimensions has no shape
    auto empty = std::make_shared<HostTensor>();
    *empty = HostTensor(CompNode::default_cpu(), dnn::TensorLayout(dnn::dtype::Float32()));
    // Unlike a tensor without a comp node, this one is accepted by make; the lack of a shape shows
    // only when inference is asked for it.
    VarNode* z = HostToDeviceCopy::make(*graph, empty);
    EXPECT_FALSE(mgr.infer_shape_fallible(z).valid());
}

TEST_F(IoTest, SharedDeviceTensor) {
    auto dev = std::make_shared<DeviceTensor>(CompNode::default_cpu(), dnn::TensorShape{2, 2});
    VarNode* a = SharedDeviceTensor::make(*graph, dev);
    // Holding the same tensor twice in one graph gives back the same var.
    EXPECT_EQ(a, SharedDeviceTensor::make(*graph, dev));
    EXPECT_EQ(std::string("shared"), std::string(a->cname()).substr(0, 6));
    CompNode other = CompNode::load("cpu1");
    // A comp node given in the config has to agree with the one the tensor lives on; it does not
    // move the data.
    EXPECT_TRUE(is_assertion(
            error_of([&] {
                SharedDeviceTensor::make(*graph, dev, false, OprPlacementConfig().comp_node(other));
            }),
            "config.get_single_comp_node() == dev_data->comp_node()"));

    for (size_t i = 0; i < 4; ++i)
        dev->ptr<float>()[i] = float(i);
    VarNode* out = Copy::make(Reshape::make(a, int_const({4})));
    GraphRunner runner(*graph, {out});
    runner.run();
    EXPECT_EQ(dev->raw_ptr(), a->dev_tensor().raw_ptr());
    EXPECT_EQ((std::vector<float>{0, 1, 2, 3}), values_f32(GraphRunner::value(out)));
    // the held tensor gets other storage after planning
    *dev = DeviceTensor(CompNode::default_cpu(), dnn::TensorShape{2, 2});
    // Shape and dtype are unchanged, so planning would have nothing to object to; the new storage
    // is noticed at run time. Position 0 means the message must start with this text.
    std::string err = error_of([&] { runner.run(); });
    EXPECT_EQ(0u, err.find("value changed in DeviceTensorHolder: cn=(")) << err;
}

TEST_F(IoTest, ImmutableTensorNames) {
    struct Case {
        dnn::TensorShape shape;
        std::vector<float> vals;
        std::string name;
    };
    // The three cases cover the name forms: a {1} tensor shows just its value, several elements
    // show just the shape, and one element in a {1,1} shape shows both.
    for (const Case& c : {Case{{1}, {0.5f}, "const<0.5>"}, Case{{2, 3}, {}, "const{2,3}"},
                          Case{{1, 1}, {2}, "const<2>{1,1}"}}) {
        VarNode* v = ImmutableTensor::make(*graph, host_f32(c.shape, c.vals));
        std::string name = v->owner_opr()->name();
        // Comparing one character further, up to the bracket, makes sure the name part ends there.
        // Without it, "const<2>" would also accept "const<2>{1,1}".
        EXPECT_EQ(c.name + "[", name.substr(0, c.name.size() + 1));
    }
}

TEST_F(IoTest, SmallConstantsAreSharedAcrossGraphs) {
    auto g2 = ComputingGraph::make();
    struct Case {
        size_t n;
        bool shared;
    };
    // The cases sit on both sides of the size limit: 28 floats are 112 bytes and still shared, 29
    // floats are 116 bytes and not.
    for (Case c : {Case{3, true}, Case{28, true}, Case{29, false}}) {
        SCOPED_TRACE(c.n);
        HostTensor h = host_f32({c.n}, {});
        VarNode* a = ImmutableTensor::make(*graph, h);
        VarNode* b = ImmutableTensor::make(*g2, h);
        auto& oa = a->owner_opr()->cast_final_safe<ImmutableTensor>();
        auto& ob = b->owner_opr()->cast_final_safe<ImmutableTensor>();
        // Sharing is checked twice: the value object is the same one, and so is the device storage
        // behind it.
        EXPECT_EQ(c.shared, &oa.value() == &ob.value());
        EXPECT_EQ(c.shared, oa.value().dev().raw_ptr() == ob.value().dev().raw_ptr());
        // within one graph the same constant is one var
        if (c.shared) {
            EXPECT_EQ(a, ImmutableTensor::make(*graph, h));
        }
    }
    // the same bits as Int32 and as Float32 are different constants
    HostTensor hi = host_i32({1, 2});
    HostTensor hf(CompNode::default_cpu(), dnn::TensorShape{2}, dnn::dtype::Float32());
    std::memcpy(hf.raw_ptr(), hi.raw_ptr(), 8);
    // Both tensors hold the same 8 bytes, so the dtype has to take part in telling constants
    // apart.
    EXPECT_NE(&ImmutableTensor::make(*graph, hi)->owner_opr()->cast_final_safe<ImmutableTensor>().value(),
              &ImmutableTensor::make(*graph, hf)->owner_opr()->cast_final_safe<ImmutableTensor>().value());
}

TEST_F(IoTest, ConstantCacheFromSeveralThreads) {
    constexpr int kThreads = 4;
    // Sized up front so that each thread writes its own slots, t * 8 + k, without a lock or a
    // reallocation.
    std::vector<const ImmutableTensor::Value*> got(kThreads * 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            auto g = ComputingGraph::make();
            for (int k = 0; k < 8; ++k) {
                VarNode* v = ImmutableTensor::make(*g, host_f32({2}, {float(k), 100.f}));
                // Each graph ends with its thread, so only the addresses are kept for comparison
                // and nothing is read through them later.
                got[t * 8 + k] = &v->owner_opr()->cast_final_safe<ImmutableTensor>().value();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Every thread must have got the same object as thread 0 for the same k, whichever thread
    // created it first.
    for (int t = 1; t < kThreads; ++t)
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(got[k], got[t * 8 + k]);
    EXPECT_NE(got[0], got[1]);
}

TEST_F(IoTest, ScalarConstantNeedsCompNode) {
    DTypeScalar s;
    // The bytes of the Int32 value 2, lowest byte first, as a little-endian host stores them.
    s.set_raw(dnn::dtype::Int32(), "\x02\0\0\0");
    EXPECT_TRUE(is_assertion(error_of([&] { ImmutableTensor::make(*graph, s, {}); }),
                             "config.has_comp_node_set()",
                             "comp node must be set for constructing ImmutableTensor from "
                             "DTypeScalar"));
    // The same scalar works once a comp node is supplied, and it too ends up as an
    // ImmutableTensor.
    VarNode* v = VarHandle::make_scalar(s, *graph, CompNode::default_cpu()).node();
    EXPECT_TRUE(v->owner_opr()->same_type<ImmutableTensor>());
    EXPECT_EQ(2, graph->static_infer_manager().infer_value(v).ptr<int32_t>()[0]);
}

TEST_F(IoTest, FoldingWithRealOperators) {
    auto& mgr = graph->static_infer_manager();
    VarNode* one = ImmutableTensor::make(*graph, host_f32({1}, {3}));
    // too large to fold into a constant: the broadcast of a broadcast
    // becomes one broadcast of the scalar
    VarNode* mid = Broadcast::make(one, int_const({1024}));
    ASSERT_TRUE(mid->owner_opr()->same_type<Broadcast>());
    VarNode* out = Broadcast::make(mid, int_const({2, 1024}));
    ASSERT_TRUE(out->owner_opr()->same_type<Broadcast>());
    // The input is the original scalar, not mid, so the intermediate broadcast has been skipped.
    EXPECT_EQ(one, out->owner_opr()->input(0));
    EXPECT_TRUE(out->owner_opr()->input(1)->owner_opr()->same_type<ImmutableTensor>());
    // the inferred value is a view of the scalar: stride 0 on both axes
    const DeviceTensor& ov = mgr.infer_value(out);
    EXPECT_TRUE(ov.shape().eq_shape({2, 1024}));
    // With stride 0 on both axes, all 2048 elements read the single stored 3, so inference needs
    // no full-size buffer.
    EXPECT_EQ(0, ov.layout().stride[0]);
    EXPECT_EQ(0, ov.layout().stride[1]);
    EXPECT_FLOAT_EQ(3.f, ov.ptr<float>()[0]);
    // small constant results fold into an immutable tensor
    VarNode* small = Reshape::make(ImmutableTensor::make(*graph, host_f32({2, 3}, {})),
                                   int_const({3, 2}));
    // Both the data and the target shape are constant here, and six floats are few enough to fold,
    // so no Reshape node is left.
    EXPECT_TRUE(small->owner_opr()->same_type<ImmutableTensor>());
    EXPECT_TRUE(small->shape().eq_shape({3, 2}));
    EXPECT_FLOAT_EQ(5.f, mgr.infer_value(small).ptr<float>()[5]);
    // VarHandle builds shape vars with the real ShapeOf
    auto x = std::make_shared<HostTensor>(host_f32({2, 5}, {}));
    VarHandle hx = HostToDeviceCopy::make(*graph, x);
    VarNode* shp = hx.shape_var().node();
    // Entry 1 of the shape {2,5}.
    EXPECT_EQ(5, mgr.infer_value(shp).ptr<int32_t>()[1]);
}

TEST_F(IoTest, CopyBetweenCpuNodesIsAView) {
    auto host = std::make_shared<HostTensor>(host_f32({4}, {1, 2, 3, 4}));
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    CompNode other = CompNode::load("cpu1");
    VarNode* y = Copy::make(x, OprPlacementConfig().comp_node(other));
    // A chain of copies on one comp node still has to deliver the values of x.
    VarNode* z = Copy::make(Copy::make(x, OprPlacementConfig().name("same")));
    GraphRunner runner(*graph, {y, z});
    runner.run();
    EXPECT_EQ(other, y->comp_node());
    // The var belongs to cpu1 but still points at the storage of x, as both nodes are CPU memory.
    EXPECT_EQ(x->dev_tensor().raw_ptr(), y->dev_tensor().raw_ptr());
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), values_f32(GraphRunner::value(z)));
}

TEST_F(IoTest, CopyWithForcedDynamicAllocCopies) {
    // Set before the runner is made, so that the graph is compiled with it; memory forwarding from
    // x to y then does not take place.
    graph->options().force_dynamic_alloc = true;
    auto host = std::make_shared<HostTensor>(host_f32({3}, {1, 2, 3}));
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    VarNode* y = Copy::make(x);
    GraphRunner runner(*graph, {y});
    runner.run();
    EXPECT_FALSE(y->owner_opr()->cast_final_safe<Copy>().mem_fwd_success());
    EXPECT_NE(x->dev_tensor().raw_ptr(), y->dev_tensor().raw_ptr());
    // With separate storage, y shows the 5 only because the copy is executed again.
    host->ptr<float>()[0] = 5;
    runner.run();
    EXPECT_EQ((std::vector<float>{5, 2, 3}), values_f32(GraphRunner::value(y)));
}

TEST_F(IoTest, MultipleDeviceTensorHolder) {
    CompNode cpu0 = CompNode::default_cpu(), cpu1 = CompNode::load("cpu1");
    // Outputs 0 and 2 share cpu0 and output 1 is on cpu1, which lets the event check below tell
    // outputs from distinct comp nodes.
    MultipleDeviceTensorHolder::ValueArray vals{
            std::make_shared<DeviceTensor>(cpu0, dnn::TensorShape{2}),
            std::make_shared<DeviceTensor>(cpu1, dnn::TensorShape{3}),
            std::make_shared<DeviceTensor>(cpu0, dnn::TensorShape{4})};
    VarNodeArray outs = MultipleDeviceTensorHolder::make(*graph, vals);
    ASSERT_EQ(3u, outs.size());
    std::string opr_name = outs[0]->owner_opr()->name();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(opr_name + ":o" + std::to_string(i), outs[i]->cname());
        EXPECT_EQ(vals[i]->comp_node(), outs[i]->comp_node());
    }
    VarNodeArray single = MultipleDeviceTensorHolder::make(*graph, {vals[0]});
    // The output suffix is present even when there is a single output.
    EXPECT_NE(std::string::npos, std::string(single[0]->cname()).find(":o0"));
    EXPECT_TRUE(is_assertion(
            error_of([&] {
                // Each output takes its comp node from its own tensor, so the config must not name
                // one, not even one that some of them use.
                MultipleDeviceTensorHolder::make(*graph, vals, OprPlacementConfig().comp_node(cpu0));
            }),
            "!config.has_comp_node_set()",
            "comp node should not be set for MultipleDeviceTensorHolderBase"));
    // one pair of kernel events per distinct comp node of the outputs
    std::vector<CompNode> starts;
    auto h = graph->event().register_receiver<KernelStartOnCompNodeEvent>(
            [&](const KernelStartOnCompNodeEvent& ev) {
                // Other operators in the graph may raise the same event, so only those of the
                // holder are recorded.
                if (ev.opr == outs[0]->owner_opr())
                    starts.push_back(ev.comp_node);
            });
    GraphRunner runner(*graph, outs);
    runner.run();
    // The outputs are the held tensors' own storage, not copies.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(vals[i]->raw_ptr(), outs[i]->dev_tensor().raw_ptr());
    // Three outputs give two entries, as cpu0 is listed once for outputs 0 and 2.
    EXPECT_EQ((std::vector<CompNode>{cpu0, cpu1}), starts);
}

}  // namespace
}  // namespace test
}  // namespace engine
