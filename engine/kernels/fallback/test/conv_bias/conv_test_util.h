#pragma once
// Shared pieces of the conv-bias tests: a CPU handle over a chosen
// dispatcher, a plain packing Float32 matrix-multiply algorithm with chosen
// inner blocks, a conv-bias operator limited to given algorithms, and
// dispatchers that run indices out of order or on several threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "kernels/fallback/conv_bias.h"
#include "kernels/fallback/conv_bias_algos.h"
#include "kernels/fallback/matrix_mul.h"

namespace conv_test {

using namespace dnn;
using namespace dnn::fallback;

inline void register_all() {
    static bool done = [] {
        register_matrix_mul_creators();
        register_conv_bias_creator();
        register_convolution_creator();
        return true;
    }();
    (void)done;
}

class CpuEnv {
public:
    explicit CpuEnv(std::shared_ptr<CpuDispatcher> dispatcher = nullptr)
            : m_dispatcher(dispatcher ? std::move(dispatcher)
                                      : std::make_shared<InlineCpuDispatcher>()),
              m_device(create_cpu_device_handle()),
              m_computing(create_computing_handle_with_dispatcher(m_device, m_dispatcher, 0)),
              m_handle(Handle::make(m_computing, 0)) {}
    ~CpuEnv() {
        m_handle.reset();
        destroy_computing_handle(m_computing);
        destroy_device_handle(m_device);
    }
    Handle* handle() const { return m_handle.get(); }

private:
    std::shared_ptr<CpuDispatcher> m_dispatcher;
    DeviceHandle* m_device;
    ComputingHandle* m_computing;
    std::unique_ptr<Handle> m_handle;
};

// Runs every index on the calling thread, last index first, reporting
// nr_threads workers and handing out thread ids index % nr_threads.
class ShuffledDispatcher final : public CpuDispatcher {
public:
    explicit ShuffledDispatcher(size_t nr_threads) : m_nr_threads(nr_threads) {}
    void dispatch(Task&& task) override { task(); }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        for (size_t i = parallelism; i-- > 0;) task(i, i % m_nr_threads);
    }
    void sync() override {}
    size_t nr_threads() override { return m_nr_threads; }

private:
    size_t m_nr_threads;
};

// Runs the indices of a multi-index task on nr_threads fresh threads, each
// with its own thread id, and returns when all are done.
class ThreadedDispatcher final : public CpuDispatcher {
public:
    explicit ThreadedDispatcher(size_t nr_threads) : m_nr_threads(nr_threads) {}
    void dispatch(Task&& task) override { task(); }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (size_t t = 0; t < m_nr_threads; ++t) {
            workers.emplace_back([&, t] {
                for (size_t i; (i = next.fetch_add(1)) < parallelism;) task(i, t);
            });
        }
        for (std::thread& w : workers) w.join();
    }
    void sync() override {}
    size_t nr_threads() override { return m_nr_threads; }

private:
    size_t m_nr_threads;
};

