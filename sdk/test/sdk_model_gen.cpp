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

// Point j at the intensity centroid of a one-channel rows x cols crop (in
// crop pixels, over the sum plus eps) plus its offset, all divided by scale;
// offsets holds two values a point.
VarNode* moved_points(SyntheticGraph& g, VarNode* x, size_t rows, size_t cols, float scale,
                      const std::vector<float>& offsets, float eps) {
    const size_t n = rows * cols, width = offsets.size();
    VarNode* flat = g.reshape_rows(x, n);
    std::vector<float> gx(n), gy(n);
    for (size_t i = 0; i < n; ++i) {
        gx[i] = float(i % cols);
        gy[i] = float(i / cols);
    }
    VarNode* total = g.reduce(flat, RMode::SUM, 1);
    if (eps != 0.f) total = g.add(total, g.weight({eps}, {1, 1}, false));
    auto coord = [&](const std::vector<float>& grid) {
        VarNode* moment = g.elemwise({flat, g.weight(grid, {1, n}, false)}, EMode::MUL);
        return g.elemwise({g.reduce(moment, RMode::SUM, 1), total}, EMode::TRUE_DIV);
    };
    VarNode* centre = g.concat({coord(gx), coord(gy)}, 1);
    std::vector<float> select(2 * width, 0.f), scaled(width);
    for (size_t j = 0; j < width / 2; ++j) {
        select[2 * j] = 1.f / scale;
        select[width + 2 * j + 1] = 1.f / scale;
    }
    for (size_t k = 0; k < width; ++k) scaled[k] = offsets[k] / scale;
    VarNode* pts = g.matmul(centre, g.weight(select, {2, width}, false));
    return g.add(pts, g.weight(scaled, {1, width}, false));
}

// The intensity centroid (cx, cy) of a one-channel rows x cols crop in crop
// pixels, divided by scale, plus point j's offset (j % 9 - 4, j / 9 % 9 - 4)
// pixels / scale, for points points.
VarNode* centroid_rows(SyntheticGraph& g, VarNode* x, size_t rows, size_t cols, size_t points,
                       float scale) {
    std::vector<float> offsets(2 * points);
    for (size_t j = 0; j < points; ++j) {
        offsets[2 * j] = float(j % 9) - 4.f;
        offsets[2 * j + 1] = float(j / 9 % 9) - 4.f;
    }
    return moved_points(g, x, rows, cols, scale, offsets, 0.f);
}

