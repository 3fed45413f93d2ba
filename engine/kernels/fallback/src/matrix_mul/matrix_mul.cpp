// The portable matrix-multiply operator: size record, choice, exec as one
// task on the handle's dispatcher, and its algorithm set.
#include <unordered_map>

#include "algos.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/algo_index.h"

namespace dnn {
namespace fallback {

namespace {

// Being noreturn lets the non-void defaults below end without a return statement.
[[noreturn]] void fail_zero() { assertion_failed(kNoLocation, __LINE__, nullptr, "0"); }

using Format = param::MatrixMul::Format;

bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

// Every positive attribute must be present, while a single negative one is enough to reject the
// algorithm.
bool attribute_fits(const Algorithm* algo, AlgorithmAttribute positive,
                    AlgorithmAttribute negative) {
    return algo->contain_attribute_all(positive) && !algo->contain_attribute_any(negative);
}

// Data-type bit of a problem, from A (and C for 8-bit inputs).
uint32_t problem_data_type(const MatrixMulKernelSizeArgs& p) {
    DType A = p.A_type, B = p.B_type, C = p.C_type;
    dnn_assert_expr("A_type.enumv() == B_type.enumv()",
                    A.valid() && B.valid() && A.enumv() == B.enumv(),
                    "Matmul A type and B type of different ctype\n");
    switch (A.enumv()) {
        case DTypeEnum::Float32:
            return bits(AlgoDataType::FLOAT32);
        case DTypeEnum::Float16:
            return bits(AlgoDataType::FLOAT16);
        case DTypeEnum::Int16:
            return bits(AlgoDataType::INT16X16X32);
        case DTypeEnum::Quantized8Asymm:
            return bits(AlgoDataType::QUINT8X8X32);
        case DTypeEnum::Int8:
        case DTypeEnum::QuantizedS8:
            // A alone does not settle the type for 8-bit inputs: an Int16 result selects the
            // 8x8x16 bit, and a 32-bit one the 8x8x32 bit. Any other result type fails the
            // assertion.
            if (is(C, DTypeEnum::Int16)) return bits(AlgoDataType::INT8X8X16);
            dnn_assert_expr("C_type.enumv() == DTypeEnum::Int32 || C_type.enumv() == "
                            "DTypeEnum::QuantizedS32",
                            is(C, DTypeEnum::Int32) || is(C, DTypeEnum::QuantizedS32));
            return bits(AlgoDataType::INT8X8X32);
        default:
            ErrorHandler::on_error(ssprintf("matmul not support data type of %s * %s -> %s\n",
                                            A.name(), B.name(), C.name()));
    }
}

}  // namespace

// ---- interface defaults: the members of packing algorithms ----

MatrixMulImpl::AlgoBase::kern_naked_t MatrixMulImpl::AlgoBase::packed_kernel(
        const KernSizeParam&) const {
    // Reached when a packing member is called on an algorithm that does not override it, such as
    // FB_GEMV or FB_NAIVE. The same holds for the four defaults that follow.
    fail_zero();
}

void MatrixMulImpl::AlgoBase::pack_a(const KernParam&, void*, size_t, size_t) const {
    fail_zero();
}

void MatrixMulImpl::AlgoBase::pack_b(const KernParam&, void*, size_t, size_t) const {
    fail_zero();
}

WorkspaceLayout MatrixMulImpl::AlgoBase::packed_workspace_layout(const KernSizeParam&) const {
    fail_zero();
}

MatrixMulInnerBlockSize MatrixMulImpl::AlgoBase::inner_block_size() const {
    fail_zero();
}

// ---- the set ----

class MatrixMulImpl::AlgorithmSet {
public:
    AlgorithmSet() {
        // The order matters, as choose() keeps the first algorithm that fits a slot. FB_GEMV
        // therefore comes ahead of FB_NAIVE for the dtypes both serve. The index is built from
        // this list, so the list has to be filled first.
        m_all = {&m_gemv, &m_f32, &m_naive};
        index_by_desc(m_map, m_all);
    }
    const AlgoSet& all_algos() const { return m_all; }
    const AlgoIndex<AlgoBase>& all_algos_map() const {
        return m_map;
    }

private:
    // The list and the map below point at these members, so the set has to stay where it was
    // built; matmul_pack() hands it out by reference.
    AlgoGemv m_gemv;
    AlgoF32K8x12x1 m_f32;
    AlgoNaive m_naive;
    AlgoSet m_all;
    AlgoIndex<AlgoBase> m_map;
};

namespace {
MatrixMulImpl::AlgorithmSet& matmul_pack() {
    static MatrixMulImpl::AlgorithmSet pack;
    return pack;
}
}  // namespace

const MatrixMulImpl::AlgoSet& MatrixMulImpl::portable_algorithms() {
    return matmul_pack().all_algos();
}

MatrixMulImpl::AlgoSet MatrixMulImpl::list_algorithms() const { return portable_algorithms(); }

MatrixMulImpl::AlgoSet MatrixMulImpl::choose_algo_kind(uint32_t data_type, Format format) const {
    dnn_assert_expr("nr_type_contain(index.data_type)", data_type != 0,
                    "Matmul algo selection only support one type");
    AlgoSet ret;
    for (AlgoBase* algo : list_algorithms()) {
        MatrixMulDesc d = algo->description();
        // Keeps the order of list_algorithms(), on which the choice depends. The bit test lets one
        // algorithm cover several data types with a single mask.
        if ((d.algo_type & data_type) && d.format == format) ret.push_back(algo);
    }
    return ret;
}

// ---- operator ----

MatrixMulImpl::KernSizeParam MatrixMulImpl::make_kern_size_param(const TensorLayout& A,
                                                                 const TensorLayout& B,
                                                                 const TensorLayout& C) const {
    // Packed formats store M and K in units of this factor, so a C with 3 rows and a factor of 4
    // gives M = 12. N is taken from the shape unscaled.
    size_t pack = MatrixMul::pack_size(param().format);  // "Unknown matmul format."
    KernSizeParam p;
    p.A_type = A.dtype;
    p.B_type = B.dtype;
    p.C_type = C.dtype;
    p.M = C.shape[0] * pack;
    p.N = C.shape[1];
    // K is the inner dimension: the columns of A, or its rows when A is transposed.
    p.K = A.shape[param().transposeA ? 0 : 1] * pack;
    p.LDA = static_cast<size_t>(A.stride[0]);
    p.LDB = static_cast<size_t>(B.stride[0]);
    p.LDC = static_cast<size_t>(C.stride[0]);
    p.transposeA = param().transposeA;
    p.transposeB = param().transposeB;
    p.compute_mode = param().compute_mode;
    p.format = param().format;
    return p;
}

Algorithm* MatrixMulImpl::find_algorithm_of_level(const AlgorithmId& desc) {
    dnn_throw(ssprintf("MatrixMul: algorithm %s of handle type %d is not built in this system",
                       desc.name.c_str(), desc.handle_type));
}

Algorithm* MatrixMulImpl::get_algorithm_from_desc(const AlgorithmId& desc) {
    // Null means that no algorithm was named, which sends choose() on to its heuristic.
    if (!desc.valid()) return nullptr;
    switch (static_cast<HandleType>(desc.handle_type)) {
        case HandleType::FALLBACK: {
            const auto& map = matmul_pack().all_algos_map();
            dnn_assert(map.find(desc) != map.end());
            return map.find(desc)->second;
        }
        case HandleType::ARM_COMMON:
        case HandleType::AARCH64:
            // These levels are not in the portable set, so the lookup is passed on; the version
            // above always throws.
            return find_algorithm_of_level(desc);
        default:
            dnn_throw("Unknown handle type");
    }
}

// Picks the algorithm for a problem. One named by the policy is taken or rejected with an error,
// never silently replaced. Otherwise the candidates are walked in list order: a preferred
// gemv-like one wins at once, then the first preferred one, then the first that was merely usable.
// An Int8 product with M = 5 gets FB_GEMV from the portable set this way: it is usable but not
// preferred, and FB_NAIVE comes too late for the slot.
MatrixMulImpl::AlgoBase* MatrixMulImpl::choose(const KernSizeParam& p, size_t workspace_limit,
                                               AlgorithmAttribute positive,
                                               AlgorithmAttribute negative) {
    if (Algorithm* named = get_algorithm_from_desc(execution_policy().algo)) {
        auto* algo = dynamic_cast<AlgoBase*>(named);
        dnn_assert(algo, "MatrixMul: policy names no matrix-multiply algorithm");
        dnn_assert_expr("algo->get_workspace(kern_size_param) < workspace_limit_in_bytes",
                        algo->get_workspace(p) < workspace_limit);
        if (!attribute_fits(algo, positive, negative))
            dnn_throw(ssprintf("require algorithm without attribute(%s) with attribute(%s), but "
                               "given algorithm with attribute(%s)",
                               attribute_to_string(negative).c_str(),
                               attribute_to_string(positive).c_str(),
                               attribute_to_string(algo->attribute()).c_str()));
        return algo;
    }
    uint32_t data_type = problem_data_type(p);
    AlgoBase* preferred_algo = nullptr;
    AlgoBase* fallback_algo = nullptr;
    for (AlgoBase* algo : choose_algo_kind(data_type, p.format)) {
        if (!algo->usable(p) || algo->get_workspace(p) > workspace_limit) continue;
        if (attribute_fits(algo, positive, negative) && algo->preferred(p)) {
            if (algo->is_gemv_like()) return algo;
            // No early return here, since a gemv-like algorithm later in the list may still take
            // precedence.
            if (!preferred_algo) preferred_algo = algo;
        } else if (!fallback_algo) {
            fallback_algo = algo;
        }
    }
    AlgoBase* heuristic_algo = preferred_algo ? preferred_algo : fallback_algo;
    // Fails when every candidate was unusable or needed more workspace than the limit.
    dnn_assert(heuristic_algo, "No usable algorithm found");
    return heuristic_algo;
}

Algorithm* MatrixMulImpl::get_algorithm_heuristic(const Layouts& layouts,
                                                  size_t workspace_limit_in_bytes,
                                                  AlgorithmAttribute positive,
                                                  AlgorithmAttribute negative) {
    // The layouts must come in the order A, B, C.
    return choose(make_kern_size_param(layouts[0], layouts[1], layouts[2]),
                  workspace_limit_in_bytes, positive, negative);
}

std::vector<Algorithm*> MatrixMulImpl::get_all_algorithms(const Layouts& layouts) {
    KernSizeParam p = make_kern_size_param(layouts[0], layouts[1], layouts[2]);
    std::vector<Algorithm*> gemv, others;
    for (AlgoBase* algo : list_algorithms()) {
        if (!algo->usable(p)) continue;
        (algo->is_gemv_like() ? gemv : others).push_back(algo);
    }
    // Puts the gemv-like algorithms first and keeps the list order within both groups. Workspace
    // limits and attributes play no part here.
    gemv.insert(gemv.end(), others.begin(), others.end());
    return gemv;
}

size_t MatrixMulImpl::get_workspace_in_bytes(const TensorLayout& A, const TensorLayout& B,
                                             const TensorLayout& C) {
    KernSizeParam p = make_kern_size_param(A, B, C);
    // Uses the same limit and attributes as exec(), so both reach the same algorithm. Changing the
    // execution policy between the two calls can make the measured size wrong for the run.
    return choose(p, kUnlimitedWorkspace, AlgorithmAttribute::DEFAULT, AlgorithmAttribute::DEFAULT)
            ->get_workspace(p);
}

void MatrixMulImpl::exec(const TensorRef& A, const TensorRef& B, const TensorRef& C,
                         const Workspace& workspace) {
    check_exec(A.layout, B.layout, C.layout, workspace.size);
    KernParam p;
    // Fills only the size part of the record; the pointers follow once the algorithm is chosen,
    // because the choice does not need them.
    static_cast<KernSizeParam&>(p) = make_kern_size_param(A.layout, B.layout, C.layout);
    AlgoBase* algo = choose(p, kUnlimitedWorkspace, AlgorithmAttribute::DEFAULT,
                            AlgorithmAttribute::DEFAULT);
    p.A_ptr = A.raw_ptr;
    p.B_ptr = B.raw_ptr;
    p.C_ptr = C.raw_ptr;
    p.workspace_ptr = workspace.raw_ptr;
    p.workspace_size = workspace.size;
    // Resolved before dispatching, so an algorithm without a kernel for these dtypes fails in the
    // caller and not inside the task.
    AlgoBase::kern_t kern = algo->kernel(p);
    auto* cpu = dynamic_cast<CpuHandle*>(handle());
    dnn_assert(cpu && cpu->dispatcher(), "MatrixMul needs a CPU handle with a dispatcher");
    // the whole product is one task; it owns its copy of the arguments
    cpu->dispatcher()->dispatch(CpuDispatcher::Task([kern, p] { kern(p); }));
}

}  // namespace fallback
}  // namespace dnn
