// Global finalization: objects bound to comp nodes go first, newest first;
// the OpenCL registration slot takes part in load, sync_all and finalize.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "compnode/test_helpers.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"

namespace engine {
namespace {

std::vector<std::string>* g_order = nullptr;

class Bound final : public CompNodeBoundObject {
public:
    Bound(std::string name, std::shared_ptr<void> keep = {})
            : m_name(std::move(name)), m_keep(std::move(keep)) {}

    void use() const { check_not_finalized(); }

private:
    std::shared_ptr<void> on_comp_node_finalize() override {
        if (g_order)
            g_order->push_back(m_name);
        return std::move(m_keep);
    }

    std::string m_name;
    std::shared_ptr<void> m_keep;
};

// Records when it dies, to show when finalize drops what objects handed back.
struct Witness {
    explicit Witness(std::vector<std::string>* o) : order(o) {}
    ~Witness() { order->push_back("released"); }
    std::vector<std::string>* order;
};

TEST(CompNodeFinalize, BoundObjectsFinalizeNewestFirst) {
    std::vector<std::string> order;
    g_order = &order;
    auto witness = std::make_shared<Witness>(&order);
    Bound a("a"), b("b", witness);
    witness.reset();
    {
        Bound gone("gone");  // unregistered by its destructor
    }
    Bound c("c");
    b.use();
    CompNode::finalize();
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a", "released"}), order);
    EXPECT_EQ(2, a.state());
    EXPECT_ENGINE_ERROR(a.use(),
                        "method called on CompNode-depdendent object after CompNode finalization");
    EXPECT_ASSERTION(a.finalize_guarded(), "!m_state");
    order.clear();
    CompNode::finalize();  // nothing is registered any more
    EXPECT_TRUE(order.empty());
    g_order = nullptr;
}

struct FakeOpenCL {
    int loads = 0, syncs = 0, finalizes = 0;
};

TEST(CompNodeFinalize, OpenCLSlot) {
    FakeOpenCL calls;
    CompNode stand_in = CompNode::load("cpu:default");
    OpenCLCompNodeFactory factory;
    factory.nr_devices = [] { return 2; };
    factory.load = [&](const CompNode::Locator&, const CompNode::Locator&) {
        ++calls.loads;
        return stand_in.impl();
    };
    factory.sync_all = [&] { ++calls.syncs; };
    factory.finalize = [&] { ++calls.finalizes; };
    register_opencl_comp_node_factory(factory);

    EXPECT_EQ(stand_in, CompNode::load("opencl1"));
    EXPECT_ASSERTION(CompNode::load("opencl2"), "locator.device >= 0 && locator.device < nr_gpu",
                     "request opencl device #2 out of valid range [0, 2)");
    CompNode::sync_all();
    CompNode::finalize();
    EXPECT_EQ(1, calls.loads);
    EXPECT_EQ(1, calls.syncs);
    EXPECT_EQ(1, calls.finalizes);

    register_opencl_comp_node_factory({});
    EXPECT_ASSERTION(CompNode::load("opencl0"), "locator.device >= 0 && locator.device < nr_gpu",
                     "request opencl device #0 out of valid range [0, 0)");
    CompNode::finalize();
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(CompNodeFinalize, MultithreadNodesSharingAQueue) {
    using Locator = CompNode::Locator;
    using DT = CompNode::DeviceType;
    CompNode first = CompNode::load(Locator{DT::MULTITHREAD, 0, 2});
    // the queue runs on the pool of the node made last
    CompNode last = CompNode::load(Locator{DT::MULTITHREAD, -1, 2});
    ASSERT_NE(first, last);
    std::atomic<int> parts{0};
    for (CompNode cn : {first, last})
        cn.env().dispatcher()->dispatch([&parts](size_t, size_t) { parts.fetch_add(1); }, 4);
    first.sync();
    EXPECT_EQ(8, parts.load());
    CompNode::finalize();
}

}  // namespace
}  // namespace engine
