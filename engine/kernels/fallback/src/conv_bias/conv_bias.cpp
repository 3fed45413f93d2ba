// The portable conv-bias operator: size and kernel records, algorithm choice
// across the categories, the choice cache and the kernel dispatch.
#include "kernels/fallback/conv_bias.h"

#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/algo_index.h"
#include "kernels/fallback/conv_bias_algos.h"
#include "kernels/fallback/matrix_mul.h"

namespace dnn {
namespace fallback {

namespace {

using Format = param::ConvFormat;

// Tests validity first, so an absent dtype compares unequal to every enum value.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

// Refuses a size above 32 bits instead of cutting it off, since a truncated extent would give
// wrong offsets and workspace sizes later.
uint32_t safe_u32(size_t v) {
    dnn_assert_expr("v <= std::numeric_limits<uint32_t>::max()",
                    v <= std::numeric_limits<uint32_t>::max(), "value too large: %zu", v);
    return static_cast<uint32_t>(v);
}

// Recognizes the reference by its name, so no other algorithm may be called DEFAULT: it would be
// treated as having no kernels to run.
bool is_reference(const Algorithm* algo) { return std::strcmp(algo->name(), "DEFAULT") == 0; }

// All positive attributes must be present, and a single negative one is enough to refuse the
// algorithm.
bool attribute_fits(const Algorithm* algo, AlgorithmAttribute positive,
                    AlgorithmAttribute negative) {
    return algo->contain_attribute_all(positive) && !algo->contain_attribute_any(negative);
}

// Data-type bit of a problem, from the source dtype (and dst for 8-bit).
uint32_t problem_data_type(const ConvBiasSizeParam& p) {
    if (p.src_type.valid()) {
        switch (p.src_type.enumv()) {
            case DTypeEnum::Float32:
                return bits(AlgoDataType::FLOAT32);
            case DTypeEnum::Float16:
                return bits(AlgoDataType::FLOAT16);
            case DTypeEnum::Quantized8Asymm:
                return bits(AlgoDataType::QUINT8X8X32);
            case DTypeEnum::Int8:
            case DTypeEnum::QuantizedS8:
                // The source alone cannot tell these two apart: an Int16 dst selects the 16-bit
                // product, and any other dst, an 8-bit one included, the 32-bit product.
                return is(p.dst_type, DTypeEnum::Int16) ? bits(AlgoDataType::INT8X8X16)
                                                        : bits(AlgoDataType::INT8X8X32);
            default:
                break;
        }
    }
    ErrorHandler::on_error(ssprintf("not support data type of %s * %s -> %s\n", p.src_type.name(),
                                    p.filter_type.name(), p.dst_type.name()));
}

// The kernels of every level compute conv + bias + nonlinearity; the frame
// adds z afterwards, which is only the fused result for an IDENTITY
// nonlinearity on a Float32 output. Other problems with z fall to the
// reference computation.
bool has_z(const TensorLayout& z) { return z.ndim > 0 && !z.is_empty(); }

// True when adding z after the kernels would not give the fused result. Sizing, choosing and
// executing all use this same test, so they agree on which problems go to the reference.
bool z_unhandled(const TensorLayout& z, const TensorLayout& dst, param::ConvNonlineMode mode) {
    return has_z(z) &&
           !(is(dst.dtype, DTypeEnum::Float32) && mode == param::ConvNonlineMode::IDENTITY);
}

// dst += z over the shared shape, one task per batch.
void add_z(const TensorRef& z, const TensorRef& dst, CpuDispatcher* dispatcher) {
    // Holds copies of the layouts and pointers, because the dispatcher may run the task after
    // add_z has returned. The z and dst buffers themselves must stay alive until then.
    struct Task {
        TensorLayout zl, dl;
        const float* zp;
        float* dp;
        void operator()(size_t batch, size_t) const {
            size_t idx[MAX_NDIM] = {};
            size_t inner = 1;
            for (size_t i = 1; i < dl.ndim; ++i) inner *= dl.shape[i];
            // Visits the elements of one image by counting idx up like an odometer, so z and dst
            // may have different strides. Strides are in elements, as they index float pointers.
            // The bounds come from dst alone, so z must have the same shape.
            for (size_t n = 0; n < inner; ++n) {
                ptrdiff_t zo = static_cast<ptrdiff_t>(batch) * zl.stride[0];
                ptrdiff_t dof = static_cast<ptrdiff_t>(batch) * dl.stride[0];
                for (size_t i = 1; i < dl.ndim; ++i) {
                    zo += static_cast<ptrdiff_t>(idx[i]) * zl.stride[i];
                    dof += static_cast<ptrdiff_t>(idx[i]) * dl.stride[i];
                }
                dp[dof] += zp[zo];
                // Steps the last axis first and carries leftwards, stopping before axis 0, which
                // is the fixed batch. For inner axes of 2 x 3 the index runs (0,0), (0,1), (0,2),
                // (1,0) and so on.
                for (size_t i = dl.ndim; i-- > 1;) {
                    if (++idx[i] < dl.shape[i]) break;
                    idx[i] = 0;
                }
            }
        }
    };
    Task task{z.layout, dst.layout, static_cast<const float*>(z.raw_ptr),
              static_cast<float*>(dst.raw_ptr)};
    size_t batches = dst.layout.shape[0];
    dispatcher->dispatch(CpuDispatcher::MultiThreadingTask(std::move(task)), batches);
}

[[noreturn]] void reference_not_built() {
    dnn_throw("ConvBias: the reference conv-bias computation is not built in this system");
}

// The process-wide matrix-multiply operator whose algorithms the pack wraps.
MatrixMulImpl* process_matrix_mul() {
    // Created on first use under the lock. The operator is stored only after the thread-safety
    // check has passed, so a failed attempt leaves opr empty and the next call tries again.
    static std::mutex mutex;
    static std::shared_ptr<Handle> handle;  // outlives the operator
    static std::unique_ptr<MatrixMul> opr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!opr) {
        handle = inplace_cpu_handle(0);
        std::unique_ptr<MatrixMul> made = handle->create_operator<MatrixMul>();
        dnn_assert_expr("opr->is_thread_safe()", made->is_thread_safe());
        opr = std::move(made);
    }
    auto* impl = dynamic_cast<MatrixMulImpl*>(opr.get());
    dnn_assert(impl, "the CPU matrix multiply does not derive from the portable one");
    return impl;
}

}  // namespace

// ---- pointers of a kernel call ----

const void* conv_src_ptr(const ConvBiasKernParam& p, size_t batch, size_t group_pack,
                         size_t channel_pack, size_t group_pack_size, size_t channel_pack_size) {
    // Offsets are summed in elements and scaled to bytes at the end. Groups and channels are
    // contiguous inside an image, while images are inp_s[0] elements apart, which allows gaps
    // between them.
    size_t esize = p.src_type.size();
    ptrdiff_t off = static_cast<ptrdiff_t>(batch) * p.inp_s[0] +
                    static_cast<ptrdiff_t>(size_t(p.ih) * p.iw *
                                           (channel_pack * channel_pack_size +
                                            group_pack * group_pack_size * p.filter_meta.icpg));
    return static_cast<const unsigned char*>(p.src_ptr) + off * static_cast<ptrdiff_t>(esize);
}

void* conv_dst_ptr(const ConvBiasKernParam& p, size_t batch, size_t group_pack,
                   size_t channel_pack, size_t group_pack_size, size_t channel_pack_size) {
    size_t esize = p.dst_type.size();
    // Same scheme as for the source, with ocpg channels per group. With out_s[0] = 3200, a 10 x 10
    // output, ocpg 16, pack sizes 1, batch 1 and group 1, the offset is 3200 + 100 * 16 = 4800
    // elements, or 19200 bytes for Float32.
    ptrdiff_t off = static_cast<ptrdiff_t>(batch) * p.out_s[0] +
                    static_cast<ptrdiff_t>(size_t(p.oh) * p.ow *
                                           (channel_pack * channel_pack_size +
                                            group_pack * group_pack_size * p.filter_meta.ocpg));
    return static_cast<unsigned char*>(p.dst_ptr) + off * static_cast<ptrdiff_t>(esize);
}

// Start of the filter of one group pack. A filter has no batch axis, and its groups are taken as
// contiguous, so no stride is involved.
const void* conv_filter_ptr(const ConvBiasKernParam& p, size_t group_pack,
                            size_t pack_group_size) {
    const ConvFilterMeta& fm = p.filter_meta;
    size_t icpg = fm.icpg, ocpg = fm.ocpg, group = fm.group;
    switch (fm.format) {
        case Format::NCHW:
            break;
        case Format::NCHW44:
        case Format::NCHW44_DOT:
            // A 4-channel pack must be filled completely. That holds when both channel counts are
            // multiples of 4, when single-channel groups are themselves packed by 4, or when one
            // group has a packed output but an unpacked input. The plain offset below is valid for
            // these shapes alone.
            dnn_assert((icpg % 4 == 0 && ocpg % 4 == 0) ||
                               (group % 4 == 0 && icpg == 1 && ocpg == 1 && pack_group_size > 1) ||
                               (group == 1 && ocpg % 4 == 0),
                       "The filter shepe is not right of nchw44");
            break;
        case Format::NCHW88:
            dnn_assert((icpg % 8 == 0 && ocpg % 8 == 0) ||
                               (group % 8 == 0 && icpg == 1 && ocpg == 1 && pack_group_size > 1) ||
                               (group == 1 && ocpg % 8 == 0),
                       "The filter shepe is not right of nchw88");
            break;
        default:
            dnn_assert_expr("0", false, "other filter format is not support yet");
    }
    size_t esize = p.filter_type.size();
    // Counted in elements: group_pack 2 with pack size 1, icpg 4, ocpg 8 and a 1 x 1 window gives
    // 2 * 32 = 64, or 256 bytes for Float32.
    size_t off = group_pack * pack_group_size * icpg * ocpg * fm.window[0] * fm.window[1];
    return static_cast<const unsigned char*>(p.filter_ptr) + off * esize;
}

// ---- the set ----

class ConvBiasImpl::AlgorithmSet {
public:
    // The insertion order is a ranking: within a category the choice takes the first preferred
    // fit, or else the first fit. Reordering these loops changes which algorithm and block size
    // are picked.
    AlgorithmSet() {
        m_owned.push_back(std::make_unique<AlgoConv1x1Gemv>());
        m_all.push_back(m_owned.back().get());
        for (MatrixMulImpl::AlgoBase* mm : process_matrix_mul()->list_algorithms()) {
            // Gemv-like multiplies get no wrappers here; AlgoConv1x1Gemv is added separately,
            // ahead of the rest.
            if (mm->is_gemv_like()) continue;
            for (size_t block : {192, 384, 96, 48, 24}) {
                m_owned.push_back(std::make_unique<AlgoIm2colMatmul>(mm, block));
                m_all.push_back(m_owned.back().get());
            }
            for (size_t block : {48, 24}) {
                m_owned.push_back(std::make_unique<AlgoConv1x1Matmul>(mm, block));
                m_all.push_back(m_owned.back().get());
            }
        }
        m_all.push_back(&m_naive);
        // an equal descriptor keeps its first algorithm
        index_by_desc(m_map, m_all);
    }

