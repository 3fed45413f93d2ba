// NEON elementwise operator: operand classification, the algorithm list,
// every kernel against the scalar reference over lengths crossing the vector
// blocks, bit-identity with the portable kernels, and the cases that go to
// the portable level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "arm_common/elemwise.h"
#include "dnn/tensor_format.h"
#include "arm_common/neon_helper.h"
#include "fallback/elemwise.h"
#include "support/elemwise_table.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::TensorNDArray;
using dnn::arm_common::BroadcastForm;
using dnn::arm_common::ElemwiseImpl;
namespace tbl = elemwise_table;

// Elements per NEON step (two 128-bit vectors).
size_t block_of(DTypeEnum dt) { return 32 / dtype_of(dt).size(); }

// Copies the 32 bits unchanged into a float. A numeric conversion would turn 0x3f800000 into
// 1065353216.0 instead of 1.0, and a pointer cast would break the aliasing rules. The tables below
// depend on this for NaN payloads, signed zeros and subnormals.
float f32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The NEON level's own modes: exp_approx in the vector steps, expf after.
bool neon_reference(Mode m, DTypeEnum dt, const double* x, bool vector_part, double& out) {
    // A false return leaves out unwritten, which tells the caller that no NEON-specific rule
    // applies to this mode and dtype. Only Float32 has such rules here.
    if (dt != DTypeEnum::Float32) return false;
    // The operands arrive widened to double. Narrowing gives back the original Float32 value, so
    // the arithmetic below rounds in single precision, as the kernel's does.
    float a = float(x[0]);
    switch (m) {
        case Mode::EXP:
            out = vector_part ? dnn::arm_common::exp_approx(a) : std::exp(a);
            return true;
        case Mode::SIGMOID: {
            // SIGMOID is computed as 1 / (1 + exp(-a)). The sum gets a float variable of its own
            // so that each step rounds separately; folding the steps into one double expression
            // could change the last bit of the expected value.
            float e = vector_part ? dnn::arm_common::exp_approx(-a) : std::exp(-a);
            float d = e + 1.0f;
            out = 1.0f / d;
            return true;
        }
        case Mode::H_SWISH: {
            // The factor t is a + 3 limited to 0..6. For a = 1, t is 4 and the result is (1 * 4) *
            // (1/6), about 0.667. The product a * t is formed before the scaling, and that order
            // fixes the rounding the comparison relies on.
            float t = dnn::arm_common::neon_min(dnn::arm_common::neon_max(a + 3.0f, 0.0f), 6.0f);
            out = (a * t) * (1.0f / 6.0f);
            return true;
        }
        // MAX and MIN ignore vector_part, since the same rule holds in the vector steps and in the
        // remainder. FloatMaxMinAreTheSameAtEveryPosition checks this bit by bit.
        case Mode::MAX: out = dnn::arm_common::neon_max(a, float(x[1])); return true;
        case Mode::MIN: out = dnn::arm_common::neon_min(a, float(x[1])); return true;
        default: return false;
    }
}

// Names are compared index by index, so adding, removing or moving an algorithm in the list
// requires the same change here.
TEST(NeonElemwise, AlgorithmsInChoiceOrder) {
    const char* names[] = {"Elemwise::AlgoUnary",
                           "Elemwise::AlgoBinaryCaseVecVec",
                           "Elemwise::AlgoBinaryCaseVecScalar",
                           "Elemwise::AlgoBinaryCaseVecBcast101",
                           "Elemwise::AlgoBinaryCaseVecBcast101x4",
                           "Elemwise::AlgoTernaryFma3VecVecVec",
                           "Elemwise::AlgoTernaryFma3VecVecScalar",
                           "Elemwise::AlgoTernaryFma3Bcast101VecBcast101",
                           "Elemwise::AlgoTernaryFma3Bcast101x4VecBcast101x4",
                           "Elemwise::AlgoTernaryFma3VecBcast101Vec",
                           "Elemwise::AlgoTernaryFma3VecBcast101x4Vec",
                           "Elemwise::AlgoTernaryFma3VecScalarVec",
                           "Elemwise::AlgoTernaryFma3VecScalarScalar"};
    size_t n = 0;
    auto algos = ElemwiseImpl::algos(n);
    // This has to be an ASSERT: the loop below indexes names[] up to n, and a longer algorithm
    // list would read past the end of the array.
    ASSERT_EQ(n, 13u);
    for (size_t i = 0; i < n; ++i) EXPECT_STREQ(algos[i]->name(), names[i]);
}

// Only the layouts matter here. The tensors are never filled and no kernel runs; classify looks at
// the mode, the source shapes and the deduced destination.
TEST(NeonElemwise, Classification) {
    ElemwiseImpl opr(handle());
    struct Row {
        Mode mode;
        std::vector<TensorShape> shapes;
        BroadcastForm form;
    };
    // Some rows pin down less obvious choices: {1, 1} counts as a scalar although it has two axes,
    // {2, 1, 3} with {1, 4, 3} broadcasts on both sides and so has no form, and COND_LEQ_MOV stays
    // unclassified even with three equal shapes.
    const Row rows[] = {
            {Mode::RELU, {{2, 3}}, BroadcastForm::Unary},
            {Mode::ADD, {{2, 3}, {2, 3}}, BroadcastForm::VecVec},
            {Mode::ADD, {{2, 3}, {1}}, BroadcastForm::VecScalar},
            {Mode::ADD, {{1, 1}, {2, 3}}, BroadcastForm::ScalarVec},
            {Mode::ADD, {{2, 4, 3, 3}, {1, 4, 1, 1}}, BroadcastForm::VecBcast101},
            {Mode::ADD, {{1, 4, 3, 3}, {1, 4, 1, 1}}, BroadcastForm::VecBcast101},
            {Mode::ADD, {{1, 4, 1, 1}, {2, 4, 3, 3}}, BroadcastForm::Bcast101Vec},
            {Mode::ADD, {{2, 3, 5, 5, 4}, {1, 3, 1, 1, 4}}, BroadcastForm::VecBcast101x4},
            {Mode::ADD, {{1, 3, 1, 1, 4}, {2, 3, 5, 5, 4}}, BroadcastForm::Bcast101x4Vec},
            {Mode::ADD, {{2, 1, 3}, {1, 4, 3}}, BroadcastForm::Unclassified},
            {Mode::FUSE_MUL_ADD3, {{2, 3}, {2, 3}, {2, 3}}, BroadcastForm::VecVecVec},
            {Mode::FUSE_MUL_ADD3, {{2, 3}, {2, 3}, {1}}, BroadcastForm::VecVecScalar},
            {Mode::FUSE_MUL_ADD3, {{1, 4, 1, 1}, {2, 4, 3, 3}, {1, 4, 1, 1}},
             BroadcastForm::Bcast101VecBcast101},
            {Mode::FUSE_MUL_ADD3, {{2, 4, 3, 3}, {1, 4, 1, 1}, {2, 4, 3, 3}},
             BroadcastForm::VecBcast101Vec},
            {Mode::FUSE_MUL_ADD3, {{2, 3}, {1}, {2, 3}}, BroadcastForm::VecScalarVec},
            {Mode::FUSE_MUL_ADD3, {{2, 3}, {1}, {1}}, BroadcastForm::VecScalarScalar},
            {Mode::FUSE_MUL_ADD3, {{1, 3, 1, 1, 4}, {2, 3, 5, 5, 4}, {1, 3, 1, 1, 4}},
             BroadcastForm::Bcast101x4VecBcast101x4},
            {Mode::COND_LEQ_MOV, {{2, 3}, {2, 3}, {2, 3}}, BroadcastForm::Unclassified},
    };
    for (const Row& r : rows) {
        std::vector<Tensor> src;
        for (const TensorShape& s : r.shapes) src.emplace_back(s, dnn::dtype::Float32());
        dnn::TensorShapeArray sa(r.shapes.begin(), r.shapes.end());
        // The destination shape is deduced from the sources, so a row lists source shapes only.
        // {1, 4, 1, 1} with {2, 4, 3, 3} gives {2, 4, 3, 3}.
        Tensor d(dnn::Elemwise::deduce_shape(sa), dnn::dtype::Float32());
        TensorNDArray refs;
        // References are taken in a second loop, once src has stopped growing. Taken while it was
        // being filled, they could refer to tensors that a reallocation of the vector then moves.
        for (Tensor& t : src) refs.push_back(t.ref());
        opr.param().mode = r.mode;
        EXPECT_EQ(int(opr.classify(refs, d.ref())), int(r.form)) << r.shapes[0].to_string();
    }
}

