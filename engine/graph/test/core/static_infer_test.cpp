// Static shape and value inference: typing, laziness, invalidation, the
// run-time updater, the sub-graph bridge and the failure texts.
#include <gtest/gtest.h>

#include <atomic>

#include "graph/var_handle.h"
#include "platform/log_capture.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using namespace static_infer;

// Exercises the static inference manager on small graphs of test operators. A case usually builds
// vars, registers descriptors inside an operator's setup callback, then queries mgr() and compares
// inference types, shapes, values, log lines or error text. New data arrives in two ways: an
// InferUpdater reruns run-time static sources after a host tensor was resized or rewritten, and a
// sync call takes in the device value that fake_execute() bound. The bridge cases add a second
// graph whose vars depend on the parent's, and the other way round. Descriptors have to be
// registered from within the setup callback, because the manager refuses them for an operator that
// is already inserted.
class StaticInferTest : public GraphTest {
protected:
    // A custom operator with one output whose shape comes from setup.
    VarNode* custom(const VarNodeArray& inp, TestCustom::Setup setup, uint32_t flags = 0) {
        // The setup callback runs during make(), so a registration that fails inside it surfaces
        // as an error from this call. The cases below rely on that when they wrap custom() in
        // graph_error_of().
        return TestCustom::make(*graph, inp, 1, std::move(setup), flags)->output(0);
    }

    // Gives a var a device value as if its operator had run.
    static void fake_execute(VarNode* var, const HostTensor& value) {
        // Binding only puts the value on the var. Callers follow it with sync_outputs() or
        // sync_from_var(), which is what makes the inference manager take the value in.
        DeviceTensor dv(CompNode::default_cpu(), value.shape(), value.dtype());
        dv.copy_from_fixlayout(value);
        bind_dev_tensor(var, dv);
    }
};

// Builds an infer function that ignores its inputs and yields the same shape each time. The shape
// is copied into the closure, but calls is kept as a bare pointer, so a counter passed here must
// outlive the function.
ShapeInferFunc fixed_shape(dnn::TensorShape shp, std::atomic<int>* calls = nullptr) {
    return [shp, calls](dnn::TensorShape& d, const InferInput&) {
        if (calls)
            ++*calls;
        d = shp;
        return true;
    };
}

TEST_F(StaticInferTest, TypesFollowTheSources) {
    VarNode* c = constant({2, 3});
    VarNode* in = input({4});
    VarNode* cv = TestView::make(c);
    VarNode* iv = TestView::make(in);
    // The shape of this var is read from the value of in, which has no value descriptor. Its shape
    // type is therefore MISSING_INP, although the shape of in itself is inferable.
    VarNode* dyn = TestDynShape::make(in);
    struct Row {
        VarNode* var;
        InferType shape, value;
    };
    for (Row r : {Row{c, InferType::CONST, InferType::CONST},
                  Row{cv, InferType::CONST, InferType::CONST},
                  Row{in, InferType::RUNTIME_STATIC, InferType::NO_DESC},
                  Row{iv, InferType::RUNTIME_STATIC, InferType::NO_DESC},
                  Row{dyn, InferType::MISSING_INP, InferType::NO_DESC}}) {
        SCOPED_TRACE(r.var->cname());
        auto t = mgr().get_infer_type(r.var);
        EXPECT_EQ(r.shape, t.shape);
        EXPECT_EQ(r.value, t.value);
    }
    // a constant shape is fixed at registration
    EXPECT_TRUE(cv->shape().eq_shape({2, 3}));
    // A constant trait can't change after registration, so syncing it from an executed var is an
    // error and not a silent no-op.
    EXPECT_GRAPH_ERROR(mgr().sync_from_var(cv, TagHandlerType::SHAPE),
                       "sync_from_var() called on const shape");
    // The two checks separate a shape known before execution from one that needs an executed
    // input: iv qualifies as static, dyn does not.
    EXPECT_TRUE(is_static_var(iv));
    EXPECT_FALSE(is_static_var(dyn));
}