    const AlgoSet& all_algos() const { return m_all; }
    const AlgoIndex<AlgoBase>& all_algos_map() const {
        return m_map;
    }

private:
    // m_all and m_map hold bare pointers to this member and to the objects in m_owned. Those
    // objects sit on the heap, so growth of the vector does not move them, but the set itself must
    // not be copied or moved.
    AlgoNaive m_naive;
    std::vector<std::unique_ptr<AlgoBase>> m_owned;
    AlgoSet m_all;
    AlgoIndex<AlgoBase> m_map;
};

namespace {
// Built once, on first use. Its constructor calls process_matrix_mul(), so the statics there are
// finished earlier and destroyed later than this set, and the wrapped multiply algorithms outlive
// their wrappers.
ConvBiasImpl::AlgorithmSet& conv_bias_pack() {
    static ConvBiasImpl::AlgorithmSet pack;
    return pack;
}
}  // namespace

const ConvBiasImpl::AlgoSet& ConvBiasImpl::portable_algorithms() {
    return conv_bias_pack().all_algos();
}

Algorithm* ConvBiasImpl::reference_algo() {
    static NaiveDefaultAlgorithm algo;
    return &algo;
}

// ---- operator ----

ConvBiasImpl::ConvBiasImpl(Handle* handle) : ConvBias(handle) {
    std::memset(static_cast<void*>(&m_cached_args), 0, sizeof(m_cached_args));
}

ConvBiasImpl::~ConvBiasImpl() = default;

ConvBiasImpl::AlgoSet ConvBiasImpl::list_algorithms() const { return portable_algorithms(); }

// Categories are searched in this order, and a fit in an earlier one beats even a preferred
// algorithm in a later one.
std::vector<ConvAlgoCategory> ConvBiasImpl::algo_category_order(const ConvBiasSizeParam&) const {
    return {ConvAlgoCategory::IM2COL, ConvAlgoCategory::DIRECT, ConvAlgoCategory::NAIVE};
}

std::vector<uint32_t> ConvBiasImpl::get_algo_category_order(const ConvBiasSizeParam& param) const {
    std::vector<uint32_t> ret;
    for (ConvAlgoCategory c : algo_category_order(param)) ret.push_back(static_cast<uint32_t>(c));
    return ret;
}

// Condenses layouts and operator parameters into the flat record on which choice, sizing and
// kernels all rely. It is also the cache key, so a value that influences any of them belongs in
// it.
ConvBiasSizeParam ConvBiasImpl::make_kernel_size_args(
        const TensorLayout& src, const TensorLayout& filter, const TensorLayout& bias,
        const TensorLayout& dst, const PreprocessedFilter* preprocessed_filter) {
    Format format = param().format;
    switch (format) {
        case Format::NCHW:
        case Format::NHWC:
        case Format::NCHW4:
        case Format::NCHW8:
        case Format::NCHW88:
        case Format::NCHW44:
        case Format::NCHW44_DOT:
            break;
        default:
            ErrorHandler::on_error(ssprintf("invalid conv format %d", static_cast<int>(format)));
    }
    ConvBiasSizeParam p;
    // every byte takes part in the cache comparison
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    p.bias_mode = BiasMode::NO_BIAS;
    if (bias.ndim != 0) {
        dnn_assert(bias.ndim == dst.ndim);
        // Equality with dst is tested first, so a 1x8x1x1 bias for a 1x8x1x1 dst counts as FULL;
        // both readings add the same values there. Any other shape is taken as one value per
        // channel, without a further check at this point.
        p.bias_mode = bias.eq_shape(dst) ? BiasMode::FULL : BiasMode::BROADCAST_CHANNEL;
    }
    p.filter_meta = check_forward_layouts(src, filter, dst);
    auto* cpu = dynamic_cast<CpuHandle*>(handle());
    dnn_assert(cpu && cpu->dispatcher(), "ConvBias needs a CPU handle with a dispatcher");
    // The thread count is part of the record because tile and workspace sizes depend on it; a
    // different count also misses the cache and triggers a new choice.
    p.nr_threads = cpu->dispatcher()->nr_threads();
    // Height is axis 1 in NHWC and axis 2 in the other accepted formats. Width follows it, also
    // where a packed format appends its channel axis at the end.
    size_t h = format == Format::NHWC ? 1 : 2;
    p.n = safe_u32(src[0]);
    p.ih = safe_u32(src[h]);
    p.iw = safe_u32(src[h + 1]);
    p.oh = safe_u32(dst[h]);
    p.ow = safe_u32(dst[h + 1]);
    p.src_type = src.dtype;
    p.filter_type = filter.dtype;
    p.dst_type = dst.dtype;
    // Copies the first four strides, in elements. The pointer helpers use entry 0 to step between
    // images.
    for (size_t i = 0; i < 4; ++i) {
        p.inp_s[i] = src.stride[i];
        p.out_s[i] = dst.stride[i];
    }
    p.compute_mode = param().compute_mode;
    p.preprocessed_filter = preprocessed_filter;
    p.bias_type = bias.dtype;
    p.bias_batch_stride = bias.ndim ? bias.stride[0] : 0;
    p.nonlineMode = param().nonlineMode;
    return p;
}

ConvBiasKernParam ConvBiasImpl::make_kernel_args(const TensorRef& src, const TensorRef& filter,
                                                 const TensorRef& bias, const TensorRef& dst,
                                                 const PreprocessedFilter* preprocessed_filter,
                                                 const Workspace& workspace) {
    // Pairs the size record with the pointers of one call. The kernel record derives from the size
    // record, so the same object can be passed to resolve() and get_workspace().
    ConvBiasKernParam p;
    static_cast<ConvBiasSizeParam&>(p) = make_kernel_size_args(
            src.layout, filter.layout, bias.layout, dst.layout, preprocessed_filter);
    p.src_ptr = src.raw_ptr;
    p.filter_ptr = filter.raw_ptr;
    p.bias_ptr = bias.raw_ptr;
    p.dst_ptr = dst.raw_ptr;
    p.workspace = workspace;
    return p;
}

// Reached for descriptors of the ARM_COMMON and AARCH64 levels. This implementation has no
// algorithms of those levels, so it throws instead of quietly picking a different one.
Algorithm* ConvBiasImpl::find_algorithm_of_level(const AlgorithmId& desc) {
    dnn_throw(ssprintf("ConvBias: algorithm %s of handle type %d is not built in this system",
                       desc.name.c_str(), desc.handle_type));
}

// An invalid descriptor means that no algorithm was named and gives nullptr, which resolve() takes
// as leave to choose. A valid descriptor that matches nothing fails an assertion or throws.
Algorithm* ConvBiasImpl::get_algorithm_from_desc(const AlgorithmId& desc) {
    if (!desc.valid()) return nullptr;
    switch (static_cast<HandleType>(desc.handle_type)) {
        case HandleType::NAIVE: {
            Algorithm* algo = reference_algo();
            dnn_assert(algo->info().desc == desc);
            return algo;
        }
        case HandleType::FALLBACK: {
            const auto& map = conv_bias_pack().all_algos_map();
            dnn_assert(map.find(desc) != map.end());
            return map.find(desc)->second;
        }
        case HandleType::ARM_COMMON:
        case HandleType::AARCH64:
            return find_algorithm_of_level(desc);
        default:
            dnn_throw("Unknown handle type");
    }
}

// Walks the categories in order and, within each, takes the first preferred algorithm that fits,
// or else the first that fits. It returns nullptr when nothing fits, and callers then turn to the
// reference.
ConvBiasImpl::AlgoBase* ConvBiasImpl::choose_algorithm_for(const ConvBiasSizeParam& p,
                                                           size_t workspace_limit,
                                                           AlgorithmAttribute positive,
                                                           AlgorithmAttribute negative) {
    uint32_t data_type = problem_data_type(p);
    AlgoSet all = list_algorithms();
    for (ConvAlgoCategory category : algo_category_order(p)) {
        AlgoBase* first = nullptr;
        for (AlgoBase* algo : all) {
            AlgoDataTypeCategory t = algo->get_algo_type();
            // One shared data-type bit is enough, since an algorithm may cover several types.
            if (!(t.data_type & data_type) || t.algo_category != static_cast<uint32_t>(category))
                continue;
            // The order of the tests matters: get_workspace may throw for a problem the algorithm
            // cannot handle, so usable() has to be asked before it.
            if (!attribute_fits(algo, positive, negative) ||
                !algo->usable(p, AlgoSelectionStrategy::HEURISTIC) ||
                algo->get_workspace(p) > workspace_limit)
                continue;
            if (algo->is_preferred(p)) return algo;
            if (!first) first = algo;
        }
        if (first) return first;
    }
    return nullptr;
}

// Lists preferred algorithms before the others and keeps the pack's order within both parts.
// Unlike the heuristic choice, it applies no workspace limit, attributes or category order.
ConvBiasImpl::AlgoSet ConvBiasImpl::list_usable_algorithms(const ConvBiasSizeParam& p) {
    AlgoSet preferred, others;
    for (AlgoBase* algo : list_algorithms()) {
        if (!algo->usable(p, AlgoSelectionStrategy::FULL_RUN)) continue;
        (algo->is_preferred(p) ? preferred : others).push_back(algo);
    }
    preferred.insert(preferred.end(), others.begin(), others.end());
    return preferred;
}

// l holds src, filter, bias, z and dst in that order. The result is never empty: the reference
// stands in when nothing else is usable.
std::vector<Algorithm*> ConvBiasImpl::get_all_algorithms(const Layouts& l) {
    if (z_unhandled(l[3], l[4], param().nonlineMode)) return {reference_algo()};
    ConvBiasSizeParam p = make_kernel_size_args(l[0], l[1], l[2], l[4], nullptr);
    std::vector<Algorithm*> ret;
    for (AlgoBase* algo : list_usable_algorithms(p)) ret.push_back(algo);
    if (ret.empty()) ret.push_back(reference_algo());
    return ret;
}

Algorithm* ConvBiasImpl::get_algorithm_heuristic(const Layouts& l, size_t workspace_limit_in_bytes,
                                                 AlgorithmAttribute positive,
                                                 AlgorithmAttribute negative) {
    ConvBiasSizeParam p = make_kernel_size_args(l[0], l[1], l[2], l[4], nullptr);
    if (z_unhandled(l[3], l[4], param().nonlineMode)) {
        // The reference must meet the requested attributes too, so it is checked here and again
        // below before it is returned.
        Algorithm::check_attribute(reference_algo(), positive, negative);
        return reference_algo();
    }
    if (AlgoBase* algo = choose_algorithm_for(p, workspace_limit_in_bytes, positive, negative))
        return algo;
    Algorithm::check_attribute(reference_algo(), positive, negative);
    return reference_algo();
}

// Finds the algorithm for a problem; nullptr means that none fits. An algorithm named in the
// execution policy is returned as it is, past the cache and without a test of usability or
// workspace.
Algorithm* ConvBiasImpl::resolve(const ConvBiasSizeParam& p, size_t workspace_limit) {
    if (Algorithm* named = get_algorithm_from_desc(execution_policy().algo)) return named;
    std::lock_guard<std::mutex> lock(m_cache_mutex);
    // The workspace limit is not part of the comparison, so a choice made by a size query is
    // reused by the exec that follows. exec therefore compares the needed workspace with the given
    // size itself. A null result is never reused and is searched for again.
    if (m_cached_algo && std::memcmp(&m_cached_args, &p, sizeof(p)) == 0) return m_cached_algo;
    m_cached_algo = choose_algorithm_for(p, workspace_limit, AlgorithmAttribute::DEFAULT,
                                         AlgorithmAttribute::DEFAULT);
    std::memcpy(static_cast<void*>(&m_cached_args), &p, sizeof(p));
    return m_cached_algo;
}

// Bytes for the reference computation, the sum of what z and the bias need. Without a valid bias
// dtype only the z part remains.
size_t ConvBiasImpl::reference_workspace(const TensorLayout& src, const TensorLayout& filter,
                                         const TensorLayout& bias, const TensorLayout& z,
                                         const TensorLayout& dst) {
    size_t ws = 0;
    if (z.ndim > 0 && z.dtype.valid() && z.dtype.category() != DTypeCategory::FLOAT) {
        dnn_assert(z.eq_shape(dst));
        // A z that is not floating point takes two Float32 buffers of its shape: 800 contiguous
        // elements need 2 * 3200 = 6400 bytes.
        ws += 2 * TensorLayout(z, dtype::Float32()).span().dist_byte();
    }
    if (!bias.dtype.valid() || !dst.dtype.valid()) return ws;
    if (bias.dtype.enumv() == dst.dtype.enumv()) {
        if (is(bias.dtype, DTypeEnum::QuantizedS32) && is(src.dtype, DTypeEnum::Quantized4Asymm))
            ws += src.span().high_elem + filter.span().high_elem;
        return ws;
    }
    // When the bias and dst dtypes differ, a buffer shaped like dst is added in the bias dtype: a
    // QuantizedS8 dst of 800 contiguous elements with a QuantizedS32 bias takes 3200 bytes.
    return ws + TensorLayout(dst, bias.dtype).span().dist_byte();
}

size_t ConvBiasImpl::get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                            const TensorLayout& bias, const TensorLayout& z,
                                            const TensorLayout& dst,
                                            const PreprocessedFilter* preprocessed_filter) {
    ConvBiasSizeParam p = make_kernel_size_args(src, filter, bias, dst, preprocessed_filter);
    // Tested before the choice, because an algorithm of the pack could fit the record p, which
    // knows nothing of z.
    if (z_unhandled(z, dst, param().nonlineMode))
        return reference_workspace(src, filter, bias, z, dst);
    Algorithm* algo = resolve(p, MultiAlgoOpr::kUnlimitedWorkspace);
    // Only algorithms derived from AlgoBase have kernels and a workspace size of their own; the
    // reference and a missing choice both end up as nullptr here.
    auto* runnable = algo && !is_reference(algo) ? dynamic_cast<AlgoBase*>(algo) : nullptr;
    if (!runnable) return reference_workspace(src, filter, bias, z, dst);
    return runnable->get_workspace(p);
}

