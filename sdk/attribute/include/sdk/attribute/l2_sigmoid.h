#pragma once
// The feature comparator: a logistic curve over the squared Euclidean
// distance, score = 100 / (exp(sigmoid_slope d + sigmoid_bias) + 1), for one
// pair directly and for M x N pairs through a small engine graph built on the
// first compare_many and kept.
#include <cstdint>
#include <memory>
#include <vector>

namespace sdk {

class L2Sigmoid {
public:
    using Vector = std::vector<float>;

    L2Sigmoid(float sigmoid_slope, float sigmoid_bias, int64_t model_param);
    L2Sigmoid(const L2Sigmoid&) = delete;
    L2Sigmoid& operator=(const L2Sigmoid&) = delete;
    virtual ~L2Sigmoid();

    // The id of this comparator kind.
    virtual int32_t algorithm() const { return 0; }
    // Error[10] "L2Sigmoid two features not the same length" for unequal
    // lengths. Re-entrant.
    virtual float compare(const Vector& x, const Vector& y) const;
    // Element i N + j scores a[i] against b[j]; every vector has the length
    // of a[0] (the caller checks). Empty on an empty side. Not re-entrant:
    // the graph's tensors are shared by the calls.
    virtual Vector compare_many(const std::vector<Vector>& a, const std::vector<Vector>& b);

    float sigmoid_slope() const { return m_sigmoid_slope; }
    float sigmoid_bias() const { return m_sigmoid_bias; }
    int64_t model_param() const { return m_model_param; }
    bool has_comparison_graph() const { return m_graph != nullptr; }

private:
    struct ComparisonGraph;

    float m_sigmoid_slope;
    float m_sigmoid_bias;
    int64_t m_model_param;
    std::unique_ptr<ComparisonGraph> m_graph;
};

}  // namespace sdk
