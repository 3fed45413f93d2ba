// The portable Convolution operator: algorithm choice over the wrapped
// conv-bias algorithms and kernel dispatch on the handle's dispatcher.
#include "dnn/fallback/convolution.h"

#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "dnn/conv_bias_holder.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "dnn/workspace_layout.h"
#include "fallback_convolution_algos.h"

namespace dnn {
namespace fallback {

namespace {

using Format = param::ConvFormat;

// A function static is built once on first use, under the thread-safe initialisation C++ gives
// such statics, so every ConvolutionImpl shares one held conv-bias operator.
ConvBiasOprHolder& conv_bias_holder() {
    static ConvBiasOprHolder holder;
    return holder;
}

ConvBias* held_conv_bias() {
    return ConvBiasOprHolder::get_opr(conv_bias_holder(), param::ConvBias{});
}

ConvBiasAlgoSource* conv_bias_source() {
    // dynamic_cast of a null pointer gives null, so an absent operator and one without the
    // ConvBiasAlgoSource interface both end in the throw below.
    auto* source = dynamic_cast<ConvBiasAlgoSource*>(held_conv_bias());
    if (!source) dnn_throw("Convolution: the conv-bias operator offers no algorithm list");
    return source;
}

// Extents arrive as size_t but are stored in 32 bits. Without the check, 4294967296 on a 64-bit
// system would be narrowed to 0 and pass for an empty extent.
uint32_t safe_u32(size_t v) {
    dnn_assert_expr("v <= std::numeric_limits<uint32_t>::max()",
                    v <= std::numeric_limits<uint32_t>::max(), "value too large: %zu", v);
    return static_cast<uint32_t>(v);
}

// The whole name has to match, so the wrappers, whose names start with CONVOLUTION_DEFAULT_, are
// not taken for the naive default algorithm.
bool is_default_named(const Algorithm* algo) { return std::strcmp(algo->name(), "DEFAULT") == 0; }

// Data-type bit of the problem, from the source dtype.
uint32_t problem_data_type(const ConvKernSizeParam& p) {
    // An invalid dtype has no enum to switch on, so it skips to the error below, the same one that
    // unsupported types reach through the default case.
    if (p.src_type.valid()) {
        switch (p.src_type.enumv()) {
            case DTypeEnum::Float32:
                return 1;
            case DTypeEnum::Float16:
                return 2;
            case DTypeEnum::Int8:
            case DTypeEnum::QuantizedS8:
                // The destination matters in this case alone: Int8 into Int16 gives 16, Int8 into
                // Int32 gives 4. An invalid destination also gives 4, and valid() is tested first
                // so that enumv() is not called on it.
                return p.dst_type.valid() && p.dst_type.enumv() == DTypeEnum::Int16 ? 16 : 4;
            case DTypeEnum::Quantized8Asymm:
                return 8;
            default:
                break;
        }
    }
    ErrorHandler::on_error(ssprintf("not support data type of %s * %s -> %s\n", p.src_type.name(),
                                    p.filter_type.name(), p.dst_type.name()));
}

bool attribute_fits(const Algorithm* algo, AlgorithmAttribute positive,
                    AlgorithmAttribute negative) {
    // Both conditions must hold: an algorithm with all the wanted attributes is still refused if
    // it carries one of the unwanted ones.
    return algo->contain_attribute_all(positive) && !algo->contain_attribute_any(negative);
}

}  // namespace

// ---- the algorithm set ----

class ConvolutionImpl::AlgoPack {
public:
    // The order of insertion is part of the selection: the heuristic keeps the first match within
    // a category, so wrappers come before the fallback algorithm and that before the naive one.
    // The conv-bias holder finishes construction inside this constructor, hence before the pack
    // does, and is therefore destroyed after it, which keeps the wrappers' inner pointers from
    // outliving the holder.
    AlgoPack() {
        for (ConvBiasAlgoBase* inner : conv_bias_source()->get_all_packed_algo()) {
            m_wrappers.push_back(std::make_unique<AlgoConvDefault>(inner));
            m_all.push_back(m_wrappers.back().get());
        }
        m_all.push_back(&m_fallback);
        m_all.push_back(&m_naive);
        // a descriptor already present keeps its first algorithm
        for (AlgoBase* algo : m_all) m_map.emplace(algo->info().desc, algo);
    }

