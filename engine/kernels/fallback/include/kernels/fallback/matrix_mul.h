#pragma once
// The portable matrix multiply of the CPU handle: the algorithm interface
// that every CPU level's matrix-multiply algorithms implement (and that the
// conv-bias algorithms built on a matrix multiply drive directly), the
// operator's choice and exec, and the three portable algorithms.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dnn/algorithm.h"
#include "dnn/oprs/matrix_mul.h"
#include "dnn/workspace_layout.h"

namespace dnn {
namespace fallback {

// Data-type bits of an algorithm (shared with the conv-bias algorithms).
enum class AlgoDataType : uint32_t {
    FLOAT32 = 1,
    FLOAT16 = 2,
    INT8X8X32 = 4,
    QUINT8X8X32 = 8,
    INT8X8X16 = 16,
    INT16X16X32 = 32,  // matrix multiply only
};
constexpr uint32_t bits(AlgoDataType t) { return static_cast<uint32_t>(t); }

struct MatrixMulKernelSizeArgs {
    DType A_type, B_type, C_type;
    // M = C axis 0 x pack size; N = C axis 1; K = A axis (transposeA ? 0 : 1)
    // x pack size. Leading dimensions in elements.
    size_t M = 0, N = 0, K = 0;
    size_t LDA = 0, LDB = 0, LDC = 0;
    bool transposeA = false, transposeB = false;
    param::MatrixMul::ComputeMode compute_mode = param::MatrixMul::ComputeMode::DEFAULT;
    param::MatrixMul::Format format = param::MatrixMul::Format::DEFAULT;
};

struct MatrixMulKernelArgs : MatrixMulKernelSizeArgs {
    const void* A_ptr = nullptr;
    const void* B_ptr = nullptr;
    void* C_ptr = nullptr;
    void* workspace_ptr = nullptr;
    size_t workspace_size = 0;

    template <typename T>
    const T* A() const {
        return static_cast<const T*>(A_ptr);
    }
    template <typename T>
    const T* B() const {
        return static_cast<const T*>(B_ptr);
    }
    template <typename T>
    T* C() const {
        return static_cast<T*>(C_ptr);
    }
};

struct MatrixMulInnerBlockSize {
    size_t m = 0, n = 0, k = 0;
};

class MatrixMulImpl : public MatrixMul {
public:
    using KernSizeParam = MatrixMulKernelSizeArgs;
    using KernParam = MatrixMulKernelArgs;

    class AlgoBase : public Algorithm {
    public:
        enum class PackMode : uint32_t { DEFAULT = 0, NO_PACK = 1, ONLY_PACKA = 2 };

        // What an algorithm reports about itself.
        struct MatmulDescription {
            PackMode packmode = PackMode::DEFAULT;
            MatrixMulInnerBlockSize innerblocksize;
            uint32_t algo_type = 0;  // AlgoDataType bits
            param::MatrixMul::Format format = param::MatrixMul::Format::DEFAULT;
            size_t packed_a_element_size = 4;  // bytes of one packed A element
        };

        using kern_t = void (*)(const KernParam&);
        // Computes C (args.C_ptr, LDC) from blocks packed by pack_a and pack_b.
        using kern_naked_t = void (*)(const KernParam&, const void* packed_a,
                                      const void* packed_b);

        explicit AlgoBase(HandleType type = HandleType::FALLBACK) : Algorithm(type) {}

        virtual bool usable(const KernSizeParam& param) const = 0;
        virtual bool preferred(const KernSizeParam& param) const {
            (void)param;
            return true;
        }
        virtual size_t get_workspace(const KernSizeParam& param) const = 0;
        virtual kern_t kernel(const KernSizeParam& param) const = 0;
        // The members below serve packing algorithms; the others fail "0".
        virtual kern_naked_t packed_kernel(const KernSizeParam& param) const;
        virtual bool is_gemv_like() const { return false; }
        virtual PackMode packmode() const { return PackMode::NO_PACK; }
        // Packs rows [index x size, index x size + size) of op(A) (rows past
        // M as zeros).
        virtual void pack_a(const KernParam& param, void* out, size_t index, size_t size) const;
        // Packs columns [start, end) of op(B).
        virtual void pack_b(const KernParam& param, void* out, size_t start, size_t end) const;
        // Chunks: packed A, packed B, C buffer.
        virtual WorkspaceLayout packed_workspace_layout(const KernSizeParam& param) const;
        virtual MatrixMulInnerBlockSize inner_block_size() const;
        virtual MatmulDescription description() const = 0;
    };
    using PackMode = AlgoBase::PackMode;
    using AlgoSet = std::vector<AlgoBase*>;

    class AlgoF32K8x12x1;
    class AlgoGemv;
    class AlgoNaive;
    class AlgorithmSet;

    explicit MatrixMulImpl(Handle* handle) : MatrixMul(handle) {}

    bool is_thread_safe() const override { return true; }

    void exec(const TensorRef& A, const TensorRef& B, const TensorRef& C,
              const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout& A, const TensorLayout& B,
                                  const TensorLayout& C) override;

    const char* get_algorithm_set_name() const override { return "DEFAULT"; }
    Algorithm* get_algorithm_from_desc(const AlgorithmId& desc) override;
    // The usable algorithms, gemv-like ones first.
    std::vector<Algorithm*> get_all_algorithms(const Layouts& layouts) override;
    Algorithm* get_algorithm_heuristic(const Layouts& layouts, size_t workspace_limit_in_bytes,
                                       AlgorithmAttribute positive,
                                       AlgorithmAttribute negative) override;

    // Every algorithm of this level and the levels above it, in choice order.
    virtual AlgoSet list_algorithms() const;
    // The algorithms whose description serves the data-type bits and format.
    AlgoSet choose_algo_kind(uint32_t data_type, param::MatrixMul::Format format) const;

    KernSizeParam make_kern_size_param(const TensorLayout& A, const TensorLayout& B,
                                       const TensorLayout& C) const;

    // The portable three, in the order FB_GEMV, FB_F32_K8X12X1, FB_NAIVE.
    static const AlgoSet& portable_algorithms();

protected:
    // Descriptors of handle types 3 and 5 belong to the levels above; this
    // level knows none of them.
    virtual Algorithm* find_algorithm_of_level(const AlgorithmId& desc);

private:
    AlgoBase* choose(const KernSizeParam& param, size_t workspace_limit,
                     AlgorithmAttribute positive, AlgorithmAttribute negative);
};

// Spec names of the interface records.
using MatrixMulDesc = MatrixMulImpl::AlgoBase::MatmulDescription;
using PackMode = MatrixMulImpl::AlgoBase::PackMode;

// Packing helpers of the k-major packed format shared by FB_F32_K8X12X1
// (and by test algorithms): a block of `block` rows (A) or columns (B) stores,
// for every k of round_up(K, unroll_k), its `block` values; missing rows,
// columns and k steps are zeros.
void pack_a_f32(const MatrixMulKernelArgs& args, float* out, size_t row0, size_t row_end,
                size_t block, size_t unroll_k);
void pack_b_f32(const MatrixMulKernelArgs& args, float* out, size_t col0, size_t col_end,
                size_t block, size_t unroll_k);

// Creators of MatrixMul and BatchedMatrixMul on the CPU handle.
void register_matrix_mul_creators();

}  // namespace fallback
}  // namespace dnn
