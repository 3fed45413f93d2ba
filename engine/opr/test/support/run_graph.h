#pragma once
// Runs graphs of the real operators without compiling them (the main road
// runs compiled, in compiled_graph_test; this stays for operator semantics
// and planning errors, which it reaches without the executor): plans
// the operators of the outputs as one static sequence (own chunks, then the
// forwarding phases, then static packing) and executes them in order with
// tasks run at once; the execution dependencies are recorded as a
// replaying function would, and their checks run before every run.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph.h"
#include "graph/graph_opr_functions.h"

namespace engine {
namespace test {

class GraphRunner {
public:
    GraphRunner(ComputingGraph& graph, const VarNodeArray& outputs);
    ~GraphRunner();
    // Checks of the recorded dependencies, then every operator; raises the
    // first asynchronous error.
    void run();
    // A dense host copy of a var's value after run.
    static HostTensor value(VarNode* var);

private:
    class Seq;
    ComputingGraph& m_graph;
    // the runner may outlive the test's reference
    std::shared_ptr<ComputingGraph> m_graph_ref;
    std::unique_ptr<Seq> m_seq;
    std::vector<OperatorNodeBase*> m_order;
    std::unordered_map<CompNode, DeviceTensorStorage, CompNode::Hash> m_static;
    ReplayDeps m_deps;
};

// The engine error text of fn without the trailing newline, or "<no error>";
// the log is quiet meanwhile (level 4 also empties the operator library's
// own texts, so tests of those use level 3).
template <typename F>
std::string error_of(F&& fn, int level = 4) {
    int old = set_log_level(level);
    std::string msg = "<no error>";
    try {
        fn();
    } catch (const EngineError& e) {
        msg = e.what();
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
    }
    set_log_level(old);
    return msg;
}

// "assertion `expr' failed at ..." with the extra message when given.
bool is_assertion(const std::string& what, const std::string& expr,
                  const std::string& extra = "");

HostTensor host_f32(const dnn::TensorShape& shape, const std::vector<float>& vals);
HostTensor host_i32(const std::vector<int32_t>& vals);
std::vector<float> values_f32(const HostTensor& t);

}  // namespace test
}  // namespace engine
