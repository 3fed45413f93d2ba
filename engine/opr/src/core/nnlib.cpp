/*
 * Defines graph nodes for a precompiled Hexagon NN operator and for its empty constant inputs,
 * along with the byte format that stores the operator's parameters. Dtypes and shapes come
 * entirely from the parameters, so a graph can be built and its shapes inferred here, while
 * executing either node throws. dump_param and load_param mirror each other field by field, so a
 * change to one needs the same change in the other. Both use the dtype functions at the top, which
 * advance a position shared with the caller.
 */
#include "opr/nnlib.h"

#include <cstring>

#include "opr/io.h"

namespace engine {
namespace opr {

namespace {

// Little-endian integer of size bytes.
void put_le(std::string& out, uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Base 128, most significant group first, bit 7 set on all but the last.
void put_varint(std::string& out, uint32_t v) {
    // Five groups of 7 bits cover 32 bits. They are collected lowest first and written in reverse,
    // so 300 is gathered as 2C 02 and comes out as 82 2C. The do loop makes zero produce one byte.
    uint8_t groups[5];
    size_t n = 0;
    do {
        groups[n++] = v & 0x7f;
        v >>= 7;
    } while (v);
    while (n--)
        out.push_back(static_cast<char>(groups[n] | (n ? 0x80 : 0)));
}

// Reads forward through a buffer with bounds checks. It holds references to the buffer and to the
// caller's position, so both must outlive it, and another reader on the same position continues
// where this one stopped.
class Reader {
public:
    explicit Reader(const std::string& buf, size_t& pos) : m_buf(buf), m_pos(pos) {}

    const uint8_t* take(size_t size) {
        // Compares with the bytes left instead of adding size to the position, which could wrap
        // around for a huge size.
        engine_assert_expr("size + pos <= buf.size()",
                           m_pos <= m_buf.size() && size <= m_buf.size() - m_pos);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m_buf.data()) + m_pos;
        m_pos += size;
        return p;
    }
    uint8_t byte() { return *take(1); }
    uint64_t le(size_t size) {
        const uint8_t* p = take(size);
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i)
            v |= static_cast<uint64_t>(p[i]) << (8 * i);
        return v;
    }
    uint32_t varint() {
        // Kept in 64 bits so that a fifth group going past 32 bits shows up in the check instead
        // of being cut off. Bytes 82 2C give 2 * 128 + 44 = 300.
        uint64_t v = 0;
        for (size_t i = 0;; ++i) {
            uint8_t b = byte();
            v = (v << 7) | (b & 0x7f);
            // more than five groups cannot be a 32-bit value
            engine_assert_expr("varint fits 32 bits", i < 5 && v <= UINT32_MAX);
            if (!(b & 0x80))
                return static_cast<uint32_t>(v);
        }
    }

private:
    const std::string& m_buf;
    size_t& m_pos;
};

// These types carry a zero point after the scale; those in symm carry a scale only. The writer and
// reader both rely on this split for the record length.
bool asymm(dnn::DTypeEnum e) {
    return e == dnn::DTypeEnum::Quantized8Asymm || e == dnn::DTypeEnum::Quantized4Asymm;
}
bool symm(dnn::DTypeEnum e) {
    return e == dnn::DTypeEnum::QuantizedS32 || e == dnn::DTypeEnum::QuantizedS8 ||
           e == dnn::DTypeEnum::QuantizedS4 || e == dnn::DTypeEnum::QuantizedS16;
}

}  // namespace

// Writes 4 bytes for a plain type, 8 with a scale and 12 with a scale and zero point.
void serialize_dtype(std::string& out, dnn::DType dtype) {
    dnn::DTypeEnum e = dtype.enumv();
    put_le(out, static_cast<uint32_t>(e), 4);
    if (!dtype.has_param())
        return;
    // The cast is valid only for a type with parameters, which the return above ensures.
    const dnn::DTypeParam& p = reinterpret_cast<const dnn::DTypeParamTrait*>(dtype.trait())->param;
    uint32_t scale;
    // Stores the float's bit pattern, so the scale comes back exactly.
    std::memcpy(&scale, &p.scale, 4);
    put_le(out, scale, 4);
    if (asymm(e))
        put_le(out, p.zero_point, 4);
}

dnn::DType deserialize_dtype(const std::string& buf, size_t& pos) {
    Reader rd(buf, pos);
    auto raw = static_cast<int32_t>(rd.le(4));
    auto e = static_cast<dnn::DTypeEnum>(raw);
    if (raw >= 0 && raw <= static_cast<int32_t>(dnn::DTypeEnum::Uint16))
        return dnn::DType::from_enum(e);
    // Rejects unknown values before reading further, since the number of bytes that follow depends
    // on the type.
    if (!asymm(e) && !symm(e))
        engine_throw("unexpected serialized dtype: invalid enumv %d", raw);
    uint32_t bits = static_cast<uint32_t>(rd.le(4));
    float scale;
    std::memcpy(&scale, &bits, 4);
    uint8_t zp = asymm(e) ? static_cast<uint8_t>(rd.le(4)) : 0;
    switch (e) {
        case dnn::DTypeEnum::Quantized8Asymm:
            return dnn::dtype::Quantized8Asymm(scale, zp);
        case dnn::DTypeEnum::Quantized4Asymm:
            return dnn::dtype::Quantized4Asymm(scale, zp);
        case dnn::DTypeEnum::QuantizedS32:
            return dnn::dtype::QuantizedS32(scale);
        case dnn::DTypeEnum::QuantizedS8:
            return dnn::dtype::QuantizedS8(scale);
        case dnn::DTypeEnum::QuantizedS4:
            return dnn::dtype::QuantizedS4(scale);
        // Only QuantizedS16 can get here: the check above lets through the asymm and symm types,
        // and the others have their own case.
        default:
            return dnn::dtype::QuantizedS16(scale);
    }
}

/* ---------------- NnlibOperator ---------------- */

NnlibOperator::NnlibOperator(const VarNodeArray& inputs, Param param,
                             const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inputs.at(0)->owner_graph(), config, "NnlibOperator") {
    m_param.op_data = param.op_data;
    m_param.output_tensor_info = param.output_tensor_info;
    m_param.output0_layout = std::move(param.output0_layout);
    for (VarNode* i : inputs)
        add_input({i});
    for (size_t i = 0; i < m_param.output_tensor_info.size(); ++i) {
        opr_add_output(*this, ssprintf("o%zu", i));
        const NnlibTensorInfo& spec = m_param.output_tensor_info[i];
        // Stricter than dump_param, which checks only that the values fit their bit fields. A
        // record with an elementsize of 2 can be dumped and loaded but is refused here.
        engine_assert_expr(
                "(spec.elementsize == 1 || spec.elementsize == 4) && spec.rank && spec.rank <= "
                "hvx::NNLIB_MAX_DIM",
                (spec.elementsize == 1 || spec.elementsize == 4) && spec.rank &&
                        spec.rank <= hvx::NNLIB_MAX_DIM,
                "invalid output_tensor_info: elementsize=%u rank=%u", spec.elementsize,
                spec.rank);
    }
    // never merged with another node
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

VarNodeArray NnlibOperator::make(const VarNodeArray& inputs, Param param,
                                 const OprPlacementConfig& config) {
    // The owner graph is taken from the first input, so an empty list cannot be accepted.
    engine_assert_expr("!input.empty()", !inputs.empty(),
                       "NnlibOperator should have >= 1 input(s)");
    return insert_opr_of<NnlibOperator>(inputs[0]->owner_graph(), inputs, std::move(param),
                                        config)
            ->output();
}

// With a layout given, output 0 is typed as it says. The remaining outputs are raw bytes, matching
// the byte counts used as their shapes.
void NnlibOperator::assign_output_dtypes() {
    for (size_t i = 0; i < output().size(); ++i) {
        if (!i && m_param.output0_layout)
            output(0)->dtype(m_param.output0_layout->dtype);
        else
            output(i)->dtype(dnn::dtype::Byte());
    }
}

void NnlibOperator::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    for (size_t i = 0; i < output().size(); ++i) {
        TensorShape shp;
        if (!i && m_param.output0_layout) {
            shp = m_param.output0_layout->shape;
        } else {
            // An nbytes of 0 becomes one byte, so the output never has an empty shape.
            uint32_t n = m_param.output_tensor_info[i].nbytes;
            shp = TensorShape{n ? n : 1};
        }
        mgr.register_shape_infer(output(i), static_infer::ShapeInferDesc::make_const(shp));
    }
}

void NnlibOperator::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // Empty inputs are allowed only when they come from NnlibEmptyConst, so an unexpectedly empty
    // value from another node is not let through by this rule.
    for (VarNode* i : input())
        if (i->owner_opr()->dyn_typeinfo() == NnlibEmptyConst::typeinfo())
            prop.add_dep_type(i, NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

void NnlibOperator::scn_do_execute() {
    engine_throw("hexagon is disabled at compile time");
}

std::string NnlibOperator::dump_param(const Param& param) {
    std::string out;
    size_t nr = param.output_tensor_info.size();
    engine_assert(nr <= UINT32_MAX);
    // Bits 0 to 3 hold the output count, bit 4 marks a layout and bits 5 to 7 hold the version. A
    // count of 15 means that the real one follows as a varint, so 14 fits in the header while 15
    // and 20 both need the extra field.
    uint8_t hdr = static_cast<uint8_t>(nr < 15 ? nr : 15);
    if (param.output0_layout)
        hdr |= 0x10;
    hdr |= SerializationHeader::CUR_VERSION << 5;
    out.push_back(static_cast<char>(hdr));
    if (nr >= 15)
        put_varint(out, static_cast<uint32_t>(nr));
    put_le(out, param.op_data, 8);
    for (const NnlibTensorInfo& i : param.output_tensor_info) {
        // The limits come from the packed byte below: 5 bits of rank and 3 bits of elementsize -
        // 1. Rank 4 with elementsize 4 gives 4 + 3 * 32 = 0x64.
        engine_assert_expr("i.rank < 32 && i.elementsize && i.elementsize <= 8",
                           i.rank < 32 && i.elementsize && i.elementsize <= 8,
                           "invalid output tensor info: rank=%u elementsize=%u", i.rank,
                           i.elementsize);
        out.push_back(static_cast<char>(i.rank | ((i.elementsize - 1) << 5)));
        // entries beyond dims[3] do not exist: the node refuses rank > 4
        for (uint32_t d = 0; d < i.rank; ++d)
            put_varint(out, d < 4 ? i.dims[d] : 0);
        put_varint(out, i.nbytes);
    }
    if (param.output0_layout) {
        const NnlibOutputLayout& ly = *param.output0_layout;
        out.push_back(static_cast<char>(ly.flag));
        // All MAX_NDIM extents are written, with zeros past ndim, so this part has a fixed size.
        // Changing MAX_NDIM would change the format.
        for (size_t d = 0; d < TensorShape::MAX_NDIM; ++d)
            put_le(out, d < ly.shape.ndim ? ly.shape.shape[d] : 0, 8);
        put_le(out, ly.shape.ndim, 8);
        serialize_dtype(out, ly.dtype);
    }
    return out;
}

NnlibOperator::Param NnlibOperator::load_param(const std::string& buf) {
    size_t pos = 0;
    Reader rd(buf, pos);
    Param param;
    uint8_t hdr = rd.byte();
    // Checked before anything else is read, because the version decides how the remaining bytes
    // are laid out.
    engine_assert_expr("hdr.version == SerializationHeader::CUR_VERSION",
                       (hdr >> 5) == SerializationHeader::CUR_VERSION);
    size_t nr = hdr & 0x0f;
    if (nr == 15)
        nr = rd.varint();
    param.op_data = rd.le(8);
    // every entry takes at least two bytes: a count beyond that is truncated
    engine_assert_expr("size + pos <= buf.size()", nr <= (buf.size() - pos) / 2);
    param.output_tensor_info.resize(nr);
    for (NnlibTensorInfo& i : param.output_tensor_info) {
        uint8_t b = rd.byte();
        i.rank = b & 0x1f;
        // Has to come before the loop, which uses the rank to index dims.
        engine_assert_expr("i.rank <= hvx::NNLIB_MAX_DIM", i.rank <= hvx::NNLIB_MAX_DIM,
                           "got rank %u", i.rank);
        i.elementsize = (b >> 5) + 1u;
        for (uint32_t d = 0; d < i.rank; ++d)
            i.dims[d] = rd.varint();
        i.nbytes = rd.varint();
    }
    if (hdr & 0x10) {
        auto ly = std::make_unique<NnlibOutputLayout>();
        ly->flag = rd.byte();
        // The extents precede ndim in the buffer, so they are held here until ndim has been read
        // and checked.
        uint64_t ext[TensorShape::MAX_NDIM];
        for (auto& e : ext)
            e = rd.le(8);
        uint64_t ndim = rd.le(8);
        engine_assert_expr("ndim <= TensorShape::MAX_NDIM", ndim <= TensorShape::MAX_NDIM);
        ly->shape.ndim = ndim;
        for (size_t d = 0; d < ndim; ++d)
            ly->shape.shape[d] = ext[d];
        // Continues at the position rd has reached and moves it past the dtype, which the final
        // length check depends on.
        ly->dtype = deserialize_dtype(buf, pos);
        param.output0_layout = std::move(ly);
    }
    engine_assert_expr("pos == buf.size()", pos == buf.size(), "junk at end of nnlib param");
    return param;
}

/* ---------------- NnlibEmptyConst ---------------- */

NnlibEmptyConst::NnlibEmptyConst(ComputingGraph& graph, const Param& param,
                                 const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(&graph, config, "empty_const"), m_param(param) {
    // Keyed on the parameters, so equal constants in one graph can share a node, unlike
    // NnlibOperator, whose key is its own address.
    add_dedup_key<PODHash<Param>>(m_param);
    // The flag is needed because the inferred shape is {0}; build_node_prop of NnlibOperator
    // accepts that empty value on the consuming side.
    opr_add_output(*this, Maybe<std::string>())
            ->dtype(dnn::dtype::Byte())
            .add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
}

VarNode* NnlibEmptyConst::make(ComputingGraph& graph, const Param& param,
                               const OprPlacementConfig& config) {
    return insert_opr_of<NnlibEmptyConst>(&graph, graph, param, config)->output(0);
}

void NnlibEmptyConst::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_const(TensorShape{0}));
}

void NnlibEmptyConst::scn_do_execute() {
    engine_throw("hexagon is disabled at compile time");
}

}  // namespace opr
}  // namespace engine