// One set of operand shapes for a mode's arity. The inner field must match the real walk of the
// kernel, because the test derives from it which elements are expected to use vector arithmetic.
struct Form {
    const char* name;
    std::vector<TensorShape> shapes;
    size_t inner;  // extent of the loop the NEON kernel steps along
};

// Operand forms at length n (n elements per inner row).
std::vector<Form> forms_for(uint32_t arity, size_t n) {
    if (arity == 1) return {{"unary", {{2, n}}, 2 * n}};
    // Plain and scalar forms have inner = 2 * n because their two rows lie end to end and are
    // walked as one run. Channel forms restart at each channel, so their run is only n. With n = 9
    // and blocks of 8, the plain run of 18 leaves 2 remainder elements, while each channel row
    // leaves 1.
    if (arity == 2)
        return {{"vec vec", {{2, n}, {2, n}}, 2 * n},
                {"vec scalar", {{2, n}, {1}}, 2 * n},
                {"scalar vec", {{1}, {2, n}}, 2 * n},
                {"vec bcast101", {{2, 3, n}, {1, 3, 1}}, n},
                {"bcast101 vec", {{1, 3, 1}, {2, 3, n}}, n},
                {"vec bcast101 batch 1", {{3, n}, {3, 1}}, n}};
    if (arity == 3)
        return {{"vec vec vec", {{2, n}, {2, n}, {2, n}}, 2 * n},
                {"vec vec scalar", {{2, n}, {2, n}, {1}}, 2 * n},
                {"bcast101 vec bcast101", {{1, 3, 1}, {2, 3, n}, {1, 3, 1}}, n},
                {"vec bcast101 vec", {{2, 3, n}, {1, 3, 1}, {2, 3, n}}, n},
                {"vec scalar vec", {{2, n}, {1}, {2, n}}, 2 * n},
                {"vec scalar scalar", {{2, n}, {1}, {1}}, 2 * n}};
    // Reached for any arity other than 1, 2 and 3. The single form has four equal shapes, so a
    // mode with more operands would need a branch of its own.
    return {{"four", {{2, n}, {2, n}, {2, n}, {2, n}}, 2 * n}};
}

// Every mode, dtype and operand form, at lengths crossing the vector block
// and its tail: a call either computes the reference's bits or fails with a
// specified error and writes nothing; an accepting algorithm always computes.
TEST(NeonElemwise, EveryCombinationComputesOrFailsCleanly) {
    // One operator serves all combinations, with the mode rewritten before each call, so a
    // decision left over from an earlier combination would also show up as a wrong result.
    ElemwiseImpl opr(handle());
    const DTypeEnum dts[] = {DTypeEnum::Float32, DTypeEnum::Float16, DTypeEnum::Int32,
                             DTypeEnum::Int16,   DTypeEnum::Int8,    DTypeEnum::Uint8,
                             DTypeEnum::Bool};
    // Counts the accepted cases per algorithm name. Without the check at the end, an algorithm
    // that stopped accepting its cases would go unnoticed, because the portable level would
    // compute them instead.
    std::map<std::string, int> neon_cases;
    for (uint32_t mv = 0; mv < dnn::param::Elemwise::NR_MODES; ++mv) {
        Mode m = static_cast<Mode>(mv);
        uint32_t arity = dnn::Elemwise::ModeTrait::from_mode(m).arity;
        for (DTypeEnum dt : dts) {
            size_t blk = block_of(dt);
            // For Float32 the block is 8 and the lengths are 1, 7, 8, 9, 19 and 25: remainder
            // only, one short of a block, exactly one, one over, and several blocks with a tail.
            // At n = 1 the channel forms have 6 elements at most, below the smallest block, so
            // none of them is expected in the vector part.
            for (size_t n : {size_t(1), blk - 1, blk, blk + 1, 2 * blk + 3, 3 * blk + 1}) {
                for (const Form& f : forms_for(arity, n)) {
                    std::vector<Tensor> src;
                    for (const TensorShape& s : f.shapes) src.emplace_back(s, dtype_of(dt));
                    dnn::TensorShapeArray sa(f.shapes.begin(), f.shapes.end());
                    Tensor d(dnn::Elemwise::deduce_shape(sa), dtype_of(dt));
                    TensorNDArray refs;
                    for (Tensor& t : src) refs.push_back(t.ref());
                    opr.param().mode = m;
                    // Starts as null so that a choose call that fails looks the same as one that
                    // finds no algorithm; both are then judged by the rules for calls not
                    // accepted.
                    const dnn::arm_common::ElemwiseAlgoBase* algo = nullptr;
                    error_of([&] { algo = opr.choose(refs, d.ref()); });
                    size_t inner = f.inner;
                    // Tells whether flat element i falls in whole vector blocks of its run. With
                    // inner = 19 and blk = 8, 19 / 8 * 8 is 16, so positions 0 to 15 are vector
                    // and 16 to 18 remainder; element 35 is position 16 of the second run and so
                    // belongs to the remainder.
                    auto vp = [inner, blk](size_t i) { return i % inner < inner / blk * blk; };
                    // The NEON reference applies only when an algorithm accepted the call.
                    // Otherwise this returns false, because the approximations of the vector steps
                    // are not expected from the portable level.
                    auto extra = [&](Mode mm, DTypeEnum t, const double* x, size_t i, double& out) {
                        return algo && neon_reference(mm, t, x, vp(i), out);
                    };
                    // The run gets the shapes, not the tensors built above; src and d serve only
                    // to ask choose for its decision.
                    std::string err = run_checked(opr, m, dt, f.shapes, extra);
                    std::string what = std::string(dnn::Elemwise::ModeTrait::from_mode(m).name) +
                                       " " + dtype_of(dt).name() + " " + f.name + " n=" +
                                       std::to_string(n);
                    // Acceptance is a promise: once choose returns an algorithm, any error is a
                    // failure, including those tolerated below for calls that no algorithm took.
                    if (algo) {
                        EXPECT_EQ(err, "") << what << " accepted by " << algo->name();
                        ++neon_cases[algo->name()];
                        continue;
                    }
                    // A call without an algorithm may still succeed at the portable level, hence
                    // the empty string. Otherwise the message must be one of the listed refusals;
                    // a wrong value or an unexpected message fails.
                    bool clean = err.empty() || is_not_built(err) || err == "bad mode" ||
                                 err == "bad dtype" ||
                                 err.find("unsupport mode") != std::string::npos;
                    EXPECT_TRUE(clean) << what << ": " << err;
                }
            }
        }
    }
    // every algorithm but the NCHW44 ones runs some case
    for (const char* name : {"Elemwise::AlgoUnary", "Elemwise::AlgoBinaryCaseVecVec",
                             "Elemwise::AlgoBinaryCaseVecScalar",
                             "Elemwise::AlgoBinaryCaseVecBcast101",
                             "Elemwise::AlgoTernaryFma3VecVecVec",
                             "Elemwise::AlgoTernaryFma3VecVecScalar",
                             "Elemwise::AlgoTernaryFma3Bcast101VecBcast101",
                             "Elemwise::AlgoTernaryFma3VecBcast101Vec",
                             "Elemwise::AlgoTernaryFma3VecScalarVec",
                             "Elemwise::AlgoTernaryFma3VecScalarScalar"})
        EXPECT_GT(neon_cases[name], 0) << name;
}

