/*
 * Checks the stride arithmetic of tensor layouts: text form, contiguity and overlap predicates,
 * axis edits, broadcast, reshape, collapse and memory span. Table-driven tests compare to_string()
 * or the error text, so one string such as {2(3),3(1) Float32} covers sizes, strides and dtype
 * together. Other tests use oracle tables or seeded random layouts, with offsets_of() as a
 * brute-force list of the elements a layout addresses. Tests that care about the kind of error
 * install a ChannelRecorder through ScopedHandler, which replaces the current error handler until
 * the test ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "basic/data/layout_oracle_tables.h"
#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/tensor.h"
#include "dnn/tensor_format.h"
#include "support/basic_error_text.h"
#include "support/basic_layouts.h"

using dnn::TensorLayout;
using dnn::TensorShape;
namespace dtype = dnn::dtype;
using basic_test::assert_expr;
using basic_test::error_of;
using basic_test::extra_of;
using basic_test::kNoError;
using basic_test::make_layout;
using basic_test::shape_of;

namespace {

// Element offsets in row-major index order, by a plain odometer.
std::vector<ptrdiff_t> offsets_of(const TensorLayout& ly) {
    std::vector<ptrdiff_t> out;
    // The loop below pushes an offset before it looks at any size, so a layout with no axes or a
    // zero-size axis has to leave here, or it would report one element it does not have.
    if (!ly.ndim || ly.is_empty()) return out;
    std::vector<size_t> idx(ly.ndim, 0);
    for (;;) {
        ptrdiff_t off = 0;
        for (size_t i = 0; i < ly.ndim; ++i) off += ptrdiff_t(idx[i]) * ly.stride[i];
        out.push_back(off);
        // Step to the next index tuple with the last axis fastest, carrying to the left when an
        // axis wraps to 0. Shape {2,3} with strides {-3,1} gives 0, 1, 2, -3, -2, -1.
        size_t ax = ly.ndim;
        while (ax > 0) {
            --ax;
            if (++idx[ax] < ly.shape[ax]) break;
            idx[ax] = 0;
            // A carry out of axis 0 means that every tuple has been visited; this is the only way
            // out of the outer loop.
            if (ax == 0) return out;
        }
    }
}

// Draws 1 to max_ndim axes with sizes from 1 to max_size, so the layout is never empty and may be
// passed to is_non_overlapping_strong(), which rejects zero sizes. Strides stay within -6..6,
// including 0, so that shared offsets are frequent. The callers seed rng with constants, and
// changing the order of the draws here changes the layouts that their count thresholds were met
// with.
TensorLayout random_layout(std::mt19937& rng, size_t max_ndim, size_t max_size) {
    std::uniform_int_distribution<size_t> nd(1, max_ndim), sz(1, max_size);
    std::uniform_int_distribution<ptrdiff_t> st(-6, 6);
    std::vector<size_t> shape(nd(rng));
    std::vector<ptrdiff_t> stride(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        shape[i] = sz(rng);
        stride[i] = st(rng);
    }
    return make_layout(shape, stride, dtype::Int8());
}

// Records which channel an error took.
struct ChannelRecorder final : dnn::ErrorHandler {
    // Counts tensor-size errors only. A general error throws the same exception type but leaves
    // the count alone, so tests compare it before and after a call to tell the two channels apart.
    int size_errors = 0;
    [[noreturn]] void do_on_error(const std::string& msg) override {
        throw std::runtime_error(msg);
    }
    // The count has to go up before the throw, since nothing after it runs. The message is passed
    // on unchanged, which lets tests compare the whole text.
    [[noreturn]] void do_on_tensor_size_error(const std::string& msg) override {
        ++size_errors;
        throw std::runtime_error(msg);
    }
};

// Installs a handler for one scope and puts the previous one back on every exit, including the
// early return of a failed ASSERT. It keeps plain pointers and owns neither handler, so the
// installed one must outlive it: declare the recorder first, then the guard.
class ScopedHandler {
public:
    // The initializer list runs before the body, so m_prev holds the old handler before h takes
    // its place.
    explicit ScopedHandler(dnn::ErrorHandler* h) : m_prev(dnn::ErrorHandler::get_handler()) {
        dnn::ErrorHandler::set_handler(h);
    }
    ~ScopedHandler() { dnn::ErrorHandler::set_handler(m_prev); }

private:
    dnn::ErrorHandler* m_prev;
};

}  // namespace

/* ---------------- construction and text ---------------- */

