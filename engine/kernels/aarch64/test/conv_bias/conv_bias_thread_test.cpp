// The direct convolutions on a dispatcher with four worker threads: the
// two-record form (padding, then convolution) and the large-group form
// with per-thread slots give the bits of the scalar model, also with
// several callers on one handle at once. A quantized convolution there has
// no algorithm and ends in the orderly engine error; the single-thread
// im2col algorithms named there refuse.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "support/conv_model.h"
#include "support/qconv_model.h"
#include "support/threaded_dispatcher.h"

namespace {

using namespace conv_model;

using fallback_test::ThreadedDispatcher;

class Env {
public:
    Env()
            : m_device(create_cpu_device_handle()),
              m_computing(create_computing_handle_with_dispatcher(
                      m_device, std::make_shared<ThreadedDispatcher>(4), 0)),
              m_handle(Handle::make(m_computing, 0)) {}
    ~Env() {
        m_handle.reset();
        destroy_computing_handle(m_computing);
        destroy_device_handle(m_device);
    }
    Handle* handle() const { return m_handle.get(); }

private:
    DeviceHandle* m_device;
    ComputingHandle* m_computing;
    std::unique_ptr<Handle> m_handle;
};

TEST(Aarch64ConvBiasThreads, BothTaskFormsGiveTheModelBits) {
    engine::register_dnn_operators();
    Env env;
    const Conv grid[] = {
            {3, 1, 5, 6, 13, 13, 3, 2, 1},        // group < threads: two records
            {2, 8, 2, 3, 11, 10, 5, 2, 2, 1, 1},  // group >= threads: combined, per-thread slots
            {2, 6, 1, 2, 9, 9, 3, 1, 1, 2, 0},    // stride 1, full bias
            {1, 1, 4, 8, 10, 12, 2, 1, 0},        // stride 1, no copy
    };
    uint32_t seed = 40;
    for (const Conv& c : grid) {
        Tensors t = make(c, seed++);
        const char* algo = c.stride == 2 ? "ARMV8F32STRD2" : "F32STRD1";
        expect_bits(run(env.handle(), c, t, algo), model(c, t), c);
        if (HasFatalFailure()) return;
    }
}

TEST(Aarch64ConvBiasThreads, SeveralCallersOnOneHandleAtOnce) {
    engine::register_dnn_operators();
    Env env;
    Conv c{2, 2, 3, 4, 12, 15, 3, 2, 1};
    Tensors t = make(c, 9);
    std::vector<float> want = model(c, t);
    std::atomic<int> matches{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            std::vector<float> got = run(env.handle(), c, t, "ARMV8F32STRD2");
            if (std::memcmp(got.data(), want.data(), want.size() * 4) == 0) ++matches;
        });
    for (std::thread& th : callers) th.join();
    EXPECT_EQ(matches.load(), 3);
}

// T's convolution from three callers at once (by the heuristic, or with
// the named algorithm), each of which must get the error `want` and an
// untouched destination.
template <class T>
int orderly_errors(Env& env, const qconv_model::QConv& c, const char* algo,
                   const std::string& want) {
    qconv_model::QTensors<T> t = qconv_model::make<T>(c, 3);
    std::atomic<int> orderly{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            std::string err;
            std::vector<T> got = qconv_model::run(env.handle(), c, t, algo, &err);
            bool untouched = true;
            for (T v : got) untouched = untouched && v == T(qconv_model::kSentinel);
            if (untouched && err.find(want) != std::string::npos) ++orderly;
        });
    for (std::thread& th : callers) th.join();
    return orderly.load();
}

// S8MATMUL and QU8MATMUL are single-threaded, and no other algorithm
// computes 8-bit convolutions: the operator reports the missing reference
// computation from every caller and leaves the destination alone.
TEST(Aarch64ConvBiasThreads, QuantizedConvolutionOnFourThreadsIsAnOrderlyError) {
    engine::register_dnn_operators();
    Env env;
    qconv_model::QConv c{1, 2, 3, 8, 9, 9, 3, 3, 1, 1, 1, 1, false, true, 1, 120, 130, 128};
    const std::string missing =
            "ConvBias: the reference conv-bias computation is not built in this system";
    EXPECT_EQ(orderly_errors<int8_t>(env, c, nullptr, missing), 3);
    EXPECT_EQ(orderly_errors<uint8_t>(env, c, nullptr, missing), 3);
}

// Named by the execution policy, the im2col algorithms skip usable; their
// group tasks would share one workspace on four threads, so they refuse.
TEST(Aarch64ConvBiasThreads, NamedQuantizedMatmulOnFourThreadsIsRefused) {
    engine::register_dnn_operators();
    Env env;
    qconv_model::QConv c{2, 16, 3, 9, 19, 18, 3, 3, 1, 1, 1, 1, false, true, 1, 120, 130, 128};
    EXPECT_EQ(orderly_errors<int8_t>(env, c, "S8MATMUL", "S8MATMUL runs NCHW on one thread"), 3);
    EXPECT_EQ(orderly_errors<uint8_t>(env, c, "QU8MATMUL", "QU8MATMUL runs NCHW on one thread"),
              3);
}

}  // namespace
