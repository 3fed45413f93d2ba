/*
 * Keeps the nodes of a dependency graph between inferred shapes and values. A trait links to the
 * traits it reads (m_deps) and to those that read it (m_receivers), and carries its last result, a
 * version and its state flags. Results come either from do_infer(), fed with the inputs, or from
 * do_sync_from_var(), and current() hands them on to receivers. The links are raw pointers that
 * own nothing, and each direction is edited by its own call, so a trait destroyed alone must first
 * be unlinked on both sides.
 */
#pragma once
// The traits of static inference: one shape trait and one value trait per
// var at most. Guarded by the manager's mutex once the graph is built.
#include <algorithm>
#include <memory>
#include <vector>

#include "graph/static_infer.h"

namespace engine {
namespace static_infer {

enum class TraitKind { CONST_SHAPE, SHAPE, VALUE };

class TagTraitBase {
public:
    TagTraitBase(VarNode* tag, bool is_const, TraitKind kind)
            : m_tag(tag), m_is_const(is_const), m_kind(kind) {}
    virtual ~TagTraitBase() = default;

    virtual TagHandlerType handler_type() const = 0;
    virtual const DepVal& raw_deps() const = 0;
    virtual InferResult do_infer(const InferInput& inp) = 0;
    virtual InferResult do_sync_from_var() = 0;
    // The current result (TensorShape or DeviceTensor); for the input of
    // receivers.
    virtual const void* current() const = 0;

    VarNode* tag() const { return m_tag; }
    bool is_const() const { return m_is_const; }
    TraitKind kind() const { return m_kind; }
    InferType infer_type() const { return m_infer_type; }
    // The type alone does not tell a source from a trait with inputs, hence the test on m_deps.
    // The answer follows m_deps as it stands now, so a RUNTIME_STATIC trait whose deps are not
    // entered yet looks like a source.
    bool is_mutable_src() const {
        return m_deps.empty() && m_infer_type == InferType::RUNTIME_STATIC;
    }
    // Null stands for a failed inference and also for a trait that was never inferred.
    bool prev_infer_succeed() const { return m_result != nullptr; }

    // Open to direct edits: no duplicate check, and the dep's m_receivers is not touched. Whoever
    // changes this list keeps the other side in step.
    std::vector<TagTraitBase*>& deps() { return m_deps; }
    const std::vector<TagTraitBase*>& receivers() const { return m_receivers; }
    // false when already a receiver
    bool add_receiver(TagTraitBase* t) {
        if (std::find(m_receivers.begin(), m_receivers.end(), t) != m_receivers.end())
            return false;
        m_receivers.push_back(t);
        return true;
    }
    void remove_receiver(TagTraitBase* t) {
        m_receivers.erase(std::remove(m_receivers.begin(), m_receivers.end(), t),
                          m_receivers.end());
    }
    // Removes every occurrence, since nothing keeps t from being listed twice.
    void remove_dep(TagTraitBase* t) {
        m_deps.erase(std::remove(m_deps.begin(), m_deps.end(), t), m_deps.end());
    }
    // The vector is made on the first call, so missing_input() is null rather than empty for a
    // trait that never missed an input. Repeated traits are ignored.
    void add_missing_input(TagTraitBase* t) {
        if (!m_missing_input)
            m_missing_input.reset(new std::vector<TagTraitBase*>());
        if (std::find(m_missing_input->begin(), m_missing_input->end(), t) ==
            m_missing_input->end())
            m_missing_input->push_back(t);
    }
    const std::vector<TagTraitBase*>* missing_input() const { return m_missing_input.get(); }

    InferType m_infer_type = InferType::NO_DESC;
    uint64_t m_version = 0;
    bool m_initialized = false;
    bool m_valid = false;
    const void* m_result = nullptr;
    uint64_t m_deps_version_sum = 0;

protected:
    VarNode* const m_tag;
    const bool m_is_const;
    const TraitKind m_kind;
    std::vector<TagTraitBase*> m_deps;
    std::vector<TagTraitBase*> m_receivers;
    std::unique_ptr<std::vector<TagTraitBase*>> m_missing_input;
};

// Settled in the constructor, so do_infer() ignores its input and reports SAME. The result points
// at the var's own shape, which means the var must outlive the trait.
class ConstShapeTrait final : public TagTraitBase {
public:
    explicit ConstShapeTrait(VarNode* tag) : TagTraitBase(tag, true, TraitKind::CONST_SHAPE) {
        m_infer_type = InferType::CONST;
        // Other traits start at 0; this one has a result from birth.
        m_version = 1;
        m_initialized = true;
        m_valid = true;
        m_result = &tag->shape();
    }
    TagHandlerType handler_type() const override { return TagHandlerType::SHAPE; }
    const DepVal& raw_deps() const override { return m_empty; }
    InferResult do_infer(const InferInput&) override { return InferResult::SAME; }
    InferResult do_sync_from_var() override;
    const void* current() const override { return &m_tag->shape(); }

private:
    DepVal m_empty;
};

// current() returns the same address for the trait's whole life while the contents may change, so
// receivers cannot detect a new shape by comparing pointers.
class ShapeTrait final : public TagTraitBase {
public:
    explicit ShapeTrait(VarNode* tag) : TagTraitBase(tag, false, TraitKind::SHAPE) {}
    TagHandlerType handler_type() const override { return TagHandlerType::SHAPE; }
    const DepVal& raw_deps() const override { return m_raw_deps; }
    InferResult do_infer(const InferInput& inp) override;
    InferResult do_sync_from_var() override;
    const void* current() const override { return &m_shape; }

    SourceType m_src_type = SourceType::DEP;
    DepVal m_raw_deps;
    ShapeInferFunc m_infer_func;
    dnn::TensorShape m_shape;
    bool m_synced = false;

private:
    InferResult accept(const dnn::TensorShape& shp);
};

class ValueTrait final : public TagTraitBase {
public:
    explicit ValueTrait(VarNode* tag);
    TagHandlerType handler_type() const override { return TagHandlerType::VALUE; }
    const DepVal& raw_deps() const override { return m_raw_deps; }
    InferResult do_infer(const InferInput& inp) override;
    InferResult do_sync_from_var() override;
    const void* current() const override { return &m_cur_value; }

    SourceType m_src_type = SourceType::DEP;
    DepVal m_raw_deps;
    ValueInferFunc m_infer_func;
    DeviceTensor m_cur_value;
    dnn::TensorLayout m_prev_layout;
    std::vector<uint8_t> m_prev_value;
    bool m_has_prev = false;
    bool m_span_warned = false;
    bool m_synced = false;

private:
    InferResult accept();
};

}  // namespace static_infer
}  // namespace engine
