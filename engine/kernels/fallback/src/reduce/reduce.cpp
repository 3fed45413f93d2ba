/*
 * Reduces a tensor along one axis, either to a sum, product, mean or extremum or to the index of
 * the maximum. Both exec methods view the source as a dense A x B x C block with B the reduced
 * axis, and for_each_output hands each kernel an output index and the offsets of its B inputs.
 * ReduceImpl picks a quantized, integer or float kernel from dtype and mode; AxisArgReduceImpl
 * picks an argmax instance. Checks come before dispatch, since the kernels assume a dtype they can
 * read. Loading and storing go through helpers that choose between saturating and wrapping.
 */
#include "fallback/reduce.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/half.h"
#include "fallback/reduce_model.h"

namespace dnn {
namespace fallback {

namespace {

using Mode = param::Reduce::Mode;
using DataType = param::Reduce::DataType;

// The cast is unchecked, so the dtype must carry quantization parameters. zero_point_of tests the
// dtype first for that reason.
const DTypeParam& qparam(DType d) {
    return reinterpret_cast<const DTypeParamTrait*>(d.trait())->param;
}

// Gives 0 for every other dtype, so the kernels can subtract and add it without a special case.
int zero_point_of(DType d) {
    return d.enumv() == DTypeEnum::Quantized8Asymm ? qparam(d).zero_point : 0;
}

// The gate for load_int and FloatReader, whose fallback branch assumes a 32-bit integer. A dtype
// added here needs a matching case in those readers.
bool readable(DType d) {
    switch (d.enumv()) {
        case DTypeEnum::Float32:
        case DTypeEnum::Float16:
        case DTypeEnum::BFloat16:
        case DTypeEnum::Int8:
        case DTypeEnum::Uint8:
        case DTypeEnum::Int16:
        case DTypeEnum::Uint16:
        case DTypeEnum::Int32:
        case DTypeEnum::Bool:
        case DTypeEnum::Quantized8Asymm:
        case DTypeEnum::QuantizedS8:
        case DTypeEnum::QuantizedS16:
        case DTypeEnum::QuantizedS32:
            return true;
        default:
            return false;
    }
}

// Element i as stored (integers and quantized values q, not q - zero point).
int64_t load_int(const void* p, DTypeEnum e, size_t i) {
    switch (e) {
        case DTypeEnum::Int8:
        case DTypeEnum::QuantizedS8:
            return static_cast<const int8_t*>(p)[i];
        case DTypeEnum::Uint8:
        case DTypeEnum::Bool:
        case DTypeEnum::Quantized8Asymm:
            return static_cast<const uint8_t*>(p)[i];
        case DTypeEnum::Int16:
        case DTypeEnum::QuantizedS16:
            return static_cast<const int16_t*>(p)[i];
        case DTypeEnum::Uint16:
            return static_cast<const uint16_t*>(p)[i];
        // Int32 and QuantizedS32, given that exec has already refused what readable does not list.
        default:
            return static_cast<const int32_t*>(p)[i];
    }
}

// Element i as a float: the value itself, or the real value of quantized
// data.
struct FloatReader {
    const void* p;
    DType dt;
    // These defaults stay in place for unquantized data, whose parameters must not be read.
    float scale = 1.f;
    int zp = 0;

    explicit FloatReader(const TensorRef& t) : p(t.raw_ptr), dt(t.layout.dtype) {
        if (dt.category() == DTypeCategory::QUANTIZED) {
            scale = qparam(dt).scale;
            zp = zero_point_of(dt);
        }
    }