size_t ConvBiasImpl::get_preprocess_workspace_in_bytes(const TensorLayout& src,
                                                       const TensorLayout& filter,
                                                       const TensorLayout& bias,
                                                       const TensorLayout&,
                                                       const TensorLayout& dst) {
    ConvBiasSizeParam p = make_kernel_size_args(src, filter, bias, dst, nullptr);
    Algorithm* algo = resolve(p, MultiAlgoOpr::kUnlimitedWorkspace);
    auto* runnable = algo && !is_reference(algo) ? dynamic_cast<AlgoBase*>(algo) : nullptr;
    // Without a runnable algorithm there is nothing to preprocess, so the size is 0.
    return runnable ? runnable->get_preprocess_workspace(p) : 0;
}

std::vector<TensorLayout> ConvBiasImpl::deduce_preprocessed_filter_layout(
        const TensorLayout& src, const TensorLayout& filter, const TensorLayout& bias,
        const TensorLayout&, const TensorLayout& dst) {
    ConvBiasSizeParam p = make_kernel_size_args(src, filter, bias, dst, nullptr);
    Algorithm* algo = resolve(p, MultiAlgoOpr::kUnlimitedWorkspace);
    auto* runnable = algo && !is_reference(algo) ? dynamic_cast<AlgoBase*>(algo) : nullptr;
    return runnable ? runnable->deduce_preprocessed_filter_layout(p) : std::vector<TensorLayout>{};
}

