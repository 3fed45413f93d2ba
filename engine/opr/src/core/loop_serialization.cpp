/*
 * Dumps a Loop node with its body, loads it back, and copies it into a new body graph. Dumping
 * turns the body into a nested model; two tables and a fixed-size record then name, by var id, the
 * outputs, the assignments and the loop condition. The InputMaker and CounterProvider handlers run
 * on body nodes and find their enclosing loop through an entry in the shared user data store, so
 * that entry must be pushed before the nested dump or load and popped after it. Copying skips
 * serialization and goes node by node with a var map.
 */
#include "opr/loop_serialization.h"

#include <cstring>

#include "engine/utils/type_key.h"
#include "opr/internal/scaffold.h"
#include "opr/loop_grad.h"
#include "opr/loop_impl.h"

namespace engine {
namespace opr {

namespace {

// Written ahead of a parameter record when the context enables tags, and compared on load. The
// values are part of the stored format: changing one makes existing tagged dumps fail the
// assertion.
constexpr uint32_t kLoopParamTag = 6;
constexpr uint32_t kInputMakerParamTag = 7;

// Appends eight bytes, lowest first, whatever the host byte order: 0x0102 becomes 02 01 and six
// zeros.
void put_u64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_u64(const char* p) {
    uint64_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one. The uint8_t
    // cast keeps a negative char from being sign-extended over the bits already gathered.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}
uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}
void write_u32(LoopDumpContext& ctx, uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
    ctx.write(b, 4);
}

// Returns the entry of type T added last. When loops are nested, the store holds one entry per
// open loop and the last belongs to the innermost, whose body is being handled. A missing store
// leaves the count at zero and fails the assertion.
template <typename T>
T* latest_user_data(const std::shared_ptr<UserDataSlots>& store) {
    std::pair<void* const*, size_t> ret{nullptr, 0};
    if (store)
        ret = store->get(type_key<T>());
    engine_assert_expr("ret.second", ret.second);
    return static_cast<T*>(ret.first[ret.second - 1]);
}

// Turns an id recorded at dump time into the loaded var. Only outputs of the nested model can be
// found, so dump must list every var whose id it stores.
VarNode* var_by_id(const LoopNestedLoadResult& res, uint64_t id) {
    auto it = res.output_var_map_id.find(static_cast<size_t>(id));
    if (it == res.output_var_map_id.end())
        engine_throw("loop: var id %zu is not an output of the nested model",
                     static_cast<size_t>(id));
    return it->second;
}

// Copies body nodes of types other than Loop. Null until set_body_opr_shallow_copy installs a
// function; a later call replaces the earlier one.
BodyOprShallowCopy g_body_copy = nullptr;

// The two graph inputs are replaced, while dest() and accum_state() are not inputs and have to be
// carried over from the source node.
OperatorNodeBase* copy_dev_tensor_update(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                         const OprPlacementConfig& config) {
    auto& src = const_cast<OperatorNodeBase&>(opr).cast_final_safe<DevTensorUpdate>();
    engine_assert_expr("inputs.size() == 2", inputs.size() == 2);
    return DevTensorUpdate::make(inputs[0], inputs[1], src.dest(), src.accum_state(), config)
            ->owner_opr();
}

}  // namespace

void set_body_opr_shallow_copy(BodyOprShallowCopy copy) {
    g_body_copy = copy;
}

OperatorNodeBase* shallow_copy_body_opr(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                        const OprPlacementConfig& config, ComputingGraph& graph) {
    // Loops are handled here, so a loop inside a loop is copied without consulting the hook.
    if (opr.same_type<Loop>())
        return Loop::shallow_copy(opr, inputs, config);
    // raise_opr_not_built must not return, since the call below goes through the pointer.
    if (!g_body_copy)
        raise_opr_not_built("shallow_copy_opr");
    return g_body_copy(opr, inputs, config, graph);
}

/* ---------------- Loop dump and load ---------------- */

void Loop::dump(LoopDumpContext& ctx, const OperatorNodeBase& opr_) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<Loop>();
    auto& desc = static_cast<LoopFwdDesc&>(opr.desc());
    // Being a copy, the level and store set below reach the nested dump without changing the
    // caller's options. A store that was already present is still shared, hence the pop further
    // down.
    LoopDumpOptions options = ctx.config();
    if (options.var_name_level == 1)
        options.var_name_level = 0;
    if (!options.user_data_store)
        options.user_data_store = std::make_shared<UserDataSlots>();
    // Maps each outer input var to its position, which dump_input_maker writes in place of the
    // var. A var that is passed twice gets its last position, which still names the same var.
    auto entry = std::make_shared<LoopDumpUserData>();
    for (size_t i = 0; i < opr.input().size(); ++i)
        entry->input2idx[opr.input(i)] = i;
    options.user_data_store->add(std::shared_ptr<LoopDumpUserData>(entry));
    // Removes the entry on every exit, including a throw from the nested dump. If it stayed, input
    // makers of an enclosing loop would be looked up in this loop's table.
    struct Pop {
        std::shared_ptr<UserDataSlots> store;
        ~Pop() { store->pop(type_key<LoopDumpUserData>()); }
    } pop{options.user_data_store};

