// Writes the graphs of the synthetic test models (and the arrays of the
// numpy oracle) into a folder; tools/make_sdk_test_packs.py packs them.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sdk/image/landmark.h"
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

using EMode = dnn::param::Elemwise::Mode;
using RMode = dnn::param::Reduce::Mode;
using engine::VarNode;

void save(const std::string& dir, const std::string& name, SyntheticGraph& g,
          const SyntheticGraph::Outputs& outputs) {
    sdk_test::write_file(dir + "/" + name + ".graph", g.dump(outputs));
}

// Average pooling stride x stride, a 1x1 convolution whose channel 0 is the
// mean of input channel 0 over 255 (0 elsewhere), plus the row constants,
// then NHWC: rows of (score, consts[1..]).
VarNode* densebox_head(SyntheticGraph& g, VarNode* x, size_t channels, uint32_t stride,
                       const std::vector<float>& consts) {
    const size_t rw = consts.size();
    VarNode* pooled = g.pool(x, Mode::AVERAGE, stride, stride);
    std::vector<float> filter(rw * channels, 0.f);
    filter[0] = 1.f / 255.f;
    VarNode* y = g.conv(pooled, g.weight(filter, {rw, channels, 1, 1}), 0, 1);
    VarNode* z = g.add(y, g.weight(consts, {1, rw, 1, 1}));
    return g.dimshuffle(z, {0, 2, 3, 1});
}

void densebox(const std::string& dir, const std::string& name, size_t channels, uint32_t stride,
              const std::vector<float>& consts) {
    SyntheticGraph g;
    VarNode* x = g.input("data", {1, channels, 2 * size_t(stride), 2 * size_t(stride)});
    save(dir, name, g, {{"pred", densebox_head(g, x, channels, stride, consts)}});
}

// Three 3x3 convolutions (1 -> 4 -> 4 -> 1, bias and ReLU by FUSE_ADD_RELU)
// before the densebox head: about 130 MFLOP on 640 x 480.
void densebox_cost(const std::string& dir) {
    SyntheticGraph g;
    VarNode* x = g.input("data", {1, 1, 480, 640});
    auto conv_relu = [&](VarNode* in, size_t ic, size_t oc) {
        std::vector<float> filter(oc * ic * 9, 0.f);
        for (size_t o = 0; o < oc; ++o)
            for (size_t i = 0; i < ic; ++i) filter[(o * ic + i) * 9 + 4] = 1.f / float(ic);
        VarNode* y = g.conv(in, g.weight(filter, {oc, ic, 3, 3}), 1, 1);
        return g.elemwise({y, g.weight(std::vector<float>(oc, 0.f), {1, oc, 1, 1})},
                          EMode::FUSE_ADD_RELU);
    };
    VarNode* y = conv_relu(conv_relu(conv_relu(x, 1, 4), 4, 4), 4, 1);
    save(dir, "det_cost", g, {{"pred", densebox_head(g, y, 1, 32, {0, 0, 0, 32, 32})}});
}

// A constant row set whatever the input: rows (1, 1, n, width) + 0 x the
// input's mean.
void retina(const std::string& dir, const std::string& name, const std::vector<float>& rows,
            size_t width) {
    SyntheticGraph g;
    VarNode* x = g.input("image", {1, 1, 64, 64});
    VarNode* mean = x;
    for (int32_t axis : {3, 2, 1}) mean = g.reduce(mean, RMode::MEAN, axis);
    VarNode* zero = g.elemwise({mean, g.weight({0.f}, {1, 1, 1, 1}, false)}, EMode::MUL);
    VarNode* pred = g.add(g.weight(rows, {1, 1, rows.size() / width, width}, false), zero);
    save(dir, name, g, {{"pred", pred}});
}

// 33 x 33 windows at a step of 4: channel 1 (and 0) the window mean / 255.
void legacy(const std::string& dir) {
    SyntheticGraph g;
    VarNode* x = g.input("data", {1, 1, 64, 64});
    VarNode* pooled = g.pool(x, Mode::AVERAGE, 33, 4);
    VarNode* both = g.concat({pooled, pooled}, 1);
    VarNode* pred = g.elemwise({both, g.weight({1.f / 255.f}, {1, 1, 1, 1}, false)}, EMode::MUL);
    save(dir, "legacy", g, {{"pred", pred}});
}