// Checks the layouts, picks the algorithm and dispatches its kernels, then the addition of z.
// Every refusal comes before the first dispatch, so a call that fails here leaves dst untouched.
void ConvBiasImpl::exec(const TensorRef& src, const TensorRef& filter, const TensorRef& bias,
                        const TensorRef& z, const TensorRef& dst,
                        const PreprocessedFilter* preprocessed_filter,
                        const Workspace& workspace) {
    check_exec(src.layout, filter.layout, bias.layout, z.layout, dst.layout, workspace.size,
               preprocessed_filter);
    ConvBiasKernParam args =
            make_kernel_args(src, filter, bias, dst, preprocessed_filter, workspace);
    // refused before any kernel writes dst
    if (z_unhandled(z.layout, dst.layout, param().nonlineMode)) reference_not_built();
    Algorithm* algo = resolve(args, workspace.size);
    auto* runnable = algo && !is_reference(algo) ? dynamic_cast<AlgoBase*>(algo) : nullptr;
    // Repeats the size test because a named or cached algorithm has not been measured against this
    // workspace.
    if (!runnable || runnable->get_workspace(args) > workspace.size) reference_not_built();
    run_kernels(args, runnable);
    // Has to be dispatched after the kernels: they write dst, and the addition then updates it in
    // place.
    if (has_z(z.layout))
        add_z(z, dst, static_cast<CpuHandle*>(handle())->dispatcher());
}

