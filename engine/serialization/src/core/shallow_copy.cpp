/*
 * Copies an operator onto new inputs, within its own graph or into another one. Control enters at
 * shallow_copy_opr, which finds the registry record of the operator's type, picks the target graph
 * and calls the record's copy function. Copies within one graph go through a memo held in the
 * graph's user data, so a repeated request gives back the earlier copy. copy_via_memory is a copy
 * function that works for types with a dumper and a loader: it dumps the parameters to a byte
 * buffer and loads them again with the new inputs. install_shallow_copy puts the entry point into
 * the graph code's function table.
 */
#include "serialization/shallow_copy.h"

#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "engine/utils/type_key.h"
#include "engine/utils/xxhash.h"
#include "graph/graph_opr_functions.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/optimizer.h"
#include "serialization/opr_context.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {

namespace {

/* ---------------- memory contexts of copy_via_memory ---------------- */

class OprDumpContextMemory final : public OprDumpContext {
public:
    OprDumpContextMemory() : OprDumpContext(0) {}

    void dump_tensor(const std::string&, const HostTensor&, TensorDumpMethod) override {
        engine_throw("OprDumpContextMemory does not support dump tensor");
    }
    const GraphDumpOptions& config() const override {
        engine_throw("OprDumpContextMemory has no associated config");
    }
    void write(const void* data, size_t n) override {
        size_t need;
        engine_assert_expr("size fits", !__builtin_add_overflow(m_buf.size(), n, &need));
        // Doubling keeps many small writes cheap: from an empty buffer a 4-byte write reserves 8,
        // and a following 36-byte write needs 40 and reserves 80. Past SIZE_MAX / 2 the doubling
        // itself would overflow, so the exact size is asked for.
        if (need > m_buf.capacity())
            m_buf.reserve(need <= SIZE_MAX / 2 ? need * 2 : need);
        auto* p = static_cast<const uint8_t*>(data);
        m_buf.insert(m_buf.end(), p, p + n);
    }

    const std::vector<uint8_t>& bytes() const { return m_buf; }

private:
    std::vector<uint8_t> m_buf;
};

// Borrows the bytes and does not copy them, so the vector must outlive this context and must not
// grow while it is in use.
class OprLoadContextMemory final : public OprLoadContext {
public:
    OprLoadContextMemory(ComputingGraph& graph, const std::vector<uint8_t>& bytes)
            : OprLoadContext(0, 0), m_graph(graph), m_data(bytes.data()), m_size(bytes.size()) {}

    ComputingGraph& graph() override { return m_graph; }
    // operators that hold tensors have copies of their own
    std::shared_ptr<HostTensor> load_tensor() override {
        engine_assert_expr("0", false);
        return {};
    }
    std::shared_ptr<DeviceTensor> load_shared_tensor() override {
        engine_assert_expr("0", false);
        return {};
    }
    const LoadConfig& config() const override {
        engine_throw("OprLoadContextMemory has no associated config");
    }
    void read(void* dst, size_t n) override {
        size_t end;
        // The sum is tested for overflow first, since a huge n could wrap round to a small end and
        // pass the bound. A failed check leaves m_pos where it was.
        bool ok = !__builtin_add_overflow(m_pos, n, &end) && end <= m_size;
        engine_assert_expr("end <= m_size", ok);
        // The data pointer of an empty vector may be null, and memcpy must not be given null even
        // for zero bytes.
        if (n)
            std::memcpy(dst, m_data + m_pos, n);
        m_pos = end;
    }
    std::string read_sized_buffer() override {
        // The length is a 4-byte prefix in host byte order. After it is read m_pos is at most
        // m_size, so the subtraction in the next check cannot wrap.
        uint32_t n;
        read(&n, sizeof(n));
        // checked before the string is sized
        engine_assert_expr("end <= m_size", n <= m_size - m_pos);
        std::string ret(n, '\0');
        read(&ret[0], n);
        return ret;
    }
    SharedBuffer read_shared_buffer(size_t n) override {
        engine_assert_expr("end <= m_size", n <= m_size - m_pos);
        // The result owns a copy of the bytes, so it stays valid after the dump buffer is gone. At
        // least one byte is allocated, even for n of zero.
        std::shared_ptr<uint8_t> heap(new uint8_t[n ? n : 1], std::default_delete<uint8_t[]>());
        read(heap.get(), n);
        SharedBuffer ret;
        ret.data = heap.get();
        ret.owner = heap;
        ret.size = n;
        return ret;
    }

