/*
 * Works out shapes and values of vars without executing operators. Each var can hold a shape trait
 * and a value trait, linked into a network by deps and receivers. Results are cached: a trait that
 * changes raises its version and invalidates everything downstream, which is recomputed when next
 * asked for. InferManager registers descriptors and owns the traits, InferUpdater refreshes a
 * chosen set and writes the shapes into the vars, and SubgraphInferBridge joins the networks of
 * two graphs under one mutex. A var's shape descriptor must be registered before its value
 * descriptor.
 */
#include "graph/static_infer.h"

#include <cstring>
#include <unordered_set>

#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/operator_node.h"
#include "static_infer_traits.h"

namespace engine {
namespace static_infer {

namespace {
// Largest derived value, in elements, that ValueTrait::accept compares with the previous one;
// anything bigger counts as changed.
constexpr size_t kMaxCompareElems = 7;
constexpr size_t kSpanWarnBytes = 1023;

// init_trait gives a trait the highest-ranked type among its dependencies, so the numeric order of
// the InferType enumerators matters.
uint8_t rank(InferType t) {
    return static_cast<uint8_t>(t);
}
}  // namespace

/* ---------------- descriptors and callbacks ---------------- */

const dnn::TensorShape& InferInputElem::shape() const {
    engine_assert(m_shape, "shape not available");
    return *m_shape;
}

const DeviceTensor& InferInputElem::value() const {
    engine_assert(m_value, "value not available");
    return *m_value;
}

bool infer_shape_of_dep0(dnn::TensorShape& dest, const InferInput& inp) {
    const InferInputElem& e = inp.val.at(0);
    // Falls back to the shape of the value, so the function also serves a descriptor whose first
    // dependency is a value.
    dest = e.has_shape() ? e.shape() : static_cast<const dnn::TensorShape&>(e.value().shape());
    return true;
}

bool infer_value_of_dep0(DeviceTensor& dest, const InferInput& inp) {
    const InferInputElem& e = inp.val.at(0);
    engine_assert_expr("m_value", e.has_value(), "value not available");
    dest = e.value();
    return true;
}

ShapeInferDesc ShapeInferDesc::make_identity(VarNode* src) {
    return {SourceType::DEP, {{src, DepType::SHAPE}}, infer_shape_of_dep0};
}

ShapeInferDesc ShapeInferDesc::make_const(const dnn::TensorShape& shp) {
    // The shape is captured by value, so the descriptor does not depend on the argument staying
    // alive.
    return {SourceType::CONSTANT_SRC, {}, [shp](dnn::TensorShape& dest, const InferInput&) {
                dest = shp;
                return true;
            }};
}

ValueInferDesc ValueInferDesc::make_identity(VarNode* src) {
    return {SourceType::DEP, {{src, DepType::VALUE}}, infer_value_of_dep0};
}

/* ---------------- traits ---------------- */

InferResult ConstShapeTrait::do_sync_from_var() {
    engine_throw("sync_from_var() called on const shape");
}

// Decides whether a new shape counts as a change. With no current result even an equal shape is
// MODIFIED, because receivers last saw this trait without a result and have to be invalidated.
InferResult ShapeTrait::accept(const dnn::TensorShape& shp) {
    engine_assert_expr("shp.ndim || tag()->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE)",
                       shp.ndim || tag()->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE));
    if (m_result && shp.ndim == m_shape.ndim && shp.eq_shape(m_shape))
        return InferResult::SAME;
    m_shape = shp;
    return InferResult::MODIFIED;
}

// A trait without a descriptor has nothing to compute: once synced it reports SAME and keeps the
// shape taken from the var, and before that it fails.
InferResult ShapeTrait::do_infer(const InferInput& inp) {
    if (!m_initialized) {
        if (m_synced)
            return InferResult::SAME;
        engine_log_debug("uninitialized shape during static infer: var=%s",
                         dump_var_info(tag()).c_str());
        return InferResult::FAILED;
    }
    dnn::TensorShape shp;
    if (m_infer_func(shp, inp))
        return accept(shp);
    // Only a mutable source may decline by returning false; for a constant or derived trait that
    // is an error.
    engine_assert_expr("is_mutable_src()", is_mutable_src(), "infer failed for non-mutable src tag");
    return InferResult::FAILED;
}

InferResult ShapeTrait::do_sync_from_var() {
    bool had = m_synced;
    m_synced = true;
    // On the first sync there is no earlier shape to compare with, so the result is cleared to
    // make accept report MODIFIED.
    if (!had)
        m_result = nullptr;
    return accept(tag()->shape());
}

ValueTrait::ValueTrait(VarNode* tag) : TagTraitBase(tag, false, TraitKind::VALUE) {
    // Gives the infer function a destination that already has the node and dtype that accept
    // asserts afterwards.
    m_cur_value = DeviceTensor(CompNode::default_cpu(), dnn::TensorShape{1}, tag->dtype());
}

// Compares the new value with a saved copy of the last one, by layout and then by bytes, so that
// an unchanged value does not cause recomputation downstream. The copy is replaced only when
// something changed.
InferResult ValueTrait::accept() {
    engine_assert_expr(
            "m_cur_value.comp_node() == CompNode::default_cpu() && m_cur_value.layout().ndim && "
            "m_cur_value.dtype() == tag()->dtype()",
            m_cur_value.comp_node() == CompNode::default_cpu() && m_cur_value.layout().ndim &&
                    m_cur_value.dtype() == tag()->dtype());
    size_t span = m_cur_value.layout().span().dist_byte();
    // Warned about once per trait, since accept can run on every update. A span of 1023 bytes is
    // still quiet, 1024 is not.
    if (span > kSpanWarnBytes && !m_span_warned) {
        m_span_warned = true;
        engine_log_warn("compute static_infer_value() for %s: span dist too large (%zu)",
                        dump_var_info(tag()).c_str(), span);
    }
    // A derived value of 8 or more elements is taken as changed without looking, and the saved
    // copy is dropped. Traits without dependencies are compared at any size, because a false
    // change there would spread through all that is derived from them.
    if (!m_deps.empty() && m_cur_value.layout().total_nr_elems() > kMaxCompareElems) {
        m_has_prev = false;
        m_prev_value.clear();
        return InferResult::MODIFIED;
    }
    // The comparison below reads one plain run of bytes, so a value with gaps is packed first.
    if (!m_cur_value.layout().is_contiguous()) {
        DeviceTensor contig;
        contig.copy_from(m_cur_value);
        m_cur_value = contig;
    }
    size_t sz = m_cur_value.layout().span().dist_byte();
    const uint8_t* ptr = m_cur_value.raw_ptr();
    if (m_has_prev && m_prev_layout.eq_layout(m_cur_value.layout())) {
        engine_assert(sz <= m_prev_value.size());
        if (!std::memcmp(m_prev_value.data(), ptr, sz))
            return InferResult::SAME;
    }
    m_prev_layout = m_cur_value.layout();
    m_prev_value.assign(ptr, ptr + sz);
    m_has_prev = true;
    return InferResult::MODIFIED;
}

InferResult ValueTrait::do_infer(const InferInput& inp) {
    if (!m_initialized) {
        if (m_synced)
            return InferResult::SAME;
        engine_log_debug("uninitialized value during static infer: var=%s",
                         dump_var_info(tag()).c_str());
        return InferResult::FAILED;
    }
    if (m_infer_func(m_cur_value, inp))
        return accept();
    engine_assert_expr("is_mutable_src()", is_mutable_src(),
                       "infer failed for non-mutable src tag: var: %s",
                       dump_var_info(tag()).c_str());
    return InferResult::FAILED;
}

// Copies the var's device value into a new CPU tensor, so the trait keeps its own data and later
// writes to the var do not alter it.
InferResult ValueTrait::do_sync_from_var() {
    m_synced = true;
    DeviceTensor copy(CompNode::default_cpu(), tag()->dev_tensor().shape(), tag()->dtype());
    copy.copy_from_fixlayout(tag()->dev_tensor());
    // Copies may be asynchronous; accept reads the bytes right away, so the copy has to be
    // finished here.
    CompNode::default_cpu().sync();
    m_cur_value = copy;
    return accept();
}

/* ---------------- inference engine (manager mutex held) ---------------- */

namespace {

// Marks everything downstream as stale, but not the trait itself. It does not go past a trait that
// is already invalid, relying on the rule that the receivers of an invalid trait are invalid too;
// this also keeps shared receivers from being walked twice.
void invalidate_receivers(TagTraitBase* trait) {
    std::vector<TagTraitBase*> stack(trait->receivers().begin(), trait->receivers().end());
    while (!stack.empty()) {
        TagTraitBase* t = stack.back();
        stack.pop_back();
        if (!t->m_valid)
            continue;
        t->m_valid = false;
        stack.insert(stack.end(), t->receivers().begin(), t->receivers().end());
    }
}

// A const shape trait keeps its shape in the var itself and not in m_result, so it has to be read
// from there.
const void* dep_result(TagTraitBase* dep) {
    if (dep->is_const())
        return &dep->tag()->shape();
    return dep->m_result;
}

InferInputElem make_elem(TagTraitBase* dep, const void* result) {
    if (dep->handler_type() == TagHandlerType::SHAPE)
        return {static_cast<const dnn::TensorShape*>(result), nullptr};
    return {nullptr, static_cast<const DeviceTensor*>(result)};
}

// Brings one trait up to date. Its dependencies must be up to date already, which infer_trait
// ensures by its post-order walk.
void update_step(TagTraitBase* t) {
    InferInput inp;
    inp.val.reserve(t->deps().size());
    for (TagTraitBase* d : t->deps()) {
        const void* r = dep_result(d);
        // Valid means up to date, not successful: a trait whose dependency has no result is
        // settled with a null result and not retried until something invalidates it.
        if (!r) {
            t->m_result = nullptr;
            t->m_valid = true;
            return;
        }
        // Versions are only ever incremented, so an equal sum means that no dependency has
        // changed: versions 3 and 5 give 8, and a change in either gives at least 9.
        inp.run_id += d->m_version;
        inp.val.push_back(make_elem(d, r));
    }
    // The inputs are those of the last run, so the infer function is not called again. Traits
    // without dependencies have no such evidence and go on to do_infer.
    if (!t->deps().empty() && inp.run_id == t->m_deps_version_sum && t->m_result) {
        t->m_valid = true;
        return;
    }
    InferResult rst = t->do_infer(inp);
    if (rst == InferResult::FAILED) {
        // Inputs were all present at this point, so only a source may fail here; derived traits
        // get their null result from the check above.
        engine_assert_expr("trait->deps().empty()", t->deps().empty());
        t->m_result = nullptr;
        t->m_valid = true;
        return;
    }
    t->m_deps_version_sum = inp.run_id;
    // A SAME result leaves the version alone and the receivers valid, which stops an update from
    // spreading further.
    if (rst == InferResult::MODIFIED) {
        ++t->m_version;
        invalidate_receivers(t);
    }
    t->m_result = t->current();
    t->m_valid = true;
}

// The result of a trait, or null when it cannot be inferred now.
const void* infer_trait(TagTraitBase* trait, bool recomp) {
    if (trait->is_const())
        return &trait->tag()->shape();
    // A mutable source can change without any trait noticing, so the caller may force it to be
    // asked again although it is marked valid.
    if (recomp) {
        engine_assert(trait->is_mutable_src());
        update_step(trait);
        return trait->m_result;
    }
    if (trait->m_valid)
        return trait->m_result;
    // post-order walk over the invalid traits; each visited once, so a
    // malformed network cannot loop
    struct Frame {
        TagTraitBase* t;
        size_t next;
    };
    std::vector<Frame> stack{{trait, 0}};
    std::unordered_set<TagTraitBase*> visited{trait};
    while (!stack.empty()) {
        // This reference points into the vector, and push_back may move its elements, so it is not
        // used after the push. The trait pointer is copied out before the pop for the same reason.
        Frame& f = stack.back();
        if (f.next < f.t->deps().size()) {
            TagTraitBase* d = f.t->deps()[f.next++];
            // Valid dependencies are used from the cache and not entered, so the cost is limited
            // to the stale part of the network.
            if (d->is_const() || d->m_valid || !visited.insert(d).second)
                continue;
            stack.push_back({d, 0});
            continue;
        }
        TagTraitBase* t = f.t;
        stack.pop_back();
        update_step(t);
    }
    return trait->m_result;
}

}  // namespace

/* ---------------- InferManager ---------------- */

InferManager::InferManager(ComputingGraph* owner)
        : m_owner_graph(owner), m_mtx(std::make_shared<std::recursive_mutex>()) {}

// Traits sit in pool memory and were made with placement new, so their destructors are called by
// hand for every var of the graph.
InferManager::~InferManager() {
    m_const_shape_pool.set_free_disabled(true);
    m_shape_pool.set_free_disabled(true);
    m_value_pool.set_free_disabled(true);
    // Destroying a bridge clears its shared alive flag, which makes functions registered through
    // it return false instead of reading vars of this graph.
    m_bridges.clear();
    auto* impl = ComputingGraphImpl::downcast(m_owner_graph);
    for (auto& opr : impl->all_oprs()) {
        for (VarNode* var : opr->output()) {
            if (var->m_shape_trait)
                var->m_shape_trait->~TagTraitBase();
            if (var->m_value_trait)
                var->m_value_trait->~TagTraitBase();
            var->m_shape_trait = var->m_value_trait = nullptr;
        }
    }
}

TagTraitBase* InferManager::trait_of(const InferDep& dep) {
    if (dep.type == DepType::SHAPE)
        return dep.dest->m_shape_trait;
    if (dep.type == DepType::VALUE)
        return dep.dest->m_value_trait;
    engine_throw("bad dep type");
}

// Creates a trait without a descriptor if none exists, so that a dependency can be linked to it
// and sync_from_var can fill it later. Once it exists, registering a descriptor of that type for
// the var asserts, so a var has to be described before others depend on it.
TagTraitBase* InferManager::get_or_create_trait(VarNode* var, DepType type) {
    if (type == DepType::SHAPE) {
        if (!var->m_shape_trait)
            var->m_shape_trait = new (m_shape_pool.alloc(sizeof(ShapeTrait))) ShapeTrait(var);
        return var->m_shape_trait;
    }
    if (type == DepType::VALUE) {
        if (!var->m_value_trait)
            var->m_value_trait = new (m_value_pool.alloc(sizeof(ValueTrait))) ValueTrait(var);
        return var->m_value_trait;
    }
    engine_throw("bad dep type");
}

void InferManager::destroy_trait(TagTraitBase* trait) {
    // Read before the destructor runs, as the object cannot be asked afterwards; the memory must
    // go back to the pool it came from.
    TraitKind kind = trait->kind();
    trait->~TagTraitBase();
    if (kind == TraitKind::CONST_SHAPE)
        m_const_shape_pool.free(trait);
    else if (kind == TraitKind::SHAPE)
        m_shape_pool.free(trait);
    else
        m_value_pool.free(trait);
}

// Only the operator currently allowed to register may describe its own outputs, and dependencies
// must be in the same graph. Dependencies across graphs go through SubgraphInferBridge.
void InferManager::check_register(VarNode* dest, const DepVal& deps) {
    engine_assert(dest->owner_opr() == m_register_allowed_opr);
    for (const InferDep& i : deps) {
        engine_assert(dest->owner_graph() == i.dest->owner_graph());
        if (i.type != DepType::SHAPE && i.type != DepType::VALUE)
            engine_throw("bad dep type");
    }
}

namespace {

// Types a newly described trait from its dependencies.
template <class Trait>
void init_trait(InferManager& mgr, Trait* trait, SourceType src_type) {
    engine_assert_expr("!m_initialized", !trait->m_initialized, "can not overwrite infer desc");
    trait->m_initialized = true;
    if (src_type == SourceType::CONSTANT_SRC) {
        engine_assert_expr("raw_deps().empty()", trait->raw_deps().empty());
        trait->m_infer_type = InferType::CONST;
        return;
    }
    if (src_type == SourceType::MUTABLE_SRC) {
        engine_assert_expr("raw_deps().empty()", trait->raw_deps().empty());
        trait->m_infer_type = InferType::RUNTIME_STATIC;
        return;
    }
    engine_assert_expr("src_type == SourceType::DEP && !raw_deps().empty()",
                       src_type == SourceType::DEP && !trait->raw_deps().empty());
    // Starts at NO_DESC and is raised by each dependency. An undescribed dependency has to outrank
    // the rest, since the closing assertion allows missing inputs only when the type is
    // MISSING_INP.
    InferType type = InferType::NO_DESC;
    auto raise = [&](InferType t) {
        if (rank(t) > rank(type))
            type = t;
    };
    for (const InferDep& dep : trait->raw_deps()) {
        TagTraitBase* dst = mgr.get_or_create_trait(dep.dest, dep.type);
        trait->deps().push_back(dst);
        // A const shape stays in deps because it is still an input, but it never changes, so there
        // is no need to be told about it.
        if (dst->is_const()) {
            raise(InferType::CONST);
            continue;
        }
        dst->add_receiver(trait);
        if (dst->m_initialized) {
            engine_assert(dst->m_infer_type != InferType::NO_DESC);
            raise(dst->m_infer_type);
            // Missing inputs are copied along at registration, so get_missing_inp can answer later
            // without walking the network.
            if (dst->m_infer_type == InferType::MISSING_INP)
                for (TagTraitBase* m : *dst->missing_input())
                    trait->add_missing_input(m);
        } else {
            engine_assert(dst->m_infer_type == InferType::NO_DESC);
            raise(InferType::MISSING_INP);
            trait->add_missing_input(dst);
        }
    }
    trait->m_infer_type = type;
    if (type == InferType::MISSING_INP)
        return;
    engine_assert_expr("m_infer_type != InferType::NO_DESC", type != InferType::NO_DESC);
    engine_assert_expr("!m_missing_input", !trait->missing_input());
}

// Registration of a descriptor that reads its own var would make the var's
// trait depend on itself.
void check_no_self_dep(VarNode* dest, const DepVal& deps, DepType own) {
    // Just a direct reference of the same type is refused; a value may depend on the shape of its
    // own var.
    for (const InferDep& d : deps)
        if (d.dest == dest && d.type == own)
            engine_throw("static infer desc of var depends on itself: %s",
                         dump_var_info(dest).c_str());
}

}  // namespace

// Registers the descriptor and, if all it needs is constant, infers the shape at once and swaps
// the trait for a light ConstShapeTrait. The var gets its trait only after init_trait has
// succeeded, so a throw there leaves the var undescribed.
TagTraitBase* InferManager::register_shape_trait(VarNode* dest, const ShapeInferDesc& desc) {
    check_register(dest, desc.deps);
    engine_assert_expr("!t.shape", !dest->m_shape_trait, "shape desc already inserted");
    check_no_self_dep(dest, desc.deps, DepType::SHAPE);
    auto* trait = new (m_shape_pool.alloc(sizeof(ShapeTrait))) ShapeTrait(dest);
    trait->m_src_type = desc.src_type;
    trait->m_raw_deps = desc.deps;
    trait->m_infer_func = desc.infer_func;
    try {
        init_trait(*this, trait, desc.src_type);
    } catch (...) {
        // init_trait may already have linked some dependencies to this trait. They must let go of
        // it before it is destroyed, or a later invalidation would follow a dead pointer.
        for (TagTraitBase* d : trait->deps())
            d->remove_receiver(trait);
        destroy_trait(trait);
        throw;
    }
    // A var with VOLATILE_CONTENT keeps its ordinary trait even if the type is constant.
    if (trait->m_infer_type == InferType::CONST &&
        !dest->contain_flag(VarNode::Flag::VOLATILE_CONTENT)) {
        const void* r;
        {
            std::lock_guard<std::recursive_mutex> lk(*m_mtx);
            // Attached only for the length of the inference, so that a lookup through the var
            // finds it; it is taken off again on success and on failure.
            dest->m_shape_trait = trait;
            try {
                r = infer_trait(trait, false);
            } catch (...) {
                dest->m_shape_trait = nullptr;
                for (TagTraitBase* d : trait->deps())
                    d->remove_receiver(trait);
                destroy_trait(trait);
                throw;
            }
            dest->m_shape_trait = nullptr;
        }
        if (!r) {
            for (TagTraitBase* d : trait->deps())
                d->remove_receiver(trait);
            destroy_trait(trait);
            engine_assert_expr("r && r->m_shape", false);
        }
        // The result belongs to the trait, so it is copied out before the trait is destroyed.
        dnn::TensorShape shp = *static_cast<const dnn::TensorShape*>(r);
        for (TagTraitBase* d : trait->deps())
            d->remove_receiver(trait);
        destroy_trait(trait);
        // Must come before the const trait is put in use, because its readers take the shape from
        // the var.
        dest->shape(shp);
        auto* c = new (m_const_shape_pool.alloc(sizeof(ConstShapeTrait))) ConstShapeTrait(dest);
        dest->m_shape_trait = c;
        return c;
    }
    dest->m_shape_trait = trait;
    return trait;
}

// Registers a value descriptor on a var that already has a shape trait. Unlike a constant shape, a
// constant value is not computed here but when first asked for.
TagTraitBase* InferManager::register_value_trait(VarNode* dest, const ValueInferDesc& desc) {
    check_register(dest, desc.deps);
    engine_assert_expr("t.shape", dest->m_shape_trait, "shape desc not inserted before value desc");
    engine_assert_expr("!t.value", !dest->m_value_trait, "value infer already registered");
    check_no_self_dep(dest, desc.deps, DepType::VALUE);
    auto* trait = new (m_value_pool.alloc(sizeof(ValueTrait))) ValueTrait(dest);
    // Attached before init_trait runs, so the rollback below also has to clear the pointer.
    dest->m_value_trait = trait;
    trait->m_src_type = desc.src_type;
    trait->m_raw_deps = desc.deps;
    trait->m_infer_func = desc.infer_func;
    try {
        init_trait(*this, trait, desc.src_type);
    } catch (...) {
        for (TagTraitBase* d : trait->deps())
            d->remove_receiver(trait);
        dest->m_value_trait = nullptr;
        destroy_trait(trait);
        throw;
    }
    return trait;
}

void InferManager::register_shape_infer(VarNode* dest, const ShapeInferDesc& desc) {
    register_shape_trait(dest, desc);
}

void InferManager::register_value_infer(VarNode* dest, const ValueInferDesc& desc) {
    register_value_trait(dest, desc);
}

// A var without a trait reports NO_DESC, the same as one whose trait has no descriptor yet.
InferTypePair InferManager::get_infer_type(VarNode* var) {
    InferTypePair ret{InferType::NO_DESC, InferType::NO_DESC};
    if (var->m_shape_trait)
        ret.shape = var->m_shape_trait->m_infer_type;
    if (var->m_value_trait)
        ret.value = var->m_value_trait->m_infer_type;
    return ret;
}

// Traces a failure to its origin so that the message can name both ends. If c is derived from b
// and b from the source a, a failure of a is reported for c as caused by a.
void InferManager::raise_infer_failure(VarNode* var, TagTraitBase* failed) {
    engine_assert_expr("!is_const()", !failed->is_const());
    engine_assert_expr("!trait->prev_infer_succeed()", !failed->prev_infer_succeed());
    TagTraitBase* cur = failed;
    while (!cur->deps().empty()) {
        bool found = false;
        for (TagTraitBase* d : cur->deps()) {
            if (!d->is_const() && !d->m_result) {
                cur = d;
                found = true;
                break;
            }
        }
        // A derived trait is left without a result only when one of its dependencies has none, so
        // the search has to succeed.
        engine_assert(found);
    }
    engine_throw("failed to perform static inference for var%s\nNOTE: this is caused by var%s",
                 dump_var_info(var).c_str(), dump_var_info(cur->tag()).c_str());
}

const void* InferManager::infer_trait_checked(TagTraitBase* trait, bool recomp) {
    const void* r = infer_trait(trait, recomp);
    if (!r)
        raise_infer_failure(trait->tag(), trait);
    return r;
}

// Throws if the shape cannot be inferred now, and asserts if the var has no shape trait at all.
// The shape is copied while the lock is held.
dnn::TensorShape InferManager::infer_shape(VarNode* var) {
    std::lock_guard<std::recursive_mutex> lk(*m_mtx);
    engine_assert_expr("container.shape", var->m_shape_trait,
                       "infer desc for var has not been added for infer_shape: %s",
                       dump_var_info(var).c_str());
    return *static_cast<const dnn::TensorShape*>(infer_trait_checked(var->m_shape_trait, false));
}

// Returns empty when inference fails, but a var without a shape trait is still an error.
Maybe<dnn::TensorShape> InferManager::infer_shape_fallible(VarNode* var) {
    std::lock_guard<std::recursive_mutex> lk(*m_mtx);
    engine_assert_expr("container.shape", var->m_shape_trait,
                       "infer desc for var has not been added for infer_shape: %s",
                       dump_var_info(var).c_str());
    const void* r = infer_trait(var->m_shape_trait, false);
    if (!r)
        return {};
    return *static_cast<const dnn::TensorShape*>(r);
}

// The reference points at the result held by the trait and the lock ends with the call, so a later
// inference may change what the caller sees through it.
const DeviceTensor& InferManager::infer_value(VarNode* var) {
    std::lock_guard<std::recursive_mutex> lk(*m_mtx);
    engine_assert_expr("container.value", var->m_value_trait,
                       "infer desc for var has not been added for infer_value: %s",
                       dump_var_info(var).c_str());
    return *static_cast<const DeviceTensor*>(infer_trait_checked(var->m_value_trait, false));
}

const DeviceTensor* InferManager::infer_value_fallible(VarNode* var) {
    std::lock_guard<std::recursive_mutex> lk(*m_mtx);
    engine_assert_expr("container.value", var->m_value_trait,
                       "infer desc for var has not been added for infer_value: %s",
                       dump_var_info(var).c_str());
    return static_cast<const DeviceTensor*>(infer_trait(var->m_value_trait, false));
}

// Finds the runtime-static sources behind a dependency by walking deps down to the leaves. Each
// source is listed once, in the order a depth-first walk meets it; constant leaves are left out,
// and a missing or const trait gives an empty list.
DepVal InferManager::get_rt_static_source_deps(const InferDep& dep) {
    if (dep.type != DepType::SHAPE && dep.type != DepType::VALUE)
        engine_assert_expr("type == DepType::SHAPE", false);
    TagTraitBase* trait = trait_of(dep);
    DepVal ret;
    if (!trait || trait->is_const())
        return ret;
    engine_assert(is_static_infer_type(trait->infer_type()));
    std::vector<TagTraitBase*> stack{trait};
    std::unordered_set<TagTraitBase*> visited{trait};
    while (!stack.empty()) {
        TagTraitBase* t = stack.back();
        stack.pop_back();
        if (t->deps().empty()) {
            if (t->infer_type() == InferType::RUNTIME_STATIC)
                ret.push_back({t->tag(), t->handler_type() == TagHandlerType::SHAPE
                                                 ? DepType::SHAPE
                                                 : DepType::VALUE});
            continue;
        }
        // pushed in reverse so that the first dependency is walked first
        for (auto it = t->deps().rbegin(); it != t->deps().rend(); ++it)
            if (!(*it)->is_const() && visited.insert(*it).second)
                stack.push_back(*it);
    }
    return ret;
}

// Unlinks each trait in both directions before destroying it, so neither its dependencies nor its
// receivers keep a pointer to it.
void InferManager::release_var_traits(VarNode* var) {
    for (TagTraitBase** slot : {&var->m_shape_trait, &var->m_value_trait}) {
        TagTraitBase* t = *slot;
        if (!t)
            continue;
        for (TagTraitBase* d : t->deps())
            d->remove_receiver(t);
        // receivers are outputs of the same operator, released next; they
        // must not reach back into this trait
        for (TagTraitBase* r : t->receivers())
            r->remove_dep(t);
        // A bridge in the parent graph keys its records by trait address and has parent traits
        // linked to this one, so it must forget the trait while it is still alive.
        if (auto* par = ComputingGraphImpl::downcast(m_owner_graph)->parent_graph())
            par->static_infer_manager().forget_subgraph_trait(m_owner_graph, t);
        *slot = nullptr;
        destroy_trait(t);
    }
}

// Feeds the shape or value the var really has into a trait that has no descriptor, then publishes
// it as update_step would: a change raises the version and makes the receivers stale, and an equal
// result leaves them valid.
void InferManager::sync_from_var(VarNode* var, TagHandlerType type) {
    std::lock_guard<std::recursive_mutex> lk(*m_mtx);
    TagTraitBase* t = type == TagHandlerType::SHAPE ? var->m_shape_trait : var->m_value_trait;
    engine_assert(t);
    if (t->is_const())
        engine_throw("sync_from_var() called on const shape");
    engine_assert_expr("!m_initialized && m_infer_type == InferType::NO_DESC",
                       !t->m_initialized && t->m_infer_type == InferType::NO_DESC);
    InferResult rst = t->do_sync_from_var();
    engine_assert(rst != InferResult::FAILED);
    if (rst == InferResult::MODIFIED) {
        ++t->m_version;
        invalidate_receivers(t);
    }
    t->m_result = t->current();
    t->m_valid = true;
}

// Meant for traits that cannot be inferred statically. One without a descriptor is its own missing
// input; the others return the list gathered by init_trait.
std::vector<TagTraitBase*> InferManager::get_missing_inp(TagTraitBase* dest) {
    engine_assert_expr("!is_const()", !dest->is_const());
    engine_assert_expr("dest->infer_type() & ( InferType::NO_DESC | InferType::MISSING_INP)",
                       dest->infer_type() == InferType::NO_DESC ||
                               dest->infer_type() == InferType::MISSING_INP);
    if (dest->infer_type() == InferType::NO_DESC)
        return {dest};
    const auto* ptr = dest->missing_input();
    engine_assert(ptr);
    return *ptr;
}

// There is one bridge per sub-graph, made on first request. The list holds pointers, so a returned
// reference stays good when other bridges are added.
SubgraphInferBridge& InferManager::subgraph_bridge(ComputingGraph* sub) {
    for (auto& b : m_bridges)
        if (b->sub_graph() == sub)
            return *b;
    m_bridges.emplace_back(new SubgraphInferBridge(m_owner_graph, sub));
    return *m_bridges.back();
}

void InferManager::detach_subgraph(ComputingGraph* sub) {
    std::lock_guard<std::recursive_mutex> lk(*m_mtx);
    for (auto it = m_bridges.begin(); it != m_bridges.end(); ++it) {
        if ((*it)->sub_graph() != sub)
            continue;
        (*it)->detach();
        // Erasing invalidates the iterator, so the function returns at once; there is at most one
        // bridge to find.
        m_bridges.erase(it);
        return;
    }
}

void InferManager::forget_subgraph_trait(ComputingGraph* sub, TagTraitBase* trait) {
    for (auto& b : m_bridges)
        if (b->sub_graph() == sub)
            b->forget(trait);
}

/* ---------------- InferUpdater ---------------- */

InferUpdater::InferUpdater(ComputingGraph* graph, const DepVal& needed)
        : m_owner_graph(graph), m_mgr(graph->static_infer_manager()) {
    // Walks the network breadth-first from the needed traits and sorts each one by how it must be
    // refreshed: synced after execution, computed once, asked on every update, or derived from
    // those.
    std::vector<TagTraitBase*> queue;
    std::unordered_set<TagTraitBase*> visited;
    for (const InferDep& dep : needed) {
        engine_assert_expr("i->tag()->owner_graph() == m_owner_graph",
                           dep.dest->owner_graph() == m_owner_graph);
        TagTraitBase* t = InferManager::trait_of(dep);
        // Dependencies without a trait are passed over, and one listed twice is queued once.
        if (t && visited.insert(t).second)
            queue.push_back(t);
    }
    for (size_t qi = 0; qi < queue.size(); ++qi) {
        TagTraitBase* qh = queue[qi];
        engine_assert_expr("qh->tag()->owner_graph() == m_owner_graph",
                           qh->tag()->owner_graph() == m_owner_graph);
        switch (qh->infer_type()) {
            case InferType::NO_DESC:
                if (qh->handler_type() == TagHandlerType::SHAPE) {
                    m_shape_sync.push_back(qh->tag());
                } else {
                    engine_assert_expr("qh->handler_type() == TagHandlerType::VALUE",
                                       qh->handler_type() == TagHandlerType::VALUE);
                    m_value_sync.push_back(qh->tag());
                }
                break;
            case InferType::CONST:
                // A const shape trait already has its shape in the var, so only constants held by
                // ordinary traits need a first-run step.
                if (!qh->is_const())
                    m_const.push_back({qh, 0});
                break;
            case InferType::RUNTIME_STATIC:
                // Both kinds are RUNTIME_STATIC. Those without dependencies are asked again on
                // every update, while the others follow from them.
                if (qh->deps().empty())
                    m_source.push_back({qh, 0});
                else
                    m_dependent.push_back({qh, 0});
                break;
            // Not refreshed by update, but its dependencies are still queued below, which is how
            // the undescribed traits it needs reach the sync lists.
            case InferType::MISSING_INP:
                break;
            default:
                engine_throw("bad infer type");
        }
        for (TagTraitBase* d : qh->deps())
            if (visited.insert(d).second)
                queue.push_back(d);
    }
    for (const Entry& e : m_source)
        m_rt_static_sources.push_back({e.trait->tag(), e.trait->handler_type() == TagHandlerType::SHAPE
                                                               ? DepType::SHAPE
                                                               : DepType::VALUE});
}

// Infers one trait and compares its version with the one seen last. The first flag tells that it
// changed, the second that a new shape was written to the var. With version_seen 2 and a trait now
// at 3 a change is reported once; the next call sees 3 on both sides.
std::pair<bool, bool> InferUpdater::update_entry(Entry& entry, bool recomp) {
    TagTraitBase* t = entry.trait;
    const void* r = m_mgr.infer_trait_checked(t, recomp);
    if (t->m_version == entry.version_seen)
        return {false, false};
    entry.version_seen = t->m_version;
    if (t->handler_type() == TagHandlerType::VALUE)
        return {true, false};
    t->tag()->shape(*static_cast<const dnn::TensorShape*>(r));
    return {true, true};
}

// Refreshes constants on the first run only, then the sources, then what is derived from them.
// Returns whether a source or dependent entry wrote a shape; constant shapes are not counted.
bool InferUpdater::update() {
    std::lock_guard<std::recursive_mutex> lk(m_mgr.mutex());
    if (m_first_run)
        for (Entry& e : m_const)
            update_entry(e, false);
    bool changed = false, shape_changed = false;
    for (Entry& e : m_source) {
        // Forces the source to be read again, since a cached valid result says nothing about
        // changes made outside the network.
        auto r = update_entry(e, true);
        changed |= r.first;
        shape_changed |= r.second;
    }
    // With no source changed, the derived entries cannot have changed either. The first run goes
    // on regardless, as they have never been written to their vars.
    if (!changed && !m_first_run)
        return false;
    for (Entry& e : m_dependent) {
        auto r = update_entry(e, false);
        shape_changed |= r.second;
    }
    m_first_run = false;
    return shape_changed;
}

// Takes the actual shape and value from the outputs, so it has to be called once the operator has
// produced them. Shapes are synced before values.
void InferUpdater::sync_outputs(OperatorNodeBase* opr) {
    for (VarNode* var : opr->output()) {
        if (std::find(m_shape_sync.begin(), m_shape_sync.end(), var) != m_shape_sync.end())
            m_mgr.sync_from_var(var, TagHandlerType::SHAPE);
        if (std::find(m_value_sync.begin(), m_value_sync.end(), var) != m_value_sync.end())
            m_mgr.sync_from_var(var, TagHandlerType::VALUE);
    }
}

/* ---------------- SubgraphInferBridge ---------------- */

SubgraphInferBridge::SubgraphInferBridge(ComputingGraph* par, ComputingGraph* sub)
        : m_par_graph(par), m_sub_graph(sub) {
    engine_assert(m_sub_graph != m_par_graph);
    engine_assert_expr("!graph->options().imperative_proxy_graph",
                       !par->options().imperative_proxy_graph &&
                               !sub->options().imperative_proxy_graph);
    // one lock for the family: the bridge's functions cross between graphs
    sub->static_infer_manager().share_mutex_with(par->static_infer_manager());
}

SubgraphInferBridge::~SubgraphInferBridge() {
    *m_alive = false;
}

// Removes the trait from the receivers of its parent traits, which would otherwise go on
// invalidating it after it is gone. Traits not registered through this bridge are ignored.
void SubgraphInferBridge::forget(TagTraitBase* trait) {
    auto it = m_sub_traits.find(trait);
    if (it == m_sub_traits.end())
        return;
    for (TagTraitBase* p : it->second.par_traits)
        p->remove_receiver(trait);
    m_sub_traits.erase(it);
}

// Clearing the flag makes functions already registered in either graph return false from now on;
// they hold their own copy of the shared flag, so it outlives the bridge. The parent traits then
// drop their links to the sub-graph traits, which are not destroyed here.
void SubgraphInferBridge::detach() {
    *m_alive = false;
    for (auto& kv : m_sub_traits)
        for (TagTraitBase* p : kv.second.par_traits)
            p->remove_receiver(kv.first);
    m_sub_traits.clear();
}

// Builds the input for an infer function whose dependencies may be in different graphs, inferring
// each one on demand. Returns false as soon as one has no trait or no result, and inp may then be
// partly filled. The version sum is formed as in update_step, so functions that cache by run_id
// work here too.
bool SubgraphInferBridge::collect_input(const DepVal& deps, InferInput& inp) {
    engine_assert(!deps.empty());
    for (const InferDep& dep : deps) {
        TagTraitBase* t = InferManager::trait_of(dep);
        if (!t)
            return false;
        const void* r = infer_trait(t, false);
        if (!r)
            return false;
        inp.run_id += t->m_version;
        inp.val.push_back(make_elem(t, r));
    }
    return true;
}

namespace {
// Maps a descriptor type to its output type and registration function, so the templates below
// serve shapes and values alike.
template <class Desc>
struct DescTraits;
template <>
struct DescTraits<ShapeInferDesc> {
    using Dest = dnn::TensorShape;
    static TagTraitBase* reg(InferManager& mgr, VarNode* dest, const ShapeInferDesc& d) {
        return mgr.register_shape_trait(dest, d);
    }
};
template <>
struct DescTraits<ValueInferDesc> {
    using Dest = DeviceTensor;
    static TagTraitBase* reg(InferManager& mgr, VarNode* dest, const ValueInferDesc& d) {
        return mgr.register_value_trait(dest, d);
    }
};
}  // namespace

// Describes a sub-graph var by dependencies in the parent graph. As check_register refuses
// dependencies from another graph, it is registered as a source without any, and its function
// gathers the parent results itself. The new trait is then made a receiver of the parent traits,
// so a change there makes it stale.
template <class Desc>
void SubgraphInferBridge::register_sub(VarNode* dest, const Desc& desc, DepType) {
    engine_assert(desc.src_type == SourceType::DEP);
    engine_assert_expr("m_sub_graph == var->owner_graph()", m_sub_graph == dest->owner_graph());
    const DepVal& user_deps = desc.deps;
    engine_assert(!user_deps.empty());
    SubTraitInfo info{true, {}};
    bool all_const = true;
    for (const InferDep& i : user_deps) {
        VarNode* var = i.dest;
        engine_assert(m_par_graph == var->owner_graph());
        if (i.type != DepType::SHAPE)
            engine_assert(i.type == DepType::VALUE);
        TagTraitBase* t = m_par_graph->static_infer_manager().get_or_create_trait(var, i.type);
        InferType type = t->infer_type();
        all_const &= type == InferType::CONST;
        // One parent dependency that is not statically inferable clears this flag, and
        // collect_par_traits then refuses to build on the trait.
        info.all_static &= is_static_infer_type(type);
        // Constants never announce a change, so only the other parent traits are kept as links.
        if (!t->is_const() && type != InferType::CONST)
            info.par_traits.push_back(t);
    }
    auto func = desc.infer_func;
    DepVal deps = user_deps;
    Desc reg{all_const ? SourceType::CONSTANT_SRC : SourceType::MUTABLE_SRC, {},
             [alive = m_alive, deps, func](typename DescTraits<Desc>::Dest& out,
                                           const InferInput&) {
                 InferInput real;
                 if (!*alive || !collect_input(deps, real))
                     return false;
                 bool succ = func(out, real);
                 // Once all inputs are present the user's function has to succeed; returning false
                 // is kept for missing inputs.
                 engine_assert(succ);
                 return true;
             }};
    TagTraitBase* trait = DescTraits<Desc>::reg(m_sub_graph->static_infer_manager(), dest, reg);
    if (!all_const) {
        for (TagTraitBase* p : info.par_traits) {
            bool ok = p->add_receiver(trait);
            engine_assert_expr("rst.second", ok);
        }
    }
    m_sub_traits[trait] = std::move(info);
}

// Replaces a sub-graph trait by the parent traits that drive it, going down through sub-graph
// dependencies until it meets traits registered by register_sub. If z is derived from x and y,
// which follow the parent's a and b, out receives a and b. On false, out may hold a partial list.
bool SubgraphInferBridge::collect_par_traits(TagTraitBase* trait,
                                             std::vector<TagTraitBase*>& out) {
    if (trait->is_const() || trait->infer_type() == InferType::CONST)
        return true;
    auto it = m_sub_traits.find(trait);
    if (it != m_sub_traits.end()) {
        if (!it->second.all_static)
            return false;
        out.insert(out.end(), it->second.par_traits.begin(), it->second.par_traits.end());
        return true;
    }
    // a sub-graph source of its own: no parent trait would announce changes
    if (!is_static_infer_type(trait->infer_type()) || trait->deps().empty())
        return false;
    for (TagTraitBase* d : trait->deps())
        if (!collect_par_traits(d, out))
            return false;
    return true;
}

// Describes a parent var by dependencies in either graph. Returns false and registers nothing if a
// sub-graph dependency cannot be traced back to statically inferable parent traits.
template <class Desc>
bool SubgraphInferBridge::register_par(VarNode* dest, const Desc& desc, DepType) {
    engine_assert(desc.src_type == SourceType::DEP);
    engine_assert(m_sub_graph && m_par_graph);
    engine_assert(m_par_graph == dest->owner_graph());
    engine_assert(!desc.deps.empty());
    std::vector<TagTraitBase*> collected;
    for (const InferDep& i : desc.deps) {
        ComputingGraph* iog = i.dest->owner_graph();
        engine_assert(iog == m_sub_graph || iog == m_par_graph);
        TagTraitBase* t = iog->static_infer_manager().get_or_create_trait(i.dest, i.type);
        // A trait of the parent graph can be linked as it is, with no tracing.
        if (iog == m_par_graph) {
            collected.push_back(t);
            continue;
        }
        if (!collect_par_traits(t, collected))
            return false;
    }
    bool all_const = true;
    for (TagTraitBase* t : collected)
        all_const &= t->infer_type() == InferType::CONST;
    auto func = desc.infer_func;
    DepVal deps = desc.deps;
    Desc reg{all_const ? SourceType::CONSTANT_SRC : SourceType::MUTABLE_SRC, {},
             [alive = m_alive, deps, func](typename DescTraits<Desc>::Dest& out,
                                           const InferInput&) {
                 InferInput real;
                 if (!*alive || !collect_input(deps, real))
                     return false;
                 bool succ = func(out, real);
                 engine_assert(succ);
                 return true;
             }};
    TagTraitBase* trait = DescTraits<Desc>::reg(m_par_graph->static_infer_manager(), dest, reg);
    // The trait was registered as a source, so its links are added by hand. With deps filled,
    // update_step can skip the function while the parent versions stand still, and an InferUpdater
    // treats it as a dependent entry instead of a source.
    if (!all_const && !trait->is_const()) {
        for (TagTraitBase* t : collected) {
            if (t->is_const() || t->infer_type() == InferType::CONST)
                continue;
            engine_assert_expr("tag()->owner_graph() == t->tag()->owner_graph()",
                               trait->tag()->owner_graph() == t->tag()->owner_graph());
            // Several dependencies may lead to the same parent trait; it is added to deps only
            // when the link is new, so its version is summed once.
            if (t->add_receiver(trait))
                trait->deps().push_back(t);
        }
    }
    return true;
}

void SubgraphInferBridge::register_shape_infer_sub(VarNode* dest, const ShapeInferDesc& desc) {
    register_sub(dest, desc, DepType::SHAPE);
}
void SubgraphInferBridge::register_value_infer_sub(VarNode* dest, const ValueInferDesc& desc) {
    register_sub(dest, desc, DepType::VALUE);
}
bool SubgraphInferBridge::register_shape_infer_par(VarNode* dest, const ShapeInferDesc& desc) {
    return register_par(dest, desc, DepType::SHAPE);
}
bool SubgraphInferBridge::register_value_infer_par(VarNode* dest, const ValueInferDesc& desc) {
    return register_par(dest, desc, DepType::VALUE);
}

/* ---------------- OutputLayoutFromInputMixin ---------------- */

void OutputLayoutFromInputMixin::set_managed_output_count(OperatorNodeBase& opr, size_t nr) {
    // The count can be set just once and must be between 1 and the number of outputs. Set it
    // before register_output_shape_infer, which otherwise settles on all outputs.
    engine_assert(!m_nr_managed_outputs && nr && nr <= opr.output().size());
    m_nr_managed_outputs = nr;
}

// Registers one shape function per managed output, all sharing a single computation. The outputs
// have the same dependencies and so see the same run_id: with three outputs, the first call after
// an input change computes all three shapes and the other two read the cache.
void OutputLayoutFromInputMixin::register_output_shape_infer(OperatorNodeBase& opr) {
    if (!m_nr_managed_outputs)
        m_nr_managed_outputs = opr.output().size();
    engine_assert(m_nr_managed_outputs <= opr.output().size());
    DepVal deps;
    for (VarNode* i : opr.input())
        deps.push_back({i, DepType::SHAPE});
    // A dependency descriptor must not have an empty list, so an operator without inputs is
    // registered as constant.
    SourceType src = opr.input().empty() ? SourceType::CONSTANT_SRC : SourceType::DEP;
    auto& mgr = opr.owner_graph()->static_infer_manager();
    for (size_t i = 0; i < m_nr_managed_outputs; ++i) {
        // The functions keep this pointer and the mixin's own, so both objects have to live as
        // long as the registered traits.
        OperatorNodeBase* op = &opr;
        mgr.register_shape_infer(
                opr.output(i),
                {src, deps, [this, op, i](dnn::TensorShape& dest, const InferInput& inp) {
                     // The separate flag is needed for the first call, when the cached run_id does
                     // not yet stand for a computed result.
                     if (!m_cache_valid || inp.run_id != m_cached_run_id) {
                         m_inp_shp.resize(op->input().size());
                         for (size_t k = 0; k < m_inp_shp.size(); ++k) {
                             const InferInputElem& e = inp.val.at(k);
                             m_inp_shp[k] = e.has_shape() ? e.shape() : op->input(k)->shape();
                         }
                         m_out_shp.clear();
                         get_output_var_shape(m_inp_shp, m_out_shp);
                         engine_assert(m_out_shp.size() == m_nr_managed_outputs);
                         m_cached_run_id = inp.run_id;
                         m_cache_valid = true;
                     }
                     dest = m_out_shp[i];
                     return true;
                 }});
    }
}

// Requires all inputs to have the same shape and gives it to each managed output: two inputs of
// shape (2, 3) make every managed output (2, 3). Without inputs the outputs get an empty shape,
// which ShapeTrait::accept allows only for vars flagged ALLOW_EMPTY_SHAPE.
void OutputLayoutFromInputMixin::get_output_var_shape(const std::vector<dnn::TensorShape>& inp,
                                                      std::vector<dnn::TensorShape>& out) {
    for (size_t i = 1; i < inp.size(); ++i) {
        const dnn::TensorShape& shp = inp[0];
        engine_assert_expr("shp.eq_shape(i)", shp.eq_shape(inp[i]),
                           "get different input shapes: prev=%s cur=%s", shp.to_string().c_str(),
                           inp[i].to_string().c_str());
    }
    out.assign(m_nr_managed_outputs, inp.empty() ? dnn::TensorShape() : inp[0]);
}

}  // namespace static_infer
}  // namespace engine
