// The NEON conv-bias set, its list, lookup, category order and quantized
// matrix-multiply preference.
#include "arm_common/conv_bias.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "arm_common/cpu_features.h"
#include "algo_common.h"
#include "int8_inert.h"
#include "arm_common/f32_direct_conv.h"
#include "dnn/errors.h"
#include "fallback/algo_index.h"
#include "dnn/handle.h"

namespace dnn {
namespace arm_common {

// These kernels are defined in other translation units; the two dispatch_kerns methods for stride
// 1 and 2 assign them to an F32DirectKern, so each signature must stay identical to that pointer
// type.
void f32_stride1_conv_2x2(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);
void f32_stride1_conv_3x3(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);
void f32_stride1_conv_5x5(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);
void f32_stride1_conv_7x7(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);
void f32_stride2_conv_2x2(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);
void f32_stride2_conv_3x3(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);
void f32_stride2_conv_5x5(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);
void f32_stride2_conv_7x7(const float*, const float*, float*, size_t, size_t, size_t, size_t,
                          size_t);

namespace {

using fallback::AlgoSelectionStrategy;
using fallback::BiasMode;
using fallback::ConvAlgoCategory;
using fallback::ConvBiasKernRecord;
using fallback::ConvBiasSizeParam;
using Format = param::ConvFormat;
using Attr = AlgorithmAttribute;

using namespace algo_common;

// Channel-size rules of the 8-bit direct convolutions, per group.
bool stride1_sizes(const ConvFilterMeta& fm) {
    // Sizes are per group. A 2x2 window passes when either side is small: ic 16 with oc 10 passes,
    // ic 16 with oc 12 does not. Larger windows need oc of at most 16, or up to 32 when ic is at
    // most 4, so ic 4 with oc 32 passes and ic 8 with oc 32 fails.
    uint32_t ic = fm.icpg, oc = fm.ocpg;
    if (fm.window[0] == 2) return oc <= 10 || ic <= 8;
    return oc <= 16 || (oc <= 32 && ic <= 4);
}
// The last return serves the 7x7 window, because both callers test square_2357 through their
// common predicate before they get here. For 3x3, ic 8 with oc 12 passes and ic 9 with oc 12
// fails; for 5x5, oc 16 passes only with a single input channel.
bool stride2_sizes(const ConvFilterMeta& fm) {
    uint32_t ic = fm.icpg, oc = fm.ocpg, f = fm.window[0];
    if (f == 2 || f == 3) return ic == 1 || oc <= 8 || (ic <= 8 && oc <= 12);
    if (f == 5) return oc <= 12 || (ic == 1 && oc <= 16);
    return oc <= 16;
}

// Holds the stride-independent half of the signed 8-bit tests; s8_stride1 and s8_stride2 add the
// stride and the channel sizes.
bool s8_common(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    // Two families are taken: plain Int8 into Int32, and QuantizedS8 into either QuantizedS32 or
    // QuantizedS8. The two never mix, so an Int8 source with a QuantizedS8 destination fails. The
    // local name hides the types() helper within this function.
    bool types = (is(p.src_type, DTypeEnum::Int8) && is(p.filter_type, DTypeEnum::Int8) &&
                  is(p.dst_type, DTypeEnum::Int32)) ||
                 (is(p.src_type, DTypeEnum::QuantizedS8) &&
                  is(p.filter_type, DTypeEnum::QuantizedS8) &&
                  (is(p.dst_type, DTypeEnum::QuantizedS32) ||
                   is(p.dst_type, DTypeEnum::QuantizedS8)));
    // An absent bias type passes. A QuantizedS8 source needs a QuantizedS32 bias even when the
    // destination is QuantizedS8; for an Int8 source the bias must equal the destination, which
    // the type test narrows to Int32.
    bool bias_ok = !p.bias_type.valid() ||
                   (is(p.src_type, DTypeEnum::QuantizedS8)
                            ? is(p.bias_type, DTypeEnum::QuantizedS32)
                            : p.dst_type.valid() && p.bias_type.enumv() == p.dst_type.enumv());
    return types && nchw_plain(fm) && square_2357(fm) && bias_ok &&
           p.bias_mode != BiasMode::FULL;
}
bool s8_stride1(const ConvBiasSizeParam& p) {
    return s8_common(p) && strides(p.filter_meta, 1) && stride1_sizes(p.filter_meta);
}
bool s8_stride2(const ConvBiasSizeParam& p) {
    return s8_common(p) && strides(p.filter_meta, 2) && stride2_sizes(p.filter_meta);
}
// The dot-product variants accept the same calls as the plain ones, provided that the CPU has the
// instructions; that check comes first, so without them the parameters are not examined.
bool dot_s8_stride1(const ConvBiasSizeParam& p) { return has_dot_product() && s8_stride1(p); }
bool dot_s8_stride2(const ConvBiasSizeParam& p) { return has_dot_product() && s8_stride2(p); }

// The bias type is compulsory here: is() returns false for an invalid DType, so a call without a
// bias type is refused, whereas s8_common lets it through.
bool qu8_common(const ConvBiasSizeParam& p) {
    return is(p.src_type, DTypeEnum::Quantized8Asymm) &&
           is(p.filter_type, DTypeEnum::Quantized8Asymm) &&
           (is(p.dst_type, DTypeEnum::Quantized8Asymm) ||
            is(p.dst_type, DTypeEnum::QuantizedS32)) &&
           is(p.bias_type, DTypeEnum::QuantizedS32) && p.filter_meta.format == Format::NCHW &&
           !p.filter_meta.flip && square_2357(p.filter_meta) && p.bias_mode != BiasMode::FULL;
}
bool qu8_stride1(const ConvBiasSizeParam& p) {
    return qu8_common(p) && strides(p.filter_meta, 1) && stride1_sizes(p.filter_meta);
}
bool qu8_stride2(const ConvBiasSizeParam& p) {
    return qu8_common(p) && strides(p.filter_meta, 2) && stride2_sizes(p.filter_meta);
}
bool dot_qu8_stride1(const ConvBiasSizeParam& p) { return has_dot_product() && qu8_stride1(p); }
bool dot_qu8_stride2(const ConvBiasSizeParam& p) { return has_dot_product() && qu8_stride2(p); }

bool f32_types(const ConvBiasSizeParam& p) {
    return types(p, DTypeEnum::Float32, DTypeEnum::Float32, DTypeEnum::Float32);
}
// Takes plain NCHW input of up to 3 channels into NCHW44 output. With one group and a 3x3 window,
// 3 to 32 channels passes, while 3 to 30 fails because the output must be a multiple of 4. Other
// nonlinearities than the fused ones are refused here.
bool f32_nchw_nchw44(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    return f32_types(p) && nchw44_plain(fm) && square_2357(fm) && strides_1_or_2(fm) &&
           first_layer(fm) && p.bias_mode != BiasMode::FULL && fused_nonline(p);
}
// With one input and one output channel per group, the group count is the channel count, so it is
// the group count that must divide by 4: 32 groups pass, 30 do not. 7x7 windows are not accepted,
// unlike in the two other float32 NCHW44 tests.
bool f32_channel_wise_nchw44(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    uint32_t f = fm.window[0];
    return f32_types(p) && nchw44_plain(fm) && fm.window[1] == f && (f == 2 || f == 3 || f == 5) &&
           strides_1_or_2(fm) && fm.icpg == 1 && fm.ocpg == 1 && fm.group % 4 == 0;
}
// Needs at least 4 channels per group on both sides, in multiples of 4. It can therefore never
// overlap f32_nchw_nchw44, which takes at most 3 input channels.
bool f32_nchw44_direct(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    return f32_types(p) && nchw44_plain(fm) && square_2357(fm) && strides_1_or_2(fm) &&
           fm.icpg >= 4 && fm.ocpg >= 4 && fm.icpg % 4 == 0 && fm.ocpg % 4 == 0;
}

// Distinct single-bit values that label the data type of a table entry or a Winograd class; kF32
// is also the query passed to choose_algo_kind in build_winograd.
constexpr uint32_t kF32 = 1, kS8 = 4, kQU8 = 8, kS816 = 16;

// List order. The unnamed entries (I8816DIRECT, I8816STRD2, the three
// float32 NCHW44 algorithms, F32STRD1, F32STRD2, F32DIRECT) are the ones
// with kernels; null tests belong to algorithms whose tests this build does
// not carry.
const ConvBiasImpl::AlgoDirectInert::Identity kDirect[] = {
        {"ARMDOTS8STRD1", 283, kS8, false, dot_s8_stride1},
        {"ARMDOTS8STRD2", 284, kS8, false, dot_s8_stride2},
        {"ARMDOTU8STRD1", 297, kQU8, false, dot_qu8_stride1},
        {"ARMDOTU8STRD2", 298, kQU8, false, dot_qu8_stride2},
        {"ARMDOTS8DIRECT_NCHW44", 285, kS8, true, int8_inert::dot_nchw44},
        {"ARMDOTS8_NCHW_NCHW44", 282, kS8, false, int8_inert::dot_first_conv, nullptr,
         int8_inert::dot_first_conv_kernels},
        {"QU8STRD2", 296, kQU8, false, qu8_stride2},
        {"QU8STRD1", 295, kQU8, false, qu8_stride1},
        {"S8STRD2", 277, kS8, false, s8_stride2},
        {"S8_NCHW44_DIRECT", 278, kS8, false, int8_inert::nchw44_dense, nullptr,
         int8_inert::nchw44_dense_kernels},
        {"S8x8x16_NCHW44_DIRECT", 290, kS816, false, int8_inert::nchw44_8x8x16,
         int8_inert::nchw44_8x8x16_workspace, int8_inert::nchw44_8x8x16_kernels},
        {"S8_CONV_NCHW_NCHW44", 279, kS8, false, int8_inert::first_conv, nullptr,
         int8_inert::first_conv_kernels},
        {"S8STRD1", 276, kS8, false, s8_stride1},
        {"S8x8x16_CHAN_WISE_STRD1_STRD2_NCHW44", 293, kS816, false, int8_inert::chanwise_8x8x16},
        {"S8_CHAN_WISE_STRD1_NCHW44", 280, kS8, false, int8_inert::chanwise_stride1},
        {"S8_CHAN_WISE_STRD2_NCHW44", 281, kS8, false, int8_inert::chanwise_stride2},
        {nullptr, 289, kS816, false, nullptr},  // I8816DIRECT
        {"I8816STRD2F2", 292, kS816, false, int8_inert::stride2_2x2_8x8x16},
        {nullptr, 291, kS816, false, nullptr},  // I8816STRD2
        {"I8816_CONV_NCHW_NCHW44", 294, kS816, false, int8_inert::first_conv_8x8x16, nullptr,
         int8_inert::first_conv_8x8x16_kernels},
        {nullptr, 274, kF32, false, nullptr},  // F32_CONV_NCHW_NCHW44
        {nullptr, 275, kF32, false, nullptr},  // F32_CHANNEL_WISE_NCHW44
        {nullptr, 273, kF32, false, nullptr},  // F32_CONV_NCHW44_DIRECT
        {nullptr, 271, kF32, false, nullptr},  // F32STRD1
        {nullptr, 272, kF32, false, nullptr},  // F32STRD2
        {nullptr, 270, kF32, false, nullptr},  // F32DIRECT
};

// Winograd classes over the packed MK4 and MK8 formats carry kRep; those over the DEFAULT format
// carry kRepNaive.
constexpr Attr kRep = Attr::REPRODUCIBLE;
constexpr Attr kRepNaive = Attr::REPRODUCIBLE | Attr::NAIVE;
using Winograd = ConvBiasImpl::AlgoWinograd;
const char* const kWinograd = "WINOGRAD";
const char* const kWinogradNchw44 = "WINOGRAD_NCHW44";

// The process-wide matrix multiply whose algorithms the Winograd classes
// name; the handle outlives the operator.
fallback::MatrixMulImpl* matrix_mul_operator() {
    // The mutex guards the lazy construction below. Declaration order matters: statics are
    // destroyed in reverse, so opr goes before the handle it was created from.
    static std::mutex mutex;
    static std::shared_ptr<Handle> handle;
    static std::unique_ptr<MatrixMul> opr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!opr) {
        handle = inplace_cpu_handle(0);
        if (handle->type() != HandleType::AARCH64) dnn_throw("bad handle type");
        std::unique_ptr<MatrixMul> made = handle->create_operator<MatrixMul>();
        // One operator is shared by the whole process, so it has to declare itself thread-safe.
        dnn_assert_expr("opr->is_thread_safe()", made->is_thread_safe());
        // Stored only after the checks have passed. If one of them throws, opr stays null and the
        // next call starts the construction again.
        opr = std::move(made);
    }
    // choose_algo_kind and the algorithm type used by AlgorithmSet belong to the fallback class,
    // hence the downcast and the check on its result.
    auto* impl = dynamic_cast<fallback::MatrixMulImpl*>(opr.get());
    dnn_assert(impl, "the CPU matrix multiply does not derive from the portable one");
    return impl;
}

}  // namespace

// ---- F32STRD1 ----

bool ConvBiasImpl::AlgoF32DirectStride1::usable(const ConvBiasSizeParam& p,
                                                AlgoSelectionStrategy) const {
    // The stride 1 and stride 2 classes share this test, the workspace layout and the dispatcher;
    // they differ in the stride passed here and in their kernels.
    return f32_direct_conv_usable(p, 1);
}

size_t ConvBiasImpl::AlgoF32DirectStride1::get_workspace(const ConvBiasSizeParam& p) const {
    // The flag is true when there are at least as many groups as threads: 8 groups on 4 threads
    // give true, 1 group on 4 threads gives false.
    return f32_direct_conv_workspace_layout(p, p.filter_meta.group >= p.nr_threads)
            .total_size_in_bytes();
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoF32DirectStride1::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    // Only window[0] selects the kernel, so the caller must have established a square window
    // through usable(). A size outside 2, 3, 5 and 7 trips the assertion, so that a null kernel is
    // not handed to the dispatcher.
    F32DirectKern kern = nullptr;
    switch (p.filter_meta.window[0]) {
        case 2: kern = f32_stride1_conv_2x2; break;
        case 3: kern = f32_stride1_conv_3x3; break;
        case 5: kern = f32_stride1_conv_5x5; break;
        case 7: kern = f32_stride1_conv_7x7; break;
        default: dnn_assert_expr("0", false);
    }
    return f32_direct_conv_dispatch(p, kern);
}

// ---- F32_CONV_NCHW44_DIRECT ----

bool ConvBiasImpl::AlgoF32DirectNchw44::usable(const ConvBiasSizeParam& p,
                                               AlgoSelectionStrategy) const {
    // The selection strategy is ignored, so the answer depends on the parameters alone.
    return f32_nchw44_direct(p);
}

// ---- F32_CHANNEL_WISE_NCHW44 ----

bool ConvBiasImpl::AlgoF32ChannelWiseNchw44::usable(const ConvBiasSizeParam& p,
                                                    AlgoSelectionStrategy) const {
    return f32_channel_wise_nchw44(p);
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoF32ChannelWiseNchw44::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    // Repeats the usable test, since the dispatcher relies on its layout and channel rules.
    // HEURISTIC is just a value to fill the argument; usable() does not read it.
    dnn_assert_expr("0", usable(p, AlgoSelectionStrategy::HEURISTIC));
    return f32_channel_wise_nchw44_dispatch(p);
}

// ---- F32_CONV_NCHW_NCHW44 ----

bool ConvBiasImpl::AlgoF32NchwNchw44::usable(const ConvBiasSizeParam& p,
                                             AlgoSelectionStrategy) const {
    return f32_nchw_nchw44(p);
}

size_t ConvBiasImpl::AlgoF32NchwNchw44::get_workspace(const ConvBiasSizeParam& p) const {
    return f32_nchw_nchw44_workspace(p);
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoF32NchwNchw44::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    const ConvFilterMeta& fm = p.filter_meta;
    // Comes before the general assertion so that a wrong stride is reported with its value: stride
    // 3 gives a message naming 3. Only the first axis is read here; the usable test that follows
    // also requires the second to be equal.
    if (fm.stride[0] != 1 && fm.stride[0] != 2)
        dnn_throw(ssprintf("Unsupport stride size %u for the first conv", fm.stride[0]));
    dnn_assert_expr("0", usable(p, AlgoSelectionStrategy::HEURISTIC));
    return f32_nchw_nchw44_dispatch(p);
}

// ---- F32STRD2 ----

bool ConvBiasImpl::AlgoF32DirectStride2::usable(const ConvBiasSizeParam& p,
                                                AlgoSelectionStrategy) const {
    return f32_direct_conv_usable(p, 2);
}

size_t ConvBiasImpl::AlgoF32DirectStride2::get_workspace(const ConvBiasSizeParam& p) const {
    return f32_direct_conv_workspace_layout(p, p.filter_meta.group >= p.nr_threads)
            .total_size_in_bytes();
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoF32DirectStride2::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    // Same selection as for stride 1, with the stride 2 kernels; a new window size needs a case in
    // both switches.
    F32DirectKern kern = nullptr;
    switch (p.filter_meta.window[0]) {
        case 2: kern = f32_stride2_conv_2x2; break;
        case 3: kern = f32_stride2_conv_3x3; break;
        case 5: kern = f32_stride2_conv_5x5; break;
        case 7: kern = f32_stride2_conv_7x7; break;
        default: dnn_assert_expr("0", false);
    }
    return f32_direct_conv_dispatch(p, kern);
}

// ---- algorithms without kernels ----

size_t ConvBiasImpl::AlgoDirectInert::get_workspace(const ConvBiasSizeParam& p) const {
    // The callback is optional. An entry that has one can report its workspace size even though it
    // has no kernels; the others end in not_built, which throws and never returns, so no return
    // statement follows.
    if (m_id.workspace) return m_id.workspace(p);
    not_built("workspace", name());
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoDirectInert::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    // The entry's own checks run first, so an error they raise takes precedence over the general
    // one. This method never returns normally.
    if (m_id.kernel_checks) m_id.kernel_checks(p);
    not_built("kernels", name());
}

// The name joins prefix, matrix multiply, pack size, output block and tile: class 262 with tile 16
// gives "WINOGRAD:", the multiply's name, then ":4:2:16". The multiply is used for its name only
// and no pointer to it is kept here. Classes 267 and 287 give equal names for the same multiply
// and tile, so a name alone does not identify an algorithm.
ConvBiasImpl::AlgoWinograd::AlgoWinograd(const Class& cls, fallback::MatrixMulImpl::AlgoBase* mm,
                                         uint32_t tile)
        : ConvBiasAlgoBase(HandleType::ARM_COMMON), m_class(cls), m_tile(tile) {
    m_name = ssprintf("%s:%s:%u:%u:%u", cls.prefix, mm->name(), cls.pack_size, cls.output_block,
                      tile);
}

std::string ConvBiasImpl::AlgoWinograd::param() const {
    // Writes the tile as four bytes, lowest first, whatever the host byte order: tile 24 becomes
    // 18 00 00 00 in hex. The zero bytes are part of the value, so it must be handled by length
    // and not as a C string.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((m_tile >> (8 * i)) & 0xff);
    return s;
}

size_t ConvBiasImpl::AlgoWinograd::get_workspace(const ConvBiasSizeParam&) const {
    // Winograd algorithms can be listed and looked up, but asking one for its workspace or its
    // kernels throws.
    not_built("workspace", name());
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoWinograd::dispatch_kerns(
        const ConvBiasSizeParam&) const {
    not_built("transforms", name());
}

// ---- the set ----

class ConvBiasImpl::AlgorithmSet {
public:
    // Fills the lists before the index. build_winograd has to run ahead of the second
    // index_by_desc call, which would otherwise see an empty list.
    AlgorithmSet() {
        for (const AlgoDirectInert::Identity& id : kDirect) {
            // An entry without a name stands for one of the member objects, picked by type id. Id
            // 270 has no branch and keeps the initial m_f32_direct; so would any new unnamed id,
            // which is why adding one to the table also needs a branch here.
            if (!id.name) {
                AlgoBase* algo = &m_f32_direct;
                if (id.type_id == 271) algo = &m_f32_stride1;
                if (id.type_id == 272) algo = &m_f32_stride2;
                if (id.type_id == 273) algo = &m_f32_nchw44;
                if (id.type_id == 275) algo = &m_f32_channel_wise;
                if (id.type_id == 274) algo = &m_f32_nchw_nchw44;
                if (id.type_id == 289) algo = &m_i8816_stride1;
                if (id.type_id == 291) algo = &m_i8816_stride2;
                m_direct.push_back(algo);
                continue;
            }
            // The object lives on the heap, so the raw pointer put in m_direct stays valid when
            // m_inert grows.
            m_inert.push_back(std::make_unique<AlgoDirectInert>(id));
            m_direct.push_back(m_inert.back().get());
        }
        build_winograd();
        fallback::index_by_desc(m_map, m_direct);
        fallback::index_by_desc(m_map, m_winograd);
    }
    const AlgoSet& direct() const { return m_direct; }
    const AlgoSet& winograd() const { return m_winograd; }
    const fallback::AlgoIndex<AlgoBase>& all_algos_map() const {
        return m_map;
    }

private:
    // Adds one algorithm for each combination of matrix multiply, tile and class, with the class
    // varying fastest. One multiply with five classes gives 4 x 5 = 20 entries.
    void add_over(uint32_t data_type, param::MatrixMul::Format format,
                  std::initializer_list<Winograd::Class> classes) {
        for (fallback::MatrixMulImpl::AlgoBase* mm :
             matrix_mul_operator()->choose_algo_kind(data_type, format)) {
            // Multiplies whose handle type has a numeric value below 2 are passed over. The test
            // depends on the enumerator values of HandleType, so renumbering them would change the
            // list.
            if (static_cast<int32_t>(mm->handle_type()) < 2) continue;
            // This order is also the list order: the tile 16 variants of a multiply come before
            // those of 8, 24 and 32.
            for (uint32_t tile : {16u, 8u, 24u, 32u})
                for (const Winograd::Class& c : classes) {
                    m_winograd_owned.push_back(std::make_unique<Winograd>(c, mm, tile));
                    m_winograd.push_back(m_winograd_owned.back().get());
                }
        }
    }
    void build_winograd() {
        using F = param::MatrixMul::Format;
        // The first argument selects the matrix multiplies, while the last field of a class is the
        // class's own data type. The two can differ: class 287 is built over float32 multiplies
        // but is labelled kS8.
        add_over(kF32, F::MK4,
                 {{262, kWinograd, 4, 2, kRep, kF32},
                  {264, kWinograd, 4, 6, kRep, kF32},
                  {268, kWinogradNchw44, 4, 6, kRep, kF32},
                  {267, kWinogradNchw44, 4, 2, kRep, kF32},
                  {287, kWinogradNchw44, 4, 2, kRep, kS8}});
        // These classes have pack size 1, to go with the unpacked format, and output blocks of 6,
        // 5 and 4.
        add_over(kF32, F::DEFAULT,
                 {{263, kWinograd, 1, 6, kRepNaive, kF32},
                  {265, kWinograd, 1, 5, kRepNaive, kF32},
                  {266, kWinograd, 1, 4, kRepNaive, kF32}});
        add_over(32, F::MK8,
                 {{286, kWinograd, 8, 2, kRep, kS8}, {288, kWinogradNchw44, 8, 2, kRep, kS8}});
    }

    // m_direct and m_map hold pointers to these members, so the set must stay where it was built;
    // copying or moving it would leave the pointers on the old object.
    AlgoF32DirectStride1 m_f32_stride1;
    AlgoF32DirectStride2 m_f32_stride2;
    AlgoF32Direct m_f32_direct;
    AlgoF32DirectNchw44 m_f32_nchw44;
    AlgoF32ChannelWiseNchw44 m_f32_channel_wise;
    AlgoF32NchwNchw44 m_f32_nchw_nchw44;
    AlgoI8x8x16Direct m_i8816_stride1{1}, m_i8816_stride2{2};
    // These two vectors own the heap-allocated algorithms; the AlgoSet lists and the map below
    // only point to them.
    std::vector<std::unique_ptr<AlgoDirectInert>> m_inert;
    std::vector<std::unique_ptr<Winograd>> m_winograd_owned;
    AlgoSet m_direct, m_winograd;
    fallback::AlgoIndex<AlgoBase> m_map;
};

namespace {
// Built on first use, under the language's guarantee that one thread constructs it while others
// wait. Construction reaches matrix_mul_operator, which can throw; the static then counts as
// uninitialised and the next call tries again.
ConvBiasImpl::AlgorithmSet& algo_pack() {
    static ConvBiasImpl::AlgorithmSet pack;
    return pack;
}
}  // namespace

const ConvBiasImpl::AlgoSet& ConvBiasImpl::direct_algorithms() { return algo_pack().direct(); }
const ConvBiasImpl::AlgoSet& ConvBiasImpl::winograd_algorithms() { return algo_pack().winograd(); }

// The order is NEON direct, portable, then Winograd. The result is a fresh vector, but its
// pointers still refer to algorithms owned elsewhere, so callers must not delete them.
ConvBiasImpl::AlgoSet ConvBiasImpl::list_algorithms() const {
    const AlgorithmSet& pack = algo_pack();
    AlgoSet ret = pack.direct();
    const AlgoSet& portable = portable_algorithms();
    ret.insert(ret.end(), portable.begin(), portable.end());
    ret.insert(ret.end(), pack.winograd().begin(), pack.winograd().end());
    return ret;
}

// Searches only the NEON direct and Winograd algorithms; the portable ones that list_algorithms
// adds are not in this map.
Algorithm* ConvBiasImpl::find_algorithm_by_id(const AlgorithmId& desc) {
    return fallback::algo_of_desc(algo_pack().all_algos_map(), desc);
}

Algorithm* ConvBiasImpl::find_algorithm_of_level(const AlgorithmId& desc) {
    // Descriptions made at the ARM_COMMON level are resolved in this class's map, and those of
    // other levels go to the base class, which this level builds on.
    if (static_cast<HandleType>(desc.handle_type) == HandleType::ARM_COMMON)
        return find_algorithm_by_id(desc);
    return fallback::ConvBiasImpl::find_algorithm_of_level(desc);
}

// Answers true when no 8-bit direct convolution fits. For QuantizedS8 at 3x3, stride 1, 64 to 64
// channels fails stride1_sizes and gives true, while 4 to 32 passes and gives false. The plain
// tests are used and not the dot-product ones, so the answer is the same on CPUs with and without
// those instructions. Destinations other than the three named give false.
bool ConvBiasImpl::prefers_quantized_matmul(const ConvBiasSizeParam& param) const {
    ConvBiasSizeParam p = param;
    p.filter_meta.group = 1;
    if (is(p.dst_type, DTypeEnum::QuantizedS32) || is(p.dst_type, DTypeEnum::QuantizedS8))
        return !(s8_stride1(p) || s8_stride2(p));
    if (is(p.dst_type, DTypeEnum::Quantized8Asymm)) return !(qu8_stride1(p) || qu8_stride2(p));
    return false;
}

std::vector<ConvAlgoCategory> ConvBiasImpl::algo_category_order(const ConvBiasSizeParam& p) const {
    const ConvFilterMeta& fm = p.filter_meta;
    // True as soon as either count reaches 32, since the OR of two numbers below 32 stays below
    // 32: 16 | 8 is 24, which is not big, and 32 | 1 is 33, which is.
    bool big = (fm.icpg | fm.ocpg) > 31;
    // For quantized sources the channel-count rule is replaced, not combined. A plain Int8 source
    // is not in the quantized category and keeps the rule above.
    if (p.src_type.valid() && p.src_type.category() == DTypeCategory::QUANTIZED)
        big = prefers_quantized_matmul(p);
    bool matmul_first = (fm.window[0] == 1 && fm.window[1] == 1) || big;
    // Runs last because it overrides both reasons above: an NCHW44 layer from 3 to 64 channels
    // counts as big, yet still tries the direct algorithms first. Channel-wise layers, with one
    // input channel per group, fall under it too.
    if ((fm.format == Format::NCHW44 || fm.format == Format::NCHW44_DOT) && fm.icpg < 4)
        matmul_first = false;
    // The two orders only swap IM2COL and DIRECT; NAIVE stays the last resort in both.
    if (matmul_first)
        return {ConvAlgoCategory::IM2COL, ConvAlgoCategory::DIRECT, ConvAlgoCategory::NAIVE};
    return {ConvAlgoCategory::DIRECT, ConvAlgoCategory::IM2COL, ConvAlgoCategory::NAIVE};
}

}  // namespace arm_common
}  // namespace dnn
