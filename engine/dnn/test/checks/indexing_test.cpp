/*
 * Exercises the shape deduction and argument checks of the indexing operators by feeding them
 * hand-made layouts and comparing the resulting layout or error text. Most cases call static rule
 * functions directly; TopK also runs through exec, with a recording subclass that shows which k
 * arrives at the kernel. Error cases are built so that earlier checks pass, which makes many of
 * them depend on the order of checks inside the rules. The items helper builds the index lists
 * shared by the multi-axis and mesh tests.
 */
#include "dnn/oprs/indexing.h"

#include <gtest/gtest.h>

#include <vector>

#include "checks/checks_tables.h"
#include "support/check_rules.h"
#include "support/error_text.h"
#include "support/fake_handle.h"

namespace {

using dnn::TensorLayout;
using dnn::TensorShape;
using dnn_test::check_error;
using dnn_test::f32;
using dnn_test::i32;
using dnn_test::kNoError;

TEST(AxisArgReduceTest, Checks) {
    struct Case {
        int axis;
        TensorLayout dst;
        std::string error;
    };
    // The source is {2,5,3} in each row, so reducing axis 1 must leave {2,1,3}. Axis 3 matches
    // none of the three axes, so all sizes are compared as unreduced; that row uses the full
    // source shape to get past the comparison and reach the range check.
    const Case cases[] = {
            {1, i32({2, 1, 3}), kNoError},
            {1, f32({2, 1, 3}), "dst.dtype == dtype::Int32()"},
            {1, i32({2, 5, 3}), "lhs == rhs | dst.shape[i] is 5, 1_z is 1."},
            {1, i32({2, 1}),
             "src.ndim == dst.ndim | src={2(15),5(3),3(1) Float32}, dst={2(1),1(1) Int32}"},
            {3, i32({2, 5, 3}),
             "param().axis < static_cast<int32_t>(src.ndim) | src={2(15),5(3),3(1) Float32}, "
             "dst={2(15),5(3),3(1) Int32}"},
            // a negative axis compares every axis as unreduced ...
            {-1, i32({2, 1, 3}), "lhs == rhs | src.shape[i] is 5, dst.shape[i] is 1."},
            // ... and is refused once everything else matched
            {-1, i32({2, 5, 3}),
             "param().axis >= 0 | negative axis -1: src={2(15),5(3),3(1) Float32}, "
             "dst={2(15),5(3),3(1) Int32}"},
    };
    for (auto&& c : cases) {
        dnn::param::AxisIndex p;
        p.axis = c.axis;
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::AxisArgReduce::check_exec(p, f32({2, 5, 3}), c.dst);
                  }))
                << "axis " << c.axis << " dst " << c.dst.to_string();
    }
}

TEST(AxisArgReduceTest, RefusesStridedAndEmpty) {
    dnn::param::AxisIndex p;
    // Rows of 3 elements start 6 apart, where a contiguous layout would have a stride of 3.
    TensorLayout strided({2, 3}, {6, 1}, dnn::dtype::Float32());
    EXPECT_EQ("(src).is_contiguous() | src is {2(6),3(1) Float32}.",
              check_error([&] { dnn::AxisArgReduce::check_exec(p, strided, i32({1, 3})); }));
    // The source is contiguous this time, so the refusal can only concern the destination, whose
    // last axis steps by 2.
    TensorLayout strided_dst({2, 1, 3}, {6, 3, 2}, dnn::dtype::Int32());
    EXPECT_EQ("(dst).is_contiguous() | dst is {2(6),1(3),3(2) Int32}.",
              check_error([&] {
                  dnn::AxisArgReduce::check_exec(p, f32({2, 5, 3}), strided_dst);
              }));
    // A layout built from a dtype alone has no dimensions and prints as an empty list in front of
    // the dtype.
    EXPECT_EQ("src.ndim > 0_z | src={ Float32}, dst={ Int32}",
              check_error([&] {
                  dnn::AxisArgReduce::check_exec(p, TensorLayout(dnn::dtype::Float32()),
                                                 TensorLayout(dnn::dtype::Int32()));
              }));
}

