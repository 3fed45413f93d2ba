/*
 * Holds an independent copy of the elementwise mode tables and compares it with the traits that
 * from_mode returns, so that a changed number, name, arity, flag or dtype rule shows up as a
 * failure. Plain modes are described by flags, whereas multi-type modes carry one checker per
 * input and one for the output, and the tests call these directly. The multi-type modes are split
 * in two: values 0 to 5 have fixed dtypes and can deduce their output, and 6 to 53 are quantized
 * and need the output dtype from the caller. The quantized test also looks up rows of the plain
 * table, so the two tables must stay consistent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnn/oprs/elemwise.h"
#include "dnn/oprs/elemwise_multi_type.h"
#include "support/expect_check.h"

namespace {

using dnn::DType;
using dnn::Elemwise;
using dnn::ElemwiseMultiType;
namespace dtype = dnn::dtype;

using dnn_test::expect_check;
using dnn_test::error_text;
using dnn_test::kNoError;

// One expected row of the plain mode table. value is the raw number behind the enumerator and is
// kept apart from the name, so that renumbering and renaming are both detected.
struct ElemwiseRow {
    uint32_t value;
    const char* name;
    uint32_t arity;
    bool allow_int, allow_float, allow_bool, commutable;
};

// Short names that keep the flag columns of the table below aligned and readable.
constexpr bool y = true, n = false;

// value, name, arity, int, float, bool, commutable
const ElemwiseRow kElemwiseRows[] = {
        {0, "RELU", 1, y, y, n, n},
        {1, "ABS", 1, y, y, n, n},
        {2, "ACOS", 1, n, y, n, n},
        {3, "ASIN", 1, n, y, n, n},
        {4, "CEIL", 1, n, y, n, n},
        {5, "COS", 1, n, y, n, n},
        {6, "EXP", 1, n, y, n, n},
        {7, "EXPM1", 1, n, y, n, n},
        {8, "FLOOR", 1, n, y, n, n},
        {9, "LOG", 1, n, y, n, n},
        {10, "LOG1P", 1, n, y, n, n},
        {11, "NEGATE", 1, y, y, n, n},
        {12, "SIGMOID", 1, n, y, n, n},
        {13, "SIN", 1, n, y, n, n},
        {14, "TANH", 1, n, y, n, n},
        {15, "ABS_GRAD", 2, y, y, n, n},
        {16, "ADD", 2, y, y, n, y},
        {17, "FLOOR_DIV", 2, y, y, n, n},
        {18, "MAX", 2, y, y, n, y},
        {19, "MIN", 2, y, y, n, y},
        {20, "MOD", 2, y, y, n, n},
        {21, "MUL", 2, y, y, n, y},
        {22, "POW", 2, n, y, n, n},
        {23, "SIGMOID_GRAD", 2, y, y, n, n},
        {24, "SUB", 2, y, y, n, n},
        {25, "SWITCH_GT0", 2, y, y, n, n},
        {26, "TANH_GRAD", 2, y, y, n, n},
        {27, "TRUE_DIV", 2, n, y, n, n},
        {28, "LOG_SUM_EXP", 2, n, y, n, y},
        {29, "LT", 2, y, y, y, n},
        {30, "LEQ", 2, y, y, y, n},
        {31, "EQ", 2, y, y, y, y},
        {32, "SHL", 2, y, n, n, n},
        {33, "SHR", 2, y, n, n, n},
        {34, "COND_LEQ_MOV", 3, y, y, n, n},
        {35, "FUSE_MUL_ADD3", 3, y, y, y, n},
        {36, "FUSE_MUL_ADD4", 4, y, y, y, n},
        {37, "FUSE_ADD_RELU", 2, y, y, n, y},
        {38, "FUSE_ADD_SIGMOID", 2, n, y, n, y},
        {39, "FUSE_ADD_TANH", 2, n, y, n, y},
        {40, "FAST_TANH", 1, n, y, n, n},
        {41, "FAST_TANH_GRAD", 2, n, y, n, n},
        {42, "ROUND", 1, n, y, n, n},
        {43, "RMULH", 2, y, n, n, y},
        {44, "ATAN2", 2, n, y, n, n},
        {45, "ERF", 1, n, y, n, n},
        {46, "ERFINV", 1, n, y, n, n},
        {47, "ERFC", 1, n, y, n, n},
        {48, "ERFCINV", 1, n, y, n, n},
        {49, "H_SWISH", 1, n, y, n, n},
        {50, "H_SWISH_GRAD", 2, n, y, n, n},
        {51, "FUSE_ADD_H_SWISH", 2, n, y, n, n},
        {52, "NOT", 1, n, n, y, n},
        {53, "AND", 2, n, n, y, n},
        {54, "OR", 2, n, n, y, n},
        {55, "XOR", 2, n, n, y, n},
};

TEST(ElemwiseModeTrait, EveryRowMatchesTheModeTable) {
    // The loop visits only rows that are present, so without this count a dropped row would go
    // untested. Values 0 to 55 make 56 rows.
    ASSERT_EQ(std::size(kElemwiseRows), 56u);
    for (const ElemwiseRow& row : kElemwiseRows) {
        SCOPED_TRACE(row.name);
        // The mode is made from the raw number, not from the enumerator, which ties the number
        // itself to the name and flags checked below.
        const auto& t = Elemwise::ModeTrait::from_mode(static_cast<Elemwise::Mode>(row.value));
        // Compares the characters, since the two names are separate C strings whose addresses need
        // not be equal.
        EXPECT_STREQ(t.name, row.name);
        EXPECT_EQ(t.arity, row.arity);
        EXPECT_EQ(t.allow_int, row.allow_int);
        EXPECT_EQ(t.allow_float, row.allow_float);
        EXPECT_EQ(t.allow_bool, row.allow_bool);
        EXPECT_EQ(t.commutable, row.commutable);
    }
    // a few enumerators by name, as kernels and models refer to them
    EXPECT_EQ(static_cast<uint32_t>(Elemwise::Mode::ADD), 16u);
    // The loop above never mentions an enumerator, so these lines link the C++ names to the same
    // numbers.
    EXPECT_EQ(static_cast<uint32_t>(Elemwise::Mode::FUSE_MUL_ADD3), 35u);
    EXPECT_EQ(static_cast<uint32_t>(Elemwise::Mode::XOR), 55u);
}

// The tags identify the records in model files.
TEST(ElemwiseParam, RecordTags) {
    EXPECT_EQ(dnn::param::Elemwise::TAG, 0x2f285ac7u);
    EXPECT_EQ(dnn::param::ElemwiseMultiType::TAG, 0x856f2f6u);
}

TEST(ElemwiseModeTrait, FromModeReturnsOneProcessWideRow) {
    const auto& a = Elemwise::ModeTrait::from_mode(Elemwise::Mode::MUL);
    const auto& b = Elemwise::ModeTrait::from_mode(Elemwise::Mode::MUL);
    // Compares addresses, not contents: two lookups of one mode must yield the same object and not
    // a fresh copy.
    EXPECT_EQ(&a, &b);
    const auto& c = ElemwiseMultiType::ModeTrait::from_mode(ElemwiseMultiType::Mode::QADD);
    EXPECT_EQ(&c, &ElemwiseMultiType::ModeTrait::from_mode(ElemwiseMultiType::Mode::QADD));
}

TEST(ElemwiseModeTrait, ModeBeyondTheTableFails) {
    // 56 is the first value past the last row, 55. The largest 32-bit value checks that the mode
    // is treated as unsigned in both the range test and the message, where it must read 4294967295
    // and not -1.
    for (uint32_t v : {56u, 57u, 0xffffffffu}) {
        std::string msg = error_text(
                [v] { Elemwise::ModeTrait::from_mode(static_cast<Elemwise::Mode>(v)); });
        EXPECT_EQ(msg, "invalid Elemwise mode: " + std::to_string(v) + " (there are 56 modes)");
    }
    // The multi-type table ends at 53, being 6 fixed-dtype modes plus 48 quantized ones, so 54 is
    // its first invalid value.
    for (uint32_t v : {54u, 0xffffffffu}) {
        std::string msg = error_text([v] {
            ElemwiseMultiType::ModeTrait::from_mode(static_cast<ElemwiseMultiType::Mode>(v));
        });
        EXPECT_EQ(msg,
                  "invalid ElemwiseMultiType mode: " + std::to_string(v) + " (there are 54 modes)");
    }
}

// ---- ElemwiseMultiType

// An input position of a fixed-dtype mode: an exact dtype, or any INT dtype.
struct InputRule {
    // When this is true the rule accepts the whole integer category and exact is not read.
    bool any_int;
    DType exact;
};
const InputRule kAnyInt{true, DType()};
// Builds the rule for a position that accepts one dtype; the false makes the test take its exact
// branch.
InputRule exact(DType d) { return {false, d}; }

// The expected row of a fixed-dtype mode. It has no arity field because the number of input rules
// serves as the arity.
struct FixedRow {
    uint32_t value;
    const char* name;
    std::vector<InputRule> inputs;
    DType out;
};

// Rules are listed in argument order, and the test uses their index as the position in check_inp.
// The two six-input rows, for example, take three wide operands first and then three Int8 ones.
std::vector<FixedRow> fixed_rows() {
    const auto i8 = exact(dtype::Int8()), i16 = exact(dtype::Int16()),
               i32 = exact(dtype::Int32()), f32 = exact(dtype::Float32());
    return {
            {0, "FUSE_MUL_ADD3_INT16x32x32x32", {i16, i32, i32}, dtype::Int32()},
            {1, "FUSE_MUL_ADD3_IXxF32xF32xI8", {kAnyInt, f32, f32}, dtype::Int8()},
            {2, "ROUND_SHR_SATURATE_IXxI8xI8", {kAnyInt, i8}, dtype::Int8()},
            {3, "FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8", {i16, i16, i16, i8, i8, i8},
             dtype::Int8()},
            {4, "FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8", {i32, i32, i32, i8, i8, i8},
             dtype::Int8()},
            {5, "ROUND_SHR_SATURATE_IXxI8xI16", {kAnyInt, i8}, dtype::Int16()},
    };
}

// The text of the condition that fails when a position accepts a whole category; the next constant
// is the one for positions that accept a single dtype. Both must match the checkers' source
// expressions exactly.
const char* kCategoryCheck = "expected == dtype.category()";
const char* kExactCheck = "expected.enumv() == dtype.enumv()";

// A dtype other than d for the negative case.
DType other_than(DType d) {
    // Int8 maps to Int16 and anything else to Int8, so the result differs from the argument for
    // every dtype in the table.
    return d == dtype::Int8() ? DType(dtype::Int16()) : DType(dtype::Int8());
}

TEST(ElemwiseMultiTypeModeTrait, FixedDTypeModes) {
    for (const FixedRow& row : fixed_rows()) {
        SCOPED_TRACE(row.name);
        const auto& t = ElemwiseMultiType::ModeTrait::from_mode(
                static_cast<ElemwiseMultiType::Mode>(row.value));
        EXPECT_STREQ(t.name, row.name);
        // Stops the test on a mismatch, because the loops below use the row's input count to index
        // the trait's checkers.
        ASSERT_EQ(t.arity, row.inputs.size());
        EXPECT_FALSE(t.need_specify_out_dtype);
        for (size_t pos = 0; pos < row.inputs.size(); ++pos) {
            SCOPED_TRACE("input " + std::to_string(pos));
            const InputRule& rule = row.inputs[pos];
            const auto& check = t.check_inp[pos];
            // An unset checker converts to false. Calling one would fail in a way that hides which
            // position lacks its rule, so its presence is asserted first.
            ASSERT_TRUE(check);
            if (rule.any_int) {
                // Signed and unsigned integers of several widths must all pass.
                for (DType ok : {DType(dtype::Int32()), DType(dtype::Int16()),
                                 DType(dtype::Int8()), DType(dtype::Uint8()),
                                 DType(dtype::Uint16())})
                    EXPECT_EQ(error_text([&] { check(ok); }), kNoError) << ok.name();
                // Quantized and Bool dtypes are categories of their own, so neither counts as an
                // integer here, and an invalid DType is refused as well.
                for (DType bad : {DType(dtype::Float32()), DType(dtype::QuantizedS8(0.5f)),
                                  DType(dtype::Bool()), DType()})
                    expect_check([&] { check(bad); }, kCategoryCheck);
            } else {
                EXPECT_EQ(error_text([&] { check(rule.exact); }), kNoError);
                DType bad = other_than(rule.exact);
                // An Int16 position, for example, is given Int8 and must report "expected Int16,
                // but got Int8".
                expect_check([&] { check(bad); }, kExactCheck,
                             std::string("expected ") + rule.exact.name() + ", but got " +
                                     bad.name());
                // An empty DType has to fail like any other mismatch and is printed as "invalid"
                // in place of a name.
                expect_check([&] { check(DType()); }, kExactCheck,
                             std::string("expected ") + rule.exact.name() + ", but got invalid");
            }
        }
        // Slots past the arity must stay unset. For a two-input mode this loop starts at position
        // 2.
        for (size_t pos = row.inputs.size(); pos < ElemwiseMultiType::MAX_ARITY; ++pos)
            EXPECT_FALSE(t.check_inp[pos]) << "position " << pos;

        ASSERT_TRUE(t.check_out);
        DType deduced;
        // deduced starts out invalid, and with false the call fills it in through the reference.
        // No error is expected even though the incoming dtype does not match.
        t.check_out(deduced, false);
        EXPECT_EQ(deduced, row.out);
        // check_out takes its dtype by reference and may write to it, so a copy is passed and the
        // expected row stays untouched.
        DType given = row.out;
        EXPECT_EQ(error_text([&] { t.check_out(given, true); }), kNoError);
        DType wrong = other_than(row.out);
        expect_check([&] { t.check_out(wrong, true); }, kExactCheck,
                     std::string("expected ") + row.out.name() + ", but got " + wrong.name());
        // With true the function only compares. Overwriting the caller's dtype before failing
        // would hide the mistake it reports.
        EXPECT_EQ(wrong, other_than(row.out)) << "the checking form must not change the dtype";
    }
}

// Quantized modes share one dtype rule for inputs and output, so a row needs no dtype columns.
struct QuantizedRow {
    uint32_t value;
    const char* name;
    uint32_t arity;
};

const QuantizedRow kQuantizedRows[] = {
        {6, "QADD", 2},           {7, "QFUSE_ADD_RELU", 2},   {8, "QMUL", 2},
        {9, "QMIN", 2},           {10, "QMAX", 2},            {11, "QSUB", 2},
        {12, "QTRUE_DIV", 2},     {13, "QFUSE_ADD_SIGMOID", 2}, {14, "QFUSE_ADD_TANH", 2},
        {15, "QRELU", 1},         {16, "QABS", 1},            {17, "QSIGMOID", 1},
        {18, "QEXP", 1},          {19, "QTANH", 1},           {20, "QFUSE_MUL_ADD3", 3},
        {21, "QFAST_TANH", 1},    {22, "QNEGATE", 1},         {23, "QACOS", 1},
        {24, "QASIN", 1},         {25, "QCEIL", 1},           {26, "QCOS", 1},
        {27, "QEXPM1", 1},        {28, "QFLOOR", 1},          {29, "QLOG", 1},
        {30, "QLOG1P", 1},        {31, "QSIN", 1},            {32, "QROUND", 1},
        {33, "QERF", 1},          {34, "QERFINV", 1},         {35, "QERFC", 1},
        {36, "QERFCINV", 1},      {37, "QABS_GRAD", 2},       {38, "QFLOOR_DIV", 2},
        {39, "QMOD", 2},          {40, "QSIGMOID_GRAD", 2},   {41, "QSWITCH_GT0", 2},
        {42, "QTANH_GRAD", 2},    {43, "QLT", 2},             {44, "QLEQ", 2},
        {45, "QEQ", 2},           {46, "QPOW", 2},            {47, "QLOG_SUM_EXP", 2},
        {48, "QFAST_TANH_GRAD", 2}, {49, "QATAN2", 2},        {50, "QCOND_LEQ_MOV", 3},
        {51, "QH_SWISH", 1},      {52, "QFUSE_ADD_H_SWISH", 2}, {53, "QH_SWISH_GRAD", 2},
};

// Scans the plain table by name and returns a pointer into it, which stays valid for the whole
// run, or nullptr when no row has that name.
const ElemwiseRow* elemwise_row_named(const std::string& name) {
    for (const ElemwiseRow& row : kElemwiseRows)
        if (name == row.name) return &row;
    return nullptr;
}

TEST(ElemwiseMultiTypeModeTrait, QuantizedModes) {
    // Guards against a dropped row: values 6 to 53 make 48.
    ASSERT_EQ(std::size(kQuantizedRows), 48u);
    for (const QuantizedRow& row : kQuantizedRows) {
        SCOPED_TRACE(row.name);
        const auto& t = ElemwiseMultiType::ModeTrait::from_mode(
                static_cast<ElemwiseMultiType::Mode>(row.value));
        EXPECT_STREQ(t.name, row.name);
        EXPECT_EQ(t.arity, row.arity);
        EXPECT_TRUE(t.need_specify_out_dtype);

        // the counterpart Elemwise mode has the same arity
        const ElemwiseRow* base = elemwise_row_named(row.name + 1);
        // The lookup skipped the first character of the name, so "QADD" searched for "ADD" and
        // "QFUSE_MUL_ADD3" for "FUSE_MUL_ADD3". A quantized mode without a plain counterpart stops
        // here, before base is dereferenced.
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(base->arity, row.arity);

        for (uint32_t pos = 0; pos < row.arity; ++pos) {
            const auto& check = t.check_inp[pos];
            ASSERT_TRUE(check);
            // Different storage types, scales and zero points all pass, since the check concerns
            // the category and not the parameters.
            for (DType ok : {DType(dtype::QuantizedS8(0.25f)),
                             DType(dtype::Quantized8Asymm(0.5f, 3)),
                             DType(dtype::QuantizedS32(1.f))})
                EXPECT_EQ(error_text([&] { check(ok); }), kNoError);
            // Int8 is refused even though it is an 8-bit integer like QuantizedS8: without a scale
            // it is not in the quantized category.
            for (DType bad : {DType(dtype::Int8()), DType(dtype::Float32()), DType()})
                expect_check([&] { check(bad); }, kCategoryCheck);
        }
        for (size_t pos = row.arity; pos < ElemwiseMultiType::MAX_ARITY; ++pos)
            EXPECT_FALSE(t.check_inp[pos]);

        // The scale cannot be worked out from the mode, so the caller's value has to survive both
        // forms of the call unchanged.
        DType q = dtype::QuantizedS8(0.125f);
        DType given = q;
        t.check_out(given, true);
        EXPECT_EQ(given, q);
        t.check_out(given, false);
        EXPECT_EQ(given, q) << "a quantized output dtype is never deduced";
        // Unlike the fixed-dtype modes, passing false does not fill in an invalid dtype. Both
        // forms fail with the same category check.
        for (DType bad : {DType(dtype::Int8()), DType()}) {
            expect_check([&] { t.check_out(bad, true); }, kCategoryCheck);
            expect_check([&] { t.check_out(bad, false); }, kCategoryCheck);
        }
    }
}

}  // namespace
