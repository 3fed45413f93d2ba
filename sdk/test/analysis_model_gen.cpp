// Writes the graphs of the analysis families' synthetic models into a
// folder; tools/make_analysis_test_packs.py packs them.
#include <cmath>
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

// Monitoring, attributes, flow and scenes. Their rows follow the batch of
// the input they are computed from, so every graph keeps "data".

// "pred" of shape (1, M) values, (M) when flat, (1, M, 1) when deep.
void constant_pred(const std::string& dir, const char* name, const dnn::TensorShape& shape,
                   const std::vector<float>& row, int form) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", shape, dnn::dtype::Uint8());
    auto* y = g.constant_rows(x, row);
    if (form == 1) y = g.reshape(y, {1}, 0);
    if (form == 2) y = g.reshape(y, {1, 1, 1}, 1);
    save(dir, name, g, {{"pred", y}});
}

// "pred" (1, H x W): the single-channel input as floats; (1, H x W, 1) deep.
void flat_pred(const std::string& dir, const char* name, const dnn::TensorShape& shape, bool deep) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", shape, dnn::dtype::Uint8());
    auto* y = deep ? g.reshape(g.as_float(x), {1, 1, 1}, 1) : g.reshape(g.as_float(x), {1, 1}, 1);
    save(dir, name, g, {{"pred", y}});
}

// Attribute rows (count, values) that follow "bbox": row i is base + m_i x
// slope, m_i the mean of box i's four numbers.
void attribute_rows(const std::string& dir, const char* name, const std::vector<float>& base,
                    const std::vector<float>& slope) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 32, 40, 3}, dnn::dtype::Uint8());
    auto* box = g.typed_input("bbox", {3, 2, 2}, dnn::dtype::Float32());
    size_t n = base.size();
    auto* rows = g.elemwise({g.item_means(box), g.constant(slope, {1, n})},
                            dnn::param::Elemwise::Mode::MUL);
    rows = g.elemwise({rows, g.constant(base, {1, n})}, dnn::param::Elemwise::Mode::ADD);
    save(dir, name, g, {{"prob", g.join(rows, x)}});
}

// A fixed (rows, 43) "prob" whatever the boxes.
void attribute_fixed(const std::string& dir, const char* name, size_t rows) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 32, 40, 3}, dnn::dtype::Uint8());
    auto* box = g.typed_input("bbox", {3, 2, 2}, dnn::dtype::Float32());
    std::vector<float> values(rows * 43);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 43);
    auto* prob = g.join(g.join(g.constant(values, {rows, 43}), x), box);
    save(dir, name, g, {{"prob", prob}});
}

// Float32 "data" handed back as "pred".
void flow_echo(const std::string& dir) {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 4, 3, 2}, dnn::dtype::Float32());
    save(dir, "flow_echo", g, {{"pred", x}});
}

// Human attributes: 12 groups of three, then one of seven whose label is
// the box mean (values j x m - j^2 / 2 peak at j = m).
void attribute_graphs(const std::string& dir) {
    std::vector<float> base = {1, 1, 1, 0.1f, 0.9f, 0.5f, 0.2f, 0.3f, 0.8f};
    while (base.size() < 36) base.push_back(float(base.size() % 3) * 0.25f);
    std::vector<float> slope(43, 0.f);
    for (int j = 0; j < 7; ++j) {
        base.push_back(-float(j * j) / 2.f);
        slope[36 + j] = float(j);
    }
    attribute_rows(dir, "attr_rows", base, slope);
    attribute_rows(dir, "attr_short", std::vector<float>(40, 1.f), std::vector<float>(40, 0.f));
    attribute_fixed(dir, "attr_fixed5", 5);
}

