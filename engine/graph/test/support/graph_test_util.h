#pragma once
// Shared helpers of the graph tests: a fixture with a fresh graph and the
// test kit registered, and readers of raised engine errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph.h"
#include "graph/static_infer.h"
#include "support/test_oprs.h"

namespace engine {
namespace test {

// The engine error text of fn (without the trailing newline), or
// "<no error>". The log is silenced meanwhile unless loud is set (silencing
// also empties the operator library's own messages).
template <typename F>
std::string graph_error_of(F&& fn, bool loud = false) {
    int old = loud ? get_log_level() : set_log_level(4);
    std::string msg = "<no error>";
    try {
        fn();
    } catch (const EngineError& e) {
        msg = e.what();
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
    }
    if (!loud)
        set_log_level(old);
    return msg;
}

// "assertion `expr' failed at ..." with the optional extra message.
inline ::testing::AssertionResult is_assertion_of(const std::string& what,
                                                  const std::string& expr,
                                                  const std::string& extra = "") {
    std::string head = "assertion `" + expr + "' failed at ";
    bool ok = what.compare(0, head.size(), head) == 0;
    if (ok && !extra.empty()) {
        std::string tail = "\nextra message: " + extra;
        ok = what.size() >= tail.size() &&
             what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
    }
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got: " << what << "\nwant: " << head << "... "
                                         << extra;
}

// A sequence stand-in that knows the operator order and no var's
// receivers; tests that need receivers override var_receiver_info.
class OrderSequence : public ComputingSequenceBase {
public:
    AsyncExecutable& execute() override { return *this; }
    AsyncExecutable& wait() override { return *this; }
    Maybe<size_t> opr_step(const OperatorNodeBase* opr) const override {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == opr)
                return i;
        return {};
    }
    const VarReceiverInfo* var_receiver_info(VarNode*) const override { return nullptr; }
    std::vector<const OperatorNodeBase*> order;
};

// Gives a var the device tensor t as its own fixed memory, as if its
// operator had produced it.
inline void bind_dev_tensor(VarNode* var, const DeviceTensor& t) {
    var->shape(t.shape());
    var->plan_memory(&t);
}

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_test_opr_functions();
        graph = ComputingGraph::make();
    }

    static_infer::InferManager& mgr() { return graph->static_infer_manager(); }

    VarNode* input(const dnn::TensorShape& shape, bool with_value = false,
                   std::shared_ptr<HostTensor>* keep = nullptr) {
        std::vector<float> vals(shape.total_nr_elems());
        for (size_t i = 0; i < vals.size(); ++i)
            vals[i] = static_cast<float>(i);
        auto host = std::make_shared<HostTensor>(make_host(shape, vals));
        if (keep)
            *keep = host;
        return TestInput::make(*graph, host, with_value);
    }

    VarNode* constant(const dnn::TensorShape& shape, float start = 0) {
        std::vector<float> vals(shape.total_nr_elems());
        for (size_t i = 0; i < vals.size(); ++i)
            vals[i] = start + static_cast<float>(i);
        return TestConst::make(*graph, make_host(shape, vals));
    }

    VarNode* int_const(const std::vector<int32_t>& vals) {
        return TestConst::make(*graph, make_host_int(vals));
    }

    std::shared_ptr<ComputingGraph> graph;
};

}  // namespace test
}  // namespace engine

#define EXPECT_GRAPH_ERROR(stmt, msg) \
    EXPECT_EQ(std::string(msg), ::engine::test::graph_error_of([&] { stmt; }))
#define EXPECT_GRAPH_ASSERTION(stmt, ...)                                                \
    EXPECT_TRUE(::engine::test::is_assertion_of(::engine::test::graph_error_of([&] { stmt; }), \
                                                __VA_ARGS__))
