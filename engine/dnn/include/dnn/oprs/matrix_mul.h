#pragma once
// Matrix operators: the front end every implementation calls before it
// computes (output dtype and layout deduction, exec-time checks). Each rule
// is a static function of the parameter record, so graph operators can
// infer shapes without a library operator; the members apply it to param().
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/algorithm.h"
#include "dnn/basic_types.h"
#include "dnn/dtype.h"
#include "dnn/operator.h"
#include "dnn/param/matrix_mul.h"
#include "dnn/tensor.h"

namespace dnn {

class MatrixMul : public OperatorBase, public MultiAlgoOpr<3> {
public:
    static constexpr OprKind kKind = OprKind::MatrixMul;
    using Param = param::MatrixMul;

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

    // Block size of an MK format (4 or 8); 1 for DEFAULT; fails "Unknown
    // matmul format." for another value.
    static size_t pack_size(Param::Format format);

    // C in/out: an unset C gets the candidate, a set one must be accepted.
    static void deduce_dtype(const Param& param, DType A, DType B, DType& C);
    // C's dtype is taken into account as by deduce_dtype.
    static void deduce_layout(const Param& param, const TensorLayout& A, const TensorLayout& B,
                              TensorLayout& C);
    // Returns required_workspace_in_bytes after checking it against the
    // bytes given.
    static size_t check_exec(const Param& param, const TensorLayout& A, const TensorLayout& B,
                             const TensorLayout& C, size_t workspace_in_bytes,
                             size_t required_workspace_in_bytes);

    void deduce_dtype(DType A, DType B, DType& C) const { deduce_dtype(m_param, A, B, C); }
    void deduce_layout(const TensorLayout& A, const TensorLayout& B, TensorLayout& C) const {
        deduce_layout(m_param, A, B, C);
    }
    // Asks get_workspace_in_bytes for the required size.
    size_t check_exec(const TensorLayout& A, const TensorLayout& B, const TensorLayout& C,
                      size_t workspace_in_bytes);

