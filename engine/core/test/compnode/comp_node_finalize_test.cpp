// Global finalization: objects bound to comp nodes go first, newest first;
// the OpenCL registration slot takes part in load, sync_all and finalize.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_checks.h"
#include "dnn/handle.h"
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

// An OpenCL node as a backend makes one: its environment asks the slot for
// the operator-library handle while the backend's load runs.
class FakeOpenCLNode final : public CompNode::Impl {
public:
    FakeOpenCLNode(const CompNode::Locator& physical, const CompNode::Locator& logical)
            : Impl(free_fn, free_fn) {
        m_locator = physical;
        m_locator_logical = logical;
        m_env.init_opencl(this, nullptr);
    }
    ~FakeOpenCLNode() override { m_env.fini(); }

    const void* type_id() const override { return &copies; }
    void* alloc_device(size_t) override { return nullptr; }
    void* alloc_host(size_t) override { return nullptr; }
    void copy_to_host(void*, const void*, size_t) override {}
    void copy_to_device(void* dst, const void* src, size_t size) override {
        ++copies;
        std::memcpy(dst, src, size);
    }
    void peer_copy_to(Impl*, void*, const void*, size_t) override {}
    size_t get_mem_addr_alignment() override { return 64; }
    std::unique_ptr<CompNode::Event> create_event(size_t) override { return {}; }
    void sync() override {}
    const void* mem_node() override { return &copies; }
    std::pair<size_t, size_t> get_mem_status_bytes() override { return {}; }

    int copies = 0;

private:
    static void free_fn(Impl*, void*) {}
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

namespace engine {
namespace {

TEST(CompNodeFinalize, OpenCLNodeMadeByARegisteredBackend) {
    dnn::DeviceHandle* device = dnn::create_cpu_device_handle();
    dnn::ComputingHandle* computing = dnn::create_computing_handle(device, 0);
    std::unique_ptr<FakeOpenCLNode> node;
    OpenCLCompNodeFactory factory;
    factory.nr_devices = [] { return 1; };
    factory.load = [&](const CompNode::Locator& physical, const CompNode::Locator& logical) {
        if (!node)
            node = std::make_unique<FakeOpenCLNode>(physical, logical);
        return node.get();
    };
    factory.finalize = [&] { node.reset(); };
    factory.make_dnn_handle = [computing](CompNodeContext&) {
        return dnn::Handle::make(computing, 0);
    };
    register_opencl_comp_node_factory(factory);

    CompNode cl = CompNode::load("opencl0");
    EXPECT_EQ(CompNode::DeviceType::OPENCL, cl.device_type());
    EXPECT_NE(nullptr, cl.env().dnn_handle());
    EXPECT_ENGINE_ERROR(cl.env().dispatcher(), "bad device type: expected=2 actual=5");

    // only the inline CPU node copies to other kinds of node
    int src = 9, dst = 0;
    CompNode::load("cpu:default").peer_copy_to(cl, &dst, &src, sizeof(int));
    EXPECT_EQ(9, dst);
    EXPECT_EQ(1, node->copies);
    EXPECT_ASSERTION(CompNode::load("cpu0").peer_copy_to(cl, &dst, &src, sizeof(int)),
                     "locator().device == Locator::DEVICE_CPU_DEFAULT",
                     "currently only peer copy from default cpu comp nodes is implemented");

    CompNode::finalize();
    EXPECT_FALSE(node);
    register_opencl_comp_node_factory({});
    dnn::destroy_computing_handle(computing);
    dnn::destroy_device_handle(device);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Finalization also runs at exit, after objects made since the first load
// may have been destroyed. Death tests run first, before this process has
// threads, so the child is forked without re-running the binary (which the
// emulated lane cannot do).
TEST(CompNodeFinalizeDeathTest, ExitAfterAReload) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(
            {
                CompNode::load("cpu0").sync();
                CompNode::finalize();
                CompNode::sync_all();
                CompNode cn = CompNode::load("cpu0");
                cn.env().dispatcher()->dispatch([] {});
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
}

// A bound object whose finalization destroys another bound object that it
// owns; every finalization is counted per object.
class Owner final : public CompNodeBoundObject {
public:
    explicit Owner(std::atomic<int>* count) : m_count(count) {}
    void adopt(std::unique_ptr<Owner> child) { m_child = std::move(child); }

private:
    std::shared_ptr<void> on_comp_node_finalize() override {
        m_count->fetch_add(1);
        m_child.reset();
        return {};
    }

    std::atomic<int>* const m_count;
    std::unique_ptr<Owner> m_child;
};

// Objects destroyed while another is being finalized leave the list on
// their own; each of the others is finalized exactly once, also when
// several threads finalize at the same time. Children are made before and
// after their owners, so some are finalized first and some never are.
TEST(CompNodeFinalize, ObjectsDestroyedDuringFinalize) {
    struct Case {
        int nr_owners;
        int nr_threads;
    };
    const Case cases[] = {{1, 1}, {64, 1}, {64, 4}, {200, 6}};
    for (int round = 0; round < 20; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.nr_owners << " owners, " << c.nr_threads
                                              << " threads, round " << round);
            std::vector<std::atomic<int>> owner_count(c.nr_owners), child_count(c.nr_owners);
            std::vector<std::unique_ptr<Owner>> owners;
            for (int i = 0; i < c.nr_owners; ++i) {
                std::unique_ptr<Owner> child;
                if (i % 2)  // older than its owner: finalized after it, so never
                    child = std::make_unique<Owner>(&child_count[i]);
                owners.push_back(std::make_unique<Owner>(&owner_count[i]));
                if (!child)  // newer than its owner: finalized before it
                    child = std::make_unique<Owner>(&child_count[i]);
                owners.back()->adopt(std::move(child));
            }
            // a finalize that never returns shows as the test's time-out
            std::vector<std::thread> threads;
            for (int t = 0; t < c.nr_threads; ++t)
                threads.emplace_back([] { CompNode::finalize(); });
            for (auto& t : threads)
                t.join();
            for (int i = 0; i < c.nr_owners; ++i) {
                EXPECT_EQ(1, owner_count[i].load()) << "owner " << i;
                EXPECT_EQ(i % 2 ? 0 : 1, child_count[i].load()) << "child " << i;
                EXPECT_EQ(2, owners[i]->state());
            }
        }
    }
}

}  // namespace
}  // namespace engine
