// What a liveness classify costs beyond its network: the panorama driver's
// picture of one face (flag 0: crop, letterbox and packing; flag 5: the
// letterbox beside the five-point warp) and the IR classifier's batch of 8
// faces with their contour landmarks, each over a cost network, against the
// same network loaded from the same bytes and run alone on inputs of the
// same shapes.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cost_net.h"
#include "opr/reduce.h"
#include "sdk/image/image.h"
#include "sdk/image/landmark.h"
#include "sdk/liveness/fmp_liveness.h"
#include "sdk/liveness/liveness_classifier.h"

namespace {

using namespace engine;
using cost_net::cpu_option;

// Both halves of the IR pair take their sizes from here, so the driver and the baseline work on
// the same batch shape.
constexpr size_t kIrSide = 112, kIrFaces = 8;

// Appends the four bytes in the machine's own order.
void append_i32(std::vector<uint8_t>& b, int32_t v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}

// One length byte precedes the characters, so a string may have at most 255 of them; "bench"
// becomes a 5 and five bytes.
void append_string(std::vector<uint8_t>& b, const std::string& s) {
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// A one-dimensional Int32 constant that Reshape takes as its target shape; {1, 1, 1, 1} gives a
// tensor of length 4.
VarNode* int_shape(ComputingGraph& g, const std::vector<int32_t>& dims) {
    HostTensor host(CompNode::load("cpu0"), {dims.size()}, dnn::dtype::Int32());
    std::memcpy(host.raw_ptr(), dims.data(), dims.size() * sizeof(int32_t));
    return opr::ImmutableTensor::make(g, host);
}

// out + 0 x mean(x): x stays in the graph.
VarNode* keep(ComputingGraph& g, VarNode* out, VarNode* x) {
    opr::Reduce::Param p;
    p.mode = opr::Reduce::Mode::MEAN;
    // The test decrements before the body runs, so three dimensions give axes 2, 1, 0. The batch
    // axis is averaged too, which leaves one element whatever the batch size.
    for (int axis = int(x->shape().ndim); axis-- > 0;) {
        p.axis = axis;
        x = opr::Reduce::make(x, p);
    }
    opr::Elemwise::Param mul;
    mul.mode = opr::Elemwise::Mode::MUL;
    x = opr::Elemwise::make({x, cost_net::weight(g, {0.f}, {1})}, mul);
    // Four axes of length one let the single value broadcast over the (N, C, H, W) output without
    // changing its shape.
    x = opr::Reshape::make(x, int_shape(g, {1, 1, 1, 1}));
    opr::Elemwise::Param add;
    add.mode = opr::Elemwise::Mode::ADD;
    return opr::Elemwise::make({out, x}, add);
}

// "data" Uint8 (N, 3, H, W) -> "clsfy", the convolutions' output: element
// (i, 1) is a value of face i.
std::vector<uint8_t> fmp_section(size_t h, size_t w) {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = cost_net::input(*g, "data", {1, 3, h, w}, dnn::dtype::Uint8());
    x = opr::TypeCvt::make(x, dnn::dtype::Float32());
    return cost_net::network_section(cost_net::convolutions(*g, x, 3), "clsfy");
}

// "data" Uint8 (N, H, W, 1) and "landmark" (N, 81, 2) -> "clsfy".
std::vector<uint8_t> ir_section() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = cost_net::input(*g, "data", {1, kIrSide, kIrSide, 1}, dnn::dtype::Uint8());
    VarNode* lm = cost_net::input(*g, "landmark", {1, 81, 2}, dnn::dtype::Float32());
    // Turns (N, 112, 112, 1) into (N, 1, 112, 112), the channel order the convolutions take;
    // fmp_section needs no such step because its input is already planar.
    x = opr::Dimshuffle::make(opr::TypeCvt::make(x, dnn::dtype::Float32()), {0, 3, 1, 2});
    // The convolutions never touch the landmarks. Without keep, the output handed to the dumper
    // would not depend on them, and "landmark" would not be an input both benchmarks can feed.
    return cost_net::network_section(keep(*g, cost_net::convolutions(*g, x, 1), lm), "clsfy");
}

// A model stream after its kind: flag, its words, the name, the network.
std::vector<uint8_t> fmp_model(int32_t flag, std::vector<uint8_t> section) {
    std::vector<uint8_t> m;
    append_i32(m, flag);
    // Flag 0 carries three more words before the name, flag 5 none, so the section starts at byte
    // 22 or at byte 10. The two 112s equal the height and width BM_FmpFlag0_sdk passes for its
    // section; change them together.
    if (flag == 0) {
        append_i32(m, 0);
        append_i32(m, 112);
        append_i32(m, 112);
    }
    append_string(m, "bench");
    m.insert(m.end(), section.begin(), section.end());
    return m;
}

// The descriptor points into px, which the caller owns. Callers declare px before the image, so
// the pixels outlive it. The fixed seed gives the same picture on each run of the program.
std::unique_ptr<sdk::Image> image(size_t rows, size_t cols, int flag, std::vector<uint8_t>& px) {
    const size_t channels = flag == VYN_IMAGE_BGR ? 3 : 1;
    px.resize(rows * cols * channels);
    std::mt19937 rng(3);
    for (auto& b : px) b = static_cast<uint8_t>(rng());
    ImageDesc d{};
    d.flags = flag;
    d.height = rows;
    d.width = cols;
    (flag == VYN_IMAGE_BGR ? d.bgr : d.gray) = px.data();
    return sdk::Image::create(d);
}

// The mean face of side `side` at (cx, cy), with the eye centres.
LandmarkRecord face(float cx, float cy, float side) {
    // Scales each mean-shape point by side and then shifts it: with face(320, 240, 200) a point
    // (0.1, 0.2) lands at (340, 280). Every point goes into the record and into the map, which is
    // used to derive the centres.
    LandmarkRecord r{};
    sdk::LandmarkMap map;
    for (size_t i = 0; i < sdk::landmark81_tags.size(); ++i) {
        r.tags[i] = sdk::landmark81_tags[i];
        r.points[i] = {cx + sdk::mean_shape81[i].x * side, cy + sdk::mean_shape81[i].y * side};
        map.set(r.tags[i], r.points[i]);
    }
    map.add_center_points();
    r.count = sdk::landmark81_tags.size();
    // The centres can be read only after add_center_points. Each goes behind the points already
    // stored, and count moves on with the second write, so tag and point share an index.
    for (uint32_t tag : {36u, 52u}) {
        r.tags[r.count] = tag;
        r.points[r.count++] = map.point(tag);
    }
    return r;
}

void fmp_sdk(benchmark::State& state, int32_t flag, size_t h, size_t w) {
    std::vector<uint8_t> model = fmp_model(flag, fmp_section(h, w)), px;
    std::unique_ptr<sdk::Image> img = image(480, 640, VYN_IMAGE_BGR, px);
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::FmpLivenessDriver driver(stream, context, cpu_option());
    const LandmarkRecord record = face(320, 240, 200);
    const sdk::Image* list[] = {img.get()};
    for (auto _ : state) benchmark::DoNotOptimize(driver.run(&record, list, 1));
}

void fmp_baseline(benchmark::State& state, size_t h, size_t w) {
    // Baseline takes the bare section, without the flag and name that fmp_model puts in front for
    // the driver.
    cost_net::Baseline base(fmp_section(h, w), "clsfy");
    base.fill("data", {1, 3, h, w});
    for (auto _ : state) {
        base.run();
        benchmark::DoNotOptimize(base.out.raw_ptr());
    }
}

void BM_FmpFlag0_sdk(benchmark::State& s) { fmp_sdk(s, 0, 112, 112); }
void BM_FmpFlag0_baseline(benchmark::State& s) { fmp_baseline(s, 112, 112); }
// The height and width must match those of the baseline below, or the difference between the two
// would include a change of network size.
void BM_FmpFlag5_sdk(benchmark::State& s) { fmp_sdk(s, 5, 256, 320); }
void BM_FmpFlag5_baseline(benchmark::State& s) { fmp_baseline(s, 256, 320); }

void BM_IrClassify8_sdk(benchmark::State& state) {
    std::vector<uint8_t> section = ir_section(), model, px;
    append_i32(model, 0);
    append_string(model, "bench");
    model.insert(model.end(), section.begin(), section.end());
    std::unique_ptr<sdk::Image> img = image(kIrSide, kIrSide, VYN_IMAGE_GRAY, px);
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::LivenessClassifierDriver driver(stream, context, cpu_option(), 0, 0, false, "clsfy");
    sdk::LivenessImageLists images(kIrFaces);
    sdk::LivenessLandmarkLists landmarks(kIrFaces);
    // The outer index is the face, the inner list its named inputs. The names must equal those
    // given to the inputs in ir_section. All eight faces share one picture, with the landmarks
    // centred in its 112x112 area.
    for (size_t i = 0; i < kIrFaces; ++i) {
        images[i].push_back({"data", img.get(), sdk::Image::GRAY});
        landmarks[i].push_back({"landmark", face(56, 56, 80)});
    }
    for (auto _ : state) benchmark::DoNotOptimize(driver.run(images, landmarks));
}

void BM_IrClassify8_baseline(benchmark::State& state) {
    cost_net::Baseline base(ir_section(), "clsfy");
    base.fill("data", {kIrFaces, kIrSide, kIrSide, 1});
    // fill writes raw bytes from 0 to 63, here 8 x 81 x 2 x 4 = 5184 of them. Read as Float32, no
    // such pattern exceeds 0x3f3f3f3f, about 0.75, so the values are finite and the zero product
    // in keep stays zero.
    base.fill("landmark", {kIrFaces, 81, 2});
    for (auto _ : state) {
        base.run();
        benchmark::DoNotOptimize(base.out.raw_ptr());
    }
}

}  // namespace

// Each baseline is registered just before its driver run, so the two times appear side by side;
// their difference is the cost beyond the network.
BENCHMARK(BM_FmpFlag0_baseline)->Name("FmpFlag0/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FmpFlag0_sdk)->Name("FmpFlag0/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FmpFlag5_baseline)->Name("FmpFlag5/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FmpFlag5_sdk)->Name("FmpFlag5/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IrClassify8_baseline)->Name("IrClassify8/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IrClassify8_sdk)->Name("IrClassify8/sdk")->Unit(benchmark::kMillisecond);
