// The OpenCL relayout operator.
#include "opencl/relayout.h"

#include <cstdint>
#include <numeric>

#include "dnn/errors.h"
#include "opencl/handle.h"
#include "opencl/runtime.h"

namespace dnn {
namespace opencl {
namespace {

// Equals the number of lanes in cl_int8, the vector type that carries shapes and strides to the
// kernels.
constexpr size_t kMaxVectorDim = 8;
constexpr const char* kProgram = "relayout";

// A layout as the N-dimensional kernels read it.
struct ShapeVectors {
    cl_int8 shape, stride;
};

// Dimensions past ndim get shape 1 and the given stride. A {2,3} layout with strides {3,1} and pad
// 0 becomes shape {2,3,1,1,1,1,1,1} and stride {3,1,0,0,0,0,0,0}.
ShapeVectors to_vectors(const TensorLayout& layout, cl_int stride_pad) {
    ShapeVectors v;
    for (size_t i = 0; i < kMaxVectorDim; ++i) {
        bool real = i < layout.ndim;
        v.shape.s[i] = real ? static_cast<cl_int>(layout.shape[i]) : 1;
        v.stride.s[i] = real ? static_cast<cl_int>(layout.stride[i]) : stride_pad;
    }
    return v;
}

bool fits_int32(ptrdiff_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The kernels take sizes, strides and counts as int32.
void check_int32_layout(const TensorLayout& layout) {
    bool ok = fits_int32(static_cast<ptrdiff_t>(layout.total_nr_elems()));
    for (size_t i = 0; i < layout.ndim; ++i)
        ok = ok && layout.shape[i] <= INT32_MAX && fits_int32(layout.stride[i]);
    if (!ok)
        dnn_throw(ssprintf("relayout on OpenCL supports sizes and strides of 32 bits only: %s",
                           layout.to_string().c_str()));
}

// Multiplies the shape through mul_overflow_checked. exec() calls this before check_int32_layout,
// whose range test on total_nr_elems() means something only if the product has not wrapped.
size_t checked_nr_elems(const TensorLayout& layout) {
    size_t n = 1;
    for (size_t i = 0; i < layout.ndim; ++i) n = mul_overflow_checked(n, layout.shape[i]);
    return n;
}

// A copy of rows runs of cols elements each; the strides are distances between row starts, in
// elements.
struct Copy2d {
    size_t rows, cols;
    ptrdiff_t src_stride, dst_stride;
};

// The rows of the copy_2d rule; false when none applies.
bool detect_2d(const TensorLayout& lsrc, const TensorLayout& ldst, Copy2d* p) {
    const size_t ns = lsrc.ndim, nd = ldst.ndim;
    // A strided vector is treated as rows of one element: 5 elements from stride 2 to stride 1
    // become rows 5, cols 1 and strides 2 and 1. Zero and negative strides are left to the later
    // rules.
    if (ns == 1 && nd == 1) {
        if (lsrc.stride[0] < 1 || ldst.stride[0] < 1) return false;
        // Two contiguous vectors never get here, because exec() picks the CONTIG kind for them
        // first.
        dnn_assert(ldst.stride[0] != 1 || lsrc.stride[0] != 1);
        dnn_assert(ldst.shape[0] == lsrc.shape[0]);
        *p = {lsrc.shape[0], 1, lsrc.stride[0], ldst.stride[0]};
        return true;
    }
    // Accepts rows that are contiguous inside and do not overlap. Shape {3,4} passes with strides
    // {6,1} but not with {3,1}, where each row would start inside the previous one.
    auto rows_of = [](const TensorLayout& l) {
        return l.stride[1] == 1 && l.stride[0] >= static_cast<ptrdiff_t>(l.shape[1]);
    };
    // The contiguous side is viewed as rows packed end to end, so its stride is the column count.
    // A {3,4} source with strides {6,1} gives rows 3, cols 4, source stride 6 and destination
    // stride 4.
    if (ns == 2 && nd == 1) {
        if (!rows_of(lsrc) || ldst.stride[0] != 1) return false;
        const TensorLayout& src = lsrc;
        const TensorLayout& dst = ldst;
        dnn_assert(src.ndim == 2 && dst.ndim == 1);
        dnn_assert(dst.shape[0] == src.shape[0] * src.shape[1]);
        *p = {lsrc.shape[0], lsrc.shape[1], lsrc.stride[0], static_cast<ptrdiff_t>(lsrc.shape[1])};
        return true;
    }
    if (ns == 1 && nd == 2) {
        if (lsrc.stride[0] != 1 || !rows_of(ldst)) return false;
        *p = {ldst.shape[0], ldst.shape[1], static_cast<ptrdiff_t>(ldst.shape[1]), ldst.stride[0]};
        return true;
    }
    if (ns == 2 && nd == 2) {
        if (!rows_of(lsrc) || !rows_of(ldst) || lsrc.shape[0] != ldst.shape[0] ||
            lsrc.shape[1] != ldst.shape[1])
            return false;
        *p = {lsrc.shape[0], lsrc.shape[1], lsrc.stride[0], ldst.stride[0]};
        return true;
    }
    return false;
}

// Requires a contiguous innermost dimension and no negative stride; a zero stride in an outer
// dimension is accepted. Reads stride[ndim - 1], so ndim must be at least 1.
bool last_contig(const TensorLayout& l) {
    if (l.stride[l.ndim - 1] != 1) return false;
    for (size_t i = 0; i < l.ndim; ++i)
        if (l.stride[i] < 0) return false;
    return true;
}

// The memory manager the source lives in, after the device check.
OpenCLMemoryManager* check_source_device(Handle* self, Handle* src_handle) {
    // A null result makes add_tensor_args() look the source up in this handle's own memory
    // manager, which is right when both tensors belong to the same handle.
    if (!src_handle || src_handle == self) return nullptr;
    auto context_of = [](Handle* h) {
        ComputingHandle* compHandle = h->computing_handle();
        dnn_assert(compHandle);
        ComputingContext* ctx = compHandle->context.get();
        DeviceHandle* handle = ctx ? ctx->device_handle() : nullptr;
        dnn_assert(handle);
        return handle->context.get();
    };
    DeviceContext* src_ctx = context_of(src_handle);
    // The platform is compared first, since device ids are only comparable within one platform.
    if (src_ctx->platform() != static_cast<uint32_t>(Platform::OPENCL))
        dnn_throw("only relayout between opencl devices are supported");
    DeviceContext* dst_ctx = context_of(self);
    const int32_t src_dev_id = src_ctx->device_id(), dst_dev_id = dst_ctx->device_id();
    dnn_assert(src_dev_id >= 0 && dst_dev_id >= 0);
    const bool cross_dev = src_dev_id != dst_dev_id;
    dnn_assert(!cross_dev, "cross opencl device copy unsupported");
    // another node of this device: same context, its own address space
    auto* src_cl = dynamic_cast<OpenCLHandle*>(src_handle);
    return src_cl ? &src_cl->runtime().memory_manager() : nullptr;
}

}  // namespace

// Gives the number passed to the kernel as TYPE_ENUM. Quantized types share the code of their
// storage integer, for example QuantizedS32 and Int32 are both 3; exec() requires equal dtypes on
// both sides, so no value conversion depends on the difference.
int opencl_type_enum(DType dtype) {
    // An invalid dtype is mapped to Bool, which has no case here, so it ends in the same exception
    // as an unsupported one.
    switch (dtype.valid() ? dtype.enumv() : DTypeEnum::Bool) {
        case DTypeEnum::Float32:
            return 1;
        case DTypeEnum::Float16:
            return 2;
        case DTypeEnum::Int32:
        case DTypeEnum::QuantizedS32:
            return 3;
        case DTypeEnum::Int16:
            return 4;
        case DTypeEnum::Int8:
        case DTypeEnum::QuantizedS8:
            return 5;
        case DTypeEnum::Uint8:
        case DTypeEnum::Quantized8Asymm:
            return 6;
        default:
            dnn_throw("Unspport datatype convert for opencl");
    }
}

RelayoutForwardImpl::RelayoutForwardImpl(OpenCLHandle* handle)
        : RelayoutForward(handle), m_cl_handle(handle), m_relayout_kernel(handle) {}

RelayoutForwardImpl::~RelayoutForwardImpl() = default;

// Reduces both layouts to a common simple form, picks the most specialised of four kernels that
// fits, then builds it, binds its arguments and launches it. All layout checks come before the
// lock and before the kernel object is touched.
void RelayoutForwardImpl::exec(const TensorRef& src_in, const TensorRef& dst_in,
                               Handle* src_handle) {
    OpenCLMemoryManager* src_memory = check_source_device(m_cl_handle, src_handle);
    TensorRef src = src_in, dst = dst_in;
    if (src.layout.is_empty() && dst.layout.is_empty() && src.layout.dtype == dst.layout.dtype) {
        // the collapsed form of empty layouts; the library's overlap test
        // does not take them
        for (TensorLayout* l : {&src.layout, &dst.layout}) {
            // With shape 0 and stride 1 on both sides, the choice below falls on CONTIG with an
            // element count of 0.
            l->ndim = 1;
            l->shape[0] = 0;
            l->stride[0] = 1;
        }
    } else {
        RelayoutForward::canonize_layouts(src.layout, dst.layout);
    }
    dnn_assert(src.layout.dtype == dst.layout.dtype);
    const TensorLayout& ls = src.layout;
    const TensorLayout& ld = dst.layout;
    const size_t ns = ls.ndim, nd = ld.ndim;
    const size_t total = checked_nr_elems(ld);
    // Called for its overflow check alone; the source count itself is not needed.
    checked_nr_elems(ls);
    check_int32_layout(ls);
    check_int32_layout(ld);

    // The kernel object is shared by all calls on this operator and carries its name, argument
    // index and sizes from one step to the next, so the whole sequence from naming to launch must
    // stay under the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Covers exceptions thrown before run(), such as a failed build or argument. Being declared
    // after the lock, it is destroyed first and so resets the kernel while the mutex is still
    // held.
    struct ResetOnFailure {
        OpenCLKernel& kernel;
        ~ResetOnFailure() { kernel.reset(); }
    } reset{m_relayout_kernel};

    // The order must match kNames below, which is indexed by the enum value.
    enum class Kind { CONTIG, COPY_2D, LAST_CONTIG, GENERAL } kind;
    Copy2d c2d{};
    // Becomes the longest run that divides the innermost dimension of both sides: 6 and 4 give 2.
    // A result of 1 would save nothing over the element-wise kernel, so it falls through to
    // GENERAL.
    size_t contiguous_size = 0;
    if (ns == 1 && nd == 1 && ls.stride[0] == 1 && ld.stride[0] == 1) {
        kind = Kind::CONTIG;
    } else if (ns <= 2 && nd <= 2 && detect_2d(ls, ld, &c2d)) {
        kind = Kind::COPY_2D;
    } else if (last_contig(ls) && last_contig(ld) &&
               (contiguous_size = std::gcd(ls.shape[ns - 1], ld.shape[nd - 1])) >= 2) {
        kind = Kind::LAST_CONTIG;
        dnn_assert_expr("m_dst.layout.total_nr_elems() % contiguous_size == 0",
                        total % contiguous_size == 0);
    } else {
        kind = Kind::GENERAL;
    }

    std::string options = " -D TYPE_ENUM=" + std::to_string(opencl_type_enum(ld.dtype));
    static const char* const kNames[] = {"copy_contig", "copy_2d", "copy_last_contig",
                                         "copy_general"};
    // The first two kernels are compiled for 4 elements per work item, which must agree with the
    // division by 4 in the global sizes below. The other two are compiled for the larger of the
    // two dimension counts.
    if (kind == Kind::CONTIG || kind == Kind::COPY_2D)
        options += " -DSIZE_PER_ITEM=" + std::to_string(4);
    else
        options += " -DNDIM=" + std::to_string(std::max(ns, nd));
    m_relayout_kernel.set_kernel_name(kNames[static_cast<int>(kind)]);
    m_relayout_kernel.set_compile_options(std::move(options), kProgram);
    m_relayout_kernel.build_kernel();

    // The source is padded with stride 0 and the destination with stride 1; only the LAST_CONTIG
    // and GENERAL kernels receive these vectors.
    const ShapeVectors vs = to_vectors(ls, 0), vd = to_vectors(ld, 1);
    // The two tensors take arguments 0 to 3, so the arguments set in the switch start at index 4.
    // Only the source may live in another handle's address space, hence the extra manager.
    m_relayout_kernel.add_tensor_args(src, src_memory);
    m_relayout_kernel.add_tensor_args(dst);
    // The cast loses nothing, as check_int32_layout() has already bounded the element count.
    const cl_int n = static_cast<cl_int>(total);
    cl_int ss = 0, ds = 0, cols = 0, cs = static_cast<cl_int>(contiguous_size);
    switch (kind) {
        case Kind::CONTIG:
            m_relayout_kernel.set_args({{&n, sizeof(n)}});
            // Rounds up so that a partial last group gets its own work item: 10 elements need 3
            // items, and n tells the kernel the exact count.
            m_relayout_kernel.set_global_size(WorkSize((total + 3) / 4));
            break;
        case Kind::COPY_2D:
            ss = static_cast<cl_int>(c2d.src_stride);
            ds = static_cast<cl_int>(c2d.dst_stride);
            cols = static_cast<cl_int>(c2d.cols);
            m_relayout_kernel.set_args(
                    {{&ss, sizeof(ss)}, {&ds, sizeof(ds)}, {&cols, sizeof(cols)}});
            // The first dimension walks along a row in groups of 4 and the second walks the rows;
            // 3 rows of 10 columns give {3,3}.
            m_relayout_kernel.set_global_size(WorkSize((c2d.cols + 3) / 4, c2d.rows));
            break;
        case Kind::LAST_CONTIG:
            m_relayout_kernel.set_args({{&vs.shape, sizeof(cl_int8)},
                                        {&vs.stride, sizeof(cl_int8)},
                                        {&vd.shape, sizeof(cl_int8)},
                                        {&vd.stride, sizeof(cl_int8)},
                                        {&cs, sizeof(cs)}});
            // One item per started group of 32 elements within a run, times the number of runs.
            // With 24 elements in runs of 2 this is {1,12}.
            m_relayout_kernel.set_global_size(
                    WorkSize((contiguous_size + 31) / 32, total / contiguous_size));
            break;
        case Kind::GENERAL:
            m_relayout_kernel.set_args({{&vs.shape, sizeof(cl_int8)},
                                        {&vs.stride, sizeof(cl_int8)},
                                        {&vd.shape, sizeof(cl_int8)},
                                        {&vd.stride, sizeof(cl_int8)}});
            // One work item per element. As with the other kinds, no local size is set, which
            // run() accepts.
            m_relayout_kernel.set_global_size(WorkSize(total));
            break;
    }
    m_relayout_kernel.run();
}

}  // namespace opencl
}  // namespace dnn
