// Quantized modes of the portable mixed-dtype elementwise operator: every
// mode and dtype pair against the model of quantized_ref.h over lengths and
// operand forms, hand-computed codes of the edge cases, the check texts and a
// dispatcher that runs the task after the operator is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "elemwise_multi_type/quantized_ref.h"
#include "fallback/elemwise_multi_type.h"
#include "support/deferred_env.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qref;
using dnn::TensorNDArray;
using dnn::TensorRef;
using dnn::TensorShape;
using dnn::fallback::ElemwiseMultiTypeImpl;
using elemwise_test::bcast_index;
using elemwise_test::error_of;
using elemwise_test::handle;
using elemwise_test::kSentinel;
using elemwise_test::Tensor;
using EMode = dnn::Elemwise::Mode;

// Seeded codes over the dtype's range (QuantizedS32 kept near zero so that
// the values stay in the functions' interesting range).
void fill_codes(Tensor& t, const QType& q, uint32_t seed) {
    // The generator restarts from the seed on each call, so one seed and dtype give the same codes
    // on every run. The distribution's mapping may differ between standard libraries, which does
    // no harm: expected values are computed from the codes that were stored, not from a recorded
    // list.
    std::mt19937 rng(seed);
    // Any dtype other than the two 8-bit ones takes the last branch. With the scale 0.01 used for
    // the first QuantizedS32 source, codes of -600 to 600 stand for -6 to 6, close to the -6.4 to
    // 6.35 that an 8-bit asymmetric source of scale 0.05 and zero point 128 covers.
    int lo = q.e == DTypeEnum::Quantized8Asymm ? 0 : q.e == DTypeEnum::QuantizedS8 ? -128 : -600;
    int hi = q.e == DTypeEnum::Quantized8Asymm ? 255 : q.e == DTypeEnum::QuantizedS8 ? 127 : 600;
    std::uniform_int_distribution<int> dist(lo, hi);
    size_t n = t.elems();
    // The index i counts elements in logical order and offset turns it into a storage position, so
    // a strided view is filled at exactly the places that are read back later.
    for (size_t i = 0; i < n; ++i) write_code(q.e, t.bytes.data(), t.offset(i), dist(rng));
}

// Source operand forms: every operand of the destination's shape; the later
// operands single values; rows and columns broadcast; operand 0 a
// transposed (strided) view.
enum class Form { Plain, Scalar, Bcast, Strided };

// Inputs of one operator call. The sources own their bytes and the operator is handed references
// to them, so a Case has to stay alive until the work that reads it has run.
struct Case {
    // Shape of the destination. A source may be smaller, in which case it is broadcast to this
    // shape.
    TensorShape dshape;
    std::vector<Tensor> src;
};

// Builds one tensor for each entry of st and sets the destination shape along the way, so st must
// hold at least one type. Codes are not chosen here: callers write them into src afterwards, using
// the same types in the same order.
Case make_case(Form f, size_t n, const std::vector<QType>& st) {
    Case c;
    size_t ar = st.size();
    for (size_t k = 0; k < ar; ++k) {
        dnn::DType dt = st[k].dtype();
        switch (f) {
            case Form::Plain:
                // The shape is assigned again for each operand, always with the same value,
                // because the forms differ in rank: one dimension here and for Scalar, three rows
                // of n for the other two.
                c.dshape = {n};
                c.src.emplace_back(TensorShape{n}, dt);
                break;
            case Form::Scalar:
                c.dshape = {n};
                // a unary scalar source broadcasts to the whole destination
                c.src.emplace_back(k == 0 && ar > 1 ? TensorShape{n} : TensorShape{1}, dt);
                break;
            case Form::Bcast:
                c.dshape = {3, n};
                // With two operands neither has the full shape, so both are broadcast, along
                // different axes. For n = 7, destination element 9 is row 1, column 2, and reads
                // element 2 of operand 0 and element 1 of operand 1. A third operand is full size,
                // and a unary mode sees only the repeated row.
                c.src.emplace_back(k == 0 ? TensorShape{1, n}
                                          : k == 1 ? TensorShape{3, 1} : TensorShape{3, n},
                                   dt);
                break;
            case Form::Strided:
                c.dshape = {3, n};
                // Strides {1, 3} put element (r, c) at storage position r + 3c. For n = 7, element
                // (1, 2) has logical index 9 but lies at position 7, so a kernel that walked this
                // operand as contiguous memory would pair the wrong elements. The other operands
                // stay contiguous.
                if (k == 0)
                    c.src.push_back(Tensor(TensorShape{3, n}, {1, 3}, dt));
                else
                    c.src.emplace_back(TensorShape{3, n}, dt);
                break;
        }
    }
    return c;
}

const char* form_name(Form f) {
    switch (f) {
        case Form::Plain: return "plain";
        case Form::Scalar: return "scalar";
        case Form::Bcast: return "bcast";
        // Strided is handled as the default so that the function returns on every path.
        default: return "strided";
    }
}

// Source dtypes per arity, one per source dtype; sources of one call share
// the dtype but not the parameters.
std::vector<QType> sources(DTypeEnum e, int arity) {
    // The parameters differ between operands on purpose of the comparison: a kernel that applied
    // operand 0's scale or zero point to the others would produce different codes and fail against
    // the model.
    std::vector<QType> all;
    switch (e) {
        case DTypeEnum::Quantized8Asymm: all = {a8(0.05f, 128), a8(0.03f, 100), a8(0.04f, 140)}; break;
        case DTypeEnum::QuantizedS8: all = {s8(0.05f), s8(0.03f), s8(0.02f)}; break;
        default: all = {s32(0.01f), s32(0.007f), s32(0.005f)}; break;
    }
    // Keeps the first arity entries. The lists hold three types, so arity must not exceed three; a
    // larger value would append default-constructed types.
    all.resize(arity);
    return all;
}

// One destination for each quantized dtype. The QuantizedS32 scale of 0.001 is much finer than the
// 8-bit ones, so a small numeric error that an 8-bit code would round away can move this code by
// one or more.
const QType kDsts[] = {a8(0.03f, 120), s8(0.04f), s32(0.001f)};
const DTypeEnum kSrcEnums[] = {DTypeEnum::Quantized8Asymm, DTypeEnum::QuantizedS8,
                               DTypeEnum::QuantizedS32};