TEST(ArgsortTest, DeduceLayout) {
    TensorLayout dst, idx;
    // Both outputs take the shape of the source; the sorted values keep its dtype while the
    // indices are Int32.
    dnn::Argsort::deduce_layout(f32({4, 9}), dst, idx);
    EXPECT_EQ("{4(9),9(1) Float32}", dst.to_string());
    EXPECT_EQ("{4(9),9(1) Int32}", idx.to_string());
    // A single row still has to be passed as two dimensions, {1,4} rather than {4}.
    EXPECT_EQ("src.ndim == 2 && src.is_contiguous() | invalid src layout: {4(1) Float32}",
              check_error([&] { dnn::Argsort::deduce_layout(f32({4}), dst, idx); }));
}

TEST(TopKTest, DeduceLayout) {
    using Mode = dnn::param::TopK::Mode;
    struct Case {
        Mode mode;
        int k;
        TensorShape values, indices;
    };
    // The sign of k does not affect the shape, so -3 gives 3 columns. A magnitude above the row
    // length is cut to it, so 20 and -20 both give 10. KTH_ONLY yields one value per row, which
    // drops the second axis and leaves the indices without dimensions.
    const Case cases[] = {
            {Mode::VALUE_IDX_NOSORT, -3, {4, 3}, {4, 3}},
            {Mode::VALUE_IDX_SORTED, 3, {4, 3}, {4, 3}},
            {Mode::VALUE_IDX_NOSORT, 20, {4, 10}, {4, 10}},
            {Mode::VALUE_IDX_SORTED, -20, {4, 10}, {4, 10}},
            {Mode::KTH_ONLY, 5, {4}, {}},
    };
    for (auto&& c : cases) {
        dnn::param::TopK p;
        p.mode = c.mode;
        TensorLayout values, indices;
        dnn::TopK::deduce_layout(p, c.k, f32({4, 10}), values, indices);
        EXPECT_EQ(c.values.to_string(), TensorShape(values).to_string()) << c.k;
        EXPECT_EQ(c.indices.to_string(), TensorShape(indices).to_string()) << c.k;
        EXPECT_EQ(dnn::dtype::Float32(), values.dtype);
        // This holds for KTH_ONLY too: its indices have no dimensions but still carry the Int32
        // dtype.
        EXPECT_EQ(dnn::dtype::Int32(), indices.dtype);
        EXPECT_TRUE(values.is_contiguous());
    }
}

TEST(TopKTest, DeduceLayoutErrors) {
    dnn::param::TopK p;
    TensorLayout v, i;
    // Zero is refused outright because k needs a sign and a magnitude; the data layout in this
    // case is valid.
    EXPECT_EQ("k && data.ndim == 2 && data.stride[1] == 1 | invalid k=0 data={4(10),10(1) "
              "Float32}",
              check_error([&] { dnn::TopK::deduce_layout(p, 0, f32({4, 10}), v, i); }));
    // A transposed layout: neighbours within a row lie 4 elements apart. The quoted condition
    // looks at stride[1] alone, so it is the step inside a row that has to be 1.
    TensorLayout column({4, 10}, {1, 4}, dnn::dtype::Float32());
    EXPECT_EQ("k && data.ndim == 2 && data.stride[1] == 1 | invalid k=2 data={4(1),10(4) "
              "Float32}",
              check_error([&] { dnn::TopK::deduce_layout(p, 2, column, v, i); }));
    // k and the data are valid here, so the call gets as far as choosing by mode, and the value 3
    // matches none of the handled ones.
    p.mode = static_cast<dnn::param::TopK::Mode>(3);
    EXPECT_EQ("invalid TopK mode",
              check_error([&] { dnn::TopK::deduce_layout(p, 2, f32({4, 10}), v, i); }));
}

