#pragma once
// The lookup from an algorithm's description to the algorithm that each
// level's set keeps (ARM_COMMON and AARCH64 levels alike).
#include <unordered_map>

#include "dnn/algorithm.h"
#include "dnn/errors.h"

namespace dnn {
namespace fallback {

template <class Algo>
using AlgoIndex = std::unordered_map<AlgorithmId, Algo*, AlgorithmId::Hash>;

// Adds each algorithm of set under its description (the first of equal
// descriptions stays).
template <class Algo, class Set>
void index_by_desc(AlgoIndex<Algo>& map, const Set& set) {
    for (Algo* a : set) map.emplace(a->info().desc, a);
}

// A description not in the set is a caller fault; the message names the
// set's own lookup.
template <class Algo>
Algo* algo_of_desc(const AlgoIndex<Algo>& map, const AlgorithmId& desc) {
    auto it = map.find(desc);
    dnn_assert_expr("algo_pack().all_algos_map().find(desc) != algo_pack().all_algos_map().end()",
                    it != map.end());
    return it->second;
}

}  // namespace fallback
}  // namespace dnn
