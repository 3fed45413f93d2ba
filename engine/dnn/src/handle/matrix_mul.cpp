/*
 * Deduces output dtypes and layouts for matrix multiply, batched matrix multiply, matrix inverse
 * and SVD, and checks the operands before a kernel runs. Plain and batched multiply share the
 * dtype rule and the transposed-shape reading, but differ in the strides they accept and in how C
 * is checked. The batched operator also picks an algorithm: a fixed one from the execution policy,
 * or else the heuristic's choice, whose workspace need is reported by get_workspace_in_bytes and
 * checked again in exec. Inverse and SVD first reduce their input to a batch count and matrix
 * sizes.
 */
#include "dnn/oprs/matrix_mul.h"

#include <algorithm>

#include "dnn/errors.h"

namespace dnn {
namespace {

using Param = param::MatrixMul;
using Format = Param::Format;

// Compares the enum only, so two quantized dtypes with different scales count as the same kind.
// Validity comes first because an unset dtype has no enum to read.
bool same_kind(DType a, DType b) { return a.valid() && b.valid() && a.enumv() == b.enumv(); }

// Candidates of the output dtype; Int16 and QuantizedS4 inputs only for the
// plain multiply.
void dtype_candidates(DType A, DType B, bool batched, DType& first, DType& second) {
    if (!A.valid()) return;
    if (A.category() == DTypeCategory::FLOAT) {
        first = A;
        return;
    }
    switch (A.enumv()) {
        case DTypeEnum::Int8:
            // Int8 is the case with two accepted outputs: Int32 is the default, and Int16 is taken
            // only when the caller asks for it.
            first = dtype::Int32();
            second = dtype::Int16();
            return;
        case DTypeEnum::Int16:
            if (!batched) first = dtype::Int32();
            return;
        case DTypeEnum::Quantized8Asymm:
        case DTypeEnum::QuantizedS8:
        case DTypeEnum::Quantized4Asymm:
            first = dtype::QuantizedS32(mul_scale(A, B));
            return;
        case DTypeEnum::QuantizedS4:
            if (!batched) first = dtype::QuantizedS16(mul_scale(A, B));
            return;
        default:
            return;
    }
}

// The output dtype rule of both operators; opr_name names the operator in
// the failure.
void deduce_output_dtype(DType A, DType B, DType& C, bool batched, const char* opr_name) {
    DType C_candi, C_candi2;
    dtype_candidates(A, B, batched, C_candi, C_candi2);
    // An unset C takes the first candidate, while a set one is a request to be verified. With Int8
    // inputs, unset becomes Int32, Int16 is kept, and Float32 fails below. When no rule fits the
    // inputs, an unset C stays unset and fails too.
    if (!C.valid()) C = C_candi;
    dnn_assert_expr("C.valid() && (C == C_candi || C == C_candi2)",
                    C.valid() && (C == C_candi || C == C_candi2), "unsupported %s(%s, %s) -> %s",
                    opr_name, A.name(), B.name(), C.name());
}

// Rows and columns of A and B as used, read at axes (first, first + 1).
struct UsedShape {
    size_t A0, A1, B0, B1;
};

UsedShape used_shape(const Param& param, const TensorLayout& A, const TensorLayout& B,
                     size_t first) {
    UsedShape s;
    // Only the two axes from first on are read: first is 0 for plain multiply and 1 for batched,
    // where axis 0 is the batch. A of shape (3,5) with transposeA gives A0 = 5 and A1 = 3.
    s.A0 = param.transposeA ? A[first + 1] : A[first];
    s.A1 = param.transposeA ? A[first] : A[first + 1];
    s.B0 = param.transposeB ? B[first + 1] : B[first];
    s.B1 = param.transposeB ? B[first] : B[first + 1];
    return s;
}

std::string layouts_text(const Param& param, const TensorLayout& A, const TensorLayout& B,
                         const TensorLayout& C) {
    return "A=" + A.to_string() + ", B=" + B.to_string() + ", C=" + C.to_string() +
           ", transposeA=" + std::to_string(int(param.transposeA)) +
           ", transposeB=" + std::to_string(int(param.transposeB));
}

void check_ndim(const char* name, size_t ndim, const char* expected_name, size_t expected) {
    size_t lhs = ndim, rhs = expected;
    dnn_assert(lhs == rhs, "%s is %zu, %s is %zu.", name, lhs, expected_name, rhs);
}

void check_default_strides(const TensorLayout& A, const TensorLayout& B,
                           const TensorLayout& C) {
    // Strides count elements, so a row may be padded but rows may not overlap: shape (3,5) passes
    // with stride (8,1) and fails with (4,1). The shape is cast to signed because comparing a
    // negative stride as unsigned would turn it into a huge, passing value.
    dnn_assert(A.stride[1] == 1);
    dnn_assert(A.stride[0] >= static_cast<ptrdiff_t>(A.shape[1]));
    dnn_assert(B.stride[1] == 1);
    dnn_assert(B.stride[0] >= static_cast<ptrdiff_t>(B.shape[1]));
    dnn_assert(C.stride[1] == 1);
    dnn_assert(C.stride[0] >= static_cast<ptrdiff_t>(C.shape[1]));
}

void check_contiguous(const TensorLayout& A, const TensorLayout& B, const TensorLayout& C) {
    dnn_assert((A).is_contiguous(), "%s is %s.", "A", A.to_string().c_str());
    dnn_assert((B).is_contiguous(), "%s is %s.", "B", B.to_string().c_str());
    dnn_assert((C).is_contiguous(), "%s is %s.", "C", C.to_string().c_str());
}

// A stored record can carry any word here.
void check_compute_mode(const Param& param) {
    const auto mode = static_cast<uint32_t>(param.compute_mode);
    // The cast to unsigned sends negative words above the bound as well. FLOAT32 has to remain the
    // largest enumerator; a mode added after it would be rejected until this bound moves.
    dnn_assert(mode <= static_cast<uint32_t>(Param::ComputeMode::FLOAT32),
               "invalid matrix multiply compute_mode: %u", mode);
}

void check_exec_dtypes(const Param& param, DType A, DType B, DType C) {
    // Proves A valid, so the category and enum reads below are allowed; it has to stay first.
    dnn_assert_expr("A.dtype.enumv() == B.dtype.enumv()", same_kind(A, B));
    // An unset C has no kind to read; it fails the check of A's kind.
    if (A.category() == DTypeCategory::FLOAT) {
        dnn_assert_expr("A.dtype == C.dtype", A == C);
    } else if (A.enumv() == DTypeEnum::Int8) {
        dnn_assert_expr("C.dtype == dtype::Int16() || C.dtype == dtype::Int32()",
                        C == dtype::Int16() || C == dtype::Int32());
    } else if (A.enumv() == DTypeEnum::Quantized8Asymm || A.enumv() == DTypeEnum::QuantizedS8 ||
               A.enumv() == DTypeEnum::Quantized4Asymm) {
        dnn_assert_expr("C.dtype.enumv() == DTypeEnum::QuantizedS32",
                        C.valid() && C.enumv() == DTypeEnum::QuantizedS32);
    } else if (A.enumv() == DTypeEnum::QuantizedS4) {
        dnn_assert_expr("C.dtype.enumv() == DTypeEnum::QuantizedS16",
                        C.valid() && C.enumv() == DTypeEnum::QuantizedS16);
    } else if (A.enumv() == DTypeEnum::Int16) {
        // Int16 kernels write Int32; a narrower C would be overrun.
        dnn_assert_expr("C.dtype == dtype::Int32()", C == dtype::Int32());
    }
    if (param.compute_mode == Param::ComputeMode::FLOAT32) {
        if (A != dtype::Float16() && A != dtype::BFloat16())
            dnn_throw("ComputeMode::FLOAT32 is only available for Float16/BFloat16 input / "
                      "output.");
    }
}

// A 3-D operand whose matrices have unit column stride, rows at least a row
// apart and batches apart (or broadcast).
bool good_layout(const TensorLayout& X) {
    // For shape (2,3,4) the stride (12,4,1) passes, since 4 >= 4 and 12 >= 4 * 3, while (8,4,1)
    // fails because the second matrix would start inside the first. A stride[0] of 0 repeats one
    // matrix over the batch, and with a single batch stride[0] is not looked at.
    if (X.ndim != 3 || X.stride[2] != 1) return false;
    if (X.stride[1] < static_cast<ptrdiff_t>(X.shape[2])) return false;
    return X.shape[0] == 1 || X.stride[0] == 0 ||
           X.stride[0] >= X.stride[1] * static_cast<ptrdiff_t>(X.shape[1]);
}

}  // namespace

// ---- MatrixMul ----

size_t MatrixMul::pack_size(Format format) {
    // The result is the block size of a format, with 1 meaning unpacked. A number matching no
    // case, as a stored record may hold, falls out of the switch to the throw.
    switch (format) {
        case Format::DEFAULT:
            return 1;
        case Format::MK4:
        case Format::MK4_DOT:
            return 4;
        case Format::MK8:
            return 8;
    }
    dnn_throw("Unknown matmul format.");
}

void MatrixMul::deduce_dtype(const Param& param, DType A, DType B, DType& C) {
    (void)param;
    deduce_output_dtype(A, B, C, false, "MatMul");
}

void MatrixMul::deduce_layout(const Param& param, const TensorLayout& A, const TensorLayout& B,
                              TensorLayout& C) {
    check_compute_mode(param);
    dnn_assert_expr("A.dtype.enumv() == B.dtype.enumv()", same_kind(A.dtype, B.dtype),
                    "matmul input should be of same dtype, got %s and %s", A.dtype.name(),
                    B.dtype.name());
    // C is both input and output: its dtype is read here as the caller's request, and the whole
    // layout is overwritten at the end. A C without a dtype gets the deduced one.
    DType dtype = C.dtype;
    deduce_dtype(param, A.dtype, B.dtype, dtype);
    size_t block = pack_size(param.format);
    if (param.format == Format::DEFAULT) {
        dnn_assert(A.ndim == 2 && B.ndim == 2,
                   "matmul requires input to be 2-dimensional; get: %s %s",
                   A.TensorShape::to_string().c_str(), B.TensorShape::to_string().c_str());
        // A of (2,3) and B of (3,4) give A0 = 2, A1 = B0 = 3 and B1 = 4, so C becomes (2,4).
        UsedShape s = used_shape(param, A, B, 0);
        size_t A1 = s.A1, B0 = s.B0;
        dnn_assert(A1 == B0,
                   "shape mismatch in matmal: (transposed) A is (%zu,%zu), (transposed) B is "
                   "(%zu,%zu)",
                   s.A0, s.A1, s.B0, s.B1);
        C = TensorLayout(TensorShape{s.A0, s.B1}, dtype);
        return;
    }
    dnn_assert(A.ndim == 4 && B.ndim == 3,
               "matmul requires input dimension to be A(4), B(3); get: %s %s",
               A.TensorShape::to_string().c_str(), B.TensorShape::to_string().c_str());
    UsedShape s = used_shape(param, A, B, 0);
    size_t A1 = s.A1, B0 = s.B0;
    if (block == 4) {
        dnn_assert(A1 == B0,
                   "shape mismatch in matmal: (transposed) A is (%zu,%zu,4,4), (transposed) B "
                   "is (%zu,%zu,4)",
                   s.A0, s.A1, s.B0, s.B1);
    } else {
        dnn_assert(A1 == B0,
                   "shape mismatch in matmal: (transposed) A is (%zu,%zu,8,8), (transposed) B "
                   "is (%zu,%zu,8)",
                   s.A0, s.A1, s.B0, s.B1);
    }
    // The leading axes count blocks, so C ends in a block axis: A of (2,3,4,4) and B of (3,5,4)
    // give C of (2,5,4).
    C = TensorLayout(TensorShape{s.A0, s.B1, block}, dtype);
}

size_t MatrixMul::check_exec(const Param& param, const TensorLayout& A, const TensorLayout& B,
                             const TensorLayout& C, size_t workspace_in_bytes,
                             size_t required_workspace_in_bytes) {
    size_t block = pack_size(param.format);
    // Rank comes first because the stride and shape checks after it read fixed axes. Plain
    // matrices may have padded rows, packed ones must be contiguous.
    if (block == 1) {
        check_ndim("A.ndim", A.ndim, "2_z", 2);
        check_ndim("B.ndim", B.ndim, "2_z", 2);
        check_ndim("C.ndim", C.ndim, "2_z", 2);
        check_default_strides(A, B, C);
    } else {
        check_ndim("A.ndim", A.ndim, "4_z", 4);
        check_ndim("B.ndim", B.ndim, "3_z", 3);
        check_ndim("C.ndim", C.ndim, "3_z", 3);
        check_contiguous(A, B, C);
    }
    UsedShape s = used_shape(param, A, B, 0);
    size_t A0 = s.A0, A1 = s.A1, B0 = s.B0, B1 = s.B1, C0 = C.shape[0], C1 = C.shape[1];
    std::string text = layouts_text(param, A, B, C);
    dnn_assert(A0 == C0, "%s", text.c_str());
    dnn_assert(B1 == C1, "%s", text.c_str());
    dnn_assert(A1 == B0, "%s", text.c_str());
    check_compute_mode(param);
    check_exec_dtypes(param, A.dtype, B.dtype, C.dtype);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    return required_workspace_in_bytes;
}

size_t MatrixMul::check_exec(const TensorLayout& A, const TensorLayout& B, const TensorLayout& C,
                             size_t workspace_in_bytes) {
    return check_exec(m_param, A, B, C, workspace_in_bytes, get_workspace_in_bytes(A, B, C));
}

// ---- BatchedMatrixMul ----

void BatchedMatrixMul::deduce_dtype(const Param& param, DType A, DType B, DType& C) {
    (void)param;
    deduce_output_dtype(A, B, C, true, "BatchedMatMul");
}

void BatchedMatrixMul::deduce_layout(const Param& param, const TensorLayout& A,
                                     const TensorLayout& B, TensorLayout& C) {
    check_compute_mode(param);
    DType dtype = C.dtype;
    deduce_dtype(param, A.dtype, B.dtype, dtype);
    UsedShape s = used_shape(param, A, B, 1);
    // Batch sizes must be equal: a batch of 1 is not stretched to 8. One matrix is shared across a
    // batch by giving it the full batch size with a stride[0] of 0.
    bool ok = good_layout(A) && good_layout(B) && s.A1 == s.B0 && A[0] == B[0] &&
              same_kind(A.dtype, B.dtype);
    dnn_assert_expr("good_layout(A) && good_layout(B) && A1 == B0 && A[0] == B[0] && "
                    "A.dtype.enumv() == B.dtype.enumv()",
                    ok, "bad input layouts: %s", layouts_text(param, A, B, C).c_str());
    // A of (8,2,3) and B of (8,3,4) give C of (8,2,4).
    C = TensorLayout(TensorShape{A[0], s.A0, s.B1}, dtype);
}

size_t BatchedMatrixMul::check_exec(const Param& param, const TensorLayout& A,
                                    const TensorLayout& B, const TensorLayout& C,
                                    size_t workspace_in_bytes,
                                    size_t required_workspace_in_bytes) {
    // C_expect starts without a dtype, so deduction settles on the first candidate; for Int8
    // inputs C therefore has to be Int32 here.
    TensorLayout C_expect;
    deduce_layout(param, A, B, C_expect);
    // eq_layout refuses C of another dtype with its own text
    dnn_assert_expr("C_expect.eq_layout(C)", C_expect.eq_layout(C),
                    "bad layout for C: expect=%s got=%s", C_expect.to_string().c_str(),
                    C.to_string().c_str());
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes, "needed workspace: %zu; got: %zu",
               required_workspace_in_bytes, workspace_in_bytes);
    return required_workspace_in_bytes;
}

