/*
 * Turns squared distances between feature vectors into scores from 0 to 100 through a logistic.
 * compare handles one pair with a plain loop, while compare_many scores each pair of two sets with
 * one matrix product in a graph that it builds on its first call and keeps. Its inputs and its
 * output pass through host tensors held by that graph, so two calls on one object must not
 * overlap.
 */
#include "sdk/attribute/l2_sigmoid.h"

#include <cmath>
#include <cstring>
#include <string>

#include "graph/graph.h"
#include "graph/var_handle.h"
#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/io.h"
#include "opr/reduce.h"
#include "opr/split_concat.h"
#include "opr/tensor_manip.h"
#include "sdk/log.h"
#include "sdk/model/network.h"

namespace sdk {

// The graph reads a and b afresh on each execution, so refilling them is enough for new features.
// The output callback holds a plain pointer to the tensor in out, which therefore has to live as
// long as executable.
struct L2Sigmoid::ComparisonGraph {
    engine::CompNode comp_node;
    std::shared_ptr<engine::ComputingGraph> graph;
    std::shared_ptr<engine::HostTensor> a, b;
    std::shared_ptr<engine::HostTensor> out;
    std::unique_ptr<engine::AsyncExecutable> executable;

    ComparisonGraph(float slope, float bias);
};

// The scores are 100 sigmoid(v) with v = -(slope d + bias) and
// d = |a|^2 + |b|^2 - 2 a.b. Every term of v comes out of the one product,
// of A's rows extended by (2 slope, -(slope |a|^2 + bias)) and B's rows by
// (-|b|^2 / 2, 1): the norms enter as two more columns instead of as
// broadcast sums over the M x N scores, which leaves the logistic and the
// factor 100 as the only steps over all pairs.
L2Sigmoid::ComparisonGraph::ComparisonGraph(float slope, float bias) {
    using engine::VarHandle;
    comp_node = load_comp_node_from_locator("cpux");
    graph = engine::ComputingGraph::make();
    a = std::make_shared<engine::HostTensor>(comp_node, dnn::TensorLayout(dnn::dtype::Float32()));
    b = std::make_shared<engine::HostTensor>(comp_node, dnn::TensorLayout(dnn::dtype::Float32()));
    out = std::make_shared<engine::HostTensor>();
    auto scalar = [this](float v) {
        return VarHandle::make_scalar(engine::DTypeScalar(dnn::dtype::Float32(), &v), *graph,
                                      comp_node);
    };
    VarHandle va = engine::opr::HostToDeviceCopy::make(*graph, a);
    VarHandle vb = engine::opr::HostToDeviceCopy::make(*graph, b);
    engine::opr::Reduce::Param sum_sqr;
    sum_sqr.mode = engine::opr::Reduce::Mode::SUM_SQR;
    sum_sqr.axis = 1;
    // Summing along axis 1 leaves one squared norm per row, as a column that Concat can join to
    // the features.
    VarHandle na = engine::opr::Reduce::make(va.node(), sum_sqr);
    VarHandle nb = engine::opr::Reduce::make(vb.node(), sum_sqr);
    // With slope 2, bias -1, a = (1) and b = (3), the extended rows are (4, 4, -1) and (3, -4.5,
    // 1). Their product is 12 - 18 - 1 = -7, which equals -(2 * 4 - 1) for the squared distance 4.
    VarHandle ea = engine::opr::Concat::make(
            {(va * (2.f * slope)).node(), scalar(2.f * slope).broadcast(na.shape_var()).node(),
             (na * (-slope) - scalar(bias)).node()},
            1);
    VarHandle eb = engine::opr::Concat::make(
            {vb.node(), (nb * -0.5f).node(), scalar(1.f).broadcast(nb.shape_var()).node()}, 1);
    dnn::param::MatrixMul mm;
    mm.transposeB = true;
    VarHandle v = engine::opr::MatrixMul::make(ea.node(), eb.node(), mm);
    engine::opr::Elemwise::Param sigmoid;
    sigmoid.mode = engine::opr::Elemwise::Mode::SIGMOID;
    VarHandle w = engine::opr::Elemwise::make({v.node()}, sigmoid);
    // Flattening is row by row, so the score of a[i] with b[j] lands at i * N + j.
    VarHandle o = w.flatten() * 100.f;
    engine::HostTensor* dest = out.get();
    executable = graph->compile(
            {{o.node(), [dest](engine::DeviceTensor& value) { dest->copy_from(value); }}});
}

L2Sigmoid::L2Sigmoid(float sigmoid_slope, float sigmoid_bias, int64_t model_param)
        : m_sigmoid_slope(sigmoid_slope),
          m_sigmoid_bias(sigmoid_bias),
          m_model_param(model_param) {}

// Defined where ComparisonGraph is complete, as destroying m_graph requires.
L2Sigmoid::~L2Sigmoid() = default;

float L2Sigmoid::compare(const Vector& x, const Vector& y) const {
    // The loop indexes y by the length of x, so unequal lengths are refused first.
    if (x.size() != y.size()) sdk_error(10, "L2Sigmoid two features not the same length");
    float d = 0.f;
    for (size_t k = 0; k < x.size(); ++k) {
        const float t = x[k] - y[k];
        d += t * t;
    }
    // Slope 1 and bias 0 give 50 for equal vectors. If the exponential overflows to infinity, the
    // score becomes 0.
    const float e = std::exp(d * m_sigmoid_slope + m_sigmoid_bias);
    return 100.f / (e + 1.f);
}

namespace {

// Packs the rows back to back, so that row r starts at r * dim as the graph's two-dimensional
// input expects.
void fill_rows(engine::HostTensor& t, const std::vector<L2Sigmoid::Vector>& rows, size_t dim) {
    t.resize({rows.size(), dim});
    float* p = t.ptr<float>();
    for (const L2Sigmoid::Vector& r : rows) {
        if (dim) std::memcpy(p, r.data(), dim * sizeof(float));
        p += dim;
    }
}

}  // namespace

L2Sigmoid::Vector L2Sigmoid::compare_many(const std::vector<Vector>& a,
                                          const std::vector<Vector>& b) {
    // Slope and bias are constants inside the graph, which is why one graph can serve later calls
    // with sets of other sizes.
    if (!m_graph) m_graph = std::make_unique<ComparisonGraph>(m_sigmoid_slope, m_sigmoid_bias);
    if (a.empty() || b.empty()) return {};
    const size_t dim = a[0].size();
    // no values: d is 0 for every pair (the engine keeps no empty inputs)
    if (dim == 0) return Vector(a.size() * b.size(), compare({}, {}));
    fill_rows(*m_graph->a, a, dim);
    fill_rows(*m_graph->b, b, dim);
    // Execution is asynchronous; the callback has filled out once wait() returns.
    m_graph->executable->execute().wait();
    const engine::HostTensor& out = *m_graph->out;
    if (out.layout().total_nr_elems() != a.size() * b.size())
        sdk_fail("L2Sigmoid: " + out.shape().to_string() + " scores for " +
                 std::to_string(a.size()) + " x " + std::to_string(b.size()) + " features");
    const float* scores = out.ptr<float>();
    return Vector(scores, scores + a.size() * b.size());
}

}  // namespace sdk
