// Writes the graphs of the analysis families' synthetic models into a
// folder; tools/make_analysis_test_packs.py packs them.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "opr/basic_arith.h"
#include "support/analysis_kit.h"

namespace {

using sdk_test::AnalysisGraph;

// The shapes the graphs are dumped with; the drivers resize "data" at every
// run, and every graph here lets its shapes follow.
constexpr int kQrHeight = 24, kQrWidth = 32;

void save(const std::string& dir, const char* name, const AnalysisGraph& g,
          const AnalysisGraph::Outputs& outputs) {
    sdk_test::write_file(dir + "/" + name + ".graph", g.dump(outputs));
}

// Uint8 "data" handed back as it is, under the name out.
void echo_u8(const std::string& dir, const char* name, const char* out,
             const dnn::TensorShape& shape) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", shape, dnn::dtype::Uint8());
    save(dir, name, g, {{out, x}});
}

// Uint8 "data" as Float32 values, under the name out.
void echo_f32(const std::string& dir, const char* name, const char* out,
              const dnn::TensorShape& shape) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", shape, dnn::dtype::Uint8());
    save(dir, name, g, {{out, g.as_float(x)}});
}

// The QR input flattened to (1, H x W) Float32 values.
void qr_echo(const std::string& dir) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, kQrHeight, kQrWidth, 1}, dnn::dtype::Uint8());
    save(dir, "qr_echo", g, {{"prob", g.reshape(g.as_float(x), {1, kQrHeight * kQrWidth})}});
}

// (N, M) chosen values that follow the batch of a Uint8 "data".
void constant_rows(const std::string& dir, const char* name, const dnn::TensorShape& shape,
                   const std::vector<float>& row) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", shape, dnn::dtype::Uint8());
    save(dir, name, g, {{"prob", g.constant_rows(x, row)}});
}

// A Uint8 "prob" of four bytes, whatever the image; "keep" holds "data" in
// the graph.
void short_mask(const std::string& dir) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 8, 8, 3}, dnn::dtype::Uint8());
    auto* mask = g.constant({1, 2, 3, 4}, {1, 4}, dnn::dtype::Uint8());
    save(dir, "short_mask", g, {{"prob", mask}, {"keep", x}});
}

// "prob" = data as Float32 plus 0 x the mean of a second input "aux": aux is
// kept in the graph and changes nothing.
void joined(const std::string& dir) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {2, 8, 8, 3}, dnn::dtype::Uint8());
    auto* aux = g.typed_input("aux", {1, 4}, dnn::dtype::Int32());
    save(dir, "joined", g, {{"prob", g.join(g.as_float(x), aux)}});
}

// The liveness networks: Float32 landmark inputs (N, 81, 2) kept in the
// graph; "clsfy" (N, 1), or (N, 2) for the panorama driver, the mean of the
// face's first input over its range, so that faces are told apart.
engine::VarNode* mean_score(AnalysisGraph& g, engine::VarNode* x, float range, size_t cols) {
    auto* mean = g.scale(g.item_means(x), 1.f / range);
    if (cols == 1) return mean;
    return g.elemwise({mean, g.constant(std::vector<float>(cols, 0.f), {1, cols})},
                      engine::opr::Elemwise::Mode::ADD);
}

void liveness(const std::string& dir, const char* name,
              const std::vector<std::pair<const char*, dnn::DType>>& images,
              const std::vector<const char*>& landmarks, float range, size_t cols = 1) {
    AnalysisGraph g;
    std::vector<engine::VarNode*> in;
    for (const auto& image : images) {
        size_t channels = std::string(image.first) == "data_rgb" ? 3 : 1;
        in.push_back(g.typed_input(image.first, {1, 8, 8, channels}, image.second));
    }
    auto* out = mean_score(g, in[0], range, cols);
    for (size_t i = 1; i < in.size(); ++i) out = g.join(out, in[i]);
    for (const char* l : landmarks)
        out = g.join(out, g.typed_input(l, {1, 81, 2}, dnn::dtype::Float32()));
    save(dir, name, g, {{"clsfy", out}});
}

void liveness_models(const std::string& dir) {
    const auto u8 = dnn::dtype::Uint8();
    const auto f32 = dnn::dtype::Float32();
    liveness(dir, "live_gray", {{"data", u8}}, {"landmark"}, 255.f);
    liveness(dir, "live_depth", {{"data", f32}}, {"landmark"}, 65535.f);
    liveness(dir, "live_idmix", {{"ir", u8}, {"depth", f32}}, {"landmark"}, 255.f);
    liveness(dir, "live_rgb_ir", {{"data_ir", u8}, {"data_rgb", u8}},
             {"landmark_rgb", "landmark_ir"}, 255.f);
    liveness(dir, "fmp_nhwc", {{"data", u8}}, {"landmark"}, 255.f, 2);
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 8, 8}, u8);
        save(dir, "fmp_mean", g, {{"clsfy", mean_score(g, x, 255.f, 2)}});
    }
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 8, 8}, u8);
        save(dir, "fmp_typed", g,
             {{"clsfy", g.constant_rows(x, {0.6f, 0.4f})},
              {"fmp_cls", g.constant_rows(x, {0.5f, 0.2f, 0.1f})}});
    }
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 100, 100, 1}, u8);
        std::vector<float> row;
        for (int i = 0; i < 10; ++i) row.push_back(0.5f * float(i) - 1.f);
        save(dir, "nnp_pred", g, {{"pred", g.constant_rows(x, row)}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    try {
        std::string dir = argv[1];
        echo_u8(dir, "echo_pred_u8", "pred", {1, 3, 8, 8});
        echo_f32(dir, "echo_pred_f32", "pred", {1, 3, 8, 8});
        echo_u8(dir, "echo_prob_u8", "prob", {1, 8, 8, 3});
        echo_f32(dir, "echo_prob_f32", "prob", {2, 8, 8, 3});
        qr_echo(dir);
        constant_rows(dir, "qr_const8", {1, kQrHeight, kQrWidth, 1},
                      {0.5f, -1.5f, 2.25f, 3.f, -4.75f, 5.5f, 6.f, 7.125f});
        constant_rows(dir, "qr_const3", {1, kQrHeight, kQrWidth, 1}, {1.f, 2.f, 3.f});
        short_mask(dir);
        joined(dir);
        liveness_models(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