size_t BatchedMatrixMul::check_exec(const TensorLayout& A, const TensorLayout& B,
                                    const TensorLayout& C, size_t workspace_in_bytes) {
    return check_exec(m_param, A, B, C, workspace_in_bytes, get_workspace_in_bytes(A, B, C));
}

// ---- batched matrix multiply algorithms ----

std::string BatchedMatrixMulAlgoBase::SizeArgs::to_string() const {
    bool ta = opr && opr->param().transposeA;
    bool tb = opr && opr->param().transposeB;
    return ssprintf("A={%zux%zu},B={%zux%zu},C={%zux%zu},Transpose A=%d,Transpose B=%d,ldA=%zu,"
                    "ldB=%zu,ldC=%zu",
                    A[1], A[2], B[1], B[2], C[1], C[2], int(ta), int(tb),
                    static_cast<size_t>(A.stride[1]), static_cast<size_t>(B.stride[1]),
                    static_cast<size_t>(C.stride[1]));
}

void BatchedMatrixMulAlgoPack::add(BatchedMatrixMulAlgoBase* algo) {
    // The order of adding is the order in which get_all_algorithms lists them. The pack stores
    // bare pointers, so each algorithm must outlive its use through the pack.
    all_algos.push_back(algo);
    // emplace keeps the first entry when two algorithms have an equal desc, so a desc has to be
    // unique for its algorithm to be found by get_algorithm_from_desc.
    m_map.emplace(algo->info().desc, algo);
}