void monitoring_graphs(const std::string& dir) {
    std::vector<float> row13 = {0.f, 0.5f, 0.3f, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<float> row14 = row13;
    row14.push_back(99.f);
    const dnn::TensorShape ds = {1, 20, 16, 3}, pc = {1, 1, 10, 12}, sc = {1, 12, 16, 3};
    constant_pred(dir, "ds_pred13", ds, row13, 0);
    constant_pred(dir, "ds_pred14", ds, row14, 0);
    constant_pred(dir, "ds_pred_flat", ds, row13, 1);
    flat_pred(dir, "perclos_echo", pc, false);
    flat_pred(dir, "perclos_deep", pc, true);
    constant_rows(dir, "scene_prob", sc, {0.125f, 0.25f, 0.5f, 2.f, -1.f});
    attribute_graphs(dir);
    flow_echo(dir);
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
    {  // Nml with a "pred" of (1, 12, 4, 1): 48 values, axes that name 144
        AnalysisGraph g;
        auto* x = g.typed_input("img", {1, 3, 8, 8}, Float32());
        save(dir, "hum_nml_narrow", g,
             {{"pred", g.join(g.constant(std::vector<float>(48, 0.5f), {1, 12, 4, 1}), x)}});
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

// Letterboxed human networks and their instances: echoes for the letterbox
// inputs, constant box rows and heat maps, convolutions where a strategy is
// applied.
engine::VarNode* letterbox_channel(AnalysisGraph& g, engine::VarNode* x, std::vector<float> w) {
    // a 1 x 1 convolution picking one channel of a Float32 (1, 3, H, W)
    return g.conv(x, g.weight(w, {1, 3, 1, 1}), 0, 1);
}

void letterboxed_human_graphs(const std::string& dir) {
    using dnn::dtype::Float32;
    using dnn::dtype::Uint8;
    {  // hair on "img" (1, 3, 256, 512): mask the mean, hair the R plane, the rest constant
        AnalysisGraph g;
        auto* x = g.typed_input("img", {1, 3, 256, 512}, Float32());
        auto* mean = g.reduce_mean(x, 1);
        std::vector<float> homo = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        save(dir, "hum_hair_img", g,
             {{"mask", mean},
              {"hair", letterbox_channel(g, x, {0, 0, 1})},
              {"trimap", g.constant_rows(x, {0.25f})},
              {"trimap2", g.constant_rows(x, {0.75f})},
              {"homo", g.constant_rows(x, homo)},
              {"depth", g.scale(mean, 2.f)}});
    }
    {  // hair on "data" with the other inputs: each map echoes one of them
        AnalysisGraph g;
        auto* data = g.typed_input("data", {1, 3, 256, 512}, Float32());
        auto* rgb = g.typed_input("data_rgb", {1, 3, 256, 512}, Float32());
        auto* face = g.typed_input("face", {1, 1, 256, 512}, Float32());
        auto* seg = g.typed_input("data_seg", {1, 3, 256, 512}, Float32());
        auto* angle = g.typed_input("angle", {1}, Float32());
        save(dir, "hum_hair_inputs", g,
             {{"mask", g.join(g.reduce_mean(data, 1), angle)},
              {"hair", g.reduce_mean(rgb, 1)},
              {"hole", g.scale(face, 1.f)},
              {"hand", g.reduce_mean(seg, 1)}});
    }
    {  // hair interleaved: "img" (1, 256, 512, 3), mask the mean
        AnalysisGraph g;
        auto* x = g.typed_input("img", {1, 256, 512, 3}, Float32());
        save(dir, "hum_hair_nhwc", g, {{"mask", g.reduce_mean(x, 3)}});
    }
    {  // hair whose "mask" holds 3 floats, not H x W
        AnalysisGraph g;
        auto* x = g.typed_input("img", {1, 3, 256, 512}, Float32());
        save(dir, "hum_hair_short_mask", g, {{"mask", g.constant_rows(x, {1, 2, 3})}});
    }
    {  // hair whose "homo" holds 4 floats, not 9
        AnalysisGraph g;
        auto* x = g.typed_input("img", {1, 3, 256, 512}, Float32());
        save(dir, "hum_hair_short_homo", g,
             {{"mask", g.reduce_mean(x, 1)}, {"homo", g.constant_rows(x, {1, 2, 3, 4})}});
    }
    {  // hair on a 3-d main input
        AnalysisGraph g;
        auto* x = g.typed_input("img", {3, 256, 512}, Float32());
        save(dir, "hum_hair_3d", g, {{"mask", g.reduce_mean(x, 0)}});
    }
    // human detect: rows (score, x1, y1, x2, y2) in (1, 3, 1, 5)
    const std::vector<float> detect_rows = {0.9f, 100.7f, 50.2f, 300.9f, 200.5f,  //
                                            0.4f, 10,     10,    20,     20,      //
                                            0.8f, 400,    300,   700,    700};
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 640, 640}, Float32());
        save(dir, "hum_detect", g,
             {{"pred", g.reshape(g.constant_rows(x, detect_rows), {1, 3, 1, 5})},
              {"mask", g.reduce_mean(x, 1)},
              {"ins_offset", g.constant_rows(x, {1, 2, 3, 4})}});
    }
    {  // "pred" (1, 3, 5): dims 1 and 2 name 15 rows, 75 floats
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 640, 640}, Float32());
        save(dir, "hum_detect_short", g,
             {{"pred", g.reshape(g.constant_rows(x, detect_rows), {1, 3, 5})}});
    }
    {  // fine segmentation: "pred" is the guide plane
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 4, 32, 32}, Float32());
        save(dir, "hum_fine", g, {{"pred", g.conv(x, g.weight({0, 0, 0, 1}, {1, 4, 1, 1}), 0, 1)}});
    }
    {  // video segmentation on (1, 3, 24, 40): mask and cls the mean over 255,
       // offsets from the channels
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 24, 40}, Float32());
        auto* unit = g.scale(g.reduce_mean(x, 1), 1.f / 255);
        std::vector<float> w = {-0.02f, 0, 0, 0, -0.02f, 0, 0, 0, 0.02f, 0.02f, 0, 0};
        auto* off = g.conv(x, g.weight(w, {4, 3, 1, 1}), 0, 1);
        save(dir, "hum_video", g, {{"mask", unit}, {"cls", g.scale(unit, 1.f)}, {"ins_offset", off}});
    }
    {  // the box network of multi segmentation: rows in (3, 1, 5)
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 64, 48}, Float32());
        std::vector<float> rows = {0.9f, 4, 4, 24, 20, 0.7f, 16, 8, 44, 40, 0.4f, 0, 0, 8, 8};
        save(dir, "hum_boxes", g, {{"pred", g.reshape(g.constant_rows(x, rows), {3, 1, 5})}});
    }
    {  // a box network of no box above 0.4
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 64, 48}, Float32());
        save(dir, "hum_boxes_none", g,
             {{"pred", g.reshape(g.constant_rows(x, {0.4f, 0, 0, 8, 8}), {1, 1, 5})}});
    }
    {  // segmenter: score 0.5 x mean - 63 (mean 127 gives exactly 0.5)
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 3, 8, 8}, Float32());
        auto* half = g.scale(g.reduce_mean(x, 1), 0.5f);
        save(dir, "hum_score_half", g,
             {{"score", g.elemwise({half, g.constant({-63.f}, {1})},
                                   dnn::param::Elemwise::Mode::ADD)}});
    }
    // skeleton heat maps (1, K, 16, 12) for a (1, 64, 48, 3) input; map 0
    // peaks at cell (5, 7) with a second at (6, 7), map 1 is all <= 0, map
    // 2 has 0.7 at (9, 6) before 0.8 at (2, 7)
    auto heat = [](size_t K) {
        std::vector<float> v(K * 16 * 12, 0.f);
        auto at = [&](size_t k, size_t x, size_t y) -> float& { return v[(k * 16 + y) * 12 + x]; };
        for (size_t k = 3; k < K; ++k) at(k, k % 12, (k * 5) % 16) = 0.5f + 0.01f * float(k);
        at(0, 5, 7) = 0.9f;
        at(0, 6, 7) = 0.5f;
        for (size_t i = 0; i < 16 * 12; ++i) v[16 * 12 + i] = -0.5f;
        at(2, 9, 6) = 0.7f;
        at(2, 2, 7) = 0.8f;
        return v;
    };
    auto skeleton = [&](const char* name, size_t K, bool depth) {
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 64, 48, 3}, Float32());
        auto* maps = g.reshape(g.constant_rows(x, heat(K)), {1, int32_t(K), 16, 12}, 0);
        AnalysisGraph::Outputs out = {{"output", maps}};
        if (depth) {
            std::vector<float> d(K);
            for (size_t k = 0; k < K; ++k) d[k] = 0.1f * float(k);
            out.push_back({"depth", g.constant_rows(x, d)});
        }
        save(dir, name, g, out);
    };
    skeleton("hum_skeleton", 3, false);
    skeleton("hum_skeleton_depth", 17, true);
    skeleton("hum_skeleton_wide", 95, false);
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