// The magnitude is limited to the row length and the sign is kept, since -20 becomes -10 and not
// 10. A k equal to the limit stays as it is.
TEST(TopKTest, ClampK) {
    EXPECT_EQ(10, dnn::TopK::clamp_k(20, 10));
    EXPECT_EQ(-10, dnn::TopK::clamp_k(-20, 10));
    EXPECT_EQ(-3, dnn::TopK::clamp_k(-3, 10));
    EXPECT_EQ(10, dnn::TopK::clamp_k(10, 10));
}

// Records what the kernel would receive.
class RecordingTopK final : public dnn::TopK {
public:
    explicit RecordingTopK(dnn::Handle* handle) : TopK(handle) {}
    // The constant 16 matches the workspace used below, so a workspace of 15 bytes is exactly one
    // too small whatever k is.
    size_t get_workspace_in_bytes(int, const TensorLayout&, const TensorLayout&,
                                  const TensorLayout&) override {
        return 16;
    }
    // Holds the k of the latest call that got as far as do_exec, so it has to be read right after
    // the exec under test.
    int kernel_k = 0;

protected:
    void do_exec(int k, const dnn::TensorRef&, const dnn::TensorRef&, const dnn::TensorRef&,
                 const dnn::Workspace&) override {
        kernel_k = k;
    }
};

TEST(TopKTest, ExecChecksAndClamps) {
    dnn_test::CpuEnv env;
    RecordingTopK opr(env.handle());
    opr.param().mode = dnn::param::TopK::Mode::VALUE_IDX_NOSORT;
    dnn::TensorRef data(nullptr, f32({4, 10}));
    dnn::Workspace ws(nullptr, 16);
    // The outputs have 10 columns although k is 20, so exec must clamp before it deduces the
    // expected layouts and must hand the clamped value on.
    opr.exec(20, data, dnn::TensorRef(nullptr, f32({4, 10})),
             dnn::TensorRef(nullptr, i32({4, 10})), ws);
    EXPECT_EQ(10, opr.kernel_k);
    // The sign has to reach the kernel, so -20 arrives as -10 even though the output layouts are
    // the same as for 20.
    opr.exec(-20, data, dnn::TensorRef(nullptr, f32({4, 10})),
             dnn::TensorRef(nullptr, i32({4, 10})), ws);
    EXPECT_EQ(-10, opr.kernel_k);

    // The text comes from typed access to the indices and not from a layout comparison, so a wrong
    // index dtype is reported in other words than a wrong index shape.
    EXPECT_EQ("attempt to access dtype Float32 as Int32", check_error([&] {
                  opr.exec(3, data, dnn::TensorRef(nullptr, f32({4, 3})),
                           dnn::TensorRef(nullptr, f32({4, 3})), ws);
              }));
    // For k = 3 the deduced values are {4,3}; a fourth column is refused even though it would
    // leave room for the results.
    EXPECT_EQ("oval.eq_layout(values.layout) | oval is {4(3),3(1) Float32}, values.layout is "
              "{4(4),4(1) Float32}.",
              check_error([&] {
                  opr.exec(3, data, dnn::TensorRef(nullptr, f32({4, 4})),
                           dnn::TensorRef(nullptr, i32({4, 3})), ws);
              }));
    EXPECT_EQ("oidx.eq_layout(indices.layout) | oidx is {4(3),3(1) Int32}, indices.layout is "
              "{4(4),4(1) Int32}.",
              check_error([&] {
                  opr.exec(3, data, dnn::TensorRef(nullptr, f32({4, 3})),
                           dnn::TensorRef(nullptr, i32({4, 4})), ws);
              }));
    // equal shapes are not enough: the indices must be laid out as deduced
    EXPECT_EQ("oidx.eq_layout(indices.layout) | oidx is {4(3),3(1) Int32}, indices.layout is "
              "{4(6),3(2) Int32}.",
              check_error([&] {
                  // Steps of 2 within a row and 6 between rows describe a {4,3} tensor with gaps,
                  // while the deduced strides are 3 and 1.
                  opr.exec(3, data, dnn::TensorRef(nullptr, f32({4, 3})),
                           dnn::TensorRef(nullptr, TensorLayout({4, 3}, {6, 2},
                                                                dnn::dtype::Int32())),
                           ws);
              }));
    // All layouts are right in this call, so the missing byte is what gets refused.
    EXPECT_EQ("workspace.size >= get_workspace_in_bytes(k, data.layout, values.layout, "
              "indices.layout)",
              check_error([&] {
                  opr.exec(3, data, dnn::TensorRef(nullptr, f32({4, 3})),
                           dnn::TensorRef(nullptr, i32({4, 3})), dnn::Workspace(nullptr, 15));
              }));

    opr.param().mode = dnn::param::TopK::Mode::KTH_ONLY;
    // In this mode the indices must be passed as an Int32 tensor without dimensions, while values
    // holds one element per row. The case after it supplies {4} for the indices and is refused for
    // that alone.
    opr.exec(2, data, dnn::TensorRef(nullptr, f32({4})),
             dnn::TensorRef(nullptr, TensorLayout(dnn::dtype::Int32())), ws);
    EXPECT_EQ(2, opr.kernel_k);
    EXPECT_EQ("indices.layout.eq_shape(TensorShape{}) | indices.layout is {4(1) Int32}, "
              "TensorShape{} is {}.",
              check_error([&] {
                  opr.exec(2, data, dnn::TensorRef(nullptr, f32({4})),
                           dnn::TensorRef(nullptr, i32({4})), ws);
              }));
}

