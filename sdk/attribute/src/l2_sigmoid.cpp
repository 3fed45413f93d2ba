#include "sdk/attribute/l2_sigmoid.h"

#include <cmath>
#include <cstring>

#include "graph/graph.h"
#include "graph/var_handle.h"
#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/io.h"
#include "opr/reduce.h"
#include "opr/tensor_manip.h"
#include "sdk/log.h"
#include "sdk/model/network.h"

namespace sdk {

struct L2Sigmoid::ComparisonGraph {
    engine::CompNode comp_node;
    std::shared_ptr<engine::ComputingGraph> graph;
    std::shared_ptr<engine::HostTensor> a, b;
    std::shared_ptr<engine::HostTensor> out;
    std::unique_ptr<engine::AsyncExecutable> executable;

    ComparisonGraph(float slope, float bias);
};

L2Sigmoid::ComparisonGraph::ComparisonGraph(float slope, float bias) {
    using engine::VarHandle;
    comp_node = load_comp_node_from_locator("cpux");
    graph = engine::ComputingGraph::make();
    a = std::make_shared<engine::HostTensor>(comp_node, dnn::TensorLayout(dnn::dtype::Float32()));
    b = std::make_shared<engine::HostTensor>(comp_node, dnn::TensorLayout(dnn::dtype::Float32()));
    out = std::make_shared<engine::HostTensor>();
    VarHandle va = engine::opr::HostToDeviceCopy::make(*graph, a);
    VarHandle vb = engine::opr::HostToDeviceCopy::make(*graph, b);
    engine::opr::Reduce::Param sum_sqr;
    sum_sqr.mode = engine::opr::Reduce::Mode::SUM_SQR;
    sum_sqr.axis = 1;
    VarHandle na = engine::opr::Reduce::make(va.node(), sum_sqr);
    VarHandle nb = engine::opr::Reduce::make(vb.node(), sum_sqr);
    VarHandle nbt = engine::opr::Dimshuffle::make(nb.node(), {1, 0});
    VarHandle s = na + nbt;
    dnn::param::MatrixMul mm;
    mm.transposeB = true;
    VarHandle p = engine::opr::MatrixMul::make(va.node(), vb.node(), mm);
    const int32_t two_value = 2;
    VarHandle two = VarHandle::make_scalar(engine::DTypeScalar(dnn::dtype::Int32(), &two_value),
                                           *p->owner_graph(), p->comp_node());
    VarHandle d = s - two * p;
    VarHandle u = d * (-slope);
    VarHandle v = u - VarHandle::make_scalar(engine::DTypeScalar(dnn::dtype::Float32(), &bias),
                                             *graph, comp_node);
    engine::opr::Elemwise::Param sigmoid;
    sigmoid.mode = engine::opr::Elemwise::Mode::SIGMOID;
    VarHandle w = engine::opr::Elemwise::make({v.node()}, sigmoid);
    const float hundred = 100.f;
    VarHandle o = VarHandle::make_scalar(engine::DTypeScalar(dnn::dtype::Float32(), &hundred),
                                         *graph, comp_node) *
                  w.flatten();
    engine::HostTensor* dest = out.get();
    executable = graph->compile(
            {{o.node(), [dest](engine::DeviceTensor& value) { dest->copy_from(value); }}});
}

L2Sigmoid::L2Sigmoid(float sigmoid_slope, float sigmoid_bias, int64_t model_param)
    : m_sigmoid_slope(sigmoid_slope), m_sigmoid_bias(sigmoid_bias), m_model_param(model_param) {}

L2Sigmoid::~L2Sigmoid() = default;

float L2Sigmoid::compare(const Vector& x, const Vector& y) const {
    if (x.size() != y.size()) sdk_error(10, "L2Sigmoid two features not the same length");
    float d = 0.f;
    for (size_t k = 0; k < x.size(); ++k) {
        const float t = x[k] - y[k];
        d += t * t;
    }
    const float e = std::exp(d * m_sigmoid_slope + m_sigmoid_bias);
    return 100.f / (e + 1.f);
}

namespace {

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
    if (!m_graph) m_graph = std::make_unique<ComparisonGraph>(m_sigmoid_slope, m_sigmoid_bias);
    if (a.empty() || b.empty()) return {};
    const size_t dim = a[0].size();
    fill_rows(*m_graph->a, a, dim);
    fill_rows(*m_graph->b, b, dim);
    m_graph->executable->execute().wait();
    const float* scores = m_graph->out->ptr<float>();
    return Vector(scores, scores + a.size() * b.size());
}

}  // namespace sdk