    // Checked after the loader rather than in the destructor, which must not
    // throw.
    void check_all_read() const { engine_assert_expr("m_pos == m_size", m_pos == m_size); }

private:
    ComputingGraph& m_graph;
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

/* ---------------- the memo of same-graph copies ---------------- */

struct ShallowCopyMemo {
    // An entry holds the full key beside the result, because the table is keyed by a hash and
    // different requests may share a bucket.
    struct Entry {
        OprPlacementConfig config;
        VarNodeArray inputs;
        const OperatorNodeBase* opr;
        OperatorNodeBase* copy = nullptr;
    };
    std::unordered_map<uint64_t, std::vector<Entry>> table;

    ShallowCopyMemo() { table.max_load_factor(1.0); }

    static ShallowCopyMemo& of(ComputingGraph& graph) {
        // One memo per graph: the first call creates it in the user data, later calls find it
        // there, and it is kept with the graph.
        auto got = graph.user_data().get(type_key<ShallowCopyMemo>());
        if (got.second)
            return *static_cast<ShallowCopyMemo*>(got.first[got.second - 1]);
        return *graph.user_data().add(std::make_shared<ShallowCopyMemo>());
    }

    // Input addresses are hashed in order, so {a, b} and {b, a} normally differ. Overflow in the
    // mixing wraps and does no harm: a collision costs just one more comparison in matches.
    static uint64_t key_hash(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
        XXHash h;
        for (VarNode* v : inputs) {
            uint64_t addr = reinterpret_cast<uintptr_t>(v);
            h.update(&addr, sizeof(addr));
        }
        uint64_t h_in = h.digest();
        uint64_t c = config.hash();
        uint64_t h_op = std::hash<const void*>()(&opr);
        return ((h_in ? h_in : 1) + c * 20141203) * 20141203 + h_op;
    }

    static bool matches(const Entry& e, const OperatorNodeBase& opr, const VarNodeArray& inputs,
                        const OprPlacementConfig& config) {
        // The dynamic types of the configs are compared before is_same, so is_same is asked only
        // about two configs of one type.
        return e.opr == &opr && e.inputs == inputs &&
               e.config.dyn_typeinfo() == config.dyn_typeinfo() && e.config.is_same(config);
    }
};

const OprRegistry* registry_of(const OperatorNodeBase& opr) {
    const OprRegistry* registry = OprRegistry::find_by_type(opr.dyn_typeinfo());
    engine_assert_expr("registry", registry, "could not find OprReceiver to copy opr %s{%s}",
                       opr.cname(), opr.dyn_typeinfo()->name);
    return registry;
}

// Fills in just what the copy lacks: a source operator or a nonzero priority already set on ret is
// kept. The test against ret stops a node from being recorded as its own source, which can happen
// when the copy is the source itself.
void inherit(const OperatorNodeBase& opr_, OperatorNodeBase* ret) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_);
    NodeProp& prop = ret->node_prop();
    if (!prop.src_opr()) {
        OperatorNodeBase* src = opr.source_opr();
        if (src != ret)
            prop.set_src_opr(ret, src);
    }
    if (!prop.priority())
        prop.priority(opr.node_prop().priority());
}

void check_result(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                  OperatorNodeBase* ret) {
    engine_assert(ret, "shallow copy of opr %s{%s} gave no operator", opr.cname(),
                  opr.dyn_typeinfo()->name);
    // A copy function may return opr itself, but only for unchanged inputs. If opr reads {a} and
    // the request was for {b}, getting opr back would silently ignore b.
    bool ok = opr.usable_output().size() == ret->usable_output().size() &&
              (&opr != ret || opr.input() == inputs);
    if (ok)
        return;
    // the optimizer's rule, asked only while its option is on
    bool exempt = opr.owner_graph()->options().rewrite_level &&
                  gopt::has_inplace_basic_arith_opt(opr);
    engine_assert_expr("gopt::has_inplace_basic_arith_opt(opr) || (( opr.usable_output().size() "
                       "== ret->usable_output().size()) && ( (&opr != ret) || opr.input() == "
                       "inputs))",
                       exempt, "bad opr copy: src=%s{%s} dst=%s{%s}", opr.cname(),
                       opr.dyn_typeinfo()->name, ret->cname(), ret->dyn_typeinfo()->name);
}

