/*
 * Keeps one process-wide table of operator functions behind a mutex, through which the graph core
 * reaches concrete operators.
 */
#include "graph/graph_opr_functions.h"

#include <mutex>

#include "engine/error.h"
#include "graph/operator_node.h"

namespace engine {

namespace {
std::mutex g_mtx;  // guards g_funcs
GraphOprFunctions g_funcs;
}  // namespace

void register_graph_opr_functions(const GraphOprFunctions& funcs) {
    std::lock_guard<std::mutex> lk(g_mtx);
    g_funcs = funcs;
}

// Returns a copy, so callers test and call its entries without holding the lock. Entries may be
// empty and must be checked first.
GraphOprFunctions graph_opr_functions() {
    std::lock_guard<std::mutex> lk(g_mtx);
    return g_funcs;
}

void collect_opr_replay_deps(OperatorNodeBase* opr, ReplayDeps& deps) {
    auto fn = graph_opr_functions().collect_replay_deps;
    if (fn) {
        fn(opr, deps);
        return;
    }
    opr->keep_alive_for_replay(deps.keep);
}

void raise_opr_not_built(const char* name) {
    engine_throw("graph operator %s is not built in this system", name);
}

}  // namespace engine
