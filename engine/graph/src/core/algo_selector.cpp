// Heuristic algorithm selection for the matrix and convolution operators.
#include "graph/algo_selector.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "dnn/handle.h"
#include "dnn/oprs/convolution.h"
#include "dnn/oprs/matrix_mul.h"
#include "engine/comp_node_timed_call.h"
#include "engine/error.h"
#include "engine/log.h"

namespace engine {

namespace {

using Layouts = std::array<dnn::TensorLayout, 3>;

// Selection needs the three-layout algorithm interface. An operator without it is refused here
// with a readable error, so callers may use the returned pointer without a null check.
dnn::MultiAlgoOpr<3>* algo_interface(dnn::OperatorBase* opr) {
    auto* iface = dynamic_cast<dnn::MultiAlgoOpr<3>*>(opr);
    if (!iface) engine_throw("operator has no algorithm choice");
    return iface;
}

// The casts are tried in order and the first match wins. select_algorithm ignores the result and
// calls this just for the throw, so that another operator kind fails before any algorithm is
// searched.
dnn::OprKind kind_of(dnn::OperatorBase* opr) {
    if (dynamic_cast<dnn::MatrixMul*>(opr)) return dnn::OprKind::MatrixMul;
    if (dynamic_cast<dnn::BatchedMatrixMul*>(opr)) return dnn::OprKind::BatchedMatrixMul;
    if (dynamic_cast<dnn::Convolution*>(opr)) return dnn::OprKind::Convolution;
    engine_throw("algorithm selection of this operator kind is not built in this system");
}

// PROFILE is tested before HEURISTIC, so a policy with both bits fails as profiling. REPRODUCIBLE
// or NO_NAIVE without HEURISTIC end in the bad-strategy error.
void check_strategy(uint32_t strategy) {
    bool heuristic = strategy & ExecutionPolicy::STRATEGY_HEURISTIC;
    bool profile = strategy & ExecutionPolicy::STRATEGY_PROFILE;
    if (profile) engine_throw("profiling algorithm selection is not built in this system");
    if (!heuristic) engine_throw("bad ExecutionPolicy strategy");
}

// Copies at most sizeof(Param) bytes. For a 16-byte Param, a 12-byte string sets the first 12
// bytes and leaves the last 4 as the new operator had them; a 20-byte string loses its last 4.
template <class Param>
void set_param(Param& param, const std::string& bytes) {
    std::memcpy(&param, bytes.data(), std::min(bytes.size(), sizeof(Param)));
}

// Builds a short-lived operator that build_algorithm_policy uses to search one nested step. The
// caller owns it, and it is gone before the next request is handled.
std::unique_ptr<dnn::OperatorBase> make_sub_operator(const dnn::SubOprRequest& req,
                                                     dnn::Handle* handle) {
    if (!handle) engine_throw("algorithm selection needs the compute node's handle");
    switch (req.kind) {
        case dnn::OprKind::MatrixMul: {
            auto opr = handle->create_operator<dnn::MatrixMul>();
            set_param(opr->param(), req.param);
            return opr;
        }
        case dnn::OprKind::BatchedMatrixMul: {
            auto opr = handle->create_operator<dnn::BatchedMatrixMul>();
            set_param(opr->param(), req.param);
            return opr;
        }
        case dnn::OprKind::Convolution: {
            auto opr = handle->create_operator<dnn::Convolution>();
            set_param(opr->param(), req.param);
            return opr;
        }
        case dnn::OprKind::ConvBias:
            engine_throw("algorithm selection of a ConvBias sub-operator is not built in this "
                         "system");
        default: {
            // the other convolution-family kinds have no operator: the
            // handle's creation fails with its own text
            int32_t k = static_cast<int32_t>(req.kind);
            // The range test relies on the numeric order of the enumerators: a kind inserted
            // between the two bounds joins the family without a change here.
            bool family = (k >= static_cast<int32_t>(dnn::OprKind::ConvolutionBackwardData) &&
                           k <= static_cast<int32_t>(dnn::OprKind::DeformableConvBackwardData)) ||
                          req.kind == dnn::OprKind::BatchConvBias;
            if (family)
                handle->create_operator(req.kind);
            engine_throw("unknown opr_type");
        }
    }
}

// Gives one byte count that fits the operator under the policy it currently holds, so
// select_algorithm stores the chosen policy first.
size_t workspace_of(dnn::OperatorBase* opr, const Layouts& l, bool weight_preprocess) {
    if (auto* mm = dynamic_cast<dnn::MatrixMul*>(opr))
        return mm->get_workspace_in_bytes(l[0], l[1], l[2]);
    if (auto* bmm = dynamic_cast<dnn::BatchedMatrixMul*>(opr))
        return bmm->get_workspace_in_bytes(l[0], l[1], l[2]);
    auto* conv = dynamic_cast<dnn::Convolution*>(opr);
    if (!conv) engine_throw("algorithm selection of this operator kind is not built in this system");
    // Declared outside the inner blocks because filter may point at it until the size query
    // further down.
    dnn::PreprocessedFilter described;
    const dnn::PreprocessedFilter* filter = nullptr;
    if (weight_preprocess) {
        std::vector<dnn::TensorLayout> layouts =
                conv->deduce_preprocessed_filter_layout(l[0], l[1], l[2]);
        // When every deduced layout is empty, filter stays null and the execution size is asked
        // for without a preprocessed filter.
        bool any = std::any_of(layouts.begin(), layouts.end(),
                               [](const dnn::TensorLayout& t) { return !t.is_empty(); });
        if (any) {
            // The tensors carry a layout and a null data pointer, since a size query has no filter
            // bytes to offer yet.
            for (const dnn::TensorLayout& t : layouts) described.tensors.emplace_back(nullptr, t);
            filter = &described;
        }
    }
    size_t exec = conv->get_workspace_in_bytes(l[0], l[1], l[2], filter);
    size_t pre = conv->get_preprocess_workspace_in_bytes(l[0], l[1], l[2]);
    // The larger size is returned, not the sum: 4096 bytes for execution and 1024 for
    // preprocessing give 4096. One buffer thus fits either step, but not both at the same time.
    return std::max(exec, pre);
}

}  // namespace

// The stored values are an enumeration, not bits: 3 becomes PROFILE with REPRODUCIBLE, while 4
// becomes PROFILE with HEURISTIC. Codes 2 to 4 convert without error here, and check_strategy
// refuses them at selection.
uint32_t execution_strategy_from_stored(uint32_t stored) {
    using P = ExecutionPolicy;
    switch (stored) {
        case 0: return P::STRATEGY_HEURISTIC;
        case 1: return P::STRATEGY_HEURISTIC | P::STRATEGY_REPRODUCIBLE;
        case 2: return P::STRATEGY_PROFILE;
        case 3: return P::STRATEGY_PROFILE | P::STRATEGY_REPRODUCIBLE;
        case 4: return P::STRATEGY_PROFILE | P::STRATEGY_HEURISTIC;
        default: engine_throw("This exection policy is not support.");
    }
}

// The policy is frozen once a selection has read it, because the algorithm and workspace size
// derived from it would no longer match a changed one.
void ExecutionPolicyState::set_execution_policy(const ExecutionPolicy& policy) {
    if (m_accessed) engine_throw("attempt to modify ExecutionPolicy after it has been accessed");
    m_policy = policy;
}

// Picks an algorithm for opr, then calls itself for each sub-operator this algorithm asks for, so
// the result is a tree that ends at algorithms without sub-operators. The tree is only returned:
// opr is left with a default policy, and the caller has to store the new one.
dnn::AlgorithmPolicy build_algorithm_policy(const Layouts& layouts, dnn::OperatorBase* opr,
                                            uint32_t strategy, size_t workspace_limit,
                                            dnn::Handle* handle) {
    dnn::MultiAlgoOpr<3>* iface = algo_interface(opr);
    dnn::AlgorithmPolicy policy;
    // the matrix multiply's heuristic returns the algorithm its policy
    // names: a choice left by an earlier call would survive a shape change
    iface->execution_policy() = policy;
    using A = dnn::AlgorithmAttribute;
    // The strategy bits become an attribute to require and one to exclude; DEFAULT stands where
    // the strategy sets no such condition.
    A positive = strategy & ExecutionPolicy::STRATEGY_REPRODUCIBLE ? A::REPRODUCIBLE : A::DEFAULT;
    A negative = strategy & ExecutionPolicy::STRATEGY_NO_NAIVE ? A::NAIVE : A::DEFAULT;
    dnn::Algorithm* algo =
            iface->get_algorithm_heuristic(layouts, workspace_limit, positive, negative);
    policy.algo = algo->info().desc;
    // The descriptor is resolved back to an algorithm object, which lists the sub-operators.
    // select_algorithm later does the same lookup on the stored policy.
    dnn::Algorithm* found = iface->get_algorithm_from_desc(policy.algo);
    engine_assert_expr("algo", found, "Unknown algo description");
    for (const dnn::SubOprRequest& req :
         found->sub_operators(std::vector<dnn::TensorLayout>(layouts.begin(), layouts.end()), opr)) {
        std::unique_ptr<dnn::OperatorBase> sub = make_sub_operator(req, handle);
        // Guards the three fixed indexes on the next line.
        engine_assert_expr("ret.size() == layouts.size()", req.layouts.size() == 3);
        Layouts sub_layouts{req.layouts[0], req.layouts[1], req.layouts[2]};
        // The workspace limit is passed down unchanged, so each level is held to the full limit
        // and not to a share of it. Sub-policies keep the order of the requests.
        policy.sub_policy.push_back(
                build_algorithm_policy(sub_layouts, sub.get(), strategy, workspace_limit, handle));
    }
    return policy;
}

size_t select_algorithm(const Layouts& layouts, dnn::OperatorBase* opr,
                        const AlgoSelectorOwner& owner, bool weight_preprocess) {
    if (!owner.state) engine_throw("algorithm selection without an operator policy");
    // Marked before the checks, so the policy stays locked even when this selection throws.
    owner.state->mark_accessed();
    ExecutionPolicy policy = owner.state->execution_policy();
    kind_of(opr);
    if (owner.state->has_algo_chooser())
        engine_throw("algorithm choosers are not built in this system");
    check_strategy(policy.strategy);
    // Clamps instead of truncating: where size_t has 32 bits, a limit of 2^33 would be cast to 0,
    // but becomes 2^32 - 1.
    size_t limit = policy.workspace_limit > SIZE_MAX ? SIZE_MAX : size_t(policy.workspace_limit);
    dnn::MultiAlgoOpr<3>* iface = algo_interface(opr);
    // Must come before workspace_of: until this assignment the operator holds the default policy
    // that build_algorithm_policy left in it.
    iface->execution_policy() =
            build_algorithm_policy(layouts, opr, policy.strategy, limit, owner.handle);
    size_t workspace = workspace_of(opr, layouts, weight_preprocess);
    dnn::Algorithm* algo = iface->get_algorithm_from_desc(iface->execution_policy().algo);
    engine_assert_expr("palgo", algo, "Unknown algo description");
    engine_log_debug("%s: tensor layouts(%s , %s ) -> (%s ): algo=%s workspace=%.2fMiB "
                     "attirbute=%d",
                     owner.type_name, layouts[0].to_string().c_str(),
                     layouts[1].to_string().c_str(), layouts[2].to_string().c_str(), algo->name(),
                     double(workspace) / (1024.0 * 1024.0), int(algo->attribute()));
    return workspace;
}

void register_algo_profiling_calls() {
    static constexpr uint64_t kIds[] = {
            0xa6fab13c8e593de6, 0x77e1a3106161a43a, 0x630fc1953153b08d, 0xb6b72f2998b8e75b,
            0x7e0ec1cc1f770c70, 0x52544d6320e48f7b, 0x1c071b265854233a, 0x9cdf145836021eba,
            0x8dc09a7fca3af1df, 0xf148c2aec0ef77d4, 0x26a013d6013052d,  0xae5bfbd6da11896f,
            0xeb19f3a3254f4ab9, 0x6b97b64735c3bc20, 0xf8f7e580a2cb8073, 0x234e83ae9eabb9fc,
    };
    // One flag per id, so repeated or concurrent calls register each id once. If a registration
    // throws, its flag stays unset and the next call tries that id again.
    static std::once_flag registered[sizeof(kIds) / sizeof(kIds[0])];
    for (size_t i = 0; i < sizeof(kIds) / sizeof(kIds[0]); ++i) {
        std::call_once(registered[i], [i] {
            TimedCallRegistry::instance().register_func(
                    kIds[i], [](const TimedCallRegistry::Param&) -> TimedCallRegistry::Result {
                        engine_throw("algorithm profiling is not built in this system");
                    });
        });
    }
}

// Stands in for a selection and ends in an error on each path. A missing state counts as strategy
// 0 and gives the bad-strategy error; unlike in check_strategy, a PROFILE strategy passes that
// test and reaches the second message.
void select_algorithm_not_built(dnn::OprKind kind, const AlgoSelectorOwner& owner) {
    if (owner.state) owner.state->mark_accessed();
    uint32_t strategy = owner.state ? owner.state->execution_policy().strategy : 0;
    if (!(strategy & (ExecutionPolicy::STRATEGY_HEURISTIC | ExecutionPolicy::STRATEGY_PROFILE)))
        engine_throw("bad ExecutionPolicy strategy");
    engine_throw("algorithm selection of %s is not built in this system",
                 dnn::opr_kind_name(kind));
}

}  // namespace engine
