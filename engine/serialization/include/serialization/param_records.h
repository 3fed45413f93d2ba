#pragma once
// Parameter records as operator serializers move them (raw bytes, a TAG
// before each only when the context asks for tags), the execution-policy
// record that follows the records of algorithm-choosing operators, and the
// conversions of older stored records.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "graph/algo_selector.h"
#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

// Nothing in a non-zero format; the TAG first when tags are on.
template <class Param, uint32_t Tag = Param::TAG>
void write_param_record(OprDumpContext& ctx, const Param& p) {
    static_assert(std::is_trivially_copyable<Param>::value, "records are moved as bytes");
    ctx.write_param<Param, Tag>(p);
}

// The format must be 0; with tags on the stored TAG must be Tag.
template <class Param, uint32_t Tag = Param::TAG>
Param read_param_record(OprLoadContext& ctx) {
    static_assert(std::is_trivially_copyable<Param>::value, "records are moved as bytes");
    return ctx.read_param<Param, Tag>();
}

// The stored execution policy: the strategy bit set as the operator holds
// it; bytes 4-7 are written as zero and never read.
struct ExecutionPolicyParam {
    static constexpr uint32_t TAG = 0x7495547u;
    uint32_t strategy = ExecutionPolicy::STRATEGY_HEURISTIC;
    uint32_t padding = 0;
    uint64_t workspace_limit = ~uint64_t(0);

    static ExecutionPolicyParam from(const ExecutionPolicy& policy) {
        ExecutionPolicyParam p;
        p.strategy = policy.strategy;
        p.workspace_limit = policy.workspace_limit;
        return p;
    }
    ExecutionPolicy policy() const {
        ExecutionPolicy p;
        p.strategy = strategy;
        p.workspace_limit = workspace_limit;
        return p;
    }
};
static_assert(sizeof(ExecutionPolicyParam) == 16, "stored record");

// {strategy 1 (heuristic), no workspace limit}
inline ExecutionPolicyParam default_execution_policy() {
    return {};
}

// A record of N 32-bit words, for the conversions that move words.
template <size_t N>
struct WordRecord {
    uint32_t w[N];
};

// The words of a record, and a zeroed record filled from words.
template <class Param>
WordRecord<sizeof(Param) / 4> to_words(const Param& p) {
    static_assert(sizeof(Param) % 4 == 0, "word record");
    WordRecord<sizeof(Param) / 4> r;
    std::memcpy(r.w, &p, sizeof(Param));
    return r;
}
template <class Param, size_t N>
Param from_words(const WordRecord<N>& r) {
    static_assert(sizeof(Param) == N * 4, "word record");
    Param p;
    std::memcpy(static_cast<void*>(&p), r.w, sizeof(Param));
    return p;
}

namespace legacy {

// Older execution-policy record: strategy 0-4 instead of a bit set.
struct ExecutionPolicyV0 {
    static constexpr uint32_t TAG = 0x93f6063fu;
    uint32_t strategy;
    uint32_t padding;
    uint64_t workspace_limit;
};
static_assert(sizeof(ExecutionPolicyV0) == 16, "stored record");

// 0..4 become 1, 5, 2, 6, 3; 5 and above fail "This exection policy is not
// support.".
ExecutionPolicyParam upgrade_execution_policy(const ExecutionPolicyV0& old);

// The current number of an older format word; the removed Winograd values
// 9-11, 19 and above (negative values too) fail.
uint32_t renumber_format(uint32_t old);

// The older data-type word: 3 asks for compute_mode 1, 1 for an Int16
// output.
inline uint32_t compute_mode_of_data_type(uint32_t data_type) {
    return data_type == 3 ? 1 : 0;
}
// config itself, or a copy with output dtype Int16 when data_type is 1.
OprPlacementConfig config_of_data_type(const OprPlacementConfig& config, uint32_t data_type);

}  // namespace legacy

}  // namespace serialization
}  // namespace engine