TEST_F(StaticInferTest, MissingInputKnownAfterSync) {
    std::shared_ptr<HostTensor> host;
    VarNode* shp_src = TestInput::make(
            *graph, std::make_shared<HostTensor>(make_host_int({2, 5})));
    // The dependency chain is the value of shp_src, then the shape of dyn, then the shape of
    // after. Until shp_src has a device value, nothing behind it can be inferred.
    VarNode* dyn = TestDynShape::make(shp_src);
    VarNode* after = TestView::make(dyn);
    // Zero dimensions stand for a shape that is not known yet.
    EXPECT_EQ(0u, dyn->shape().ndim);
    EXPECT_FALSE(mgr().infer_shape_fallible(after).valid());
    // The throwing query names both the var asked for and the source at the root of the failure,
    // skipping dyn in between.
    std::string msg = graph_error_of([&] { mgr().infer_shape(after); });
    EXPECT_EQ("failed to perform static inference for var" + dump_var_info(after) +
                      "\nNOTE: this is caused by var" + dump_var_info(shp_src),
              msg);

    // The target is a shape, but what execution must supply for it is the value of shp_src. The
    // updater therefore lists that var for value sync and leaves the shape list empty.
    InferUpdater updater(graph.get(), {{after, DepType::SHAPE}});
    EXPECT_EQ(std::vector<VarNode*>{shp_src}, updater.value_sync_vars());
    EXPECT_TRUE(updater.shape_sync_vars().empty());

    fake_execute(shp_src, make_host_int({2, 5}));
    // Stands for the moment after the operator of shp_src has run: its outputs on the sync list
    // are fed to the manager, and after becomes inferable.
    updater.sync_outputs(shp_src->owner_opr());
    auto got = mgr().infer_shape_fallible(after);
    ASSERT_TRUE(got.valid());
    EXPECT_TRUE(got.val().eq_shape({2, 5}));
    // a changed executed value invalidates what depends on it
    fake_execute(shp_src, make_host_int({7}));
    // The same sync can also be made directly for one trait. The earlier result {2, 5} must be
    // dropped here, or the next query would still return it instead of {7}.
    mgr().sync_from_var(shp_src, TagHandlerType::VALUE);
    EXPECT_TRUE(mgr().infer_shape(after).eq_shape({7}));
    // Missing inputs are a structural property: shp_src is still reported although its value has
    // been synced and the shape was just inferred.
    auto missing = mgr().get_missing_inp(InferManager::shape_trait(after));
    ASSERT_EQ(1u, missing.size());
    EXPECT_EQ(InferManager::value_trait(shp_src), missing[0]);
}

TEST_F(StaticInferTest, NegativeShapeValueIsRefused) {
    // the shape is constant, so insertion already reads it
    VarNode* neg = int_const({2, -1});
    EXPECT_GRAPH_ERROR(TestDynShape::make(neg), "negative value in shape tensor: -1 at index 1");
    // Zero is the lowest accepted dimension, so {2, 0} gives a valid shape with no elements.
    EXPECT_TRUE(TestDynShape::make(int_const({2, 0}))->shape().eq_shape({2, 0}));
}