    // Load resolves ids only among these vars, so whatever goes into a table or the record must
    // also be pushed here. This also brings in assigned values and a condition that no loop output
    // depends on.
    VarNodeArray vars;
    // The tables carry no row count. An output row takes 9 bytes, id then mode, and an assignment
    // row 16, two ids, so three outputs give 27 bytes.
    std::string out_table, assign_table;
    for (LoopOutputSpec* s : desc.output_calls()) {
        vars.push_back(s->m_var);
        put_u64(out_table, s->m_var->id());
        out_table.push_back(static_cast<char>(s->recorder->output_mode()));
    }
    for (InputMaker* im : desc.input_makers()) {
        if (!im->param().has_assign)
            continue;
        engine_assert_expr("m_assignor_var", im->assignor_var(),
                           "assignment value not set for %s (orig: %s)", im->cname(),
                           dump_var_info(im->orig_var()).c_str());
        vars.push_back(im->output(0));
        vars.push_back(im->assignor_var());
        put_u64(assign_table, im->output(0)->id());
        put_u64(assign_table, im->assignor_var()->id());
    }
    VarNode* cond = desc.cond_manager().var();
    vars.push_back(cond);
    std::string nested = ctx.dump_nested(vars, options);
    // Load reads the buffers in this same order, ahead of the parameter record.
    ctx.write_sized_buffer(out_table);
    ctx.write_sized_buffer(assign_table);
    ctx.write_sized_buffer(nested);
    if (ctx.format() == 0) {
        if (ctx.param_tag_enabled())
            write_u32(ctx, kLoopParamTag);
        // Bytes 0 to 3 hold swap_interval, 4 to 7 stay zero and 8 to 15 hold the condition's var
        // id. An interval of -2 is stored as FE FF FF FF.
        uint8_t rec[16] = {};
        int32_t si = opr.param().swap_interval;
        uint32_t usi;
        std::memcpy(&usi, &si, 4);
        for (int i = 0; i < 4; ++i)
            rec[i] = static_cast<uint8_t>((usi >> (8 * i)) & 0xff);
        uint64_t id = cond->id();
        for (int i = 0; i < 8; ++i)
            rec[8 + i] = static_cast<uint8_t>((id >> (8 * i)) & 0xff);
        ctx.write(rec, sizeof(rec));
    }
}

OperatorNodeBase* Loop::load(LoopLoadContext& ctx, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
    std::string out_table = ctx.read_sized_buffer();
    std::string assign_table = ctx.read_sized_buffer();
    std::shared_ptr<std::string> nested = ctx.read_sized_shared_buffer();
    engine_assert_expr("format == 0", ctx.format() == 0);
    // Room for a 4-byte tag and the 16-byte record. With a tag, body is moved past it, so the
    // offsets used below are the same in both cases.
    char rec[20];
    const char* body = rec;
    if (ctx.param_tag_enabled()) {
        ctx.read(rec, 20);
        engine_assert_expr("pack.tag == Param::TAG", get_u32(rec) == kLoopParamTag);
        body = rec + 4;
    } else {
        ctx.read(rec, 16);
    }
    Param param;
    uint32_t usi = get_u32(body);
    // Copies the bit pattern, so a negative interval comes back unchanged.
    std::memcpy(&param.swap_interval, &usi, 4);
    uint64_t cond_id = get_u64(body + 8);

    LoopLoadConfig cfg = ctx.config();
    if (!cfg.user_data_store)
        cfg.user_data_store = std::make_shared<UserDataSlots>();
    // The body has to be loaded inside this callback, because the nested load needs the
    // description and sub graph that make passes in.
    auto outs = make(
            [&](Desc& d_) {
                auto& d = static_cast<LoopDescImpl&>(d_);
                cfg.target_graph = d.sub_graph();
                // Gives the body node loaders the outer inputs and the description to build on.
                // The entry keeps a raw pointer to the description, so Pop removes it when the
                // callback ends, also on a throw.
                auto entry = std::make_shared<LoopLoadUserData>();
                entry->inputs = inputs;
                entry->desc = &d;
                cfg.user_data_store->add(std::shared_ptr<LoopLoadUserData>(entry));
                struct Pop {
                    std::shared_ptr<UserDataSlots> store;
                    ~Pop() { store->pop(type_key<LoopLoadUserData>()); }
                } pop{cfg.user_data_store};
                LoopNestedLoadResult res = ctx.load_nested(nested, cfg);
                // Outputs are added in the order they were dumped, which keeps their positions.
                // The bound reads whole rows only.
                for (size_t i = 0; i + 9 <= out_table.size(); i += 9)
                    d.add_output(var_by_id(res, get_u64(&out_table[i])),
                                 static_cast<OutputMode>(static_cast<uint8_t>(out_table[i + 8])));
                for (size_t i = 0; i + 16 <= assign_table.size(); i += 16)
                    d.assign(var_by_id(res, get_u64(&assign_table[i])),
                             var_by_id(res, get_u64(&assign_table[i + 8])));
                d.set_loop_condition(var_by_id(res, cond_id));
            },
            param, config);
    return outs.at(0)->owner_opr();
}

void dump_input_maker(LoopDumpContext& ctx, const OperatorNodeBase& opr_) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<InputMaker>();
    auto* entry = latest_user_data<LoopDumpUserData>(ctx.config().user_data_store);
    // The outer var is not part of the nested model, so its position among the loop's inputs is
    // stored instead. Loading can then bind the maker to whichever vars the new loop receives.
    auto it = entry->input2idx.find(opr.orig_var());
    engine_assert(it != entry->input2idx.end());
    if (ctx.format() != 0)
        return;
    if (ctx.param_tag_enabled())
        write_u32(ctx, kInputMakerParamTag);
    // Byte 0 is the has_assign flag and bytes 8 to 15 are the index; the rest stay zero. An
    // assigned maker on input 2 gives 01, seven zeros, 02, seven zeros.
    uint8_t rec[16] = {};
    rec[0] = opr.param().has_assign ? 1 : 0;
    uint64_t idx = it->second;
    for (int i = 0; i < 8; ++i)
        rec[8 + i] = static_cast<uint8_t>((idx >> (8 * i)) & 0xff);
    ctx.write(rec, sizeof(rec));
}

