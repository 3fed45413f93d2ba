// Block accumulation of one FD frame: the scalar loop (baseline) against the
// two vector forms.
#include <benchmark/benchmark.h>

#include <vector>

#include "anchorpick/anchor_pick.h"
#include "../test/support/frame_gen.h"

namespace {

// The grid and the frame are prepared once outside the timed loop, so the figures cover
// AccumulateBlocks alone. The result of MakeBlockGrid is not checked, so a registered size must
// hold at least one whole block.
void run(benchmark::State& state, uint32_t w, uint32_t h, int32_t block, anchorpick::BlockKernel kernel) {
    anchorpick::BlockGrid grid{};
    anchorpick::MakeBlockGrid({w, h, block, 0.9375f}, &grid);
    auto frame = anchorpick_test::make_frame(7, 0, w, h);
    std::vector<uint16_t> out(grid.blocks);
    for (auto _ : state) {
        anchorpick::AccumulateBlocks(kernel, frame.data(), w, grid, out.data());
        // These two calls make the compiler treat the block values as used; without them it could
        // drop the stores as dead work.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The rate counts the full w * h plane, although the grid leaves out the borders: 640x480 with
    // block 16 covers 624x464 pixels.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}

using anchorpick::BlockKernel;

void register_case(const char* name, uint32_t w, uint32_t h, int32_t block) {
    const std::string n = name;
    benchmark::RegisterBenchmark((n + "/baseline").c_str(),
                                 [=](benchmark::State& s) { run(s, w, h, block, BlockKernel::Scalar); });
    benchmark::RegisterBenchmark((n + "/block_columns").c_str(),
                                 [=](benchmark::State& s) { run(s, w, h, block, BlockKernel::BlockColumns); });
    // Below 16 this kernel falls back to the scalar loop and would time the baseline twice.
    if (block >= 16) {
        benchmark::RegisterBenchmark((n + "/block_row").c_str(),
                                     [=](benchmark::State& s) { run(s, w, h, block, BlockKernel::BlockRow); });
    }
}

// The initialiser runs during static initialisation, so the cases are registered before main
// starts.
const int kRegistered = [] {
    register_case("blocks_640x480_b16", 640, 480, 16);
    register_case("blocks_1920x1080_b16", 1920, 1080, 16);
    register_case("blocks_640x480_b4", 640, 480, 4);
    register_case("blocks_1920x1080_b8", 1920, 1080, 8);
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