// Runs mode on the case with a fresh operator of the portable level, dst
// pre-filled with the sentinel; returns the error text.
std::string exec(ElemwiseMultiTypeImpl& opr, MMode mode, Case& c, Tensor& dst) {
    // The mode is set on every call, which is what lets a test share one operator among all its
    // modes without carrying over the previous one.
    opr.param().mode = mode;
    TensorNDArray refs;
    for (Tensor& t : c.src) refs.push_back(t.ref());
    // A call that succeeds yields an empty string, which the tests compare against before they
    // look at the codes.
    return error_of([&] { opr.exec(refs, dst.ref()); });
}

// Expected codes of the case, element by element from the model.
std::vector<int64_t> expect(const ModeRow& row, Case& c, const std::vector<QType>& st,
                            const QType& dq) {
    // Walks the destination in logical order. The result has one code per destination element,
    // whatever the shapes of the sources.
    size_t n = c.dshape.total_nr_elems();
    std::vector<int64_t> want(n);
    for (size_t i = 0; i < n; ++i) {
        // Room for three operands, the largest arity in use. Entries past st.size() are not
        // filled, so the row's function may read only as many as its arity.
        Val v[3];
        for (size_t k = 0; k < st.size(); ++k) {
            // Two steps lead from a destination element to a source byte: bcast_index gives the
            // element's index within the operand's own shape, then offset applies the strides. In
            // the strided form with n = 7, index 9 stays 9 in the first step and becomes position
            // 7 in the second.
            size_t li = bcast_index(c.src[k].layout, c.dshape, i);
            v[k] = dequant(st[k], read_code(st[k].e, c.src[k].bytes.data(), c.src[k].offset(li)));
        }
        // The function works on real values and the rounding to a code happens once, at the end.
        // Codes are widened to 64 bits so that callers can subtract any two of them without
        // overflow.
        want[i] = requant(dq, row.f(v));
    }
    return want;
}

TEST(QuantizedElemwise, EveryModeAndDtypePairMatchesTheModel) {
    ElemwiseMultiTypeImpl opr(handle());
    // Counts up across the whole test, so each operand of each case draws its own codes. The
    // numbering follows the loop order: adding a mode or a form changes the codes of the cases
    // after it, though a given build repeats them exactly.
    uint32_t seed = 1;
    for (const ModeRow& row : modes()) {
        for (DTypeEnum se : kSrcEnums) {
            for (const QType& dq : kDsts) {
                for (Form f : {Form::Plain, Form::Scalar, Form::Bcast, Form::Strided}) {
                    // None of the lengths is a multiple of 4 or 8, so a loop that works in blocks
                    // of such a size also has to handle a remainder. The two-dimensional forms
                    // give 3, 21 and 99 destination elements.
                    for (size_t n : {1, 7, 33}) {
                        auto st = sources(se, row.arity);
                        Case c = make_case(f, n, st);
                        // The pre-increment gives operands of one call different seeds. With equal
                        // seeds, two operands of one dtype would hold the same codes, and modes
                        // such as the comparisons would see far fewer distinct pairs.
                        for (size_t k = 0; k < st.size(); ++k) fill_codes(c.src[k], st[k], ++seed);
                        Tensor dst(c.dshape, dq.dtype());
                        std::string err = exec(opr, row.mode, c, dst);
                        SCOPED_TRACE(std::string(row.name) + " " + st[0].name() + "->" +
                                     dq.name() + " " + form_name(f) + " n=" + std::to_string(n));
                        // Fatal, since after an error there are no results worth comparing. The
                        // mismatches below are non-fatal, so the remaining combinations still run.
                        ASSERT_EQ(err, "");
                        auto want = expect(row, c, st, dq);
                        // Stops after three mismatches per case, to keep the log readable when a
                        // kernel is wrong throughout.
                        int bad = 0;
                        for (size_t i = 0; i < want.size() && bad < 3; ++i) {
                            // The destination is built without strides, so the logical index is
                            // used directly as the storage position.
                            int64_t got = read_code(dq.e, dst.bytes.data(), i);
                            // Slack is the number of codes by which this mode may differ from the
                            // model. The subtraction is done in 64 bits: two QuantizedS32 codes
                            // can lie 4294967295 apart, which a 32-bit difference could not hold.
                            if (std::llabs(got - want[i]) > row.slack) {
                                ++bad;
                                ADD_FAILURE() << "element " << i << ": got " << got << ", want "
                                              << want[i];
                            }
                        }
                    }
                }
            }
        }
    }
}

// Scales that make the operations see zeros, subnormals, huge values,
// infinities and NaNs, over the extreme codes of every source dtype: every
// mode and dtype pair still stores the model's saturated code.
TEST(QuantizedElemwise, ExtremeScalesAndCodes) {
    // 1e-45f is stored as the smallest subnormal. At 1e38f a code one step from zero is still
    // finite while 127 steps overflow to infinity. An infinite scale turns the zero code into NaN,
    // as zero times infinity, and the negative scale reverses the order of the values.
    const float src_scales[] = {1e-45f, 1e38f, kInf, kNaN, -0.5f};
    const float dst_scales[] = {0.f, 1e-45f, 1e38f, kInf, kNaN, -0.5f};
    auto codes_of = [](DTypeEnum e) -> std::vector<int64_t> {
        // Operand 0 has zero point 128, so these codes lie -128, -1, 0 and 127 steps from zero,
        // the same distances as the QuantizedS8 list below. Later operands use zero point 7, which
        // turns them into -7, 120, 121 and 248.
        if (e == DTypeEnum::Quantized8Asymm) return {0, 127, 128, 255};
        if (e == DTypeEnum::QuantizedS8) return {-128, -1, 0, 127};
        // The lowest 32-bit value is written as a subtraction because 2147483648 alone does not
        // fit an int. The second code is -(2^24 + 1), whose magnitude is the first whole number
        // that single precision cannot represent.
        return {-2147483647 - 1, -16777217, 0, 2147483647};
    };
    ElemwiseMultiTypeImpl opr(handle());
    for (const ModeRow& row : modes()) {
        for (DTypeEnum se : kSrcEnums) {
            const std::vector<int64_t> codes = codes_of(se);
            // every combination of the codes over the operands
            size_t total = 1;
            // Each list has four codes, so this gives 4, 16 or 64 elements for one, two or three
            // operands.
            for (int k = 0; k < row.arity; ++k) total *= codes.size();
            for (float ss : src_scales) {
                std::vector<QType> st;
                // Only operand 0 takes the extreme scale. The others keep 0.25 and 3, so the
                // special values meet ordinary ones within the same operation.
                for (int k = 0; k < row.arity; ++k)
                    st.push_back({se, k == 0 ? ss : k == 1 ? 0.25f : 3.f, uint8_t(k == 0 ? 128 : 7)});
                Case c;
                c.dshape = {total};
                for (int k = 0; k < row.arity; ++k) {
                    c.src.emplace_back(TensorShape{total}, st[k].dtype());
                    for (size_t i = 0; i < total; ++i) {
                        size_t j = i;
                        // Reads i as a number in base 4 whose digit k picks the code of operand k.
                        // For i = 27 the digits are 3, 2 and 1: operand 0 gets codes[3], operand 1
                        // gets codes[2] after one division, operand 2 gets codes[1] after two.
                        // Counting i up to total therefore visits each combination once.
                        for (int m = 0; m < k; ++m) j /= codes.size();
                        write_code(se, c.src[k].bytes.data(), i, codes[j % codes.size()]);
                    }
                }
                // The sources are filled once for each source scale and shared by all destinations
                // below; the destination tensor is made anew each time.
                for (float ds : dst_scales) {
                    for (const QType& d : kDsts) {
                        // Takes just the dtype from the table. Scale and zero point are replaced,
                        // and the zero point of 200 sits well off the middle of the unsigned
                        // range.
                        QType dq{d.e, ds, 200};
                        Tensor dst(c.dshape, dq.dtype());
                        SCOPED_TRACE(std::string(row.name) + " " + st[0].name() + "->" +
                                     dq.name() + " source scale " + std::to_string(ss) +
                                     ", destination scale " + std::to_string(ds));
                        ASSERT_EQ(exec(opr, row.mode, c, dst), "");
                        auto want = expect(row, c, st, dq);
                        for (size_t i = 0; i < total; ++i) {
                            int64_t got = read_code(dq.e, dst.bytes.data(), i);
                            // Fatal, unlike the capped count in the previous test: the first wrong
                            // element ends the test, and the trace names the mode, dtypes and
                            // scales that led to it.
                            ASSERT_LE(std::llabs(got - want[i]), row.slack)
                                    << "element " << i << ": got " << got << ", want " << want[i];
                        }
                    }
                }
            }
        }
    }
}

