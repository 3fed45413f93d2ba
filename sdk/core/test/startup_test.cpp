// Engine start-up as the first call of a process. Each case runs in a child
// forked before this process made a thread or called into the SDK, so the
// child's first call is the process's first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "dnn/oprs/image.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "opr/basic_arith.h"
#include "sdk/entry.h"
#include "serialization/opr_registry.h"
#include "vynbase_fd.h"

namespace {

// What the start-up must have done: the type-5 handle creates operators, the
// graph operators and the model-file records are registered.
bool engine_ready() {
    auto flip = engine::CompNode::default_cpu().env().dnn_handle()->create_operator<dnn::Flip>();
    return flip && engine::serialization::OprRegistry::find_by_type(
                           engine::opr::Elemwise::typeinfo()) != nullptr;
}

// A 2x2 one-channel flip on the default CPU node's handle.
bool flip_works() {
    auto flip = engine::CompNode::default_cpu().env().dnn_handle()->create_operator<dnn::Flip>();
    flip->param().horizontal = true;
    uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {};
    dnn::TensorLayout layout({1, 2, 2, 1}, dnn::dtype::Uint8());
    flip->exec({src, layout}, {dst, layout}, {});
    return dst[0] == 2 && dst[1] == 1 && dst[2] == 4 && dst[3] == 3;
}

void expect_exit_zero(void (*child)()) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

void increment(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }

// Eight threads make their first calls at once, each into another entry.
TEST(SdkStartupDeathTest, EightThreadsStartTheEngineOnce) {
    expect_exit_zero([] {
        std::atomic<int> waiting{8}, ran{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (waiting.load()) std::this_thread::yield();
                int v = 0;
                const char* text = nullptr;
                DeviceOption cpu{VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, nullptr};
                switch (t % 4) {
                    case 0:
                        VYN_get_global_option(1, &v);
                        break;
                    case 1:
                        VYN_get_version(&text);
                        break;
                    case 2:
                        VYN_dispatch_func_to_comp_node(&cpu, increment, &ran);
                        break;
                    default:
                        VYN_get_log_level(&v);
                        break;
                }
            });
        }
        for (auto& th : threads) th.join();
        std::exit(sdk::engine_starts() == 1 && ran.load() == 2 && engine_ready() ? 0 : 1);
    });
}

TEST(SdkStartupDeathTest, DispatchAsTheFirstCall) {
    expect_exit_zero([] {
        std::atomic<int> ran{0};
        DeviceOption pair{VYN_DEVICE_CPU, 7, 7, 0, nullptr};
        int status = VYN_dispatch_func_to_comp_node(&pair, increment, &ran);
        engine::CompNode::Locator loc;
        loc.type = engine::CompNode::DeviceType::CPU;
        loc.device = 7;
        loc.stream = 7;
        engine::CompNode::load(loc.to_physical(), loc).sync();
        std::exit(status == 0 && ran.load() == 1 && sdk::engine_starts() == 1 ? 0 : 1);
    });
}

// What the image operations of the SDK do first: the frame's start-up, then
// operators of the default CPU node's handle.
TEST(SdkStartupDeathTest, ImageOperationAfterTheStartUp) {
    expect_exit_zero([] {
        sdk::start_engine();
        std::exit(sdk::engine_starts() == 1 && flip_works() ? 0 : 1);
    });
}

}  // namespace
