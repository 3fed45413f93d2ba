// Serializers of the arithmetic, reduction, type-conversion and matrix
// operators and their older stored forms.
#include "dnn/param/image.h"
#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/reduce.h"
#include "param_serializers.h"
#include "registration.h"
#include "serialization/param_records.h"

namespace engine {
namespace serialization {

namespace detail {

// Shared by the current loader and the two older ones. The number of inputs picks the form: one
// input reduces along param.axis, two take the target shape from the second input.
OperatorNodeBase* make_reduce(const dnn::param::Reduce& param, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    // Axis 7 stands for "to the target shape" and is refused here because there is no shape input.
    // An axis of -7 or 6 passes; -8 or 7 throws.
    if (inputs.size() == 1) {
        // compared as is: axis + 7 overflows for stored axes near INT32_MAX
        if (param.axis < -7 || param.axis > 6)
            engine_throw("DIM error");
        return opr::Reduce::make(inputs[0], param, nullptr, config)->owner_opr();
    }
    // Zero inputs, or three and more, fail here before inputs[0] is touched. The axis range is not
    // tested in this form, which is what lets axis 7 through.
    engine_assert_expr("inputs.size() == 2", inputs.size() == 2);
    return opr::Reduce::make(inputs[0], param, inputs[1], config)->owner_opr();
}

}  // namespace detail

namespace {

using namespace opr;
using detail::check_arity;
using detail::check_at_least;
using detail::fail_no_form;

using EmptyParam = dnn::param::MatrixInverse;

void dump_elemwise(OprDumpContext& ctx, OperatorNodeBase& opr) {
    write_param_record(ctx, opr.checked_downcast<Elemwise>().param());
}

// Every input goes to make, which checks the mode's arity.
OperatorNodeBase* load_elemwise(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    auto param = read_param_record<Elemwise::Param>(ctx);
    return Elemwise::make(inputs, param, config)->owner_opr();
}

void dump_powc(OprDumpContext& ctx, OperatorNodeBase& opr) {
    dnn::param::PowC p;
    // The operator hands out only its exponent, so a record is built around it to give load_powc
    // the layout it reads.
    p.exp = opr.checked_downcast<PowC>().exp();
    write_param_record(ctx, p);
}

OperatorNodeBase* load_powc(OprLoadContext& ctx, const VarNodeArray& inputs,
                            const OprPlacementConfig& config) {
    // The count is checked first because inputs[0] is used without a further test below.
    check_arity(inputs, 1);
    auto p = read_param_record<dnn::param::PowC>(ctx);
    return PowC::make(inputs[0], p.exp, config)->owner_opr();
}

void dump_reduce(OprDumpContext& ctx, OperatorNodeBase& opr) {
    write_param_record(ctx, opr.checked_downcast<Reduce>().param());
}

OperatorNodeBase* load_reduce(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    auto param = read_param_record<Reduce::Param>(ctx);
    return detail::make_reduce(param, inputs, config);
}

void dump_typecvt(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The target type is not a parameter of the operator; it is taken from the type of output 0.
    // load_typecvt reads it back with read_dtype, so the two calls have to stay a pair.
    ctx.write_dtype(opr.checked_downcast<TypeCvt>().output(0)->dtype());
}

OperatorNodeBase* load_typecvt(OprLoadContext& ctx, const VarNodeArray& inputs,
                               const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    dnn::DType dtype = ctx.read_dtype();
    return TypeCvt::make(inputs[0], dtype, config)->owner_opr();
}

// MatrixMul and BatchedMatrixMul store no policy: the loaded node gets the
// default one.
template <class Opr>
void dump_matmul(OprDumpContext& ctx, OperatorNodeBase& opr) {
    write_param_record(ctx, opr.checked_downcast<Opr>().param());
}

// The common end of the current, version 0 and version 1 loaders. The policy given to make has
// strategy 1 and no workspace limit, whatever the dumped operator used. Any input count but two
// goes to fail_no_form.
template <class Opr>
OperatorNodeBase* make_matmul(const VarNodeArray& inputs, const dnn::param::MatrixMul& param,
                              const OprPlacementConfig& config) {
    if (inputs.size() != 2)
        fail_no_form();
    return Opr::make(inputs[0], inputs[1], param, default_execution_policy().policy(), config)
            ->owner_opr();
}

// The record as stored bytes: a flag byte other than 0 and 1 is read as
// set rather than loaded into a bool.
struct MatrixMulBytes {
    // The tag is that of the real parameter type, because dump_matmul writes the record under that
    // type and this struct only reads the same bytes.
    static constexpr uint32_t TAG = dnn::param::MatrixMul::TAG;
    uint8_t transpose_a, transpose_b, reserved[2];
    uint32_t compute_mode, format;
};
// If the sizes differed, the read would stop short of the record's end or run into the data after
// it.
static_assert(sizeof(MatrixMulBytes) == sizeof(dnn::param::MatrixMul), "stored record");

template <class Opr>
OperatorNodeBase* load_matmul(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    auto r = read_param_record<MatrixMulBytes>(ctx);
    dnn::param::MatrixMul param;
    // Comparing with zero turns a stored 2 into true. The older records go by the low bit instead,
    // see matmul_of.
    param.transposeA = r.transpose_a != 0;
    param.transposeB = r.transpose_b != 0;
    param.compute_mode = static_cast<dnn::param::MatrixMul::ComputeMode>(r.compute_mode);
    param.format = static_cast<dnn::param::MatrixMul::Format>(r.format);
    return make_matmul<Opr>(inputs, param, config);
}

// These types are declared but not defined, since they serve only as template arguments that give
// each operator without a graph class its own type record.
struct DotKey;
struct MatrixInverseKey;
struct SvdKey;

OperatorNodeBase* load_dot(OprLoadContext& ctx, const VarNodeArray& inputs,
                           const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    // The result is dropped because make_dot takes no parameters, but the read still has to
    // happen: it moves the stream past the record and checks the tag when tags are on.
    read_param_record<EmptyParam>(ctx);
    return matrix_unbuilt::make_dot(inputs[0], inputs[1], config)->owner_opr();
}

OperatorNodeBase* load_matrix_inverse(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    // As in load_dot, the record is read only to step over it; the make takes just the input and
    // the config.
    read_param_record<EmptyParam>(ctx);
    return matrix_unbuilt::make_matrix_inverse(inputs[0], config)->owner_opr();
}

// The two flags are read as bytes for the same reason as in MatrixMulBytes: a bool must not be
// filled with a value other than 0 or 1.
struct SvdBytes {
    static constexpr uint32_t TAG = dnn::param::SVD::TAG;
    uint8_t square_factors, with_factors;
};

OperatorNodeBase* load_svd(OprLoadContext& ctx, const VarNodeArray& inputs,
                           const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto r = read_param_record<SvdBytes>(ctx);
    dnn::param::SVD p;
    p.square_factors = r.square_factors != 0;
    p.with_factors = r.with_factors != 0;
    // make_svd gives several outputs while a loader returns one operator, so the operator is
    // reached through the first output.
    return matrix_unbuilt::make_svd(inputs[0], p, config).at(0)->owner_opr();
}

/* ---------------- older forms ---------------- */

// Reduce version 1 (8 bytes) and 2 (12 bytes; its third word is not used).
struct ReduceV1 {
    static constexpr uint32_t TAG = 0x42412678u;
    uint32_t mode;
    int32_t axis;
};
struct ReduceV2 {
    static constexpr uint32_t TAG = 0xdae6678u;
    uint32_t mode;
    int32_t axis;
    // Kept although its value is ignored: without it the read would take 8 bytes instead of 12 and
    // leave four behind for the next record.
    uint32_t data_type;
};

// Serves both older records, as it touches only mode and axis, which they have in common. An axis
// of 2 stays 2; an axis of -1 becomes 7, so make_reduce then needs a second input and throws "DIM
// error" with only one.
template <class Old>
OperatorNodeBase* load_reduce_legacy(OprLoadContext& ctx, const VarNodeArray& inputs,
                                     const OprPlacementConfig& config) {
    Old old = read_param_record<Old>(ctx);
    Reduce::Param p;
    // The stored mode number is carried over unchanged, so the values of Reduce::Param::Mode
    // cannot be renumbered without changing what older files mean.
    p.mode = static_cast<Reduce::Param::Mode>(old.mode);
    // -1 meant "to the target shape"
    p.axis = old.axis == -1 ? 7 : old.axis;
    p.data_type = Reduce::Param::DataType::DEFAULT;
    return detail::make_reduce(p, inputs, config);
}

struct DTypeEnumRecord {
    static constexpr uint32_t TAG = 0xc9be54ffu;
    uint32_t dtype;
};

OperatorNodeBase* load_typecvt_v1(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    // Unlike the current loader, which asks for exactly one input, the older forms tolerate extra
    // ones and use only the first.
    check_at_least(inputs, 1);
    auto r = read_param_record<DTypeEnumRecord>(ctx);
    // This form stores a bare type number, so there is no scale or zero point to pass on.
    dnn::DType dtype = dnn::DType::from_enum(static_cast<dnn::DTypeEnum>(r.dtype));
    return TypeCvt::make(inputs[0], dtype, config)->owner_opr();
}

struct DTypeV2Record {
    static constexpr uint32_t TAG = 0xb83d5f46u;
    int32_t dtype;
    float scale;
    // One byte of value and three of padding round the record up to 12 bytes, the size asserted
    // below.
    uint8_t zero_point;
    uint8_t padding[3];
};
static_assert(sizeof(DTypeV2Record) == 12, "stored record");

OperatorNodeBase* load_typecvt_v2(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    check_at_least(inputs, 1);
    auto r = read_param_record<DTypeV2Record>(ctx);
    dnn::DType dtype;
    // Numbers 0 to 13 go straight to from_enum. The three quantised types had numbers of their own
    // from 100000 on and are built with the stored scale; only the first of them uses zero_point.
    // For example, 100002 with scale 0.5 gives QuantizedS8(0.5).
    if (r.dtype >= 0 && r.dtype <= 13) {
        dtype = dnn::DType::from_enum(static_cast<dnn::DTypeEnum>(r.dtype));
    } else if (r.dtype == 100000) {
        dtype = dnn::dtype::Quantized8Asymm(r.scale, r.zero_point);
    } else if (r.dtype == 100001) {
        dtype = dnn::dtype::QuantizedS32(r.scale);
    } else if (r.dtype == 100002) {
        dtype = dnn::dtype::QuantizedS8(r.scale);
    } else {
        // Numbers such as -1, 14 or 100003 end here, so make is not reached with a type that was
        // never set.
        engine_assert_expr("false", false, "unexpected old serialized dtype: invalid enumv %d",
                           r.dtype);
    }
    return TypeCvt::make(inputs[0], dtype, config)->owner_opr();
}

// MatrixMul version 0: the second word is the older data type; version 1:
// the compute mode. Only the low bit of each transposition byte counts.
struct MatrixMulV0 {
    static constexpr uint32_t TAG = 0x8e011bddu;
    uint8_t transpose_a, transpose_b, padding[2];
    uint32_t data_type;
};
struct MatrixMulV1 {
    static constexpr uint32_t TAG = 0x2cc6d679u;
    uint8_t transpose_a, transpose_b, padding[2];
    uint32_t compute_mode;
};

// Builds the current parameters from either older record; the caller works out the compute mode,
// since the second word differs in meaning. A stored transposition byte of 2 gives false here but
// true in load_matmul, so the two readings cannot be merged.
template <class Old>
dnn::param::MatrixMul matmul_of(const Old& old, uint32_t compute_mode) {
    dnn::param::MatrixMul p;
    p.transposeA = old.transpose_a & 1;
    p.transposeB = old.transpose_b & 1;
    p.compute_mode = static_cast<dnn::param::MatrixMul::ComputeMode>(compute_mode);
    // The older records have no format word, so the default one is filled in.
    p.format = dnn::param::MatrixMul::Format::DEFAULT;
    return p;
}

template <class Opr>
OperatorNodeBase* load_matmul_v0(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    auto old = read_param_record<MatrixMulV0>(ctx);
    // The old data type splits in two: 3 becomes compute mode 1 here, and 1 becomes an Int16
    // output type in the config on the next line. Other values give mode 0 and leave the config as
    // it is.
    auto p = matmul_of(old, legacy::compute_mode_of_data_type(old.data_type));
    return make_matmul<Opr>(inputs, p, legacy::config_of_data_type(config, old.data_type));
}

template <class Opr>
OperatorNodeBase* load_matmul_v1(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    auto old = read_param_record<MatrixMulV1>(ctx);
    return make_matmul<Opr>(inputs, matmul_of(old, old.compute_mode), config);
}

}  // namespace

// Each call ties an operator class to its persistent id, its id without a version, and its dumper
// and loader. Stored models refer to these ids, so changing one cuts off the files that hold it.
void register_steps_3_4() {
    add_typed(Elemwise::typeinfo(), 0xebb39bdd9278b6daULL, 0xd6c488c11172ec08ULL, dump_elemwise,
              load_elemwise);
    add_typed(PowC::typeinfo(), 0xc7e3b970a7ea9f51ULL, 0xfb1a48ec6a0cbdaaULL, dump_powc,
              load_powc);
}

void register_steps_7_21() {
    using detail::stand_in_dumper;
    using detail::stand_in_type;
    add_typed(Reduce::typeinfo(), 0xe92040b5c01c1a61ULL, 0xe95bd6e94fd81bd8ULL, dump_reduce,
              load_reduce);
    // Older forms come with an id and a loader but no dumper: they can still be read, while a new
    // dump uses the current record.
    add_legacy(0x1039677b31b78c24ULL, load_reduce_legacy<ReduceV1>);
    add_legacy(0xcd196d64cbcb7eceULL, load_reduce_legacy<ReduceV2>);
    add_legacy(0x0100aebffc451691ULL, load_typecvt_v1);
    add_legacy(0x3977a112730c6844ULL, load_typecvt_v2);
    add_typed(TypeCvt::typeinfo(), 0x72826b476173bf91ULL, 0x32e652780d108cb9ULL, dump_typecvt,
              load_typecvt);
    add_typed(MatrixMul::typeinfo(), 0xb9a5373325c10ae1ULL, 0x3107308c558de242ULL,
              dump_matmul<MatrixMul>, load_matmul<MatrixMul>);
    add_typed(BatchedMatrixMul::typeinfo(), 0xd30af23c8443fdaaULL, 0xa0d65d7143a89624ULL,
              dump_matmul<BatchedMatrixMul>, load_matmul<BatchedMatrixMul>);
    // no graph class of their own: their make fails before a node exists
    add_typed(stand_in_type<DotKey>(), 0x2b02295a8c69e15cULL, 0x04ba138d84bfbc16ULL,
              stand_in_dumper(stand_in_type<DotKey>()), load_dot);
    add_typed(stand_in_type<MatrixInverseKey>(), 0xc5fc51762933a3e9ULL, 0x9ecf72e7a0b1d1f7ULL,
              stand_in_dumper(stand_in_type<MatrixInverseKey>()), load_matrix_inverse);
    add_typed(stand_in_type<SvdKey>(), 0xe1aa3a2851c4c794ULL, 0xf898dc9ec2c136d6ULL,
              stand_in_dumper(stand_in_type<SvdKey>()), load_svd);
    // Both matrix classes stored the same older records, so each loader template is used twice and
    // the id decides which class is built.
    add_legacy(0x59507e5620a94e88ULL, load_matmul_v0<MatrixMul>);
    add_legacy(0x99309f37432041d3ULL, load_matmul_v0<BatchedMatrixMul>);
    add_legacy(0xa33f283ea05f264cULL, load_matmul_v1<MatrixMul>);
    add_legacy(0xd2ccd815cee176c7ULL, load_matmul_v1<BatchedMatrixMul>);
}

}  // namespace serialization
}  // namespace engine