TEST(Images2NeibsTest, DeduceLayout) {
    dnn::param::Images2Neibs p;
    p.pad_h = p.pad_w = 1;
    p.stride_h = p.stride_w = 2;
    TensorLayout dst;
    // The result is batch, channels, number of windows down and across, then window height and
    // width. With the default window of 3 each direction gives (5 + 2 * 1 - 3) / 2 + 1 = 3
    // windows.
    dnn::Images2Neibs::deduce_layout(p, f32({1, 2, 5, 5}), dst);
    EXPECT_EQ("{1,2,3,3,3,3}", TensorShape(dst).to_string());

    p.dilate_h = 2;  // dilated window 5 on height: (5 + 2 - 5) / 2 + 1
    // A window of 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5 rows. Only the number of windows
    // down changes, from 3 to 2; the window axes stay 3x3 because dilation spreads the samples
    // without adding any.
    dnn::Images2Neibs::deduce_layout(p, f32({1, 2, 5, 5}), dst);
    EXPECT_EQ("{1,2,2,3,3,3}", TensorShape(dst).to_string());
}

TEST(Images2NeibsTest, Errors) {
    // The parameters keep their defaults until the last case, and the first expected text spells
    // them out: no padding, stride and dilation 1, window 3x3.
    dnn::param::Images2Neibs p;
    TensorLayout dst;
    EXPECT_EQ("src.ndim == 4_z | src={2(5),5(1) Float32}, pad_h=0, pad_w=0, stride_h=1, "
              "stride_w=1, dilate_h=1, dilate_w=1, window_h=3, window_w=3",
              check_error([&] { dnn::Images2Neibs::deduce_layout(p, f32({2, 5}), dst); }));
    // The height of 2 is smaller than the window of 3 and there is no padding to make up for it,
    // while the width of 5 would pass.
    EXPECT_EQ("inp + 2 * pad >= flt | input=2 padding=0 filter=3",
              check_error([&] { dnn::Images2Neibs::deduce_layout(p, f32({1, 1, 2, 5}), dst); }));
    EXPECT_EQ("(src).is_contiguous() | src is {1(50),1(25),5(10),5(2) Float32}.",
              check_error([&] {
                  dnn::Images2Neibs::deduce_layout(
                          p, TensorLayout({1, 1, 5, 5}, {50, 25, 10, 2}, dnn::dtype::Float32()),
                          dst);
              }));
    // The window count divides by the stride, so zero has to be refused before the size is
    // computed. One zero is enough, as stride_h is still 1.
    p.stride_w = 0;
    EXPECT_EQ("param().stride_h > 0 && param().stride_w > 0 | zero stride: src={1(25),1(25),"
              "5(5),5(1) Float32}, pad_h=0, pad_w=0, stride_h=1, stride_w=0, dilate_h=1, "
              "dilate_w=1, window_h=3, window_w=3",
              check_error([&] { dnn::Images2Neibs::deduce_layout(p, f32({1, 1, 5, 5}), dst); }));
}