void ConvBiasImpl::exec_preprocess(const TensorLayout& src_layout, const TensorRef& filter,
                                   const TensorRef& bias, const TensorLayout&,
                                   const TensorLayout& dst_layout,
                                   PreprocessedFilter* preprocessed_filter,
                                   const Workspace& workspace) {
    // Preprocessing knows src and dst by layout alone. Their data pointers are null, so a
    // preprocessing kernel must not read or write through them.
    TensorRef src(nullptr, src_layout), dst(nullptr, dst_layout);
    ConvBiasKernParam args =
            make_kernel_args(src, filter, bias, dst, preprocessed_filter, workspace);
    Algorithm* algo = resolve(args, MultiAlgoOpr::kUnlimitedWorkspace);
    auto* runnable = algo && !is_reference(algo) ? dynamic_cast<AlgoBase*>(algo) : nullptr;
    // With no runnable algorithm the call returns without writing the preprocessed filter.
    if (!runnable || runnable->get_preprocess_workspace(args) > workspace.size) return;
    run_preprocess_kernels(args, runnable);
}

void ConvBiasImpl::run_kernels(const ConvBiasKernParam& args, AlgoBase* algo) {
    dispatch(args, algo->dispatch_kerns(args));
}

void ConvBiasImpl::run_preprocess_kernels(const ConvBiasKernParam& args, AlgoBase* algo) {
    dispatch(args, algo->dispatch_preprocess_kerns(args));
}

