// The loop family's registry records, through the loop's own serialization
// interface: its contexts over ours, its nested models through our graph
// dumper and loader, its records into our registry.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/error.h"
#include "opr/loop_serialization.h"
#include "registration.h"
#include "serialization/graph_dumper.h"
#include "serialization/graph_loader.h"
#include "serialization/opr_context.h"
#include "serialization/shallow_copy.h"

namespace engine {
namespace serialization {

namespace {

// The id given with the Loop's own shallow copy; never stored, since the
// Loop record exists by then.
constexpr uint64_t kLoopShallowCopyId = 0x921169ba528c75aaULL;

// Lets the loop's dumpers write through our context. It borrows that context by reference, so it
// must not outlive the dumper call for which wrap_dumper builds it on the stack.
class LoopDumpContextImpl final : public opr::LoopDumpContext {
public:
    explicit LoopDumpContextImpl(OprDumpContext& ctx) : m_ctx(ctx) {}

    int format() const override { return static_cast<int>(m_ctx.format()); }
    bool param_tag_enabled() const override { return m_ctx.param_tag_enabled(); }
    // built on first use: a dumper that never asks works in any context
    opr::LoopDumpOptions& config() override {
        if (!m_options) {
            const GraphDumpOptions& o = m_ctx.config();
            m_options = std::make_unique<opr::LoopDumpOptions>();
            m_options->var_name_level = o.var_name_level;
            m_options->user_data_store = o.user_data_store;
            // The whole options object travels along in rest, because the loop's own options name
            // two of its fields and dump_nested needs the others back. dump_nested casts rest
            // without a check, so it must hold a GraphDumpOptions.
            m_options->rest = std::make_shared<GraphDumpOptions>(o);
        }
        return *m_options;
    }
    void write(const void* data, size_t size) override { m_ctx.write(data, size); }
    void write_sized_buffer(const std::string& bytes) override {
        m_ctx.write_sized_buffer(bytes.data(), bytes.size());
    }
    std::string dump_nested(const VarNodeArray& vars,
                            const opr::LoopDumpOptions& options) override {
        GraphDumpOptions opt;
        // Without rest the nested dump starts from default options. The two named fields are
        // assigned after the copy, so changes the loop made through config() win over the values
        // saved in rest.
        if (options.rest)
            opt = *static_cast<const GraphDumpOptions*>(options.rest.get());
        opt.var_name_level = options.var_name_level;
        opt.user_data_store = options.user_data_store;
        // they name vars of the outer graph
        opt.extra_output_names.clear();
        // The nested graph is a dump of its own, collected in memory. buf is declared before the
        // dumper, whose output file points to it, so that it is destroyed after the dumper.
        std::vector<uint8_t> buf;
        auto dumper = GraphDumper::make(std::make_unique<VectorOutputFile>(&buf), 0);
        dumper->dump(vars, opt);
        return std::string(buf.begin(), buf.end());
    }

private:
    OprDumpContext& m_ctx;
    std::unique_ptr<opr::LoopDumpOptions> m_options;
};

class LoopLoadContextImpl final : public opr::LoopLoadContext {
public:
    explicit LoopLoadContextImpl(OprLoadContext& ctx) : m_ctx(ctx) {}