// The enhancement networks. General: "img" as floats under "pred", its
// channel mean under "glass" and twice that under "glare"; on a float
// "img", "pred" is img x mask.
void general_graphs(const std::string& dir) {
    using dnn::dtype::Float32;
    using dnn::dtype::Uint8;
    const dnn::TensorShape shape = {1, 4, 6, 3};
    for (int outputs : {7, 6, 1}) {
        AnalysisGraph g;
        auto* pred = g.as_float(g.typed_input("img", shape, Uint8()));
        auto* glass = g.reduce_mean(pred, 3);
        AnalysisGraph::Outputs out;
        if (outputs & 1) out.push_back({"pred", pred});
        if (outputs & 2) out.push_back({"glass", glass});
        if (outputs & 4) out.push_back({"glare", g.scale(glass, 2.f)});
        save(dir, outputs == 7 ? "gen_three" : outputs == 6 ? "gen_no_pred" : "gen_pred", g, out);
    }
    AnalysisGraph g;
    auto* img = g.typed_input("img", shape, Float32());
    auto* mask = g.typed_input("mask", {1, 4, 6, 1}, Float32());
    save(dir, "gen_float", g, {{"pred", g.elemwise({img, mask}, dnn::param::Elemwise::Mode::MUL)}});
}

// Denoise and flare: "pred" is "data" (N, H, W, 4), "iso" and "smask"
// joined in; "dn_first" keeps only the batch's mean item.
void raw_graphs(const std::string& dir) {
    using dnn::dtype::Float32;
    using dnn::dtype::Uint8;
    const dnn::TensorShape shape = {1, 4, 6, 4};
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", shape, Float32());
        auto* iso = g.typed_input("iso", {1, 1}, Float32());
        save(dir, "dn_echo", g, {{"pred", g.join(x, iso)}});
    }
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", shape, Float32());
        auto* iso = g.typed_input("iso", {1, 1}, Float32());
        auto* smask = g.as_float(g.typed_input("smask", {1, 1, 4, 6}, Uint8()));
        auto* pred = g.join(g.join(x, iso), smask);
        save(dir, "dn_smask", g, {{"pred", pred}});
    }
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", shape, Float32());
        save(dir, "fl_echo", g, {{"pred", g.scale(x, 1.f)}});
    }
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", shape, Float32());
        save(dir, "fl_first", g, {{"pred", g.reduce_mean(x, 0)}});
    }
}