// One operator keeps the decision of its last call; every call below
// differs from the one before in one thing the decision rests on (shape,
// stride, mode, dtype, destination, operand order, extents), or repeats it
// with other tensors. Each runs twice on new tensors of new values, and its
// bytes must be those of the portable generic kernels (bit-identical for
// these modes), failures included.
TEST(NeonElemwise, LastDecisionFollowsTheLayouts) {
    struct Spec {
        TensorShape shape;
        std::vector<ptrdiff_t> stride;  // empty: contiguous
    };
    // One step of the sequence. The dtype is shared by the sources and the destination, so
    // changing dt changes the type of the whole call.
    struct Call {
        const char* what;
        Mode mode;
        DTypeEnum dt;
        std::vector<Spec> src;
        Spec dst;
    };
    const TensorShape n64{64}, nchw{2, 4, 3, 3}, chan{1, 4, 1, 1};
    // The order of the rows is part of the test, since each call is judged against the decision
    // left by the one before. A row inserted in between replaces the transition its neighbours
    // were meant to exercise.
    const std::vector<Call> calls = {
            {"vec vec", Mode::MUL, DTypeEnum::Float32, {{n64, {}}, {n64, {}}}, {n64, {}}},
            {"first source strided", Mode::MUL, DTypeEnum::Float32, {{n64, {2}}, {n64, {}}},
             {n64, {}}},
            {"vec vec again", Mode::MUL, DTypeEnum::Float32, {{n64, {}}, {n64, {}}}, {n64, {}}},
            {"other mode", Mode::SUB, DTypeEnum::Float32, {{n64, {}}, {n64, {}}}, {n64, {}}},
            {"other dtype", Mode::SUB, DTypeEnum::Int16, {{n64, {}}, {n64, {}}}, {n64, {}}},
            {"other length", Mode::SUB, DTypeEnum::Int16, {{{77}, {}}, {{77}, {}}}, {{77}, {}}},
            {"vec scalar", Mode::ADD, DTypeEnum::Float32, {{n64, {}}, {{1}, {}}}, {n64, {}}},
            {"scalar vec", Mode::ADD, DTypeEnum::Float32, {{{1}, {}}, {n64, {}}}, {n64, {}}},
            {"vec vec add", Mode::ADD, DTypeEnum::Float32, {{n64, {}}, {n64, {}}}, {n64, {}}},
            {"strided destination", Mode::ADD, DTypeEnum::Float32, {{n64, {}}, {n64, {}}},
             {n64, {2}}},
            {"bcast101 vec", Mode::ADD, DTypeEnum::Float32, {{chan, {}}, {nchw, {}}}, {nchw, {}}},
            {"other extents", Mode::ADD, DTypeEnum::Float32, {{chan, {}}, {{2, 4, 3, 5}, {}}},
             {{2, 4, 3, 5}, {}}},
            {"mismatched shapes", Mode::ADD, DTypeEnum::Float32, {{n64, {}}, {{63}, {}}},
             {n64, {}}},
            {"fma3 vec bcast101 vec", Mode::FUSE_MUL_ADD3, DTypeEnum::Float32,
             {{nchw, {}}, {chan, {}}, {nchw, {}}}, {nchw, {}}},
            {"fma3 factors swapped", Mode::FUSE_MUL_ADD3, DTypeEnum::Float32,
             {{nchw, {}}, {chan, {}}, {chan, {}}}, {nchw, {}}},
            {"fma3 in order", Mode::FUSE_MUL_ADD3, DTypeEnum::Float32,
             {{chan, {}}, {nchw, {}}, {chan, {}}}, {nchw, {}}},
            {"fma3 single values swapped", Mode::FUSE_MUL_ADD3, DTypeEnum::Int8,
             {{{1}, {}}, {n64, {}}, {{1}, {}}}, {n64, {}}},
            {"fma3 vec scalar scalar", Mode::FUSE_MUL_ADD3, DTypeEnum::Int8,
             {{n64, {}}, {{1}, {}}, {{1}, {}}}, {n64, {}}},
            {"fma4", Mode::FUSE_MUL_ADD4, DTypeEnum::Float32,
             {{n64, {}}, {n64, {}}, {n64, {}}, {n64, {}}}, {n64, {}}},
            {"vec vec at last", Mode::MUL, DTypeEnum::Float32, {{n64, {}}, {n64, {}}}, {n64, {}}},
    };
    // Only the first stride is used, so a strided Spec must have one axis. Shape {64} with stride
    // 2 places its elements at 0, 2, 4 and so on up to 126.
    auto make = [](const Spec& s, DTypeEnum dt) {
        if (s.stride.empty()) return Tensor(s.shape, dtype_of(dt));
        return Tensor(s.shape, {s.stride[0]}, dtype_of(dt));
    };
    // This operator must live across the whole table. Constructing it inside the loop would
    // discard the remembered decision, and the test would pass without checking anything about it.
    ElemwiseImpl kept(handle());
    dnn::fallback::ElemwiseImpl portable(handle());
    uint32_t seed = 5;
    for (const Call& c : calls) {
        // The seed advances with each repetition as well as each call, so the second run has other
        // inputs. A call that reused old data pointers or old results would then differ from the
        // portable bytes.
        for (int rep = 0; rep < 2; ++rep, ++seed) {
            std::vector<Tensor> src;
            for (const Spec& sp : c.src) {
                src.push_back(make(sp, c.dt));
                // The operand's seed is seed * 31 plus its position: 156 and 157 for the first
                // call, 187 and 188 for its repeat. With four operands at most, no two fills share
                // a seed. The range -60..60 fits Int8, the narrowest dtype in the table.
                fill_random(src.back(), seed * 31 + uint32_t(src.size()), -60, 60);
            }
            Tensor a = make(c.dst, c.dt), b = make(c.dst, c.dt);
            TensorNDArray refs;
            for (Tensor& t : src) refs.push_back(t.ref());
            kept.param().mode = portable.param().mode = c.mode;
            std::string err_kept = error_of([&] { kept.exec(refs, a.ref()); });
            std::string err_want = error_of([&] { portable.exec_generic(refs, b.ref()); });
            // Errors are compared as text, and two empty strings mean that both succeeded. The row
            // with shapes {64} and {63} relies on this: both operators must refuse with the same
            // message and then leave equal destinations.
            EXPECT_EQ(err_kept, err_want) << c.what;
            ASSERT_EQ(a.bytes, b.bytes) << c.what << " run " << rep;
            // Equal bytes would also result if neither operator wrote anything. For a call that
            // succeeded on a contiguous destination, this rules that out.
            if (c.dst.stride.empty() && err_kept.empty()) {
                EXPECT_FALSE(untouched(a)) << c.what;
            }
        }
    }
}