BatchedMatrixMulAlgoBase::SizeArgs BatchedMatrixMulWithAlgos::size_args(const TensorLayout& A,
                                                                        const TensorLayout& B,
                                                                        const TensorLayout& C) {
    BatchedMatrixMulAlgoBase::SizeArgs args;
    args.opr = this;
    args.A = A;
    args.B = B;
    args.C = C;
    return args;
}

Algorithm* BatchedMatrixMulWithAlgos::get_algorithm_from_desc(const AlgorithmId& desc) {
    const auto& map = algo_pack().all_algos_map();
    auto it = map.find(desc);
    dnn_assert_expr("algo_pack().all_algos_map().find(desc) != "
                    "algo_pack().all_algos_map().end()",
                    it != map.end());
    return it->second;
}

std::vector<Algorithm*> BatchedMatrixMulWithAlgos::get_all_algorithms(const Layouts& layouts) {
    auto args = size_args(layouts[0], layouts[1], layouts[2]);
    std::vector<Algorithm*> ret;
    for (BatchedMatrixMulAlgoBase* algo : algo_pack().all_algos) {
        if (algo->usable(args)) ret.push_back(algo);
    }
    // A caller never gets an empty list: having no usable algorithm raises.
    dnn_assert(!ret.empty(), "no usable batched matrix mul fwd algorithm for %s",
               args.to_string().c_str());
    return ret;
}

