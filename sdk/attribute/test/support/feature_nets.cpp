/*
 * Builds the small test networks and writes each one to a graph file. write_graphs makes a new
 * AnalysisGraph per network, declares its typed inputs, turns them into one output row and dumps
 * that row under an output name. The rows come either from a product with formula weights or from
 * the flattened input itself, so a test can compute the expected feature on its own.
 */
#include "support/feature_nets.h"

#include "support/analysis_kit.h"

namespace feature_nets {

namespace {

using sdk_test::AnalysisGraph;

engine::VarNode* flat(AnalysisGraph& g, engine::VarNode* x, size_t cols) {
    return g.reshape(g.as_float(x), {1, int32_t(cols)}, 0);
}

// A (1, k) row times a (k, kDim) matrix gives a (1, kDim) feature. The weights are stored row by
// row, so k must equal the number of values in x.
engine::VarNode* linear(AnalysisGraph& g, engine::VarNode* x, size_t k, size_t salt) {
    std::vector<float> w(k * kDim);
    for (size_t i = 0; i < k; ++i)
        for (size_t d = 0; d < kDim; ++d) w[i * kDim + d] = weight(i, d, salt);
    return g.matmul(flat(g, x, k), g.constant(w, {k, kDim}));
}

void save(const std::string& dir, const char* name, const AnalysisGraph& g, engine::VarNode* feat,
          const char* output = "feat") {
    sdk_test::write_file(dir + "/" + name + ".graph", g.dump({{output, feat}}));
}

// The matrix gets one row per input value: 16 x 16 = 256 for gray and 768 for three channels.
void linear_net(const std::string& dir, const char* name, size_t channels,
                const char* output = "feat") {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, channels, kSide, kSide}, dnn::dtype::Uint8());
    save(dir, name, g, linear(g, x, channels * kSide * kSide, 0), output);
}

}  // namespace

void write_graphs(const std::string& dir) {
    linear_net(dir, "feat_gray", 1);
    linear_net(dir, "feat_bgr", 3);
    linear_net(dir, "feat_pred", 1, "pred");
    {  // feat_gray with every value behind the method byte of the quantized reader
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 1, kSide, kSide}, dnn::dtype::Uint8());
        sdk_test::write_file(dir + "/feat_gray_q.graph",
                             g.dump({{"feat", linear(g, x, kSide * kSide, 0)}},
                                    sdk_test::quantized_value_writer({})));
    }
    {  // two inputs: the sum of their maps
        AnalysisGraph g;
        auto* a = g.typed_input("data", {1, 1, kSide, kSide}, dnn::dtype::Uint8());
        auto* b = g.typed_input("data2", {1, 1, kRows2, kCols2}, dnn::dtype::Uint8());
        // The inputs have 256 and 12 x 16 = 192 values, but both products are (1, 8) and can be
        // added. The salts 0 and 1 give them different weights, so swapped inputs change the
        // feature.
        save(dir, "feat_two", g,
             g.add(linear(g, a, kSide * kSide, 0), linear(g, b, kRows2 * kCols2, 1)));
    }
    for (size_t width : {kSide, kTallWidth}) {  // the crop itself
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 1, kSide, width}, dnn::dtype::Uint8());
        // The feature length follows the crop: 256 for the square one, 16 x 12 = 192 for the
        // other.
        save(dir, width == kSide ? "feat_capture" : "feat_capture_tall", g,
             flat(g, x, kSide * width));
    }
    {  // (N, 162 + S x S): the landmark input, then the crop
        AnalysisGraph g;
        auto* lmk = g.typed_input("lmk", {1, 81, 2}, dnn::dtype::Float32());
        auto* img = g.typed_input("img", {1, 1, kLmkSide, kLmkSide}, dnn::dtype::Uint8());
        // The landmarks come first as 81 x 2 = 162 values, then the 8 x 8 crop, which makes a row
        // of 226.
        save(dir, "feat_lmk", g,
             g.concat({g.reshape(lmk, {1, 162}, 0), flat(g, img, kLmkSide * kLmkSide)}, 1));
    }
    {  // "feat" of one axis: no feature length
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 1, kSide, kSide}, dnn::dtype::Uint8());
        save(dir, "feat_flat", g, g.reshape(g.as_float(x), {1}, 0));
    }
}

}  // namespace feature_nets
