// CONV1x1_GEMV: a 1 x 1 convolution with one output
// pixel is a matrix-vector product per group; one worker per dtype
// combination, bias and requantization inside the worker.
#include <algorithm>
#include <cmath>

#include "dnn/errors.h"
#include "kernels/fallback/conv_bias_algos.h"
#include "kernels/fallback/half.h"

namespace dnn {
namespace fallback {

namespace {

using Format = param::ConvFormat;

// An invalid dtype answers false before enumv() is asked for. The test sees the enumerator alone,
// so scale and zero point play no part in it.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }
// Compares enumerators, so two quantized dtypes with different scales still count as the same; two
// invalid dtypes do not.
bool same(DType a, DType b) { return a.valid() && b.valid() && a.enumv() == b.enumv(); }

// Quotient rounded up: 17 by 4 gives 20 / 4 = 5, and 0 gives 0. The sum v + d - 1 has to fit in
// size_t.
size_t div_ceil(size_t v, size_t d) {
    dnn_assert_expr("divisor > 0", d > 0, "Impossible: internal error.");
    return (v + d - 1) / d;
}
// Next multiple of a, so 17 with a = 16 gives 32, while 16 and 0 stay as they are.
size_t round_up(size_t v, size_t a) { return div_ceil(v, a) * a; }

[[noreturn]] void not_built(const char* what) {
    dnn_throw(ssprintf("CONV1x1_GEMV: %s is not built in this system", what));
}

// src quantized and dst of the same dtype: the worker requantizes.
bool requantized(const ConvBiasSizeParam& p) {
    return (is(p.src_type, DTypeEnum::Quantized8Asymm) || is(p.src_type, DTypeEnum::QuantizedS8)) &&
           same(p.dst_type, p.src_type);
}

struct GemvLayouts {
    WorkspaceLayout whole, thread;
};

GemvLayouts gemv_layouts(const ConvBiasSizeParam& p, size_t block) {
    // Eight bytes per channel of the block, twice what the int32 sums of quint8_requant_worker
    // take. Workers that sum straight into dst need no scratch and get size 0.
    size_t tmp = requantized(p) ? block * size_t(p.oh) * p.ow * 8 : 0;
    GemvLayouts l;
    l.thread = WorkspaceLayout(nullptr, {tmp}, 512);
    // One chunk holds the slices of all threads back to back; dispatch_kerns finds a slice by
    // multiplying the thread id with the same thread size.
    l.whole = WorkspaceLayout(nullptr, {l.thread.total_size_in_bytes() * p.nr_threads}, 512);
    return l;
}

// One call of a worker: the channel block [oc_begin, oc_end) of (batch, group).
struct GemvCall {
    // A reference, so a GemvCall must not outlive the kernel call that builds it.
    const ConvBiasKernParam& args;
    // Channel indices count within the group and the range is half open; the last block may be
    // shorter than the others.
    size_t batch, group, oc_begin, oc_end;
    void* thread_ws;  // this thread's slice

