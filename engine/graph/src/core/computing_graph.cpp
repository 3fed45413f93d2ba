/*
 * Implements the computing graph: creating it, taking in operators, linking sub-graphs and tearing
 * it down, plus the executable, memory and traversal helpers around it. Outside imperative mode,
 * insert_opr first looks for an equal operator; a new one gets its output properties and inferred
 * shapes, is recorded as a receiver of its inputs, and then passes through folding rules. Since a
 * lookup or a fold may yield a different operator, callers must go on with the returned one. A
 * sub-graph draws on its parent's node id counter and inference lock. Device memory sharing must
 * be set up before a sequence is compiled, and clear() does its work once.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dnn/tensor_format.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph.h"
#include "graph/graph_opr_functions.h"
#include "graph/impl/comp_seq.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/static_infer.h"

namespace engine {

using static_infer::InferType;

namespace {
// Source of graph ids. fetch_add returns the old value, so the first graph gets 0 and later ones
// get larger ids, also when graphs are made on several threads.
// InterGraphVarTransformer::register_to compares these ids to tell the older graph from the newer
// one.
std::atomic<size_t> g_graph_id{0};

// Restores the operator whose outputs may get inference descriptors.
class RegisterAllowedGuard {
public:
    // Setting the allowed operator returns the one set before, and the destructor puts it back,
    // also when an exception unwinds the scope. An insertion nested inside another thus leaves the
    // outer operator's permission as it was.
    RegisterAllowedGuard(static_infer::InferManager& mgr, OperatorNodeBase* opr)
            : m_mgr(mgr), m_prev(mgr.set_register_allowed_opr(opr)) {}
    ~RegisterAllowedGuard() { m_mgr.set_register_allowed_opr(m_prev); }

private:
    static_infer::InferManager& m_mgr;
    OperatorNodeBase* m_prev;
};
}  // namespace

/* ---------------- small records ---------------- */

std::string VarReceiverInfo::to_string() const {
    return ssprintf("VarReceiverInfo(nr_direct_comp_req=%zu dev_value=%zu, host_value=%zu, "
                    "shape=%zu, allow_empty_value=%zu)",
                    nr_direct_comp_req, dev_value, host_value, shape, allow_empty_value);
}

void ComputingSequenceBase::record_async_error(std::unique_ptr<EngineError> error) {
    std::lock_guard<std::mutex> lk(m_async_error_mtx);
    // The first error wins and later ones are dropped. take_async_error moves the pointer out,
    // which leaves it null, so the next error after a take is recorded again.
    if (!m_async_error)
        m_async_error = std::move(error);
}

std::unique_ptr<EngineError> ComputingSequenceBase::take_async_error() {
    std::lock_guard<std::mutex> lk(m_async_error_mtx);
    return std::move(m_async_error);
}

/* ---------------- executables and device memory ---------------- */

namespace {
// Being noreturn lets the non-void methods below consist of this call alone, without a return
// statement.
[[noreturn]] void raise_unsupported(const char* what) {
    engine_throw("%s unsupported on this executable", what);
}
}  // namespace

double AsyncExecutable::get_prev_exec_time() const {
    raise_unsupported("get_prev_exec_time");
}
AsyncExecutable& AsyncExecutable::iter_opr_seq(const OprIter&) {
    raise_unsupported("iter_opr_seq");
}
std::vector<std::pair<VarNode*, int>> AsyncExecutable::get_rt_static_source_deps() {
    raise_unsupported("get_rt_static_source_deps");
}
size_t AsyncExecutable::get_run_id() const {
    raise_unsupported("get_run_id");
}
size_t AsyncExecutable::update_static_alloc_plan_and_get_size() {
    raise_unsupported("update_static_alloc_plan_and_get_size");
}
// Unlike the queries above, this call and owner_graph do not throw: there is nothing to clear
// here, and the owner is reported as null, which callers have to check.
void AsyncExecutable::clear_device_memory() {}
ComputingGraph* AsyncExecutable::owner_graph() const {
    return nullptr;
}

void DeviceMemoryAllocator::alloc_static(ComputingGraph*, DeviceTensorStorage& dest, size_t size) {
    dest.ensure_size(size);
}

void DeviceMemoryAllocator::alloc_dynamic(VarNode*, DeviceTensorStorage& dest, size_t size) {
    dest.ensure_size(size);
}

void* DeviceMemoryAllocator::alloc_raw(CompNode cn, size_t size) {
    return cn.alloc_device(size);
}

