// The relayout's contiguous copy of 16 MB on the device against memcpy of
// the same bytes on the host, and resolving an address among 10,000 live
// allocations against a small memcpy. PoCL (behind the forwarding library)
// stands in for a GPU: the figures are recorded, not targets.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "dnn/handle.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/tensor.h"
#include "fallback/relayout.h"
#include "opencl/memory_manager.h"
#include "opencl/opencl_property.h"
#include "opr/registration.h"

namespace {

// Sizes both copy benchmarks; the relayout one divides it by 4, giving shapes of 4,194,304
// elements, so the two match in bytes for a four-byte element type.
constexpr size_t kBytes = 16 << 20;

// The static initialiser runs once, on the first call, so the OpenCL benchmarks share one node and
// the engine is initialised a single time.
engine::CompNode node() {
    static engine::CompNode cn = [] {
        // Must precede engine initialisation and the node load, so the path is in place by then;
        // the final 0 keeps a value already in the environment.
        setenv("LIBOPENCL_PATH", VYN_OPENCL_GPU_PATH, 0);
        engine::init_engine();
        return engine::CompNode::load("opencl0");
    }();
    return cn;
}

void BM_copy_contig_baseline(benchmark::State& state) {
    std::vector<uint8_t> a(kBytes, 1), b(kBytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kBytes);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_copy_contig_relayout(benchmark::State& state) {
    engine::CompNode cn = node();
    engine::DeviceTensor src(cn, dnn::TensorShape{kBytes / 4}),
            dst(cn, dnn::TensorShape{kBytes / 4});
    auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
    // One untimed copy, waited for, keeps first-use work out of the measured loop.
    op->exec({src.raw_ptr(), src.layout()}, {dst.raw_ptr(), dst.layout()}, nullptr);
    cn.sync();
    for (auto _ : state) {
        op->exec({src.raw_ptr(), src.layout()}, {dst.raw_ptr(), dst.layout()}, nullptr);
        // Waits for the device in each iteration, so the time covers the finished copy and not
        // just its submission.
        cn.sync();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_get_cl_mem_baseline(benchmark::State& state) {
    uint8_t a[64] = {1}, b[64];
    for (auto _ : state) {
        std::memcpy(b, a, sizeof(b));
        benchmark::DoNotOptimize(b);
        benchmark::ClobberMemory();
    }
}

void BM_get_cl_mem_among_10000(benchmark::State& state) {
    engine::CompNode cn = node();
    auto& mm = cn.env().opencl_property()->runtime->memory_manager();
    std::vector<uint64_t> live;
    // Sizes cycle through 64, 80, up to 160 bytes, so the 32 bytes at offset 8 looked up below fit
    // even the smallest block.
    for (int i = 0; i < 10000; ++i) live.push_back(mm.alloc(64 + (i % 7) * 16));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mm.get_cl_mem(live[i] + 8, 32, 0));
        // 7919 shares no factor with 10,000, so the walk (0, 7919, 5838, 3757, ...) visits every
        // allocation before repeating, in a scattered order.
        i = (i + 7919) % live.size();
    }
    // The memory manager belongs to the shared node, which outlives this function, so the blocks
    // must be returned here.
    for (uint64_t p : live) mm.free(p);
}

BENCHMARK(BM_copy_contig_baseline)->Name("copy_contig_16MB/baseline");
BENCHMARK(BM_copy_contig_relayout)->Name("copy_contig_16MB/relayout");
BENCHMARK(BM_get_cl_mem_baseline)->Name("get_cl_mem/baseline");
BENCHMARK(BM_get_cl_mem_among_10000)->Name("get_cl_mem/among_10000");

}  // namespace

BENCHMARK_MAIN();
