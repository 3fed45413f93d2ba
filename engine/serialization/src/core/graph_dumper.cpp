/*
 * Writes a computing graph into a binary model file front to back, then seeks back to fill in the
 * header. dump() walks the operators behind the outputs, numbers their non-volatile vars, and
 * writes a table of frequent operator types, a dtype table, the operator records and the outputs.
 * write_opr() calls the operator's registered dumper with this object as context, and the dumper
 * calls back into write() and dump_tensor(). The type and comp node tables grow in step with those
 * the loader rebuilds, so the order of writes is part of the format.
 */
#include "serialization/graph_dumper.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/xxhash.h"
#include "graph/optimizer.h"
#include "serialization/encoding.h"
#include "serialization/file_format.h"

namespace engine {
namespace serialization {

namespace ff = file_format;
static_assert(ff::kGraphHashSeed == kEngineHashSeed, "the graph hash uses the engine's hasher");

namespace {

struct LocatorKey {
    CompNode::DeviceType type;
    int device, stream;
    bool operator<(const LocatorKey& r) const {
        return std::tie(type, device, stream) < std::tie(r.type, r.device, r.stream);
    }
};

class GraphDumperImpl final : public GraphDumper, public OprDumpContext {
public:
    explicit GraphDumperImpl(std::unique_ptr<OutputFile> file)
            : OprDumpContext(0), m_file(std::move(file)) {}

    DumpSummary dump(const VarNodeArray& output_vars, const GraphDumpOptions& options) override;

    void dump_tensor(const std::string& name, const HostTensor& tensor,
                     TensorDumpMethod method) override;
    const GraphDumpOptions& config() const override { return m_config; }
    void write(const void* data, size_t n) override {
        m_file->write(data, n);
        m_hash.update(data, n);
    }

    void write_feature_header(const GraphDumpOptions& options, bool has_output_dtype);

private:
    void reset(const GraphDumpOptions& options);
    void write_bytes(const std::string& s) { write(s.data(), s.size()); }
    void write_varint(uint64_t v) {
        VarintBytes b = serialization::write_varint(v);
        write(b.data, b.size);
    }
    void write_u8(uint8_t v) { write(&v, 1); }
    // index of cn's logical locator in the table, and whether it was new
    std::pair<size_t, bool> comp_node_index(CompNode cn);
    std::string locator_text(CompNode cn) const { return cn.locator_logical().to_string(); }
    void write_opr(OperatorNodeBase* opr, const OprRegistry* reg, size_t index,
                   const std::unordered_map<uint64_t, size_t>& id_index, size_t& next_id_index);

