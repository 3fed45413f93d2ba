#pragma once
// Shared pieces of the conv-bias tests: a CPU handle over a chosen
// dispatcher, a plain packing Float32 matrix-multiply algorithm with chosen
// inner blocks, a conv-bias operator limited to given algorithms, and
// dispatchers that run indices out of order or on several threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "kernels/fallback/conv_bias.h"
#include "kernels/fallback/conv_bias_algos.h"
#include "kernels/fallback/half.h"
#include "kernels/fallback/matrix_mul.h"
#include "support/threaded_dispatcher.h"

namespace conv_test {

using namespace dnn;
using namespace dnn::fallback;

// The initializer of a function-local static runs once, even with concurrent callers, so each
// fixture can call this in SetUp without registering the creators twice.
inline void register_all() {
    static bool done = [] {
        register_matrix_mul_creators();
        register_conv_bias_creator();
        register_convolution_creator();
        return true;
    }();
    (void)done;
}

// Owns the chain from dispatcher to handle. The device and computing handles are raw pointers
// freed by the destructor; the unique_ptr member also keeps the class from being copied, which
// would free them twice.
class CpuEnv {
public:
    // A null dispatcher selects the inline one. The initializers run in member declaration order,
    // and each uses the ones before it: the computing handle needs device and dispatcher, the
    // Handle needs the computing handle.
    explicit CpuEnv(std::shared_ptr<CpuDispatcher> dispatcher = nullptr)
            : m_dispatcher(dispatcher ? std::move(dispatcher)
                                      : std::make_shared<InlineCpuDispatcher>()),
              m_device(create_cpu_device_handle()),
              m_computing(create_computing_handle_with_dispatcher(m_device, m_dispatcher, 0)),
              m_handle(Handle::make(m_computing, 0)) {}
    ~CpuEnv() {
        // Reset by hand because members are destroyed only after this body ends, by which time the
        // computing handle under m_handle would already be gone.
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
    // i-- > 0 tests before decrementing, so the unsigned counter stops after index 0, and a
    // parallelism of 0 runs nothing. With 4 threads and 5 indices the order is 4, 3, 2, 1, 0 with
    // thread ids 0, 3, 2, 1, 0. A thread count of 0 would divide by zero.
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        for (size_t i = parallelism; i-- > 0;) task(i, i % m_nr_threads);
    }
    // Nothing to wait for: both dispatch calls finish their work before returning.
    void sync() override {}
    size_t nr_threads() override { return m_nr_threads; }

private:
    size_t m_nr_threads;
};

using fallback_test::ThreadedDispatcher;

// A plain packing multiply with inner block (4, 8, 2) for Float32 (to
// Float32), Float16 (to Float16) or Int8 (to Int32 or Int16) operands: a
// block of A rows (B columns) stores round_up(K, 2) steps of 4 (8) values,
// zeros outside the matrix.
// A row block other than 4 (TestPackAlgoT<12>) serves the tile-alignment
// tests.
constexpr size_t kTn = 8, kTk = 2;

template <size_t kTm = 4>
class TestPackAlgoT final : public MatrixMulImpl::AlgoBase {
public:
    explicit TestPackAlgoT(DTypeEnum in) : m_in(in) {
        m_name = std::string("TEST_PACK_") + DType::from_enum(in).name() + "_" +
                 std::to_string(kTm);
    }
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return m_name.c_str(); }
    uint32_t type() const override { return 900; }
    // valid() is checked before enumv() on both types. Int8 widens to Int32 or Int16; the other
    // input types must keep their own type in C.
    bool usable(const MatrixMulKernelSizeArgs& p) const override {
        if (!p.A_type.valid() || p.A_type.enumv() != m_in || p.B_type != p.A_type ||
            !p.C_type.valid() || p.format != param::MatrixMul::Format::DEFAULT)
            return false;
        DTypeEnum c = p.C_type.enumv();
        if (m_in == DTypeEnum::Int8) return c == DTypeEnum::Int32 || c == DTypeEnum::Int16;
        return c == m_in;
    }
    size_t get_workspace(const MatrixMulKernelSizeArgs& p) const override {
        return packed_workspace_layout(p).total_size_in_bytes();
    }
    // There is no unpacked path; callers must pack both operands and use packed_kernel.
    kern_t kernel(const MatrixMulKernelSizeArgs&) const override { return nullptr; }
    kern_naked_t packed_kernel(const MatrixMulKernelSizeArgs&) const override { return &run; }
    PackMode packmode() const override { return PackMode::DEFAULT; }
    // index counts tiles of size rows, and the last tile is cut at M. With M = 10, size = 8 and
    // index = 1, rows 8 and 9 are packed; for kTm = 4 they share one panel with two zero rows.
    void pack_a(const MatrixMulKernelArgs& p, void* out, size_t index, size_t size) const override {
        unsigned char* o = static_cast<unsigned char*>(out);
        const unsigned char* A = static_cast<const unsigned char*>(p.A_ptr);
        size_t es = esize(), row0 = index * size, row_end = std::min(p.M, row0 + size);
        for (size_t r = row0; r < row_end; r += kTm)
            for (size_t kk = 0; kk < kp(p.K); ++kk)
                for (size_t i = 0; i < kTm; ++i, o += es) {
                    if (r + i < row_end && kk < p.K)
                        std::memcpy(o, A + ((r + i) * p.LDA + kk) * es, es);
                    else
                        std::memset(o, 0, es);
                }
    }
    // Takes a column range instead of a tile index. end is not clipped to N here, so the caller
    // must keep it within the matrix.
    void pack_b(const MatrixMulKernelArgs& p, void* out, size_t start, size_t end) const override {
        unsigned char* o = static_cast<unsigned char*>(out);
        const unsigned char* B = static_cast<const unsigned char*>(p.B_ptr);
        size_t es = esize();
        for (size_t c = start; c < end; c += kTn)
            for (size_t kk = 0; kk < kp(p.K); ++kk)
                for (size_t j = 0; j < kTn; ++j, o += es) {
                    if (c + j < end && kk < p.K)
                        std::memcpy(o, B + (kk * p.LDB + c + j) * es, es);
                    else
                        std::memset(o, 0, es);
                }
    }
    // Both sizes count whole panels, padding included. For Float32 with kTm = 4, M = N = 10 and K
    // = 3: A takes 12 * 4 * 4 = 192 bytes and B takes 16 * 4 * 4 = 256.
    WorkspaceLayout packed_workspace_layout(const MatrixMulKernelSizeArgs& p) const override {
        size_t a = (p.M + kTm - 1) / kTm * kTm * kp(p.K) * esize();
        size_t b = (p.N + kTn - 1) / kTn * kTn * kp(p.K) * esize();
        return WorkspaceLayout(nullptr, {a, b, 0}, 512);
    }
    MatrixMulInnerBlockSize inner_block_size() const override { return {kTm, kTn, kTk}; }
    MatmulDescription description() const override {
        uint32_t bits = m_in == DTypeEnum::Float32 ? 1 : m_in == DTypeEnum::Float16 ? 2 : 4 | 16;
        return {PackMode::DEFAULT, {kTm, kTn, kTk}, bits, param::MatrixMul::Format::DEFAULT,
                esize()};
    }

private:
    // Rounds the depth up to a multiple of kTk, so 37 becomes 38. Packing, workspace size and
    // kernel all use it and must agree.
    static size_t kp(size_t K) { return (K + kTk - 1) / kTk * kTk; }
    size_t esize() const { return DType::from_enum(m_in).size(); }
    static double value(DTypeEnum e, const unsigned char* base, size_t i) {
        switch (e) {
            case DTypeEnum::Float32:
                return reinterpret_cast<const float*>(base)[i];
            case DTypeEnum::Float16:
                return half_to_float(reinterpret_cast<const uint16_t*>(base)[i]);
            default:
                return reinterpret_cast<const int8_t*>(base)[i];
        }
    }
    // Overwrites C with the product of two packed operands. An element is found by panel, depth
    // step and lane: with kTm = 4 and K = 3, row 5 at depth 1 of A is at 1 * 4 * 4 + 1 * 4 + 1 =
    // 21.
    static void run(const MatrixMulKernelArgs& p, const void* a, const void* b) {
        DTypeEnum in = p.A_type.enumv();
        const auto* A = static_cast<const unsigned char*>(a);
        const auto* B = static_cast<const unsigned char*>(b);
        size_t k_steps = kp(p.K);
        for (size_t r = 0; r < p.M; ++r) {
            for (size_t c = 0; c < p.N; ++c) {
                double acc = 0;
                // Runs over the padded depth; the extra step adds nothing because packing stored
                // zeros there.
                for (size_t kk = 0; kk < k_steps; ++kk)
                    acc += value(in, A, (r / kTm) * k_steps * kTm + kk * kTm + r % kTm) *
                           value(in, B, (c / kTn) * k_steps * kTn + kk * kTn + c % kTn);
                size_t at = r * p.LDC + c;
                switch (p.C_type.enumv()) {
                    case DTypeEnum::Float32:
                        p.C<float>()[at] = static_cast<float>(acc);
                        break;
                    case DTypeEnum::Float16:
                        p.C<uint16_t>()[at] = float_to_half(static_cast<float>(acc));
                        break;
                    case DTypeEnum::Int32:
                        p.C<int32_t>()[at] = static_cast<int32_t>(acc);
                        break;
                    // Keeps the low 16 bits of the sum: 40000 becomes 40000 - 65536 = -25536.
                    default:  // Int16 wraps
                        p.C<int16_t>()[at] = static_cast<int16_t>(
                                static_cast<uint16_t>(static_cast<int64_t>(acc) & 0xffff));
                        break;
                }
            }
        }
    }