// Codes worked out by hand from the operations' definitions.
struct Edge {
    // Shown as the trace of a failing row, so it should tell the row apart from its neighbours.
    const char* what;
    MMode mode;
    std::vector<QType> st;
    // Raw stored codes, one for each entry of st and in the same order, with the zero point still
    // included. Code 138 under scale 0.1 and zero point 128 means 1.0; its error function, about
    // 0.843, is code 84 at scale 0.01.
    std::vector<int64_t> codes;
    QType dq;
    // The exact stored code, with no slack. QuantizedS32 results show single precision rounding:
    // floats just below 2^31 are 128 apart, so 2147483000 + 100 is stored as 2147483136.
    int64_t want;
};

// These expectations do not pass through the model, so a mistake that the model and the operator
// had in common would still show here.
TEST(QuantizedElemwise, HandComputedCodes) {
    // To check a row, turn each code into (code - zero point) * scale, apply the mode, divide by
    // the destination scale, round halves away from zero, add the zero point and saturate. In the
    // ADD row, 130 is 1 and 120 is -2; their sum -1 over 0.5 is -2, plus 10 gives 8. NaN is the
    // exception: it stores 0 without the zero point.
    const Edge rows[] = {
            // rounding and saturation of the requantization
            {"2.5 -> 3", MMode::QNEGATE, {s8(1)}, {-5}, s8(2), 3},
            {"-2.5 -> -3", MMode::QNEGATE, {s8(1)}, {5}, s8(2), -3},
            {"0.5 -> 1", MMode::QNEGATE, {s8(1)}, {-1}, s8(2), 1},
            {"NaN stores 0, not the zero point", MMode::QACOS, {s8(1)}, {2}, a8(1, 100), 0},
            {"+inf to A8", MMode::QEXP, {s32(1)}, {100}, a8(1, 3), 255},
            {"+inf to S8", MMode::QEXP, {s32(1)}, {100}, s8(1), 127},
            {"+inf to S32", MMode::QEXP, {s32(1)}, {100}, s32(1), 2147483647},
            {"-inf to A8", MMode::QLOG, {s8(1)}, {0}, a8(1, 50), 0},
            {"-inf to S8", MMode::QLOG, {s8(1)}, {0}, s8(1), -128},
            {"-inf to S32", MMode::QLOG, {s8(1)}, {0}, s32(1), -2147483647 - 1},
            {"2^32 to S32", MMode::QMUL, {s32(1), s32(1)}, {65536, 65536}, s32(1), 2147483647},
            // the sum rounds to 2^31 in single precision: the i32 limit, not the float below it
            {"S32 ADD over the top", MMode::QADD, {s32(1), s32(1)}, {2147483000, 1000}, s32(1), 2147483647},
            {"S32 ADD below the bottom", MMode::QADD, {s32(1), s32(1)}, {-2147483000, -1000}, s32(1),
             -2147483647 - 1},
            {"S32 ADD just inside", MMode::QADD, {s32(1), s32(1)}, {2147483000, 100}, s32(1), 2147483136},
            {"S32 code 2^31 - 128 kept", MMode::QRELU, {s32(1)}, {2147483520}, s32(1), 2147483520},
            {"S32 code INT32_MAX rounds to 2^31", MMode::QRELU, {s32(1)}, {2147483647}, s32(1), 2147483647},
            {"S32 code INT32_MIN kept", MMode::QFLOOR, {s32(1)}, {-2147483647 - 1}, s32(1), -2147483647 - 1},
            {"S32 NEGATE of INT32_MIN", MMode::QNEGATE, {s32(1)}, {-2147483647 - 1}, s32(1), 2147483647},
            {"S32 ADD to -2^31 - 128", MMode::QADD, {s32(1), s32(1)}, {-2147483647 - 1, -128}, s32(1),
             -2147483647 - 1},
            {"NaN to S32", MMode::QACOS, {s32(1)}, {2}, s32(1), 0},
            {"S32 code 2^24+1", MMode::QRELU, {s32(1)}, {16777217}, s32(1), 16777216},
            {"A8 code 0, zero point 255", MMode::QNEGATE, {a8(1, 255)}, {0}, s32(1), 255},
            // unary modes
            {"RELU below zero point, A8", MMode::QRELU, {a8(1, 128)}, {100}, a8(0.5f, 77), 77},
            {"RELU below zero point, S8", MMode::QRELU, {a8(1, 128)}, {100}, s8(0.5f), 0},
            {"RELU rescales up", MMode::QRELU, {s8(0.5f)}, {5}, s8(0.25f), 10},
            {"RELU rescales down", MMode::QRELU, {s8(0.5f)}, {5}, s8(2), 1},
            {"ABS saturates S8", MMode::QABS, {a8(1, 128)}, {0}, s8(1), 127},
            {"ABS to A8", MMode::QABS, {a8(1, 128)}, {0}, a8(1, 127), 255},
            {"ACOS 1", MMode::QACOS, {s8(1)}, {1}, a8(0.1f, 9), 9},
            {"ASIN 1 saturates", MMode::QASIN, {s8(1)}, {1}, s8(0.01f), 127},
            {"CEIL 1.25", MMode::QCEIL, {s8(0.25f)}, {5}, s8(1), 2},
            {"CEIL -0.5", MMode::QCEIL, {s8(0.25f)}, {-2}, s8(1), 0},
            {"CEIL -1.5", MMode::QCEIL, {s8(0.25f)}, {-6}, s8(1), -1},
            {"COS 0", MMode::QCOS, {s8(1)}, {0}, s8(0.5f), 2},
            {"EXP -200", MMode::QEXP, {s32(1)}, {-200}, a8(1, 9), 9},
            {"EXP 0", MMode::QEXP, {s32(1)}, {0}, s8(1), 1},
            {"EXPM1 -100", MMode::QEXPM1, {s8(1)}, {-100}, s8(0.25f), -4},
            {"FLOOR -1.5", MMode::QFLOOR, {s8(0.25f)}, {-6}, s8(1), -2},
            {"FLOOR -0.25", MMode::QFLOOR, {s8(0.25f)}, {-1}, s8(1), -1},
            {"FLOOR 1.5", MMode::QFLOOR, {s8(0.25f)}, {6}, s8(1), 1},
            {"ROUND 2.5", MMode::QROUND, {s8(0.5f)}, {5}, s8(1), 3},
            {"ROUND -2.5", MMode::QROUND, {s8(0.5f)}, {-5}, s8(1), -3},
            {"ROUND -0.5", MMode::QROUND, {s8(0.5f)}, {-1}, s8(1), -1},
            {"FLOOR -1.5, same scale", MMode::QFLOOR, {s8(0.5f)}, {-3}, s8(0.5f), -4},
            {"FLOOR -0.5, same scale", MMode::QFLOOR, {s8(0.5f)}, {-1}, s8(0.5f), -2},
            {"NEGATE -128 saturates", MMode::QNEGATE, {s8(1)}, {-128}, s8(1), 127},
            {"NEGATE 127", MMode::QNEGATE, {s8(1)}, {127}, s8(1), -127},
            {"NEGATE A8 0", MMode::QNEGATE, {a8(1, 128)}, {0}, a8(1, 128), 255},
            {"NEGATE A8 255", MMode::QNEGATE, {a8(1, 128)}, {255}, a8(1, 128), 1},
            {"NEGATE A8 zero", MMode::QNEGATE, {a8(1, 128)}, {128}, a8(1, 128), 128},
            {"SIGMOID 0 to 1/256", MMode::QSIGMOID, {s8(1)}, {0}, a8(0.00390625f, 0), 128},
            {"SIGMOID 100", MMode::QSIGMOID, {s8(1)}, {100}, a8(0.00390625f, 0), 255},
            {"SIGMOID -100", MMode::QSIGMOID, {s8(1)}, {-100}, a8(0.00390625f, 6), 6},
            {"LOG of zero, A8 source", MMode::QLOG, {a8(1, 70)}, {70}, a8(1, 50), 0},
            {"FAST_TANH 1", MMode::QFAST_TANH, {s8(1)}, {1}, s32(0.001f), 778},
            {"FAST_TANH numerator overflow", MMode::QFAST_TANH, {s32(1e12f)}, {-7}, s8(1), -128},
            {"FAST_TANH both overflow", MMode::QFAST_TANH, {s32(1e12f)}, {7000000}, a8(1, 5), 0},
            {"LOG of a negative", MMode::QLOG, {s8(1)}, {-1}, a8(1, 9), 0},
            {"LOG1P -1", MMode::QLOG1P, {s8(1)}, {-1}, s8(1), -128},
            {"SIGMOID 0", MMode::QSIGMOID, {s8(1)}, {0}, s8(0.25f), 2},
            {"FAST_TANH 3", MMode::QFAST_TANH, {s8(1)}, {3}, s8(0.5f), 2},
            {"FAST_TANH 10", MMode::QFAST_TANH, {s8(1)}, {10}, s32(0.001f), 1370},
            {"TANH 100", MMode::QTANH, {s8(1)}, {100}, s8(0.01f), 100},
            {"ERF 1", MMode::QERF, {a8(0.1f, 128)}, {138}, a8(0.01f, 0), 84},
            {"ERFC 1", MMode::QERFC, {a8(0.1f, 128)}, {138}, a8(0.01f, 0), 16},
            {"ERF 0", MMode::QERF, {a8(0.1f, 128)}, {128}, a8(0.01f, 33), 33},
            {"ERFINV 1", MMode::QERFINV, {s8(0.5f)}, {2}, a8(1, 7), 255},
            {"ERFINV -1", MMode::QERFINV, {s8(0.5f)}, {-2}, s8(1), -128},
            {"ERFINV 1.5", MMode::QERFINV, {s8(0.5f)}, {3}, a8(1, 7), 0},
            {"ERFINV -1.5", MMode::QERFINV, {s8(0.5f)}, {-3}, s8(1), 0},
            {"ERFINV 0.5", MMode::QERFINV, {s8(0.5f)}, {1}, s8(0.01f), 48},
            {"ERFINV 0", MMode::QERFINV, {a8(0.5f, 9)}, {9}, a8(1, 44), 44},
            {"ERFCINV 0", MMode::QERFCINV, {s8(0.5f)}, {0}, s8(1), 127},
            {"ERFCINV 2", MMode::QERFCINV, {s8(0.5f)}, {4}, s32(1), -2147483647 - 1},
            {"ERFCINV 1", MMode::QERFCINV, {s8(0.5f)}, {2}, a8(1, 61), 61},
            {"ERFCINV 0.5", MMode::QERFCINV, {s8(0.5f)}, {1}, s8(0.01f), 48},
            {"ERFCINV 1.5", MMode::QERFCINV, {s8(0.5f)}, {3}, s8(0.01f), -48},
            {"ERFCINV -0.5", MMode::QERFCINV, {s8(0.5f)}, {-1}, a8(1, 61), 0},
            {"ERFCINV 2.5", MMode::QERFCINV, {s8(0.5f)}, {5}, a8(1, 61), 0},
            {"H_SWISH 1", MMode::QH_SWISH, {s8(0.5f)}, {2}, s8(0.1f), 7},
            {"H_SWISH -1", MMode::QH_SWISH, {s8(0.5f)}, {-2}, s8(0.1f), -3},
            {"H_SWISH -3", MMode::QH_SWISH, {s8(0.5f)}, {-6}, a8(1, 40), 40},
            {"H_SWISH 3", MMode::QH_SWISH, {s8(0.5f)}, {6}, s8(0.1f), 30},
            // binary modes
            {"ADD", MMode::QADD, {a8(0.5f, 128), a8(0.25f, 128)}, {130, 120}, a8(0.5f, 10), 8},
            {"ABS_GRAD at zero", MMode::QABS_GRAD, {a8(1, 128), a8(1, 128)}, {128, 133}, s8(1), -5},
            {"ABS_GRAD above zero", MMode::QABS_GRAD, {a8(1, 128), a8(1, 128)}, {129, 133}, s8(1), 5},
            {"FLOOR_DIV -3/2", MMode::QFLOOR_DIV, {s8(1), s8(1)}, {-3, 2}, s8(1), -2},
            {"FLOOR_DIV 5/0", MMode::QFLOOR_DIV, {s8(1), s8(1)}, {5, 0}, s8(1), 127},
            {"FLOOR_DIV -5/0", MMode::QFLOOR_DIV, {s8(1), s8(1)}, {-5, 0}, a8(1, 20), 0},
            {"FLOOR_DIV 0/0", MMode::QFLOOR_DIV, {s8(1), s8(1)}, {0, 0}, a8(1, 20), 0},
            {"MOD -7 2", MMode::QMOD, {s8(1), s8(1)}, {-7, 2}, s8(1), -1},
            {"MOD 7 -2", MMode::QMOD, {s8(1), s8(1)}, {7, -2}, s8(1), 1},
            {"MOD by 0", MMode::QMOD, {s8(1), s8(1)}, {3, 0}, a8(1, 20), 0},
            {"POW -4^0.5", MMode::QPOW, {s8(0.5f), s8(0.5f)}, {-8, 1}, a8(1, 20), 0},
            {"POW 0^-1", MMode::QPOW, {s8(0.5f), s8(0.5f)}, {0, -2}, s8(1), 127},
            {"POW x^0", MMode::QPOW, {s8(0.5f), s8(0.5f)}, {0, 0}, s8(0.5f), 2},
            {"MUL saturates", MMode::QMUL, {s8(1), s8(1)}, {100, 100}, s8(1), 127},
            {"MAX by value", MMode::QMAX, {a8(1, 100), a8(2, 0)}, {110, 4}, s8(1), 10},
            {"MIN by value", MMode::QMIN, {a8(1, 100), a8(2, 0)}, {110, 4}, s8(1), 8},
            {"SUB equal", MMode::QSUB, {a8(0.3f, 17), a8(0.3f, 17)}, {200, 200}, a8(0.1f, 66), 66},
            {"SIGMOID_GRAD 0.5", MMode::QSIGMOID_GRAD, {s8(0.5f), s8(0.5f)}, {1, 2}, s8(0.05f), 5},
            {"SIGMOID_GRAD at 1", MMode::QSIGMOID_GRAD, {s8(0.5f), s8(0.5f)}, {2, 77}, a8(1, 3), 3},
            {"SWITCH_GT0 at zero", MMode::QSWITCH_GT0, {a8(1, 128), a8(1, 128)}, {128, 200}, a8(1, 5), 5},
            {"SWITCH_GT0 passes negative", MMode::QSWITCH_GT0, {a8(1, 128), a8(1, 128)}, {129, 120}, s8(1), -8},
            {"TANH_GRAD at 1", MMode::QTANH_GRAD, {s8(1), s8(1)}, {1, 50}, s8(1), 0},
            {"TANH_GRAD at 0", MMode::QTANH_GRAD, {s8(1), s8(1)}, {0, 50}, s8(1), 50},
            {"TRUE_DIV 6/0", MMode::QTRUE_DIV, {s8(1), s8(1)}, {6, 0}, s32(1), 2147483647},
            {"TRUE_DIV -6/0", MMode::QTRUE_DIV, {s8(1), s8(1)}, {-6, 0}, s8(1), -128},
            {"TRUE_DIV 0/0", MMode::QTRUE_DIV, {s8(1), s8(1)}, {0, 0}, a8(1, 9), 0},
            {"LOG_SUM_EXP equal", MMode::QLOG_SUM_EXP, {s8(1), s8(1)}, {1, 1}, s8(0.01f), 127},
            {"LOG_SUM_EXP equal, S32", MMode::QLOG_SUM_EXP, {s8(1), s8(1)}, {1, 1}, s32(0.01f), 169},
            {"LOG_SUM_EXP far apart", MMode::QLOG_SUM_EXP, {s8(1), s8(1)}, {-100, 5}, s32(0.5f), 10},
            {"LT equal values", MMode::QLT, {a8(0.5f, 100), a8(0.5f, 96)}, {104, 100}, a8(0.25f, 10), 10},
            {"LEQ equal values", MMode::QLEQ, {a8(0.5f, 100), a8(0.5f, 96)}, {104, 100}, a8(0.25f, 10), 14},
            {"LEQ true, sd 2", MMode::QLEQ, {s8(1), s8(1)}, {1, 1}, a8(2, 10), 11},
            {"LT true, sd 3", MMode::QLT, {s8(1), s8(1)}, {0, 1}, a8(3, 10), 10},
            {"EQ by value", MMode::QEQ, {a8(0.5f, 100), a8(0.5f, 96)}, {104, 100}, a8(0.25f, 10), 14},
            {"EQ false", MMode::QEQ, {s8(1), s8(1)}, {1, 2}, a8(0.25f, 10), 10},
            {"FUSE_ADD_RELU negative", MMode::QFUSE_ADD_RELU, {s8(1), s8(1)}, {3, -5}, a8(1, 12), 12},
            {"FUSE_ADD_RELU positive", MMode::QFUSE_ADD_RELU, {s8(1), s8(1)}, {3, 5}, a8(0.5f, 12), 28},
            {"FUSE_ADD_SIGMOID 0", MMode::QFUSE_ADD_SIGMOID, {s8(1), s8(1)}, {3, -3}, s8(0.25f), 2},
            {"FUSE_ADD_TANH 0", MMode::QFUSE_ADD_TANH, {s8(1), s8(1)}, {3, -3}, a8(1, 31), 31},
            {"FAST_TANH_GRAD 1 1", MMode::QFAST_TANH_GRAD, {s8(1), s8(1)}, {1, 1}, s8(0.01f), 44},
            {"FAST_TANH_GRAD 3", MMode::QFAST_TANH_GRAD, {s8(1), s8(1)}, {3, 100}, s8(0.01f), 0},
            {"FAST_TANH_GRAD 0", MMode::QFAST_TANH_GRAD, {s8(1), s8(1)}, {0, 9}, s8(1), 9},
            {"ATAN2 1 0", MMode::QATAN2, {s8(1), s8(1)}, {1, 0}, s32(0.01f), 157},
            {"ATAN2 0 -1", MMode::QATAN2, {s8(1), s8(1)}, {0, -1}, s32(0.01f), 314},
            {"ATAN2 0 1", MMode::QATAN2, {s8(1), s8(1)}, {0, 1}, s32(0.01f), 0},
            {"H_SWISH_GRAD -3", MMode::QH_SWISH_GRAD, {s8(1), s8(1)}, {-3, 4}, s8(1), -2},
            {"H_SWISH_GRAD 3", MMode::QH_SWISH_GRAD, {s8(1), s8(1)}, {3, 4}, s8(1), 6},
            {"H_SWISH_GRAD -4", MMode::QH_SWISH_GRAD, {s8(1), s8(1)}, {-4, 4}, s8(1), 0},
            {"H_SWISH_GRAD 4", MMode::QH_SWISH_GRAD, {s8(1), s8(1)}, {4, 4}, s8(1), 4},
            {"H_SWISH_GRAD 0", MMode::QH_SWISH_GRAD, {s8(1), s8(1)}, {0, 4}, s8(1), 2},
            {"FUSE_ADD_H_SWISH 3", MMode::QFUSE_ADD_H_SWISH, {s8(1), s8(1)}, {1, 2}, s8(0.5f), 6},
            {"FUSE_ADD_H_SWISH -1.5", MMode::QFUSE_ADD_H_SWISH, {s8(0.5f), s8(0.5f)}, {-1, -2}, s8(0.125f), -3},
            {"FUSE_ADD_H_SWISH 1", MMode::QFUSE_ADD_H_SWISH, {s8(1), s8(1)}, {3, -2}, s8(0.01f), 67},
            {"FUSE_ADD_H_SWISH -3", MMode::QFUSE_ADD_H_SWISH, {s8(1), s8(1)}, {-1, -2}, a8(1, 90), 90},
            // a NaN operand (from a NaN scale): the comparisons and selections
            {"RELU of NaN", MMode::QRELU, {s8(kNaN)}, {3}, a8(1, 9), 9},
            {"MAX with a NaN", MMode::QMAX, {s8(kNaN), s8(1)}, {3, 5}, s8(1), 5},
            {"MIN with a NaN", MMode::QMIN, {s8(1), s8(kNaN)}, {5, 3}, s8(1), 5},
            {"LT of NaN is true", MMode::QLT, {s8(kNaN), s8(1)}, {3, 5}, a8(0.5f, 9), 11},
            {"LEQ of NaN is true", MMode::QLEQ, {s8(1), s8(kNaN)}, {5, 3}, a8(0.5f, 9), 11},
            {"EQ of NaN is false", MMode::QEQ, {s8(kNaN), s8(kNaN)}, {3, 3}, a8(0.5f, 9), 9},
            {"ABS_GRAD at NaN", MMode::QABS_GRAD, {s8(kNaN), s8(1)}, {3, 5}, s8(1), -5},
            {"SWITCH_GT0 at NaN", MMode::QSWITCH_GT0, {s8(kNaN), s8(1)}, {3, 5}, a8(1, 9), 9},
            {"H_SWISH_GRAD at NaN", MMode::QH_SWISH_GRAD, {s8(kNaN), s8(1)}, {3, 5}, a8(1, 9), 9},
            {"FUSE_ADD_RELU of a NaN sum", MMode::QFUSE_ADD_RELU, {s8(kNaN), s8(1)}, {3, 5}, a8(1, 9), 9},
            {"LOG_SUM_EXP with a NaN", MMode::QLOG_SUM_EXP, {s8(kNaN), s8(1)}, {3, 1}, s32(0.01f), 169},
            {"ATAN2 of NaN", MMode::QATAN2, {s8(kNaN), s8(1)}, {3, 5}, a8(1, 9), 0},
            {"COND_LEQ_MOV NaN selects c", MMode::QCOND_LEQ_MOV, {s8(kNaN), s8(1), s8(1)}, {3, 1, 7},
             s8(1), 7},
            // ternary modes
            {"FUSE_MUL_ADD3", MMode::QFUSE_MUL_ADD3, {a8(0.5f, 128), a8(0.25f, 128), a8(0.1f, 128)},
             {132, 124, 140}, s8(0.1f), -8},
            {"FUSE_MUL_ADD3 overflow", MMode::QFUSE_MUL_ADD3, {s32(1e30f), s32(1e30f), s32(1)},
             {-100, 100, 0}, s32(1), -2147483647 - 1},
            {"COND_LEQ_MOV equal values", MMode::QCOND_LEQ_MOV,
             {a8(0.5f, 128), a8(0.25f, 128), a8(0.1f, 128)}, {130, 132, 150}, a8(0.1f, 128), 150},
            {"COND_LEQ_MOV greater", MMode::QCOND_LEQ_MOV,
             {a8(0.5f, 128), a8(0.25f, 128), a8(0.1f, 128)}, {131, 132, 150}, a8(0.1f, 77), 77},
    };
    ElemwiseMultiTypeImpl opr(handle());
    // Each row becomes a call on one-element tensors, so broadcasting and strides play no part and
    // a failure points at the arithmetic.
    for (const Edge& e : rows) {
        SCOPED_TRACE(e.what);
        Case c;
        c.dshape = {1};
        for (size_t k = 0; k < e.st.size(); ++k) {
            c.src.emplace_back(TensorShape{1}, e.st[k].dtype());
            write_code(e.st[k].e, c.src[k].bytes.data(), 0, e.codes[k]);
        }
        Tensor dst({1}, e.dq.dtype());
        ASSERT_EQ(exec(opr, e.mode, c, dst), "");
        // Non-fatal, so one wrong row does not hide the others.
        EXPECT_EQ(read_code(e.dq.e, dst.bytes.data(), 0), e.want);
    }
}

