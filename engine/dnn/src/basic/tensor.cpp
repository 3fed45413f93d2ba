/*
 * Implements shape and layout arithmetic: building, comparing and editing axes, and deriving views
 * by broadcast and reshape without touching element data. Strides are counted in elements, and
 * only the first ndim entries of the arrays are meaningful. Operations that depend on how a format
 * arranges memory are forwarded to the layout's TensorFormat, and reshape builds on the collapsed
 * layout that comes back. Violated preconditions go to dnn_assert, while shapes that do not fit
 * together are reported as tensor size errors.
 */
#include "dnn/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "dnn/errors.h"
#include "dnn/tensor_format.h"

namespace dnn {

namespace {

std::string sizes_to_string(const size_t* sizes, size_t n) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ",";
        s += std::to_string(sizes[i]);
    }
    return s + "}";
}

}  // namespace

// Relies on the compiler builtin, which reports a lost high part directly: 2^32 times 2^32 is 2^64
// and fails, whereas a plain product would wrap to 0.
size_t mul_overflow_checked(size_t a, size_t b) {
    size_t result;
    bool overflow = __builtin_mul_overflow(a, b, &result);
    dnn_assert(!overflow, "multiply overflow: %s %s", std::to_string(a).c_str(),
               std::to_string(b).c_str());
    return result;
}

/* ===================== TensorShape ===================== */

TensorShape::TensorShape(std::initializer_list<size_t> init_shape) {
    init_from(init_shape.begin(), init_shape.size());
}

void TensorShape::init_from(const size_t* sizes, size_t n) {
    // Must come before the copy, because shape has room for MAX_NDIM entries only. An empty list
    // may arrive as a null pointer; with n 0 nothing is read from it.
    dnn_assert_expr("init_shape.size() <= MAX_NDIM", n <= MAX_NDIM,
                    "Illegal to construct a TensorShape with more than MAX_NDIM(%zu) axes; "
                    "init_shape is %s",
                    MAX_NDIM, sizes_to_string(sizes, n).c_str());
    ndim = n;
    std::copy(sizes, sizes + n, shape);
}

size_t TensorShape::total_nr_elems() const {
    if (!ndim) return 0;
    size_t prod = 1;
    for (size_t i = 0; i < ndim; ++i) prod = mul_overflow_checked(prod, shape[i]);
    return prod;
}

bool TensorShape::eq_shape(const TensorShape& rhs) const {
    if (ndim != rhs.ndim) return false;
    return std::equal(shape, shape + ndim, rhs.shape);
}

bool TensorShape::is_empty() const {
    return std::find(shape, shape + ndim, size_t(0)) != shape + ndim;
}

bool TensorShape::is_scalar() const {
    return ndim == 1 && shape[0] == 1;
}

std::string TensorShape::to_string() const {
    return sizes_to_string(shape, ndim);
}

/* ===================== TensorLayout: construction ===================== */

TensorLayout::TensorLayout(DType dtype) : dtype(dtype) {}

TensorLayout::TensorLayout(const TensorShape& shape, DType dtype)
        : TensorShape(shape), dtype(dtype) {
    // The format member is already default-constructed when the body runs, so this fills dense
    // row-major strides.
    init_contiguous_stride();
}

TensorLayout::TensorLayout(const TensorShape& shape, std::initializer_list<ptrdiff_t> stride,
                           DType dtype)
        : TensorShape(shape), dtype(dtype) {
    init_stride_from(stride.begin(), stride.size());
}

void TensorLayout::init_stride_from(const ptrdiff_t* strides, size_t n) {
    // The strides are taken as given, with no check against overlap or gaps; only their number is
    // verified, before it is used as the copy length.
    size_t lhs = n, rhs = ndim;
    dnn_assert(lhs == rhs, "%s is %zu, %s is %zu.", "stride.size()", lhs, "ndim", rhs);
    std::copy(strides, strides + n, stride);
}

/* ===================== TensorLayout: queries ===================== */

std::string TensorLayout::to_string() const {
    std::string s = "{";
    for (size_t i = 0; i < ndim; ++i) {
        if (i) s += ",";
        s += std::to_string(shape[i]) + "(" + std::to_string(stride[i]) + ")";
    }
    if (!format.is_default()) s += " @ " + format.to_string();
    s += " ";
    s += dtype.name();
    return s + "}";
}

