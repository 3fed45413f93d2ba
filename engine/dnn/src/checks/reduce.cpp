/*
 * Validates a reduction before it runs and works out which output dtype a data_type setting calls
 * for. The execution check goes through contiguity and shapes first, then asks expected_dst_dtype
 * what dst must hold, and compares the workspace size last. A separate helper folds a shape of any
 * rank into three extents around one axis.
 */
#include "dnn/oprs/reduce.h"

#include "check_utils.h"
#include "dnn/dtype.h"
#include "dnn/oprs/indexing.h"

namespace dnn {

using checks::operator""_z;

namespace {

// An unset dtype has no category; it fails the category tests below.
DTypeCategory category_of(DType d) { return d.valid() ? d.category() : DTypeCategory::OTHER; }

}  // namespace

// Returns the product of the sizes before the axis, the axis size, and the product of those after
// it: {2, 3, 4, 5} with axis 2 gives 6, 4, 5. A side without axes keeps the extent 1.
ReduceExtents reduce_axis_extents(const TensorLayout& layout, size_t axis) {
    dnn_assert_expr("axis < src.ndim", axis < layout.ndim);
    ReduceExtents e{1, layout.shape[axis], 1};
    for (size_t i = 0; i < axis; ++i) e.A = mul_overflow_checked(e.A, layout.shape[i]);
    for (size_t i = axis + 1; i < layout.ndim; ++i) e.C = mul_overflow_checked(e.C, layout.shape[i]);
    return e;
}

DType Reduce::expected_dst_dtype(const Param& param, DType src, DType dst) {
    DTypeCategory sc = category_of(src), dc = category_of(dst);
    // Two unset dtypes share the category OTHER, so src.valid() is tested separately; past this
    // branch src is known to be set. Differing categories, such as an integer src with a float
    // dst, pass only with FLOAT_O32xC32.
    if (sc != dc || !src.valid()) {
        dnn_assert_expr(
                "src.dtype.category() == dst.dtype.category() || param().data_type == "
                "Reduce::DataType::FLOAT_O32xC32",
                param.data_type == DataType::FLOAT_O32xC32,
                "the category of reduce output and input must be the same, or the data_type "
                "is FLOAT_O32xC32");
        return dtype::Float32();
    }
    switch (param.data_type) {
        case DataType::DEFAULT:
            dnn_assert_expr(
                    "src.dtype == dst.dtype && (src.dtype.category() == DTypeCategory::FLOAT || "
                    "src.dtype.category() == DTypeCategory::INT || src.dtype.category() == "
                    "DTypeCategory::QUANTIZED)",
                    src == dst && (sc == DTypeCategory::FLOAT || sc == DTypeCategory::INT ||
                                   sc == DTypeCategory::QUANTIZED));
            return src;
        case DataType::FLOAT_O32xC32:
            return dtype::Float32();
        case DataType::FLOAT_O16xC32:
            dnn_assert_expr("src.dtype.category() == DTypeCategory::FLOAT",
                            sc == DTypeCategory::FLOAT);
            return dtype::Float16();
        case DataType::QUINT_I8xO32:
            // The type must be confirmed before param reads the scale as that type. The 32-bit
            // result keeps the source scale, so 0.5 stays 0.5.
            dnn_assert_expr("src.dtype.enumv() == DTypeEnum::Quantized8Asymm",
                            src.enumv() == DTypeEnum::Quantized8Asymm);
            return dtype::QuantizedS32(src.param<dtype::Quantized8Asymm>().scale);
        case DataType::QINT_I8xO32:
            dnn_assert_expr("src.dtype.enumv() == DTypeEnum::QuantizedS8",
                            src.enumv() == DTypeEnum::QuantizedS8);
            return dtype::QuantizedS32(src.param<dtype::QuantizedS8>().scale);
        default:
            break;
    }
    // Reached by a data_type without a case above, FLOAT_IO16xC32 among them.
    dnn_assert_expr("param().data_type == DataType::FLOAT_O32xC32", false);
    return dtype::Float32();
}

void Reduce::check_exec(const TensorLayout& src, const TensorLayout& dst,
                        size_t workspace_in_bytes) {
    dnn_assert_expr("param().data_type != Reduce::DataType::FLOAT_IO16xC32",
                    param().data_type != DataType::FLOAT_IO16xC32, "FLOAT_IO16xC32 is deprecated");
    dnn_assert_contiguous(src);
    dnn_assert_contiguous(dst);
    auto msg = AxisArgReduce::errmsg(src, dst);
    // Equal ranks are needed before the loop below, which indexes dst.shape up to src.ndim.
    dnn_assert(src.ndim == dst.ndim, "%s", msg.c_str());
    dnn_assert_expr("param().axis >= 0", param().axis >= 0);
    // Cast only after the sign test, because -1 would turn into a huge size_t.
    size_t axis = static_cast<size_t>(param().axis);
    dnn_assert(axis < src.ndim, "%s", msg.c_str());
    // The reduced axis stays in dst with size 1: src {2, 3, 4} with axis 1 needs dst {2, 1, 4}.
    for (size_t i = 0; i < src.ndim; ++i) {
        if (i == axis) {
            dnn_assert(dst.shape[i] == 1_z, "%s", msg.c_str());
        } else {
            dnn_assert(src.shape[i] == dst.shape[i], "%s", msg.c_str());
        }
    }
    DType expected = expected_dst_dtype(param(), src.dtype, dst.dtype);
    dnn_assert(expected == dst.dtype);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src, dst);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
}

}  // namespace dnn
