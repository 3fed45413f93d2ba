// Library-backed nodes given strided views (transposed, sliced, broadcast):
// classes that need contiguous inputs get a dense copy from the memory
// planner, classes that take strides read the view itself; both compute the
// values of the dense input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/pooling.h"
#include "opr/registration.h"
#include "opr/subtensor.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

class FrameLayoutTest : public ::testing::Test {
public:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
        cpu0 = CompNode::load("cpu0");
    }

    // Values 0, 1, 2, ... of dtype dt (Float32 or Int32).
    VarNode* iota(const TensorShape& shape, dnn::DType dt) {
        auto h = std::make_shared<HostTensor>(cpu0, shape, dt);
        for (size_t i = 0; i < shape.total_nr_elems(); ++i) {
            if (dt == dnn::dtype::Int32())
                h->ptr<int32_t>()[i] = static_cast<int32_t>(i);
            else
                h->ptr<float>()[i] = static_cast<float>(i);
        }
        return HostToDeviceCopy::make(*graph, h);
    }
    VarNode* index(int32_t v) {
        HostTensor h(cpu0, TensorShape{1}, dnn::dtype::Int32());
        h.ptr<int32_t>()[0] = v;
        return ImmutableTensor::make(*graph, h);
    }
    VarNode* shape_of(const std::vector<int32_t>& s) {
        HostTensor h(cpu0, TensorShape{s.size()}, dnn::dtype::Int32());
        for (size_t i = 0; i < s.size(); ++i)
            h.ptr<int32_t>()[i] = s[i];
        return ImmutableTensor::make(*graph, h);
    }

    // The Float32 values of y after two runs of one compiled function
    // (the second replays where the graph records); the first error text
    // instead when a run fails.
    std::vector<float> run(VarNode* y, std::string* err) {
        auto got = std::make_shared<HostTensor>();
        auto exec = graph->compile({{y, [got](DeviceTensor& v) { got->copy_from(v); }}});
        *err = error_of([&] {
            exec->execute().wait();
            exec->execute().wait();
        }, 3);
        if (*err != "<no error>")
            return {};
        y->comp_node().sync();
        return values_f32(*got);
    }

    std::shared_ptr<ComputingGraph> graph;
    CompNode cpu0;
};

// Element i of a dense (rows, cols) iota viewed through transposition,
// a column slice [1, 3) and a row broadcast.
struct View {
    const char* name;
    std::function<VarNode*(FrameLayoutTest&, VarNode*)> make;
    std::vector<float> want;  // of the (3, 4) Int32 iota below
};

std::vector<View> views() {
    return {
            {"transposed",
             [](FrameLayoutTest&, VarNode* x) { return Dimshuffle::make(x, {1, 0}); },
             {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},
            {"column slice",
             [](FrameLayoutTest& t, VarNode* x) {
                 return Subtensor::make(
                         x, {AxisIndexer::make_interval(1, t.index(1), t.index(3), nullptr)});
             },
             {1, 2, 5, 6, 9, 10}},
            {"broadcast row",
             [](FrameLayoutTest& t, VarNode* x) {
                 VarNode* row = Subtensor::make(
                         x, {AxisIndexer::make_interval(0, t.index(1), t.index(2), nullptr)});
                 return Broadcast::make(row, t.shape_of({2, 4}));
             },
             {4, 5, 6, 7, 4, 5, 6, 7}},
    };
}

TEST_F(FrameLayoutTest, TypeCvtOfViewsComputesTheirValues) {
    for (const View& v : views()) {
        SCOPED_TRACE(v.name);
        SetUp();
        VarNode* x = iota({3, 4}, dnn::dtype::Int32());
        VarNode* y = TypeCvt::make(v.make(*this, x), dnn::dtype::Float32());
        std::string err;
        EXPECT_EQ(v.want, run(y, &err));
        EXPECT_EQ("<no error>", err);
    }
}

// The promotion puts a TypeCvt on the Int32 view; ADD takes strides itself.
TEST_F(FrameLayoutTest, PromotedElemwiseOfViewsComputesTheirValues) {
    for (const View& v : views()) {
        SCOPED_TRACE(v.name);
        SetUp();
        VarNode* x = iota({3, 4}, dnn::dtype::Int32());
        VarNode* view = v.make(*this, x);
        HostTensor half(cpu0, TensorShape{1}, dnn::dtype::Float32());
        half.ptr<float>()[0] = 0.5f;
        Elemwise::Param p;
        p.mode = Elemwise::Mode::ADD;
        VarNode* y = Elemwise::make({view, ImmutableTensor::make(*graph, half)}, p);
        std::vector<float> want = v.want;
        for (float& w : want)
            w += 0.5f;
        std::string err;
        EXPECT_EQ(want, run(y, &err));
        EXPECT_EQ("<no error>", err);
    }
}

// MAX 2x2 stride 2 over (1, 2, 4, 4) NCHW views: NHWC (1, 4, 4, 2) through
// Dimshuffle, a width slice [1, 5) of (1, 2, 4, 6), and (1, 1, 4, 4)
// broadcast over the channels. val gives the view's element (c, h, w).
TEST_F(FrameLayoutTest, MaxPoolingOfViewsComputesTheirValues) {
    struct Case {
        const char* name;
        std::function<VarNode*(FrameLayoutTest&)> make;
        std::function<size_t(size_t c, size_t h, size_t w)> val;
    };
    const Case cases[] = {
            {"NHWC shuffled",
             [](FrameLayoutTest& t) {
                 return Dimshuffle::make(t.iota({1, 4, 4, 2}, dnn::dtype::Float32()),
                                         {0, 3, 1, 2});
             },
             [](size_t c, size_t h, size_t w) { return (h * 4 + w) * 2 + c; }},
            {"width slice",
             [](FrameLayoutTest& t) {
                 return Subtensor::make(t.iota({1, 2, 4, 6}, dnn::dtype::Float32()),
                                        {AxisIndexer::make_interval(3, t.index(1), t.index(5),
                                                                    nullptr)});
             },
             [](size_t c, size_t h, size_t w) { return (c * 4 + h) * 6 + w + 1; }},
            {"channel broadcast",
             [](FrameLayoutTest& t) {
                 return Broadcast::make(t.iota({1, 1, 4, 4}, dnn::dtype::Float32()),
                                        t.shape_of({1, 2, 4, 4}));
             },
             [](size_t, size_t h, size_t w) { return h * 4 + w; }},
    };
    dnn::param::Pooling p;
    p.mode = dnn::param::Pooling::Mode::MAX;
    p.window_h = p.window_w = 2;
    p.stride_h = p.stride_w = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        VarNode* y = Pooling::make(c.make(*this), p);
        std::vector<float> want;
        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t oh = 0; oh < 2; ++oh)
                for (size_t ow = 0; ow < 2; ++ow) {
                    size_t m = 0;
                    for (size_t h = oh * 2; h < oh * 2 + 2; ++h)
                        for (size_t w = ow * 2; w < ow * 2 + 2; ++w)
                            m = std::max(m, c.val(ch, h, w));
                    want.push_back(static_cast<float>(m));
                }
        std::string err;
        EXPECT_EQ(want, run(y, &err));
        EXPECT_EQ("<no error>", err);
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
