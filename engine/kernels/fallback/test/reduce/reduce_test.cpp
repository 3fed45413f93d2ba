// Portable reduce and argmax: the checks in their order with their texts,
// the workspace sizes, generated tables (lane-order single precision, numpy
// integer wrap-around, exact quantized sums) with sentinel-filled outputs,
// and NaN, tie and rounding cases of both operators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "fallback/half.h"
#include "fallback/reduce.h"
#include "reduce/reduce_table.h"
#include "support/cpu_op_env.h"

namespace {

using dnn::DType;
using dnn::TensorLayout;
using dnn::TensorShape;
using Mode = dnn::param::Reduce::Mode;
using DataType = dnn::param::Reduce::DataType;
using fallback_test::error_of;
using fallback_test::handle;

// Turns the type tag of a table row into a dtype object for run_case(). Only the quantized types
// read the row's scale, and only Quantized8Asymm reads its zero point as well, narrowed to
// uint8_t. For the other tags both numbers are ignored.
DType make_dtype(const reduce_table::DTypeSpec& s) {
    using DT = reduce_table::DT;
    switch (s.dt) {
        case DT::Float32: return dnn::dtype::Float32();
        case DT::Float16: return dnn::dtype::Float16();
        case DT::BFloat16: return dnn::dtype::BFloat16();
        case DT::Int8: return dnn::dtype::Int8();
        case DT::Uint8: return dnn::dtype::Uint8();
        case DT::Int16: return dnn::dtype::Int16();
        case DT::Int32: return dnn::dtype::Int32();
        case DT::Quantized8Asymm:
            return dnn::dtype::Quantized8Asymm(s.scale, static_cast<uint8_t>(s.zero_point));
        case DT::QuantizedS8: return dnn::dtype::QuantizedS8(s.scale);
        case DT::QuantizedS32: return dnn::dtype::QuantizedS32(s.scale);
    }
    // Reached only for a tag that no case lists. The result is then a default-constructed dtype
    // rather than one of the types above, so a new tag in the table needs its own case here.
    return {};
}

// Element i of a buffer of dtype dt, as the tables store it.
int64_t load(const std::vector<uint8_t>& buf, DType dt, size_t i) {
    size_t size = dt.size();
    // The copy fills only the low bytes of u, so u must start at zero. Float dtypes stay raw bit
    // patterns: a Float32 1.0 comes back as 0x3F800000, and the comparison with the table is
    // therefore one of exact bits.
    uint64_t u = 0;
    std::memcpy(&u, buf.data() + i * size, size);
    dnn::DTypeEnum e = dt.enumv();
    bool is_signed = e == dnn::DTypeEnum::Int8 || e == dnn::DTypeEnum::Int16 ||
                     e == dnn::DTypeEnum::Int32 || e == dnn::DTypeEnum::QuantizedS8 ||
                     e == dnn::DTypeEnum::QuantizedS32;
    // Sign extension. An Int8 byte 0xFE gives u = 0xFE with bit 7 set, and or-ing in ones from bit
    // 8 upward makes it -2. The size < 8 test keeps the shift below 64, where it would be
    // undefined.
    if (is_signed && size < 8 && (u >> (size * 8 - 1) & 1)) u |= ~uint64_t(0) << (size * 8);
    return static_cast<int64_t>(u);
}

// Inverse of load(): the low dt.size() bytes of v are written, so -2 as Int8 becomes 0xFE, and a
// float element has to arrive as its bit pattern.
void store(std::vector<uint8_t>& buf, DType dt, size_t i, int64_t v) {
    std::memcpy(buf.data() + i * dt.size(), &v, dt.size());  // little endian
}

TensorShape shape_of(const reduce_table::Case& c, bool keep_axis) {
    TensorShape s;
    s.ndim = c.ndim;
    for (size_t i = 0; i < c.ndim; ++i) s[i] = c.shape[i];
    // Without keep_axis the reduced axis stays in the shape with extent 1, so the rank does not
    // change: {2, 3, 4} reduced over axis 1 gives {2, 1, 4}.
    if (!keep_axis) s[c.axis] = 1;
    return s;
}

// Bytes added behind the destination. They hold the fill value before the run and must still hold
// it afterwards.
constexpr size_t kMargin = 16;

// Runs the case on opr; the expected values must be written and the margin
// behind the destination left alone.
template <class Opr>
void run_case(Opr& opr, const reduce_table::Case& c) {
    DType sd = make_dtype(c.src_type), dd = make_dtype(c.dst_type);
    TensorLayout sl(shape_of(c, true), sd), dl(shape_of(c, false), dd);
    // The table stores its element counts apart from the shapes. Both must agree before the loops
    // below index c.src and c.dst by those counts.
    ASSERT_EQ(sl.total_nr_elems(), c.nr_src);
    ASSERT_EQ(dl.total_nr_elems(), c.nr_dst);
    // The fill covers the outputs as well as the margin, so an output that the operator never
    // writes shows up as a pattern of 0xA5 bytes instead of a plausible zero.
    std::vector<uint8_t> src(sd.size(c.nr_src)), dst(dd.size(c.nr_dst) + kMargin, 0xA5);
    for (size_t i = 0; i < c.nr_src; ++i) store(src, sd, i, c.src[i]);
    size_t ws = opr.get_workspace_in_bytes(sl, dl);
    // One byte more than requested keeps the vector non-empty when the operator needs no
    // workspace. The operator is still told the exact size ws, so its own size check sees the
    // value it reported.
    std::vector<uint8_t> workspace(ws + 1);
    ASSERT_EQ(error_of([&] {
                  opr.exec({src.data(), sl}, {dst.data(), dl}, {workspace.data(), ws});
              }),
              "")
            << c.name;
    for (size_t i = 0; i < c.nr_dst; ++i)
        ASSERT_EQ(load(dst, dd, i), c.dst[i]) << c.name << " output " << i;
    // The margin begins right after the bytes of the last output, so a vector store that runs past
    // the end is caught at the first byte it touches.
    for (size_t i = dd.size(c.nr_dst); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << c.name;
}

TEST(FallbackReduce, MatchesGeneratedTables) {
    for (const auto& c : reduce_table::kCases) {
        // A new operator for each row keeps the parameters of one case from leaking into the next.
        dnn::fallback::ReduceImpl opr(handle());
        // The table holds mode and data type as numbers that are cast unchecked, so they have to
        // follow the numbering of the enums in the parameter struct.
        opr.param().mode = static_cast<Mode>(c.mode);
        opr.param().axis = c.axis;
        opr.param().data_type = static_cast<DataType>(c.data_type);
        // A failed ASSERT inside run_case() leaves only that function. The loop goes on, and one
        // run reports every failing row.
        run_case(opr, c);
    }
}

TEST(FallbackArgmax, MatchesNumpyTables) {
    for (const auto& c : reduce_table::kArgCases) {
        dnn::fallback::AxisArgReduceImpl opr(handle());
        opr.param().axis = c.axis;
        run_case(opr, c);
    }
}

// ---- checks ---------------------------------------------------------------

struct CheckCase {
    const char* what;
    TensorLayout src, dst;
    Mode mode;
    int32_t axis;
    DataType data_type;
    // The size exec() is told, not the size of a real allocation. "short workspace" passes 31
    // where 8 converted outputs of 4 bytes need 32. "32-bit quantized sum" claims 1 << 20 bytes
    // only to get past the size check, so its failure has to come before the workspace is used.
    size_t workspace;
    const char* expect;  // a part of the failure text
};

// Each row is meant to trip one check, and the text it expects names that check. Where a row
// breaks more than one rule, the text pins which check speaks first, so moving a check can fail a
// row even though the call is still refused.
TEST(FallbackReduce, ChecksInOrder) {
    DType f32 = dnn::dtype::Float32(), f16 = dnn::dtype::Float16(), i8 = dnn::dtype::Int8();
    DType q8a = dnn::dtype::Quantized8Asymm(0.5f, 3), qs8 = dnn::dtype::QuantizedS8(0.5f);
    DType qs32 = dnn::dtype::QuantizedS32(0.5f);
    TensorLayout s({2, 3, 4}, f32), d({2, 1, 4}, f32);
    // Contiguous strides for this shape would be {12, 4, 1}. Here rows of 4 elements start 8
    // apart, which leaves gaps and makes the layout non-contiguous while shape and dtype stay
    // valid.
    TensorLayout strided({2, 3, 4}, {24, 8, 1}, f32);
    const CheckCase cases[] = {
            {"deprecated data type", s, d, Mode::SUM, 1, DataType::FLOAT_IO16xC32, 0,
             "FLOAT_IO16xC32 is deprecated"},
            {"strided source", strided, d, Mode::SUM, 1, DataType::DEFAULT, 0,
             "`(src).is_contiguous()'"},
            {"ranks", s, TensorLayout({2, 4}, f32), Mode::SUM, 1, DataType::DEFAULT, 0,
             "`src.ndim == dst.ndim'"},
            {"negative axis", s, d, Mode::SUM, -1, DataType::DEFAULT, 0, "`param().axis >= 0'"},
            {"axis past the rank", s, d, Mode::SUM, 3, DataType::DEFAULT, 0, "`axis < src.ndim'"},
            {"reduced extent", s, TensorLayout({2, 3, 4}, f32), Mode::SUM, 1, DataType::DEFAULT,
             0, "`dst.shape[i] == 1_z'"},
            {"other extent", s, TensorLayout({2, 1, 5}, f32), Mode::SUM, 1, DataType::DEFAULT, 0,
             "`src.shape[i] == dst.shape[i]'"},
            {"default needs one dtype", s, TensorLayout({2, 1, 4}, f16), Mode::SUM, 1,
             DataType::DEFAULT, 0, "`src.dtype == dst.dtype && (src.dtype.category()"},
            {"half output of an integer", TensorLayout({2, 3, 4}, dnn::dtype::Int32()),
             TensorLayout({2, 1, 4}, dnn::dtype::Int32()), Mode::SUM, 1,
             DataType::FLOAT_O16xC32, 0, "`src.dtype.category() == DTypeCategory::FLOAT'"},
            {"quantized data type 4", TensorLayout({2, 3, 4}, qs8), TensorLayout({2, 1, 4}, qs32),
             Mode::MAX, 1, DataType::QUINT_I8xO32, 0,
             "`src.dtype.enumv() == DTypeEnum::Quantized8Asymm'"},
            {"quantized data type 5", TensorLayout({2, 3, 4}, q8a), TensorLayout({2, 1, 4}, qs32),
             Mode::MAX, 1, DataType::QINT_I8xO32, 0,
             "`src.dtype.enumv() == DTypeEnum::QuantizedS8'"},
            {"unknown data type", s, d, Mode::SUM, 1, static_cast<DataType>(9), 0,
             "`param().data_type == DataType::FLOAT_O32xC32'"},
            {"categories differ", TensorLayout({2, 3, 4}, i8), d, Mode::SUM, 1, DataType::DEFAULT,
             0, "the category of reduce output and input must be the same"},
            {"expected dtype", s, TensorLayout({2, 1, 4}, f16), Mode::SUM, 1,
             DataType::FLOAT_O32xC32, 0, "`expected == dst.dtype'"},
            {"short workspace", s, TensorLayout({2, 1, 4}, f16), Mode::SUM, 1,
             DataType::FLOAT_O16xC32, 31, "`workspace_in_bytes >= required_workspace_in_bytes'"},
            {"32-bit quantized sum", TensorLayout({2, 3, 4}, qs32), TensorLayout({2, 1, 4}, qs32),
             Mode::SUM, 1, DataType::DEFAULT, 1 << 20, "Impossible: internal error."},
    };
    for (const auto& c : cases) {
        dnn::fallback::ReduceImpl opr(handle());
        opr.param().mode = c.mode;
        opr.param().axis = c.axis;
        opr.param().data_type = c.data_type;
        // Source and workspace share the start of this buffer and the destination begins at 2048.
        // The overlap does not matter because every row expects a refusal.
        std::vector<uint8_t> buf(4096);
        std::string err = error_of([&] {
            opr.exec({buf.data(), c.src}, {buf.data() + 2048, c.dst},
                     {buf.data(), c.workspace});
        });
        // A call that wrongly succeeds yields an empty error text, in which the expected part
        // cannot be found, so it fails here too.
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.what << ": " << err;
    }
}

TEST(FallbackReduce, ExtentsAndWorkspaceSizes) {
    DType f32 = dnn::dtype::Float32();
    // A is the product of the extents before the axis, B the extent of the axis itself, and C the
    // product of those after it.
    dnn::ReduceExtents e = dnn::reduce_axis_extents(TensorLayout({2, 3, 4}, f32), 1);
    EXPECT_EQ(e.A, 2u);
    EXPECT_EQ(e.B, 3u);
    EXPECT_EQ(e.C, 4u);
    // Nothing precedes axis 0, so A is the empty product 1.
    e = dnn::reduce_axis_extents(TensorLayout({5, 7}, f32), 0);
    EXPECT_EQ(e.A * 10 + e.C, 17u);  // A 1, C 7
    struct {
        TensorLayout src, dst;
        Mode mode;
        DataType data_type;
        // Each converted element takes 4 bytes in the 32-bit work type. The shape {2, 3, 4}
        // reduced over axis 1 has 24 inputs and 8 outputs, so converting inputs costs 96 bytes,
        // converting outputs 32, and both 128.
        size_t bytes;
    } cases[] = {
            {TensorLayout({2, 3, 4}, f32), TensorLayout({2, 1, 4}, f32), Mode::SUM,
             DataType::DEFAULT, 0},
            // work in Float32: only the 8 half outputs need room
            {TensorLayout({2, 3, 4}, f32), TensorLayout({2, 1, 4}, dnn::dtype::Float16()),
             Mode::SUM, DataType::FLOAT_O16xC32, 32},
            // 24 quantized inputs in QuantizedS32; the output already has it
            {TensorLayout({2, 3, 4}, dnn::dtype::Quantized8Asymm(0.5f, 7)),
             TensorLayout({2, 1, 4}, dnn::dtype::QuantizedS32(0.5f)), Mode::MEAN,
             DataType::QUINT_I8xO32, 96},
            // Int8 into Float32: 24 inputs and no outputs converted
            {TensorLayout({2, 3, 4}, dnn::dtype::Int8()), TensorLayout({2, 1, 4}, f32),
             Mode::MAX, DataType::FLOAT_O32xC32, 96},
            // a quantized sum in its own dtype: inputs and outputs converted
            {TensorLayout({2, 3, 4}, dnn::dtype::QuantizedS8(0.5f)),
             TensorLayout({2, 1, 4}, dnn::dtype::QuantizedS8(0.5f)), Mode::SUM,
             DataType::DEFAULT, 96 + 32},
    };
    for (auto& c : cases) {
        dnn::fallback::ReduceImpl opr(handle());
        opr.param().mode = c.mode;
        opr.param().axis = 1;
        opr.param().data_type = c.data_type;
        EXPECT_EQ(opr.get_workspace_in_bytes(c.src, c.dst), c.bytes) << c.src.to_string();
        std::vector<uint8_t> buf(1024);
        // The exact size reported above must also satisfy check_exec(). Together with the 31-byte
        // row of ChecksInOrder this fixes the limit from both sides.
        EXPECT_EQ(error_of([&] { opr.check_exec(c.src, c.dst, c.bytes); }), "")
                << c.src.to_string();
    }
}

// ---- single precision: NaN and the order of the lanes ---------------------

// Reduces x (shape rows x cols) along axis; returns the outputs.
std::vector<float> reduce_f32(Mode m, const std::vector<float>& x, size_t rows, size_t cols,
                              int32_t axis) {
    dnn::fallback::ReduceImpl opr(handle());
    opr.param().mode = m;
    opr.param().axis = axis;
    DType f32 = dnn::dtype::Float32();
    TensorLayout sl({rows, cols}, f32);
    // The reduced axis keeps extent 1: axis 0 leaves one value per column, any other axis value
    // one per row.
    TensorLayout dl(axis == 0 ? TensorShape{1, cols} : TensorShape{rows, 1}, f32);
    // Prefilled with -7, so an output that is skipped does not pass for a zero result.
    std::vector<float> out(dl.total_nr_elems(), -7.f);
    // The tensor reference takes a mutable pointer, hence the cast on the input. The empty
    // workspace fits because Float32 to Float32 with the default data type needs 0 bytes, as
    // ExtentsAndWorkspaceSizes shows.
    opr.exec({const_cast<float*>(x.data()), sl}, {out.data(), dl}, {});
    return out;
}

TEST(FallbackReduce, LaneOrderAndNaN) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    // lanes 1, 2, 3, 4 and the tail 5 + 6: (1 + 3) + (2 + 4) + 11
    EXPECT_EQ(reduce_f32(Mode::SUM, {1, 2, 3, 4, 5, 6}, 1, 6, 1)[0], 21.f);
    // three elements: one accumulator times the single-precision 1 / 3
    std::vector<float> three = {0.1f, 0.7f, 1.3f};
    // Compared exactly: the mean is the sum times a rounded reciprocal, which can differ in the
    // last bit from a division by 3.
    EXPECT_EQ(reduce_f32(Mode::MEAN, three, 1, 3, 1)[0],
              ((0.1f + 0.7f) + 1.3f) * static_cast<float>(1.0 / 3.0));
    // 2^24 + 1 + 1 + 1 + 1 in lanes sums differently from an ordered loop
    std::vector<float> big = {16777216.f, 1.f, 1.f, 1.f, 1.f};
    // Traced in single precision: 2^24 + 1 ties and rounds back to 2^24, adding the lane sum 2
    // gives 16777218, and adding the tail 1 ties again and rounds up to 16777220. An ordered loop
    // would lose each 1 and stay at 16777216.
    EXPECT_EQ(reduce_f32(Mode::SUM, big, 1, 5, 1)[0], (16777216.f + 1.f) + (1.f + 1.f) + 1.f);
    struct {
        const char* what;
        Mode mode;
        std::vector<float> x;
        size_t rows, cols;
        int32_t axis;
        // One flag per output. In "max over columns" columns 1 and 4 both hold NaN and then 1, but
        // column 1 lies in the group of 4 and yields NaN, while column 4 is reduced alone and
        // yields 1.
        std::vector<bool> is_nan;
        std::vector<float> values;  // where not NaN
    } cases[] = {
            {"max, NaN in lane 0 of a block", Mode::MAX, {nan, 1, 2, 3, 4}, 1, 5, 1, {true}, {0}},
            {"max, NaN in lane 3", Mode::MAX, {0, 1, 2, nan, 4}, 1, 5, 1, {true}, {0}},
            {"max, NaN in the tail", Mode::MAX, {0, 1, 2, 3, nan}, 1, 5, 1, {true}, {0}},
            {"min, NaN in a short row", Mode::MIN, {3, nan}, 1, 2, 1, {true}, {0}},
            {"sum with NaN", Mode::SUM, {1, nan, 2}, 1, 3, 1, {true}, {0}},
            // columns: 5 columns are one group of 4 and one reduced alone,
            // which keeps the number
            {"max over columns", Mode::MAX, {0, nan, 0, 0, nan, 5, 1, 1, 1, 1}, 2, 5, 0,
             {false, true, false, false, false}, {5, 0, 1, 1, 1}},
            {"min over 3 columns", Mode::MIN, {nan, 2, 3, 1, nan, 0}, 2, 3, 0,
             {false, false, false}, {1, 2, 0}},
            {"max of a NaN column alone", Mode::MAX, {nan, nan}, 2, 1, 0, {true}, {0}},
    };
    for (auto& c : cases) {
        std::vector<float> got = reduce_f32(c.mode, c.x, c.rows, c.cols, c.axis);
        // Has to stop the test on a mismatch, since the loop indexes is_nan and values by the size
        // of got.
        ASSERT_EQ(got.size(), c.is_nan.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            // NaN compares unequal to everything, itself included, so it needs its own test. The
            // value listed for such an output is only a placeholder.
            if (c.is_nan[i]) {
                EXPECT_TRUE(std::isnan(got[i])) << c.what << " " << i << " " << got[i];
            } else {
                EXPECT_EQ(got[i], c.values[i]) << c.what << " " << i;
            }
        }
    }
}

// ---- argmax -----------------------------------------------------------------

uint16_t half_bits(float v) { return dnn::fallback::narrow_half(v).bits; }

// Runs argmax over a one-dimensional tensor. T is only the storage type, and dt tells the operator
// how to read it, so Float16 and BFloat16 rows are both passed as uint16_t.
template <typename T>
int32_t argmax_row(DType dt, const std::vector<T>& row) {
    dnn::fallback::AxisArgReduceImpl opr(handle());
    opr.param().axis = 0;
    // Only out[0] belongs to the destination. out[1] is a guard that must keep its -5, and a -5
    // returned from out[0] would mean that no index was written.
    int32_t out[2] = {-5, -5};
    opr.exec({const_cast<T*>(row.data()), TensorLayout({row.size()}, dt)},
             {out, TensorLayout({1}, dnn::dtype::Int32())}, {});
    EXPECT_EQ(out[1], -5);
    return out[0];
}

TEST(FallbackArgmax, NanTiesAndRounding) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    DType f32 = dnn::dtype::Float32(), f16 = dnn::dtype::Float16();
    // The first of equal maxima wins: 5 stands at index 1 and 2, and the answer is 1.
    EXPECT_EQ(argmax_row<float>(f32, {1, 5, 5, 2}), 1);
    EXPECT_EQ(argmax_row<float>(f32, {nan, 1}), 1);  // a NaN never wins
    // Index 0 is also the answer when no element beats the start value. That covers this row of
    // NaNs and the row of negative infinities below.
    EXPECT_EQ(argmax_row<float>(f32, {nan, nan}), 0);
    EXPECT_EQ(argmax_row<float>(f32, {-INFINITY, -INFINITY}), 0);
    uint16_t h_nan = 0x7E00;
    EXPECT_EQ(argmax_row<uint16_t>(f16, {half_bits(1), h_nan}), 1);  // a NaN takes the index
    // The NaN takes the index but does not replace the number to beat. Here 3 exceeds 1 and moves
    // the index on to 2. In the next row 1 does not exceed 2, so the index stays at the NaN.
    EXPECT_EQ(argmax_row<uint16_t>(f16, {half_bits(1), h_nan, half_bits(3)}), 2);
    EXPECT_EQ(argmax_row<uint16_t>(f16, {half_bits(2), h_nan, half_bits(1)}), 1);
    EXPECT_EQ(argmax_row<uint16_t>(dnn::dtype::BFloat16(), {0x3F80, 0x7FC0}), 1);
    // both round to 2^24 in single precision: a tie keeps index 0
    EXPECT_EQ(argmax_row<int32_t>(dnn::dtype::Int32(), {(1 << 24) + 1, 1 << 24}), 0);
    // Neighbouring floats near 2^31 are more than 1 apart, so both values round to -2^31 and tie,
    // although the second is the larger integer.
    EXPECT_EQ(argmax_row<int32_t>(dnn::dtype::Int32(), {INT32_MIN, INT32_MIN + 1}), 0);
    EXPECT_EQ(argmax_row<int8_t>(dnn::dtype::Int8(), {-128, -128, -127}), 2);
    // Read as signed bytes, 255 would be -1 and the 0 at index 1 would win. The expected 0 needs
    // an unsigned reading and the first-wins rule.
    EXPECT_EQ(argmax_row<uint8_t>(dnn::dtype::Uint8(), {255, 0, 255}), 0);
}

TEST(FallbackArgmax, RefusesWhatItCannotCompute) {
    dnn::fallback::AxisArgReduceImpl opr(handle());
    std::vector<uint8_t> buf(64);
    DType qs8 = dnn::dtype::QuantizedS8(1.f);
    EXPECT_NE(error_of([&] {
                  opr.exec({buf.data(), TensorLayout({4}, qs8)},
                           {buf.data() + 32, TensorLayout({1}, dnn::dtype::Int32())}, {});
              }).find("not supported"),
              std::string::npos);
    // The quantized call above ran before this change. The second call uses Float32, a dtype the
    // operator does support, so the negative axis is the only reason left to refuse it.
    opr.param().axis = -1;
    EXPECT_NE(error_of([&] {
                  opr.exec({buf.data(), TensorLayout({1}, dnn::dtype::Float32())},
                           {buf.data() + 32, TensorLayout({1}, dnn::dtype::Int32())}, {});
              }).find("param().axis >= 0"),
              std::string::npos);
}

}  // namespace