VarNode* centroid_points(SyntheticGraph& g, VarNode* x, size_t side, float scale) {
    return centroid_rows(g, x, side, side, 81, scale);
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
    return moved_points(g, x, side, side, scale, offsets, 1.f);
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


// (N, cols) zeros that follow x's batch whatever x's other axes are: 0 x the
// sum of x over every axis after the first.
VarNode* zero_rows(SyntheticGraph& g, VarNode* x, size_t cols) {
    VarNode* s = x;
    for (int32_t axis = int32_t(x->shape().ndim) - 1; axis >= 1; --axis)
        s = g.reduce(s, RMode::SUM, axis);
    VarNode* zeros = g.weight(std::vector<float>(cols, 0.f), {1, cols}, false);
    return g.matmul(g.reshape_rows(s, 1), zeros);
}

// The constant row values for every item of the inputs' batch; every input
// is read, so each stays in the dumped graph.
VarNode* rows_of(SyntheticGraph& g, const std::vector<VarNode*>& inputs,
                 const std::vector<float>& values) {
    VarNode* v = g.weight(values, {1, values.size()}, false);
    for (VarNode* x : inputs) v = g.add(zero_rows(g, x, values.size()), v);
    return v;
}

// Pair j at (0.25 + j % 9 / 16, 0.25 + j / 9 % 9 / 16) for points pairs.
std::vector<float> grid_rows(size_t points) {
    std::vector<float> v(2 * points);
    for (size_t j = 0; j < points; ++j) {
        v[2 * j] = 0.25f + 0.0625f * float(j % 9);
        v[2 * j + 1] = 0.25f + 0.0625f * float(j / 9 % 9);
    }
    return v;
}

std::vector<float> ramp(size_t n, float start, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

// Three 3 x 3 box-filter convolutions (1 -> 8 -> 8 -> 1) with bias and ReLU
// (FUSE_ADD_RELU): the cost of a real network's body.
VarNode* box_convolutions(SyntheticGraph& g, VarNode* x) {
    auto conv_relu = [&](VarNode* in, size_t ic, size_t oc) {
        std::vector<float> filter(oc * ic * 9, 1.f / float(9 * ic));
        VarNode* y = g.conv(in, g.weight(filter, {oc, ic, 3, 3}), 1, 1);
        return g.elemwise({y, g.weight(std::vector<float>(oc, 0.f), {1, oc, 1, 1})},
                          EMode::FUSE_ADD_RELU);
    };
    return conv_relu(conv_relu(conv_relu(x, 1, 8), 8, 8), 8, 1);
}

// Constant heads of the extend driver; the segmentation map (N, 16, 16, 2).
const std::vector<std::pair<std::string, std::vector<float>>>& extend_heads() {
    static const std::vector<std::pair<std::string, std::vector<float>>> heads = {
            {"prob", {0.625f}},
            {"occ", ramp(81, 0.f, 1.f / 128.f)},
            {"eye_closed_status", {0.125f, 0.875f}},
            {"pose", {0.5f, 0.25f, -0.25f}},
            {"blurriness", {0.375f}},
            {"gaze", {0.25f, 0.25f, 0.75f, 0.25f, 0.25f, 0.75f, 0.75f, 0.75f}},
            {"age", {33.f}},
            {"gender", {0.5f, 0.5f}},
            {"eye_occlusion", {0.1f, 0.7f, 0.7f, 0.2f, 0.9f, 0.1f, 0.f, 0.95f}},
            {"mouth_open_status", {0.8125f}},
            {"mouth_occlusion", {0.1f, 0.2f, 0.6f, 0.1f}},
            {"attention", {0.4375f}},
            {"nose_occlusion", {0.3f, 0.7f}},
            {"minority", {0.9f, 0.1f}},
            {"headwear", {0.1f, 0.1f, 0.1f, 0.6f, 0.1f}},
            {"beard", {0.2f, 0.2f, 0.5f, 0.1f}},
            {"race", {0.1f, 0.2f, 0.9f, 0.3f, 0.4f}},
            {"expression", {0.25f, 0.75f}},
    };
    return heads;
}

void extend_models(const std::string& dir) {
    {
        SyntheticGraph g;
        VarNode* x = g.input("img", {2, 1, 64, 64});
        SyntheticGraph::Outputs outs = {{"pred", rows_of(g, {x}, grid_rows(81))}};
        for (const auto& h : extend_heads()) outs.emplace_back(h.first, rows_of(g, {x}, h.second));
        std::vector<float> seg(16 * 16 * 2);
        for (size_t i = 0; i < seg.size(); ++i) seg[i] = float(i % 37) / 4.f;
        outs.emplace_back("segmentation", g.reshape_batch(rows_of(g, {x}, seg), {16, 16, 2}));
        save(dir, "ext_heads", g, outs);
    }
    {
        // the same heads, the landmarks from the crop's intensity centroid
        SyntheticGraph g;
        VarNode* x = g.input("img", {2, 1, 64, 64});
        SyntheticGraph::Outputs outs = {{"pred", centroid_points(g, x, 64, 64.f)}};
        for (const auto& h : extend_heads()) outs.emplace_back(h.first, rows_of(g, {x}, h.second));
        std::vector<float> seg(16 * 16 * 2);
        for (size_t i = 0; i < seg.size(); ++i) seg[i] = float(i % 37) / 4.f;
        outs.emplace_back("segmentation", g.reshape_batch(rows_of(g, {x}, seg), {16, 16, 2}));
        save(dir, "ext_centroid", g, outs);
    }
    {
        SyntheticGraph g;
        VarNode* x = g.input("img", {2, 1, 64, 64});
        save(dir, "ext_pose2", g,
             {{"pred", rows_of(g, {x}, grid_rows(81))},
              {"prob", rows_of(g, {x}, {0.5f})},
              {"pose", rows_of(g, {x}, {0.5f, 0.25f})}});
    }
    {
        // "prob" the mean of the "lm" row, "age" the mean of "img_raw"
        SyntheticGraph g;
        VarNode* x = g.input("img", {2, 1, 64, 64});
        VarNode* lm = g.input("lm", {2, 162});
        VarNode* raw = g.input("img_raw", {2, 1, 40, 50});
        VarNode* raw_mean = raw;
        for (int32_t axis : {3, 2, 1}) raw_mean = g.reduce(raw_mean, RMode::MEAN, axis);
        save(dir, "ext_inputs", g,
             {{"pred", rows_of(g, {x, lm, raw}, grid_rows(81))},
              {"prob", g.add(g.reduce(lm, RMode::MEAN, 1), zero_rows(g, x, 1))},
              {"age", g.reshape_rows(raw_mean, 1)}});
    }
    {
        // about the cost of a real refiner: S = 112, three 3 x 3
        // convolutions with bias and ReLU before the heads
        SyntheticGraph g;
        VarNode* x = g.input("img", {8, 1, 112, 112});
        VarNode* y = box_convolutions(g, x);
        save(dir, "ext_cost", g,
             {{"pred", rows_of(g, {y}, grid_rows(81))}, {"prob", rows_of(g, {y}, {0.5f})}});
    }
}

void refining_models(const std::string& dir) {
    auto one = [&](const std::string& name, const std::string& input, dnn::TensorShape shape,
                   const std::vector<std::pair<std::string, std::vector<float>>>& outputs) {
        SyntheticGraph g;
        VarNode* x = g.input(input, shape);
        SyntheticGraph::Outputs outs;
        for (const auto& o : outputs) outs.emplace_back(o.first, rows_of(g, {x}, o.second));
        save(dir, name, g, outs);
    };
    one("dense_wide", "img", {2, 1, 64, 64}, {{"pred", grid_rows(266)}, {"prob", {0.75f}}});
    one("dense_184", "img", {2, 1, 64, 64}, {{"pred", grid_rows(92)}, {"prob", {0.75f}}});
    one("fine_whole", "data", {2, 1, 64, 64}, {{"pred", grid_rows(81)}});
    one("pose_grid", "img", {2, 1, 64, 64},
        {{"pred", grid_rows(81)}, {"prob", {0.875f, 0.125f}}, {"pose", {0.3f, -0.2f}}});
    one("pose_narrow", "img", {2, 1, 64, 64},
        {{"pred", grid_rows(81)}, {"prob", {0.875f}}, {"pose", {0.3f}}});
    {
        // the left eye's pairs at (0.75, ...), the right eye's mirrored ones
        // at (0.25, ...)
        SyntheticGraph g;
        SyntheticGraph::Outputs outs;
        const struct {
            const char *in, *out;
            size_t points;
            float x;
        } comps[] = {{"nose-data", "nose-pred", 10, 0.5f},
                     {"mouth-data", "mouth-pred", 18, 0.5f},
                     {"lefteye-data", "lefteye-pred", 17, 0.75f},
                     {"righteye-data", "righteye-pred", 17, 0.25f}};
        for (const auto& c : comps) {
            VarNode* x = g.input(c.in, {2, 1, 64, 64});
            std::vector<float> v(2 * c.points);
            for (size_t j = 0; j < c.points; ++j) {
                v[2 * j] = c.x;
                v[2 * j + 1] = 0.3f + 0.025f * float(j);
            }
            outs.emplace_back(c.out, rows_of(g, {x}, v));
        }
        save(dir, "fine_component", g, outs);
    }
    const std::vector<std::pair<std::string, std::vector<float>>> rc = {
            {"hair", {0.1f, 0.5f, 0.2f, 0.5f, 0.1f, 9.f, 9.f, 9.f, 9.f}},
            {"beard", {0.f, 0.f, 0.f, 0.f}},
            {"hat", ramp(9, 0.1f, 0.1f)},
            {"respirator", {0.3f, 0.1f, 0.2f, 0.3f, 0.1f, 0.f, 0.f}},
            {"glasses", {0.1f, 0.1f, 0.1f, 0.1f, 0.6f}},
            {"skin_color", {0.2f, 0.5f, 0.1f, 0.2f, 7.f}},
    };
    one("rc_heads", "face", {2, 1, 32, 32}, rc);
    one("rc_bgr", "face", {2, 3, 32, 32}, rc);
    std::vector<std::pair<std::string, std::vector<float>>> narrow = rc;
    narrow[2].second.resize(8);
    one("rc_narrow", "face", {2, 1, 32, 32}, narrow);
    one("score_row", "data", {2, 1, 45, 45}, {{"pred", {9, 1, 3, 3, 2, 0, 0, 0, 0, 0}}});
    one("score_narrow", "data", {2, 1, 45, 45}, {{"pred", {9, 1, 3, 3, 2}}});
}

// Face-detail parts: crops of 48 rows and 64 columns (gray or BGR), points
// normalised by the crop's height.
void face_detail_models(const std::string& dir) {
    auto one = [&](const std::string& name, size_t channels, const std::vector<float>& pred) {
        SyntheticGraph g;
        VarNode* x = g.input("img", {1, channels, 48, 64});
        save(dir, name, g, {{"pred", rows_of(g, {x}, pred)}});
    };
    one("fd_points", 1, grid_rows(10));
    one("fd_bgr", 3, grid_rows(10));
    std::vector<float> eye = grid_rows(128);
    one("fd_eye256", 1, eye);
    eye.push_back(0.25f);
    one("fd_eye257", 1, eye);
    one("fd_odd", 1, ramp(21, 0.1f, 0.01f));
    {
        // a ConvBias node: it loads, and every run fails in this build
        SyntheticGraph g;
        VarNode* x = g.input("img", {1, 1, 48, 64});
        VarNode* y = g.conv_bias(x, g.weight(std::vector<float>(9, 0.1f), {1, 1, 3, 3}),
                                 g.weight({0.5f}, {1, 1, 1, 1}), 1, 1);
        save(dir, "fd_fails", g, {{"pred", g.reshape_rows(y, 96)}});
    }
    {
        // about the cost of a real contour piece: 128 x 128 crops through
        // three 3 x 3 convolutions of 8 channels before the centroid
        SyntheticGraph g;
        VarNode* x = g.input("img", {1, 1, 128, 128});
        VarNode* y = box_convolutions(g, x);
        save(dir, "fd_cost", g, {{"pred", centroid_rows(g, y, 128, 128, 48, 128.f)}});
    }
    // the contour: 48 points from the crop's centroid
    SyntheticGraph g;
    VarNode* x = g.input("img", {1, 1, 48, 64});
    save(dir, "fd_contour", g, {{"pred", centroid_rows(g, x, 48, 64, 48, 48.f)}});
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
    landmark(dir, {"fine_centroid", "data", 1, 64, {{"pred", "centroid"}}, 64.f, {}});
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


// The trackers' refining models: like sl_shape, the mean shape moved by the
// crop's intensity centroid with the crop's brightness as the score, behind
// each driver's input and with its constant extra heads, so that every
// tracking step follows the discs; and a score landmark and a rect-score
// landmark model whose runs fail in this build (a ConvBias node first).
void tracker_models(const std::string& dir) {
    auto shaped = [&](const std::string& name, const std::string& input, size_t side,
                      const std::string& score_name,
                      const std::vector<std::pair<std::string, std::vector<float>>>& heads) {
        SyntheticGraph g;
        VarNode* x = g.input(input, {2, 1, side, side});
        SyntheticGraph::Outputs outs = {{"pred", shape_points(g, x, side, float(side))}};
        if (!score_name.empty()) outs.emplace_back(score_name, brightness(g, x, side));
        for (const auto& h : heads) outs.emplace_back(h.first, rows_of(g, {x}, h.second));
        save(dir, name, g, outs);
    };
    shaped("fine_shape", "data", 64, "", {});
    shaped("pose_shape", "img", 64, "prob", {{"pose", {0.3f, -0.2f}}});
    shaped("dense_shape", "img", 64, "prob", {});
    std::vector<std::pair<std::string, std::vector<float>>> heads;
    for (const auto& h : extend_heads())
        if (h.first != "prob") heads.push_back(h);
    shaped("ext_shape", "img", 64, "prob", heads);
    {
        // about the cost of a real tracking model: S = 112, three 3 x 3
        // convolutions with bias and ReLU before the shape and the score
        SyntheticGraph g;
        VarNode* x = g.input("img", {2, 1, 112, 112});
        VarNode* y = box_convolutions(g, x);
        save(dir, "sl_cost", g,
             {{"pred", shape_points(g, y, 112, 112.f)}, {"prob", brightness(g, y, 112)}});
    }
    {
        // "pred" the brightness of the crop (score mode 1), cropped as the
        // score landmark model's
        SyntheticGraph g;
        VarNode* x = g.input("data", {2, 1, 64, 64});
        save(dir, "score_bright", g, {{"pred", brightness(g, x, 64)}});
    }
    {
        SyntheticGraph g;
        VarNode* x = g.input("img", {2, 1, 64, 64});
        VarNode* y = g.conv_bias(x, g.weight({1.f}, {1, 1, 1, 1}), g.weight({0.f}, {1, 1, 1, 1}),
                                 0, 1);
        save(dir, "sl_fails", g,
             {{"pred", shape_points(g, y, 64, 64.f)}, {"prob", brightness(g, y, 64)}});
    }
    {
        SyntheticGraph g;
        VarNode* x = g.input("data", {2, 1, 64, 64});
        VarNode* y = g.conv_bias(x, g.weight({1.f}, {1, 1, 1, 1}), g.weight({0.f}, {1, 1, 1, 1}),
                                 0, 1);
        save(dir, "rs_fails", g,
             {{"landmark", shape_points(g, y, 64, 1.f)},
              {"score", rows_of(g, {y}, {0.25f, 0.75f})}});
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
        conv_pool(dir);
        quantized(dir);
        conv_bias(dir);
        detector_models(dir);
        landmark_models(dir);
        extend_models(dir);
        refining_models(dir);
        face_detail_models(dir);
        tracker_models(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