// Hands the records to the dispatcher in their given order, which later records depend on, with
// one task per point of a record's range.
void ConvBiasImpl::dispatch(const ConvBiasKernParam& args,
                            const std::vector<ConvBiasKernRecord>& kerns) {
    CpuDispatcher* dispatcher = static_cast<CpuHandle*>(handle())->dispatcher();
    for (const ConvBiasKernRecord& rec : kerns) {
        // the task owns copies: a compute node's dispatcher may run it later
        struct Task {
            ConvBiasKern kern;
            CpuIndexRange range;
            // The copy covers pointers but not what they point to: tensors, workspace and
            // preprocessed filter must stay alive until the dispatched work has finished.
            ConvBiasKernParam args;
            void operator()(size_t index, size_t thread_index) const {
                ConvKernIndex idx;
                idx.thread_id = thread_index;
                // Turns the flat task number into a position in the record's range, from which a
                // kernel reads its image, group or tile.
                idx.ndrange_id = range.position(index);
                kern(args, idx, range);
            }
        };
        Task task{rec.kern, rec.range, args};
        size_t parallelism = rec.range.total_size();
        dispatcher->dispatch(CpuDispatcher::MultiThreadingTask(std::move(task)), parallelism);
    }
}

// Must run before a ConvBias operator is requested from a handle that relies on this creator.
void register_conv_bias_creator() {
    register_creator(OprKind::ConvBias, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ConvBiasImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