// Where the arithmetic is fixed, the NEON kernels give the portable
// kernels' bits.
TEST(NeonElemwise, BitIdenticalToPortable) {
    ElemwiseImpl neon(handle());
    dnn::fallback::ElemwiseImpl portable(handle());
    struct Row {
        Mode mode;
        DTypeEnum dt;
    };
    // Only operations whose result is fixed to the bit are listed. EXP and SIGMOID cannot be,
    // because their vector steps use exp_approx.
    const Row rows[] = {{Mode::ADD, DTypeEnum::Float32},      {Mode::SUB, DTypeEnum::Float32},
                        {Mode::MUL, DTypeEnum::Float32},      {Mode::TRUE_DIV, DTypeEnum::Float32},
                        {Mode::ADD, DTypeEnum::Int8},         {Mode::MUL, DTypeEnum::Int16},
                        {Mode::SUB, DTypeEnum::Int32},        {Mode::FUSE_MUL_ADD3, DTypeEnum::Float32},
                        {Mode::FUSE_MUL_ADD3, DTypeEnum::Int8}, {Mode::FUSE_MUL_ADD3, DTypeEnum::Int32}};
    for (const Row& r : rows) {
        uint32_t arity = dnn::Elemwise::ModeTrait::from_mode(r.mode).arity;
        // The lengths surround the blocks of the dtypes used: 7, 8, 9 for the 8 elements of
        // Float32 and Int32, and 31, 32, 33 for the 32 of Int8. 64 is a whole number of blocks for
        // all of them, while 45 and 77 leave tails.
        for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(31), size_t(32),
                         size_t(33), size_t(45), size_t(64), size_t(77)}) {
            for (const Form& f : forms_for(arity, n)) {
                // one value per channel and inner row is no channel form
                if (n == 1 && std::string(f.name).find("bcast") != std::string::npos) continue;
                std::vector<Tensor> src;
                // Restarted for each form, so the operands get seeds 11, 12 and 13 and a failing
                // case has the same values however many cases ran before it.
                uint32_t seed = 11;
                for (const TensorShape& s : f.shapes) {
                    src.emplace_back(s, dtype_of(r.dt));
                    fill_random(src.back(), seed++, -120, 120);
                    // Replaces zeros by 3 so that no quotient divides by zero. The mode test sits
                    // in the loop condition, which makes the loop a no-op for the other modes; the
                    // dividend is changed too, which does no harm to the comparison.
                    for (size_t i = 0; r.mode == Mode::TRUE_DIV && i < src.back().elems(); ++i)
                        if (get(src.back(), i) == 0) set(src.back(), i, 3);
                }
                dnn::TensorShapeArray sa(f.shapes.begin(), f.shapes.end());
                TensorShape ds = dnn::Elemwise::deduce_shape(sa);
                Tensor a(ds, dtype_of(r.dt)), b(ds, dtype_of(r.dt));
                TensorNDArray refs;
                for (Tensor& t : src) refs.push_back(t.ref());
                neon.param().mode = portable.param().mode = r.mode;
                // Without this, a call that no NEON algorithm takes would be computed by the
                // portable level and compared with itself, and the test would pass without running
                // a NEON kernel.
                ASSERT_NE(neon.choose(refs, a.ref()), nullptr) << f.name;
                neon.exec(refs, a.ref());
                portable.exec_generic(refs, b.ref());
                ASSERT_EQ(a.bytes, b.bytes) << f.name << " n=" << n << " "
                                            << dnn::Elemwise::ModeTrait::from_mode(r.mode).name;
            }
        }
    }
}