Algorithm* BatchedMatrixMulWithAlgos::get_algorithm_heuristic(const Layouts& layouts,
                                                              size_t workspace_limit_in_bytes,
                                                              AlgorithmAttribute positive,
                                                              AlgorithmAttribute negative) {
    auto args = size_args(layouts[0], layouts[1], layouts[2]);
    BatchedMatrixMulAlgoBase* def = algo_pack().default_algo;
    // The default is tried first and must meet the attributes, usability and workspace limit that
    // the caller set. usable is asked before get_workspace, so the size is not computed for
    // layouts the algorithm cannot handle.
    if (def && def->contain_attribute_all(positive) && !def->contain_attribute_any(negative) &&
        def->usable(args) && def->get_workspace(args) <= workspace_limit_in_bytes) {
        return def;
    }
    return get_algo_with_attribute(
            algo_pack().all_algos, kOprName, workspace_limit_in_bytes, positive, negative,
            [&](BatchedMatrixMulAlgoBase* a) { return a->usable(args); },
            [&](BatchedMatrixMulAlgoBase* a) { return a->get_workspace(args); },
            [&] { return args.to_string(); });
}

BatchedMatrixMulAlgoBase* BatchedMatrixMulWithAlgos::get_algorithm(const TensorLayout& A,
                                                                   const TensorLayout& B,
                                                                   const TensorLayout& C) {
    AlgorithmId desc = execution_policy().algo;
    // A policy with a valid algorithm wins. Otherwise the heuristic runs without a workspace
    // limit, since exec compares the chosen algorithm's need with the given workspace itself.
    if (!desc.valid()) {
        desc = get_algorithm_info_heuristic({A, B, C}, kUnlimitedWorkspace,
                                            AlgorithmAttribute::DEFAULT,
                                            AlgorithmAttribute::DEFAULT)
                       .desc;
    }
    return static_cast<BatchedMatrixMulAlgoBase*>(get_algorithm_from_desc(desc));
}

