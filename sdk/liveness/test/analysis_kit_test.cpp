// The kit's brightness network, loaded as a driver loads it: a white cell
// of a black picture scores at its own row.
#include <gtest/gtest.h>

#include <cstring>

#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "support/analysis_kit.h"

namespace {

// Members are destroyed in reverse order, so the executable goes before the output tensor and the
// network it was compiled from.
struct Loaded {
    sdk::LoadContext context;
    sdk::Network network;
    engine::HostTensor out;
    std::unique_ptr<engine::AsyncExecutable> exe;

    explicit Loaded(const std::vector<uint8_t>& graph) {
        // The loader expects four bytes ahead of the graph; zeros stand there here.
        std::vector<uint8_t> section(4, 0);
        section.insert(section.end(), graph.begin(), graph.end());
        sdk::MemoryInputStream stream(section.data(), section.size());
        DeviceOption cpu{};
        cpu.dev_id = VYN_DEFAULT_CPU_DEVICE;
        sdk::NetworkLoadArgs args;
        args.network = &network;
        args.loader = context.get(0);
        args.config = context.make_load_config(cpu);
        sdk::load_network(stream, args);
        // The output can be bound once load_network has filled the network, and compile then takes
        // that binding.
        engine::ComputingGraph::OutputSpec spec;
        sdk::append_output_spec(network, spec, "pred", &out);
        exe = network.graph->compile(spec);
    }
};

TEST(AnalysisKitTest, BrightCellScoresAtItsRow) {
    for (bool max : {false, true}) {
        SCOPED_TRACE(max);
        sdk_test::AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 32, 48}, dnn::dtype::Uint8());
        // Values 1 to 4 must come back unchanged behind the score in each cell's row; value 0 is
        // not compared.
        const std::vector<float> extra = {0.f, 4.f, 4.f, 12.f, 12.f};
        Loaded net(g.dump({{"pred", g.brightness_rows(x, 8, extra, max)}}));
        // the batch follows: two pictures, the white cell at (1, 4) in the
        // second only
        engine::HostTensor& data = *net.network.tensor_map.at("data");
        // The graph was built for one picture, so this also shows that the batch size can change
        // after loading.
        data.resize({2, 3, 32, 48});
        std::memset(data.raw_ptr(), 0, 2 * 3 * 32 * 48);
        uint8_t* p = data.ptr<uint8_t>();
        // Planes 3 to 5 belong to the second picture. Rows 8 to 15 and columns 32 to 39 are cell
        // (1, 4) at 8 pixels a cell.
        for (int c = 0; c < 3; ++c)
            for (int r = 8; r < 16; ++r)
                for (int k = 32; k < 40; ++k) p[((3 + c) * 32 + r) * 48 + k] = 255;
        net.exe->execute().wait();
        ASSERT_EQ(4u, net.out.shape().ndim);
        EXPECT_EQ(2u, net.out.shape(0));
        // 32 / 8 gives 4 rows of cells and 48 / 8 gives 6 columns.
        EXPECT_EQ(4u, net.out.shape(1));
        EXPECT_EQ(6u, net.out.shape(2));
        EXPECT_EQ(5u, net.out.shape(3));
        const float* v = net.out.ptr<float>();
        for (size_t b = 0; b < 2; ++b)
            for (size_t i = 0; i < 4; ++i)
                for (size_t j = 0; j < 6; ++j) {
                    // For the white cell, b = 1, i = 1, j = 4: ((4 + 1) * 6 + 4) * 5 puts its row
                    // at value 170.
                    const float* row = v + ((b * 4 + i) * 6 + j) * 5;
                    bool bright = b == 1 && i == 1 && j == 4;
                    EXPECT_NEAR(bright ? 1.f : 0.f, row[0], 1e-6) << b << i << j;
                    for (size_t k = 1; k < 5; ++k) EXPECT_EQ(extra[k], row[k]);
                }
    }
}

}  // namespace