TEST(NeonElemwise, AgainstNumpyTable) {
    ElemwiseImpl opr(handle());
    struct Row {
        Mode mode;
        size_t arity;
        const uint32_t* want;
    };
    const Row rows[] = {{Mode::ADD, 2, tbl::kAdd},         {Mode::SUB, 2, tbl::kSub},
                        {Mode::MUL, 2, tbl::kMul},         {Mode::TRUE_DIV, 2, tbl::kDiv},
                        {Mode::FUSE_ADD_RELU, 2, tbl::kFuseAddRelu},
                        {Mode::FUSE_MUL_ADD3, 3, tbl::kFma3}};
    // Operand k reads table k, so a two-operand mode uses the first two tables and FUSE_MUL_ADD3
    // all three, in the operand order a * b + c.
    const uint32_t* in[3] = {tbl::kA, tbl::kB, tbl::kC};
    for (const Row& r : rows) {
        std::vector<Tensor> src;
        TensorNDArray refs;
        for (size_t k = 0; k < r.arity; ++k) {
            src.emplace_back(TensorShape{tbl::kN}, dnn::dtype::Float32());
            for (size_t i = 0; i < tbl::kN; ++i) src.back().at<float>(i) = f32(in[k][i]);
        }
        for (Tensor& t : src) refs.push_back(t.ref());
        Tensor d({tbl::kN}, dnn::dtype::Float32());
        opr.param().mode = r.mode;
        opr.exec(refs, d.ref());
        for (size_t i = 0; i < tbl::kN; ++i) {
            uint32_t got;
            std::memcpy(&got, &d.at<float>(i), 4);
            // Compares bits rather than values, so a zero of the wrong sign counts as a failure.
            EXPECT_EQ(got, r.want[i]) << i;
        }
    }
    // EXP and SIGMOID stay within a few ulps of numpy's float64 values
    for (Mode m : {Mode::EXP, Mode::SIGMOID}) {
        Tensor s({tbl::kN}, dnn::dtype::Float32()), d({tbl::kN}, dnn::dtype::Float32());
        // Dividing by 4 changes only the exponent of a normal float, so the inputs add no rounding
        // of their own unless the quotient becomes subnormal.
        for (size_t i = 0; i < tbl::kN; ++i) s.at<float>(i) = f32(tbl::kA[i]) / 4;
        opr.param().mode = m;
        opr.exec({s.ref()}, d.ref());
        const uint32_t* want = m == Mode::EXP ? tbl::kExpQuarterA : tbl::kSigmoidQuarterA;
        for (size_t i = 0; i < tbl::kN; ++i) {
            float w = f32(want[i]);
            // The tolerance is four times the gap to the next float above w, that is 4 ulps. For w
            // = 1.0 the gap is about 1.19e-7 and the tolerance about 4.8e-7. Both functions give
            // positive results, so stepping towards infinity moves away from zero.
            EXPECT_NEAR(d.at<float>(i), w, 4 * std::nextafter(w, INFINITY) - 4 * w) << i;
        }
    }
}

TEST(NeonElemwise, SpecifiedEdgeCases) {
    ElemwiseImpl opr(handle());
    // Runs one mode on short value lists and returns the results as doubles. A list with one value
    // becomes a one-element tensor, which selects a scalar form; a longer list is cycled to n
    // elements. That is why a constant vector is written {100, 100} and a scalar {100}.
    auto run1 = [&](Mode m, DTypeEnum dt, std::vector<std::vector<double>> in, size_t n) {
        std::vector<Tensor> src;
        TensorNDArray refs;
        for (auto& vals : in) {
            src.emplace_back(TensorShape{vals.size() == 1 ? 1 : n}, dtype_of(dt));
            for (size_t i = 0; i < src.back().elems(); ++i) set(src.back(), i, vals[i % vals.size()]);
        }
        for (Tensor& t : src) refs.push_back(t.ref());
        Tensor d({n}, dtype_of(dt));
        opr.param().mode = m;
        opr.exec(refs, d.ref());
        std::vector<double> out;
        for (size_t i = 0; i < n; ++i) out.push_back(get(d, i));
        return out;
    };
    // For Int8, with blocks of 32, n = 5 is remainder only and n = 40 is one block plus 8, so both
    // paths must agree on each value. For Int16, 40 is two blocks of 16 plus 8.
    for (size_t n : {size_t(5), size_t(40)}) {
        // The sum 200 does not saturate in Int8; it wraps to 200 - 256 = -56.
        for (double v : run1(Mode::ADD, DTypeEnum::Int8, {{100}, {100, 100}}, n)) EXPECT_EQ(v, -56);
        // The ReLU acts on the wide sum 200, which is positive, and only then is the value
        // truncated to -56. Truncating first would give 0.
        for (double v : run1(Mode::FUSE_ADD_RELU, DTypeEnum::Int8, {{100, 100}, {100, 100}}, n))
            EXPECT_EQ(v, -56);
        // The product 16384 divided by 128 is 128, one more than Int8 can hold, so the result
        // saturates to 127.
        for (double v : run1(Mode::RMULH, DTypeEnum::Int8, {{-128, -128}, {-128}}, n)) EXPECT_EQ(v, 127);
        // 64 * 3 = 192, and 192 / 128 = 1.5 rounds to 2. The next line has -1.5, which rounds to
        // -1: ties go up, not away from zero.
        for (double v : run1(Mode::RMULH, DTypeEnum::Int8, {{64, 64}, {3}}, n)) EXPECT_EQ(v, 2);
        for (double v : run1(Mode::RMULH, DTypeEnum::Int8, {{-64, -64}, {3}}, n)) EXPECT_EQ(v, -1);
        // The same saturation in 16 bits: 32768 * 32768 / 32768 is 32768, which is stored as
        // 32767.
        for (double v : run1(Mode::RMULH, DTypeEnum::Int16, {{-32768}, {-32768, -32768}}, n))
            EXPECT_EQ(v, 32767);
    }
    // EXP over 11 elements: the polynomial for 0-7, expf for 8-10
    Tensor s({11}, dnn::dtype::Float32()), d({11}, dnn::dtype::Float32());
    for (size_t i = 0; i < 11; ++i) s.at<float>(i) = 0.3f * float(i) - 1.1f;
    opr.param().mode = Mode::EXP;
    opr.exec({s.ref()}, d.ref());
    for (size_t i = 0; i < 11; ++i) {
        float x = s.at<float>(i);
        float want = i < 8 ? dnn::arm_common::exp_approx(x) : std::exp(x);
        EXPECT_EQ(d.at<float>(i), want) << i;
    }
    // RELU: the vector part propagates a NaN, the remainder prefers the number
    Tensor r({9}, dnn::dtype::Float32()), rd({9}, dnn::dtype::Float32());
    for (size_t i = 0; i < 9; ++i) r.at<float>(i) = std::nanf("");
    opr.param().mode = Mode::RELU;
    opr.exec({r.ref()}, rd.ref());
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(std::isnan(rd.at<float>(i))) << i;
    EXPECT_EQ(rd.at<float>(8), 0.0f);
    // a Float16 destination passes the gate but no algorithm takes it
    Tensor h({16}, dnn::dtype::Float16()), hd({16}, dnn::dtype::Float16());
    // Only choose is called, so the contents of h and hd do not matter and the same tensor can
    // stand for both sources.
    opr.param().mode = Mode::ADD;
    EXPECT_EQ(opr.choose({h.ref(), h.ref()}, hd.ref()), nullptr);
    // a quantized destination and a non-contiguous one never classify
    Tensor q({16}, dnn::dtype::QuantizedS8(1.0f));
    EXPECT_EQ(int(opr.classify({q.ref(), q.ref()}, q.ref())), int(BroadcastForm::Unclassified));
    // Strides {4, 1} on shape {2, 3} leave one unused element between the rows, so the destination
    // cannot be walked as a single run of 6.
    Tensor nc({2, 3}, {4, 1}, dnn::dtype::Float32()), dense({2, 3}, dnn::dtype::Float32());
    EXPECT_EQ(opr.choose({dense.ref(), dense.ref()}, nc.ref()), nullptr);
    // FUSE_ADD_SIGMOID never runs on NEON: the portable one-axis kernel takes it
    Tensor fa({20}, dnn::dtype::Float32());
    opr.param().mode = Mode::FUSE_ADD_SIGMOID;
    EXPECT_EQ(opr.choose({fa.ref(), fa.ref()}, fa.ref()), nullptr);
}