    size_t icpg() const { return args.filter_meta.icpg; }
    size_t count() const { return oc_end - oc_begin; }
    template <typename T>
    const T* filter_rows() const {
        // With a 1 x 1 window an output channel owns icpg consecutive weights, hence row oc_begin
        // starts oc_begin * icpg elements in.
        return static_cast<const T*>(conv_filter_ptr(args, group, 1)) + oc_begin * icpg();
    }
    template <typename T>
    const T* src() const {
        return static_cast<const T*>(conv_src_ptr(args, batch, group));
    }
    template <typename T>
    T* dst() const {
        // One output pixel per channel makes the channel index the element offset, and blocks of
        // different threads never overlap.
        return static_cast<T*>(conv_dst_ptr(args, batch, group)) + oc_begin;
    }
    // Bias of the block's first channel; null without bias.
    template <typename T>
    const T* bias() const {
        const T* base = static_cast<const T*>(args.bias_ptr);
        size_t ocpg = args.filter_meta.ocpg, area = size_t(args.oh) * args.ow;
        switch (args.bias_mode) {
            case BiasMode::NO_BIAS:
                return nullptr;
            case BiasMode::BROADCAST_CHANNEL:
                // One value per channel, shared by the images of the batch, so batch does not
                // enter the offset.
                return base + group * ocpg + oc_begin;
            case BiasMode::FULL:
                // The batch stride counts elements of T, not bytes. Adding oc_begin without
                // multiplying by area is right because usable() admits a single output pixel,
                // where area is 1.
                return base + static_cast<ptrdiff_t>(batch) * args.bias_batch_stride +
                       group * ocpg * area + oc_begin;
        }
        dnn_throw("unknow biasmode");
    }
};

using Worker = void (*)(const GemvCall&);

void float_worker(const GemvCall& c) {
    uint32_t nl = nonline_of(c.args);
    // Numbers above 3 are rejected as unknown, while 1 to 3 get the "not built" message below.
    // Both checks come before dst is touched.
    if (nl > 3) dnn_throw("unsupported nolinemode");
    if (c.args.bias_mode != BiasMode::NO_BIAS || nl != 0)
        not_built("the float worker's bias and nonlinearity");
    const float* f = c.filter_rows<float>();
    const float* s = c.src<float>();
    float* d = c.dst<float>();
    for (size_t j = 0; j < c.count(); ++j) {
        float acc = 0.f;
        // Row j of the filter times the input vector; with no input channels the sum stays 0.
        for (size_t k = 0; k < c.icpg(); ++k) acc += f[j * c.icpg() + k] * s[k];
        d[j] = acc;
    }
}

void half_worker(const GemvCall& c) {
    const uint16_t* f = c.filter_rows<uint16_t>();
    const uint16_t* s = c.src<uint16_t>();
    uint16_t* d = c.dst<uint16_t>();
    for (size_t j = 0; j < c.count(); ++j) {
        uint16_t acc = 0;
        for (size_t k = 0; k < c.icpg(); ++k) {
            // The running sum is rounded back to half after each step, so the result depends on
            // the order of k and differs from a sum kept in float and rounded once. Changing the
            // loop order or the accumulator type changes output bits.
            acc = float_to_half(std::fma(half_to_float(f[j * c.icpg() + k]), half_to_float(s[k]),
                                         half_to_float(acc)));
        }
        d[j] = acc;
    }
    if (c.args.bias_mode != BiasMode::NO_BIAS || nonline_of(c.args) != 0)
        dnn_throw("biasmode or nonlineMode do not support");
}

void int8x8x16_worker(const GemvCall& c) {
    if (nonline_of(c.args) != 0) dnn_throw("nonlineMode do not support");
    const int8_t* f = c.filter_rows<int8_t>();
    const int8_t* s = c.src<int8_t>();
    int16_t* d = c.dst<int16_t>();
    const int16_t* b = c.bias<int16_t>();
    for (size_t j = 0; j < c.count(); ++j) {
        // Three products of 127 * 127 = 16129 add up to 48387, which is stored as -17149. Unsigned
        // arithmetic gives this wrap without signed overflow.
        uint16_t acc = 0;  // wraps in 16 bits
        for (size_t k = 0; k < c.icpg(); ++k)
            acc = static_cast<uint16_t>(acc + static_cast<uint16_t>(f[j * c.icpg() + k] * s[k]));
        if (b) acc = static_cast<uint16_t>(acc + static_cast<uint16_t>(b[j]));
        d[j] = static_cast<int16_t>(acc);
    }
}

// Sums of (src - zero) x (filter - zero) in 32 bits.
void quint8_accumulate(const GemvCall& c, int32_t* out) {
    int32_t zs = c.args.src_type.param<dtype::Quantized8Asymm>().zero_point;
    int32_t zf = c.args.filter_type.param<dtype::Quantized8Asymm>().zero_point;
    const uint8_t* f = c.filter_rows<uint8_t>();
    const uint8_t* s = c.src<uint8_t>();
    for (size_t j = 0; j < c.count(); ++j) {
        // Unsigned so that a long sum wraps instead of overflowing a signed int. With src 130,
        // filter 120 and both zero points 128 the product is 2 * -8 = -16; it is added modulo 2^32
        // and reads as -16 again after the cast.
        uint32_t acc = 0;
        for (size_t k = 0; k < c.icpg(); ++k)
            acc += static_cast<uint32_t>((int32_t(s[k]) - zs) * (int32_t(f[j * c.icpg() + k]) - zf));
        out[j] = static_cast<int32_t>(acc);
    }
}

void quint8_worker(const GemvCall& c) {
    if (nonline_of(c.args) != 0) dnn_throw("nonlineMode do not support");
    int32_t* d = c.dst<int32_t>();
    const int32_t* b = c.bias<int32_t>();
    // dst is already 32 bits wide, so it serves as the accumulator and thread_ws stays unused. The
    // bias is added in a second pass with the same wrapping arithmetic.
    quint8_accumulate(c, d);
    if (!b) return;
    for (size_t j = 0; j < c.count(); ++j)
        d[j] = static_cast<int32_t>(static_cast<uint32_t>(d[j]) + static_cast<uint32_t>(b[j]));
}

void quint8_requant_worker(const GemvCall& c) {
    // dst has 8 bits per channel and cannot hold the sums, so they go to this thread's slice,
    // which gemv_layouts sizes for a full block.
    int32_t* acc = static_cast<int32_t*>(c.thread_ws);
    quint8_accumulate(c, acc);
    uint32_t nl = nonline_of(c.args);
    if (nl == 1 || nl == 3) not_built("the requantizing worker's activation");
    if (nl != 0) dnn_throw("unsupported nolinemode");
    // the bias dtype carries the accumulator scale, with or without bias
    float bias_scale = c.args.bias_type.param<dtype::QuantizedS32>().scale;
    const DTypeParam& out = c.args.dst_type.param<dtype::Quantized8Asymm>();
    // Factor from accumulator units to output units: a bias scale of 0.5 and an output scale of
    // 0.25 give r = 2.
    float r = bias_scale / out.scale;
    const int32_t* b = c.bias<int32_t>();
    uint8_t* d = c.dst<uint8_t>();
    for (size_t j = 0; j < c.count(); ++j) {
        // The bias is scaled on its own and the fused step rounds the final sum once. Writing it
        // as r * (acc + b) could change the last bit and so the rounded output.
        float v = b ? std::fma(static_cast<float>(acc[j]), r, r * static_cast<float>(b[j]))
                    : r * static_cast<float>(acc[j]);
        // std::round takes halves away from zero, and the zero point is added afterwards: acc = 5
        // with r = 0.5 gives 2.5, then 3, then 131 for a zero point of 128.
        float q = std::round(v) + static_cast<float>(out.zero_point);
        // The clamp has to come before the cast, since converting a float outside the target range
        // is undefined. A q of 300 becomes 255 and -4 becomes 0.
        d[j] = static_cast<uint8_t>(std::min(255.f, std::max(0.f, q)));
    }
}

// Runs while the kernels are being created, so an unsupported combination throws there and not
// inside a worker thread.
Worker choose_worker(const ConvBiasSizeParam& p) {
    switch (p.filter_meta.format) {
        case Format::NCHW:
            break;
        case Format::NCHW44:
        case Format::NCHW44_DOT:
            not_built("the NCHW44 worker");
        default:
            dnn_throw("Invalid Format");
    }
    Worker w = nullptr;
    DType src = p.src_type, flt = p.filter_type, dst = p.dst_type;
    auto both = [&](DTypeEnum e) { return is(src, e) && is(flt, e); };
    // The two float cases look at the filter dtype alone; usable() has already required src and
    // filter to match. The integer cases test both and also depend on dst.
    if (is(flt, DTypeEnum::Float32)) w = float_worker;
    if (is(flt, DTypeEnum::Float16)) w = half_worker;
    if (both(DTypeEnum::Int8) && is(dst, DTypeEnum::Int32)) not_built("the 8-bit worker");
    if (both(DTypeEnum::Int8) && is(dst, DTypeEnum::Int16)) w = int8x8x16_worker;
    if (both(DTypeEnum::QuantizedS8) &&
        (is(dst, DTypeEnum::QuantizedS32) || is(dst, DTypeEnum::QuantizedS8)))
        not_built("the 8-bit worker");
    if (both(DTypeEnum::Quantized8Asymm) && is(dst, DTypeEnum::QuantizedS32)) w = quint8_worker;
    if (both(DTypeEnum::Quantized8Asymm) && is(dst, DTypeEnum::Quantized8Asymm))
        w = quint8_requant_worker;
    dnn_assert_expr("conv1x1_gemv_worker", w != nullptr, "No suitable gemv worker");
    return w;
}

// The problems whose worker this build carries and that the worker does
// not refuse for their bias or nonlinearity (an algorithm that always fails
// must not be chosen).
bool worker_built(const ConvBiasSizeParam& p) {
    if (p.filter_meta.format != Format::NCHW) return false;
    DType src = p.src_type, dst = p.dst_type;
    if (is(src, DTypeEnum::Float32) || is(src, DTypeEnum::Float16))
        return p.bias_mode == BiasMode::NO_BIAS && nonline_of(p) == 0;
    // No nonlinearity test is needed here: usable() has already refused one for an Int16 dst, and
    // likewise for QuantizedS32 below.
    if (is(src, DTypeEnum::Int8)) return is(dst, DTypeEnum::Int16);
    if (is(src, DTypeEnum::Quantized8Asymm))
        return is(dst, DTypeEnum::QuantizedS32) ||
               (is(dst, DTypeEnum::Quantized8Asymm) && nonline_of(p) == 0 &&
                is(p.bias_type, DTypeEnum::QuantizedS32));
    return false;
}

}  // namespace

// ---- CONV1x1_GEMV ----

size_t ConvBiasImpl::AlgoConv1x1Gemv::block_size(const ConvBiasSizeParam& p) {
    // Rounding to 16 can leave threads idle but never yields more blocks than threads. 100
    // channels on 3 threads give 34, rounded to 48, hence blocks of 48, 48 and 4.
    return round_up(div_ceil(p.filter_meta.ocpg, p.nr_threads), 16);
}

bool ConvBiasImpl::AlgoConv1x1Gemv::usable(const ConvBiasSizeParam& p,
                                           AlgoSelectionStrategy) const {
    const ConvFilterMeta& fm = p.filter_meta;
    // Together these conditions also make the input a single pixel, which is why the workers can
    // read src as a plain vector of icpg values.
    if (fm.stride[0] != 1 || fm.stride[1] != 1 || fm.pad[0] != 0 || fm.pad[1] != 0 ||
        fm.window[0] != 1 || fm.window[1] != 1 || fm.dilation[0] != 1 || fm.dilation[1] != 1 ||
        size_t(p.oh) * p.ow != 1)
        return false;
    if (fm.format != Format::NCHW && fm.format != Format::NCHW44 &&
        fm.format != Format::NCHW44_DOT)
        return false;
    DType src = p.src_type, dst = p.dst_type;
    if (!same(src, p.filter_type)) return false;
    if (!is(src, DTypeEnum::Float32) && !is(src, DTypeEnum::Float16) &&
        !is(src, DTypeEnum::Int8) && !is(src, DTypeEnum::QuantizedS8) &&
        !is(src, DTypeEnum::Quantized8Asymm))
        return false;
    bool int8_like = is(src, DTypeEnum::QuantizedS8) || is(src, DTypeEnum::Int8);
    if (fm.format == Format::NCHW44_DOT && !(int8_like && !is(dst, DTypeEnum::Int16)))
        return false;
    if (fm.format == Format::NCHW44 &&
        !(is(src, DTypeEnum::Float32) || is(src, DTypeEnum::QuantizedS8) ||
          (is(src, DTypeEnum::Int8) && !is(dst, DTypeEnum::Int16))))
        return false;
    // These outputs are raw sums with no requantizing step, and their workers throw on a
    // nonlinearity.
    if ((is(dst, DTypeEnum::Int16) || is(dst, DTypeEnum::Int32) ||
         is(dst, DTypeEnum::QuantizedS32)) &&
        nonline_of(p) != 0)
        return false;
    if (p.compute_mode != param::ConvComputeMode::DEFAULT) return false;
    // The last word: whatever passed the format and dtype rules above must also have a worker that
    // will not throw.
    return worker_built(p);
}

size_t ConvBiasImpl::AlgoConv1x1Gemv::get_workspace(const ConvBiasSizeParam& p) const {
    // Must use the same block size as dispatch_kerns, otherwise the thread slices computed there
    // would not fit the workspace reserved here.
    return gemv_layouts(p, block_size(p)).whole.total_size_in_bytes();
}

bool ConvBiasImpl::AlgoConv1x1Gemv::is_preferred(const ConvBiasSizeParam& p) const {
    return !(p.filter_meta.format == Format::NCHW && is(p.src_type, DTypeEnum::Quantized8Asymm));
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoConv1x1Gemv::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    size_t block = block_size(p);
    GemvLayouts layouts = gemv_layouts(p, block);
    Worker worker = choose_worker(p);
    size_t thread_bytes = layouts.thread.total_size_in_bytes();
    // Everything is captured by value because the kernels run after this function has returned.
    auto kern = [block, worker, layouts, thread_bytes](const ConvBiasKernParam& args,
                                                      const ConvKernIndex& index,
                                                      const CpuIndexRange&) {
        // a per-call copy: calls of one dispatch run at once
        WorkspaceLayout whole = layouts.whole;
        whole.set_base(args.workspace.raw_ptr);
        WorkspaceLayout thread = layouts.thread;
        // Slices are told apart by thread id, not by block, so thread_id has to stay below the
        // nr_threads the layout was sized for.
        thread.set_base(static_cast<unsigned char*>(whole.get(0)) + index.thread_id * thread_bytes);
        size_t b = index.ndrange_id[0], g = index.ndrange_id[1], o = index.ndrange_id[2];
        size_t oc_begin = o * block;
        // Cuts the last block short: with 100 channels and blocks of 48, the third block is [96,
        // 100).
        size_t oc_end = std::min<size_t>(args.filter_meta.ocpg, oc_begin + block);
        worker(GemvCall{args, b, g, oc_begin, oc_end, thread.get(0)});
    };
    // The order batch, group, channel block is the order in which the kernel reads ndrange_id.
    CpuIndexRange range{p.n, p.filter_meta.group, div_ceil(p.filter_meta.ocpg, block)};
    return {{kern, range}};
}

}  // namespace fallback
}  // namespace dnn