// Exchanging operands: the same codes for the symmetric modes and where the
// sum's fusion cannot show; a different result where the order matters.
TEST(QuantizedElemwise, OperandOrder) {
    ElemwiseMultiTypeImpl opr(handle());
    // Runs one element and returns the stored code. Each code is written with the type at the same
    // position, so exchanging two operands means exchanging both their types and their codes.
    auto one = [&](MMode m, std::vector<QType> st, std::vector<int64_t> codes, QType dq) {
        Case c;
        c.dshape = {1};
        for (size_t k = 0; k < st.size(); ++k) {
            c.src.emplace_back(TensorShape{1}, st[k].dtype());
            write_code(st[k].e, c.src[k].bytes.data(), 0, codes[k]);
        }
        Tensor dst({1}, dq.dtype());
        // Has to be the non-fatal form: the fatal assertions return without a value, which a
        // function that returns a code cannot do.
        EXPECT_EQ(exec(opr, m, c, dst), "");
        return read_code(dq.e, dst.bytes.data(), 0);
    };
    QType p = a8(0.5f, 128), q = a8(0.25f, 100), d = s8(0.01f);
    // Code 140 under p is 6 and code 90 under q is -2.5 in both orders, so the real operands are
    // the same and just their positions change.
    for (MMode m : {MMode::QMAX, MMode::QMIN, MMode::QMUL, MMode::QEQ}) {
        EXPECT_EQ(one(m, {p, q}, {140, 90}, d), one(m, {q, p}, {90, 140}, d)) << int(m);
    }
    // Only the two factors change places, and the addend stays third. Both calls compute 2 * 6 +
    // 1.2.
    EXPECT_EQ(one(MMode::QFUSE_MUL_ADD3, {p, q, a8(0.1f, 128)}, {132, 124, 140}, d),
              one(MMode::QFUSE_MUL_ADD3, {q, p, a8(0.1f, 128)}, {124, 132, 140}, d));
    // x = 1, y = 0: the ordinate first
    EXPECT_NE(one(MMode::QATAN2, {s8(1), s8(1)}, {1, 0}, s8(0.01f)),
              one(MMode::QATAN2, {s8(1), s8(1)}, {0, 1}, s8(0.01f)));
    // At -4 the gradient factor is 0, so the first call stores 0. Exchanged, the factor at 2 is
    // 7/6, and times -4 that is about -4.67, stored as -5.
    EXPECT_NE(one(MMode::QH_SWISH_GRAD, {s8(1), s8(1)}, {-4, 2}, s8(1)),
              one(MMode::QH_SWISH_GRAD, {s8(1), s8(1)}, {2, -4}, s8(1)));
}