TEST(TensorLayout, TextForm) {
    // Each axis prints as size(stride), followed by the dtype. A missing dtype prints as
    // "invalid", and a layout without axes keeps the space before the dtype. Parameters of a
    // quantized dtype, here the scale 0.25, do not show in the text.
    struct Case {
        TensorLayout layout;
        const char* text;
    } cases[] = {
            {TensorLayout({2, 3}, dtype::Float32()), "{2(3),3(1) Float32}"},
            {TensorLayout({2, 3}, dnn::DType()), "{2(3),3(1) invalid}"},
            {make_layout({4, 1, 5}, {-5, 0, 1}, dtype::Int16()), "{4(-5),1(0),5(1) Int16}"},
            {TensorLayout(dtype::Uint8()), "{ Uint8}"},
            {TensorLayout(dtype::QuantizedS8(0.25f)), "{ QuantizedS8}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.layout.to_string(), c.text);

    // The constructor fills the strides before the image format is assigned, so they are computed
    // again under the new format. A format other than the default is printed between the axes and
    // the dtype.
    TensorLayout image = TensorLayout({3, 6, 4}, dtype::Float32());
    image.format = dnn::Image2DPack4TensorFormat::make(1, 16, 0);
    image.init_contiguous_stride();
    EXPECT_EQ(image.to_string(), "{3(24),6(4),4(1) @ I2D{1,16} Float32}");
}

TEST(TensorLayout, ConstructorsSetStrides) {
    TensorLayout cont({2, 3, 4}, dtype::Int8());
    EXPECT_EQ(cont.to_string(), "{2(12),3(4),4(1) Int8}");
    EXPECT_TRUE(cont.format.is_default());

    // Strides given by the caller are kept as they are, negative or not contiguous; only the
    // constructor without strides derives them, as in 12 = 3 * 4 and 4 = 4 * 1 above.
    TensorLayout given({2, 3}, {1, -7}, dtype::Int8());
    EXPECT_EQ(given.to_string(), "{2(1),3(-7) Int8}");

    dnn::InlineVector<ptrdiff_t, 4> st{5, 1};
    TensorLayout from_vec({2, 3}, st, dtype::Int8());
    EXPECT_EQ(from_vec.to_string(), "{2(5),3(1) Int8}");

    // The number of strides must equal the number of axes; one stride for two axes is refused
    // rather than padded.
    std::string msg = error_of([] { TensorLayout({2, 3}, {1}, dtype::Int8()); });
    EXPECT_EQ(assert_expr(msg), "lhs == rhs");
    EXPECT_EQ(extra_of(msg), "stride.size() is 1, ndim is 2.");
}

TEST(TensorLayout, InitContiguousStride) {
    // Strides are built from the last axis as a running product: 1, then 3, then 3 * 0 = 0. The
    // return value is the full product, so it is 0 for this empty shape.
    TensorLayout ly = make_layout({2, 0, 3}, {9, 9, 9});
    EXPECT_EQ(ly.init_contiguous_stride(), 0u);
    EXPECT_EQ(ly.to_string(), "{2(0),0(3),3(1) Float32}");

    // With no axes there is nothing to fill: the result is 0 and the stride array is left alone,
    // which the marker value 42 shows.
    TensorLayout none{dtype::Float32()};
    none.stride[0] = 42;
    EXPECT_EQ(none.init_contiguous_stride(), 0u);
    EXPECT_EQ(none.stride[0], 42);

    // The total would be 2^70. The running product 2^30 of the last axis comes first in the
    // message, then the size 2^40 it was to be multiplied by.
    TensorLayout big = make_layout({size_t(1) << 40, size_t(1) << 30}, {0, 0});
    EXPECT_EQ(extra_of(error_of([&] { big.init_contiguous_stride(); })),
              "multiply overflow: 1073741824 1099511627776");
}

/* ---------------- comparisons and predicates ---------------- */

TEST(TensorLayout, EqLayout) {
    // An axis of size 1 only ever has index 0, so its stride addresses nothing and is left out of
    // the comparison. Strides of longer axes, sizes and the number of axes must all match.
    EXPECT_TRUE(make_layout({1}, {5}).eq_layout(make_layout({1}, {7})));
    EXPECT_TRUE(make_layout({2, 1}, {1, 3}).eq_layout(make_layout({2, 1}, {1, 0})));
    EXPECT_FALSE(make_layout({2}, {1}).eq_layout(make_layout({2}, {2})));
    EXPECT_FALSE(make_layout({2}, {1}).eq_layout(make_layout({2, 1}, {1, 1})));
    EXPECT_FALSE(make_layout({2}, {1}).eq_layout(make_layout({3}, {1})));

    // Comparing layouts of different dtypes is an error, not a false result. A missing dtype
    // counts as different from Float32 too.
    std::string msg = error_of([] {
        make_layout({2}, {1}).eq_layout(make_layout({2}, {1}, dtype::Int32()));
    });
    EXPECT_EQ(assert_expr(msg), "dtype == rhs.dtype");
    EXPECT_EQ(extra_of(msg), "could not compare layout on different dtypes: Float32 vs Int32");
    msg = error_of([] { make_layout({2}, {1}, dnn::DType()).eq_layout(make_layout({2}, {1})); });
    EXPECT_EQ(extra_of(msg), "could not compare layout on different dtypes: invalid vs Float32");
}

TEST(TensorLayout, ContiguityPredicates) {
    struct Case {
        TensorLayout layout;
        // Physical contiguity needs exact row-major strides, ignoring axes of size 1. The
        // broadcast form also lets axes with stride 0 through. The monotonic form compares
        // magnitudes: each nonzero stride must be at least the extent of the axes inside it, so
        // for shape {3,4} the strides 5 and -4 pass over a row of 4 and the stride 3 does not. In
        // the last two cases the strides match row-major order, but 5 * 2^62 elements exceed 2^64,
        // so only the monotonic form holds.
        bool physical, with_broadcast, monotonic;
    } cases[] = {
            {TensorLayout(dtype::Float32()), true, false, false},
            {make_layout({2, 1, 3}, {3, 100, 1}), true, true, true},
            {make_layout({2, 3}, {3, 1}), true, true, true},
            {make_layout({2, 3}, {1, 2}), false, false, false},
            {make_layout({2, 0, 3}, {0, 3, 1}), false, false, true},
            {make_layout({0}, {1}), false, false, true},
            {make_layout({4, 3}, {0, 1}), false, true, true},
            {make_layout({4, 3}, {1, 0}), false, true, true},
            {make_layout({3, 4}, {5, 1}), false, false, true},   // padded rows
            {make_layout({3, 4}, {-4, 1}), false, false, true},  // reversed rows
            {make_layout({3, 4}, {3, 1}), false, false, false},  // rows overlap
            {make_layout({5}, {-1}), false, false, true},
            {make_layout({2, 2, 3}, {12, 0, 4}), false, false, true},
            {make_layout({2, 3, 2}, {100, 1, 3}), false, false, false},
            // element counts past size_t
            {make_layout({size_t(1) << 62, 5}, {5, 1}), false, false, true},
            {make_layout({size_t(1) << 62, 1, 5}, {5, 0, 1}), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.to_string());
        EXPECT_EQ(c.layout.is_physical_contiguous(), c.physical);
        EXPECT_EQ(c.layout.is_contiguous(), c.physical);  // default format
        EXPECT_EQ(c.layout.is_contiguous_with_broadcast(), c.with_broadcast);
        EXPECT_EQ(c.layout.is_monotonic_with_broadcast(), c.monotonic);
    }
}

TEST(TensorLayout, NonOverlappingStrongCases) {
    struct Case {
        TensorLayout layout;
        // True promises that no two index tuples share an offset; false may also mean that the
        // rule could not show it. Shape {2,3} with strides {3,2} reaches 0, 2, 4, 3, 5, 7, all
        // distinct, yet the stride 3 lies within the reach 4 of the other axis and is refused.
        // With strides {2,1}, the tuples (0,2) and (1,0) really do meet at 2. For {5,2} the reach
        // 4 * 2^62 would wrap to 0 in 64 bits and let the next stride pass.
        bool expected;
    } cases[] = {
            {TensorLayout(dtype::Float32()), true},
            {make_layout({2}, {0}), false},
            {make_layout({1}, {0}), true},
            {make_layout({2, 3}, {-3, 1}), true},
            {make_layout({2, 3}, {3, 1}), true},
            {make_layout({2, 3}, {2, 1}), false},
            {make_layout({2, 3}, {1, 2}), true},
            {make_layout({3, 2}, {-1, -3}), true},
            // each sign alone is disjoint, together they meet: (0,0) and (1,1)
            {make_layout({2, 2}, {1, -1}), false},
            {make_layout({3, 2}, {1, -2}), false},
            {make_layout({2, 2}, {1, -2}), true},
            // disjoint across the signs as well
            {make_layout({2, 3}, {3, -2}), true},
            {make_layout({2, 3}, {-3, 2}), true},
            {make_layout({4, 3}, {-5, 4}), true},
            // disjoint, but the sorted rule of one sign refuses it
            {make_layout({2, 3}, {3, 2}), false},
            {make_layout({2}, {PTRDIFF_MIN}), true},
            // the reach of the first axis, 4 * 2^62, does not fit in 64 bits
            {make_layout({5, 2}, {ptrdiff_t(1) << 62, (ptrdiff_t(1) << 62) + 1}), false},
            // both signs near 2^63 on the longest axes: (1,1) meets (0,0)
            {make_layout({SIZE_MAX, SIZE_MAX}, {PTRDIFF_MAX, -PTRDIFF_MAX}), false},
            {make_layout({SIZE_MAX, SIZE_MAX, 2}, {PTRDIFF_MAX, -PTRDIFF_MAX, PTRDIFF_MIN}), false},
            {make_layout({SIZE_MAX - 1, 2}, {-PTRDIFF_MAX, PTRDIFF_MAX}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.to_string());
        EXPECT_EQ(c.layout.is_non_overlapping_strong(), c.expected);
    }
    // An axis of size 0 is a broken precondition here and raises an assertion instead of giving an
    // answer.
    EXPECT_EQ(assert_expr(error_of([] { make_layout({2, 0}, {1, 1}).is_non_overlapping_strong(); })),
              "cur_shape > 0");
}

// Tests one direction only: whenever the layout claims to be disjoint, listing its offsets must
// confirm it. Refusals are skipped. At most 3^4 = 81 offsets per layout keep the listing cheap.
TEST(TensorLayout, NonOverlappingStrongNeverClaimsFalseDisjointness) {
    std::mt19937 rng(7);
    int claimed = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        TensorLayout ly = random_layout(rng, 4, 3);
        if (!ly.is_non_overlapping_strong()) continue;
        ++claimed;
        std::vector<ptrdiff_t> offs = offsets_of(ly);
        // A set drops repeated values, so equal sizes mean that all offsets differ.
        std::set<ptrdiff_t> uniq(offs.begin(), offs.end());
        ASSERT_EQ(uniq.size(), offs.size()) << ly.to_string();
    }
    // Guards against a test that passes because nearly every layout was refused and nothing was
    // checked.
    EXPECT_GT(claimed, 300);
}

// The sorted per-sign rule, as a reference: what the layout answers unless
// the rule claims a disjointness that two index tuples contradict.
bool sorted_sign_rule(const TensorLayout& ly) {
    // Sorting the tuples puts the smallest absolute stride first, so each axis is compared with
    // what the shorter strides have already reached.
    std::vector<std::tuple<ptrdiff_t, ptrdiff_t, size_t>> recs;
    for (size_t i = 0; i < ly.ndim; ++i)
        recs.emplace_back(std::abs(ly.stride[i]), ly.stride[i], ly.shape[i]);
    std::sort(recs.begin(), recs.end());
    // The highest offset reached by positive strides and the lowest reached by negative ones. The
    // two are never compared, which is where false claims come from: shape {2,2} with strides
    // {1,-1} ends with pos = 1 and neg = -1 and is accepted, although (1,1) lands on (0,0).
    ptrdiff_t pos = 0, neg = 0;
    for (auto& r : recs) {
        ptrdiff_t stride = std::get<1>(r), size = ptrdiff_t(std::get<2>(r));
        // An axis of size 1 adds no reach, and even its stride 0 is harmless, so it must not get
        // to the checks below.
        if (size == 1) continue;
        if (stride >= 1) {
            if (stride <= pos) return false;
            pos += (size - 1) * stride;
        } else {
            // Stride 0 comes here as well. As neg is never above 0, a longer axis with stride 0 is
            // always refused.
            if (stride >= neg) return false;
            neg += (size - 1) * stride;
        }
    }
    return true;
}

// Stricter than the test before: the answer must equal the reference rule with its false claims
// removed, in both directions. The layout may therefore neither accept a real overlap nor refuse
// more than the sorted rule does, and loosening or tightening the implementation both fail here.
TEST(TensorLayout, NonOverlappingStrongIsTheSortedRuleMinusItsFalseClaims) {
    std::mt19937 rng(11);
    int mended = 0, kept_true = 0;
    for (int iter = 0; iter < 6000; ++iter) {
        TensorLayout ly = random_layout(rng, 4, 4);
        std::vector<ptrdiff_t> offs = offsets_of(ly);
        bool disjoint = std::set<ptrdiff_t>(offs.begin(), offs.end()).size() == offs.size();
        bool rule = sorted_sign_rule(ly);
        ASSERT_EQ(ly.is_non_overlapping_strong(), rule && disjoint) << ly.to_string();
        // Adds 1 when the reference rule claims disjointness and the listed offsets contradict it;
        // these are the cases where the layout has to differ from the rule.
        mended += rule && !disjoint;
        kept_true += rule && disjoint;
    }
    // both kinds occur often enough to mean something
    EXPECT_GT(mended, 50);
    EXPECT_GT(kept_true, 300);
}

/* ---------------- axis editing ---------------- */

TEST(TensorLayout, AxisEditing) {
    // Dropping an axis takes out its size and stride and leaves the others as they were: without
    // axis 1 the first stride stays 12 and is not recomputed to 4.
    TensorLayout ly = make_layout({2, 3, 4}, {12, 4, 1});
    EXPECT_EQ(ly.remove_axis(1).to_string(), "{2(12),4(1) Float32}");
    EXPECT_EQ(ly.remove_axis(2).to_string(), "{2(12),3(4) Float32}");
    EXPECT_EQ(ly.ndim, 3u);  // remove_axis copies

    ly.erase_axis(0);
    EXPECT_EQ(ly.to_string(), "{3(4),4(1) Float32}");
    // The order of these calls matters, because each index refers to the layout as the earlier
    // calls left it. From {3,4} the sizes become {5,3,4}, then {5,3,4,6}, then {5,3,7,4,6}.
    ly.insert_axis(0, 5, -9);
    ly.insert_axis(3, 6, 0);  // axis == ndim appends
    ly.insert_axis(2, 7, 2);
    EXPECT_EQ(ly.to_string(), "{5(-9),3(4),7(2),4(1),6(0) Float32}");

    // Axis 0 exists, but removing it would leave no axes; axis 1 fails the range check as well.
    for (size_t axis : {size_t(0), size_t(1)}) {
        std::string msg = error_of([&] { make_layout({3}, {1}).remove_axis(axis); });
        EXPECT_EQ(assert_expr(msg), "ndim >= 2 && axis < ndim");
    }
    // An axis equal to ndim is out of range for erasing, although insert_axis accepts it as an
    // append.
    EXPECT_EQ(assert_expr(error_of([] { make_layout({2, 3}, {3, 1}).erase_axis(2); })),
              "ndim >= 2 && axis < ndim");
}

// Covers the three ways to be refused: a new axis of size 0, a position past the end, and a layout
// that already has MAX_NDIM axes. All three share one assertion and one message form.
TEST(TensorLayout, InsertAxisFailures) {
    struct Case {
        TensorLayout layout;
        size_t axis, size;
        const char* extra;
    } cases[] = {
            {make_layout({2, 3}, {3, 1}), 1, 0, "can not add axis at 1 (current ndim 2, MAX_NDIM 7)"},
            {make_layout({2, 3}, {3, 1}), 3, 1, "can not add axis at 3 (current ndim 2, MAX_NDIM 7)"},
            {TensorLayout({1, 1, 1, 1, 1, 1, 1}, dtype::Float32()), 0, 2,
             "can not add axis at 0 (current ndim 7, MAX_NDIM 7)"},
    };
    for (const Case& c : cases) {
        TensorLayout ly = c.layout;
        std::string msg = error_of([&] { ly.insert_axis(c.axis, c.size, 1); });
        EXPECT_EQ(assert_expr(msg), "ndim + 1 <= MAX_NDIM && axis <= ndim && shape");
        EXPECT_EQ(extra_of(msg), c.extra);
        // The checks come before any change, so a refused insertion leaves sizes and strides as
        // they were.
        EXPECT_EQ(ly.to_string(), c.layout.to_string());
    }
}

/* ---------------- broadcast ---------------- */

TEST(TensorLayout, BroadcastExamples) {
    // Axes are matched from the last one. An axis that is added or stretched gets stride 0, so
    // every index reads the same element, and a matching axis keeps its stride, as -1 does in
    // {3,1} to {3,6}. A source with a single axis of size 1 gets fresh strides instead, 1 where
    // the target size is 1 and 0 elsewhere, so its own stride 7 does not survive.
    struct Case {
        TensorLayout src;
        TensorShape target;
        const char* result;
    } cases[] = {
            {make_layout({1}, {1}), {1, 4}, "{1(1),4(0) Float32}"},
            {make_layout({1}, {7}), {3, 1}, "{3(0),1(1) Float32}"},
            {make_layout({3}, {1}), {2, 3}, "{2(0),3(1) Float32}"},
            {make_layout({2, 3}, {0, 2}), {4, 2, 3}, "{4(0),2(0),3(2) Float32}"},
            {make_layout({3, 1}, {-1, 9}), {3, 6}, "{3(-1),6(0) Float32}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src.to_string() + " -> " + c.target.to_string());
        EXPECT_EQ(c.src.broadcast(c.target).to_string(), c.result);
    }
    // a size-3 axis broadcast before (stride 0) may take any size
    EXPECT_EQ(make_layout({3}, {0}).broadcast({5}).to_string(), "{5(0) Float32}");

    // Broadcasting changes shape and strides only; the format and the dtype must carry over from
    // the source.
    TensorLayout image({2, 4}, dtype::Float16());
    image.format = dnn::Image2DPack4TensorFormat::make(1, 4, 0);
    TensorLayout res = image.broadcast({3, 2, 4});
    EXPECT_EQ(res.format, image.format);
    EXPECT_EQ(res.dtype, dnn::DType(dtype::Float16()));
}

// Shape mismatches and sides without axes must be reported as tensor-size errors, not as general
// ones. Broadcasting never drops axes, so {2,3} cannot go to {3} even though the last sizes agree.
TEST(TensorLayout, BroadcastFailuresUseShapeChannel) {
    struct Case {
        TensorLayout src;
        TensorShape target;
        const char* msg;
    } cases[] = {
            {make_layout({3}, {1}), {2, 4},
             "broadcast on dim with shape not equal to 1: src_shape={3(1) Float32} "
             "dst_shape={2,4}"},
            {make_layout({2, 3}, {3, 1}), {3},
             "dimension for broadcast less than dst_shape: src_shape={2(3),3(1) Float32} "
             "dst_shape={3}"},
            {TensorLayout(dtype::Float32()), {3}, "broadcast involves empty tensor"},
            {make_layout({3}, {1}), {}, "broadcast involves empty tensor"},
    };
    ChannelRecorder rec;
    ScopedHandler scoped(&rec);
    for (const Case& c : cases) {
        // The recorder is shared by all cases, so each one is measured against the count just
        // before it.
        int before = rec.size_errors;
        EXPECT_EQ(error_of([&] { c.src.broadcast(c.target); }), c.msg);
        EXPECT_EQ(rec.size_errors, before + 1);
    }
}

TEST(TensorLayout, BroadcastAgreesWithNumpy) {
    for (const auto& c : layout_oracle::kBroadcastCases) {
        TensorLayout src = make_layout(c.shape, c.stride, dtype::Int8());
        TensorShape target = shape_of(c.target);
        SCOPED_TRACE(src.to_string() + " -> " + target.to_string());
        if (!c.ok) {
            std::string msg = error_of([&] { src.broadcast(target); });
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test. The rest of the message names the shapes and is not part of the table.
            EXPECT_EQ(msg.rfind("broadcast on dim with shape not equal to 1: ", 0), 0u) << msg;
            continue;
        }
        TensorLayout res = src.broadcast(target);
        EXPECT_TRUE(res.eq_shape(target));
        // eq_layout() skips the strides of size-1 axes, so a different but equally valid choice
        // there is no failure. It also requires equal dtypes, hence Int8 on both sides.
        EXPECT_TRUE(res.eq_layout(make_layout(c.target, c.expected_stride, dtype::Int8())))
                << res.to_string();
    }
}

/* ---------------- reshape ---------------- */

TEST(TensorLayout, ReshapeExamples) {
    // A reshape finds new strides over the same memory. Axes merge when the outer stride equals
    // the inner size times the inner stride: in {2,3,4}, 12 = 3 * 4, so 2 and 3 become 6(4).
    // Splitting works the other way, 4(1) becoming 2(2),2(1). A source without elements takes the
    // contiguous strides of the target and forgets its own.
    struct Case {
        TensorLayout src;
        TensorShape target;
        const char* result;
    } cases[] = {
            {make_layout({2, 3, 4}, {12, 4, 1}), {6, 4}, "{6(4),4(1) Float32}"},
            {make_layout({6}, {1}), {6, 1}, "{6(1),1(1) Float32}"},
            {make_layout({6}, {1}), {1, 6}, "{1(6),6(1) Float32}"},
            {make_layout({2, 3}, {10, 1}), {2, 1, 3}, "{2(10),1(10),3(1) Float32}"},
            {make_layout({4, 3}, {0, 1}), {2, 2, 3}, "{2(0),2(0),3(1) Float32}"},
            {make_layout({3, 4}, {-4, 1}), {3, 2, 2}, "{3(-4),2(2),2(1) Float32}"},
            {make_layout({2, 0, 3}, {7, 7, 7}), {0, 5}, "{0(5),5(1) Float32}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src.to_string() + " -> " + c.target.to_string());
        EXPECT_EQ(c.src.reshape(c.target).to_string(), c.result);
    }
}

TEST(TensorLayout, ReshapeFailures) {
    TensorLayout image({2, 4}, dtype::Float32());
    image.format = dnn::Image2DPack4TensorFormat::make(1, 4, 0);
    // Strides have to be computed again after the format is set, as the constructor used the
    // default one.
    image.init_contiguous_stride();
    // The first source visits offsets 0, 3, 1, 4, 2, 5, which no single stride can produce. The
    // image case has a mismatch of 8 against 0 elements too, but the bad target is what gets
    // reported.
    struct Case {
        TensorLayout src;
        TensorShape target;
        const char* msg;
    } cases[] = {
            {make_layout({3, 2}, {1, 3}), {6},
             "can not reshape from {3(1),2(3) Float32} to {6}"},
            {make_layout({2, 3}, {3, 1}), {7},
             "number of elements do not match in reshape: src={2,3} dest={7}"},
            {image, {0, 8}, "bad target tshp: {0,8}"},
    };
    ChannelRecorder rec;
    ScopedHandler scoped(&rec);
    for (const Case& c : cases) {
        int before = rec.size_errors;
        EXPECT_EQ(error_of([&] { c.src.reshape(c.target); }), c.msg);
        EXPECT_EQ(rec.size_errors, before + 1);
    }
    // The same impossible reshape is a plain false from try_reshape(), for callers that can fall
    // back to something else. A target without axes is an assertion in reshape().
    TensorLayout out;
    EXPECT_FALSE(make_layout({3, 2}, {1, 3}).try_reshape(out, {6}));
    EXPECT_EQ(assert_expr(error_of([] { make_layout({3}, {1}).reshape(TensorShape()); })),
              "tshp.ndim");
}

TEST(TensorLayout, ReshapeAgreesWithNumpyAndKeepsElementOrder) {
    int views = 0;
    for (const auto& c : layout_oracle::kReshapeCases) {
        TensorLayout src = make_layout(c.shape, c.stride, dtype::Int8());
        TensorShape target = shape_of(c.target);
        SCOPED_TRACE(src.to_string() + " -> " + target.to_string());
        TensorLayout res;
        bool ok = src.try_reshape(res, target);
        // Both outcomes are compared with the table, so a reshape that succeeds where it should
        // not is caught as well. The result is looked at only after success.
        ASSERT_EQ(ok, c.ok);
        if (!ok) continue;
        ++views;
        EXPECT_TRUE(res.eq_layout(make_layout(c.target, c.expected_stride, dtype::Int8())))
                << res.to_string();
        // Independent of the table: reading the view in row-major order must visit the same
        // offsets in the same order as the source.
        EXPECT_EQ(offsets_of(res), offsets_of(src)) << res.to_string();
    }
    // Makes sure that enough cases got past the early continue to test the views.
    EXPECT_GT(views, 50);
}

/* ---------------- collapse and span ---------------- */

TEST(TensorLayout, CollapseContiguous) {
    // Neighbouring axes merge when the outer stride equals the inner size times the inner stride,
    // whatever the sign: strides {-12,-4,-1} become 24(-1). With {20,4,1} the inner two give
    // 12(1), and 20 is not 12, so the first axis stays. Axes of size 1 vanish, but one axis always
    // remains: {1(1)} if all were 1, {0(1)} if the layout is empty.
    struct Case {
        TensorLayout src;
        const char* result;
    } cases[] = {
            {TensorLayout({2, 1, 3, 4}, dtype::Float32()), "{24(1) Float32}"},
            {make_layout({1, 1}, {5, 9}), "{1(1) Float32}"},
            {make_layout({1}, {5}), "{1(1) Float32}"},
            {make_layout({0}, {5}), "{0(1) Float32}"},
            {make_layout({2, 0, 3}, {0, 3, 1}), "{0(1) Float32}"},
            {make_layout({0, 1}, {4, 4}), "{0(1) Float32}"},
            {make_layout({2, 3, 4}, {20, 4, 1}), "{2(20),12(1) Float32}"},
            {make_layout({2, 3, 4}, {-12, -4, -1}), "{24(-1) Float32}"},
            {make_layout({4, 3}, {0, 0}), "{12(0) Float32}"},
            {make_layout({3, 1, 2}, {1, 7, 3}), "{3(1),2(3) Float32}"},
            // merging would overflow the size
            {make_layout({size_t(1) << 62, 5}, {5, 1}), "{4611686018427387904(5),5(1) Float32}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src.to_string());
        EXPECT_EQ(c.src.collapse_contiguous().to_string(), c.result);
    }
    EXPECT_EQ(assert_expr(error_of([] { TensorLayout(dtype::Float32()).collapse_contiguous(); })),
              "layout.ndim");
}

TEST(TensorLayout, CollapseKeepsElementOrder) {
    std::mt19937 rng(11);
    int shrunk = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        TensorLayout ly = random_layout(rng, 5, 3);
        // contiguous pieces, so that merges happen often
        if (iter % 2) ly.init_contiguous_stride();
        // Flipping the first stride puts a negative axis in front of positive ones, which must not
        // be merged across. Iterations 3, 9, 15 and so on combine this with contiguous strides.
        if (iter % 3 == 0) ly.stride[0] = -ly.stride[0];
        TensorLayout res = ly.collapse_contiguous();
        // Collapsing may change how many axes there are, but not which offsets are visited or in
        // what order.
        ASSERT_EQ(offsets_of(res), offsets_of(ly)) << ly.to_string() << " -> " << res.to_string();
        ASSERT_LE(res.ndim, ly.ndim);
        shrunk += res.ndim < ly.ndim;
    }
    EXPECT_GT(shrunk, 500);
}

TEST(TensorLayout, Span) {
    struct Case {
        TensorLayout layout;
        // The low end adds up (size - 1) * stride over the negative strides: shape {3,2} with
        // {-1,-4} gives -2 - 4 = -6.
        ptrdiff_t low_elem, low_byte;
        // The high end does the same for the positive strides and adds 1, as it is one past the
        // last element: {4,5} with {0,2} gives 4 * 2 + 1 = 9. Low-bit bytes are rounded up, so 13
        // elements of 2 bits are 26 bits and take 4 bytes. Layouts without elements have both ends
        // at 0.
        size_t high_elem, high_byte;
    } cases[] = {
            {TensorLayout({2, 3}, dtype::Float32()), 0, 0, 6, 24},
            {make_layout({2, 3}, {-3, 1}), -3, -12, 3, 12},
            {make_layout({4, 5}, {0, 2}, dtype::Float16()), 0, 0, 9, 18},
            {make_layout({3, 2}, {-1, -4}, dtype::Int8()), -6, -6, 1, 1},
            {make_layout({2, 0}, {1, 1}), 0, 0, 0, 0},
            {TensorLayout(dtype::Float32()), 0, 0, 0, 0},
            {make_layout({3}, {1}, dtype::IntB4()), 0, 0, 3, 2},
            {make_layout({2, 5}, {8, 1}, dtype::IntB2()), 0, 0, 13, 4},
            {make_layout({3}, {0}, dtype::IntB1()), 0, 0, 1, 1},
            {make_layout({2}, {1}, dtype::QuantizedS32(1.f)), 0, 0, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.to_string());
        TensorLayout::Span s = c.layout.span();
        EXPECT_EQ(s.low_elem, c.low_elem);
        EXPECT_EQ(s.low_byte, c.low_byte);
        EXPECT_EQ(s.high_elem, c.high_elem);
        EXPECT_EQ(s.high_byte, c.high_byte);
        // Converting a negative low end to size_t wraps, and the unsigned subtraction wraps back:
        // 12 - (-12) gives 24.
        EXPECT_EQ(s.dist_byte(), c.high_byte - size_t(c.low_byte));
    }

    // Low-bit dtypes accept no negative stride here, so the call must end in an assertion.
    std::string msg = error_of([] { make_layout({3}, {-1}, dtype::IntB4()).span(); });
    EXPECT_EQ(assert_expr(msg), "!layout.dtype.is_low_bit()");
    EXPECT_EQ(extra_of(msg), "tensors with low-bit dytes shouldn't have negative strides");
    // no dtype: an error, not a read of the missing trait record
    EXPECT_NE(error_of([] { make_layout({3}, {1}, dnn::DType()).span(); }), kNoError);
}

// Byte sizes, strides and spans near 2^31, 2^32, 2^62 and 2^63: exact when
// they fit, a tensor-size error when they do not, never a wrapped value.
TEST(TensorLayout, SizesThatDoNotFitAreTensorSizeErrors) {
    const size_t k31 = size_t(1) << 31, k32 = size_t(1) << 32, k62 = size_t(1) << 62,
                 k63 = size_t(1) << 63;
    const ptrdiff_t s62 = ptrdiff_t(1) << 62;
    ChannelRecorder rec;
    ScopedHandler scoped(&rec);
    struct Case {
        // Each call is held in a function so that it runs inside the loop, with the recorder
        // installed and the trace set. The limits are tested from both sides: (2^62 - 1) * 4 =
        // 2^64 - 4 bytes fit, and (2^62 + 2) * 4 do not. A stride must fit ptrdiff_t, so 2 * 2^62
        // = 2^63 is refused. The highest offset must fit it too, while the end one past it may be
        // 2^63, as in 2^62 + (2^62 - 1) + 1.
        std::function<size_t()> fn;
        size_t value;     // when msg is empty
        const char* msg;  // the tensor-size error
    } cases[] = {
            {[&] { return dtype::Float32().size(k62 - 1); }, (k62 - 1) * 4, ""},
            {[&] { return dtype::Float32().size(k62 + 2); }, 0,
             "byte size of 4611686018427387906 elements of Float32 overflows"},
            {[&] { return dtype::Int16().size(k63); }, 0,
             "byte size of 9223372036854775808 elements of Int16 overflows"},
            {[&] { return dtype::Int8().size(SIZE_MAX); }, SIZE_MAX, ""},
            {[&] { return dtype::IntB4().size(SIZE_MAX); }, SIZE_MAX / 2 + 1, ""},
            {[&] { return TensorLayout({k31, k31}, dtype::Int8()).stride[0]; }, k31, ""},
            {[&] { return TensorLayout({k32, k31 - 1}, dtype::Int8()).stride[0]; }, k31 - 1, ""},
            {[&] { return size_t(TensorLayout({2, k62}, dtype::Int8()).stride[0]); }, k62, ""},
            {[&] { return size_t(TensorLayout({1, k63}, dtype::Int8()).stride[0]); }, 0,
             "stride overflows for shape {1,9223372036854775808}"},
            {[&] { return size_t(TensorLayout({3, 2, k62}, dtype::Int8()).stride[0]); }, 0,
             "stride overflows for shape {3,2,4611686018427387904}"},
            {[&] { return make_layout({2, k62}, {s62, 1}, dtype::Int8()).span().high_byte; }, k63,
             ""},
            {[&] { return make_layout({2, k62}, {s62, 1}).span().high_byte; }, 0,
             "byte size of 9223372036854775808 elements of Float32 overflows"},
            {[&] { return make_layout({3}, {s62}, dtype::Int8()).span().high_byte; }, 0,
             "span of {3(4611686018427387904) Int8} overflows"},
            {[&] { return size_t(make_layout({3}, {-s62}, dtype::Int8()).span().low_byte); },
             size_t(PTRDIFF_MIN), ""},
            {[&] { return size_t(make_layout({3}, {-s62}).span().low_byte); }, 0,
             "span of {3(-4611686018427387904) Float32} overflows"},
            {[&] { return make_layout({2, 2}, {-s62, s62}, dtype::Int8()).span().dist_byte(); },
             k63 + 1, ""},
            {[&] { return make_layout({k63 + 1}, {1}, dtype::Int8()).span().high_byte; }, 0,
             "span of {9223372036854775809(1) Int8} overflows"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        int before = rec.size_errors;
        // A case expects either a value or an error, and the first character of msg decides which.
        if (!*c.msg) {
            EXPECT_EQ(c.fn(), c.value);
            continue;
        }
        EXPECT_EQ(error_of([&] { c.fn(); }), c.msg);
        // A failure must reach the tensor-size channel exactly once; the message alone would not
        // show which channel it took.
        EXPECT_EQ(rec.size_errors, before + 1);
    }
}

/* ---------------- checks without a message ---------------- */

// These checks carry no extra message; the whole text is compared so that a
// stray or missing message shows.
TEST(TensorLayout, ChecksWithoutMessageHaveBareText) {
    // Starts from a full layout of seven axes, so that raising ndim by one is the only thing wrong
    // with it.
    TensorLayout eight = make_layout({1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1});
    eight.ndim = TensorLayout::MAX_NDIM + 1;  // past the arrays: must be refused, not read
    struct Case {
        std::function<void()> fn;
        const char* expr;
    } cases[] = {
            {[&] { eight.init_contiguous_stride(); }, "layout.ndim <= TensorLayout::MAX_NDIM"},
            {[] { make_layout({3}, {1}).reshape(TensorShape()); }, "tshp.ndim"},
            {[] { TensorLayout(dtype::Float32()).collapse_contiguous(); }, "layout.ndim"},
            {[] { make_layout({2, 0}, {1, 1}).is_non_overlapping_strong(); }, "cur_shape > 0"},
            {[] { make_layout({3}, {1}).remove_axis(0); }, "ndim >= 2 && axis < ndim"},
            {[] { make_layout({2, 3}, {3, 1}).remove_axis(2); }, "ndim >= 2 && axis < ndim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        basic_test::expect_assertion(error_of(c.fn), c.expr);
    }
    EXPECT_EQ(eight.stride[0], 1);
}

TEST(TensorLayout, EqLayoutIgnoresFormat) {
    // The copy shares shape, strides and dtype, so the format is the only difference. Both
    // directions are asked, since either side could be the one whose format is looked at.
    TensorLayout plain = make_layout({2, 4}, {4, 1});
    TensorLayout image = plain;
    image.format = dnn::Image2DPack4TensorFormat::make(1, 4, 0);
    EXPECT_TRUE(plain.eq_layout(image));
    EXPECT_TRUE(image.eq_layout(plain));
}
