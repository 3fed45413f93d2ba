// Writes the graphs of the synthetic test models (and the arrays of the
// numpy oracle) into a folder; tools/make_sdk_test_packs.py packs them.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "support/model_kit.h"

namespace {

using sdk_test::SyntheticGraph;
using Mode = dnn::param::Pooling::Mode;

std::vector<float> pattern(size_t n, int mul, int mod, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>((i * mul) % mod) - mod / 2) * scale;
    return v;
}

// data (2, 2, 8, 8) -> 3x3 convolution, padding 1 -> AVERAGE pooling 2/2 -> pred (2, 3, 4, 4)
void conv_pool(const std::string& dir) {
    SyntheticGraph g;
    std::vector<float> filter = pattern(3 * 2 * 3 * 3, 7, 11, 0.125f);
    std::vector<float> input = pattern(2 * 2 * 8 * 8, 5, 13, 0.25f);
    auto* x = g.input("data", {2, 2, 8, 8});
    auto* y = g.conv(x, g.weight(filter, {3, 2, 3, 3}), 1, 1);
    auto* z = g.pool(y, Mode::AVERAGE, 2, 2);
    sdk_test::write_file(dir + "/conv_pool.graph", g.dump({{"pred", z}}));
    sdk_test::write_npy(dir + "/conv_pool.filter.npy", {3, 2, 3, 3}, filter.data());
    sdk_test::write_npy(dir + "/conv_pool.input.npy", {2, 2, 8, 8}, input.data());
    std::string params = "{\"pad\": 1, \"stride\": 1, \"pool_window\": 2, \"pool_stride\": 2}";
    sdk_test::write_file(dir + "/conv_pool.json", std::vector<uint8_t>(params.begin(), params.end()));
}

// data (1, 4) + a weight stored as scale 0.5, offset -1 and codes 0 1 2 255
void quantized(const std::string& dir) {
    SyntheticGraph g;
    auto* x = g.input("data", {1, 4});
    auto* z = g.add(x, g.weight({0, 0, 0, 0}, {1, 4}, true, "qweight"));
    auto writer = sdk_test::quantized_value_writer({{"qweight", 0.5f, -1.f, {0, 1, 2, 255}}});
    sdk_test::write_file(dir + "/quantized.graph", g.dump({{"pred", z}}, writer));
}

// a ConvBias node: it loads, and its run fails in this build
void conv_bias(const std::string& dir) {
    SyntheticGraph g;
    auto* x = g.input("data", {1, 2, 5, 5});
    auto* z = g.conv_bias(x, g.weight(pattern(54, 3, 7, 0.5f), {3, 2, 3, 3}),
                          g.weight({0.5f, -0.5f, 1.f}, {1, 3, 1, 1}), 1, 1);
    sdk_test::write_file(dir + "/conv_bias.graph", g.dump({{"pred", z}}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    try {
        std::string dir = argv[1];
        conv_pool(dir);
        quantized(dir);
        conv_bias(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
