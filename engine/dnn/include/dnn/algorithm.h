#pragma once
// Algorithms of multi-algorithm operators: attribute bits, the descriptor
// that names an algorithm, the per-operator policy, the algorithm interface
// that algorithm selection talks to, and the generic first-fit choice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dnn/handle.h"
#include "dnn/operator.h"
#include "dnn/tensor.h"

namespace dnn {

enum class AlgorithmAttribute : uint32_t {
    DEFAULT = 0,
    REPRODUCIBLE = 1,
    NAIVE = 2,
    USABLE_DEPEND_ON_SHAPE = 4,
    ACCURACY_DEPEND_ON_BATCH = 8,
};

constexpr AlgorithmAttribute operator|(AlgorithmAttribute a, AlgorithmAttribute b) {
    return static_cast<AlgorithmAttribute>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr AlgorithmAttribute operator&(AlgorithmAttribute a, AlgorithmAttribute b) {
    return static_cast<AlgorithmAttribute>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// Names of the set bits from the lowest up, joined by " | "; bits above 8
// give "UNKNOWN"; no bits "DEFAULT".
std::string attribute_to_string(AlgorithmAttribute attr);

// Names an algorithm: the handle type of its set, its type number within its
// family, its own parameter bytes and its name.
struct AlgorithmId {
    static constexpr uint32_t kInvalidType = 0xFFFFFFFFu;

    int32_t handle_type = 0;
    uint32_t type = kInvalidType;
    std::string param;
    std::string name;

    bool valid() const { return type != kInvalidType; }
    bool operator==(const AlgorithmId& rhs) const {
        return handle_type == rhs.handle_type && type == rhs.type && param == rhs.param &&
               name == rhs.name;
    }
    bool operator!=(const AlgorithmId& rhs) const { return !(*this == rhs); }

    // For in-memory maps only; no file stores it.
    struct Hash {
        size_t operator()(const AlgorithmId& desc) const;
    };
};

struct AlgorithmInfo {
    AlgorithmId desc;
    AlgorithmAttribute attribute = AlgorithmAttribute::DEFAULT;
};

// A sub-operator an algorithm needs: kind, parameter bytes and layouts
// (three for the matrix kinds and Convolution, five for ConvBias).
struct SubOprRequest {
    OprKind kind = OprKind::MatrixMul;
    std::string param;
    std::vector<TensorLayout> layouts;
};

// Base of every algorithm object. Algorithm objects are statics of their set
// and live for the whole process; families add their own operations in their
// AlgoBase.
class Algorithm {
public:
    virtual ~Algorithm() = default;

    virtual AlgorithmAttribute attribute() const = 0;
    virtual const char* name() const = 0;
    virtual std::string param() const { return {}; }
    virtual uint32_t type() const = 0;
    // The sub-operators needed for the given layouts; empty for most.
    virtual std::vector<SubOprRequest> sub_operators(const std::vector<TensorLayout>& layouts,
                                                     const OperatorBase* opr) const {
        (void)layouts;
        (void)opr;
        return {};
    }

    HandleType handle_type() const { return m_handle_type; }

    // desc from the object; attribute added.
    AlgorithmInfo info() const;
    static AlgorithmInfo info(const Algorithm& algo) { return algo.info(); }

    bool contain_attribute_all(AlgorithmAttribute attr) const {
        return (attribute() & attr) == attr;
    }
    bool contain_attribute_any(AlgorithmAttribute attr) const {
        return static_cast<uint32_t>(attribute() & attr) != 0;
    }

    // Fails "require algorithm with attribute(%s) and without attribute(%s),
    // but getalgorithm(%s) with attribute(%s) " unless the algorithm has
    // every positive bit and no negative bit.
    static void check_attribute(const Algorithm* algo, AlgorithmAttribute positive,
                                AlgorithmAttribute negative);

protected:
    explicit Algorithm(HandleType handle_type) : m_handle_type(handle_type) {}

private:
    HandleType m_handle_type;
};

// The "DEFAULT" algorithm that a portable operator reports for its naive
// reference computation.
class NaiveDefaultAlgorithm final : public Algorithm {
public:
    NaiveDefaultAlgorithm() : Algorithm(HandleType::NAIVE) {}
    AlgorithmAttribute attribute() const override {
        return AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE;
    }
    const char* name() const override { return "DEFAULT"; }
    uint32_t type() const override { return 0; }
};

// The algorithm chosen for one operator and the choices for its
// sub-operators, in the order of Algorithm::sub_operators.
struct AlgorithmPolicy {
    AlgorithmId algo;
    std::vector<AlgorithmPolicy> sub_policy;
};

// The algorithm interface of a multi-algorithm operator with N layouts (a
// second base beside OperatorBase; never deleted through, so its destructor
// is protected and not virtual).
template <size_t N>
class MultiAlgoOpr {
public:
    using Layouts = std::array<TensorLayout, N>;
    static constexpr size_t kNrLayouts = N;
    static constexpr size_t kUnlimitedWorkspace = std::numeric_limits<size_t>::max();

    virtual const char* get_algorithm_set_name() const = 0;
    virtual Algorithm* get_algorithm_from_desc(const AlgorithmId& desc) = 0;
    // The usable algorithms for the layouts.
    virtual std::vector<Algorithm*> get_all_algorithms(const Layouts& layouts) = 0;
    virtual Algorithm* get_algorithm_heuristic(const Layouts& layouts,
                                               size_t workspace_limit_in_bytes,
                                               AlgorithmAttribute positive,
                                               AlgorithmAttribute negative) = 0;

    AlgorithmInfo get_algorithm_info_heuristic(const Layouts& layouts,
                                               size_t workspace_limit_in_bytes,
                                               AlgorithmAttribute positive,
                                               AlgorithmAttribute negative) {
        return get_algorithm_heuristic(layouts, workspace_limit_in_bytes, positive, negative)
                ->info();
    }

    // Filled by algorithm selection before the operator runs; replaced as a
    // whole.
    AlgorithmPolicy& execution_policy() { return m_policy; }
    const AlgorithmPolicy& execution_policy() const { return m_policy; }

protected:
    ~MultiAlgoOpr() = default;

private:
    AlgorithmPolicy m_policy;
};

namespace detail {
// The three failures of the first-fit scan, in their order of precedence.
[[noreturn]] void raise_no_algorithm(const char* opr_name, const std::string& args_text,
                                     size_t workspace_limit, AlgorithmAttribute positive,
                                     AlgorithmAttribute negative, bool workspace_too_small,
                                     size_t min_workspace, bool attribute_rejected);
}  // namespace detail

// First-fit scan: the first algorithm of the list (in order) with every
// positive bit, no negative bit, usable(algo) and workspace(algo) within the
// limit. When none qualifies it fails with "no usable %s algorithm" or one of
// the two "no %s algorithm without attribute(%s) with attribute(%s)" forms.
// args_text(): text of the arguments, built only for the workspace form.
template <class AlgoPtr, class Usable, class WorkspaceOf, class ArgsText>
AlgoPtr get_algo_with_attribute(const std::vector<AlgoPtr>& algos, const char* opr_name,
                                size_t workspace_limit, AlgorithmAttribute positive,
                                AlgorithmAttribute negative, Usable&& usable,
                                WorkspaceOf&& workspace_of, ArgsText&& args_text) {
    bool workspace_too_small = false;
    bool attribute_rejected = false;
    size_t min_workspace = std::numeric_limits<size_t>::max();
    for (const AlgoPtr& algo : algos) {
        if (!usable(algo)) continue;
        if (!algo->contain_attribute_all(positive) || algo->contain_attribute_any(negative)) {
            attribute_rejected = true;
            continue;
        }
        size_t ws = workspace_of(algo);
        if (ws <= workspace_limit) return algo;
        workspace_too_small = true;
        if (ws < min_workspace) min_workspace = ws;
    }
    detail::raise_no_algorithm(opr_name, workspace_too_small ? args_text() : std::string(),
                               workspace_limit, positive, negative, workspace_too_small,
                               min_workspace, attribute_rejected);
}

}  // namespace dnn