int64_t DeviceMemoryAllocator::static_alloc_version(ComputingGraph*) const {
    return 0;
}

StaticDeviceMemoryManager::StaticDeviceMemoryManager()
        : m_allocator(std::make_shared<DeviceMemoryAllocator>()) {}

// Looks up without creating: null means that no storage was made for this comp node. The pointer
// is good at most until set_version or release clears the map.
const DeviceTensorStorage* StaticDeviceMemoryManager::storage(CompNode cn) const {
    auto it = m_storage.find(cn);
    return it == m_storage.end() ? nullptr : &it->second;
}

DeviceTensorStorage& StaticDeviceMemoryManager::get_or_create_storage(CompNode cn) {
    auto it = m_storage.find(cn);
    // The new entry is a storage bound to the comp node with no size requested yet, so a caller
    // still has to allocate into it.
    if (it == m_storage.end())
        it = m_storage.emplace(cn, DeviceTensorStorage(cn)).first;
    return it->second;
}

void StaticDeviceMemoryManager::unlock_exec() {
    // exchange(false) opens the lock and returns its former state in one atomic step, so an unlock
    // without a matching lock trips the assertion.
    engine_assert_expr("m_in_exec.test_and_set()", m_in_exec.exchange(false));
}

// The storages belong to one version of the allocation. A new version drops them all, and
// get_or_create_storage then starts afresh; the same version keeps them.
void StaticDeviceMemoryManager::set_version(int64_t version) {
    if (version == m_version)
        return;
    m_storage.clear();
    m_version = version;
}

// Drops the storages and returns the highest reference count found among them, or 0 if there were
// none. With counts of 1 and 3 it returns 3, which tells the caller that somebody besides this
// manager still holds memory. The counts have to be read before the map is cleared.
size_t StaticDeviceMemoryManager::release() {
    size_t ret = 0;
    for (auto& kv : m_storage) {
        const DeviceTensorStorage& st = kv.second;
        size_t cnt;
        if (st.capacity() < st.size())
            cnt = 1;
        else
            cnt = st.raw_storage() ? static_cast<size_t>(st.raw_storage().use_count()) : 0;
        ret = std::max(ret, cnt);
    }
    m_storage.clear();
    return ret;
}

void StaticDeviceMemoryManager::fill_zero() {
    for (auto& kv : m_storage) {
        CompNode cn = kv.first;
        if (cn.env().property().type != CompNode::DeviceType::CPU || kv.second.empty())
            continue;
        uint8_t* ptr = kv.second.ptr();
        size_t size = kv.second.size();
        // The write is queued on the comp node's own dispatcher, so it runs after work already
        // queued there. The lambda holds only a raw pointer, and the sync below waits for it
        // before the loop moves on. Storages on other device types are left untouched.
        cn.env().dispatcher()->dispatch([ptr, size] { std::memset(ptr, 0, size); });
        cn.sync();
    }
}

/* ---------------- ComputingGraph ---------------- */

ComputingGraph::ComputingGraph() : m_id(g_graph_id.fetch_add(1)) {}

ComputingGraph::~ComputingGraph() = default;

std::shared_ptr<ComputingGraph> ComputingGraph::make() {
    return std::make_shared<ComputingGraphImpl>();
}

/* ---------------- ComputingGraphImpl ---------------- */

ComputingGraphImpl::ComputingGraphImpl()
        : m_node_id_counter(std::make_shared<size_t>(0)),
          m_static_mem_manager(std::make_shared<StaticDeviceMemoryManager>()),
          m_static_infer_manager(new static_infer::InferManager(this)),
          m_opr_dedup_table(new OprDedupTable()),
          m_var_node_mem_manager(new VarMemoryManager(this)),
          m_topo_sorter(new TopoSorter(this)),
          m_seq_comp_node_opt(new SeqCompNodeAssigner(this)) {
    SeqCompNodeAssigner* assigner = m_seq_comp_node_opt.get();
    // The memory manager passes the source node first while the assigner expects the waiting node
    // first, hence the swapped arguments. The lambda keeps a raw pointer to the assigner; clear()
    // only drops the assigner's records and does not destroy it, so the pointer stays good after a
    // clear.
    m_var_node_mem_manager->set_latest_wait_step(
            [assigner](CompNode src, CompNode waiting, size_t step) {
                return assigner->latest_wait_step(waiting, src, step);
            });
}

ComputingGraphImpl::~ComputingGraphImpl() {
    if (state() != 2)
        clear();
}