// A plain packing Float32 multiply with inner block (m, n, k): a block of
// A rows (B columns) stores round_up(K, k) steps of m (n) values, zeros
// outside the matrix.
class TestPackAlgo final : public MatrixMulImpl::AlgoBase {
public:
    TestPackAlgo(size_t m, size_t n, size_t k) : m_m(m), m_n(n), m_k(k) {
        m_name = "TEST_PACK_" + std::to_string(m) + "x" + std::to_string(n) + "x" +
                 std::to_string(k);
    }
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return m_name.c_str(); }
    uint32_t type() const override { return 900; }
    bool usable(const MatrixMulKernelSizeArgs& p) const override {
        return p.A_type == dtype::Float32() && p.B_type == dtype::Float32() &&
               p.C_type == dtype::Float32() && p.format == param::MatrixMul::Format::DEFAULT;
    }
    size_t get_workspace(const MatrixMulKernelSizeArgs& p) const override {
        return packed_workspace_layout(p).total_size_in_bytes();
    }
    kern_t kernel(const MatrixMulKernelSizeArgs&) const override { return nullptr; }
    kern_naked_t packed_kernel(const MatrixMulKernelSizeArgs&) const override { return &run; }
    PackMode packmode() const override { return PackMode::DEFAULT; }
    void pack_a(const MatrixMulKernelArgs& p, void* out, size_t index, size_t size) const override {
        float* o = static_cast<float*>(out);
        size_t row0 = index * size, row_end = std::min(p.M, row0 + size);
        for (size_t r = row0; r < row_end; r += m_m)
            for (size_t kk = 0; kk < kp(p.K); ++kk)
                for (size_t i = 0; i < m_m; ++i)
                    *o++ = (r + i < row_end && kk < p.K) ? p.A<float>()[(r + i) * p.LDA + kk] : 0.f;
    }
    void pack_b(const MatrixMulKernelArgs& p, void* out, size_t start, size_t end) const override {
        float* o = static_cast<float*>(out);
        for (size_t c = start; c < end; c += m_n)
            for (size_t kk = 0; kk < kp(p.K); ++kk)
                for (size_t j = 0; j < m_n; ++j)
                    *o++ = (c + j < end && kk < p.K) ? p.B<float>()[kk * p.LDB + c + j] : 0.f;
    }
    WorkspaceLayout packed_workspace_layout(const MatrixMulKernelSizeArgs& p) const override {
        size_t a = (p.M + m_m - 1) / m_m * m_m * kp(p.K) * 4;
        size_t b = (p.N + m_n - 1) / m_n * m_n * kp(p.K) * 4;
        return WorkspaceLayout(nullptr, {a, b, 0}, 512);
    }
    MatrixMulInnerBlockSize inner_block_size() const override { return {m_m, m_n, m_k}; }
    MatmulDescription description() const override {
        return {PackMode::DEFAULT, {m_m, m_n, m_k}, 1, param::MatrixMul::Format::DEFAULT, 4};
    }

private:
    size_t kp(size_t K) const { return (K + m_k - 1) / m_k * m_k; }
    static void run(const MatrixMulKernelArgs& p, const void* a, const void* b);

    size_t m_m, m_n, m_k;
    std::string m_name;
};

// The packed kernel is a plain function: the one test algorithm has inner
// block (4, 8, 2).
constexpr size_t kTm = 4, kTn = 8, kTk = 2;
inline void TestPackAlgo::run(const MatrixMulKernelArgs& p, const void* a, const void* b) {
    const float* A = static_cast<const float*>(a);
    const float* B = static_cast<const float*>(b);
    size_t kp = (p.K + kTk - 1) / kTk * kTk;
    for (size_t r = 0; r < p.M; ++r) {
        for (size_t c = 0; c < p.N; ++c) {
            double acc = 0;
            for (size_t kk = 0; kk < kp; ++kk)
                acc += double(A[(r / kTm) * kp * kTm + kk * kTm + r % kTm]) *
                       double(B[(c / kTn) * kp * kTn + kk * kTn + c % kTn]);
            p.C<float>()[r * p.LDC + c] = static_cast<float>(acc);
        }
    }
}

inline TestPackAlgo* test_pack_algo() {
    static TestPackAlgo algo(kTm, kTn, kTk);
    return &algo;
}

// A conv-bias operator whose heuristic sees only the given algorithms.
class LimitedConvBias final : public ConvBiasImpl {
public:
    LimitedConvBias(Handle* handle, AlgoSet algos) : ConvBiasImpl(handle), m_algos(std::move(algos)) {}
    AlgoSet list_algorithms() const override { return m_algos; }

private:
    AlgoSet m_algos;
};

inline TensorLayout L(const TensorShape& s, DType dt = dtype::Float32()) {
    return TensorLayout(s, dt);
}

}  // namespace conv_test
