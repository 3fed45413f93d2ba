/*
 * Holds, by mode, how many inputs a multi-type elementwise operation takes, which dtypes they may
 * have and what output dtype follows, and checks layouts against that before execution. The rows
 * are built once into a table indexed by the mode's numeric value. from_mode hands out a row after
 * a range check, and check_layouts_for_exec runs the row's checkers over the inputs and the
 * output. The checkers are closures, so fixed and quantized modes share one path and differ only
 * in what their row stores.
 */
#include "dnn/oprs/elemwise_multi_type.h"

#include <array>

#include "dnn/errors.h"

namespace dnn {

namespace {

using Mode = ElemwiseMultiType::Mode;
using ModeTrait = ElemwiseMultiType::ModeTrait;
using TraitTable = std::array<ModeTrait, param::ElemwiseMultiType::NR_MODES>;

// An invalid dtype has no record to read, so it fails the check without
// being looked into.
void check_exact(DType expected, DType dtype) {
    dnn_assert_expr("expected.enumv() == dtype.enumv()",
                    dtype.valid() && expected.enumv() == dtype.enumv(), "expected %s, but got %s",
                    expected.name(), dtype.name());
}

void check_category(DTypeCategory expected, DType dtype) {
    dnn_assert_expr("expected == dtype.category()",
                    dtype.valid() && expected == dtype.category());
}

// The lambda captures expected by value, because it is stored in the table and called long after
// this function has returned.
ModeTrait::InputChecker exact_input(DType expected) {
    return [expected](DType dtype) { check_exact(expected, dtype); };
}

ModeTrait::InputChecker category_input(DTypeCategory expected) {
    return [expected](DType dtype) { check_category(expected, dtype); };
}

ModeTrait::OutputChecker exact_output(DType expected) {
    return [expected](DType& dtype, bool check) {
        // One closure serves two uses: with check true it verifies the caller's dtype, with check
        // false it overwrites it with the deduced one.
        if (check) {
            check_exact(expected, dtype);
        } else {
            dtype = expected;
        }
    };
}

// Quantized outputs carry a scale the mode cannot deduce, so both forms only
// check what the caller gave.
ModeTrait::OutputChecker quantized_output() {
    return [](DType& dtype, bool) { check_category(DTypeCategory::QUANTIZED, dtype); };
}

void set_fixed(TraitTable& table, Mode mode, const char* name,
               std::initializer_list<ModeTrait::InputChecker> inputs, DType out) {
    ModeTrait& t = table[static_cast<uint32_t>(mode)];
    // The arity comes from the length of the list, so a row cannot state a count that disagrees
    // with its checkers; {i16, i32, i32} gives 3.
    t.arity = static_cast<uint32_t>(inputs.size());
    size_t pos = 0;
    for (const auto& c : inputs) t.check_inp[pos++] = c;
    t.check_out = exact_output(out);
    t.need_specify_out_dtype = false;
    t.name = name;
}

void set_quantized(TraitTable& table, Mode mode, const char* name, uint32_t arity) {
    ModeTrait& t = table[static_cast<uint32_t>(mode)];
    t.arity = arity;
    for (uint32_t i = 0; i < arity; ++i)
        t.check_inp[i] = category_input(DTypeCategory::QUANTIZED);
    t.check_out = quantized_output();
    // The caller has to name the output dtype for these modes, since quantized_output never fills
    // it in.
    t.need_specify_out_dtype = true;
    t.name = name;
}

TraitTable build_table() {
    TraitTable t{};
    const auto int_any = category_input(DTypeCategory::INT);
    const auto i8 = exact_input(dtype::Int8());
    const auto i16 = exact_input(dtype::Int16());
    const auto i32 = exact_input(dtype::Int32());
    const auto f32 = exact_input(dtype::Float32());
// The variadic part is needed because the preprocessor splits a braced list at its commas;
// __VA_ARGS__ puts {i16, i32, i32} together again. #m turns the enumerator into the row's name, so
// the two cannot drift apart.
#define FIXED(m, ...) set_fixed(t, Mode::m, #m, __VA_ARGS__)
    FIXED(FUSE_MUL_ADD3_INT16x32x32x32, {i16, i32, i32}, dtype::Int32());
    FIXED(FUSE_MUL_ADD3_IXxF32xF32xI8, {int_any, f32, f32}, dtype::Int8());
    FIXED(ROUND_SHR_SATURATE_IXxI8xI8, {int_any, i8}, dtype::Int8());
    FIXED(FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, {i16, i16, i16, i8, i8, i8},
          dtype::Int8());
    FIXED(FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8, {i32, i32, i32, i8, i8, i8},
          dtype::Int8());
    FIXED(ROUND_SHR_SATURATE_IXxI8xI16, {int_any, i8}, dtype::Int16());
#undef FIXED
#define QROW(m, arity) set_quantized(t, Mode::m, #m, arity)
    QROW(QADD, 2);
    QROW(QFUSE_ADD_RELU, 2);
    QROW(QMUL, 2);
    QROW(QMIN, 2);
    QROW(QMAX, 2);
    QROW(QSUB, 2);
    QROW(QTRUE_DIV, 2);
    QROW(QFUSE_ADD_SIGMOID, 2);
    QROW(QFUSE_ADD_TANH, 2);
    QROW(QRELU, 1);
    QROW(QABS, 1);
    QROW(QSIGMOID, 1);
    QROW(QEXP, 1);
    QROW(QTANH, 1);
    QROW(QFUSE_MUL_ADD3, 3);
    QROW(QFAST_TANH, 1);
    QROW(QNEGATE, 1);
    QROW(QACOS, 1);
    QROW(QASIN, 1);
    QROW(QCEIL, 1);
    QROW(QCOS, 1);
    QROW(QEXPM1, 1);
    QROW(QFLOOR, 1);
    QROW(QLOG, 1);
    QROW(QLOG1P, 1);
    QROW(QSIN, 1);
    QROW(QROUND, 1);
    QROW(QERF, 1);
    QROW(QERFINV, 1);
    QROW(QERFC, 1);
    QROW(QERFCINV, 1);
    QROW(QABS_GRAD, 2);
    QROW(QFLOOR_DIV, 2);
    QROW(QMOD, 2);
    QROW(QSIGMOID_GRAD, 2);
    QROW(QSWITCH_GT0, 2);
    QROW(QTANH_GRAD, 2);
    QROW(QLT, 2);
    QROW(QLEQ, 2);
    QROW(QEQ, 2);
    QROW(QPOW, 2);
    QROW(QLOG_SUM_EXP, 2);
    QROW(QFAST_TANH_GRAD, 2);
    QROW(QATAN2, 2);
    QROW(QCOND_LEQ_MOV, 3);
    QROW(QH_SWISH, 1);
    QROW(QFUSE_ADD_H_SWISH, 2);
    QROW(QH_SWISH_GRAD, 2);
#undef QROW
    return t;
}

// Built once under the thread-safe initialisation of a function static,
// lock-free afterwards.
const TraitTable& trait_table() {
    static const TraitTable table = build_table();
    return table;
}

}  // namespace

const ElemwiseMultiType::ModeTrait& ElemwiseMultiType::ModeTrait::from_mode(Mode mode) {
    const TraitTable& table = trait_table();
    uint32_t m = static_cast<uint32_t>(mode);
    // The cast to unsigned makes a negative mode a large number, so this single comparison rejects
    // both ends of the range.
    if (m >= table.size())
        dnn_throw(ssprintf("invalid ElemwiseMultiType mode: %u (there are %zu modes)", m,
                           table.size()));
    return table[m];
}

void ElemwiseMultiType::check_layouts_for_exec(Mode mode, const TensorLayoutPtrArray& src,
                                               const TensorLayout& dst) {
    const ModeTrait& trait = ModeTrait::from_mode(mode);
    dnn_assert(src.size() == trait.arity);
    for (size_t i = 0; i < src.size(); ++i) {
        // The dtype check comes first, then the entry is replaced by its broadcast to dst. The
        // caller's layouts are changed in place, and a failure at a later input leaves the earlier
        // ones already broadcast.
        trait.check_inp[i](src[i]->dtype);
        *src[i] = src[i]->broadcast(dst);
    }
    // The checker takes a non-const reference, so it gets a copy and dst stays const.
    DType out = dst.dtype;
    trait.check_out(out, true);
    dnn_assert(dst.is_contiguous());
}

void ElemwiseMultiType::exec(const TensorNDArray&, const TensorRef&) {
    dnn_throw("ElemwiseMultiType: exec is not built for this operator in this system");
}

}  // namespace dnn
