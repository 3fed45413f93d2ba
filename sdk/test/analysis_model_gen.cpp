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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