// The node's own input list is ignored, because the maker's source lies in the outer graph and is
// found through the stored index.
OperatorNodeBase* load_input_maker(LoopLoadContext& ctx, const VarNodeArray&,
                                   const OprPlacementConfig&) {
    auto* entry = latest_user_data<LoopLoadUserData>(ctx.config().user_data_store);
    char rec[20];
    const char* body = rec;
    if (ctx.param_tag_enabled()) {
        ctx.read(rec, 20);
        engine_assert_expr("pack.tag == Param::TAG", get_u32(rec) == kInputMakerParamTag);
        body = rec + 4;
    } else {
        ctx.read(rec, 16);
    }
    bool has_assign = static_cast<uint8_t>(body[0]) & 1;
    uint64_t idx = get_u64(body + 8);
    // The index is read from the dump, so it is checked against the inputs of this load before it
    // is used.
    if (idx >= entry->inputs.size())
        engine_throw("invalid vector at(): idx=%zu size=%zu", static_cast<size_t>(idx),
                     entry->inputs.size());
    return entry->desc->add_input(entry->inputs[idx], has_assign)->owner_opr();
}

// Nothing is written, not even a tag, and load_counter_provider accordingly reads nothing.
void dump_counter_provider(LoopDumpContext&, const OperatorNodeBase&) {}

OperatorNodeBase* load_counter_provider(LoopLoadContext& ctx, const VarNodeArray& inputs,
                                        const OprPlacementConfig&) {
    engine_assert(inputs.empty());
    auto* entry = latest_user_data<LoopLoadUserData>(ctx.config().user_data_store);
    // Uses the description's counter var instead of inserting a separate node.
    return entry->desc->get_counter_var()->owner_opr();
}

/* ---------------- shallow copy ---------------- */