TEST(IndexingOneHotTest, DeduceLayout) {
    dnn::param::AxisIndex p;
    p.axis = 1;
    TensorLayout dst;
    // The index has the source shape without the chosen axis, {4,2} from {4,7,2}, and the result
    // keeps that axis with length 1.
    dnn::IndexingOneHot::deduce_layout(p, f32({4, 7, 2}), i32({4, 2}), dst);
    EXPECT_EQ("{4(2),1(2),2(1) Float32}", dst.to_string());

    // Axis 3 equals the number of dimensions and is the first value out of range.
    p.axis = 3;
    EXPECT_EQ("m_param.axis < static_cast<int32_t>(src.ndim) && src.ndim >= 2 | IndexingOneHot "
              "on axis 3, but input has only 3 dims",
              check_error([&] {
                  dnn::IndexingOneHot::deduce_layout(p, f32({4, 7, 2}), i32({4, 2}), dst);
              }));
    // Negative axes are not counted from the end. -2 passes the upper bound check, so it takes the
    // separate lower bound to stop it.
    p.axis = -2;
    EXPECT_EQ("m_param.axis >= 0 | IndexingOneHot on negative axis -2", check_error([&] {
                  dnn::IndexingOneHot::deduce_layout(p, f32({4, 7, 2}), i32({4, 2}), dst);
              }));
}

TEST(IndexingOneHotTest, CheckExec) {
    struct Case {
        int axis;
        TensorLayout src, index, dst;
        std::string error;
    };
    const std::string bad = "bad layout for IndexingOneHot: src=";
    // The first row is valid, and the rows after it, up to the last two, each spoil one argument
    // of it. In the last two, removing the axis is impossible: {7} has fewer than two dimensions,
    // and axis 2 does not exist in {4,7}. Their text therefore lacks the common prefix.
    const Case cases[] = {
            {1, f32({4, 7, 2}), i32({4, 2}), f32({4, 1, 2}), kNoError},
            {1, f32({4, 7, 2}), i32({4, 2}), i32({4, 1, 2}),
             "src.dtype == dst.dtype | src is Float32, dst is Int32."},
            {1, f32({4, 7, 2}), f32({4, 2}), f32({4, 1, 2}),
             "index.dtype == dtype::Int32() | " + bad +
                     "{4(14),7(2),2(1) Float32} index={4(2),2(1) Float32} dst={4(2),1(2),2(1) "
                     "Float32} axis=1"},
            {-1, f32({4, 7, 2}), i32({4, 2}), f32({4, 1, 2}),
             "m_param.axis >= 0 | " + bad +
                     "{4(14),7(2),2(1) Float32} index={4(2),2(1) Int32} dst={4(2),1(2),2(1) "
                     "Float32} axis=-1"},
            {1, f32({4, 7, 2}), i32({4, 3}), f32({4, 1, 2}),
             "index.eq_shape(idx_shp) | " + bad +
                     "{4(14),7(2),2(1) Float32} index={4(3),3(1) Int32} dst={4(2),1(2),2(1) "
                     "Float32} axis=1 idx_shp={4,2}"},
            {1, f32({4, 7, 2}), i32({4, 2}), f32({4, 2, 2}),
             "dst.eq_shape(dst_shp) | " + bad +
                     "{4(14),7(2),2(1) Float32} index={4(2),2(1) Int32} dst={4(4),2(2),2(1) "
                     "Float32} axis=1 dst_shp={4,1,2}"},
            {1, f32({4, 7, 2}), TensorLayout({4, 2}, {4, 2}, dnn::dtype::Int32()),
             f32({4, 1, 2}),
             "src.is_contiguous() && index.is_contiguous() && dst.is_contiguous() | " + bad +
                     "{4(14),7(2),2(1) Float32} index={4(4),2(2) Int32} dst={4(2),1(2),2(1) "
                     "Float32} axis=1"},
            // the index shape comes first: src without an axis it lacks is
            // refused by the axis removal itself
            {0, f32({7}), i32({}), f32({1}), "ndim >= 2 && axis < ndim"},
            {2, f32({4, 7}), i32({4}), f32({4, 1}), "ndim >= 2 && axis < ndim"},
    };
    for (auto&& c : cases) {
        dnn::param::AxisIndex p;
        p.axis = c.axis;
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::IndexingOneHot::check_exec(p, c.src, c.index, c.dst);
                  }));
    }
}