ComputingGraphImpl* ComputingGraphImpl::downcast(ComputingGraph* graph) {
    return static_cast<ComputingGraphImpl*>(graph);
}

// Clears the graph and returns an owning pointer to it, so that the graph object outlives this
// call even if clearing releases the last other reference. The result is null when no shared owner
// exists any more.
std::shared_ptr<void> ComputingGraphImpl::on_comp_node_finalize() {
    std::shared_ptr<void> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        // a graph that is being destroyed: nothing keeps it
    }
    clear();
    return self;
}

void ComputingGraphImpl::clear() {
    if (m_cleared)
        return;
    // Set before any work, so that a second call, or one that comes back in while members are
    // being destroyed, returns at once.
    m_cleared = true;
    // the family links: a parent clearing first forgets its sub-graphs, a
    // sub-graph clearing first leaves its parent's traits and lists
    for (ComputingGraphImpl* sub : m_subgraphs)
        sub->m_parent_graph = nullptr;
    m_subgraphs.clear();
    if (m_parent_graph) {
        // This must come before this graph's own inference manager is reset further down, because
        // the parent's manager may hold links to the sub-graph.
        m_parent_graph->static_infer_manager().detach_subgraph(this);
        auto& list = m_parent_graph->m_subgraphs;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        m_parent_graph = nullptr;
    }
    if (m_recording_guard && !m_recording_guard->enabled()) {
        // what the recorded sequence replays must outlive the graph; a
        // destruction of it is reported (and only logged: this may run in
        // a destructor)
        try {
            m_recording_guard->enable();
        } catch (const std::exception& e) {
            engine_log_error("can not guard the recording while the graph clears: %s", e.what());
        }
    }
    clear_device_memory();
    m_var_node_pool.set_free_disabled(true);
    m_opr_dedup_table.reset();
    m_static_infer_manager.reset();
    m_var_receiver.clear();
    m_extra_deps.clear();
    m_seq_comp_node_opt->drop_seq_records();
    // Operators are destroyed in reverse order of insertion. An operator is inserted after those
    // that produce its inputs, so each reader goes before the operators it reads from.
    while (!m_opr_refkeeper.empty())
        m_opr_refkeeper.pop_back();
    // closing the link puts the handle's callback back and tells the
    // recorded sequence that the graph is gone
    m_recording_guard.reset();
}

size_t ComputingGraphImpl::next_node_id() {
    return (*m_node_id_counter)++;
}

std::vector<std::unique_ptr<AsyncExecutable>> ComputingGraphImpl::compile_parts(
        const std::vector<OutputSpec>&) {
    engine_throw("partial execution disabled at compile time");
}

void* ComputingGraphImpl::alloc_var_node() {
    return m_var_node_pool.alloc(sizeof(VarNode));
}

void ComputingGraphImpl::free_var_node(void* ptr) {
    m_var_node_pool.free(ptr);
}

const VarReceiverInfo& ComputingGraphImpl::var_receiver_info(VarNode* var) const {
    // The result is a reference, so the fallback needs static lifetime. It is returned both when
    // nothing is compiled and when the current sequence does not know the var.
    static const VarReceiverInfo empty;
    if (!m_current_comp_seq)
        return empty;
    const VarReceiverInfo* info = m_current_comp_seq->var_receiver_info(var);
    return info ? *info : empty;
}

std::string ComputingGraphImpl::get_mem_allocation_info() const {
    engine_log_warn("target is not configured with JSON BUILD on,get_mem_allocation_info returns "
                    "null string");
    return {};
}

// Linear search over the outputs of this graph's operators, then depth first through the
// sub-graphs. It returns null if no var has the id, and its cost grows with the graph.
VarNode* ComputingGraphImpl::find_var_by_id(size_t id) const {
    for (auto& opr : m_opr_refkeeper)
        for (VarNode* var : opr->output())
            if (var->id() == id)
                return var;
    for (ComputingGraphImpl* sub : m_subgraphs)
        if (VarNode* var = sub->find_var_by_id(id))
            return var;
    return nullptr;
}

void ComputingGraphImpl::share_device_memory_with(ComputingGraph& other) {
    if (m_current_comp_seq)
        engine_throw("share_device_memory_with must be called before compiling graph");
    engine_assert_expr("!graph->options().imperative_proxy_graph",
                       !options().imperative_proxy_graph &&
                               !other.options().imperative_proxy_graph);
    // Both graphs now hold the same manager object. A later set_device_memory_allocator on either
    // one therefore changes the allocator for both, and the manager this graph had before is let
    // go.
    m_static_mem_manager = downcast(&other)->m_static_mem_manager;
}