TEST_F(StaticInferTest, RegistrationMisuse) {
    VarNode* a = input({3});
    // Registers a valid shape descriptor first, then runs second on the same output and returns
    // the error text. Any failure seen by the callers thus comes from the second step.
    auto shape_then = [&](auto second) {
        return graph_error_of([&] {
            custom({a}, [&](TestCustom& o) {
                mgr().register_shape_infer(o.output(0), ShapeInferDesc::make_identity(a));
                second(o.output(0));
            });
        });
    };
    EXPECT_TRUE(is_assertion_of(shape_then([&](VarNode* o) {
                                    mgr().register_shape_infer(o, ShapeInferDesc::make_identity(a));
                                }),
                                "!t.shape", "shape desc already inserted"));
    // The first value registration is legal because a shape descriptor precedes it; only the
    // repeated one trips the assertion.
    EXPECT_TRUE(is_assertion_of(shape_then([&](VarNode* o) {
                                    mgr().register_value_infer(o, ValueInferDesc::make_identity(a));
                                    mgr().register_value_infer(o, ValueInferDesc::make_identity(a));
                                }),
                                "!t.value", "value infer already registered"));
    // A value descriptor needs the shape descriptor of the same var to be in place, so the order
    // is shape first, then value.
    std::string value_first = graph_error_of([&] {
        custom({a}, [&](TestCustom& o) {
            mgr().register_value_infer(o.output(0), ValueInferDesc::make_identity(a));
        });
    });
    EXPECT_TRUE(is_assertion_of(value_first, "t.shape", "shape desc not inserted before value desc"));
    // Here a has long been inserted and no setup callback is running, so no operator is currently
    // allowed to register.
    EXPECT_GRAPH_ASSERTION(mgr().register_shape_infer(a, ShapeInferDesc::make_identity(a)),
                           "dest->owner_opr() == m_register_allowed_opr");
    // A dependency must live in the same graph as the var it describes. Crossing graphs is
    // reserved for the sub-graph bridge.
    auto other = ComputingGraph::make();
    VarNode* foreign = TestInput::make(*other, std::make_shared<HostTensor>(make_host({1}, {})));
    std::string cross = graph_error_of([&] {
        custom({a}, [&](TestCustom& o) {
            mgr().register_shape_infer(o.output(0), ShapeInferDesc::make_identity(foreign));
        });
    });
    EXPECT_TRUE(is_assertion_of(cross, "dest->owner_graph() == i.dest->owner_graph()"));
    // A constant source has nothing to depend on, so a descriptor that combines CONSTANT_SRC with
    // a dependency list is rejected.
    std::string bad_src = graph_error_of([&] {
        custom({a}, [&](TestCustom& o) {
            mgr().register_shape_infer(o.output(0), {SourceType::CONSTANT_SRC,
                                                     {{a, DepType::SHAPE}}, fixed_shape({1})});
        });
    });
    EXPECT_TRUE(is_assertion_of(bad_src, "raw_deps().empty()"));
    std::string self = graph_error_of([&] {
        custom({a}, [&](TestCustom& o) {
            mgr().register_shape_infer(o.output(0), ShapeInferDesc::make_identity(o.output(0)));
        });
    });
    // Comparing the position with 0 checks only the start of the message; what follows the brace
    // is left open. The full text is printed on failure.
    EXPECT_EQ(0u, self.find("static infer desc of var depends on itself: {")) << self;

    // An empty setup registers nothing. Insertion still succeeds, and the error appears only when
    // the shape is queried.
    VarNode* bare = custom({a}, {});
    EXPECT_GRAPH_ASSERTION(mgr().infer_shape(bare), "container.shape",
                           "infer desc for var has not been added for infer_shape: " +
                                   dump_var_info(bare));
    // This input does have a shape descriptor, which shows that shape and value are looked up
    // separately.
    VarNode* fresh = input({2});
    EXPECT_GRAPH_ASSERTION(mgr().infer_value(fresh), "container.value",
                           "infer desc for var has not been added for infer_value: " +
                                   dump_var_info(fresh));
    // the failed registrations left the graph consistent
    EXPECT_TRUE(mgr().infer_shape(TestView::make(a)).eq_shape({3}));
}

TEST_F(StaticInferTest, SourceFailuresAndEmptyShapes) {
    // Returning false means that the result can't be computed now. Whether this is tolerated
    // depends on the source type of the descriptor.
    auto refuse = [](dnn::TensorShape&, const InferInput&) { return false; };
    // A mutable source may fail: insertion goes through, the shape stays unknown and the fallible
    // query returns an invalid result.
    VarNode* src = custom({}, [&](TestCustom& o) {
        mgr().register_shape_infer(o.output(0), {SourceType::MUTABLE_SRC, {}, refuse});
    });
    EXPECT_EQ(0u, src->shape().ndim);
    EXPECT_FALSE(mgr().infer_shape_fallible(src).valid());
    // The source has no inputs to blame, so the message names the same var as the one queried and
    // as the cause.
    EXPECT_GRAPH_ERROR(mgr().infer_shape(src),
                       "failed to perform static inference for var" + dump_var_info(src) +
                               "\nNOTE: this is caused by var" + dump_var_info(src));

    VarNode* a = input({3});
    // With DEP the input shape {3} is available, so a refusal can't be explained by missing data.
    // It becomes an assertion, raised already during insertion.
    std::string dep = graph_error_of([&] {
        custom({a}, [&](TestCustom& o) {
            mgr().register_shape_infer(o.output(0), {SourceType::DEP, {{a, DepType::SHAPE}}, refuse});
        });
    });
    EXPECT_TRUE(is_assertion_of(dep, "is_mutable_src()", "infer failed for non-mutable src tag"));

    // An empty shape looks the same as an unknown one, both having ndim 0. A function that reports
    // success with it must belong to a var that carries ALLOW_EMPTY_SHAPE.
    auto empty = fixed_shape(dnn::TensorShape());
    std::string no_flag = graph_error_of([&] {
        custom({}, [&](TestCustom& o) {
            mgr().register_shape_infer(o.output(0), {SourceType::MUTABLE_SRC, {}, empty});
        });
    });
    EXPECT_TRUE(is_assertion_of(no_flag,
                                "shp.ndim || tag()->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE)"));
    VarNode* ok = custom(
            {}, [&](TestCustom& o) {
                mgr().register_shape_infer(o.output(0), {SourceType::MUTABLE_SRC, {}, empty});
            },
            static_cast<uint32_t>(VarNode::Flag::ALLOW_EMPTY_SHAPE));
    // Success is told by valid() and not by ndim, so the empty shape still counts as inferred
    // here.
    EXPECT_TRUE(mgr().infer_shape_fallible(ok).valid());
}

