// The kit's element-wise kernel on inline, multithread and worker nodes,
// against values computed here; the output starts as NaN so that an element
// no part wrote shows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/comp_node_env.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

class InlineEnv final : public ExecEnv {
public:
    // Runs the task on the calling thread before returning, so the kernel is already queued on the
    // node when do_execute comes back.
    void dispatch_on_comp_node(CompNode, Task&& task) override { task(); }
};

// The sync finishes the copy before returning, which lets callers pass a temporary host tensor, as
// the NaN fill below does.
DeviceTensor device_copy(CompNode cn, const HostTensor& h) {
    DeviceTensor d(cn, h.shape(), h.dtype());
    d.copy_from_fixlayout(h);
    cn.sync();
    return d;
}

void bind(VarNode* var, const DeviceTensor& t) {
    bind_dev_tensor(var, t);
}

TEST(TestKitThreadTest, ElemwiseKernelCoversEveryElement) {
    register_test_opr_functions();
    for (const char* locator : {"cpu:default", "multithread:default:4", "cpu0", "multithread3:0"}) {
        // On four threads these sizes give fewer elements than threads (1, 3), one each (4), an
        // uneven split (5) and long parts (1000).
        for (size_t n : {1, 3, 4, 5, 1000}) {
            SCOPED_TRACE(std::string(locator) + " n=" + std::to_string(n));
            CompNode cn = CompNode::load(locator);
            auto graph = ComputingGraph::make();
            std::vector<float> va(n), vb(n);
            for (size_t i = 0; i < n; ++i) {
                // Halves and small integers keep each product exact in float, so the results can
                // be compared with ASSERT_EQ; b also passes through zero at i = 3 and turns
                // negative.
                va[i] = static_cast<float>(i) * 0.5f;
                vb[i] = 3.f - static_cast<float>(i);
            }
            OprPlacementConfig cfg = OprPlacementConfig().comp_node(cn);
            auto ha = std::make_shared<HostTensor>(make_host({n}, va));
            auto hb = std::make_shared<HostTensor>(make_host({n}, vb));
            VarNode* a = TestInput::make(*graph, ha, false, cfg);
            VarNode* b = TestInput::make(*graph, hb, false, cfg);
            VarNode* m = TestElemwise::make({a, b}, elemwise_mode::MUL);
            ASSERT_EQ(cn, m->comp_node());
            bind(a, device_copy(cn, *ha));
            bind(b, device_copy(cn, *hb));
            std::vector<float> nan(n, std::numeric_limits<float>::quiet_NaN());
            bind(m, device_copy(cn, make_host({n}, nan)));

            InlineEnv env;
            // The operator is run by hand, with no compiled graph, which is why its inputs and
            // output were bound above. The sync must come before the output is read.
            m->owner_opr()->do_execute(env);
            cn.sync();
            HostTensor out(CompNode::default_cpu(), dnn::TensorShape{n}, dnn::dtype::Float32());
            out.copy_from_fixlayout(m->dev_tensor());
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(va[i] * vb[i], out.ptr<float>()[i]) << "element " << i;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