// Exposes the dispatchers, to reach them with dtypes that exec refuses
// earlier.
class Exposed : public ElemwiseMultiTypeImpl {
public:
    using ElemwiseMultiTypeImpl::ElemwiseMultiTypeImpl;
    using ElemwiseMultiTypeImpl::on_quantized_binary_mode;
    using ElemwiseMultiTypeImpl::on_quantized_ternary_mode;
    using ElemwiseMultiTypeImpl::on_quantized_unary_mode;
};

// Packs the first N tensors as a dispatcher expects them. The source vector must hold at least N
// tensors and outlive the result, which refers to their storage.
template <int N>
dnn::ElemwiseKernelArgs<N> args_of(std::vector<Tensor>& src) {
    dnn::ElemwiseKernelArgs<N> a;
    for (int i = 0; i < N; ++i) a.param[i] = src[i].ref();
    a.init();
    return a;
}

// Calls the dispatchers directly, with the mode passed as an argument rather than set in the
// operator's parameters.
TEST(QuantizedElemwise, CheckTextsInOrder) {
    // Ending of the message when the types pass the category checks but no kernel is found for the
    // dtype or mode.
    const std::string kImpossible = "\nextra message: Impossible: internal error.";
    const std::string kUnarySrc = "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED";
    const std::string kDst = "dst.layout.dtype.category() == DTypeCategory::QUANTIZED";
    // Binary modes demand the same dtype for both operands, so a mix of two quantized dtypes
    // already fails here.
    const std::string kBinSrc =
            "param[0].layout.dtype.enumv() == param[1].layout.dtype.enumv() && "
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED";
    // Ternary modes compare categories only. A mix of quantized dtypes gets past this check and
    // fails later, when an operand is accessed as the dtype of the first one; hence the rows that
    // expect an access text.
    const std::string kTerSrc =
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED && "
            "param[0].layout.dtype.category() == param[1].layout.dtype.category() && "
            "param[0].layout.dtype.category() == param[2].layout.dtype.category()";
    const QType f32{DTypeEnum::Float32, 1};
    // These count as quantized, so they pass the category checks and fail at the routing instead,
    // unlike the float type above.
    const QType qs16{DTypeEnum::QuantizedS16, 1}, q4{DTypeEnum::Quantized4Asymm, 1, 3},
            qs4{DTypeEnum::QuantizedS4, 1};
    struct Row {
        const char* what;
        std::vector<QType> src;
        QType dst;
        // Kept as a plain number and cast at the call, which lets a row hold a value such as 1000.
        uint32_t mode;
        std::string cond;   // condition text; "0" for the routing failures
        std::string access;  // or a dtype access failure
    };
    // Rows that break two rules pin down the order of the checks. A float operand with a float
    // destination reports the operand, and mixed binary operands given mode 36, which the binary
    // dispatcher does not route either, report the operands rather than the mode.
    const Row rows[] = {
            {"unary float operand", {f32}, s8(1), 0, kUnarySrc, ""},
            {"unary float operand and dst", {f32}, f32, 0, kUnarySrc, ""},
            {"unary float dst", {s8(1)}, f32, 0, kDst, ""},
            {"unary S16 operand", {qs16}, s8(1), 0, "0", ""},
            {"unary 4-bit operand", {q4}, s8(1), 0, "0", ""},
            {"unary S4 dst", {s8(1)}, qs4, 0, "0", ""},
            {"unary S16 dst", {a8(1, 2)}, qs16, 1, "0", ""},
            {"unary given ADD", {s8(1)}, s8(1), 16, "0", ""},
            {"unary given SHL", {s8(1)}, s8(1), 32, "0", ""},
            {"unary given FUSE_MUL_ADD4", {s8(1)}, s8(1), 36, "0", ""},
            {"unary given RMULH", {s8(1)}, s8(1), 43, "0", ""},
            {"unary given 55", {s8(1)}, s8(1), 55, "0", ""},
            {"unary given 1000", {s8(1)}, s8(1), 1000, "0", ""},
            {"binary mixed dtypes", {a8(1, 2), s8(1)}, s8(1), 16, kBinSrc, ""},
            {"binary float operands", {f32, f32}, s8(1), 16, kBinSrc, ""},
            {"binary float dst", {s8(1), s8(1)}, f32, 16, kDst, ""},
            {"binary mixed before the mode", {a8(1, 2), s8(1)}, s8(1), 36, kBinSrc, ""},
            {"binary S16 operands", {qs16, qs16}, s8(1), 16, "0", ""},
            {"binary given RELU", {s8(1), s8(1)}, s8(1), 0, "0", ""},
            {"binary given SHR", {s8(1), s8(1)}, s8(1), 33, "0", ""},
            {"binary given COND_LEQ_MOV", {s8(1), s8(1)}, s8(1), 34, "0", ""},
            {"binary given NOT", {s8(1), s8(1)}, s8(1), 52, "0", ""},
            {"binary given AND", {s8(1), s8(1)}, s8(1), 53, "0", ""},
            {"binary given OR", {s8(1), s8(1)}, s8(1), 54, "0", ""},
            {"ternary float third", {s8(1), s8(1), f32}, s8(1), 35, kTerSrc, ""},
            {"ternary float dst", {s8(1), s8(1), s8(1)}, f32, 35, kDst, ""},
            {"ternary given FUSE_MUL_ADD4", {s8(1), s8(1), s8(1)}, s8(1), 36, "0", ""},
            {"ternary given ADD", {s8(1), s8(1), s8(1)}, s8(1), 16, "0", ""},
            {"ternary mixed second", {s8(1), a8(1, 0), s8(1)}, s8(1), 35, "",
             "attempt to access dtype Quantized8Asymm as QuantizedS8"},
            {"ternary mixed later operands", {a8(1, 0), s8(1), s8(1)}, s8(1), 34, "",
             "attempt to access dtype QuantizedS8 as Quantized8Asymm"},
            {"ternary mixed third", {a8(1, 0), a8(2, 5), s32(1)}, a8(1, 0), 35, "",
             "attempt to access dtype QuantizedS32 as Quantized8Asymm"},
    };
    Exposed opr(handle());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<Tensor> src;
        // No codes are written, because each row is meant to end in an error and only its text and
        // the destination are examined.
        for (const QType& q : r.src) src.emplace_back(TensorShape{4}, q.dtype());
        Tensor dst({4}, r.dst.dtype());
        auto mode = static_cast<EMode>(r.mode);
        std::string err = error_of([&] {
            // The number of operands selects the dispatcher. A row with another count would call
            // nothing, leave the error empty and fail the comparisons below.
            if (src.size() == 1) opr.on_quantized_unary_mode(args_of<1>(src), dst.ref(), mode);
            if (src.size() == 2) opr.on_quantized_binary_mode(args_of<2>(src), dst.ref(), mode);
            if (src.size() == 3) opr.on_quantized_ternary_mode(args_of<3>(src), dst.ref(), mode);
        });
        // Access failures are compared as whole texts. Assertion failures are compared at their
        // start and end only, leaving whatever stands between unchecked.
        if (!r.access.empty()) {
            EXPECT_EQ(err, r.access);
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(err.rfind("assertion `" + r.cond + "' failed", 0), 0u) << err;
            // The length is tested first because the subtraction is unsigned: for a shorter text
            // it would wrap around, and compare would throw for a position past the end.
            bool impossible = err.size() >= kImpossible.size() &&
                              err.compare(err.size() - kImpossible.size(), kImpossible.size(),
                                          kImpossible) == 0;
            // Works in both directions: a routing failure must carry the extra message, and a
            // category failure must not.
            EXPECT_EQ(impossible, r.cond == "0") << err;
        }
        // A refused call must leave the destination as it was, so the checks have to come before
        // the first write.
        EXPECT_TRUE(elemwise_test::untouched(dst));
    }
}

