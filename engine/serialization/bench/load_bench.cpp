// Loading 64 MiB of Float32 weights from a writable shared-memory model
// against memcpy of those bytes; dumping them; and a 10,000-operator load,
// whose time per record is the "per_record_ns" counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "opr/basic_arith.h"
#include "opr/io.h"
#include "serialization/serializer.h"

namespace {

using namespace engine;
using namespace engine::serialization;

// Builds two model files in memory, each once on first use, and keeps them in function-local
// statics: one dominated by a single weight tensor, one a long chain of small operators. The timed
// functions then load or dump these models repeatedly, while plain memcpy loops give the floor to
// compare with. Each model is fetched before the timing loop starts, so building it is not
// measured.
constexpr size_t kWeightBytes = size_t(64) << 20;

// out is a raw pointer, so the graph is held beside it for dump_weights to use later.
struct WeightModel {
    std::shared_ptr<ComputingGraph> graph;
    VarNode* out = nullptr;
    std::vector<uint8_t> bytes;
};

WeightModel& weight_model() {
    static WeightModel m = [] {
        init_serialization();
        WeightModel w;
        w.graph = ComputingGraph::make();
        CompNode cn = CompNode::default_cpu();
        // Four bytes per float: 67,108,864 / 4 = 16,777,216 elements.
        auto host = std::make_shared<HostTensor>(cn, dnn::TensorShape{kWeightBytes / 4});
        for (size_t i = 0; i < kWeightBytes / 4; ++i)
            host->ptr<float>()[i] = static_cast<float>(i % 1000);
        auto dev = std::make_shared<DeviceTensor>();
        dev->copy_from(*host);
        // Waits for the node's queued work, so the device copy is complete before the dump reads
        // it.
        cn.sync();
        w.out = opr::SharedDeviceTensor::make(*w.graph, dev);
        GraphDumper::make(std::make_unique<VectorOutputFile>(&w.bytes))->dump({w.out});
        return w;
    }();
    return m;
}

void memcpy_weights(benchmark::State& state) {
    // Filling both vectors here touches their pages before timing begins.
    std::vector<uint8_t> src(kWeightBytes, 1), dst(kWeightBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kWeightBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void load_weights_shared_writable(benchmark::State& state) {
    const std::vector<uint8_t>& model = weight_model().bytes;
    // The explicit array deleter is needed because a shared_ptr<uint8_t> would otherwise use plain
    // delete on a new[] block.
    std::shared_ptr<uint8_t> buf(new uint8_t[model.size()], std::default_delete<uint8_t[]>());
    for (auto _ : state) {
        // a fresh model buffer per load: values are aligned in place
        state.PauseTiming();
        std::memcpy(buf.get(), model.data(), model.size());
        state.ResumeTiming();
        // The loader and its result die at the end of each pass, before buf is overwritten again;
        // that teardown falls inside the timed region.
        auto loader = GraphLoader::make(InputFile::open_memory(buf, model.size(), true));
        LoadResult r = loader->load({}, false);
        benchmark::DoNotOptimize(r.output_list[0]);
    }
}

void dump_weights(benchmark::State& state) {
    WeightModel& m = weight_model();
    std::vector<uint8_t> out;
    // Reserved up front, and clear() keeps the capacity, so vector growth stays out of the timing.
    out.reserve(m.bytes.size());
    for (auto _ : state) {
        out.clear();
        GraphDumper::make(std::make_unique<VectorOutputFile>(&out))->dump({m.out});
        benchmark::DoNotOptimize(out.data());
    }
}

constexpr size_t kNrOpr = 10000;

const std::vector<uint8_t>& chain_model() {
    static std::vector<uint8_t> bytes = [] {
        init_serialization();
        auto g = ComputingGraph::make();
        auto host = std::make_shared<HostTensor>(CompNode::default_cpu(), dnn::TensorShape{4});
        VarNode* v = opr::HostToDeviceCopy::make(*g, host, {}, OprPlacementConfig("x"));
        opr::Elemwise::Param p;
        p.mode = opr::Elemwise::Mode::NEGATE;
        // Starts at 1 because the input operator counts as the first: 1 + 9,999 negations =
        // 10,000.
        for (size_t i = 1; i < kNrOpr; ++i)
            v = opr::Elemwise::make({v}, p);
        std::vector<uint8_t> out;
        GraphDumper::make(std::make_unique<VectorOutputFile>(&out))->dump({v});
        return out;
    }();
    return bytes;
}

void memcpy_chain(benchmark::State& state) {
    const std::vector<uint8_t>& src = chain_model();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void load_chain(benchmark::State& state) {
    const std::vector<uint8_t>& model = chain_model();
    double total_ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // This file only borrows the bytes; the static in chain_model keeps them alive.
        auto loader = GraphLoader::make(std::make_unique<InputFileMemory>(model.data(), model.size()));
        LoadResult r = loader->load({}, false);
        benchmark::DoNotOptimize(r.output_list[0]);
        // Added before the loader and result are destroyed, so the counter leaves out teardown,
        // which the benchmark's own time includes.
        total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                            .count();
    }
    // For example, 10 iterations totalling 500 ms give 500,000,000 / 100,000 = 5,000 ns.
    state.counters["per_record_ns"] =
            total_ns / static_cast<double>(state.iterations() * kNrOpr);
}

}  // namespace

BENCHMARK(memcpy_weights)->Name("load_weights_64mib/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(load_weights_shared_writable)
        ->Name("load_weights_64mib/shared_writable")
        ->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_weights)->Name("dump_weights_64mib/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(dump_weights)->Name("dump_weights_64mib/vector_file")->Unit(benchmark::kMillisecond);
// Reported in microseconds, while the load beside it is in milliseconds; convert before comparing.
BENCHMARK(memcpy_chain)->Name("load_10k_oprs/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(load_chain)->Name("load_10k_oprs/graph_loader")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