    std::unique_ptr<OutputFile> m_file;
    GraphDumpOptions m_config;
    DumpSummary m_summary;
    std::set<std::string> m_used_input_names, m_used_param_names;
    XXHash m_hash;
    uint64_t m_nr_shared_tensor = 0;
    std::unordered_map<uint32_t, size_t> m_dtype2id;
    std::unordered_map<uint64_t, size_t> m_id2idx;
    std::map<LocatorKey, size_t> m_comp_nodes;
    std::vector<std::pair<OperatorNodeBase*, const OprRegistry*>> m_oprs_to_dump;
    std::unordered_map<VarNode*, size_t> m_var2id;
    std::unordered_set<VarNode*> m_output_vars;
    OperatorNodeBase* m_cur_opr = nullptr;
    // Number of non-volatile outputs of the operators written so far, which is also the number of
    // the current operator's first such output.
    size_t m_cur_opr_base_output_id = 0;
};

// Clears everything but the file, so one dumper can write several graphs in a row. A comp node or
// type index left over from the previous dump would point into a table that the loader of the next
// one starts empty.
void GraphDumperImpl::reset(const GraphDumpOptions& options) {
    m_config = options;
    m_output_vars.clear();
    m_summary = DumpSummary();
    m_used_input_names.clear();
    m_used_param_names.clear();
    m_oprs_to_dump.clear();
    m_var2id.clear();
    m_dtype2id.clear();
    m_id2idx.clear();
    m_comp_nodes.clear();
    m_hash = XXHash();
    m_nr_shared_tensor = 0;
    m_cur_opr = nullptr;
    m_cur_opr_base_output_id = 0;
}

// Written twice by dump(): first to reserve the bytes, then with the final has_output_dtype, which
// is known only after the traversal. Both calls write the same number of bytes. Storing operator
// names in a graph with output dtypes gives 0x0A | 0x10 | 0x40 = 0x5A.
void GraphDumperImpl::write_feature_header(const GraphDumpOptions& options,
                                           bool has_output_dtype) {
    uint8_t feature = 0x0A | (options.store_opr_priority << 2) | (has_output_dtype << 4) |
                      ((!options.extra_output_names.empty()) << 5) |
                      (options.store_opr_names << 6);
    uint32_t version = ff::kModelVersion;
    // neither enters the hash
    m_file->write(&feature, 1);
    m_file->write(&version, sizeof(version));
}

// Registers cn as a side effect: a new node takes the old table size as its index. A caller that
// gets true must write the locator text, since the loader adds its own entry when it reads that
// text; otherwise later indices would shift.
std::pair<size_t, bool> GraphDumperImpl::comp_node_index(CompNode cn) {
    const CompNode::Locator& loc = cn.locator_logical();
    auto ins = m_comp_nodes.emplace(LocatorKey{loc.type, loc.device, loc.stream},
                                    m_comp_nodes.size());
    return {ins.first->second, ins.second};
}

// Volatile vars get no number here and are skipped by the loader under the same flag, so both
// sides count the same vars.
bool is_volatile(VarNode* v) {
    return v->contain_flag(VarNode::Flag::VOLATILE_CONTENT);
}

// Turns a count map into (count, key) pairs. Keys are unique, so the order is total and equal
// counts give equal tables: {A: 3, B: 5, C: 3} yields B, A, C.
template <typename Key>
std::vector<std::pair<size_t, Key>> by_count(const std::map<Key, size_t>& cnt) {
    std::vector<std::pair<size_t, Key>> v;
    for (auto& kv : cnt)
        v.emplace_back(kv.second, kv.first);
    // most frequent first, ties by smaller key
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return v;
}

DumpSummary GraphDumperImpl::dump(const VarNodeArray& output_vars,
                                  const GraphDumpOptions& options) {
    reset(options);
    engine_assert(!output_vars.empty(), "output_vars in GraphDumper can not be empty");
    std::unordered_set<std::string> output_names;
    for (VarNode* i : output_vars) {
        engine_assert_expr("!i.node()->contain_flag(VarNode::Flag::VOLATILE_CONTENT)",
                           !is_volatile(i), "can not dump var with VOLATILE_CONTENT flag: %s",
                           i->cname());
        bool first = m_output_vars.insert(i).second;
        if (m_config.var_name_level >= 1 && first) {
            bool name_ins = output_names.insert(i->cname()).second;
            engine_assert(name_ins, "duplicated output var name: %s", i->cname());
        }
    }
    for (auto& e : m_config.extra_output_names)
        // the loader resolves these through the outputs only
        if (!m_output_vars.count(e.second))
            engine_throw("extra output name %s names a var that is not a dumped output",
                         e.first.c_str());

    size_t start = m_file->tell();
    write(ff::kModelMagic, sizeof(ff::kModelMagic));
    size_t feature_pos = m_file->tell();
    write_feature_header(m_config, false);
    // Room for the graph hash and the shared tensor count. The zeros enter the hash, so the real
    // values, filled in at the end, are not part of what was hashed.
    uint64_t zeros[2] = {0, 0};
    write(zeros, sizeof(zeros));

    std::map<uint64_t, size_t> id_count;
    std::map<uint32_t, size_t> dtype_count;
    size_t nr_var = 0;
    // Runs for the operators the outputs depend on, inputs before users, so a var has its number
    // before another operator refers to it. An operator without a dumper stops the dump here,
    // before any operator record is written.
    OprDepTraversal trav(nullptr, [&](OperatorNodeBase* opr) {
        const OprRegistry* reg = OprRegistry::find_by_type(opr->dyn_typeinfo());
        if (!reg || !reg->dumper) {
            EngineError err(ssprintf("registry not found for operator %s; please contract the "
                                     "authors to add serialization support for it",
                                     opr->dyn_typeinfo()->name));
            gopt::attach_opr_to_error(opr, err);
            throw_engine_error(err);
        }
        ++id_count[reg->persist_type_id];
        m_oprs_to_dump.emplace_back(opr, reg);
        for (VarNode* o : opr->output())
            if (!is_volatile(o))
                m_var2id[o] = nr_var++;
        if (opr->input().empty())
            for (VarNode* o : opr->output())
                if (o->dtype().valid() && !o->dtype().has_param())
                    ++dtype_count[static_cast<uint32_t>(o->dtype().enumv())];
    });
    for (VarNode* v : output_vars)
        trav.add(v);

    auto ids = by_count(id_count);
    // The table holds at most six ids and a zero ends a shorter one: two types give id, id, 0,
    // which is 24 bytes, while six types give 48 bytes and no zero.
    if (ids.size() < 6)
        ids.emplace_back(0, 0);
    for (size_t i = 0; i < std::min<size_t>(6, ids.size()); ++i) {
        uint64_t id = ids[i].second;
        write(&id, sizeof(id));
        if (id)
            m_id2idx[id] = i;
    }
    size_t next_id_index = m_id2idx.size();

    auto dtypes = by_count(dtype_count);
    while (dtypes.size() < 7)
        dtypes.emplace_back(0, 8);
    for (size_t i = 0; i < 7; ++i) {
        uint32_t typev = dtypes[i].second;
        engine_assert(typev < 256);
        write_u8(static_cast<uint8_t>(typev));
        if (dtypes[i].first)
            m_dtype2id[typev] = i;
    }

    // Only the operator indices go here, in front of the records; the dtype itself is written
    // inside the operator's record. Without such an operator nothing is written, and the feature
    // byte tells the loader so.
    std::vector<size_t> dtype_oprs;
    for (size_t i = 0; i < m_oprs_to_dump.size(); ++i)
        if (m_oprs_to_dump[i].first->config().output_dtype().valid())
            dtype_oprs.push_back(i);
    bool has_output_dtype = !dtype_oprs.empty();
    if (has_output_dtype) {
        write_varint(dtype_oprs.size());
        for (size_t i : dtype_oprs)
            write_varint(i);
    }

    write_varint(m_oprs_to_dump.size());
    for (size_t i = 0; i < m_oprs_to_dump.size(); ++i) {
        ++m_summary.nr_opr;
        write_opr(m_oprs_to_dump[i].first, m_oprs_to_dump[i].second, i, m_id2idx, next_id_index);
    }

    write_varint(output_vars.size());
    for (VarNode* v : output_vars) {
        write_varint(m_var2id.at(v));
        write_varint(v->id());
    }
    if (!m_config.extra_output_names.empty()) {
        write_varint(m_config.extra_output_names.size());
        for (auto& e : m_config.extra_output_names) {
            write_bytes(write_varstring(e.first));
            write_varint(e.second->id());
        }
    }

    size_t end = m_file->tell();
    m_file->seek(feature_pos);
    write_feature_header(m_config, has_output_dtype);
    uint64_t hash = m_hash.digest();
    // The loader takes a zero hash as the sign of a dump that did not finish and also as "nothing
    // loaded yet", so a digest of zero is stored as 1.
    if (!hash)
        hash = 1;
    m_file->write(&hash, sizeof(hash));
    m_file->write(&m_nr_shared_tensor, sizeof(m_nr_shared_tensor));
    m_file->seek(end);

    m_summary.graph_hash = hash;
    m_summary.total_bytes = end - start;
    for (size_t i = 0; i < output_vars.size(); ++i)
        m_summary.output_names.push_back(m_config.var_name_level > 0
                                                 ? std::string(output_vars[i]->cname())
                                                 : ssprintf("unnamed%zu", i));
    std::sort(m_summary.input_names.begin(), m_summary.input_names.end());
    engine_assert(m_summary.nr_opr == m_oprs_to_dump.size());
    return m_summary;
}

// Writes one record; load_operator() reads the fields in the same order, so a change here needs
// the same change there. Inputs are stored as distances back from the number of this operator's
// first output: with five vars written so far, input var 3 becomes 5 - 3 = 2.
void GraphDumperImpl::write_opr(OperatorNodeBase* opr, const OprRegistry* reg, size_t,
                                const std::unordered_map<uint64_t, size_t>& id_index,
                                size_t& next_id_index) {
    m_cur_opr = opr;
    std::vector<uint64_t> distances;
    for (VarNode* inp : opr->input()) {
        size_t id = m_var2id.at(inp);
        engine_assert(id <= m_cur_opr_base_output_id);
        distances.push_back(m_cur_opr_base_output_id - id);
    }
    uint64_t pid = reg->persist_type_id;
    uint8_t type_code;
    size_t type_index = 0;
    auto it = id_index.find(pid);
    // First use of a type outside the six-entry table: its 8-byte id goes inline and takes the
    // next index. The seventh type thus gets index 6, and its second operator is written as code 6
    // plus the varint 6.
    if (it == id_index.end()) {
        type_code = 7;
        m_id2idx[pid] = next_id_index++;
    } else {
        type_index = it->second;
        type_code = type_index < 6 ? static_cast<uint8_t>(type_index) : 6;
    }
    const auto& cns = opr->config().comp_node();
    bool write_names = m_config.var_name_level > 1;
    // One header bit covers all outputs of the operator, so at level 1 a single dumped output
    // causes the names of its non-volatile siblings to be written too.
    if (m_config.var_name_level == 1)
        for (VarNode* o : opr->output())
            write_names |= m_output_vars.count(o) > 0;
    size_t nr_input = distances.size();
    // Bits 0 to 2 hold the type code, bit 3 tells of a comp node field, bit 4 of output names, and
    // bits 5 to 7 hold the input count, where 7 means a varint follows. Type index 2 with a comp
    // node, no names and three inputs gives 2 | 8 | 0x60 = 0x6A.
    uint8_t header = type_code | (!cns.empty() << 3) | (write_names << 4) |
                     ((nr_input <= 6 ? nr_input : 7) << 5);
    write_u8(header);
    if (type_code == 7)
        write(&pid, sizeof(pid));
    else if (type_code == 6)
        write_varint(type_index);
    if (nr_input > 6)
        write_varint(nr_input);
    for (uint64_t d : distances)
        write_varint(d);
    // The two low bits of the byte select the form: 0 for a new locator text, 2 for a table index,
    // 1 for a count of texts. Index 5 is written as 2 | 5 << 2 = 22; the other six bits are what
    // limits index and count. The nodes of a list are not registered in the table, and the loader
    // does not add them either.
    if (cns.size() == 1) {
        auto id = comp_node_index(cns[0]);
        if (id.second) {
            write_u8(0);
            write_bytes(write_varstring(locator_text(cns[0])));
        } else {
            engine_assert_expr("id.first < ((1 << 6) - 1)", id.first < ((1 << 6) - 1));
            write_u8(static_cast<uint8_t>(2 | id.first << 2));
        }
    } else if (cns.size() > 1) {
        engine_assert_expr("cn.size() < ((1 << 6) - 1)", cns.size() < ((1 << 6) - 1));
        write_u8(static_cast<uint8_t>(1 | cns.size() << 2));
        for (CompNode cn : cns)
            write_bytes(write_varstring(locator_text(cn)));
    }
    if (opr->config().output_dtype().valid())
        write_bytes(write_dtype_record(opr->config().output_dtype()));
    if (m_config.store_opr_names)
        write_bytes(write_varstring(opr->name()));
    reg->dumper(*this, *opr);
    size_t nr_numbered = 0;
    for (VarNode* o : opr->output()) {
        if (is_volatile(o))
            continue;
        ++nr_numbered;
        if (write_names)
            write_bytes(write_varstring(o->cname()));
    }
    if (m_config.store_opr_priority) {
        int32_t prio = opr->node_prop().priority();
        write(&prio, sizeof(prio));
    }
    // Gives the loader a known byte to check, which exposes a registered loader that consumed more
    // or fewer bytes than its dumper wrote.
    write_u8(ff::kOprEndByte);
    m_cur_opr = nullptr;
    m_cur_opr_base_output_id += nr_numbered;
}

void GraphDumperImpl::dump_tensor(const std::string& name_in, const HostTensor& tensor,
                                  TensorDumpMethod method) {
    engine_assert(m_cur_opr);
    std::string name = name_in;
    if (method == TensorDumpMethod::ANONYMOUS_VALUE)
        engine_assert(name.empty());
    else
        engine_assert(!name.empty());
    if (method == TensorDumpMethod::VALUE_SHARED) {
        // Counted even when the name is dropped, because the loader matches shared tensors by
        // their position and compares this total with the records it met.
        ++m_nr_shared_tensor;
        if (m_config.shared_value_names) {
            engine_assert_expr("m_used_param_names.insert(meta.name).second",
                               m_used_param_names.insert(name).second,
                               "duplicated VALUE_SHARED tensor name: %s", name.c_str());
            m_summary.shared_names.push_back(name);
        } else {
            name.clear();
        }
    }
    const dnn::TensorLayout& layout = tensor.layout();
    engine_assert_expr("this->layout.format.is_default() && (!this->layout.ndim || "
                       "this->layout.is_physical_contiguous())",
                       layout.format.is_default() &&
                               (!layout.ndim || layout.is_physical_contiguous()),
                       "attempt to write non-contiguous tensor: layout=%s",
                       layout.to_string().c_str());
    // the loader refuses records without dimensions, so they are not written
    engine_assert_expr("layout.ndim", layout.ndim, "can not dump a tensor without shape: %s",
                       name_in.c_str());
    bool has_value = method != TensorDumpMethod::INPUT_NO_VALUE;
    auto cn_id = comp_node_index(tensor.comp_node());
    bool cn_first = cn_id.first == 0 && !cn_id.second;
    size_t ndim_code = layout.ndim == 1 ? 0 : layout.ndim == 2 ? 1 : layout.ndim == 4 ? 2 : 3;
    uint32_t ev = static_cast<uint32_t>(layout.dtype.enumv());
    auto dt = layout.dtype.has_param() ? m_dtype2id.end() : m_dtype2id.find(ev);
    size_t dtype_code = dt == m_dtype2id.end() ? 7 : dt->second;
    // Bit 0 marks a name, bit 1 a value, bit 2 comp node entry 0, bits 3 and 4 hold the ndim code,
    // bits 5 to 7 the dtype code. A named four-dimensional tensor with a value, on comp node entry
    // 0 and with dtype slot 0, gives 1 | 2 | 4 | 16 = 0x17.
    uint8_t flags = static_cast<uint8_t>((!name.empty()) | (has_value << 1) | (cn_first << 2) |
                                         (ndim_code << 3) | (dtype_code << 5));
    write_u8(flags);
    if (!name.empty())
        write_bytes(write_varstring(name));
    // The loader tells text from index by one byte: below 0x80 it is the text length, otherwise
    // 0x80 plus the table index. The two asserts keep these ranges apart.
    if (!cn_first) {
        if (cn_id.second) {
            std::string id = locator_text(tensor.comp_node());
            engine_assert(id.size() < 0x80, "comp node ID too long");
            write_bytes(write_varstring(id));
        } else {
            engine_assert_expr("comp_node_id.first < 0x80", cn_id.first < 0x80,
                               "too many comp nodes");
            write_u8(static_cast<uint8_t>(0x80 | cn_id.first));
        }
    }
    if (ndim_code == 3)
        write_varint(layout.ndim);
    if (dtype_code == 7)
        write_bytes(write_dtype_record(layout.dtype));
    for (size_t i = 0; i < layout.ndim; ++i)
        write_varint(layout.shape[i]);
    // The loader files tensors under their names, where the second of two equal names would
    // replace the first, so input names have to be unique.
    if (method == TensorDumpMethod::INPUT_NO_VALUE ||
        method == TensorDumpMethod::INPUT_WITH_VALUE) {
        engine_assert_expr("!meta.name.empty()", !name.empty(), "empty input tensor name");
        engine_assert_expr("m_used_input_names.insert(meta.name).second",
                           m_used_input_names.insert(name).second,
                           "duplicated input tensor name: %s", name.c_str());
        m_summary.input_names.push_back(name);
    }
    if (!has_value)
        return;
    engine_assert(tensor.layout().is_physical_contiguous(), "non-contiguous tensor: name=%s layout=%s",
                  name.c_str(), layout.to_string().c_str());
    size_t bytes = layout.span().dist_byte();
    // a host tensor with a shape but no memory, as a loaded input without
    // value is
    if (tensor.storage().size() < bytes)
        engine_throw("can not dump the value of tensor %s: it holds %zu of its %zu bytes",
                     name_in.c_str(), tensor.storage().size(), bytes);
    if (layout.dtype == dnn::dtype::Float32()) {
        const float* p = tensor.ptr<float>();
        for (size_t i = 0, n = layout.total_nr_elems(); i < n; ++i)
            if (!std::isfinite(p[i])) {
                engine_log_warn("invalid tensor value in %s: %g", name.c_str(), p[i]);
                break;
            }
    }
    // Values bypass write(), so two graphs that differ only in these bytes get the same graph
    // hash. The difference of positions counts what a value_writer really wrote, which need not
    // equal the tensor's size.
    size_t before = m_file->tell();
    if (m_config.value_writer)
        m_config.value_writer(*m_file, *m_cur_opr, tensor);
    else if (bytes)
        m_file->write(tensor.raw_ptr(), bytes);
    m_summary.value_bytes += m_file->tell() - before;
}

}  // namespace

std::unique_ptr<GraphDumper> GraphDumper::make(std::unique_ptr<OutputFile> file, uint32_t format) {
    if (format != 0)
        engine_throw("unsupported serialization format requested");
    return std::make_unique<GraphDumperImpl>(std::move(file));
}

}  // namespace serialization
}  // namespace engine