TEST_F(StaticInferTest, LazyAndInvalidatedByChangedInput) {
    std::shared_ptr<HostTensor> host;
    VarNode* a = input({2, 3}, false, &host);
    auto& in_opr = a->owner_opr()->cast_final_safe<TestInput>();
    std::atomic<int> calls{0};
    VarNode* v = custom({a}, [&](TestCustom& o) {
        mgr().register_shape_infer(o.output(0),
                                   {SourceType::DEP, {{a, DepType::SHAPE}},
                                    [&](dnn::TensorShape& d, const InferInput& inp) {
                                        ++calls;
                                        d = inp.val[0].shape();
                                        return true;
                                    }});
    });
    VarNode* w = TestView::make(v);
    // Insertion may already have run the infer functions, so both counters are read here and later
    // checks compare against these baselines, not against zero.
    size_t src_calls = in_opr.nr_shape_infer();
    int dep_calls = calls.load();
    // Repeated queries are answered from the stored result: neither the source nor the function of
    // v runs again.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(mgr().infer_shape(w).eq_shape({2, 3}));
    EXPECT_EQ(src_calls, in_opr.nr_shape_infer());
    EXPECT_EQ(dep_calls, calls.load());

    InferUpdater updater(graph.get(), {{w, DepType::SHAPE}});
    // Only a is listed, since v and w are derived from it and have nothing of their own to
    // refresh.
    ASSERT_EQ(1u, updater.rt_static_sources().size());
    EXPECT_EQ(a, updater.rt_static_sources()[0].dest);
    // The first update() reports a change even though the host tensor is untouched. Only from the
    // second call on does the result reflect a difference.
    EXPECT_TRUE(updater.update());
    // unchanged input: the source reruns, nothing downstream does
    EXPECT_FALSE(updater.update());
    EXPECT_EQ(dep_calls, calls.load());
    // Each update() reruns the source once, because that is how it learns whether the host shape
    // moved; two calls give plus 2.
    EXPECT_EQ(src_calls + 2, in_opr.nr_shape_infer());

    host->resize({4, 5});
    EXPECT_TRUE(updater.update());
    EXPECT_TRUE(w->shape().eq_shape({4, 5}));
    EXPECT_TRUE(v->shape().eq_shape({4, 5}));
    // v is recomputed once for the change from {2, 3} to {4, 5}, although both v and w were
    // refreshed.
    EXPECT_EQ(dep_calls + 1, calls.load());
    EXPECT_FALSE(updater.update());
}