// Point j of the 81: a grid of 9 x 9 in [0.25, 0.75] of the crop.
std::vector<float> grid_points(float scale) {
    std::vector<float> v(162);
    for (size_t j = 0; j < 81; ++j) {
        v[2 * j] = (0.25f + 0.0625f * float(j % 9)) * scale;
        v[2 * j + 1] = (0.25f + 0.0625f * float(j / 9)) * scale;
    }
    return v;
}

// Point j at the crop's intensity centroid (in crop pixels, over the sum
// plus eps) plus its offset, all divided by scale.
VarNode* moved_points(SyntheticGraph& g, VarNode* x, size_t side, float scale,
                      const std::vector<float>& offsets, float eps) {
    const size_t n = side * side;
    VarNode* flat = g.reshape_rows(x, n);
    std::vector<float> gx(n), gy(n);
    for (size_t i = 0; i < n; ++i) {
        gx[i] = float(i % side);
        gy[i] = float(i / side);
    }
    VarNode* total = g.reduce(flat, RMode::SUM, 1);
    if (eps != 0.f) total = g.add(total, g.weight({eps}, {1, 1}, false));
    auto coord = [&](const std::vector<float>& grid) {
        VarNode* moment = g.elemwise({flat, g.weight(grid, {1, n}, false)}, EMode::MUL);
        return g.elemwise({g.reduce(moment, RMode::SUM, 1), total}, EMode::TRUE_DIV);
    };
    VarNode* centre = g.concat({coord(gx), coord(gy)}, 1);
    std::vector<float> select(2 * 162, 0.f), scaled(162);
    for (size_t j = 0; j < 81; ++j) {
        select[2 * j] = 1.f / scale;
        select[162 + 2 * j + 1] = 1.f / scale;
    }
    for (size_t k = 0; k < 162; ++k) scaled[k] = offsets[k] / scale;
    VarNode* points = g.matmul(centre, g.weight(select, {2, 162}, false));
    return g.add(points, g.weight(scaled, {1, 162}, false));
}

// The intensity centroid (cx, cy) of the crop in crop pixels, divided by
// scale, plus point j's offset (j % 9 - 4, j / 9 - 4) pixels / scale.
VarNode* centroid_points(SyntheticGraph& g, VarNode* x, size_t side, float scale) {
    std::vector<float> offsets(162);
    for (size_t j = 0; j < 81; ++j) {
        offsets[2 * j] = float(j % 9) - 4.f;
        offsets[2 * j + 1] = float(j / 9) - 4.f;
    }
    return moved_points(g, x, side, scale, offsets, 0.f);
}

// For the trackers: the 81 points of the mean shape (in crop units) moved
// by the crop's intensity centroid from the crop centre, divided by scale;
// an empty crop gives a finite shape. Fed back to a score landmark model,
// the face keeps its size and follows the bright mass.
VarNode* shape_points(SyntheticGraph& g, VarNode* x, size_t side, float scale) {
    std::vector<float> offsets(162);
    for (size_t j = 0; j < 81; ++j) {
        offsets[2 * j] = sdk::mean_shape81[j].x * float(side);
        offsets[2 * j + 1] = sdk::mean_shape81[j].y * float(side);
    }
    return moved_points(g, x, side, scale, offsets, 1.f);
}

// The crop's mean over 255, (N, 1).
VarNode* brightness(SyntheticGraph& g, VarNode* x, size_t side) {
    VarNode* mean = g.reduce(g.reshape_rows(x, side * side), RMode::MEAN, 1);
    return g.elemwise({mean, g.weight({1.f / 255.f}, {1, 1}, false)}, EMode::MUL);
}

struct LandmarkModel {
    std::string name, input;
    size_t channels, side;
    // output name -> "grid" (constant points), "centroid", or "row" (the
    // constant row): points in crop pixels divided by scale (the side for
    // outputs normalised to the crop, 1 for crop pixels)
    std::vector<std::pair<std::string, std::string>> outputs;
    float scale;
    std::vector<float> row;  // the constant row outputs
};