// Each pair is an axis and a length, and becomes a one-dimensional Int32 index on that axis. Order
// and duplicates are kept as given, which the error tests rely on; indices with two dimensions
// have to be built by hand.
dnn::IndexDescLayout items(std::initializer_list<std::pair<size_t, size_t>> axis_len) {
    dnn::IndexDescLayout ret;
    for (auto&& al : axis_len) ret.push_back({al.first, i32({al.second})});
    return ret;
}

// The rule must place the index axis as numpy's advanced indexing does.
TEST(IndexingMultiAxisTest, AgreesWithNumpy) {
    for (auto&& row : checks_tables::kMultiAxisRows) {
        TensorLayout dst;
        // Besides filling dst, the call returns the position of the index axis in it. In numpy,
        // adjacent index axes leave their common axis in place, so length 3 on axes 1 and 2 gives
        // {5,3,8} with position 1. Separated axes move it to the front, so axes 1 and 3 give
        // {3,5,7} with position 0.
        size_t pos = dnn::IndexingMultiAxis::deduce_layout(f32({5, 6, 7, 8}), items(row.items),
                                                           dst);
        // Spells out the row for failure messages, for example "(1,3)(2,3)" for length 3 on axes 1
        // and 2.
        std::string where;
        for (auto&& it : row.items)
            where += "(" + std::to_string(it.first) + "," + std::to_string(it.second) + ")";
        EXPECT_EQ(TensorShape(row.dst).to_string(), TensorShape(dst).to_string()) << where;
        EXPECT_EQ(row.index_pos, pos) << where;
        EXPECT_TRUE(dst.is_contiguous()) << where;
        EXPECT_EQ(dnn::dtype::Float32(), dst.dtype);
    }
}

TEST(IndexingMultiAxisTest, Errors) {
    TensorLayout dst;
    // Returns the error text only; dst is a scratch output that no case looks at.
    auto deduce = [&](const TensorLayout& data, const dnn::IndexDescLayout& index) {
        return check_error([&] { dnn::IndexingMultiAxis::deduce_layout(data, index, dst); });
    };
    const TensorLayout data = f32({5, 6, 7, 8});
    EXPECT_EQ("!index.empty()", deduce(data, {}));
    // The second index also names an axis that {5} does not have, but the count of indices is
    // compared first and decides the message.
    EXPECT_EQ("data.ndim >= index.size()", deduce(f32({5}), items({{0, 1}, {1, 1}})));
    // Lengths 3 and 4 cannot be broadcast together. The first index sets the length, so the error
    // names index 1.
    EXPECT_EQ("brd_succ | invalid layout at index 1: {4(1) Int32}",
              deduce(data, items({{1, 3}, {2, 4}})));
    // Axes must strictly increase, so naming axis 1 twice is refused. The lengths are equal to
    // keep broadcasting from failing instead.
    EXPECT_EQ("idx.axis < data.ndim && static_cast<ptrdiff_t>(idx.axis) > prev_axis | index 1 "
              "requests invalid axis 1",
              deduce(data, items({{1, 3}, {1, 3}})));
    EXPECT_EQ("idx.axis < data.ndim && static_cast<ptrdiff_t>(idx.axis) > prev_axis | index 0 "
              "requests invalid axis 4",
              deduce(data, items({{4, 3}})));
    // An index with two dimensions is refused by the broadcast check even when it is the only one
    // in the list.
    dnn::IndexDescLayout two_dim{{1, i32({3, 1})}};
    EXPECT_EQ("brd_succ | invalid layout at index 0: {3(1),1(1) Int32}", deduce(data, two_dim));
    dnn::IndexDescLayout float_index{{1, f32({3})}};
    EXPECT_EQ("idx.layout.dtype == dtype::Int32() | invalid index dtype: Float32",
              deduce(data, float_index));
}