void ComputingGraphImpl::set_device_memory_allocator(
        std::shared_ptr<DeviceMemoryAllocator> allocator) {
    m_static_mem_manager->set_allocator(std::move(allocator));
}

const DeviceTensorStorage* ComputingGraphImpl::static_device_storage(CompNode cn) const {
    return m_static_mem_manager->storage(cn);
}

void ComputingGraphImpl::clear_device_memory() {
    if (m_current_comp_seq)
        m_current_comp_seq->clear_device_memory();
}

void ComputingGraphImpl::set_as_subgraph(ComputingGraph& parent) {
    engine_assert_expr("!graph->options().imperative_proxy_graph",
                       !options().imperative_proxy_graph);
    auto* par = downcast(&parent);
    m_parent_graph = par;
    par->m_subgraphs.push_back(this);
    // Ids handed out from now on come from the parent's counter, so that new nodes of parent and
    // sub-graph do not get equal ids, which find_var_by_id depends on when it searches both.
    m_node_id_counter = par->m_node_id_counter;
    options().var_sanity_check_first_run = parent.options().var_sanity_check_first_run;
    // sub-graphs associated with this one earlier join the family's lock too
    std::vector<ComputingGraphImpl*> family{this};
    // Walks the sub-graph tree with an explicit stack. If this graph already has a child B, and B
    // a child C, then this graph, B and C all end up with the parent's inference mutex.
    while (!family.empty()) {
        ComputingGraphImpl* g = family.back();
        family.pop_back();
        g->m_static_infer_manager->share_mutex_with(par->static_infer_manager());
        family.insert(family.end(), g->m_subgraphs.begin(), g->m_subgraphs.end());
    }
    parent.event().signal(SubgraphAssociatedEvent{&parent, this});
}

void ComputingGraphImpl::record_async_error(std::unique_ptr<EngineError> error) {
    engine_assert(m_current_comp_seq);
    m_current_comp_seq->record_async_error(std::move(error));
}

Maybe<size_t> ComputingGraphImpl::opr_step_in_comp_seq(OperatorNodeBase* opr) {
    engine_assert(m_current_comp_seq && opr->owner_graph() == this);
    return m_current_comp_seq->opr_step(opr);
}

// Null means that the var was never registered by insert_opr; an empty list means that it is
// registered but no operator reads it yet.
const std::vector<OperatorNodeBase*>* ComputingGraphImpl::var_receiver(VarNode* var) const {
    auto it = m_var_receiver.find(var);
    return it == m_var_receiver.end() ? nullptr : &it->second;
}

/* ---------------- insertion ---------------- */

OperatorNodeBase* ComputingGraphImpl::insert_opr_imperative(
        std::unique_ptr<OperatorNodeBase>&& opr_ptr) {
    // The imperative path sets up the outputs and their inference descriptors only. It does no
    // deduplication and no folding, records no receivers and signals no event, so var_receiver
    // knows nothing of operators inserted here.
    OperatorNodeBase* opr = opr_ptr.get();
    if (opr->inserted_in_graph())
        return opr;
    m_opr_refkeeper.push_back(std::move(opr_ptr));
    opr->mark_inserted();
    opr->assign_output_comp_nodes();
    opr->assign_output_dtypes();
    opr->assign_output_formats();
    RegisterAllowedGuard guard(*m_static_infer_manager, opr);
    opr->init_output_static_infer_desc();
    return opr;
}