// Integer FUSE_ADD_RELU at the ends of the range: every position of the walk,
// vector step or remainder, stores max(a + b, 0) of the sum computed in 32
// bits, truncated to the element width (a ReLU never stores a negative sum).
TEST(NeonElemwise, IntegerFuseAddReluIsTheSameAtEveryPosition) {
    ElemwiseImpl opr(handle());
    opr.param().mode = Mode::FUSE_ADD_RELU;
    // The values are 64-bit so that INT64_MIN and INT64_MAX can stand for the ends of whichever
    // dtype is tested; clamp narrows them to that range.
    struct Pair {
        int64_t a, b;
    };
    // The pair {-1, INT64_MIN} becomes -1 + -128 = -129 for Int8. An addition in 8 bits would wrap
    // to 127 and pass the ReLU, whereas the 32-bit sum is negative and gives 0.
    const Pair pairs[] = {{0, INT64_MIN}, {-1, INT64_MIN}, {5, INT64_MIN}, {INT64_MIN, INT64_MIN},
                          {INT64_MAX, 1},  {INT64_MAX, INT64_MAX}, {100, 100}, {INT64_MAX, INT64_MIN},
                          {1, -1},         {-3, 2}};
    for (DTypeEnum dt : {DTypeEnum::Int8, DTypeEnum::Int16, DTypeEnum::Int32}) {
        const int bits = int(dtype_of(dt).size()) * 8;
        const int64_t lo = -(int64_t(1) << (bits - 1)), hi = (int64_t(1) << (bits - 1)) - 1;
        auto clamp = [&](int64_t v) { return std::min(hi, std::max(lo, v)); };
        // Three whole blocks and 5 more elements: 101 for Int8, 53 for Int16 and 29 for Int32, so
        // vector steps and the remainder both run.
        const size_t n = 3 * block_of(dt) + 5;
        // plain vectors, a scalar second or first operand, a channel first one
        const std::vector<std::vector<TensorShape>> forms = {
                {{n}, {n}}, {{n}, {1}}, {{1}, {n}}, {{1, 2, 1}, {3, 2, n}}};
        for (const Pair& pr : pairs) {
            int64_t a = clamp(pr.a), b = clamp(pr.b);
            int64_t sum = a + b;
            // For Int32 the 32-bit sum itself wraps, so -1 + INT32_MIN is 2147483647 and is stored
            // as a positive value. The addition is done unsigned because signed overflow would be
            // undefined.
            if (bits == 32) sum = int32_t(uint32_t(a) + uint32_t(b));
            int64_t want = sum > 0 ? sum : 0;
            // Truncation comes after the maximum with 0, so a stored value can still be negative:
            // Int8 127 + 1 is 128, which passes the ReLU and is stored as -128.
            want = bits == 8 ? int8_t(want) : bits == 16 ? int16_t(want) : int32_t(want);
            for (const auto& shapes : forms) {
                Tensor s0(shapes[0], dtype_of(dt)), s1(shapes[1], dtype_of(dt));
                for (size_t i = 0; i < s0.elems(); ++i) set(s0, i, double(a));
                for (size_t i = 0; i < s1.elems(); ++i) set(s1, i, double(b));
                dnn::TensorShapeArray sa(shapes.begin(), shapes.end());
                Tensor d(dnn::Elemwise::deduce_shape(sa), dtype_of(dt));
                ASSERT_NE(opr.choose({s0.ref(), s1.ref()}, d.ref()), nullptr);
                opr.exec({s0.ref(), s1.ref()}, d.ref());
                for (size_t i = 0; i < d.elems(); ++i) {
                    // The comparison in double is exact, since a double holds every 32-bit
                    // integer.
                    ASSERT_EQ(get(d, i), double(want))
                            << dtype_of(dt).name() << " " << a << " + " << b << " form "
                            << shapes[0].to_string() << " element " << i;
                }
            }
        }
    }
}

// Float32 MAX and MIN are the processor's FMAX and FMIN at every position:
// NaN operands (payload kept, signalling ones first and quieted) and zeros of
// both signs; a, b, FMAX, FMIN as taken on the aarch64 lane.
TEST(NeonElemwise, FloatMaxMinAreTheSameAtEveryPosition) {
    // Two rows show the NaN order. In 2.0 against 0x7f800001 the signalling NaN comes back with
    // its quiet bit set, as 0x7fc00001. In 0xffc00005 against 0x7f800001 the signalling second
    // operand wins over the quiet first one, while with two quiet NaNs the first operand's is
    // returned.
    const uint32_t rows[][4] = {{0x00000000u, 0x80000000u, 0x00000000u, 0x80000000u},
                                {0x80000000u, 0x00000000u, 0x00000000u, 0x80000000u},
                                {0x7fc00000u, 0x3f800000u, 0x7fc00000u, 0x7fc00000u},
                                {0x3f800000u, 0x7fc00000u, 0x7fc00000u, 0x7fc00000u},
                                {0x40000000u, 0x7f800001u, 0x7fc00001u, 0x7fc00001u},
                                {0x40000000u, 0xffc00005u, 0xffc00005u, 0xffc00005u},
                                {0x7fc00001u, 0xffc00005u, 0x7fc00001u, 0x7fc00001u},
                                {0xffc00005u, 0x7f800001u, 0x7fc00001u, 0x7fc00001u},
                                {0xff800000u, 0x7f800000u, 0x7f800000u, 0xff800000u}};
    ElemwiseImpl opr(handle());
    const size_t n = 3 * 8 + 5;
    for (const auto& r : rows) {
        for (int which = 0; which < 2; ++which) {
            opr.param().mode = which == 0 ? Mode::MAX : Mode::MIN;
            Tensor a({n}, dnn::dtype::Float32()), b({n}, dnn::dtype::Float32()),
                    d({n}, dnn::dtype::Float32());
            for (size_t i = 0; i < n; ++i) {
                a.at<float>(i) = f32(r[0]);
                b.at<float>(i) = f32(r[1]);
            }
            ASSERT_NE(opr.choose({a.ref(), b.ref()}, d.ref()), nullptr);
            opr.exec({a.ref(), b.ref()}, d.ref());
            for (size_t i = 0; i < n; ++i) {
                uint32_t got;
                std::memcpy(&got, &d.at<float>(i), 4);
                // Column 2 holds FMAX and column 3 FMIN, so 2 + which picks the one that matches
                // the mode. The comparison uses bits because a NaN never equals itself and +0
                // equals -0 as floats.
                ASSERT_EQ(got, r[2 + which]) << std::hex << r[0] << " " << r[1] << " element "
                                             << std::dec << i;
            }
        }
    }
}

