// Writes the graphs of the hand tests' synthetic networks into a folder;
// tools/make_hand_test_packs.py packs them.
#include <cstdio>
#include <exception>
#include <string>

#include "support/analysis_kit.h"
#include "support/hand_models.h"

namespace {

using sdk_test::AnalysisGraph;
using namespace hand_test;

void save(const std::string& dir, const char* name, const AnalysisGraph& g,
          const AnalysisGraph::Outputs& outputs) {
    sdk_test::write_file(dir + "/" + name + ".graph", g.dump(outputs));
}

// "pred" (1, G1, G2, 6) from the brightness of stride cells.
void grid(const std::string& dir, const char* name, size_t channels) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, channels, 48, 64}, dnn::dtype::Uint8());
    save(dir, name, g, {{"pred", g.brightness_rows(x, kGridStride, grid_terms())}});
}

// The benchmark's grid detector: two 3 x 3 convolutions of 8 channels
// before the brightness rows, on a 1280 x 720 gray input.
void grid_cost(const std::string& dir) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 1, 720, 1280}, dnn::dtype::Uint8());
    std::vector<float> w1(8 * 9), w2(8 * 8 * 9);
    for (size_t i = 0; i < w1.size(); ++i) w1[i] = float(i % 5) * 0.02f;
    for (size_t i = 0; i < w2.size(); ++i) w2[i] = float(i % 7) * 0.003f;
    auto* y = g.conv(g.as_float(x), g.weight(w1, {8, 1, 3, 3}), 1, 1);
    y = g.conv(y, g.weight(w2, {8, 8, 3, 3}), 1, 1);
    save(dir, "hand_grid_cost", g, {{"pred", g.brightness_rows(y, kGridStride, grid_terms())}});
}

// Constant "cls", "anchor", "offset" that keep a BGR "data" in the graph.
void retina(const std::string& dir) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 3, kRetinaHeight, kRetinaWidth}, dnn::dtype::Uint8());
    auto c = [&](const std::vector<float>& v, size_t width) {
        return g.join(g.constant(v, {kAnchors, width}), x);
    };
    save(dir, "hand_retina", g,
         {{"cls", c(retina_cls(), 2)}, {"anchor", c(retina_anchor(), 4)},
          {"offset", c(retina_offset(), 4)}});
}

void gesture(const std::string& dir) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 3, kGestureSide, kGestureSide}, dnn::dtype::Uint8());
    save(dir, "hand_gesture", g, {{"pred", g.constant_rows(x, gesture_row())}});
}

// (count, channels, 8, 8) constant heat maps following the batch of "data".
void heat_maps(const std::string& dir, const char* name, const char* out, size_t channels,
               size_t input_channels, bool swapped = false) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, input_channels, kKeypointSide, kKeypointSide},
                            dnn::dtype::Uint8());
    auto* rows = g.constant_rows(x, keypoint_maps(channels, swapped));
    save(dir, name, g,
         {{out, g.reshape(rows, {1, int32_t(channels), kMapSide, kMapSide}, 0)}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    try {
        std::string dir = argv[1];
        grid(dir, "hand_grid_gray", 1);
        grid(dir, "hand_grid_bgr", 3);
        grid_cost(dir);
        retina(dir);
        gesture(dir);
        heat_maps(dir, "hand_kp21", "pred", 21, 1);
        heat_maps(dir, "hand_kp6", "pred", 6, 1);
        heat_maps(dir, "hand_kp5", "pred", 5, 1);
        heat_maps(dir, "hand_skele_right", "heatmap_right", 21, 3);
        heat_maps(dir, "hand_skele_left", "heatmap_left", 21, 3, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