// Takes in an operator and returns the one to use in its place: the operator itself, an equal one
// inserted earlier, or the result of folding. The pointer that was passed in may be dead once the
// caller's unique_ptr goes away.
OperatorNodeBase* ComputingGraphImpl::insert_opr(std::unique_ptr<OperatorNodeBase>&& opr_ptr) {
    engine_assert(opr_ptr);
    if (options().imperative_proxy_graph)
        return insert_opr_imperative(std::move(opr_ptr));
    OperatorNodeBase* opr = opr_ptr.get();
    if (opr->inserted_in_graph())
        engine_throw("an inserted opr %s re-insert into graphwith eager evaluation mode OFF.",
                     opr->cname());

    // On a hit the new operator is not moved into the graph; it stays with the caller's
    // unique_ptr. The shapes of the existing one are inferred again, without freezing its flags a
    // second time.
    if (OperatorNodeBase* e = dedup_lookup(opr)) {
        finish_opr_insertion(e, false);
        m_static_infer_manager->set_register_allowed_opr(nullptr);
        // These vars will be destroyed with the rejected operator, so the inference manager must
        // not keep entries for them.
        for (VarNode* var : opr->output())
            m_static_infer_manager->release_var_traits(var);
        event().signal(OprInsertedEvent{true, e});
        return dedup_insert_with_folding(e);
    }

    // The graph owns the operator from here on, which is why a failure below has to be undone by
    // hand in the catch block.
    m_opr_refkeeper.push_back(std::move(opr_ptr));
    try {
        engine_assert(!opr->inserted_in_graph());
        if (opr->output().empty())
            engine_throw("operator must have at least one output");
        opr->mark_inserted();
        opr->assign_output_comp_nodes();
        opr->assign_output_dtypes();
        opr->assign_output_formats();
        for (VarNode* i : opr->output())
            engine_assert(i->comp_node().valid() && i->dtype().valid());
        {
            // Descriptors may be registered for this operator's outputs only within this scope.
            RegisterAllowedGuard guard(*m_static_infer_manager, opr);
            opr->init_output_static_infer_desc();
        }
        opr->add_dynamic_alloc_chains();
        finish_opr_insertion(opr, true);
        // The first var seen sets the memory node that all other inputs and outputs must share.
        // Operators flagged CROSS_MEMORY_NODE, which move data between memory nodes, are exempt.
        if (!opr->node_prop().contain(NodeProp::Flag::CROSS_MEMORY_NODE)) {
            const void* cur = nullptr;
            auto check = [&](VarNode* var) {
                const void* mem_node_id = var->comp_node().mem_node();
                if (!cur)
                    cur = mem_node_id;
                engine_assert(mem_node_id == cur,
                              "for non cross-memory oprs, all vars should reside on the same "
                              "memory node");
            };
            for (VarNode* i : opr->input())
                check(i);
            for (VarNode* i : opr->output())
                check(i);
        }
        // Each input must already have an entry, which it gets when its own producer is inserted.
        // Comparing with the last receiver avoids duplicates: for x + x, the second pass finds
        // this operator at the back and adds nothing.
        for (VarNode* i : opr->input()) {
            auto iter = m_var_receiver.find(i);
            engine_assert(iter != m_var_receiver.end());
            if (iter->second.empty() || iter->second.back() != opr)
                iter->second.push_back(opr);
        }
        // operator[] creates the empty entry as a side effect, and later readers of this output
        // rely on finding it.
        for (VarNode* i : opr->output()) {
            bool em = m_var_receiver[i].empty();
            engine_assert(em);
        }
    } catch (...) {
        // a failed insertion leaves nothing of the operator in the graph
        for (VarNode* i : opr->input()) {
            // Insertion may have failed before or halfway through recording the receivers, so only
            // entries that end with this operator are taken back.
            auto iter = m_var_receiver.find(i);
            if (iter != m_var_receiver.end() && !iter->second.empty() &&
                iter->second.back() == opr)
                iter->second.pop_back();
        }
        for (VarNode* i : opr->output()) {
            m_var_receiver.erase(i);
            m_static_infer_manager->release_var_traits(i);
            m_seq_comp_node_opt->forget_var(i);
        }
        // This destroys the operator, so it has to follow the loops above, which still use its
        // input and output lists.
        m_opr_refkeeper.pop_back();
        throw;
    }
    // Signalled after the try block: an exception from a handler or from folding does not undo the
    // insertion.
    event().signal(OprInsertedEvent{false, opr});
    return dedup_insert_with_folding(opr);
}