size_t BatchedMatrixMulWithAlgos::get_workspace_in_bytes(const TensorLayout& A,
                                                         const TensorLayout& B,
                                                         const TensorLayout& C) {
    // exec selects through the same get_algorithm, so the size reported here fits as long as the
    // layouts and the policy stay the same in between.
    return get_algorithm(A, B, C)->get_workspace(size_args(A, B, C));
}

void BatchedMatrixMulWithAlgos::exec(const TensorRef& A, const TensorRef& B, const TensorRef& C,
                                     const Workspace& workspace) {
    // Passes 0 as the required size because the need depends on the algorithm, which is chosen
    // only after the layouts have been checked; the real comparison follows below.
    BatchedMatrixMul::check_exec(param(), A.layout, B.layout, C.layout, workspace.size, 0);
    BatchedMatrixMulAlgoBase* algo = get_algorithm(A.layout, B.layout, C.layout);
    BatchedMatrixMulAlgoBase::ExecArgs args;
    static_cast<BatchedMatrixMulAlgoBase::SizeArgs&>(args) =
            size_args(A.layout, B.layout, C.layout);
    args.tensor_a = A;
    args.tensor_b = B;
    args.tensor_c = C;
    args.workspace = workspace;
    size_t req = algo->get_workspace(args);
    dnn_assert(req <= workspace.size, "matrix mul fwd algo %s: required workspace %zu bytes, got %zu",
               algo->name(), req, workspace.size);
    algo->exec(args);
}