    int format() const override { return static_cast<int>(m_ctx.format()); }
    bool param_tag_enabled() const override { return m_ctx.param_tag_enabled(); }
    opr::LoopLoadConfig& config() override {
        // Built once and then reused, so changes the loop makes through the returned reference
        // last for later calls on this context.
        if (!m_config) {
            const LoadConfig& c = m_ctx.config();
            m_config = std::make_unique<opr::LoopLoadConfig>();
            m_config->target_graph = &m_ctx.graph();
            m_config->user_data_store = c.user_data_store;
            m_config->rest = std::make_shared<LoadConfig>(c);
        }
        return *m_config;
    }
    void read(void* dest, size_t size) override { m_ctx.read(dest, size); }
    std::string read_sized_buffer() override { return m_ctx.read_sized_buffer(); }
    std::shared_ptr<std::string> read_sized_shared_buffer() override {
        SharedBuffer buf = m_ctx.read_sized_shared_buffer();
        auto* p = static_cast<const char*>(buf.data);
        // The bytes are copied into a string of their own, the form the loop interface asks for,
        // so the result no longer depends on buf.
        return std::make_shared<std::string>(p, p + buf.size);
    }
    opr::LoopNestedLoadResult load_nested(std::shared_ptr<std::string> bytes,
                                          const opr::LoopLoadConfig& config) override {
        engine_assert(bytes && config.target_graph);
        LoadConfig lc;
        if (config.rest)
            lc = *static_cast<const LoadConfig*>(config.rest.get());
        // The loop's config holds a plain pointer, so the graph must already be owned by a shared
        // pointer for this to work. Assigning after rest is copied makes the nested vars land in
        // the graph the loop named, not the one saved in rest.
        lc.target_graph = config.target_graph->shared_from_this();
        lc.user_data_store = config.user_data_store;
        auto file = std::make_unique<InputFileMemory>(bytes->data(), bytes->size());
        auto loader = GraphLoader::make(std::move(file));
        auto result = std::make_shared<LoadResult>(loader->load(lc, true));
        opr::LoopNestedLoadResult ret;
        for (auto& kv : result->outputs_by_id)
            ret.output_var_map_id[static_cast<size_t>(kv.first)] = kv.second;
        // the bytes back the loaded values of a memory file
        struct Keep {
            // Members are destroyed in reverse order, so result goes first and the bytes its
            // values may point into go last. Swapping the two would free the bytes too early.
            std::shared_ptr<std::string> bytes;
            std::shared_ptr<LoadResult> result;
        };
        ret.keep = std::make_shared<Keep>(Keep{std::move(bytes), std::move(result)});
        return ret;
    }

private:
    OprLoadContext& m_ctx;
    std::unique_ptr<opr::LoopLoadConfig> m_config;
};

// A null fn gives an empty function rather than a lambda that would call it, so the absence stays
// visible to whoever tests the record. The context is made anew for each call, so cached options
// do not pass from one operator to the next.
OprRegistry::Dumper wrap_dumper(opr::LoopOprDumper fn) {
    if (!fn)
        return {};
    return [fn](OprDumpContext& ctx, OperatorNodeBase& opr) {
        LoopDumpContextImpl loop_ctx(ctx);
        fn(loop_ctx, opr);
    };
}

OprRegistry::Loader wrap_loader(opr::LoopOprLoader fn) {
    if (!fn)
        return {};
    return [fn](OprLoadContext& ctx, const VarNodeArray& inputs,
                const OprPlacementConfig& config) {
        LoopLoadContextImpl loop_ctx(ctx);
        return fn(loop_ctx, inputs, config);
    };
}

// Needs no null test like the other two wrappers, since commit() skips slots without a shallow
// copy. The environment is not passed on because the loop's function takes none.
OprRegistry::ShallowCopy wrap_copy(opr::LoopOprShallowCopy fn) {
    return [fn](const ShallowCopyEnv&, const OperatorNodeBase& opr, const VarNodeArray& inputs,
                const OprPlacementConfig& config) { return fn(opr, inputs, config); };
}

// Collects what the loop family registers; commit() hands it to the
// registry in the order of the main sequence: typed records first, then
// the shallow copies attached to them.
class RegistrySink final : public opr::LoopRegistrySink {
public:
    // Pending slots are searched before the registry, so a second call for a type returns the same
    // record, with whatever the first caller set in it. Null means the type is known in neither
    // place.
    opr::LoopOprRecord* find(const TypeInfo* type) override {
        for (Slot& s : m_slots)
            if (s.rec.type == type)
                return &s.rec;
        const OprRegistry* r = OprRegistry::find_by_type(type);
        if (!r)
            return nullptr;
        // a record made elsewhere: only its shallow copy can be set here
        opr::LoopOprRecord proxy;
        proxy.type = type;
        // commit() registers the shallow copy under this id, so the proxy needs it even though its
        // typed record is not added again.
        proxy.persist_type_id = r->persist_type_id;
        proxy.unversioned_type_id = r->unversioned_type_id;
        m_slots.push_back({proxy, true});
        return &m_slots.back().rec;
    }
    void add(const opr::LoopOprRecord& record) override {
        engine_assert(record.type, "loop record without a type");
        m_slots.push_back({record, false});
    }

    void commit() {
        for (Slot& s : m_slots)
            if (!s.existing && (s.rec.dumper || s.rec.loader))
                add_typed(s.rec.type, s.rec.persist_type_id, s.rec.unversioned_type_id,
                          wrap_dumper(s.rec.dumper), wrap_loader(s.rec.loader));
        for (Slot& s : m_slots) {
            if (!s.rec.shallow_copy)
                continue;
            uint64_t id = s.rec.type == opr::Loop::typeinfo() ? kLoopShallowCopyId
                                                               : s.rec.persist_type_id;
            register_shallow_copy(s.rec.type, id, wrap_copy(s.rec.shallow_copy));
        }
        // The sink is used for a second round, and slots left over would be registered twice.
        // Pointers handed out by find() are invalid from here on.
        m_slots.clear();
    }

private:
    struct Slot {
        opr::LoopOprRecord rec;
        bool existing;
    };
    std::deque<Slot> m_slots;  // stable addresses for find()
};

}  // namespace

// The first commit must come before the shallow-copy round: the sink is empty by then, so find()
// can reach the loop types through the registry alone. The hook set last copies operators of a
// loop body into the graph it is given.
void register_steps_160_162() {
    RegistrySink sink;
    opr::register_loop_serialization(sink);
    sink.commit();  // steps 160 and 161
    opr::register_loop_shallow_copy(sink);
    sink.commit();  // step 162
    opr::set_body_opr_shallow_copy([](const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config, ComputingGraph& graph) {
        return shallow_copy_opr(opr, inputs, config, ShallowCopyEnv(&graph));
    });
}

}  // namespace serialization
}  // namespace engine