// A memo hit inserts nothing, so the graph is told about the operator again here. Graphs that are
// not a ComputingGraphImpl are left alone.
void finish_again(ComputingGraph& graph, OperatorNodeBase* opr) {
    if (auto* impl = dynamic_cast<ComputingGraphImpl*>(&graph))
        impl->finish_opr_insertion(opr, false);
}

}  // namespace

// The graph named by env wins, then that of the first input, then that of opr. An operator without
// inputs is therefore copied into its own graph unless env names another. When env names a graph,
// the first input must belong to it.
ComputingGraph* copy_target_graph(const ShallowCopyEnv& env, const OperatorNodeBase& opr,
                                  const VarNodeArray& inputs) {
    if (ComputingGraph* g = env.owner_graph()) {
        if (!inputs.empty())
            engine_assert_expr("m_owner_graph == inputs[0]->owner_graph()",
                               g == inputs[0]->owner_graph());
        return g;
    }
    if (!inputs.empty())
        return inputs[0]->owner_graph();
    return opr.owner_graph();
}

OperatorNodeBase* shallow_copy_opr(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config, const ShallowCopyEnv& env) {
    const OprRegistry* registry = registry_of(opr);
    engine_assert_expr("inputs.size() == opr.input().size()",
                       inputs.size() == opr.input().size());
    engine_assert(registry->shallow_copy, "operator %s{%s} has no shallow copy", opr.cname(),
                  opr.dyn_typeinfo()->name);
    ComputingGraph* graph = copy_target_graph(env, opr, inputs);
    OperatorNodeBase* ret;
    // Copies into another graph bypass the memo: each request runs the copy function and then
    // inherit.
    if (graph != opr.owner_graph()) {
        ret = registry->shallow_copy(env, opr, inputs, config);
        engine_assert(ret);
        inherit(opr, ret);
    } else {
        ShallowCopyMemo& memo = ShallowCopyMemo::of(*graph);
        uint64_t hash = ShallowCopyMemo::key_hash(opr, inputs, config);
        std::vector<ShallowCopyMemo::Entry>& bucket = memo.table[hash];
        ShallowCopyMemo::Entry* found = nullptr;
        for (auto& e : bucket)
            if (ShallowCopyMemo::matches(e, opr, inputs, config))
                found = &e;
        if (found) {
            ret = found->copy;
            finish_again(*graph, ret);
        } else {
            // The copy function may return a node that was already in the graph. Comparing the
            // operator count before and after tells whether something was inserted.
            size_t nr_before = graph->nr_oprs();
            ret = registry->shallow_copy(env, opr, inputs, config);
            engine_assert(ret);
            // an operator that already existed keeps what it has
            if (graph->nr_oprs() != nr_before)
                inherit(opr, ret);
            // the bucket may have moved while the copy made copies of its own
            memo.table[hash].push_back({config, inputs, &opr, ret});
        }
    }
    check_result(opr, inputs, ret);
    return ret;
}

OperatorNodeBase* copy_via_memory(const ShallowCopyEnv& env, const OperatorNodeBase& opr,
                                  const VarNodeArray& inputs, const OprPlacementConfig& config) {
    const OprRegistry* registry = OprRegistry::find_by_type(opr.dyn_typeinfo());
    engine_assert_expr("registry && registry->dumper && registry->loader",
                       registry && registry->dumper && registry->loader,
                       "can not shallow_copy operator %s{%s}: no dumper/loader registered",
                       opr.cname(), opr.dyn_typeinfo()->name);
    // Declared before load_ctx, which points into its bytes, and so destroyed after it.
    OprDumpContextMemory dump_ctx;
    registry->dumper(dump_ctx, const_cast<OperatorNodeBase&>(opr));
    OprLoadContextMemory load_ctx(*copy_target_graph(env, opr, inputs), dump_ctx.bytes());
    OperatorNodeBase* ret = registry->loader(load_ctx, inputs, config);
    // Bytes left over mean that the dumper and the loader disagree about the record, so the copy
    // could have wrong parameters.
    load_ctx.check_all_read();
    return ret;
}

void install_shallow_copy() {
    // Starts from the current table and changes one entry, so functions registered earlier by
    // others stay in place.
    GraphOprFunctions f = graph_opr_functions();
    f.shallow_copy = [](OperatorNodeBase& opr, const VarNodeArray& inputs,
                        const OprPlacementConfig& config) {
        return shallow_copy_opr(opr, inputs, config);
    };
    register_graph_opr_functions(f);
}

}  // namespace serialization
}  // namespace engine