// A value recomputed unchanged counts as a change only above 7 elements.
TEST_F(StaticInferTest, SmallValuesAreCompared) {
    for (size_t n : {7, 8}) {
        SCOPED_TRACE(n);
        std::shared_ptr<HostTensor> host;
        VarNode* a = input({2, 3}, false, &host);
        std::atomic<int> consumer_calls{0};
        VarNode* val = custom({a}, [&](TestCustom& o) {
            mgr().register_shape_infer(o.output(0), ShapeInferDesc::make_const({n}));
            // The value formally depends on the shape of a but is always n ones. Changing a
            // therefore forces a recomputation whose result equals the old one.
            mgr().register_value_infer(o.output(0), {SourceType::DEP, {{a, DepType::SHAPE}},
                                                     [n](DeviceTensor& d, const InferInput&) {
                                                         d.resize({n});
                                                         for (size_t i = 0; i < n; ++i)
                                                             d.ptr<float>()[i] = 1.f;
                                                         return true;
                                                     }});
        });
        VarNode* use = custom({val}, [&](TestCustom& o) {
            mgr().register_shape_infer(o.output(0),
                                       {SourceType::DEP, {{val, DepType::VALUE}},
                                        [&](dnn::TensorShape& d, const InferInput&) {
                                            // Runs only when the value of val is taken to have
                                            // changed, so this counter makes the comparison
                                            // visible.
                                            ++consumer_calls;
                                            d = {1};
                                            return true;
                                        }});
        });
        InferUpdater updater(graph.get(), {{use, DepType::SHAPE}});
        updater.update();
        int before = consumer_calls.load();
        // {3, 2} has as many elements as {2, 3} but is a different shape, which is enough to
        // invalidate val.
        host->resize({3, 2});
        updater.update();
        // With n = 7 the old and new values are compared, found equal, and the consumer is left
        // alone. With n = 8 the recomputation itself counts as a change, and the consumer runs
        // once more.
        EXPECT_EQ(n > 7 ? before + 1 : before, consumer_calls.load());
    }
}

TEST_F(StaticInferTest, ValuesAndSourceDeps) {
    std::shared_ptr<HostTensor> ha, hb;
    VarNode* a = input({3}, true, &ha);
    VarNode* b = input({3}, true, &hb);
    VarNode* s = TestElemwise::make({a, b}, elemwise_mode::MUL);
    const DeviceTensor& v = mgr().infer_value(s);
    EXPECT_EQ(CompNode::default_cpu(), v.comp_node());
    EXPECT_FLOAT_EQ(4.f, v.ptr<float>()[2]);
    // Sources are traced back through the operator to the value traits of both inputs, in operand
    // order.
    auto deps = mgr().get_rt_static_source_deps({s, DepType::VALUE});
    ASSERT_EQ(2u, deps.size());
    EXPECT_EQ(a, deps[0].dest);
    EXPECT_EQ(DepType::VALUE, deps[0].type);
    EXPECT_EQ(b, deps[1].dest);
    // A constant has no run-time source, so the list is empty.
    EXPECT_TRUE(mgr().get_rt_static_source_deps({constant({2}), DepType::SHAPE}).empty());

    InferUpdater updater(graph.get(), {{s, DepType::VALUE}});
    updater.update();
    // Writes into the host buffer in place. The manager does not see this until update() reruns
    // the source.
    hb->ptr<float>()[2] = 10;
    // a value change is no shape change
    EXPECT_FALSE(updater.update());
    // The update still refreshed the value: element 2 of a is 2, so the product goes from 2 * 2 =
    // 4 to 2 * 10 = 20.
    EXPECT_FLOAT_EQ(20.f, mgr().infer_value(s).ptr<float>()[2]);
    // Element-wise operands must have equal shapes, and the mismatch between {3} and {4} is caught
    // while the operator is being made.
    EXPECT_GRAPH_ASSERTION(TestElemwise::make({a, input({4})}, elemwise_mode::ADD),
                           "shp.eq_shape(i)", "get different input shapes: prev={3} cur={4}");
}

TEST_F(StaticInferTest, DuplicateDropsItsTraits) {
    VarNode* a = input({3});
    VarNode* v1 = TestView::make(a);
    // An equal operator on the same input is folded into the existing one, so make() hands back
    // the first output.
    VarNode* v2 = TestView::make(a);
    EXPECT_EQ(v1, v2);
    // only the kept node is a receiver of the input's shape
    std::shared_ptr<HostTensor> host;
    InferUpdater updater(graph.get(), {{v1, DepType::SHAPE}});
    EXPECT_TRUE(updater.update());
    EXPECT_TRUE(mgr().infer_shape(v1).eq_shape({3}));
}

// Lines logged while fn runs at debug level.
template <typename F>
std::vector<std::string> logged(F&& fn) {
    // Capture wraps the whole run, and level 0 lets debug lines through. fn is expected to return
    // normally, since the old level is restored and the capture stopped after it.
    platform::log_capture_start();
    int old = set_log_level(0);
    fn();
    set_log_level(old);
    std::vector<std::string> ret;
    for (auto& r : platform::log_capture_stop())
        ret.push_back(r.text);
    return ret;
}