    float operator()(size_t i) const {
        switch (dt.enumv()) {
            case DTypeEnum::Float32:
                return static_cast<const float*>(p)[i];
            case DTypeEnum::Float16:
                return widen(static_cast<const Half*>(p)[i]);
            case DTypeEnum::BFloat16:
                return widen(static_cast<const BFloat16*>(p)[i]);
            default:
                break;
        }
        int64_t q = load_int(p, dt.enumv(), i);
        if (dt.category() != DTypeCategory::QUANTIZED) return static_cast<float>(q);
        // The zero point is removed in 64-bit integers before the conversion: scale 0.5, zero
        // point 128 and a stored 130 give 1.0.
        return scale * static_cast<float>(q - zp);
    }
};

// The value's type selects the storage width, so callers cast to the exact element type first.
template <typename T>
void put(void* p, size_t i, T v) {
    static_cast<T*>(p)[i] = v;
}

int64_t saturate(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Stores a quantized value v (already including the zero point), saturated
// to the storage range.
void store_quantized(void* p, DTypeEnum e, size_t i, int64_t v) {
    switch (e) {
        case DTypeEnum::Quantized8Asymm:
            // Saturating here and not in the kernels lets them work in 64 bits: a result of 300 is
            // stored as 255, and -5 as 0.
            return put(p, i, static_cast<uint8_t>(saturate(v, 0, 255)));
        case DTypeEnum::QuantizedS8:
            return put(p, i, static_cast<int8_t>(saturate(v, INT8_MIN, INT8_MAX)));
        case DTypeEnum::QuantizedS16:
            return put(p, i, static_cast<int16_t>(saturate(v, INT16_MIN, INT16_MAX)));
        default:
            return put(p, i, static_cast<int32_t>(saturate(v, INT32_MIN, INT32_MAX)));
    }
}

// Stores the low bits of v, as integer arithmetic in the dtype's width does.
void store_wrapped(void* p, DTypeEnum e, size_t i, uint64_t v) {
    switch (e) {
        case DTypeEnum::Int8:
            // Passing through the unsigned type keeps just the low 8 bits: 200 is stored as -56
            // and 300 as 44.
            return put(p, i, static_cast<int8_t>(static_cast<uint8_t>(v)));
        case DTypeEnum::Uint8:
            return put(p, i, static_cast<uint8_t>(v));
        case DTypeEnum::Int16:
            return put(p, i, static_cast<int16_t>(static_cast<uint16_t>(v)));
        case DTypeEnum::Uint16:
            return put(p, i, static_cast<uint16_t>(v));
        default:
            return put(p, i, static_cast<int32_t>(static_cast<uint32_t>(v)));
    }
}

// Real value v into dst element i.
void store_float(const TensorRef& dst, size_t i, float v) {
    DType dt = dst.layout.dtype;
    switch (dt.enumv()) {
        case DTypeEnum::Float32:
            return put(dst.raw_ptr, i, v);
        case DTypeEnum::Float16:
            return put(dst.raw_ptr, i, narrow_half(v));
        case DTypeEnum::BFloat16:
            return put(dst.raw_ptr, i, narrow_bfloat16(v));
        default:
            break;
    }
    // quantized: half away from zero; NaN as the zero point, huge values
    // saturated before the conversion
    double q = std::round(static_cast<double>(v) / qparam(dt).scale);
    if (std::isnan(q)) q = 0;
    // The bound of 2^32 lies outside every storage range even after adding a zero point, so it
    // only makes the int64 conversion valid and never alters the saturated result.
    q = std::fmax(std::fmin(q, 4294967296.0), -4294967296.0);
    store_quantized(dst.raw_ptr, dt.enumv(), i, static_cast<int64_t>(q) + zero_point_of(dt));
}

// Calls fn(out, offset of element (a, b, c) as a function of b) for every
// output of the A x B x C view.
template <class Fn>
void for_each_output(const ReduceExtents& e, Fn&& fn) {
    // Reads extents and no strides, so the source must be contiguous. For A, B, C = 2, 3, 4, the
    // output a = 1, c = 2 has index 6 and reads offsets 14, 18 and 22.
    for (size_t a = 0; a < e.A; ++a)
        for (size_t c = 0; c < e.C; ++c) {
            size_t base = a * e.B * e.C + c;
            fn(a * e.C + c, c, [base, &e](size_t b) { return base + b * e.C; });
        }
}

// Works on real values for each supported source dtype. Quantized input is dequantized on reading,
// and store_float converts the result to the dst dtype.
void reduce_float(Mode m, const ReduceExtents& e, const TensorRef& src, const TensorRef& dst) {
    FloatReader rd(src);
    for_each_output(e, [&](size_t out, size_t c, auto&& at) {
        auto x = [&](size_t b) { return rd(at(b)); };
        // With C = 1 the reduced elements are adjacent and the row model applies. Otherwise the
        // column model also receives C and the column index.
        float v = e.C == 1 ? reduce_model::reduce_row(m, e.B, x)
                           : reduce_model::reduce_column(m, e.B, e.C, c, x);
        store_float(dst, out, v);
    });
}

// Accumulates in unsigned 64 bits, where wrapping is defined and the low bits equal those of
// narrower arithmetic. store_wrapped then cuts the result to the dst width.
void reduce_integer(Mode m, const ReduceExtents& e, const TensorRef& src, const TensorRef& dst) {
    DTypeEnum se = src.layout.dtype.enumv(), de = dst.layout.dtype.enumv();
    for_each_output(e, [&](size_t out, size_t, auto&& at) {
        uint64_t acc = m == Mode::PRODUCT ? 1 : 0;
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        for (size_t b = 0; b < e.B; ++b) {
            int64_t x = load_int(src.raw_ptr, se, at(b));
            uint64_t ux = static_cast<uint64_t>(x);
            // Squaring the unsigned image of a negative value is still right modulo 2^64: -3 gives
            // 9.
            if (m == Mode::SUM_SQR) acc += ux * ux;
            else if (m == Mode::PRODUCT) acc *= ux;
            else acc += ux;
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
        // The extremes are tracked as signed values, since comparing the unsigned images would
        // rank negative numbers highest.
        if (m == Mode::MIN) acc = static_cast<uint64_t>(lo);
        if (m == Mode::MAX) acc = static_cast<uint64_t>(hi);
        if (m == Mode::MEAN)  // sums of at most 2^31 32-bit values are exact
            acc = static_cast<uint64_t>(static_cast<int64_t>(acc) / static_cast<int64_t>(e.B));
        store_wrapped(dst.raw_ptr, de, out, acc);
    });
}

// Sums, means, minima and maxima of 8-bit quantized data on q - zero point.
void reduce_quantized(Mode m, const ReduceExtents& e, const TensorRef& src,
                      const TensorRef& dst) {
    DType sd = src.layout.dtype, dd = dst.layout.dtype;
    // Source and destination may have different zero points: one is removed on reading and the
    // other added on storing. The scales are not consulted, so the result stays in units of the
    // source scale.
    int64_t zp = zero_point_of(sd), dzp = zero_point_of(dd);
    for_each_output(e, [&](size_t out, size_t, auto&& at) {
        int64_t sum = 0, lo = INT64_MAX, hi = INT64_MIN;
        for (size_t b = 0; b < e.B; ++b) {
            int64_t d = load_int(src.raw_ptr, sd.enumv(), at(b)) - zp;
            sum += d;
            lo = d < lo ? d : lo;
            hi = d > hi ? d : hi;
        }
        int64_t v = m == Mode::MIN ? lo : m == Mode::MAX ? hi : sum;
        // Rounds half away from zero, unlike the truncating integer mean. Stored values 130 and
        // 133 with zero point 128 give (2 + 5) / 2 = 3.5, rounded to 4.
        if (m == Mode::MEAN)
            v = static_cast<int64_t>(std::round(static_cast<double>(sum) / static_cast<double>(e.B)));
        store_quantized(dst.raw_ptr, dd.enumv(), out, v + dzp);
    });
}

}  // namespace

// Counts room for a copy of src and of dst in the working dtype, each only if its own dtype
// differs. Summing 10 Quantized8Asymm elements into 2 QuantizedS8 outputs works in 32 bits and
// gives 40 + 8 = 48 bytes.
size_t ReduceImpl::get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) {
    dnn_assert_expr("param().data_type != Reduce::DataType::FLOAT_IO16xC32",
                    param().data_type != DataType::FLOAT_IO16xC32, "FLOAT_IO16xC32 is deprecated");
    Mode m = param().mode;
    DType work;
    // Quantized sums and means work in 32 bits at the source scale, and only 8-bit sources are
    // accepted for them.
    if ((m == Mode::SUM || m == Mode::MEAN) && src.dtype.valid() &&
        src.dtype.category() == DTypeCategory::QUANTIZED) {
        DTypeEnum e = src.dtype.enumv();
        dnn_assert_expr("0", e == DTypeEnum::Quantized8Asymm || e == DTypeEnum::QuantizedS8,
                        "Impossible: internal error.");
        work = dtype::QuantizedS32(qparam(src.dtype).scale);
    } else {
        work = param().data_type == DataType::DEFAULT ? src.dtype : DType(dtype::Float32());
    }
    size_t bytes = src.dtype != work ? work.size(src.total_nr_elems()) : 0;
    size_t more = dst.dtype != work ? work.size(dst.total_nr_elems()) : 0;
    // Compares against the remaining room instead of adding first, because the sum itself could
    // wrap.
    dnn_assert_expr("!overflow", bytes <= SIZE_MAX - more, "multiply overflow: %zu %zu", bytes,
                    more);
    return bytes + more;
}

// Refuses bad layouts, modes and dtypes before dispatching, then routes to one of three kernels.
// The order of the tests inside the task matters little, as the quantized and integer conditions
// exclude each other.
void ReduceImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout, workspace.size);
    ReduceExtents e = reduce_axis_extents(src.layout, static_cast<size_t>(param().axis));
    Mode m = param().mode;
    // MEAN serves as the upper bound, and the unsigned cast turns a negative value into a large
    // one that is refused too.
    if (static_cast<uint32_t>(m) > static_cast<uint32_t>(Mode::MEAN))
        dnn_throw(ssprintf("Reduce: unknown mode %u", static_cast<uint32_t>(m)));
    DType sd = src.layout.dtype;
    if (!readable(sd))
        dnn_throw(ssprintf("Reduce: source dtype %s is not supported", sd.name()));
    DataType dt = param().data_type;
    DTypeCategory cat = sd.category();
    // SUM_SQR and PRODUCT multiply elements, which multiplies their scales as well, so the result
    // is no longer in source units and must go through real values.
    bool exact_quantized = cat == DTypeCategory::QUANTIZED && dt != DataType::FLOAT_O32xC32 &&
                           m != Mode::SUM_SQR && m != Mode::PRODUCT;
    // Integers and Bool stay in integer arithmetic only for the default data type; a request for
    // float output sends them to reduce_float.
    bool integer = cat != DTypeCategory::FLOAT && cat != DTypeCategory::QUANTIZED &&
                   dt == DataType::DEFAULT;
    static_cast<CpuHandle*>(handle())->dispatcher()->dispatch([=] {
        if (exact_quantized) return reduce_quantized(m, e, src, dst);
        if (integer) return reduce_integer(m, e, src, dst);
        reduce_float(m, e, src, dst);
    });
}

namespace {

// The index of the first maximum along b (see the table of update rules).
template <typename T, class Value>
void argmax_kernel(const TensorRef& src, const TensorRef& dst, const ReduceExtents& e,
                   Value&& value, bool nan_takes_index, bool start_at_first) {
    const T* s = static_cast<const T*>(src.raw_ptr);
    int32_t* d = static_cast<int32_t*>(dst.raw_ptr);
    for_each_output(e, [&](size_t out, size_t, auto&& at) {
        int32_t idx = 0;
        // If no element exceeds this start value, as when all are minus infinity, index 0 is kept.
        float best = -FLT_MAX;
        size_t b = 0;
        // The first element seeds best and the loop starts at the second. The test of B avoids
        // reading from an empty axis.
        if (start_at_first && e.B) best = value(s[at(b++)]);
        for (; b < e.B; ++b) {
            float v = value(s[at(b)]);
            // The strict comparison keeps the earliest of equal maxima. The negated form is also
            // true for NaN, which takes the index but leaves best alone: 1, NaN, 0.5 gives index
            // 1, and a following 3 would move it to 3.
            if (nan_takes_index ? !(best >= v) : v > best) idx = static_cast<int32_t>(b);
            if (v > best) best = v;
        }
        d[out] = idx;
    });
}

}  // namespace

// Selects the element type and its two argmax flags per dtype. Only the 16-bit floats let a NaN
// take the index; Float32 passes over it.
void AxisArgReduceImpl::exec(const TensorRef& src, const TensorRef& dst,
                             const Workspace& workspace) {
    check_exec(src.layout, dst.layout);
    size_t workspace_in_bytes = workspace.size;
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, dst.layout);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    DType sd = src.layout.dtype;
    DTypeEnum se = sd.enumv();
    // Int32 counts index as rows: a longer axis could not be stored
    dnn_assert_expr("src.shape[axis] <= INT32_MAX",
                    src.layout.shape[param().axis] <= static_cast<size_t>(INT32_MAX));
    ReduceExtents e = reduce_axis_extents(src.layout, static_cast<size_t>(param().axis));
    auto same = [](auto v) { return static_cast<float>(v); };
    auto half = [](Half v) { return widen(v); };
    auto bf16 = [](BFloat16 v) { return widen(v); };
    // Tasks capture by value, converters included, so they hold no reference to this frame.
    auto run = [&](auto task) { static_cast<CpuHandle*>(handle())->dispatcher()->dispatch(task); };
    switch (se) {
        case DTypeEnum::Float32:
            return run([=] { argmax_kernel<float>(src, dst, e, same, false, false); });
        case DTypeEnum::Float16:
            return run([=] { argmax_kernel<Half>(src, dst, e, half, true, false); });
        case DTypeEnum::BFloat16:
            return run([=] { argmax_kernel<BFloat16>(src, dst, e, bf16, true, false); });
        case DTypeEnum::Int32:
            return run([=] { argmax_kernel<int32_t>(src, dst, e, same, false, false); });
        case DTypeEnum::Int16:
            return run([=] { argmax_kernel<int16_t>(src, dst, e, same, false, false); });
        case DTypeEnum::Int8:
            return run([=] { argmax_kernel<int8_t>(src, dst, e, same, false, true); });
        case DTypeEnum::Uint8:
            return run([=] { argmax_kernel<uint8_t>(src, dst, e, same, false, true); });
        default:
            break;
    }
    // a dtype without a kernel would leave dst unwritten behind a normal return
    dnn_throw(ssprintf("Argmax: source dtype %s is not supported", sd.name()));
}

// Makes both operators available by kind. Each creator builds a new object bound to the given
// handle and passes its ownership to the caller.
void register_reduce_creators() {
    register_creator(OprKind::Reduce, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ReduceImpl>(handle);
    });
    register_creator(OprKind::Argmax, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<AxisArgReduceImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