// A dispatcher that runs the task later: the task owns what it reads of the
// operator, and the destination stays untouched until it runs.
TEST(QuantizedElemwise, DeferredTaskOutlivesTheOperator) {
    deferred_test::DeferredEnv env;
    // Both operands are broadcast to a 3 by 9 destination, so the deferred task needs their
    // layouts as well as their bytes.
    Case c = make_case(Form::Bcast, 9, {s8(0.05f), s8(0.03f)});
    fill_codes(c.src[0], s8(0.05f), 7);
    fill_codes(c.src[1], s8(0.03f), 8);
    Tensor dst(c.dshape, a8(0.02f, 90).dtype());
    deferred_test::exec_then_destroy<ElemwiseMultiTypeImpl>(
            env, [](ElemwiseMultiTypeImpl& o) { o.param().mode = MMode::QFUSE_ADD_TANH; },
            [&](ElemwiseMultiTypeImpl& o) {
                // This list is local to the callback and is gone when the task runs, so the task
                // cannot rely on it. The tensors behind the references, in c and dst, live until
                // the end of the test.
                TensorNDArray refs{c.src[0].ref(), c.src[1].ref()};
                o.exec(refs, dst.ref());
                // Exactly one task is queued and has not run yet; together with the untouched
                // destination this shows that exec did none of the writing itself.
                EXPECT_EQ(env.dispatcher().pending(), 1u);
                EXPECT_TRUE(elemwise_test::untouched(dst));
            },
            0x5a);
    // Keeps the address of a table entry beyond the loop, so modes() has to hand out storage that
    // outlives it.
    const ModeRow* row = nullptr;
    for (const ModeRow& r : modes())
        if (r.mode == MMode::QFUSE_ADD_TANH) row = &r;
    // The types must repeat those used to build and fill the case above, since the model decodes
    // the sources with them. The codes are read from c only now, after the task has run.
    auto want = expect(*row, c, {s8(0.05f), s8(0.03f)}, a8(0.02f, 90));
    // Compared exactly, without the slack that the first test grants, over all 27 elements.
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(read_code(DTypeEnum::Quantized8Asymm, dst.bytes.data(), i), want[i]) << i;
}

}  // namespace