// HDR, SR and YUV SR: echoes of their inputs under "pred" ("result"),
// and an HDR "pred" of one item whatever the burst ("keep" holds "data").
void burst_graphs(const std::string& dir) {
    using dnn::dtype::Float32;
    using dnn::dtype::Uint8;
    {
        AnalysisGraph g;
        save(dir, "hdr_echo", g, {{"pred", g.typed_input("data", {1, 4, 6, 3}, Uint8())}});
    }
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 4, 6, 3}, Uint8());
        save(dir, "hdr_one", g, {{"pred", g.constant({1, 2, 3, 4}, {1, 4}, Uint8())}, {"keep", x}});
    }
    {
        AnalysisGraph g;
        save(dir, "sr_img", g, {{"pred", g.typed_input("img", {1, 4, 6, 6}, Uint8())}});
    }
    {
        AnalysisGraph g;
        auto* a = g.typed_input("data_a", {1, 3, 4, 6}, Uint8());
        auto* b = g.typed_input("data_b", {1, 3, 4, 6}, Uint8());
        save(dir, "sr_planar", g, {{"pred", g.concat({a, b}, 1)}});
    }
    {
        AnalysisGraph g;
        auto* left = g.typed_input("imgL_hf", {1, 4, 6, 3}, Float32());
        auto* hf = g.typed_input("dis_LR_hf", {1, 1, 4, 6}, Float32());
        auto* lf = g.typed_input("dis_LR_lf_upscale", {1, 1, 8, 12}, Float32());
        save(dir, "sr_disp", g, {{"pred", g.join(g.join(g.scale(lf, 2.f), left), hf)}});
    }
    {
        AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 4, 6, 1}, Uint8());
        save(dir, "yuvsr_echo", g, {{"result", g.as_float(x)}});
    }
}

// Full-NR, YUV denoise and the adapter: echoes that keep every input and
// outputs whose layouts the records tell apart.
void multi_input_graphs(const std::string& dir) {
    using dnn::dtype::Float32;
    using dnn::dtype::Uint8;
    {
        AnalysisGraph g;
        save(dir, "fnr_echo", g, {{"pred", g.scale(g.typed_input("data", {1, 4, 6, 4}, Float32()), 1.f)}});
    }
    {  // channels first (1, 1, 64, 64), channels last (1, 64, 64, 3), a tie (1, 3, 64, 3)
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 1, 64, 64}, Float32());
        auto* mean = g.typed_input("mean", {1, 64, 64, 3}, Float32());
        auto* tie = g.typed_input("tie", {1, 3, 64, 3}, Float32());
        save(dir, "yuv_three", g, {{"pred", g.join(g.join(g.scale(tie, 1.f), img), mean)}});
    }
    {
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 1, 8, 8}, Uint8());
        auto* mean = g.typed_input("mean", {1, 1, 8, 8}, Uint8());
        save(dir, "yuv_u8", g, {{"pred", img}, {"keep", mean}});
    }
    {
        AnalysisGraph g;
        auto* a = g.typed_input("a", {1, 3, 224, 224}, Float32());
        auto* b = g.typed_input("b", {1, 224, 224, 3}, Uint8());
        std::vector<float> cube(64), odd(30);
        for (size_t i = 0; i < cube.size(); ++i) cube[i] = float(i);
        save(dir, "ad_graph", g,
             {{"chw", g.reduce_mean(a, 1)},
              {"hwc", g.join(g.as_float(b), a)},
              {"cube", g.join(g.constant(cube, {1, 4, 4, 4}), a)},
              {std::string(70, 'n'), g.join(g.constant(odd, {1, 3, 2, 5}), b)}});
    }
}