size_t count_containing(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    // Adds 0 or 1 per line, so a line that contains the text twice still counts once.
    for (auto& l : lines)
        n += l.find(what) != std::string::npos;
    return n;
}

TEST_F(StaticInferTest, LoggedConditions) {
    // 300 floats span 1200 bytes: warned once per trait
    std::shared_ptr<HostTensor> host;
    VarNode* big = input({300}, true, &host);
    VarNode* v = TestView::make(big);
    // Inferring v also needs the value of big, so the first query covers both traits. The second
    // query adds no further line, hence a total of 2.
    auto lines = logged([&] {
        mgr().infer_value(v);
        mgr().infer_value(big);
    });
    for (VarNode* var : {big, v})
        EXPECT_EQ(1u, count_containing(lines, "compute static_infer_value() for " +
                                                      dump_var_info(var) +
                                                      ": span dist too large (1200)"));
    EXPECT_EQ(2u, count_containing(lines, "span dist too large"));
    InferUpdater updater(graph.get(), {{v, DepType::VALUE}});
    // Changing an element forces both values to be recomputed, yet the size warning is not
    // repeated.
    lines = logged([&] {
        host->ptr<float>()[0] = 5;
        updater.update();
        EXPECT_FLOAT_EQ(5.f, mgr().infer_value(v).ptr<float>()[0]);
    });
    EXPECT_EQ(0u, count_containing(lines, "span dist too large"));

    VarNode* src = TestInput::make(*graph, std::make_shared<HostTensor>(make_host_int({2})));
    VarNode* dyn = TestDynShape::make(src);
    // The log names src, whose value has not been supplied by execution, and not the var that was
    // queried.
    lines = logged([&] { mgr().infer_shape_fallible(dyn); });
    EXPECT_EQ(1u, count_containing(lines, "uninitialized value during static infer: var=" +
                                                  dump_var_info(src)));
}

// Fixture with a sub-graph attached to the parent graph. The attachment is made in SetUp(), before
// any case asks for the bridge, and sub is a shared_ptr so that a case can destroy the sub-graph
// early.
class BridgeTest : public StaticInferTest {
protected:
    void SetUp() override {
        StaticInferTest::SetUp();
        sub = ComputingGraph::make();
        sub->set_as_subgraph(*graph);
    }
    SubgraphInferBridge& bridge() { return mgr().subgraph_bridge(sub.get()); }
    std::shared_ptr<ComputingGraph> sub;
};

TEST_F(BridgeTest, SubgraphFollowsParent) {
    std::shared_ptr<HostTensor> host;
    VarNode* p = input({2, 3}, false, &host);
    VarNode* s = TestCustom::make(*sub, {}, 1, [&](TestCustom& o) {
                     // The described var lives in sub while its dependency p lives in the parent,
                     // a link that the plain registration would reject.
                     bridge().register_shape_infer_sub(
                             o.output(0), {SourceType::DEP, {{p, DepType::SHAPE}},
                                           [](dnn::TensorShape& d, const InferInput& inp) {
                                               d = inp.val[0].shape();
                                               d[0] *= 2;
                                               return true;
                                           }});
                 })->output(0);
    auto& smgr = sub->static_infer_manager();
    // The type is carried over from p, whose shape is run-time static. The shape is {2, 3} with
    // its first dimension doubled, giving {4, 3}.
    EXPECT_EQ(InferType::RUNTIME_STATIC, smgr.get_infer_type(s).shape);
    EXPECT_TRUE(smgr.infer_shape(s).eq_shape({4, 3}));

    // a parent var computed from the sub-graph var
    VarNode* back = TestCustom::make(*graph, {}, 1, [&](TestCustom& o) {
                        // The opposite direction returns a bool, which is true here because s
                        // itself leads back to a parent var.
                        bool ok = bridge().register_shape_infer_par(
                                o.output(0), ShapeInferDesc::make_identity(s));
                        EXPECT_TRUE(ok);
                    })->output(0);
    EXPECT_TRUE(mgr().infer_shape(back).eq_shape({4, 3}));

    // Only p is a target, but its change travels into the sub-graph and back: {5, 1} becomes {10,
    // 1} for both s and back.
    InferUpdater updater(graph.get(), {{p, DepType::SHAPE}});
    updater.update();
    host->resize({5, 1});
    updater.update();
    EXPECT_TRUE(smgr.infer_shape(s).eq_shape({10, 1}));
    EXPECT_TRUE(mgr().infer_shape(back).eq_shape({10, 1}));
}

