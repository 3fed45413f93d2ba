// Writes the graphs of the analysis families' synthetic models into a
// folder; tools/make_analysis_test_packs.py packs them.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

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


// The human-body families' graphs: echoes and constants under the names
// their drivers bind, shapes following the inputs.
void human_graphs(const std::string& dir) {
    using dnn::dtype::Float32;
    using dnn::dtype::Int32;
    using dnn::dtype::Uint8;
    {  // "score" (1, 1, H, W): the mean of the three planes
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 8, 8}, Float32());
        save(dir, "hum_score", g, {{"score", g.reduce_mean(x, 1)}});
    }
    {  // (2, 1, H, W): the mean, then twice the mean
        AnalysisGraph g;
        auto* m = g.reduce_mean(g.typed_input("data", {1, 3, 8, 8}, Float32()), 1);
        save(dir, "hum_score_two", g, {{"score", g.concat({m, g.scale(m, 2.f)}, 0)}});
    }
    {  // the mean and a "class" of 0.75
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 8, 8}, Float32());
        save(dir, "hum_score_class", g,
             {{"score", g.reduce_mean(x, 1)}, {"class", g.constant_rows(x, {0.75f})}});
    }
    {  // the graph path of the extern-C context: (1, H, W, 1) and a class
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 8, 8}, Float32());
        save(dir, "hum_score_hw", g,
             {{"score", g.dimshuffle(g.reduce_mean(x, 1), {0, 2, 3, 1})},
              {"class", g.constant_rows(x, {0.25f})}});
    }
    {  // Nml: 0.5 everywhere, (1, H, W, 3)
        AnalysisGraph g;
        auto* x = g.dimshuffle(g.typed_input("img", {1, 3, 8, 8}, Float32()), {0, 2, 3, 1});
        save(dir, "hum_nml_half", g,
             {{"pred", g.elemwise({g.scale(x, 0.f), g.constant({0.5f}, {1})},
                                  dnn::param::Elemwise::Mode::ADD)}});
    }
    {  // Nml with a "pred" of 2 x 2 x 3 values whatever the image
        AnalysisGraph g;
        auto* x = g.typed_input("img", {1, 3, 8, 8}, Float32());
        save(dir, "hum_nml_short", g,
             {{"pred", g.join(g.constant(std::vector<float>(12, 0.5f), {1, 2, 2, 3}), x)}});
    }
    {  // Ctupper: (1, 17, 2) values i / 2
        AnalysisGraph g;
        auto* x = g.typed_input("img", {1, 1, 8, 8}, Uint8());
        std::vector<float> v(34);
        for (size_t i = 0; i < v.size(); ++i) v[i] = float(i) / 2;
        save(dir, "hum_ctupper", g, {{"pred", g.join(g.constant(v, {1, 17, 2}), x)}});
    }
    {  // tarvo: "clsfy" is "bbox" as floats, "data" joined in
        AnalysisGraph g;
        auto* data = g.typed_input("data", {1, 8, 8, 1}, Uint8());
        auto* box = g.typed_input("bbox", {1, 2, 2}, Int32());
        save(dir, "hum_tarvo", g, {{"clsfy", g.join(g.reshape(g.as_float(box), {1, 4}), data)}});
    }
    {  // inpainting: the "mask" input handed back, "image" joined in
        AnalysisGraph g;
        auto* image = g.typed_input("image", {1, 16, 16, 3}, Float32());
        auto* mask = g.typed_input("mask", {1, 16, 16, 3}, Float32());
        save(dir, "hum_inpaint", g, {{"mask", g.join(g.scale(mask, 1.f), image)}});
    }
    {  // v2: mask = colour mean, hair = depth, trimap = (ir, 2 ir)
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 3, 8, 8}, Uint8());
        auto* depth = g.typed_input("depth", {1, 1, 8, 8}, Float32());
        auto* ir = g.as_float(g.typed_input("ir", {1, 1, 8, 8}, Uint8()));
        save(dir, "hum_v2_four", g,
             {{"mask", g.reduce_mean(g.as_float(img), 1)},
              {"hair", g.scale(depth, 1.f)},
              {"trimap", g.concat({ir, g.scale(ir, 2.f)}, 1)}});
    }
    {  // v2 on "data" and "depth": mask, hair and a one-channel score
        AnalysisGraph g;
        auto* data = g.typed_input("data", {1, 3, 8, 8}, Uint8());
        auto* depth = g.typed_input("depth", {1, 1, 8, 8}, Float32());
        save(dir, "hum_v2_three", g,
             {{"mask", g.reduce_mean(g.as_float(data), 1)},
              {"hair", g.scale(depth, 1.f)},
              {"score", g.scale(depth, 3.f)}});
    }
    {  // v2 with both "trimap" and "score", no hair
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 3, 8, 8}, Uint8());
        auto* ir = g.as_float(g.typed_input("ir", {1, 1, 8, 8}, Uint8()));
        save(dir, "hum_v2_both", g,
             {{"mask", g.reduce_mean(g.as_float(img), 1)},
              {"trimap", g.scale(ir, 1.f)},
              {"score", g.scale(ir, 3.f)}});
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
        human_graphs(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