    const std::vector<AlgoBase*>& all_algos() const { return m_all; }
    const std::unordered_map<AlgorithmId, AlgoBase*, AlgorithmId::Hash>& all_algos_map() const {
        return m_map;
    }

private:
    // Owns the wrappers. Each sits behind a unique_ptr, so growth of this vector does not move the
    // objects that m_all and m_map point to.
    std::vector<std::unique_ptr<AlgoConvDefault>> m_wrappers;
    AlgoFallback m_fallback;
    AlgoNaive m_naive;
    // Non-owning pointers into m_wrappers, m_fallback and m_naive, in selection order.
    std::vector<AlgoBase*> m_all;
    // Lookup by descriptor for a forced policy; get_algorithm_from_desc is its reader.
    std::unordered_map<AlgorithmId, AlgoBase*, AlgorithmId::Hash> m_map;
};

// One pack serves all operator instances. If its constructor throws, the static stays
// uninitialised and the next call tries again.
ConvolutionImpl::AlgoPack& ConvolutionImpl::algo_pack() {
    static AlgoPack pack;
    return pack;
}

Algorithm* ConvolutionImpl::naive_default_algo() {
    static NaiveDefaultAlgorithm algo;
    return &algo;
}

// ---- operator ----

ConvolutionImpl::ConvolutionImpl(Handle* handle) : Convolution(handle) {
    // The cache key is compared bytewise in get_algorithm, so it starts with defined bytes,
    // padding included.
    std::memset(static_cast<void*>(&m_prev_selected_algo_sizep), 0,
                sizeof(m_prev_selected_algo_sizep));
}

ConvolutionImpl::~ConvolutionImpl() = default;

const std::vector<ConvolutionImpl::AlgoBase*>& ConvolutionImpl::algo_list() {
    return algo_pack().all_algos();
}

// Turns three layouts into the flat description that selection, workspace queries and kernels
// share. check_forward_layouts runs first and supplies the filter meta, whose format then decides
// where the spatial axes are. The handle must be a CpuHandle with a dispatcher, or the assertion
// below fails.
ConvKernSizeParam ConvolutionImpl::make_size_param(const TensorLayout& src,
                                                   const TensorLayout& filter,
                                                   const TensorLayout& dst,
                                                   const PreprocessedFilter* preprocessed_filter) {
    ConvFilterMeta fm = check_forward_layouts(src, filter, dst);
    // Index of the height axis, with width right after it: for NCHW the extents are read from
    // shape[2] and shape[3], for NHWC from shape[1] and shape[2].
    size_t spatial_pos;
    switch (fm.format) {
        case Format::NCHW:
        case Format::NCHW4:
        case Format::NCHW8:
        case Format::NCHW88:
        case Format::NCHW44:
        case Format::NCHW44_DOT:
            spatial_pos = 2;
            break;
        case Format::NHWC:
            spatial_pos = 1;
            break;
        default:
            ErrorHandler::on_error(
                    ssprintf("invalid conv format %d", static_cast<int>(fm.format)));
    }
    ConvKernSizeParam p;
    // every byte takes part in the cache comparison
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    p.n = safe_u32(src[0]);
    p.ih = safe_u32(src[spatial_pos]);
    p.iw = safe_u32(src[spatial_pos + 1]);
    p.oh = safe_u32(dst[spatial_pos]);
    p.ow = safe_u32(dst[spatial_pos + 1]);
    p.filter_meta = fm;
    p.src_type = src.dtype;
    p.filter_type = filter.dtype;
    p.dst_type = dst.dtype;
    for (size_t i = 0; i < 4; ++i) {
        p.inp_s[i] = src.stride[i];
        p.out_s[i] = dst.stride[i];
    }
    auto* cpu = dynamic_cast<CpuHandle*>(handle());
    dnn_assert_expr("cpu handle", cpu != nullptr && cpu->dispatcher() != nullptr,
                    "Convolution needs a CPU handle with a dispatcher");
    // The thread count belongs to the cache key, so a cached choice is not reused after the
    // dispatcher's thread count changes.
    p.nr_threads = cpu->dispatcher()->nr_threads();
    // The pointer itself is stored and compared, so runs with and without a preprocessed filter
    // are selected for separately.
    p.preprocessed_filter = preprocessed_filter;
    p.compute_mode = param().compute_mode;
    return p;
}

// Adds the data pointers and the workspace to the size parameter. The result can be passed
// wherever a ConvKernSizeParam is expected, which is how exec uses it for selection and for the
// workspace query.
ConvKernParam ConvolutionImpl::make_kern_param(const TensorRef& src, const TensorRef& filter,
                                               const TensorRef& dst,
                                               const PreprocessedFilter* preprocessed_filter,
                                               const Workspace& workspace) {
    ConvKernParam p;
    static_cast<ConvKernSizeParam&>(p) =
            make_size_param(src.layout, filter.layout, dst.layout, preprocessed_filter);
    p.src_ptr = src.raw_ptr;
    p.filter_ptr = filter.raw_ptr;
    p.dst_ptr = dst.raw_ptr;
    p.workspace = workspace;
    return p;
}

// Restates the convolution as a conv-bias problem without bias and with an identity nonlinearity,
// so that the wrapped algorithms can judge and run it. The wrappers call this for each query, and
// the heuristic calls it to get the category order.
ConvBiasSizeParam ConvolutionImpl::make_conv_bias_size_param(const ConvKernSizeParam& param) {
    ConvBiasSizeParam p;
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    static_cast<ConvKernSizeParam&>(p) = param;
    // The bias dtype is filled in even though the mode is NO_BIAS. It follows the destination, as
    // with Float32 or Int32, unless the destination is quantized; then it is QuantizedS32 with the
    // scale derived from source and filter.
    p.bias_type = param.dst_type;
    if (param.dst_type.valid() && param.dst_type.category() == DTypeCategory::QUANTIZED)
        p.bias_type = dtype::QuantizedS32(mul_scale(param.src_type, param.filter_type));
    p.bias_mode = ConvBiasMode::NO_BIAS;
    p.nonlineMode = param::ConvNonlineMode::IDENTITY;
    return p;
}

// Three sources in order: the algorithm forced by the execution policy, the previous choice if the
// size parameter is bytewise the same, then the heuristic. A forced algorithm leaves the cache
// untouched. A null result is not reused, because the pointer is tested before the comparison, so
// the search runs again next time.
Algorithm* ConvolutionImpl::get_algorithm(const ConvKernSizeParam& param,
                                          size_t workspace_limit) {
    if (execution_policy().algo.valid()) return get_algorithm_from_desc(execution_policy().algo);
    if (m_prev_selected_algo &&
        std::memcmp(&m_prev_selected_algo_sizep, &param, sizeof(ConvKernSizeParam)) == 0)
        return m_prev_selected_algo;
    m_prev_selected_algo = get_algorithm_heuristic_with_size_param(
            param, workspace_limit, AlgorithmAttribute::DEFAULT, AlgorithmAttribute::DEFAULT);
    // The key is stored after the search has returned; if the search throws, neither the pointer
    // nor the key has changed.
    std::memcpy(static_cast<void*>(&m_prev_selected_algo_sizep), &param,
                sizeof(ConvKernSizeParam));
    return m_prev_selected_algo;
}

// Shared by the query methods and exec_preprocess. It folds no algorithm, the naive default one
// and one that is not an AlgoBase into null, which the queries report as zero bytes or an empty
// list. exec does these steps itself because it throws a separate message for each case.
ConvolutionImpl::AlgoBase* ConvolutionImpl::get_runnable_algorithm(const ConvKernSizeParam& param,
                                                                   size_t workspace_limit) {
    Algorithm* algo = get_algorithm(param, workspace_limit);
    if (!algo || is_default_named(algo)) return nullptr;
    return dynamic_cast<AlgoBase*>(algo);
}

void ConvolutionImpl::exec(const TensorRef& src, const TensorRef& filter, const TensorRef& dst,
                           const PreprocessedFilter* preprocessed_filter,
                           const Workspace& workspace) {
    ConvKernParam p = make_kern_param(src, filter, dst, preprocessed_filter, workspace);
    // The real workspace size is the limit here, so the heuristic passes over algorithms that need
    // more than the caller supplied.
    Algorithm* algo = get_algorithm(p, workspace.size);
    if (!algo)
        dnn_throw("Convolution: no algorithm for these layouts is built in this system");
    if (is_default_named(algo))
        dnn_throw("Convolution: the naive default algorithm is not built in this system");
    auto* runnable = dynamic_cast<AlgoBase*>(algo);
    if (!runnable)
        dnn_throw(ssprintf("Convolution: algorithm %s is not built in this system", algo->name()));
    // Asked again because a forced or cached algorithm did not go through the heuristic's
    // workspace filter in this call. A need equal to the size is accepted.
    size_t need = runnable->get_workspace(p);
    if (need > workspace.size)
        dnn_throw(ssprintf("Convolution: algorithm %s needs %zu bytes of workspace, got %zu",
                           algo->name(), need, workspace.size));
    exec_with_kerns(p, runnable);
}

// Selects as the query methods do, with no workspace limit, then runs the algorithm's
// preprocessing kernels. Without a runnable algorithm, or with less workspace than it asks for,
// the call returns and dispatches nothing.
void ConvolutionImpl::exec_preprocess(const TensorLayout& src_layout, const TensorRef& filter,
                                      const TensorLayout& dst_layout,
                                      PreprocessedFilter* preprocessed_filter,
                                      const Workspace& workspace) {
    // Source and destination have no data at this stage. They carry null pointers and serve for
    // their layouts, so preprocessing kernels can rely on the filter pointer but not on these two.
    TensorRef src(nullptr, src_layout), dst(nullptr, dst_layout);
    ConvKernParam p = make_kern_param(src, filter, dst, preprocessed_filter, workspace);
    AlgoBase* algo = get_runnable_algorithm(p, MultiAlgoOpr::kUnlimitedWorkspace);
    if (!algo || algo->get_preprocess_workspace(p) > workspace.size) return;
    exec_preprocess_with_kerns(p, algo);
}

// The preprocessed filter is passed on because it is part of the size parameter, so the answer is
// for the same problem that exec will describe when given the same pointer.
size_t ConvolutionImpl::get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                               const TensorLayout& dst,
                                               const PreprocessedFilter* preprocessed_filter) {
    ConvKernSizeParam p = make_size_param(src, filter, dst, preprocessed_filter);
    AlgoBase* algo = get_runnable_algorithm(p, MultiAlgoOpr::kUnlimitedWorkspace);
    return algo ? algo->get_workspace(p) : 0;
}

std::vector<TensorLayout> ConvolutionImpl::deduce_preprocessed_filter_layout(
        const TensorLayout& src, const TensorLayout& filter, const TensorLayout& dst) {
    // Null, since the layouts asked for here are what a caller needs before a preprocessed filter
    // can exist.
    ConvKernSizeParam p = make_size_param(src, filter, dst, nullptr);
    AlgoBase* algo = get_runnable_algorithm(p, MultiAlgoOpr::kUnlimitedWorkspace);
    return algo ? algo->deduce_preprocessed_filter_layout(p) : std::vector<TensorLayout>{};
}

size_t ConvolutionImpl::get_preprocess_workspace_in_bytes(const TensorLayout& src,
                                                          const TensorLayout& filter,
                                                          const TensorLayout& dst) {
    ConvKernSizeParam p = make_size_param(src, filter, dst, nullptr);
    AlgoBase* algo = get_runnable_algorithm(p, MultiAlgoOpr::kUnlimitedWorkspace);
    return algo ? algo->get_preprocess_workspace(p) : 0;
}

// Resolves a descriptor by the handle type recorded in it. An invalid descriptor gives null; an
// unknown one fails the assertion or throws, so a forced policy does not silently turn into
// another algorithm.
Algorithm* ConvolutionImpl::get_algorithm_from_desc(const AlgorithmId& desc) {
    if (!desc.valid()) return nullptr;
    switch (static_cast<HandleType>(desc.handle_type)) {
        case HandleType::NAIVE: {
            Algorithm* algo = naive_default_algo();
            dnn_assert(algo->info().desc == desc);
            return algo;
        }
        case HandleType::FALLBACK: {
            const auto& map = algo_pack().all_algos_map();
            dnn_assert(map.find(desc) != map.end());
            return map.find(desc)->second;
        }
        default:
            dnn_throw("Unknown handle type");
    }
}

// Layouts are indexed source, filter, destination. The naive default algorithm stands in when
// nothing in the set is usable, so the list has at least one entry.
std::vector<Algorithm*> ConvolutionImpl::get_all_algorithms(const Layouts& layouts) {
    ConvKernSizeParam p = make_size_param(layouts[0], layouts[1], layouts[2], nullptr);
    std::vector<Algorithm*> ret;
    for (AlgoBase* algo : get_all_algorithms_with_size_param(p)) ret.push_back(algo);
    if (ret.empty()) ret.push_back(naive_default_algo());
    return ret;
}

Algorithm* ConvolutionImpl::get_algorithm_heuristic(const Layouts& layouts,
                                                    size_t workspace_limit_in_bytes,
                                                    AlgorithmAttribute positive,
                                                    AlgorithmAttribute negative) {
    ConvKernSizeParam p = make_size_param(layouts[0], layouts[1], layouts[2], nullptr);
    if (AlgoBase* algo = get_algorithm_heuristic_with_size_param(p, workspace_limit_in_bytes,
                                                                 positive, negative))
        return algo;
    // The default algorithm did not pass through attribute_fits, so the requested attributes are
    // checked against it here before it is returned.
    Algorithm::check_attribute(naive_default_algo(), positive, negative);
    return naive_default_algo();
}

std::vector<ConvolutionImpl::AlgoBase*> ConvolutionImpl::get_all_algorithms_with_size_param(
        const ConvKernSizeParam& param) {
    // Two lists keep the pack's order inside each group. With A, B, C usable and B alone
    // preferred, the result is B, A, C.
    std::vector<AlgoBase*> preferred, others;
    for (AlgoBase* algo : algo_list()) {
        if (!algo->usable(param, AlgoSelectionStrategy::FULL_RUN)) continue;
        (algo->is_preferred(param) ? preferred : others).push_back(algo);
    }
    preferred.insert(preferred.end(), others.begin(), others.end());
    return preferred;
}

// Walks the categories in the order the conv-bias operator gives for this problem, and the whole
// pack within each. The first preferred match in a category wins; failing that, its first match. A
// preferred algorithm in a later category therefore loses to an ordinary one in an earlier
// category. Null means that nothing fitted.
ConvolutionImpl::AlgoBase* ConvolutionImpl::get_algorithm_heuristic_with_size_param(
        const ConvKernSizeParam& param, size_t workspace_limit_in_bytes,
        AlgorithmAttribute positive, AlgorithmAttribute negative) {
    uint32_t data_type = problem_data_type(param);
    std::vector<uint32_t> order =
            conv_bias_source()->get_algo_category_order(make_conv_bias_size_param(param));
    for (uint32_t category : order) {
        AlgoBase* first = nullptr;
        for (AlgoBase* algo : algo_list()) {
            AlgoDataTypeCategory t = algo->get_algo_type();
            // The type is a mask. A Float32 problem has bit 1, so a mask of 0x1c is skipped, while
            // an Int8 problem with bit 4 passes it.
            if (!(t.data_type & data_type) || t.algo_category != category) continue;
            // usable comes before get_workspace, so an algorithm is not asked for the workspace of
            // a problem it has refused.
            if (!attribute_fits(algo, positive, negative) ||
                !algo->usable(param, AlgoSelectionStrategy::HEURISTIC) ||
                algo->get_workspace(param) > workspace_limit_in_bytes)
                continue;
            if (algo->is_preferred(param)) return algo;
            // Remembered rather than returned, as a preferred algorithm may still follow in this
            // category.
            if (!first) first = algo;
        }
        if (first) return first;
    }
    return nullptr;
}

// The records are built here, on the calling thread; the kernels inside them run through the
// dispatcher.
void ConvolutionImpl::exec_with_kerns(const ConvKernParam& param, AlgoBase* algo) {
    dispatch_kerns(param, algo->dispatch_kern(param));
}

void ConvolutionImpl::exec_preprocess_with_kerns(const ConvKernParam& param, AlgoBase* algo) {
    dispatch_kerns(param, algo->dispatch_preprocess_kern(param));
}

// Hands the records to the dispatcher in list order, each as one multi-threaded task over its
// whole index range.
void ConvolutionImpl::dispatch_kerns(const ConvKernParam& param,
                                     const std::vector<ConvKernRecord>& kerns) {
    // The unchecked cast relies on make_size_param, which builds the parameter in exec and
    // exec_preprocess and has already verified the handle type.
    CpuDispatcher* dispatcher = static_cast<CpuHandle*>(handle())->dispatcher();
    for (const ConvKernRecord& rec : kerns) {
        dnn_assert(param.filter_meta.format == Param::Format::NCHW ||
                           param.filter_meta.format == Param::Format::NHWC ||
                           param.filter_meta.format == Param::Format::NCHW88 ||
                           param.filter_meta.format == Param::Format::NCHW44 ||
                           param.filter_meta.format == Param::Format::NCHW44_DOT,
                   "invalid conv format");
        // copies: a compute node's dispatcher may run the task later
        ConvKern kern = rec.kern;
        CpuIndexRange range = rec.range;
        auto task = [param, kern, range](size_t index, size_t thread_id) {
            ConvKernIndex idx;
            idx.thread_id = thread_id;
            // The dispatcher counts tasks with one flat index; position() turns it into the
            // multi-dimensional index that kernels expect.
            idx.ndrange_id = range.position(index);
            kern(param, idx, range);
        };
        dispatcher->dispatch(CpuDispatcher::MultiThreadingTask(std::move(task)),
                             range.total_size());
    }
}

// Each creation gets its own ConvolutionImpl with its own selection cache, while the algorithm
// pack behind them is shared.
void register_convolution_creator() {
    register_creator(OprKind::Convolution, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ConvolutionImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
