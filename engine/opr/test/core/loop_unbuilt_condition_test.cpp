// What a counter-bound loop does in this build without the comparison
// kernels the other loop tests install: the library has no Elemwise LT, so
// the loop cannot get its condition.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "graph/var_handle.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/loop.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// counter < 5, the counter compared as Int32 or, converted, as Float32:
// make and compile pass, every execution fails with the kernel's error
TEST(LoopUnbuiltCondition, CounterBelowFiveFailsAtExecutionForWantOfLt) {
    init_engine();
    for (bool as_float : {false, true}) {
        SCOPED_TRACE(as_float);
        auto graph = ComputingGraph::make();
        graph->options().var_sanity_check_first_run = false;
        auto host = std::make_shared<HostTensor>(host_f32({3}, {1.f, 2.f, 3.f}));
        VarNode* x = HostToDeviceCopy::make(*graph, host);
        auto outs = Loop::make([&](Loop::Desc& d) {
            VarNode* xi = d.add_input(x);
            VarNode* cnt = d.get_counter_var();
            DTypeScalar five;
            if (as_float) {
                cnt = TypeCvt::make(cnt, dnn::dtype::Float32());
                float v = 5.f;
                five.set_raw(dnn::dtype::Float32(), &v);
            } else {
                int32_t v = 5;
                five.set_raw(dnn::dtype::Int32(), &v);
            }
            VarNode* t = VarHandle::make_scalar(five, *cnt->owner_graph(), CompNode::default_cpu())
                                 .node();
            Elemwise::Param lt;
            lt.mode = Elemwise::Mode::LT;
            d.set_loop_condition(Elemwise::make({cnt, t}, lt));
            d.add_output(xi, LoopOutputMode::LAST);
        });
        auto exec = graph->compile({{outs.at(0), [](DeviceTensor&) {}}});
        std::string want = std::string("Elemwise: mode LT on ") + (as_float ? "Float32" : "Int32") +
                           " (binary) is not built in this system";
        for (int run = 0; run < 2; ++run)
            EXPECT_EQ(want, error_of([&] { exec->execute().wait(); }, 3)) << "run " << run;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
