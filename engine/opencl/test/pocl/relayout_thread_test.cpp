// Two threads running the one relayout operator of a handle at once: each
// launch keeps its own kernel, options, arguments and ranges.
#include <gtest/gtest.h>

#include <thread>

#include "support/opencl_node.h"
#include "support/relayout_case.h"

namespace {

using engine::CompNode;
using opencl_test::Strided;

class PoclRelayoutThreads : public opencl_test::PoclTest {};

TEST_F(PoclRelayoutThreads, TwoThreadsOneOperator) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        cn.env().dnn_handle()->relayout_opr();
        auto worker = [&](int which) {
            for (int i = 0; i < 30; ++i) {
                if (which == 0)
                    opencl_test::check_relayout(cn, dnn::dtype::Float32(), {{6, 5}, {1, 6}},
                                                {{6, 5}});
                else
                    opencl_test::check_relayout(cn, dnn::dtype::Int8(), {{3, 4, 6}, {40, 8, 1}},
                                                {{12, 6}, {7, 1}});
            }
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
    });
}

}  // namespace