    DTypeEnum m_in;
    std::string m_name;
};

using TestPackAlgo = TestPackAlgoT<4>;

// The instances are static, so the returned pointers stay valid between tests. Any type other than
// Float16 and Int8 gets the Float32 instance.
inline TestPackAlgo* test_pack_algo(DTypeEnum in = DTypeEnum::Float32) {
    static TestPackAlgo f32(DTypeEnum::Float32), f16(DTypeEnum::Float16), i8(DTypeEnum::Int8);
    return in == DTypeEnum::Float16 ? &f16 : in == DTypeEnum::Int8 ? &i8 : &f32;
}

// A conv-bias operator whose heuristic sees only the given algorithms.
class LimitedConvBias final : public ConvBiasImpl {
public:
    // Callers pass addresses of their own algorithm objects, which have to stay alive as long as
    // the operator uses them.
    LimitedConvBias(Handle* handle, AlgoSet algos) : ConvBiasImpl(handle), m_algos(std::move(algos)) {}
    AlgoSet list_algorithms() const override { return m_algos; }

private:
    AlgoSet m_algos;
};

// Runs every kernel of algo over its whole range on the calling thread,
// without asking the algorithm whether it is usable (for the refusals that
// the kernels themselves make).
inline void run_kernels_directly(const ConvBiasImpl::AlgoBase& algo, const ConvBiasKernParam& args) {
    // An exception from a kernel leaves both loops at once, so the remaining indices do not run
    // and the caller sees the kernel's own error.
    for (const ConvBiasKernRecord& rec : algo.dispatch_kerns(args)) {
        for (size_t i = 0; i < rec.range.total_size(); ++i) {
            ConvKernIndex index;
            index.ndrange_id = rec.range.position(i);
            rec.kern(args, index, rec.range);
        }
    }
}

inline TensorLayout L(const TensorShape& s, DType dt = dtype::Float32()) {
    return TensorLayout(s, dt);
}

}  // namespace conv_test