OperatorNodeBase* Loop::shallow_copy(const OperatorNodeBase& opr_, const VarNodeArray& inputs,
                                     const OprPlacementConfig&) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<Loop>();
    // Inputs are matched by position, so both lists must have the same length.
    engine_assert_expr("inputs.size() == opr.input().size()",
                       inputs.size() == opr.input().size());
    std::unordered_map<VarNode*, size_t> input_idx;
    for (size_t i = 0; i < opr.input().size(); ++i)
        input_idx[opr.input(i)] = i;
    auto& old = static_cast<LoopFwdDesc&>(opr.desc());
    // Maps old body vars to new ones. Shared ownership is needed because the transformer
    // registered at the end still uses the map after this function returns.
    auto varmap = std::make_shared<std::unordered_map<VarNode*, VarNode*>>();
    // Fails for a var that has not been copied yet. Input makers therefore come first, and
    // visited_oprs() has to list producers before their users.
    auto mapped = [&](VarNode* v) {
        auto it = varmap->find(v);
        engine_assert(it != varmap->end());
        return it->second;
    };
    Param param;
    param.swap_interval = -5;
    LoopDescImpl* new_desc = nullptr;
    auto outs = make(
            [&](Desc& d) {
                new_desc = &static_cast<LoopDescImpl&>(d);
                // Assignments wait until the whole body is copied, because the assigned values are
                // computed by body nodes that do not exist yet at this point.
                std::vector<InputMaker*> assignable;
                for (InputMaker* im : old.input_makers()) {
                    VarNode* nv = d.add_input(inputs[input_idx.at(im->orig_var())],
                                              im->param().has_assign);
                    (*varmap)[im->output(0)] = nv;
                    if (im->param().has_assign)
                        assignable.push_back(im);
                }
                ComputingGraph& sub = *new_desc->sub_graph();
                for (OperatorNodeBase* o : old.visited_oprs()) {
                    if (o->same_type<InputMaker>())
                        continue;
                    if (o->same_type<CounterProvider>()) {
                        (*varmap)[o->output(0)] = d.get_counter_var();
                        continue;
                    }
                    VarNodeArray mi;
                    for (VarNode* i : o->input())
                        mi.push_back(mapped(i));
                    OperatorNodeBase* n = shallow_copy_body_opr(*o, mi, o->config(), sub);
                    // Equal output counts allow old and new outputs to be paired by index.
                    engine_assert_expr("new_opr->output().size() == opr->output().size()",
                                       n->output().size() == o->output().size());
                    for (size_t i = 0; i < n->output().size(); ++i)
                        (*varmap)[o->output(i)] = n->output(i);
                }
                for (LoopOutputSpec* s : old.output_calls())
                    d.add_output(mapped(s->m_var), s->recorder->output_mode());
                for (InputMaker* im : assignable)
                    d.assign(mapped(im->output(0)), mapped(im->assignor_var()));
                d.set_loop_condition(mapped(old.cond_manager().var()));
            },
            param, OprPlacementConfig());
    OperatorNodeBase* ret = outs.at(0)->owner_opr();
    engine_assert_expr("ret.output().size() == opr.output().size()",
                       ret->output().size() == opr.output().size());
    // Lets a var of the old body be translated to its counterpart in the new one. A var that was
    // not copied has no entry and raises the error.
    InterGraphVarTransformer::register_to(
            new_desc->sub_graph(), old.sub_graph(), [varmap](VarNode* v) -> VarNode* {
                auto it = varmap->find(v);
                if (it == varmap->end())
                    engine_throw("loop fwd shallow copy: can not to get copied var from unused "
                                 "src var: %s",
                                 dump_var_info(v).c_str());
                return it->second;
            });
    return ret;
}

/* ---------------- registration ---------------- */

void register_loop_serialization(LoopRegistrySink& registry) {
    registry.add({Loop::typeinfo(), loop_type_id::kLoop, loop_type_id::kLoopUnversioned,
                  &Loop::dump, &Loop::load, nullptr});
    registry.add({InputMaker::typeinfo(), loop_type_id::kInputMaker,
                  loop_type_id::kInputMakerUnversioned, &dump_input_maker, &load_input_maker,
                  nullptr});
    registry.add({CounterProvider::typeinfo(), loop_type_id::kCounterProvider,
                  loop_type_id::kCounterProviderUnversioned, &dump_counter_provider,
                  &load_counter_provider, nullptr});
    // attached right after the Loop record
    registry.find(Loop::typeinfo())->shallow_copy = &Loop::shallow_copy;
}

void register_loop_shallow_copy(LoopRegistrySink& registry) {
    // Changes only the copy function of an existing record, keeping its dump and load functions. A
    // type without a record gets one that supports copying alone, with null dump and load.
    auto set = [&](const TypeInfo* type, uint64_t id, LoopOprShallowCopy copy) {
        if (LoopOprRecord* rec = registry.find(type)) {
            rec->shallow_copy = copy;
            return;
        }
        registry.add({type, id, 0, nullptr, nullptr, copy});
    };
    set(LoopGrad::typeinfo(), loop_type_id::kLoopGrad, &LoopGrad::shallow_copy);
    set(AssignorGrad::typeinfo(), loop_type_id::kAssignorGrad, &AssignorGrad::shallow_copy);
    set(DevTensorUpdate::typeinfo(), loop_type_id::kDevTensorUpdate, &copy_dev_tensor_update);
}

}  // namespace opr
}  // namespace engine