// Which elements take the vector arithmetic: whole blocks of 8 along the walk,
// however many blocks a step takes; NaN shows it (the vector maximum keeps
// it, the one-at-a-time one prefers the number).
TEST(NeonElemwise, VectorAndRemainderSplitOfTheBinaryWalks) {
    dnn::arm_common::ElemwiseImpl opr(handle());
    opr.param().mode = Mode::FUSE_ADD_RELU;
    // The lengths go from no whole block (7) to five blocks and a tail of 7 (47). 24 is an odd
    // number of blocks, so a walk that takes two blocks per step must still handle the last one
    // with vector arithmetic.
    for (size_t z : {size_t(7), size_t(8), size_t(15), size_t(16), size_t(23), size_t(24),
                     size_t(27), size_t(33), size_t(47)}) {
        // plain vectors, and a channel first operand over two outer blocks
        for (bool chan : {false, true}) {
            TensorShape ds = chan ? TensorShape{2, 3, z} : TensorShape{z};
            Tensor a(chan ? TensorShape{1, 3, 1} : ds, dnn::dtype::Float32());
            Tensor b(ds, dnn::dtype::Float32()), d(ds, dnn::dtype::Float32());
            for (size_t i = 0; i < a.elems(); ++i) a.at<float>(i) = 1.0f;
            // The sum 1 + NaN is NaN for each element, so the stored value reveals which maximum
            // was applied: NaN from the vector step, 0 from the remainder.
            for (size_t i = 0; i < b.elems(); ++i) b.at<float>(i) = std::nanf("");
            opr.exec({a.ref(), b.ref()}, d.ref());
            // For z = 27 this is 24, so elements 24, 25 and 26 of each row belong to the
            // remainder; for z = 7 it is 0 and the whole row does.
            size_t vec = z / 8 * 8;
            for (size_t i = 0; i < d.elems(); ++i) {
                // The split restarts with each row of the channel form, hence i % z. In the plain
                // form there are only z elements and i % z is i itself.
                if (i % z < vec)
                    EXPECT_TRUE(std::isnan(d.at<float>(i))) << z << " " << chan << " " << i;
                else
                    EXPECT_EQ(d.at<float>(i), 0.0f) << z << " " << chan << " " << i;
            }
        }
    }
}

TEST(NeonElemwise, ExpApproxVectorAndScalarAgree) {
    std::vector<float> xs = {-100.0f, -88.4f, -87.68f, -87.0f, -20.0f, -1.0f, -1e-8f, -0.0f, 0.0f,
                             1e-8f,   0.5f,   1.0f,    10.0f,  80.0f,  88.37f, 88.4f, 100.0f,
                             INFINITY, -INFINITY, f32(0x7fc00001u), f32(0xffc00002u),
                             f32(0x7f800003u), f32(0x00000001u), f32(0x80000001u)};
    // Adds 4001 points from -88.6 to 88.6. With the 24 special values that makes 4025, and the
    // loop below pads to 4028, because vld1q_f32 reads four floats at a time and would otherwise
    // run past the end.
    for (int i = -2000; i <= 2000; ++i) xs.push_back(float(i) * 0.0443f);
    while (xs.size() % 4) xs.push_back(1.0f);
    for (size_t i = 0; i < xs.size(); i += 4) {
        float out[4];
        vst1q_f32(out, dnn::arm_common::exp_approx(vld1q_f32(&xs[i])));
        for (size_t k = 0; k < 4; ++k) {
            float want = dnn::arm_common::exp_approx(xs[i + k]);
            uint32_t a, b;
            std::memcpy(&a, &out[k], 4);
            std::memcpy(&b, &want, 4);
            // Bits are compared so that the NaN inputs can be checked too; as floats, two equal
            // NaN results would count as different.
            ASSERT_EQ(a, b) << xs[i + k];
            // Accuracy is checked only where the true result is well inside the normal Float32
            // range. A NaN fails this comparison and infinities exceed the limit, so neither
            // reaches the check. The tolerance is relative, 3e-7 of the exact value.
            if (std::fabs(xs[i + k]) < 80) {
                EXPECT_NEAR(out[k], std::exp(double(xs[i + k])), 3e-7 * std::exp(double(xs[i + k])));
            }
        }
    }
    // The true value, about 3.7e-44, still exists as a subnormal float, but exp_approx returns
    // plain zero for an input this low.
    EXPECT_EQ(dnn::arm_common::exp_approx(-100.0f), 0.0f);
}

// An image2d per-channel operand is recognised with extents that cover one
// row of the destination only: every element must still be computed.
TEST(NeonElemwise, Image2DChannelOperandComputesEveryElement) {
    dnn::TensorFormat fmt = dnn::Image2DPack4TensorFormat::make(1, 4, 0);
    // The format has to be set before init_contiguous_stride, because the strides follow from it;
    // in the other order the layout would keep the strides of its earlier format.
    auto img = [&](TensorShape shape) {
        TensorLayout l(shape, dnn::dtype::Float32());
        l.format = fmt;
        l.init_contiguous_stride();
        return l;
    };
    TensorLayout dl = img({1, 2, 5, 4}), bl = img({1, 2, 1, 4});
    std::vector<float> dense(40), bias(8), out(40, -7.0f);
    for (size_t i = 0; i < 40; ++i) dense[i] = float(i);
    for (size_t i = 0; i < 8; ++i) bias[i] = float(100 * (i + 1));
    // logical element (0, r, s, p): dense at r*20 + s*4 + p, bias at r*4 + p
    auto bias_of = [&](size_t e) { return bias[e / 20 * 4 + e % 4]; };
    struct Row {
        Mode mode;
        bool three;
    };
    for (const Row& r : {Row{Mode::ADD, false}, Row{Mode::FUSE_MUL_ADD3, true}}) {
        ElemwiseImpl opr(handle());
        opr.param().mode = r.mode;
        // The channel operand comes first, so the three-operand call computes bias * dense + bias:
        // element 27 gives 800 * 27 + 800 = 22400, against 827 for ADD.
        TensorNDArray refs{TensorRef(bias.data(), bl), TensorRef(dense.data(), dl)};
        if (r.three) refs.push_back(TensorRef(bias.data(), bl));
        // Resets the marker before each mode. All expected values are at least 100, so an element
        // the kernel skips keeps -7 and cannot pass with the value left by the previous mode.
        std::fill(out.begin(), out.end(), -7.0f);
        opr.exec(refs, TensorRef(out.data(), dl));
        for (size_t e = 0; e < 40; ++e) {
            float want = r.three ? std::fma(bias_of(e), dense[e], bias_of(e)) : bias_of(e) + dense[e];
            EXPECT_EQ(out[e], want) << dnn::Elemwise::ModeTrait::from_mode(r.mode).name << " " << e;
        }
    }
}