// ---- MatrixInverse ----

void MatrixInverse::canonize_params(const TensorLayout& layout, size_t* batch, size_t* n) {
    // The ndim test stands before the indexing, since ndim - 2 would wrap around for fewer than
    // two axes.
    dnn_assert(layout.is_contiguous() && layout.ndim >= 2 &&
                       layout[layout.ndim - 2] == layout[layout.ndim - 1],
               "invalid MatrixInverse layout: %s", layout.to_string().c_str());
    if (layout.dtype != dtype::Float16() && layout.dtype != dtype::Float32())
        dnn_throw("MatrixInverse only supports f16 & f32");
    size_t b = 1;
    // Written as i + 2 < ndim to avoid an unsigned subtraction. Shape (4,5,3,3) gives batch 20 and
    // n 3; a plain (3,3) skips the loop and keeps batch 1.
    for (size_t i = 0; i + 2 < layout.ndim; ++i) b *= layout[i];
    // Either output pointer may be null when the caller wants only the check, as deduce_layout
    // does.
    if (batch) *batch = b;
    if (n) *n = layout[layout.ndim - 1];
}

void MatrixInverse::deduce_layout(const TensorLayout& src, TensorLayout& dst) {
    canonize_params(src, nullptr, nullptr);
    dst = src;
}

size_t MatrixInverse::get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) {
    size_t batch, n;
    canonize_params(src, &batch, &n);
    dnn_assert(src.eq_layout(dst), "src and dst unequal: %s vs %s", src.to_string().c_str(),
               dst.to_string().c_str());
    return workspace_rule(batch, n, src.dtype.size());
}

// ---- SVD ----

void SVD::canonize_params(const TensorLayout& layout, size_t* batch, size_t* m, size_t* n) {
    // Unlike the inverse, the matrix need not be square, so m and n are reported apart.
    dnn_assert(layout.is_contiguous() && layout.ndim >= 2, "invalid SVD layout: %s",
               layout.to_string().c_str());
    if (layout.dtype != dtype::Float32()) dnn_throw("SVD only supports f32");
    size_t b = 1;
    for (size_t i = 0; i + 2 < layout.ndim; ++i) b *= layout[i];
    if (batch) *batch = b;
    if (m) *m = layout[layout.ndim - 2];
    if (n) *n = layout[layout.ndim - 1];
}

void SVD::deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& u,
                        TensorLayout& s, TensorLayout& vt) {
    size_t m, n;
    canonize_params(src, nullptr, &m, &n);
    // k is the number of singular values. For src (10,6,4) it is 4: s is (10,4), and u and vt are
    // (10,6,4) and (10,4,4), or (10,6,6) and (10,4,4) with square_factors.
    size_t k = std::min(m, n);
    size_t nr_batch_axes = src.ndim - 2;
    auto make = [&](size_t d0, size_t d1, bool two) {
        TensorShape shape;
        // s has a single axis after the batch axes, so d1 is ignored when two is false.
        shape.ndim = nr_batch_axes + (two ? 2 : 1);
        for (size_t i = 0; i < nr_batch_axes; ++i) shape[i] = src[i];
        shape[nr_batch_axes] = d0;
        if (two) shape[nr_batch_axes + 1] = d1;
        return TensorLayout(shape, src.dtype);
    };
    s = make(k, 0, false);
    // Without factors u and vt keep whatever the caller had in them.
    if (!param.with_factors) return;
    u = make(m, param.square_factors ? m : k, true);
    vt = make(param.square_factors ? n : k, n, true);
}

size_t SVD::get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& u,
                                   const TensorLayout& s, const TensorLayout& vt) {
    (void)u;
    (void)s;
    (void)vt;
    size_t batch, m, n;
    canonize_params(src, &batch, &m, &n);
    return workspace_rule(batch, m, n, src.dtype.size());
}

}  // namespace dnn
