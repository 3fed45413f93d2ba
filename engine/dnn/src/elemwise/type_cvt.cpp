/*
 * Checks a type conversion before it runs: dst must be contiguous, both shapes must match, and
 * each dtype must fall in an accepted category.
 */
#include "dnn/oprs/type_cvt.h"

#include "dnn/errors.h"

namespace dnn {

namespace {

void check_category(DType dtype) {
    // Validity is tested first because category() reads the dtype's record, which an unset dtype
    // lacks.
    dnn_assert(dtype.valid());
    DTypeCategory cat = dtype.category();
    dnn_assert(cat == DTypeCategory::FLOAT || cat == DTypeCategory::INT ||
               cat == DTypeCategory::QUANTIZED || cat == DTypeCategory::BOOL);
}

}  // namespace

void TypeCvt::check_exec(const TensorLayout& src, const TensorLayout& dst) {
    dnn_assert_expr("(dst).is_contiguous()", dst.is_contiguous(), "%s is %s.", "dst",
                    dst.to_string().c_str());
    dnn_assert(src.eq_shape(dst), "%s is %s, %s is %s.", "src", src.to_string().c_str(), "dst",
               dst.to_string().c_str());
    check_category(src.dtype);
    check_category(dst.dtype);
}

}  // namespace dnn
