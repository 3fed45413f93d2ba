// Algorithms of the portable convolution: the conv-bias wrappers and the two
// algorithms of its own.
#include "fallback_convolution_algos.h"

#include "dnn/errors.h"
#include "dnn/workspace_layout.h"
#include "helper.h"

namespace dnn {
namespace fallback {

namespace {

using conv_detail::Format;
using conv_detail::is_enumv;

// Wrapper workspace: the inner need rounded up to 512 plus 512 for aligning
// the base; 0 stays 0.
WorkspaceLayout wrapper_workspace(void* base, size_t inner) {
    // With a null base this serves to compute a size, with a real one to find the aligned address.
    // An inner need of 1000 becomes 1024 + 512 = 1536 bytes.
    return WorkspaceLayout(base, WorkspaceLayout::SizeList{inner}, 512);
}

// For the float types the source alone decides. The integer cases need matching source and filter:
// Int8 with Int8 goes to Int16 or Int32, and the two 8-bit quantized pairs go to QuantizedS32.
bool naive_dtype_supported(const ConvKernSizeParam& p) {
    DType src = p.src_type, flt = p.filter_type, dst = p.dst_type;
    if (is_enumv(src, DTypeEnum::Float32) || is_enumv(src, DTypeEnum::Float16) ||
        is_enumv(src, DTypeEnum::BFloat16))
        return true;
    if (is_enumv(src, DTypeEnum::Int8) && is_enumv(flt, DTypeEnum::Int8))
        return is_enumv(dst, DTypeEnum::Int16) || is_enumv(dst, DTypeEnum::Int32);
    if (is_enumv(src, DTypeEnum::QuantizedS8) && is_enumv(flt, DTypeEnum::QuantizedS8))
        return is_enumv(dst, DTypeEnum::QuantizedS32);
    if (is_enumv(src, DTypeEnum::Quantized8Asymm) && is_enumv(flt, DTypeEnum::Quantized8Asymm))
        return is_enumv(dst, DTypeEnum::QuantizedS32);
    return false;
}

// The noreturn mark lets functions with a return type end in this call without a return statement.
[[noreturn]] void not_built(const char* name) {
    dnn_throw(ssprintf("Convolution: kernels of algorithm %s are not built in this system", name));
}

}  // namespace

ConvolutionImpl::AlgoConvDefault::AlgoConvDefault(ConvBiasAlgoBase* algorithm)
        : AlgoBase(HandleType::FALLBACK), m_algorithm(algorithm) {
    dnn_assert(algorithm, "Impossible: internal error.");
    // The prefix keeps the wrapper's name distinct from the inner algorithm's, and the string is a
    // member so that the pointer returned by name() stays valid as long as the wrapper does.
    m_name = ssprintf("CONVOLUTION_DEFAULT_%s", algorithm->name());
}

bool ConvolutionImpl::AlgoConvDefault::usable(const ConvKernSizeParam& param,
                                              AlgoSelectionStrategy kind) const {
    return m_algorithm->usable(make_conv_bias_size_param(param), kind);
}

// Must agree with dispatch_kern: both wrap the same inner size with the same helper, so the
// aligned block found at run time lies within the bytes reported here.
size_t ConvolutionImpl::AlgoConvDefault::get_workspace(const ConvKernSizeParam& param) const {
    size_t inner = m_algorithm->get_workspace(make_conv_bias_size_param(param));
    return wrapper_workspace(nullptr, inner).total_size_in_bytes();
}

// Translates each conv-bias record into a convolution record with the same index range. Sizes are
// fixed now and captured by value, because the kernel may run after this call has returned;
// pointers are taken from the parameter given at run time.
std::vector<ConvolutionImpl::ConvKernRecord> ConvolutionImpl::AlgoConvDefault::dispatch_kern(
        const ConvKernSizeParam& param) const {
    ConvBiasSizeParam bias_param = make_conv_bias_size_param(param);
    // Computed once and captured, so the running kernels need not query the algorithm again.
    size_t inner_workspace = m_algorithm->get_workspace(bias_param);
    std::vector<ConvKernRecord> ret;
    for (const ConvBiasKernRecord& rec : m_algorithm->dispatch_kerns(bias_param)) {
        ConvBiasKern inner = rec.kern;
        auto kern = [bias_param, inner_workspace, inner](const ConvKernParam& p,
                                                         const ConvKernIndex& index,
                                                         const CpuIndexRange& range) {
            // Built anew in each call, so threads running the same record do not share a mutable
            // parameter.
            ConvBiasKernParam bp;
            static_cast<ConvBiasSizeParam&>(bp) = bias_param;
            bp.src_ptr = p.src_ptr;
            bp.filter_ptr = p.filter_ptr;
            bp.dst_ptr = p.dst_ptr;
            // the wrapper's extra 512 bytes align the inner workspace
            void* ws = inner_workspace
                               ? wrapper_workspace(p.workspace.raw_ptr, inner_workspace).get(0)
                               : p.workspace.raw_ptr;
            // The inner kernel sees the size it asked for, not the padded one. With a need of 0
            // the raw pointer goes through unchanged, paired with size 0.
            bp.workspace = Workspace(ws, inner_workspace);
            inner(bp, index, range);
        };
        ret.push_back({kern, rec.range});
    }
    return ret;
}

std::vector<ConvolutionImpl::ConvKernRecord>
ConvolutionImpl::AlgoConvDefault::dispatch_preprocess_kern(const ConvKernSizeParam&) const {
    not_built(name());
}

std::vector<TensorLayout> ConvolutionImpl::AlgoConvDefault::deduce_preprocessed_filter_layout(
        const ConvKernSizeParam&) const {
    // weight preprocessing is not built for the wrappers: no preprocessed
    // filter, so callers never ask for the preprocessing kernels
    return {};
}

size_t ConvolutionImpl::AlgoConvDefault::get_preprocess_workspace(
        const ConvKernSizeParam& param) const {
    // Forwarded as it is, without the padding that get_workspace adds.
    return m_algorithm->get_preprocess_workspace(make_conv_bias_size_param(param));
}

bool ConvolutionImpl::AlgoConvDefault::is_preferred(const ConvKernSizeParam& param) const {
    return m_algorithm->is_preferred(make_conv_bias_size_param(param));
}

// Produces no records: it throws while they are being requested, before anything reaches the
// dispatcher.
std::vector<ConvolutionImpl::ConvKernRecord> UnbuiltConvAlgo::dispatch_kern(
        const ConvKernSizeParam&) const {
    not_built(name());
}

std::vector<ConvolutionImpl::ConvKernRecord> UnbuiltConvAlgo::dispatch_preprocess_kern(
        const ConvKernSizeParam&) const {
    not_built(name());
}

// Limited to undilated two-dimensional NCHW with source, filter and destination all Float32. The
// strategy makes no difference to the answer.
bool ConvolutionImpl::AlgoFallback::usable(const ConvKernSizeParam& param,
                                           AlgoSelectionStrategy) const {
    const ConvFilterMeta& fm = param.filter_meta;
    return fm.format == Format::NCHW && is_enumv(param.src_type, DTypeEnum::Float32) &&
           is_enumv(param.filter_type, DTypeEnum::Float32) &&
           is_enumv(param.dst_type, DTypeEnum::Float32) && fm.spatial_ndim == 2 &&
           fm.dilation[0] == 1 && fm.dilation[1] == 1;
}

// Accepts more than the heuristic will use it for. Float32 passes here, but its data-type bit 1 is
// not in this algorithm's 0x1c mask, so for floats it turns up in get_all_algorithms rather than
// in the heuristic's choice.
bool ConvolutionImpl::AlgoNaive::usable(const ConvKernSizeParam& param,
                                        AlgoSelectionStrategy) const {
    Format f = param.filter_meta.format;
    return (f == Format::NCHW || f == Format::NHWC) && naive_dtype_supported(param);
}

std::vector<ConvolutionImpl::ConvKernRecord> ConvolutionImpl::AlgoNaive::dispatch_kern(
        const ConvKernSizeParam& param) const {
    // Checked first so that an unsupported dtype is reported as such instead of as an unbuilt
    // kernel.
    if (!naive_dtype_supported(param)) dnn_throw("unknown convolution data type");
    not_built(name());
}

}  // namespace fallback
}  // namespace dnn
