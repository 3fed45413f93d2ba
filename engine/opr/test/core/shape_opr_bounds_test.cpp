// Shape operators at the edges of their input: sizes beyond the Int32
// value range, broadcasts of views that are broadcasts themselves, and
// unspecified axes outside the target.
#include <gtest/gtest.h>

#include <cstdint>

#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"
#include "support/shape_opr_fixture.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

class ShapeOprBoundsTest : public ShapeOprFixture {};

TEST_F(ShapeOprBoundsTest, ShapeOfSizesBeyondInt32) {
    // empty tensors hold no bytes, so any size is a valid shape
    struct Case {
        size_t size;
        int32_t axis;
        bool fits;
    };
    const size_t big = size_t(1) << 31;
    for (const Case& c : {Case{big - 1, 7, true}, Case{big - 1, 1, true}, Case{big, 7, false},
                          Case{big, 1, false}, Case{(size_t(1) << 32) + 5, 7, false}}) {
        SCOPED_TRACE(std::to_string(c.size) + " axis " + std::to_string(c.axis));
        VarNode* x = input({0, c.size});
        OptionalAxisParam p;
        p.axis = c.axis;
        auto& mgr = graph->static_infer_manager();
        if (c.fits) {
            const DeviceTensor& v = mgr.infer_value(ShapeOf::make({x}, p));
            EXPECT_EQ(static_cast<int32_t>(c.size), v.ptr<int32_t>()[c.axis == 7 ? 1 : 0]);
            continue;
        }
        // a truncated value would give a wrong shape downstream, e.g. 5
        // for 2^32 + 5 (the constant value is folded at insertion already)
        std::string err = error_of([&] { mgr.infer_value(ShapeOf::make({x}, p)); });
        EXPECT_EQ(0u, err.find("ShapeOf: size " + std::to_string(c.size) +
                               " of shape {0," + std::to_string(c.size) +
                               "} does not fit in Int32"))
                << err;
    }
}

TEST_F(ShapeOprBoundsTest, BroadcastOfABroadcastViewKeepsTheShapeRule) {
    // np.broadcast_to(np.broadcast_to(x, first), second) for x of shape
    // {3,1}; the inner result reaches the outer Broadcast through a view
    // (an identity Dimshuffle) whose axis has stride 0
    struct Case {
        std::vector<int32_t> first, second;
        bool ok;
    };
    for (const Case& c : {Case{{3, 4}, {2, 3, 4}, true}, Case{{3, 4}, {3, 4}, true},
                          Case{{3, 4}, {3, 5}, false}, Case{{3, 4}, {2, 3, 8}, false}}) {
        graph = ComputingGraph::make();
        VarNode* x = input({3, 1});
        VarNode* inner = Broadcast::make(x, int_const(c.first));
        VarNode* outer = Broadcast::make(Dimshuffle::make(inner, {0, 1}), int_const(c.second));
        VarNode* out = Copy::make(outer);
        if (!c.ok) {
            std::string err = error_of([&] { GraphRunner runner(*graph, {out}); }, 3);
            EXPECT_NE(std::string::npos,
                      err.find("broadcast on dim with shape not equal to 1: src_shape={3(1),4(0) "
                               "Float32} dst_shape={" +
                               std::to_string(c.second[0])))
                    << err;
            continue;
        }
        GraphRunner runner(*graph, {out, outer});
        runner.run();
        EXPECT_EQ(x->dev_tensor().raw_ptr(), outer->dev_tensor().raw_ptr());
        std::vector<float> got = values_f32(GraphRunner::value(out));
        size_t n = 1;
        for (int32_t v : c.second)
            n *= size_t(v);
        ASSERT_EQ(n, got.size());
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(float(i / 4 % 3), got[i]) << i;
    }
}

TEST_F(ShapeOprBoundsTest, BroadcastValueOfABroadcastViewKeepsTheShapeRule) {
    // the same through static value inference of constants: 120 elements
    // are too many to be folded into a new constant, so the value is a view
    VarNode* inner = Broadcast::make(ImmutableTensor::make(*graph, host_f32({3, 1}, {1, 2, 3})),
                                     int_const({3, 40}));
    VarNode* view = Dimshuffle::make(inner, {0, 1});
    auto& mgr = graph->static_infer_manager();
    EXPECT_EQ(0, mgr.infer_value(view).layout().stride[1]);
    std::string err = error_of([&] { mgr.infer_value(Broadcast::make(view, int_const({3, 41}))); },
                               3);
    EXPECT_NE(std::string::npos, err.find("broadcast on dim with shape not equal to 1")) << err;
    const DeviceTensor& ok = mgr.infer_value(Broadcast::make(view, int_const({2, 3, 40})));
    EXPECT_FLOAT_EQ(3.f, ok.ptr<float>()[2 * ok.layout().stride[1] + 7 * ok.layout().stride[2]]);
}

TEST_F(ShapeOprBoundsTest, FoldedBroadcastOfABroadcastKeepsTheShapeRule) {
    // insertion folds a constant broadcast of a broadcast into one; a target
    // the inner result cannot broadcast to must still be refused
    auto& mgr = graph->static_infer_manager();
    VarNode* x = ImmutableTensor::make(*graph, host_f32({3, 1}, std::vector<float>(40, 1.f)));
    VarNode* inner = Broadcast::make(x, int_const({3, 40}));
    std::string err =
            error_of([&] { mgr.infer_value(Broadcast::make(inner, int_const({3, 41}))); }, 3);
    EXPECT_NE(std::string::npos, err.find("broadcast on dim with shape not equal to 1")) << err;
    const DeviceTensor& ok = mgr.infer_value(Broadcast::make(inner, int_const({2, 3, 40})));
    EXPECT_TRUE(ok.shape().eq_shape(dnn::TensorShape{2, 3, 40})) << ok.shape().to_string();
}

TEST(GraphShapeConstant, SizesBeyondInt32AreRefused) {
    // the graph makes its shape constants in Int32; a larger size must not wrap
    HostTensor out;
    host_tensor_from_shape(out, {0, (size_t(1) << 31) - 1});
    EXPECT_EQ(INT32_MAX, out.ptr<int32_t>()[1]);
    for (size_t size : {size_t(1) << 31, (size_t(1) << 32) + 5}) {
        std::string err = error_of([&] { host_tensor_from_shape(out, {0, size}); });
        EXPECT_NE(std::string::npos, err.find("does not fit in Int32")) << err;
    }
}

TEST_F(ShapeOprBoundsTest, ReshapeUnspecAxisOutsideTheTarget) {
    // the placeholder -1 sits at an axis the parameter does not name
    for (int32_t axis : {2, 5, -3, INT32_MIN}) {
        SCOPED_TRACE(axis);
        OptionalAxisParam p;
        p.axis = axis;
        VarNode* x = input({2, 3});
        VarNode* t = int_const({3, -1});
        std::string err = error_of([&] { Reshape::make(x, t, p); });
        EXPECT_TRUE(is_assertion(err, "unspec < tshape.ndim")) << err;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
