/*
 * Holds the rules of elementwise operators: which modes exist, how many operands each takes, which
 * dtype categories it allows, and how operand shapes broadcast. A table with one row per mode is
 * built and validated on first use, and the dtype and layout checks read it through
 * ModeTrait::from_mode. Shape deduction is independent of the table and folds the operand shapes
 * one at a time. Execution itself ends in a throw.
 */
#include "dnn/oprs/elemwise.h"

#include <algorithm>
#include <array>
#include <string>

#include "dnn/errors.h"

namespace dnn {

namespace {

using Mode = Elemwise::Mode;
using ModeTrait = Elemwise::ModeTrait;
using TraitTable = std::array<ModeTrait, param::Elemwise::NR_MODES>;

// Separate bits, so a row can combine categories: I | F is 3 and I | F | B is 7.
enum Allow : unsigned { I = 1, F = 2, B = 4 };

void set_row(TraitTable& table, Mode mode, const char* name, uint32_t arity, unsigned allow,
             bool commutable = false) {
    ModeTrait& t = table[static_cast<uint32_t>(mode)];
    t.arity = arity;
    t.commutable = commutable;
    t.allow_int = allow & I;
    t.allow_float = allow & F;
    t.allow_bool = allow & B;
    t.name = name;
}

// Catches a mode without a row: the table starts zeroed, so its arity is still 0 and the assertion
// fails on first use. Each row also needs at least one allowed category, and commutable is
// accepted for two operands only.
void validate(const TraitTable& table) {
    for (const ModeTrait& i : table) {
        dnn_assert(i.arity && (i.allow_int || i.allow_float || i.allow_bool) &&
                   (!i.commutable || i.arity == 2));
    }
}

TraitTable build_table() {
    TraitTable t{};
// Stringises the mode, so the name in error messages is the same as the enumerator.
#define ROW(m, ...) set_row(t, Mode::m, #m, __VA_ARGS__)
    // Shorthand for the last argument of ROW; rows without it take the default, false.
    constexpr bool C = true;
    ROW(RELU, 1, I | F);
    ROW(ABS, 1, I | F);
    ROW(ACOS, 1, F);
    ROW(ASIN, 1, F);
    ROW(CEIL, 1, F);
    ROW(COS, 1, F);
    ROW(EXP, 1, F);
    ROW(EXPM1, 1, F);
    ROW(FLOOR, 1, F);
    ROW(LOG, 1, F);
    ROW(LOG1P, 1, F);
    ROW(NEGATE, 1, I | F);
    ROW(SIGMOID, 1, F);
    ROW(SIN, 1, F);
    ROW(TANH, 1, F);
    ROW(ABS_GRAD, 2, I | F);
    ROW(ADD, 2, I | F, C);
    ROW(FLOOR_DIV, 2, I | F);
    ROW(MAX, 2, I | F, C);
    ROW(MIN, 2, I | F, C);
    ROW(MOD, 2, I | F);
    ROW(MUL, 2, I | F, C);
    ROW(POW, 2, F);
    ROW(SIGMOID_GRAD, 2, I | F);
    ROW(SUB, 2, I | F);
    ROW(SWITCH_GT0, 2, I | F);
    ROW(TANH_GRAD, 2, I | F);
    ROW(TRUE_DIV, 2, F);
    ROW(LOG_SUM_EXP, 2, F, C);
    ROW(LT, 2, I | F | B);
    ROW(LEQ, 2, I | F | B);
    ROW(EQ, 2, I | F | B, C);
    ROW(SHL, 2, I);
    ROW(SHR, 2, I);
    ROW(COND_LEQ_MOV, 3, I | F);
    ROW(FUSE_MUL_ADD3, 3, I | F | B);
    ROW(FUSE_MUL_ADD4, 4, I | F | B);
    ROW(FUSE_ADD_RELU, 2, I | F, C);
    ROW(FUSE_ADD_SIGMOID, 2, F, C);
    ROW(FUSE_ADD_TANH, 2, F, C);
    ROW(FAST_TANH, 1, F);
    ROW(FAST_TANH_GRAD, 2, F);
    ROW(ROUND, 1, F);
    ROW(RMULH, 2, I, C);
    ROW(ATAN2, 2, F);
    ROW(ERF, 1, F);
    ROW(ERFINV, 1, F);
    ROW(ERFC, 1, F);
    ROW(ERFCINV, 1, F);
    ROW(H_SWISH, 1, F);
    ROW(H_SWISH_GRAD, 2, F);
    ROW(FUSE_ADD_H_SWISH, 2, F);
    ROW(NOT, 1, B);
    ROW(AND, 2, B);
    ROW(OR, 2, B);
    ROW(XOR, 2, B);
#undef ROW
    validate(t);
    return t;
}

// Read on every elementwise execution: built once under the thread-safe
// initialisation of a function static, lock-free afterwards.
const TraitTable& trait_table() {
    static const TraitTable table = build_table();
    return table;
}

std::string shapes_text(const TensorShapeArray& shapes) {
    std::string text;
    for (size_t i = 0; i < shapes.size(); ++i) {
        if (i) text += ", ";
        text += shapes[i].to_string();
    }
    return text;
}

// One broadcast step; false when the shapes are incompatible.
bool broadcast_into(TensorShape& res, const TensorShape& inp) {
    // Nothing accumulated yet, or a scalar, gives way to the new shape. This is also how the first
    // operand enters the result.
    if (!res.ndim || res.is_scalar()) {
        res = inp;
        return true;
    }
    // A scalar operand leaves the accumulated shape as it is, whatever its rank.
    if (inp.is_scalar()) return true;
    // Shapes are aligned at the innermost axis: {2, 3, 4} with {3, 1} pairs 4 with 1 and 3 with 3,
    // takes 2 from the longer shape, and gives {2, 3, 4}.
    size_t ndim = std::max(res.ndim, inp.ndim);
    TensorShape out;
    out.ndim = ndim;
    for (size_t k = 0; k < ndim; ++k) {
        // k counts from the innermost axis
        bool has_r = k < res.ndim, has_s = k < inp.ndim;
        size_t r = has_r ? res.shape[res.ndim - 1 - k] : 0;
        size_t s = has_s ? inp.shape[inp.ndim - 1 - k] : 0;
        size_t v;
        if (has_r && has_s) {
            // Unequal extents clash only when both exceed 1, so 3 with 4 fails while 3 with 1
            // passes.
            if (r != s && r > 1 && s > 1) return false;
            // An empty axis wins over broadcasting: 0 with 5 gives 0, where the plain maximum
            // would give 5.
            v = (!r || !s) ? 0 : std::max(r, s);
        } else {
            v = has_r ? r : s;
        }
        out.shape[ndim - 1 - k] = v;
    }
    // Assigned at the end, so a failed step leaves the accumulated shape unchanged.
    res = out;
    return true;
}

}  // namespace

const Elemwise::ModeTrait& Elemwise::ModeTrait::from_mode(Mode mode) {
    const TraitTable& table = trait_table();
    uint32_t m = static_cast<uint32_t>(mode);
    // The mode may have been cast from an arbitrary integer, so it is checked before it indexes
    // the table.
    if (m >= table.size())
        dnn_throw(ssprintf("invalid Elemwise mode: %u (there are %zu modes)", m, table.size()));
    return table[m];
}

// Folds the operands from left to right. An operand with no dimensions is an error, unlike a
// scalar, and the message lists all the shapes, not just the one that failed.
TensorShape Elemwise::deduce_shape(const TensorShapeArray& shapes) {
    TensorShape res;
    for (const TensorShape& inp : shapes) {
        if (!inp.ndim || !broadcast_into(res, inp))
            ErrorHandler::on_error("bad input shape for polyadic operator: " +
                                   shapes_text(shapes));
    }
    return res;
}

// Looks up the mode's permission for the dtype's category. Categories other than bool, int and
// float, the quantized one included, are rejected for every mode.
void Elemwise::check_dtype(Mode mode, DType dtype) {
    dnn_assert(dtype.valid());
    const ModeTrait& trait = ModeTrait::from_mode(mode);
    switch (dtype.category()) {
        case DTypeCategory::BOOL:
            dnn_assert(trait.allow_bool, "unsupport mode %s for bool\n", trait.name);
            return;
        case DTypeCategory::INT:
            dnn_assert(trait.allow_int, "unsupport mode %s for int\n", trait.name);
            return;
        case DTypeCategory::FLOAT:
            dnn_assert(trait.allow_float, "unsupport mode %s for float\n", trait.name);
            return;
        default:
            dnn_throw("bad dtype");
    }
}

// Changes its input: each source layout is replaced in place by its broadcast to the destination,
// so callers see the broadcast strides afterwards. All operands and the destination must share one
// dtype, and the destination must be contiguous.
void Elemwise::check_layouts_for_exec(Mode mode, const TensorLayoutPtrArray& src,
                                      const TensorLayout& dst) {
    const ModeTrait& trait = ModeTrait::from_mode(mode);
    dnn_assert_expr("src.size() == mode_trait().arity", src.size() == trait.arity);
    // Reading the first operand is valid because the count equals the arity, and the table's
    // validation guarantees an arity of at least 1.
    DType dtype = src[0]->dtype;
    for (TensorLayout* i : src) {
        dnn_assert(dtype == i->dtype);
        *i = i->broadcast(dst);
    }
    check_dtype(mode, dtype);
    dnn_assert(dtype == dst.dtype && dst.is_contiguous());
}

void Elemwise::exec(const TensorNDArray&, const TensorRef&) {
    dnn_throw("Elemwise: exec is not built for this operator in this system");
}

}  // namespace dnn