void enhance_graphs(const std::string& dir) {
    general_graphs(dir);
    raw_graphs(dir);
    burst_graphs(dir);
    multi_input_graphs(dir);
}

// The glare pipeline's seven networks: constant outputs of the shapes the
// pipeline checks, every input kept in the graph. "glass" holds two lens
// ellipses and "glare" a blob in each, in the 384 x 768 model frame, so
// that they land on the lenses whatever the face patch.
constexpr size_t kInpRows = 384, kInpCols = 768;

std::vector<float> lens_map(float radius_x, float radius_y) {
    std::vector<float> m(kInpRows * kInpCols, 0.f);
    for (float cx : {230.f, 538.f})
        for (size_t r = 0; r < kInpRows; ++r)
            for (size_t c = 0; c < kInpCols; ++c) {
                const float dx = (float(c) - cx) / radius_x, dy = (float(r) - 170.f) / radius_y;
                if (dx * dx + dy * dy <= 1.f) m[r * kInpCols + c] = 1.f;
            }
    return m;
}

void inpaint_graphs(const std::string& dir) {
    using dnn::dtype::Float32;
    using dnn::dtype::Uint8;
    {  // inpainting: one colour
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 256, 256, 3}, Float32());
        auto* mask = g.typed_input("mask", {1, 256, 256, 1}, Float32());
        std::vector<float> colour(256 * 256 * 3);
        for (size_t i = 0; i < colour.size(); ++i) colour[i] = 0.25f * float(1 + i % 3);
        save(dir, "inp_inpaint", g,
             {{"pred", g.join(g.join(g.constant(colour, {1, 256, 256, 3}), img), mask)}});
    }
    for (bool glass : {true, false}) {  // glass and glare segmentation
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, kInpRows, kInpCols, 3}, Uint8());
        const dnn::TensorShape shape = {1, kInpRows, kInpCols};
        auto* lenses = g.constant(glass ? lens_map(120, 80) : std::vector<float>(kInpRows * kInpCols),
                                  shape);
        save(dir, glass ? "inp_seg" : "inp_seg_none", g,
             {{"glass", g.join(lenses, img)},
              {"glare", g.join(g.constant(lens_map(28, 28), shape), img)}});
    }
    {  // contour: a circle of radius 10 at (30, 30), in 256 x 256 units / 256
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 112, 112, 3}, Float32());
        auto* mask = g.typed_input("mask", {1, 112, 112, 1}, Float32());
        std::vector<float> points;
        for (int k = 0; k < 129; ++k) {
            const double t = 2 * 3.14159265358979 * k / 127;
            points.push_back(float((30 + 10 * std::cos(t)) / 256));
            points.push_back(float((30 + 10 * std::sin(t)) / 256));
        }
        save(dir, "inp_contour", g, {{"pred", g.join(g.constant_rows(img, points), mask)}});
    }
    for (size_t n : {kInpRows * kInpCols, size_t(1000)}) {  // transparency
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, kInpRows, kInpCols, 3}, Uint8());
        save(dir, n == 1000 ? "inp_transp_short" : "inp_transp", g,
             {{"pred", g.join(g.constant(std::vector<float>(n, 0.4f), {1, n}), img)}});
    }
    {  // discriminator
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 224, 224, 3}, Uint8());
        save(dir, "inp_dis", g, {{"pred", g.constant_rows(img, {0.5f})}});
    }
    {  // occlusion
        AnalysisGraph g;
        auto* img = g.typed_input("img", {1, 112, 112, 1}, Uint8());
        auto* ldm = g.typed_input("ldm", {1, 162}, Float32());
        save(dir, "inp_occ", g, {{"pred", g.join(g.constant_rows(img, {1, 2, 3, 4}), ldm)}});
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
        monitoring_graphs(dir);
        human_graphs(dir);
        letterboxed_human_graphs(dir);
        liveness_models(dir);
        enhance_graphs(dir);
        inpaint_graphs(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