// Sets the output shapes from static inference. A shape that is not statically inferable, or whose
// inference fails for now, is reset to an empty one, so that no stale shape is left behind. Vars
// with VOLATILE_CONTENT keep the shape they have.
void ComputingGraphImpl::finish_opr_insertion(OperatorNodeBase* opr, bool freeze) {
    auto& mgr = *m_static_infer_manager;
    for (VarNode* var : opr->output()) {
        if (freeze)
            var->set_flag_raw(var->flag() | VarNode::Flag::FLAG_FREEZED);
        if (var->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            continue;
        InferType type = mgr.get_infer_type(var).shape;
        if (static_infer::is_static_infer_type(type)) {
            auto shp = mgr.infer_shape_fallible(var);
            if (shp.valid()) {
                var->shape(shp.val());
                continue;
            }
        }
        var->shape(dnn::TensorShape());
    }
}

OperatorNodeBase* ComputingGraphImpl::dedup_lookup(OperatorNodeBase* opr) {
    auto& table = *m_opr_dedup_table;
    auto it = table.buckets.find(opr->hash());
    if (it == table.buckets.end())
        return nullptr;
    // Equal hashes do not prove equality, so the type is compared first and then is_same.
    for (OperatorNodeBase* i : it->second) {
        if (i->dyn_typeinfo() != opr->dyn_typeinfo() || !i->is_same(*opr))
            continue;
        if (options().mem_log_level > 1)
            engine_log_debug("opr %s{%s} already exists as %s, do not insert again",
                             opr->cname(), opr->dyn_typeinfo()->name, i->cname());
        engine_assert(i->output().size() == opr->output().size());
        // If the match was folded to a constant earlier, the recorded constant is returned
        // directly instead of the operator it replaced.
        if (opr->usable_output().size() == 1) {
            auto f = table.folded.find(i->output(0));
            if (f != table.folded.end())
                return f->second;
        }
        return i;
    }
    return nullptr;
}

OperatorNodeBase* ComputingGraphImpl::dedup_insert_with_folding(OperatorNodeBase* opr) {
    auto& bucket = m_opr_dedup_table->buckets[opr->hash()];
    bool found = false;
    for (OperatorNodeBase* i : bucket) {
        if (i->dyn_typeinfo() != opr->dyn_typeinfo() || !i->is_same(*opr))
            continue;
        // A different but equal operator cannot be in the bucket at this point, because
        // dedup_lookup would have returned it and the new one would not have been inserted.
        engine_assert(i == opr);
        found = true;
        break;
    }
    if (!found)
        bucket.push_back(opr);

    OperatorNodeBase* r = opr;
    using Rule = OperatorNodeBase* (ComputingGraphImpl::*)(VarNode*);
    // The rules run in this order, each on the result of the one before, so a broadcast merged by
    // the first can still become a constant by the last. The chain stops once the current operator
    // does not have exactly one usable output.
    for (Rule rule : {&ComputingGraphImpl::fold_broadcast_of_broadcast,
                      &ComputingGraphImpl::fold_typecvt_of_broadcast,
                      &ComputingGraphImpl::fold_constant_value}) {
        auto usable = r->usable_output();
        if (usable.size() != 1)
            return r;
        if (OperatorNodeBase* f = (this->*rule)(usable[0]))
            r = f;
    }
    return r;
}

// A value known at compile time implies a known shape, so a constant value with a non-constant
// shape is an error in the operator's descriptors and throws.
bool ComputingGraphImpl::check_const_value_infer(VarNode* var) {
    auto types = m_static_infer_manager->get_infer_type(var);
    if (types.value != InferType::CONST)
        return false;
    if (types.shape != InferType::CONST)
        engine_throw("var(%s) has const value infer but non-const shape infer", var->cname());
    return true;
}

VarNode* ComputingGraphImpl::make_const_shape_var(const dnn::TensorShape& shape,
                                                  const OprPlacementConfig& config,
                                                  CompNode fallback) {
    CompNode cn = config.get_single_comp_node();
    // an operator made without a comp node in its config sits on its
    // input's node; the constant goes there too instead of failing
    if (!cn.valid())
        cn = fallback;
    if (!cn.valid())
        engine_throw("must specify comp node in %s config",
                     config.name().valid() ? config.name().val().c_str() : "");
    auto funcs = graph_opr_functions();
    if (!funcs.immutable_tensor_make)
        raise_opr_not_built("ImmutableTensor");
    HostTensor value;
    // The shape itself becomes the tensor's content, so that it can serve as the target shape
    // input of a broadcast.
    host_tensor_from_shape(value, shape);
    return funcs.immutable_tensor_make(*this, value, OprPlacementConfig().comp_node(cn));
}

// Replaces broadcast(broadcast(x)) by a single broadcast of x to the final shape, if the value is
// constant.
OperatorNodeBase* ComputingGraphImpl::fold_broadcast_of_broadcast(VarNode* var) {
    auto funcs = graph_opr_functions();
    OperatorNodeBase* owner = var->owner_opr();
    if (!funcs.broadcast_type || owner->dyn_typeinfo() != funcs.broadcast_type)
        return nullptr;
    OperatorNodeBase* inner = owner->input(0)->owner_opr();
    if (inner->dyn_typeinfo() != funcs.broadcast_type)
        return nullptr;
    if (!check_const_value_infer(var))
        return nullptr;
    // folding must not turn a target the inner result cannot take into one
    // its source can: leave such a var to the operator, which refuses it
    const dnn::TensorShape& from = owner->input(0)->shape();
    const dnn::TensorShape& to = var->shape();
    if (!from.ndim || from.ndim > to.ndim)
        return nullptr;
    // Axes are compared from the last one backwards. With x of shape (1,3) broadcast to (2,3) and
    // then to (4,3), the 2 does not fit the 4, so the fold is refused, although x alone could be
    // broadcast to (4,3).
    for (size_t i = 0; i < from.ndim; ++i) {
        size_t f = from.shape[from.ndim - 1 - i];
        if (f != 1 && f != to.shape[to.ndim - 1 - i])
            return nullptr;
    }
    if (!funcs.broadcast_make)
        raise_opr_not_built("Broadcast");
    VarNode* tshp = make_const_shape_var(var->shape(), owner->config(), var->comp_node());
    return funcs.broadcast_make(inner->input(0), tshp, owner->config())->owner_opr();
}

// Swaps the two operators, so that the conversion runs on the small source and not on the expanded
// result: with a source of 1 element broadcast to 1000, one element is converted instead of 1000.
OperatorNodeBase* ComputingGraphImpl::fold_typecvt_of_broadcast(VarNode* var) {
    auto funcs = graph_opr_functions();
    OperatorNodeBase* owner = var->owner_opr();
    if (!funcs.typecvt_type || !funcs.broadcast_type || owner->dyn_typeinfo() != funcs.typecvt_type)
        return nullptr;
    OperatorNodeBase* bcast = owner->input(0)->owner_opr();
    if (bcast->dyn_typeinfo() != funcs.broadcast_type)
        return nullptr;
    if (!check_const_value_infer(var))
        return nullptr;
    if (!funcs.typecvt_make)
        raise_opr_not_built("TypeCvt");
    if (!funcs.broadcast_make)
        raise_opr_not_built("Broadcast");
    // The conversion takes the config of the inner broadcast, whose place it takes, while the new
    // broadcast takes that of the outer operator.
    VarNode* cvt = funcs.typecvt_make(bcast->input(0), var->dtype(), bcast->config());
    VarNode* tshp = make_const_shape_var(var->shape(), owner->config(), var->comp_node());
    return funcs.broadcast_make(cvt, tshp, owner->config())->owner_opr();
}

OperatorNodeBase* ComputingGraphImpl::fold_constant_value(VarNode* var) {
    constexpr size_t kMaxFoldElems = 1023;
    auto funcs = graph_opr_functions();
    OperatorNodeBase* owner = var->owner_opr();
    // An immutable tensor is already the result of this rule; folding it again would only replace
    // a constant by a constant.
    if (funcs.immutable_tensor_type && owner->dyn_typeinfo() == funcs.immutable_tensor_type)
        return nullptr;
    if (!check_const_value_infer(var))
        return nullptr;
    // Bounds the size of constants stored in the graph: 1023 elements are still folded, while a
    // 32x32 value with 1024 stays computed.
    if (var->shape().total_nr_elems() > kMaxFoldElems)
        return nullptr;
    const DeviceTensor& value = m_static_infer_manager->infer_value(var);
    const auto* fmt = value.layout().format.impl();
    if (!fmt->is_contiguous_for_format(value.layout()))
        return nullptr;
    if (!funcs.immutable_tensor_make)
        raise_opr_not_built("ImmutableTensor");
    HostTensor host;
    host.copy_from(value);
    VarNode* imm =
            funcs.immutable_tensor_make(*this, host, OprPlacementConfig().comp_node(var->comp_node()));
    engine_assert_expr("imm->output(0)->dtype() == var->dtype()",
                       imm->owner_opr()->output(0)->dtype() == var->dtype());
    // Remembered so that dedup_lookup can hand out the constant at once the next time an equal
    // operator is inserted.
    m_opr_dedup_table->folded[var] = imm->owner_opr();
    return imm->owner_opr();
}

VarNode* insert_and_get_output0(std::unique_ptr<OperatorNodeBase> opr) {
    // Read before the pointer is moved from. The output is taken from the operator that insert_opr
    // returns, since a duplicate passed in here dies with the parameter.
    ComputingGraph* graph = opr->owner_graph();
    return graph->insert_opr(std::move(opr))->output(0);
}

/* ---------------- graph utilities ---------------- */

void release_unique_graph(std::shared_ptr<ComputingGraph>&& ptr) {
    size_t cnt = static_cast<size_t>(ptr.use_count());
    // A null pointer has a count of 0 and therefore ends in the assertion below, just as a shared
    // graph does.
    if (ptr && cnt == 1) {
        ptr.reset();
        return;
    }
    engine_assert_expr("ptr.use_count() == 1", false, "unexpected use_count: %zu", cnt);
}

void OprDepTraversal::add(VarNode* var) {
    add(var->owner_opr());
}

// Depth-first walk that calls m_cb on an operator after all its dependencies: for a chain a, b, c,
// adding c reports a, b, c. The visited map lasts across calls, so an operator reached from
// several destinations is reported once. The explicit stack keeps deep graphs from exhausting the
// call stack.
void OprDepTraversal::add(OperatorNodeBase* dest) {
    if (!m_owner_graph)
        m_owner_graph = dest->owner_graph();
    engine_assert(m_owner_graph == dest->owner_graph(), "dest oprs belong to different graphs");
    if (m_visited.count(dest))
        return;
    struct Frame {
        OperatorNodeBase* opr;
        size_t next;
        size_t nr_inp;
        size_t nr_extra;
        const VarNodeArray* extra;
    };
    auto make_frame = [&](OperatorNodeBase* opr) {
        // Marked when pushed, not when finished, so that an operator is not put on the stack
        // twice.
        m_visited[opr] = true;
        const VarNodeArray* extra = nullptr;
        if (m_extra_dep) {
            auto it = m_extra_dep->find(opr);
            if (it != m_extra_dep->end())
                extra = &it->second;
        }
        return Frame{opr, 0, opr->input().size(), extra ? extra->size() : 0, extra};
    };
    std::vector<Frame> stack{make_frame(dest)};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.nr_inp + f.nr_extra) {
            size_t idx = f.next++;
            // One index runs over both lists: with 2 inputs and 1 extra dependency, 0 and 1 are
            // inputs and 2 is extra[0].
            VarNode* var = idx < f.nr_inp ? f.opr->input()[idx] : (*f.extra)[idx - f.nr_inp];
            OperatorNodeBase* dep = var->owner_opr();
            // The push may reallocate the stack and leave f dangling, so f must not be used after
            // it.
            if (!m_visited.count(dep))
                stack.push_back(make_frame(dep));
            continue;
        }
        OperatorNodeBase* done = f.opr;
        stack.pop_back();
        m_cb(done);
    }
}