bool TensorLayout::eq_layout(const TensorLayout& rhs) const {
    dnn_assert(dtype == rhs.dtype, "could not compare layout on different dtypes: %s vs %s",
               dtype.name(), rhs.dtype.name());
    if (ndim != rhs.ndim) return false;
    for (size_t i = 0; i < ndim; ++i) {
        if (shape[i] != rhs.shape[i]) return false;
        if (shape[i] != 1 && stride[i] != rhs.stride[i]) return false;
    }
    return true;
}

// Walks from the innermost axis, with expected holding the stride a dense layout would have there.
// Shape {2,3} with strides (3,1) expects 1, then 3, and ends at 6. Strides of size-1 axes are
// ignored since they are never stepped.
bool TensorLayout::is_physical_contiguous() const {
    size_t expected = 1;
    for (size_t i = ndim; i-- > 0;) {
        if (shape[i] != 1 && stride[i] != ptrdiff_t(expected)) return false;
        // more elements than size_t counts fit in no memory
        if (__builtin_mul_overflow(expected, shape[i], &expected)) return false;
    }
    // A size-0 axis turns expected into 0, so an empty layout is not contiguous. With ndim 0 the
    // loop does not run and the answer is true.
    return expected != 0;
}

bool TensorLayout::is_contiguous() const {
    return format.impl()->is_contiguous_for_format(*this);
}

bool TensorLayout::is_contiguous_with_broadcast() const {
    if (!ndim) return false;
    size_t expected = 1;
    for (size_t i = ndim; i-- > 0;) {
        // A broadcast axis repeats the same elements and adds no memory, so it leaves expected
        // alone: {4,3} with strides (0,1) counts as a dense run of 3.
        if (!stride[i]) continue;
        if (shape[i] != 1 && stride[i] != ptrdiff_t(expected)) return false;
        if (__builtin_mul_overflow(expected, shape[i], &expected)) return false;
    }
    return expected != 0;
}

// Checks that going outward each stepped axis strides at least over the whole extent of the
// previous one. Gaps are allowed: {2,3} with strides (4,1) passes as 4 >= 3, while (2,1) fails.
// Direction is ignored, and so are outer axes with stride 0 or size 1.
bool TensorLayout::is_monotonic_with_broadcast() const {
    if (!ndim) return false;
    if (ndim == 1) return true;
    size_t inner_extent = shape[ndim - 1] * size_t(std::abs(stride[ndim - 1]));
    for (size_t i = ndim - 1; i-- > 0;) {
        if (!stride[i] || shape[i] == 1) continue;
        size_t abs_stride = size_t(std::abs(stride[i]));
        if (abs_stride < inner_extent) return false;
        inner_extent = shape[i] * abs_stride;
    }
    return true;
}