void landmark(const std::string& dir, const LandmarkModel& m) {
    SyntheticGraph g;
    VarNode* x = g.input(m.input, {2, m.channels, m.side, m.side});
    SyntheticGraph::Outputs outs;
    for (const auto& o : m.outputs) {
        VarNode* v = o.second == "centroid"     ? centroid_points(g, x, m.side, m.scale)
                     : o.second == "shape"      ? shape_points(g, x, m.side, m.scale)
                     : o.second == "brightness" ? brightness(g, x, m.side)
                     : o.second == "grid"   ? g.constant_rows(x, grid_points(float(m.side) / m.scale))
                                            : g.constant_rows(x, m.row);
        outs.emplace_back(o.first, v);
    }
    save(dir, m.name, g, outs);
}

void detector_models(const std::string& dir) {
    densebox(dir, "det_cell32", 1, 32, {0, 0, 0, 32, 32});
    densebox(dir, "det_merge24", 1, 24, {0, 12, 12, 36, 36});
    densebox(dir, "det_bgr16", 3, 16, {0, 0, 0, 16, 16});
    densebox(dir, "det_2pi", 1, 32, {0, 0, 0, 32, 32, 0, 1});
    densebox(dir, "det_big32", 1, 32, {0, 96, 96, 96, 96});
    densebox_cost(dir);
    retina(dir, "ret_rows", {2, 10, 20, 49, 69, 1, 3, 12, 22, 51, 71, 1, -1, 100, 100, 140, 150, 2,
                             0.4f, 200, 10, 239, 49, 0, 5, 300, 200, 339, 259, 3},
           6);
    retina(dir, "ret_rows5", {2, 10, 20, 49, 69, 3, 100, 100, 140, 150}, 5);
    legacy(dir);
}

void landmark_models(const std::string& dir) {
    const std::vector<float> score_row = {0.25f, 0.75f};
    std::vector<float> prob(2);
    prob[0] = 0.875f;
    prob[1] = 0.125f;
    landmark(dir, {"rect_grid", "data", 1, 112, {{"pred", "grid"}}, 112.f, {}});
    landmark(dir, {"rect_centroid", "data", 1, 112, {{"pred", "centroid"}}, 112.f, {}});
    landmark(dir, {"rs_both", "data", 1, 64, {{"landmark", "centroid"}, {"score", "row"}}, 1.f,
                   score_row});
    landmark(dir, {"rs_score", "data", 1, 64, {{"score", "row"}}, 1.f, score_row});
    landmark(dir, {"rs_landmark", "data", 1, 64, {{"landmark", "grid"}}, 1.f, {}});
    landmark(dir, {"rs_none", "data", 1, 64, {{"other", "row"}}, 1.f, score_row});
    landmark(dir, {"rs_bgr", "data", 3, 64, {{"landmark", "grid"}, {"score", "row"}}, 1.f,
                   score_row});
    landmark(dir, {"sl_centroid", "img", 1, 96, {{"pred", "centroid"}, {"prob", "row"}}, 96.f,
                   prob});
    landmark(dir, {"sl_grid", "img", 1, 96, {{"pred", "grid"}, {"prob", "row"}}, 96.f,
                   prob});
    landmark(dir, {"sl_bgr", "img", 3, 96, {{"pred", "grid"}, {"prob", "row"}}, 96.f, prob});
    landmark(dir, {"rs_shape", "data", 1, 64, {{"landmark", "shape"}, {"score", "row"}}, 1.f,
                   score_row});
    landmark(dir, {"rect_shape", "data", 1, 112, {{"pred", "shape"}}, 112.f, {}});
    landmark(dir, {"sl_shape", "img", 1, 64, {{"pred", "shape"}, {"prob", "brightness"}}, 64.f,
                   {}});
    landmark(dir, {"sl_no_prob", "img", 1, 96, {{"pred", "grid"}}, 96.f, {}});
    landmark(dir, {"sl_narrow", "img", 1, 96, {{"pred", "row"}, {"prob", "row"}}, 1.f,
                   std::vector<float>(161, 0.5f)});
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
        detector_models(dir);
        landmark_models(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
