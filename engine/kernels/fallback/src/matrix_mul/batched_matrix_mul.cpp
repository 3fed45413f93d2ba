// The batched matrix multiply over the matrix-multiply operator of the
// process-wide in-place CPU handle.
#include "kernels/fallback/batched_matrix_mul.h"

#include "dnn/errors.h"
#include "dnn/handle.h"

namespace dnn {
namespace fallback {

namespace {

std::unique_ptr<MatrixMul> inplace_matrix_mul(const param::MatrixMul& param) {
    // Each call creates a fresh operator owned by the caller, so setting its parameter disturbs no
    // other user of the shared handle.
    std::unique_ptr<MatrixMul> opr = inplace_cpu_handle(0)->create_operator<MatrixMul>();
    opr->param() = param;
    return opr;
}

// One matrix of each operand (axis 0 removed); sub-byte dtypes fail.
struct Matrices {
    TensorLayout A, B, C;
    explicit Matrices(const BatchedMatrixMulAlgoBase::SizeArgs& args)
            : A(args.A.remove_axis(0)), B(args.B.remove_axis(0)), C(args.C.remove_axis(0)) {}
};

}  // namespace

// Runs a batch as a loop of single products. The size query and the run both strip axis 0 through
// Matrices and use the same parameter, so the workspace measured for one product fits each one in
// the loop.
class BatchedMatrixMulImpl::AlgoDefault final : public BatchedMatrixMulAlgoBase {
public:
    AlgoDefault() : BatchedMatrixMulAlgoBase(HandleType::FALLBACK) {}

    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "DEFAULT"; }
    uint32_t type() const override { return 0; }
    bool usable(const SizeArgs&) const override { return true; }

    size_t get_workspace(const SizeArgs& args) const override {
        Matrices m(args);
        // Space for one product is enough, because run() passes the same workspace to the products
        // one after another.
        return inplace_matrix_mul(args.opr->param())->get_workspace_in_bytes(m.A, m.B, m.C);
    }

    void exec(const ExecArgs& args) const override {
        ExecArgs copy = args;
        // the task keeps the parameter, not the operator, which may be gone
        // when a deferred dispatcher runs it
        param::MatrixMul param = args.opr->param();
        // Cleared so that the task carries no pointer to an operator that may be gone; run() works
        // from the parameter instead.
        copy.opr = nullptr;
        auto* cpu = dynamic_cast<CpuHandle*>(args.opr->handle());
        dnn_assert(cpu && cpu->dispatcher(), "BatchedMatrixMul needs a CPU handle");
        cpu->dispatcher()->dispatch(CpuDispatcher::Task([copy, param] { run(copy, param); }));
    }

private:
    // Static, so the task does not depend on the algorithm object. An empty batch runs no product.
    static void run(const ExecArgs& args, const param::MatrixMul& param) {
        size_t batch = args.A[0];
        Matrices m(args);
        size_t esize_a = m.A.dtype.size(), esize_b = m.B.dtype.size(), esize_c = m.C.dtype.size();
        std::unique_ptr<MatrixMul> opr = inplace_matrix_mul(param);
        for (size_t i = 0; i < batch; ++i) {
            // Strides count elements, so they are scaled to bytes: matrix 2 with stride 12 and
            // 4-byte elements starts at byte 96. The signed arithmetic also lets a negative stride
            // step backwards.
            auto at = [i](void* base, ptrdiff_t stride, size_t esize) {
                return static_cast<unsigned char*>(base) + static_cast<ptrdiff_t>(i) * stride *
                                                                   static_cast<ptrdiff_t>(esize);
            };
            TensorRef A(at(args.tensor_a.raw_ptr, args.A.stride[0], esize_a), m.A);
            TensorRef B(at(args.tensor_b.raw_ptr, args.B.stride[0], esize_b), m.B);
            TensorRef C(at(args.tensor_c.raw_ptr, args.C.stride[0], esize_c), m.C);
            opr->exec(A, B, C, args.workspace);
        }
    }
};

namespace {

// The pack stores pointers to the algo member beside it, so an object of this type must not be
// copied or moved.
struct BatchedPack {
    BatchedMatrixMulImpl::AlgoDefault algo;
    BatchedMatrixMulAlgoPack pack;
    BatchedPack() {
        pack.name = "FALLBACK BATCHED MATMUL";
        pack.default_algo = &algo;
        pack.add(&algo);
    }
};

}  // namespace

BatchedMatrixMulImpl::BatchedMatrixMulImpl(Handle* handle)
        : BatchedMatrixMulWithAlgos(handle), m_inner(handle->create_operator<MatrixMul>()) {}

BatchedMatrixMulImpl::~BatchedMatrixMulImpl() = default;

const BatchedMatrixMulAlgoPack& BatchedMatrixMulImpl::algo_pack() const {
    // Built on the first call and shared by all operators of this class; the returned reference
    // stays good until static objects are destroyed.
    static BatchedPack pack;
    return pack.pack;
}

}  // namespace fallback
}  // namespace dnn