TEST_F(BridgeTest, SubgraphDestroyedFirst) {
    std::shared_ptr<HostTensor> host;
    VarNode* p = input({2}, false, &host);
    VarNode* s = TestCustom::make(*sub, {}, 1, [&](TestCustom& o) {
                     bridge().register_shape_infer_sub(o.output(0),
                                                       ShapeInferDesc{SourceType::DEP,
                                                                      {{p, DepType::SHAPE}},
                                                                      infer_shape_of_dep0});
                 })->output(0);
    // The id is saved now because s dangles once the sub-graph is gone. The parent can look up a
    // sub-graph var by id only while that graph lives.
    size_t sid = s->id();
    EXPECT_EQ(s, graph->find_var_by_id(sid));
    sub.reset();
    EXPECT_EQ(nullptr, graph->find_var_by_id(sid));
    // the parent's change reaches no destroyed trait
    InferUpdater updater(graph.get(), {{p, DepType::SHAPE}});
    updater.update();
    // Resizing after the sub-graph's destruction makes update() propagate a real change through p,
    // whose former dependent no longer exists.
    host->resize({7});
    EXPECT_TRUE(updater.update());
    EXPECT_TRUE(p->shape().eq_shape({7}));
}

TEST_F(BridgeTest, ConstantParentGivesConstantSub) {
    VarNode* c = constant({6});
    VarNode* s = TestCustom::make(*sub, {}, 1, [&](TestCustom& o) {
                     // A DEP descriptor whose dependencies are all constant is itself constant, so
                     // the shape of s is set without any query.
                     bridge().register_shape_infer_sub(
                             o.output(0), ShapeInferDesc{SourceType::DEP, {{c, DepType::SHAPE}},
                                                         infer_shape_of_dep0});
                 })->output(0);
    EXPECT_EQ(InferType::CONST, sub->static_infer_manager().get_infer_type(s).shape);
    EXPECT_TRUE(s->shape().eq_shape({6}));
}

TEST_F(BridgeTest, RefusesSubgraphSourcesAndBadDescs) {
    VarNode* own = TestInput::make(*sub, std::make_shared<HostTensor>(make_host({2}, {})));
    // Starts as true so that the later check also proves that the callback ran and stored the
    // result.
    bool registered = true;
    TestCustom::make(*graph, {}, 1, [&](TestCustom& o) {
        // The chain from own ends in the sub-graph and reaches no parent var, so the bridge
        // answers false instead of throwing. It registers nothing, which is why the next line can
        // still add a shape descriptor.
        registered = bridge().register_shape_infer_par(o.output(0),
                                                       ShapeInferDesc::make_identity(own));
        mgr().register_shape_infer(o.output(0), ShapeInferDesc::make_const({1}));
    });
    EXPECT_FALSE(registered);
    VarNode* p = input({2});
    std::string msg = graph_error_of([&] {
        TestCustom::make(*sub, {}, 1, [&](TestCustom& o) {
            // Into the sub-graph the bridge accepts only DEP descriptors, so even a harmless
            // constant one is refused.
            bridge().register_shape_infer_sub(o.output(0), ShapeInferDesc::make_const({1}));
        });
    });
    EXPECT_TRUE(is_assertion_of(msg, "desc.src_type == SourceType::DEP"));
    std::string wrong_graph = graph_error_of([&] {
        TestCustom::make(*sub, {}, 1, [&](TestCustom& o) {
            // Dependencies given to this direction must belong to the parent graph, and own
            // belongs to sub.
            bridge().register_shape_infer_sub(o.output(0), ShapeInferDesc::make_identity(own));
        });
    });
    EXPECT_TRUE(is_assertion_of(wrong_graph, "m_par_graph == var->owner_graph()"));
    // A graph can't be bridged to itself.
    EXPECT_GRAPH_ASSERTION(mgr().subgraph_bridge(graph.get()), "m_sub_graph != m_par_graph");
    (void)p;
}

}  // namespace
}  // namespace test
}  // namespace engine