TEST(IndexingMultiAxisTest, CheckAxes) {
    TensorShape shp{5, 6, 7, 8};
    const size_t consecutive[] = {1, 2};
    const size_t gap[] = {1, 3};
    // Both lists start with axis 1 and yet the results differ, 6 against 5, so the outcome depends
    // on whether the axes are adjacent and not on the first one alone.
    EXPECT_EQ(6u, dnn::IndexingMultiAxis::check_axes(shp, consecutive, 2));
    EXPECT_EQ(5u, dnn::IndexingMultiAxis::check_axes(shp, gap, 2));
    const size_t out_of_range[] = {4};
    EXPECT_EQ("shp.ndim > idx_axis | index on the 4th axis; but shape is {5,6,7,8}",
              check_error([&] { dnn::IndexingMultiAxis::check_axes(shp, out_of_range, 1); }));
    const size_t decreasing[] = {2, 1};
    EXPECT_EQ("axes[i] > axes[i - 1]",
              check_error([&] { dnn::IndexingMultiAxis::check_axes(shp, decreasing, 2); }));
    // With a count of zero the call is refused for having no axes, and the wrong order of the
    // array plays no part.
    EXPECT_EQ("shp.ndim && nr_axes",
              check_error([&] { dnn::IndexingMultiAxis::check_axes(shp, decreasing, 0); }));
}

TEST(MeshIndexingTest, DeduceLayout) {
    TensorLayout dst;
    // Each index replaces the length of its own axis and nothing is broadcast, so lengths 2 and 4
    // can stand together. Axis 1 has no index and keeps its 6, giving {2,6,4}.
    dnn::MeshIndexing::deduce_layout(f32({5, 6, 7}), items({{0, 2}, {2, 4}}), dst);
    EXPECT_EQ("{2(24),6(4),4(1) Float32}", dst.to_string());

    // In the batched form the second dimension of an index gives the new length, so {2,3} on axis
    // 0 yields 3 and {2,4} on axis 2 yields 4.
    dnn::IndexDescLayout batched{{0, i32({2, 3})}, {2, i32({2, 4})}};
    dnn::BatchedMeshIndexing::deduce_layout(f32({5, 6, 7}), batched, dst);
    EXPECT_EQ("{3,6,4}", TensorShape(dst).to_string());

    // The two forms do not accept each other's indices: the plain one refuses the batched list
    // here, and the batched one refuses one-dimensional indices in the next case.
    EXPECT_EQ("index.layout.ndim == 1 | mesh indexing require index being 1-dim vector",
              check_error([&] {
                  dnn::MeshIndexing::deduce_layout(f32({5, 6, 7}), batched, dst);
              }));
    EXPECT_EQ("index.layout.ndim == 2 | batch mesh indexing require index being 2-dim matrix",
              check_error([&] {
                  dnn::BatchedMeshIndexing::deduce_layout(f32({5, 6, 7}), items({{0, 2}}), dst);
              }));
    EXPECT_EQ("item.axis < inp.ndim | index requests invalid axis 7 of {5(42),6(7),7(1) "
              "Float32}",
              check_error([&] {
                  dnn::MeshIndexing::deduce_layout(f32({5, 6, 7}), items({{7, 2}}), dst);
              }));
}

}  // namespace
