// The AArch64 conv-bias set: ARMV8F32STRD2 and the quantized im2col
// algorithms' identity, usable test, preference, workspace layout and
// kernel record (the task is in im2col_gemm.cpp).
#include "aarch64/conv_bias.h"

#include <limits>
#include <unordered_map>

#include "arm_common/cpu_features.h"
#include "arm_common/f32_direct_conv.h"
#include "im2col_gemm.h"
#include "dnn/conv_bias_holder.h"
#include "dnn/errors.h"
#include "fallback/algo_index.h"
#include "fallback/size_math.h"
#include "dnn/handle.h"

namespace dnn {
namespace aarch64 {

namespace {

using fallback::AlgoSelectionStrategy;
using fallback::BiasMode;
using fallback::ConvBiasKernRecord;
using fallback::ConvBiasSizeParam;

bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

using fallback::size_math::mul;
using fallback::size_math::round_up;
using fallback::size_math::add;

using im2col_gemm::Family;
using im2col_gemm::family_of;
using im2col_gemm::gemm_layout;

// The deepest products whose int32 sums cannot wrap: K x 128^2 < 2^31 for
// int8 codes, K x 255^2 < 2^31 for quint8 codes less their zero points.
constexpr uint64_t kMaxS8Depth = 131071;
constexpr uint64_t kMaxQU8Depth = 33025;

// The conditions whose breach would give wrong bytes rather than an error
// (the dtypes, the bias mode and the nonlinearity fail by themselves): the
// group tasks share one workspace, the layout is read as NCHW without
// dilation; the kernels read int32 bias values in the accumulator's scale (a
// Float32 bias passes the conv-bias checks too), and beyond the depth bound
// the sums could leave int32 and wrap.
bool plain_single_thread(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    return p.nr_threads == 1 && fm.format == param::ConvFormat::NCHW && fm.spatial_ndim == 2 &&
           fm.dilation[0] == 1 && fm.dilation[1] == 1;
}

bool exact_sums(const ConvBiasSizeParam& p, bool qu8) {
    if (p.bias_mode != BiasMode::NO_BIAS && !is(p.bias_type, DTypeEnum::QuantizedS32))
        return false;
    // each factor is checked before the next one can overflow the product
    const ConvFilterMeta& fm = p.filter_meta;
    uint64_t max_depth = qu8 ? kMaxQU8Depth : kMaxS8Depth;
    uint64_t depth = uint64_t(fm.icpg) * fm.window[0];
    return depth <= max_depth && depth * fm.window[1] <= max_depth;
}

}  // namespace

// ---- ARMV8F32STRD2 ----

bool ConvBiasImpl::AlgoArmv8F32DirectStride2::usable(const ConvBiasSizeParam& p,
                                                     AlgoSelectionStrategy) const {
    return arm_common::f32_direct_conv_usable(p, 2);
}

size_t ConvBiasImpl::AlgoArmv8F32DirectStride2::get_workspace(const ConvBiasSizeParam& p) const {
    return arm_common::f32_direct_conv_workspace_layout(p, p.filter_meta.group >= p.nr_threads)
            .total_size_in_bytes();
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoArmv8F32DirectStride2::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    arm_common::F32DirectKern kern = nullptr;
    switch (p.filter_meta.window[0]) {
        case 2: kern = f32_stride2_conv_2x2; break;
        case 3: kern = f32_stride2_conv_3x3; break;
        case 5: kern = f32_stride2_conv_5x5; break;
        case 7: kern = f32_stride2_conv_7x7; break;
        default: dnn_assert_expr("0", false);
    }
    return arm_common::f32_direct_conv_dispatch(p, kern);
}

// ---- S8MATMUL, QU8MATMUL ----

bool ConvBiasImpl::AlgoIm2colGemm::shape_usable(const ConvBiasSizeParam& p) const {
    DTypeEnum want = m_qu8 ? DTypeEnum::Quantized8Asymm : DTypeEnum::QuantizedS8;
    uint32_t mode = fallback::nonline_of(p);
    return is(p.src_type, want) && is(p.dst_type, want) && plain_single_thread(p) &&
           p.bias_mode != BiasMode::FULL && (mode == 0 || mode == 1 || mode == 3);
}

bool ConvBiasImpl::AlgoIm2colGemm::is_preferred(const ConvBiasSizeParam& p) const {
    static ConvBiasOprHolder holder;
    auto* opr = dynamic_cast<fallback::ConvBiasImpl*>(holder.get_opr(param::ConvBias()));
    dnn_assert(opr, "the CPU conv-bias does not derive from the portable one");
    return opr->prefers_quantized_matmul(p);
}

WorkspaceLayout ConvBiasImpl::AlgoIm2colGemm::get_workspace_layout(
        const ConvBiasSizeParam& p) const {
    return get_workspace_layout(p, arm_common::has_dot_product());
}

WorkspaceLayout ConvBiasImpl::AlgoIm2colGemm::get_workspace_layout(const ConvBiasSizeParam& p,
                                                                   bool dot) const {
    const ConvFilterMeta& fm = p.filter_meta;
    size_t M = fm.ocpg, N = mul(p.oh, p.ow), K = mul(mul(fm.icpg, fm.window[0]), fm.window[1]);
    size_t ihp = p.ih + 2 * size_t(fm.pad[0]), iwp = p.iw + 2 * size_t(fm.pad[1]);
    bool direct = fm.window[0] == 1 && fm.window[1] == 1 && fm.stride[0] == 1 &&
                  fm.stride[1] == 1 && fm.pad[0] == 0 && fm.pad[1] == 0;
    size_t padded = direct ? 0 : add(mul(mul(fm.icpg, ihp), iwp), 16);
    size_t unfolded = direct ? 0 : add(mul(K, N), 16);
    Family f = family_of(m_qu8, dot);
    size_t Mp = round_up(M, f.kernel_h), Np = round_up(N, f.kernel_w), Kp = round_up(K, f.unroll_k);
    uint32_t mode = fallback::nonline_of(p);
    dnn_assert_expr("0", p.bias_mode != BiasMode::FULL && (mode == 0 || mode == 1 || mode == 3));
    if (!m_qu8 && dot)
        dnn_assert_expr("block_m % KERNEL_H == 0 && block_n % KERNEL_W == 0 && block_k % "
                        "UNROLL_K == 0",
                        Mp % 8 == 0 && Np % 12 == 0 && Kp % 4 == 0,
                        "L2 blocking size(%zu, %zu, %zu) should be multiply of L1 blocking(%zu, "
                        "%zu, %zu)",
                        Mp, Np, Kp, size_t(8), size_t(12), size_t(4));
    WorkspaceLayout gemm = gemm_layout(Mp, Np, Kp, f.tile_bytes);
    return WorkspaceLayout(nullptr, {padded, unfolded, gemm.total_size_in_bytes()}, 512);
}

size_t ConvBiasImpl::AlgoIm2colGemm::get_workspace(const ConvBiasSizeParam& p) const {
    return get_workspace_layout(p).total_size_in_bytes();
}

bool ConvBiasImpl::AlgoIm2colGemm::usable(const ConvBiasSizeParam& p,
                                          AlgoSelectionStrategy) const {
    return shape_usable(p) && exact_sums(p, m_qu8);
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoIm2colGemm::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    // an algorithm named by the execution policy skips usable; these would
    // give wrong bytes instead of an error
    dnn_assert(plain_single_thread(p) && exact_sums(p, m_qu8),
               "%s runs NCHW on one thread, without dilation, with a QuantizedS32 bias or none "
               "and K of at most %u",
               name(), unsigned(m_qu8 ? kMaxQU8Depth : kMaxS8Depth));
    auto kern = [this](const fallback::ConvBiasKernParam& args, const fallback::ConvKernIndex& index,
                       const CpuIndexRange&) { run_group(args, index); };
    return {{kern, CpuIndexRange{p.filter_meta.group, 1, 1}}};
}

// ---- the set ----

class ConvBiasImpl::AlgorithmSet {
public:
    AlgorithmSet() : m_s8(false), m_qu8(true) {
        m_all = {&m_qu8, &m_s8, &m_f32};
        for (AlgoBase* a : {static_cast<AlgoBase*>(&m_f32), static_cast<AlgoBase*>(&m_qu8),
                            static_cast<AlgoBase*>(&m_s8)})
            m_map.emplace(a->info().desc, a);
    }
    const AlgoSet& all() const { return m_all; }
    const fallback::AlgoIndex<AlgoBase>& all_algos_map() const {
        return m_map;
    }

private:
    AlgoArmv8F32DirectStride2 m_f32;
    AlgoIm2colGemm m_s8, m_qu8;
    AlgoSet m_all;
    fallback::AlgoIndex<AlgoBase> m_map;
};

namespace {
ConvBiasImpl::AlgorithmSet& algo_pack() {
    static ConvBiasImpl::AlgorithmSet pack;
    return pack;
}
}  // namespace

const ConvBiasImpl::AlgoSet& ConvBiasImpl::aarch64_algorithms() { return algo_pack().all(); }

ConvBiasImpl::AlgoSet ConvBiasImpl::list_algorithms() const {
    AlgoSet ret = algo_pack().all();
    AlgoSet neon = arm_common::ConvBiasImpl::list_algorithms();
    ret.insert(ret.end(), neon.begin(), neon.end());
    return ret;
}

Algorithm* ConvBiasImpl::find_algorithm_by_id(const AlgorithmId& desc) {
    return fallback::algo_of_desc(algo_pack().all_algos_map(), desc);
}

Algorithm* ConvBiasImpl::find_algorithm_of_level(const AlgorithmId& desc) {
    if (static_cast<HandleType>(desc.handle_type) == HandleType::AARCH64)
        return find_algorithm_by_id(desc);
    return arm_common::ConvBiasImpl::find_algorithm_of_level(desc);
}

void register_conv_bias_creator() {
    register_creator(OprKind::ConvBias, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ConvBiasImpl>(handle);
    });
}

}  // namespace aarch64
}  // namespace dnn