void InterGraphVarTransformer::register_to(ComputingGraph* dest, const ComputingGraph* src,
                                           const Transform& trans) {
    engine_assert(dest && src && trans);
    // Ids grow with creation, so this ensures that the destination graph was made after the
    // source.
    engine_assert(dest->id() > src->id(),
                  "inter-graph trans only allowed from old graph to new graph");
    auto found = dest->user_data().get(type_key<InterGraphVarTransformer>());
    InterGraphVarTransformer* rec;
    if (found.second) {
        rec = static_cast<InterGraphVarTransformer*>(found.first[0]);
    } else {
        rec = dest->user_data().add(std::make_shared<InterGraphVarTransformer>());
    }
    // A non-empty m_trans marks the record as taken: a destination graph accepts one transformer
    // and throws on a second.
    if (rec->m_trans)
        engine_throw("InterGraphVarTransformer on graph #%zu{%p} already registered", dest->id(),
                     static_cast<void*>(dest));
    rec->m_graph_dest = dest;
    rec->m_graph_src = src;
    rec->m_trans = trans;
}

const InterGraphVarTransformer* InterGraphVarTransformer::get(const ComputingGraph& dest) {
    auto found = const_cast<ComputingGraph&>(dest).user_data().get(
            type_key<InterGraphVarTransformer>());
    return found.second ? static_cast<InterGraphVarTransformer*>(found.first[0]) : nullptr;
}

VarNode* InterGraphVarTransformer::trans(VarNode* src) const {
    engine_assert(src->owner_graph() == m_graph_src);
    VarNode* ret = m_trans(src);
    // The callback is supplied by the user, so its result is checked to be non-null and to belong
    // to the destination graph.
    engine_assert(ret && ret->owner_graph() == m_graph_dest);
    return ret;
}

}  // namespace engine