// An image2d layout whose rows are padded to the row pitch is contiguous for
// its format, but its elements are not dense: such a call is computed at the
// right places or refused, never written densely.
TEST(NeonElemwise, PaddedImage2DIsNeverWalkedDensely) {
    dnn::TensorFormat fmt = dnn::Image2DPack4TensorFormat::make(1, 64, 0);
    TensorLayout l(TensorShape{2, 2, 1, 4}, dnn::dtype::Float32());
    l.format = fmt;
    l.init_contiguous_stride();
    // The test depends on this and the next check: the layout must report itself contiguous and
    // still have a row pitch larger than its row. If either stopped holding, the cases below would
    // no longer exercise padding.
    ASSERT_TRUE(l.is_contiguous());
    ASSERT_EQ(l.stride[0], 16);  // 8 elements per row, pitch 16
    TensorLayout dense_l(TensorShape{2, 2, 1, 4}, dnn::dtype::Float32());
    struct Row {
        const char* name;
        bool image_sources;
    };
    for (const Row& r : {Row{"image sources", true}, Row{"dense sources", false}}) {
        // Each buffer has 32 floats, two rows at pitch 16, which covers the padded layout as well
        // as the 16 elements of a dense one. The values of a equal their index, so a result shows
        // which position was read.
        std::vector<float> a(32), b(32, 1000.0f), out(32, -1.0f);
        for (size_t i = 0; i < 32; ++i) a[i] = float(i);
        // Only the sources change between the two cases; the destination keeps the padded image
        // layout in both.
        const TensorLayout& sl = r.image_sources ? l : dense_l;
        ElemwiseImpl opr(handle());
        opr.param().mode = Mode::ADD;
        TensorNDArray refs{TensorRef(a.data(), sl), TensorRef(b.data(), sl)};
        std::string err = error_of([&] { opr.exec(refs, TensorRef(out.data(), l)); });
        // A refusal is accepted only with the not-built error and with the whole destination still
        // at its marker, so a kernel that writes part of the output before failing is caught.
        if (!err.empty()) {
            EXPECT_TRUE(is_not_built(err)) << r.name << ": " << err;
            for (float v : out) EXPECT_EQ(v, -1.0f) << r.name;
            continue;
        }
        for (size_t e = 0; e < 16; ++e) {
            // Maps the logical element to its place in the padded buffer: e = 10 is row 1, column
            // 2, so off = 16 + 2 = 18. The expected value is then a[18] + 1000 = 1018 for image
            // sources and a[10] + 1000 = 1010 for dense ones.
            size_t off = e / 8 * 16 + e % 8;
            float want = (r.image_sources ? a[off] : a[e]) + 1000.0f;
            EXPECT_EQ(out[off], want) << r.name << " element " << e;
            // Positions off + 8 are the padding half of each row. A dense walk would write element
            // 8 to index 8, which is checked here for e = 0.
            EXPECT_EQ(out[off + 8], -1.0f) << r.name << " padding after element " << e;
        }
    }
}

// exp_approx against values computed step by step with exact arithmetic and
// one rounding per fused operation, independently of the code: input bits,
// result bits.
TEST(NeonElemwise, ExpApproxStepByStep) {
    // The table fixes both ends of the range. Inputs from -87.9 downwards give zero, while -87.68
    // still gives a subnormal. At the top, 88.4 and 100.0 share the result 0x7f3504a4, so larger
    // inputs are held at a limit instead of becoming infinity.
    const uint32_t rows[][2] = {
        {0xc2c80000u, 0x00000000u},  // -100.0
        {0xc2b10000u, 0x00000000u},  // -88.5
        {0xc2b0c083u, 0x00000000u},  // -88.3759994506836
        {0xc2b00000u, 0x00000000u},  // -88.0
        {0xc2afcccdu, 0x00000000u},  // -87.9000015258789
        {0xc2af5c29u, 0x005acad6u},  // -87.68000030517578
        {0xc2ae999au, 0x0084c38bu},  // -87.30000305175781
        {0xc2ac0000u, 0x01739362u},  // -86.0
        {0xc24a0000u, 0x1b0d6cfau},  // -50.5
        {0xc1a00000u, 0x310da433u},  // -20.0
        {0xc0533333u, 0x3d1712ceu},  // -3.299999952316284
        {0xbf800000u, 0x3ebc5ab2u},  // -1.0
        {0xbf000000u, 0x3f1b4598u},  // -0.5
        {0xb22bcc77u, 0x3f800000u},  // -9.99999993922529e-09
        {0x80000000u, 0x3f800000u},  // -0.0
        {0x00000000u, 0x3f800000u},  // 0.0
        {0x322bcc77u, 0x3f800000u},  // 9.99999993922529e-09
        {0x3e800000u, 0x3fa45af2u},  // 0.25
        {0x3f000000u, 0x3fd3094cu},  // 0.5
        {0x3f316f00u, 0x3ffffce8u},  // 0.6930999755859375
        {0x3f800000u, 0x402df854u},  // 1.0
        {0x40200000u, 0x4142eb7fu},  // 2.5
        {0x40f8a3d7u, 0x4514078au},  // 7.769999980926514
        {0x41200000u, 0x46ac14eeu},  // 10.0
        {0x42053333u, 0x5783c1fau},  // 33.29999923706055
        {0x42700000u, 0x6abcede5u},  // 60.0
        {0x42a00000u, 0x792abbceu},  // 80.0
        {0x42b00000u, 0x7ef882b7u},  // 88.0
        {0x42b0bd71u, 0x7f33e3a2u},  // 88.37000274658203
        {0x42b0c09du, 0x7f3501d0u},  // 88.3761978149414
        {0x42b0cccdu, 0x7f3504a4u},  // 88.4000015258789
        {0x42c80000u, 0x7f3504a4u},  // 100.0
        // inputs where rounding any fused step twice changes the result
        {0x41d63eb8u, 0x52c6f39eu},  // 26.780624389648438
        {0xc2882e77u, 0x0e59a43du},  // -68.09075164794922
        {0x422fe0efu, 0x5f2d05abu},  // 43.969661712646484
    };
    for (const auto& r : rows) {
        float x = f32(r[0]);
        float scalar = dnn::arm_common::exp_approx(x);
        float vec[4];
        // The input is copied to all four lanes but only lane 0 is read back.
        // ExpApproxVectorAndScalarAgree covers the other lanes with a different value in each.
        vst1q_f32(vec, dnn::arm_common::exp_approx(vdupq_n_f32(x)));
        uint32_t sb, vb;
        std::memcpy(&sb, &scalar, 4);
        std::memcpy(&vb, &vec[0], 4);
        // Scalar and vector results are each compared with the table, not just with each other, so
        // an error shared by both versions is still found.
        EXPECT_EQ(sb, r[1]) << "scalar " << x;
        EXPECT_EQ(vb, r[1]) << "vector " << x;
    }
}

}  // namespace