    virtual void exec(const TensorRef& A, const TensorRef& B, const TensorRef& C,
                      const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& A, const TensorLayout& B,
                                          const TensorLayout& C) = 0;

protected:
    explicit MatrixMul(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

class BatchedMatrixMul : public OperatorBase, public MultiAlgoOpr<3> {
public:
    static constexpr OprKind kKind = OprKind::BatchedMatrixMul;
    // Only the transpose flags are read.
    using Param = param::MatrixMul;

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

    static void deduce_dtype(const Param& param, DType A, DType B, DType& C);
    static void deduce_layout(const Param& param, const TensorLayout& A, const TensorLayout& B,
                              TensorLayout& C);
    static size_t check_exec(const Param& param, const TensorLayout& A, const TensorLayout& B,
                             const TensorLayout& C, size_t workspace_in_bytes,
                             size_t required_workspace_in_bytes);

    void deduce_dtype(DType A, DType B, DType& C) const { deduce_dtype(m_param, A, B, C); }
    void deduce_layout(const TensorLayout& A, const TensorLayout& B, TensorLayout& C) const {
        deduce_layout(m_param, A, B, C);
    }
    size_t check_exec(const TensorLayout& A, const TensorLayout& B, const TensorLayout& C,
                      size_t workspace_in_bytes);

    virtual void exec(const TensorRef& A, const TensorRef& B, const TensorRef& C,
                      const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& A, const TensorLayout& B,
                                          const TensorLayout& C) = 0;

protected:
    explicit BatchedMatrixMul(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

// Algorithms of the batched matrix multiply family.
class BatchedMatrixMulAlgoBase : public Algorithm {
public:
    struct SizeArgs {
        BatchedMatrixMul* opr = nullptr;
        TensorLayout A, B, C;
        // "A={%zux%zu},B={%zux%zu},C={%zux%zu},Transpose A=%d,Transpose B=%d,
        // ldA=%zu,ldB=%zu,ldC=%zu" of one matrix of each operand.
        std::string to_string() const;
    };
    struct ExecArgs : SizeArgs {
        TensorRef tensor_a, tensor_b, tensor_c;
        Workspace workspace;
    };

    virtual bool usable(const SizeArgs& args) const = 0;
    virtual size_t get_workspace(const SizeArgs& args) const = 0;
    virtual void exec(const ExecArgs& args) const = 0;

protected:
    using Algorithm::Algorithm;
};

// An implementation's algorithm set: built once per process, then immutable.
struct BatchedMatrixMulAlgoPack {
    const char* name = "";
    BatchedMatrixMulAlgoBase* default_algo = nullptr;
    // In the order the set adds them.
    std::vector<BatchedMatrixMulAlgoBase*> all_algos;

    // Adds to all_algos and the map (a descriptor already present keeps its
    // first algorithm).
    void add(BatchedMatrixMulAlgoBase* algo);
    const std::unordered_map<AlgorithmId, BatchedMatrixMulAlgoBase*, AlgorithmId::Hash>&
    all_algos_map() const {
        return m_map;
    }

private:
    std::unordered_map<AlgorithmId, BatchedMatrixMulAlgoBase*, AlgorithmId::Hash> m_map;
};

// The algorithm choice and exec shared by batched matrix multiply
// implementations; an implementation provides its set.
class BatchedMatrixMulWithAlgos : public BatchedMatrixMul {
public:
    static constexpr const char* kOprName = "batched matrix mul forward";

    virtual const BatchedMatrixMulAlgoPack& algo_pack() const = 0;

    const char* get_algorithm_set_name() const override { return algo_pack().name; }
    Algorithm* get_algorithm_from_desc(const AlgorithmId& desc) override;
    std::vector<Algorithm*> get_all_algorithms(const Layouts& layouts) override;
    Algorithm* get_algorithm_heuristic(const Layouts& layouts, size_t workspace_limit_in_bytes,
                                       AlgorithmAttribute positive,
                                       AlgorithmAttribute negative) override;

    // The policy's algorithm, or the heuristic's when the policy is unset.
    BatchedMatrixMulAlgoBase* get_algorithm(const TensorLayout& A, const TensorLayout& B,
                                            const TensorLayout& C);

    void exec(const TensorRef& A, const TensorRef& B, const TensorRef& C,
              const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout& A, const TensorLayout& B,
                                  const TensorLayout& C) override;

protected:
    using BatchedMatrixMul::BatchedMatrixMul;

private:
    BatchedMatrixMulAlgoBase::SizeArgs size_args(const TensorLayout& A, const TensorLayout& B,
                                                 const TensorLayout& C);
};

class MatrixInverse : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::MatrixInverse;
    using Param = param::MatrixInverse;

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

    // dst = src after the canonize check.
    static void deduce_layout(const TensorLayout& src, TensorLayout& dst);
    // (batch, n) of a contiguous Float16/Float32 layout of square matrices.
    static void canonize_params(const TensorLayout& layout, size_t* batch, size_t* n);

    size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst);

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;

protected:
    explicit MatrixInverse(Handle* handle) : OperatorBase(handle) {}
    // The implementation's workspace rule.
    virtual size_t workspace_rule(size_t batch, size_t n, size_t dtype_size) = 0;

private:
    Param m_param;
};

class SVD : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::SVD;
    using Param = param::SVD;

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

    // s = (B..., min(m, n)); u and vt only when with_factors is set.
    static void deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& u,
                              TensorLayout& s, TensorLayout& vt);
    // (batch, m, n) of a contiguous Float32 layout.
    static void canonize_params(const TensorLayout& layout, size_t* batch, size_t* m, size_t* n);

    void deduce_layout(const TensorLayout& src, TensorLayout& u, TensorLayout& s,
                       TensorLayout& vt) const {
        deduce_layout(m_param, src, u, s, vt);
    }
    size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& u,
                                  const TensorLayout& s, const TensorLayout& vt);

    virtual void exec(const TensorRef& src, const TensorRef& u, const TensorRef& s,
                      const TensorRef& vt, const Workspace& workspace) = 0;

protected:
    explicit SVD(Handle* handle) : OperatorBase(handle) {}
    // The implementation's workspace rule.
    virtual size_t workspace_rule(size_t batch, size_t m, size_t n, size_t dtype_size) = 0;

private:
    Param m_param;
};

}  // namespace dnn