// Sufficient condition for injectivity: with the axes ordered by |stride|,
// every |stride| exceeds the combined reach of the finer axes. Signs are not
// tracked apart: {2,2} with strides (1,-1) reaches offset 0 twice even though
// each sign alone looks disjoint.
namespace {

using Wide = __int128;

// Built-in division truncates toward zero, so a negative inexact quotient is one too high: -7 / 2
// gives -3 and is corrected to -4. The search bounds need true floors and ceilings for negative
// numerators.
Wide floor_div(Wide a, Wide b) {
    Wide q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Wide ceil_div(Wide a, Wide b) {
    return -floor_div(-a, b);
}

// Whether some index difference d != 0 (|d[k]| <= bound[k]) gives
// sum d[k] * weight[k] = 0, i.e. two index tuples meet. Weights descend; reach[k]
// is what the axes after k can still add. The first nonzero digit is taken
// positive (d and -d meet alike). A search that outgrows its budget, or
// whose total reach does not fit 128 bits, answers "may meet".
class Collision {
public:
    // Keeps the two array pointers without copying, so the arrays must outlive this object.
    // Reaches are summed from the last axis back, with m_reach[n] = 0 as the base, and weights
    // must be positive because search divides by them.
    Collision(const Wide* weight, const Wide* bound, size_t n) : m_weight(weight), m_bound(bound), m_n(n) {
        m_reach[n] = 0;
        for (size_t k = n; k-- > 0;) {
            // each product is below 2^127; their sum may not be
            if (__builtin_add_overflow(m_reach[k + 1], bound[k] * weight[k], &m_reach[k]))
                m_too_wide = true;
        }
    }

    bool may_meet() { return m_too_wide || search(0, 0, false); }

private:
    // Chooses the digit for axis k, with t the sum so far. Weights (3,2) with bounds (2,3) come
    // from shape {3,4} and strides (3,-2): digit 1 leaves 3, which 2 cannot cancel, but digit 2
    // leaves 6, which digit -3 brings to 0, so two index tuples meet.
    bool search(size_t k, Wide t, bool nonzero) {
        if (k == m_n) return nonzero && t == 0;
        // The later axes can change the sum by at most m_reach[k + 1], so digits that leave t
        // outside that range can never return to 0 and are skipped.
        Wide lo = std::max(ceil_div(-m_reach[k + 1] - t, m_weight[k]), -m_bound[k]);
        Wide hi = std::min(floor_div(m_reach[k + 1] - t, m_weight[k]), m_bound[k]);
        if (!nonzero) lo = std::max<Wide>(lo, 0);
        for (Wide d = lo; d <= hi; ++d) {
            // The count runs over the whole search, not per axis, which bounds the total work at
            // 65536 steps. Giving up as true makes the caller report a possible overlap, the
            // conservative answer.
            if (++m_visits > kBudget) return true;
            if (search(k + 1, t + d * m_weight[k], nonzero || d != 0)) return true;
        }
        return false;
    }

    static constexpr size_t kBudget = size_t(1) << 16;
    const Wide* m_weight;
    const Wide* m_bound;
    size_t m_n;
    Wide m_reach[MAX_NDIM + 1];
    size_t m_visits = 0;
    bool m_too_wide = false;
};

}  // namespace

// Tests positive and negative strides separately first, then searches for cancellation only when
// both signs occur. For {2,3} with strides (3,1) the inner axis reaches 2 and 3 lies beyond it, so
// the layout passes; strides (2,1) fail because offset 2 is hit twice.
bool TensorLayout::is_non_overlapping_strong() const {
    struct Axis {
        size_t abs_stride;
        ptrdiff_t stride;
        size_t shape;
        bool operator<(const Axis& rhs) const {
            if (abs_stride != rhs.abs_stride) return abs_stride < rhs.abs_stride;
            if (stride != rhs.stride) return stride < rhs.stride;
            return shape < rhs.shape;
        }
    };
    Axis axes[MAX_NDIM];
    // The magnitude is formed in unsigned arithmetic because the most negative ptrdiff_t has no
    // positive counterpart to negate into.
    for (size_t i = 0; i < ndim; ++i)
        axes[i] = {stride[i] < 0 ? size_t(0) - size_t(stride[i]) : size_t(stride[i]), stride[i],
                   shape[i]};
    std::sort(axes, axes + ndim);
    // Each sign on its own: every stride beyond the reach of the smaller ones
    // of its sign. Reaches are exact (128 bits), so none wraps into a gap.
    Wide pos_reach = 0, neg_reach = 0;
    bool has_pos = false, has_neg = false;
    for (size_t i = 0; i < ndim; ++i) {
        size_t cur_shape = axes[i].shape;
        // Such an axis has only index 0, so its stride cannot cause an overlap. The loop that
        // fills weight and bound skips it for the same reason.
        if (cur_shape == 1) continue;
        // A size of 0 would wrap in cur_shape - 1 and yield a huge extent.
        dnn_assert(cur_shape > 0);
        Wide extent = Wide(cur_shape - 1) * axes[i].stride;
        if (axes[i].stride >= 1) {
            if (Wide(axes[i].stride) <= pos_reach) return false;
            pos_reach += extent;
            has_pos = true;
        } else {
            // Stride 0 lands here too and sorts first, while neg_reach is still 0, so a broadcast
            // axis longer than 1 fails at once. That also keeps zero weights out of the divisions
            // in Collision.
            if (Wide(axes[i].stride) >= neg_reach) return false;
            neg_reach += extent;
            has_neg = true;
        }
    }
    if (!has_pos || !has_neg) return true;
    // Each sign alone is disjoint, but a positive and a negative index
    // difference may still cancel: {2,2} with strides (1,-1) meets at 0.
    Wide weight[MAX_NDIM], bound[MAX_NDIM];
    size_t n = 0;
    // Going backwards over the ascending sort gives the descending weights Collision expects. The
    // sign of a stride can be dropped because index differences range over both signs equally.
    for (size_t i = ndim; i-- > 0;) {
        if (axes[i].shape == 1) continue;
        weight[n] = Wide(axes[i].abs_stride);
        bound[n] = Wide(axes[i].shape - 1);
        ++n;
    }
    return !Collision(weight, bound, n).may_meet();
}

/* ===================== TensorLayout: axis editing ===================== */

TensorLayout TensorLayout::remove_axis(size_t axis) const {
    TensorLayout res = *this;
    res.erase_axis(axis);
    return res;
}

void TensorLayout::erase_axis(size_t axis) {
    // At least two axes are required so that ndim never drops to 0, which elsewhere means an unset
    // shape.
    dnn_assert(ndim >= 2 && axis < ndim);
    for (size_t i = axis + 1; i < ndim; ++i) {
        shape[i - 1] = shape[i];
        stride[i - 1] = stride[i];
    }
    --ndim;
}

void TensorLayout::insert_axis(size_t axis, size_t shape, ptrdiff_t stride) {
    dnn_assert(ndim + 1 <= MAX_NDIM && axis <= ndim && shape,
               "can not add axis at %zu (current ndim %zu, MAX_NDIM %zu)", axis, ndim,
               MAX_NDIM);
    // Shifts from the back so that no entry is overwritten before it has moved. The parameters
    // hide the members of the same name, hence the explicit this.
    for (size_t i = ndim; i > axis; --i) {
        this->shape[i] = this->shape[i - 1];
        this->stride[i] = this->stride[i - 1];
    }
    this->shape[axis] = shape;
    this->stride[axis] = stride;
    ++ndim;
}

/* ===================== TensorLayout: broadcast and reshape ===================== */

TensorLayout TensorLayout::broadcast(const TensorShape& tshape) const {
    if (!ndim || !tshape.ndim)
        ErrorHandler::on_tensor_size_error("broadcast involves empty tensor");

    TensorLayout res;
    res.dtype = dtype;
    res.format = format;
    res.ndim = tshape.ndim;

    // A scalar fits any target shape: axes longer than 1 get stride 0 and re-read the single
    // element, while size-1 axes get stride 1.
    if (is_scalar()) {
        for (size_t i = 0; i < tshape.ndim; ++i) {
            res.shape[i] = tshape.shape[i];
            res.stride[i] = tshape.shape[i] == 1 ? 1 : 0;
        }
        return res;
    }

    if (tshape.ndim < ndim)
        ErrorHandler::on_tensor_size_error(
                ssprintf("dimension for broadcast less than dst_shape: src_shape=%s "
                         "dst_shape=%s",
                         to_string().c_str(), tshape.to_string().c_str()));

    // Axes are matched from the last one, and missing leading axes count as size 1 with stride 0.
    // Shape {3,1} with strides (1,1) broadcast to {2,3,4} gives strides (0,1,0).
    for (size_t i = 0; i < tshape.ndim; ++i) {
        size_t target = tshape.shape[tshape.ndim - 1 - i];
        size_t src_shape = 1;
        ptrdiff_t src_stride = 0;
        if (i < ndim) {
            src_shape = shape[ndim - 1 - i];
            src_stride = stride[ndim - 1 - i];
        }
        ptrdiff_t res_stride = src_stride;
        if (src_shape != target) {
            if (src_shape == 1) {
                res_stride = 0;
            } else if (src_stride) {
                ErrorHandler::on_tensor_size_error(ssprintf(
                        "broadcast on dim with shape not equal to 1: src_shape=%s "
                        "dst_shape=%s",
                        to_string().c_str(), tshape.to_string().c_str()));
            }
        }
        res.shape[tshape.ndim - 1 - i] = target;
        res.stride[tshape.ndim - 1 - i] = res_stride;
    }
    return res;
}

// Splits the axes of the collapsed layout into groups of target axes. On false, result is left
// partly filled. It must not alias this layout or tshp, because it is reset before their fields
// are read.
bool TensorLayout::try_reshape(TensorLayout& result, const TensorShape& tshp) const {
    dnn_assert(tshp.ndim);

    bool is_empty_shape = false;
    for (size_t i = 0; i < tshp.ndim; ++i) {
        if (tshp.shape[i]) continue;
        if (!format.is_default())
            ErrorHandler::on_tensor_size_error(
                    ssprintf("bad target tshp: %s", tshp.to_string().c_str()));
        is_empty_shape = true;
    }

    if (total_nr_elems() != tshp.total_nr_elems())
        ErrorHandler::on_tensor_size_error(
                ssprintf("number of elements do not match in reshape: src=%s dest=%s",
                         TensorShape::to_string().c_str(), tshp.to_string().c_str()));

    TensorLayout cont = collapse_contiguous();
    result = TensorLayout();
    result.dtype = dtype;
    result.format = format;
    // Assigns only the shape part; the strides stay 0 until a group closes or
    // init_contiguous_stride fills them.
    static_cast<TensorShape&>(result) = tshp;

    // With no elements there is nothing to preserve, so fresh strides serve and the grouping below
    // never sees a size of 0.
    if (is_empty_shape) {
        result.init_contiguous_stride();
        return true;
    }

    // Suppose cont is {2,12} with strides (24,1). Target {2,3,4} closes a group at 2 with stride
    // 24 and another at 3 * 4 = 12 with stride 1, giving (24,4,1). Target {4,6} exceeds 2 at its
    // first axis, would straddle a gap in memory, and returns false.
    size_t cont_sdim = 0, group_beg = 0, prod = 1;
    for (size_t k = 0; k < tshp.ndim; ++k) {
        dnn_assert(cont_sdim < cont.ndim);
        // Cannot wrap: the sizes are nonzero here, and their full product already passed the
        // checked multiplication in total_nr_elems.
        prod *= tshp.shape[k];
        if (prod > cont.shape[cont_sdim]) return false;
        // A group stays open while the next target axis has size 1. For cont {6} and target {6,1},
        // closing at 6 would use up the last collapsed axis and trip the assertion at the top of
        // the loop on the trailing 1.
        bool closes = prod == cont.shape[cont_sdim] &&
                      (k + 1 == tshp.ndim || tshp.shape[k + 1] != 1);
        if (!closes) continue;
        // Axes of size 1 after this group's end join it (their stride is
        // the inner one times 1).
        result.stride[k] = cont.stride[cont_sdim];
        // Inside a group the elements are evenly spaced, so strides grow outward from the
        // innermost axis by the size of the axis just inside.
        for (size_t i = k; i > group_beg; --i)
            result.stride[i - 1] = result.stride[i] * ptrdiff_t(result.shape[i]);
        ++cont_sdim;
        prod = 1;
        group_beg = k + 1;
    }
    dnn_assert(cont_sdim == cont.ndim);
    return true;
}

TensorLayout TensorLayout::reshape(const TensorShape& tshp) const {
    TensorLayout ret;
    // Turns the false answer into a tensor size error, for callers that cannot fall back to
    // copying.
    if (!try_reshape(ret, tshp))
        ErrorHandler::on_tensor_size_error(ssprintf(
                "can not reshape from %s to %s", to_string().c_str(), tshp.to_string().c_str()));
    return ret;
}

/* ===================== TensorLayout: format-defined ===================== */

size_t TensorLayout::init_contiguous_stride() {
    // The implementation pointer is never null, so no test is needed. The format overwrites this
    // layout's strides in place, so shape, dtype and format must be set beforehand.
    return format.impl()->init_strides(*this);
}

TensorLayout TensorLayout::collapse_contiguous() const {
    return format.impl()->collapse_contiguous(*this);
}

TensorLayout::Span TensorLayout::span() const {
    return format.impl()->layout_span(*this);
}

}  // namespace dnn
