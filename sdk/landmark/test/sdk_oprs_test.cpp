// The SDK's quantized graph operators: the kernels against plain loops of
// the operators' rules over shape grids (outputs sentinel-filled), the
// hand-computed cases, and the operators inside loaded graphs against
// numpy's results.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/error.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "sdk/entry.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/oprs/kernels.h"
#include "sdk/oprs/sdk_oprs.h"
#include "serialization/file.h"
#include "serialization/graph_loader.h"
#include "serialization/opr_registry.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using namespace sdk::oprs;
using sdk_test::failure_of;

// Outputs are filled with this before a kernel runs, so an element the kernel skips shows as 90
// and not as a leftover from the kernel before it.
constexpr int8_t kSentinel8 = 0x5A;
constexpr int32_t kSentinel32 = 0x5A5A5A5A;

// One generator with a fixed seed serves all tests in the process. The values a test gets depend
// on the draws made before it, so running it alone, or adding a draw earlier, changes its inputs.
std::mt19937& rng() {
    static std::mt19937 r(105);
    return r;
}

// Both bounds are inclusive. The draw is made in int64_t because the standard distribution is not
// defined for 8-bit types; lo..hi must fit T for the cast to keep the value.
template <typename T>
std::vector<T> random_values(size_t n, int64_t lo, int64_t hi) {
    std::uniform_int_distribution<int64_t> d(lo, hi);
    std::vector<T> v(n);
    for (T& x : v) x = T(d(rng()));
    return v;
}

// Keeps the low 32 bits of a 64-bit result, as two's complement 32-bit arithmetic would.
// -2147614720, just below the int32 range, becomes 2147352576.
int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// Outputs one larger than needed: the last element must keep its sentinel.
template <typename T>
void expect_output(const std::vector<T>& want, const std::vector<T>& got, T sentinel,
                   const std::string& what) {
    // The size check comes first because the loop indexes got by want's length. It also means got
    // holds at least its sentinel when want is empty, so back() is valid. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(want.size() + 1, got.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], got[i]) << what << " at " << i;
    EXPECT_EQ(sentinel, got.back()) << what << ": written past the end";
}

// Zero elements, then lengths around 8, 16 and 32, where a kernel that works in blocks would
// change over to its leftover elements.
const size_t kCounts[] = {0, 1, 7, 8, 15, 16, 17, 31, 33, 100};

TEST(SdkOprsTest, ElementwiseKernels) {
    for (size_t n : kCounts) {
        const std::string what = "count " + std::to_string(n);
        auto u8 = random_values<uint8_t>(n, 0, 255);
        auto i8 = random_values<int8_t>(n, -128, 127);
        // The range is wide enough that small shifts saturate and large ones do not: 200000 >> 9
        // is 390, clamped to 127, while 200000 >> 16 is 3.
        auto i32 = random_values<int32_t>(n, -200000, 200000);
        std::vector<int8_t> want(n), got(n + 1, kSentinel8);
        // 0x80 maps 0..255 onto -128..127 in order. 0x3C flips other bits, so a kernel that
        // ignored its operand and always used 0x80 would fail.
        for (uint8_t operand : {uint8_t(0x80), uint8_t(0x3C)}) {
            for (size_t i = 0; i < n; ++i) want[i] = int8_t(u8[i] ^ operand);
            std::fill(got.begin(), got.end(), kSentinel8);
            xor_kernel(u8.data(), got.data(), n, operand);
            expect_output(want, got, kSentinel8, "xor " + what);
        }
        // Halving a uint8_t gives 0..127, which fits int8_t, so this rule needs no clamp.
        for (size_t i = 0; i < n; ++i) want[i] = int8_t(u8[i] >> 1);
        std::fill(got.begin(), got.end(), kSentinel8);
        div2_kernel(u8.data(), got.data(), n);
        expect_output(want, got, kSentinel8, "div2 " + what);
        for (int32_t shift : {1, 4, 9, 16}) {
            // The shift comes before the clamp and rounds towards minus infinity: -17 >> 4 is -2,
            // not -1. Clamping first would give 127 >> 4 = 7 for an input of 1000 where 62 is
            // wanted.
            for (size_t i = 0; i < n; ++i)
                want[i] = int8_t(std::min<int32_t>(127, std::max<int32_t>(-128, i32[i] >> shift)));
            std::fill(got.begin(), got.end(), kSentinel8);
            shr_kernel(i32.data(), got.data(), n, shift);
            expect_output(want, got, kSentinel8, "shr " + std::to_string(shift) + " " + what);
        }
        for (size_t i = 0; i < n; ++i) want[i] = std::min<int8_t>(63, std::max<int8_t>(-64, i8[i]));
        std::fill(got.begin(), got.end(), kSentinel8);
        hardtanh_kernel(i8.data(), got.data(), n, -64, 63);
        expect_output(want, got, kSentinel8, "hardtanh " + what);
    }
}

// Expected values here are literals, so a mistake shared by the kernels and the loops of the other
// tests would still show.
TEST(SdkOprsTest, HandComputedCases) {
    struct Case {
        const char* what;
        std::function<void(int8_t*)> run;
        std::vector<int8_t> want;
    };
    const uint8_t u[] = {0, 255, 1};
    // Shifted by 4: 1000 gives 62, -100000 gives -6250 and saturates to -128, 5000 gives 312 and
    // saturates to 127, and -17 rounds down to -2.
    const int32_t s[] = {1000, -1, -100000, 5000, 16, -17};
    const int8_t h[] = {-100, 100, 0};
    // The three 2 x 2 blocks sit side by side and sum to 3, -5 and -8. Adding 2 and shifting right
    // by 2 gives 5 >> 2 = 1, -3 >> 2 = -1 and -6 >> 2 = -2.
    const int8_t blocks[] = {1, 1, -1, -1, -2, -2, 1, 0, -1, -2, -2, -2};  // 2 x 6
    // The last row and column hold 100, so a pool that read them would give a visibly larger
    // result. The first average is (1 + 2 + 5 + 6 + 2) >> 2 = 4. The max case passes a height of 4
    // but keeps the width of 5, since the width is also the distance between rows.
    const int8_t five[25] = {1, 2, 3, 4, 100, 5, 6, 7, 8, 100, 9, 10, 11, 12, 100,
                             13, 14, 15, 16, 100, 100, 100, 100, 100, 100};
    const Case cases[] = {
            {"xor 0x80", [&](int8_t* o) { xor_kernel(u, o, 3, 0x80); }, {-128, 127, -127}},
            {"div2", [&](int8_t* o) { div2_kernel(u, o, 3); }, {0, 127, 0}},
            {"shr 4", [&](int8_t* o) { shr_kernel(s, o, 6, 4); }, {62, -1, -128, 127, 1, -2}},
            {"hardtanh", [&](int8_t* o) { hardtanh_kernel(h, o, 3, -64, 63); }, {-64, 63, 0}},
            // (1, 1, 1, 0) -> 1, (-1, -1, -1, -2) -> -1, (-2 x 4) -> -2
            {"pool2x2_avg roundings", [&](int8_t* o) { avg_pool2x2_kernel(blocks, o, 1, 2, 6); },
             {1, -1, -2}},
            {"pool2x2_avg 5 x 5", [&](int8_t* o) { avg_pool2x2_kernel(five, o, 1, 5, 5); },
             {4, 6, 12, 14}},
            {"pooling, rows and columns 0-3", [&](int8_t* o) { max_pool2x2_kernel(five, o, 1, 4, 5); },
             {6, 8, 14, 16}},
    };
    for (const Case& c : cases) {
        std::vector<int8_t> got(c.want.size() + 1, kSentinel8);
        c.run(got.data());
        expect_output(c.want, got, kSentinel8, c.what);
    }
    // FC: 4 x 8 of 127 wraps to -1020 in the eight-column block, 7 columns
    // keep 64516
    const std::vector<int8_t> x(4, 127), w8(32, 127), w7(28, 127);
    // Each column sums 4 x 127 x 127 = 64516. Kept to 16 bits that is 64516 - 65536 = -1020, the
    // value wanted from the eight-column block; with seven columns no such block exists and the
    // full sum stays.
    std::vector<int32_t> got8(9, kSentinel32), got7(8, kSentinel32);
    fc_kernel(x.data(), got8.data(), 1, 4, 8, w8.data());
    fc_kernel(x.data(), got7.data(), 1, 4, 7, w7.data());
    expect_output(std::vector<int32_t>(8, -1020), got8, kSentinel32, "FC 8 columns");
    expect_output(std::vector<int32_t>(7, 64516), got7, kSentinel32, "FC 7 columns");
    // sums past the i32 range wrap, in the blocks (of wrapped 16-bit group
    // sums, -32768 each) as in the plain column
    const size_t groups = 65540, in = 4 * groups;
    std::vector<int8_t> xs(in, -128), ws(in * 9, 0);
    // Two of every four features get weight -128, so a group sums 2 x 16384 = 32768, which reads
    // as -32768 in 16 bits. The weights lie feature by feature, nine columns to a row.
    for (size_t k = 0; k < in; ++k)
        if (k % 4 < 2) std::fill(ws.begin() + ptrdiff_t(k * 9), ws.begin() + ptrdiff_t(k * 9 + 9), -128);
    // Columns 0-7 add 65540 groups of -32768, giving -2147614720, which wraps to 2147352576. 65536
    // groups would land exactly on the int32 minimum; the four extra push the sum past it.
    std::vector<int32_t> wide(10, kSentinel32), want(9, wrap(int64_t(groups) * -32768));
    // Column 8 lies outside the eight-column block, so its groups count as +32768 and the total
    // wraps the other way, to -2147352576.
    want[8] = wrap(int64_t(groups) * 32768);
    fc_kernel(xs.data(), wide.data(), 1, in, 9, ws.data());
    expect_output(want, wide, kSentinel32, "FC past the i32 range");
}

TEST(SdkOprsTest, PoolingKernelsOverShapes) {
    for (size_t h : {2, 3, 4, 7}) {
        for (size_t w : {2, 3, 16, 17, 32, 33, 50}) {
            // Integer division drops an odd last row or column: 7 x 33 pools to 3 x 16.
            const size_t planes = 3, oh = h / 2, ow = w / 2;
            auto in = random_values<int8_t>(planes * h * w, -128, 127);
            std::vector<int8_t> avg(planes * oh * ow), max(planes * oh * ow);
            for (size_t p = 0; p < planes; ++p)
                for (size_t y = 0; y < oh; ++y)
                    for (size_t xx = 0; xx < ow; ++xx) {
                        // The planes are stacked as one tall image of planes * h rows, so plane p
                        // starts at row p * h. The step between rows is the full w, also when w is
                        // odd.
                        const int8_t* r0 = &in[(p * h + 2 * y) * w + 2 * xx];
                        const int8_t* r1 = r0 + w;
                        const int32_t a = r0[0], b = r0[1], c = r1[0], d = r1[1];
                        // Adding 2 before the shift rounds to nearest with ties going up: a sum of
                        // 2 gives 1, a sum of -2 gives 0.
                        avg[(p * oh + y) * ow + xx] = int8_t((a + b + c + d + 2) >> 2);
                        max[(p * oh + y) * ow + xx] =
                                int8_t(std::max(std::max(a, b), std::max(c, d)));
                    }
            const std::string what = std::to_string(h) + " x " + std::to_string(w);
            std::vector<int8_t> got(avg.size() + 1, kSentinel8);
            avg_pool2x2_kernel(in.data(), got.data(), planes, h, w);
            expect_output(avg, got, kSentinel8, "avg " + what);
            // The max kernel is compared on even sizes only; the graph operator "pooling" refuses
            // an odd H or W, as ShapeAndParameterChecks expects, while "pool2x2_avg" accepts them.
            if (h % 2 || w % 2) continue;
            std::fill(got.begin(), got.end(), kSentinel8);
            max_pool2x2_kernel(in.data(), got.data(), planes, h, w);
            expect_output(max, got, kSentinel8, "max " + what);
        }
    }
}

TEST(SdkOprsTest, AffineAndFcKernelsOverShapes) {
    for (size_t features : {1, 3, 4, 5, 8, 9, 16, 17}) {
        for (size_t batch : {1, 3}) {
            const std::string what = std::to_string(batch) + " x " + std::to_string(features);
            // fc_affine: 32-bit wrapping
            auto x = random_values<int32_t>(batch * features, INT32_MIN, INT32_MAX);
            // There is one scale and one bias per feature, shared by all rows of the batch. Over
            // the full int32 range a product stays within 2^62 in size, so the reference can work
            // in int64_t and wrap once at the end.
            auto sc = random_values<int32_t>(features, INT32_MIN, INT32_MAX);
            auto bi = random_values<int32_t>(features, INT32_MIN, INT32_MAX);
            std::vector<int32_t> want(batch * features), got(want.size() + 1, kSentinel32);
            for (size_t n = 0; n < batch; ++n)
                for (size_t j = 0; j < features; ++j)
                    want[n * features + j] =
                            wrap(int64_t(bi[j]) + int64_t(x[n * features + j]) * sc[j]);
            fc_affine_kernel(x.data(), got.data(), batch, features, sc.data(), bi.data());
            expect_output(want, got, kSentinel32, "fc_affine " + what);
            // conv_affine: channels = features, hw = batch + 4
            const size_t hw = batch + 4;
            auto x16 = random_values<int16_t>(2 * features * hw, INT16_MIN, INT16_MAX);
            auto s16 = random_values<int16_t>(features, INT16_MIN, INT16_MAX);
            // Both buffers are reused from the fc_affine part, so they are resized and refilled;
            // otherwise got would keep old results and the wrong length.
            want.assign(2 * features * hw, 0);
            got.assign(want.size() + 1, kSentinel32);
            for (size_t i = 0; i < want.size(); ++i) {
                // Values lie as batch, channel, then position. With hw = 5 and 3 features, index
                // 17 is in run 17 / 5 = 3, which is channel 0 of the second batch item.
                const size_t c = i / hw % features;
                want[i] = wrap(int64_t(bi[c]) + int64_t(x16[i]) * s16[c]);
            }
            conv_affine_kernel(x16.data(), got.data(), 2, features, hw, s16.data(), bi.data());
            expect_output(want, got, kSentinel32, "conv_affine " + what);
        }
    }
    // FC: in 1..9 features, 1..17 columns, the 16-bit groups in the blocks
    for (size_t in : {1, 3, 4, 5, 8, 9}) {
        for (size_t out : {1, 7, 8, 9, 16, 17}) {
            const size_t batch = 2;
            auto x = random_values<int8_t>(batch * in, -128, 127);
            auto w = random_values<int8_t>(in * out, -128, 127);
            std::vector<int32_t> want(batch * out), got(want.size() + 1, kSentinel32);
            // Only whole eight-column blocks and whole groups of four features use 16-bit group
            // sums. For 9 -> 17, that is columns 0-15 over features 0-7; feature 8 and the whole
            // of column 16 are added at full width.
            const size_t blocks = out / 8 * 8, groups = in / 4 * 4;
            for (size_t n = 0; n < batch; ++n)
                for (size_t j = 0; j < out; ++j) {
                    int64_t acc = 0;
                    size_t k = 0;
                    // For a column outside the blocks this loop does not run and k stays 0, so the
                    // plain loop below takes all the features.
                    for (; j < blocks && k < groups; k += 4) {
                        int64_t g = 0;
                        for (size_t q = k; q < k + 4; ++q) g += int64_t(x[n * in + q]) * w[q * out + j];
                        // The cut to 16 bits happens per group, before accumulating. Four products
                        // of 16384 make 65536, which contributes 0. Cutting the total instead
                        // would give other results.
                        acc += int16_t(uint16_t(uint64_t(g)));
                    }
                    for (; k < in; ++k) acc += int64_t(x[n * in + k]) * w[k * out + j];
                    want[n * out + j] = wrap(acc);
                }
            fc_kernel(x.data(), got.data(), batch, in, out, w.data());
            expect_output(want, got, kSentinel32,
                          "FC " + std::to_string(in) + " -> " + std::to_string(out));
        }
    }
}

/* ---------------- the operators in graphs ---------------- */

using engine::serialization::GraphLoader;
using engine::serialization::LoadConfig;
using engine::serialization::LoadResult;

// A loaded graph file (its bytes kept while the loader reads them).
struct Loaded {
    // Declared before result, so it is destroyed after it.
    std::vector<uint8_t> bytes;
    LoadResult result;
};

// Passing with_maker = false leaves the loader maker unset, which LoadFailures uses to provoke the
// error for SDK operators.
Loaded load_graph(const std::string& name, bool with_maker = true) {
    Loaded l;
    l.bytes = sdk_test::read_file(sdk_test::test_pack_dir() + "/graphs/" + name + ".graph");
    auto loader = GraphLoader::make(std::make_unique<engine::serialization::InputFileMemory>(
            l.bytes.data(), l.bytes.size()));
    LoadConfig config;
    if (with_maker) config.opr_loader_maker = sdk_opr_loader_maker;
    l.result = loader->load(config, false);
    return l;
}

// Fills the input from a .npy of integers stored as float, runs, returns
// "pred".
std::vector<float> run_graph(Loaded& l, const std::string& input, const std::string& npy) {
    LoadResult& r = l.result;
    sdk_test::NpyArray x = sdk_test::read_npy(sdk_test::test_pack_dir() + "/" + npy);
    // at() throws when the graph has no input of that name, where operator[] would insert an empty
    // entry to be dereferenced.
    engine::HostTensor& in = *r.tensors_by_name.at(input);
    dnn::TensorShape shape;
    shape.ndim = x.shape.size();
    for (size_t i = 0; i < x.shape.size(); ++i) shape[i] = x.shape[i];
    // The input takes the array's shape before it is filled, since the element pointers below
    // depend on its storage.
    in.resize(shape);
    for (size_t i = 0; i < x.data.size(); ++i) {
        // The element type follows the graph's input. Anything other than Uint8 is written as
        // int16_t, so a graph with another input type needs its own branch here.
        if (in.dtype() == dnn::dtype::Uint8()) in.ptr<uint8_t>()[i] = uint8_t(x.data[i]);
        else in.ptr<int16_t>()[i] = int16_t(x.data[i]);
    }
    engine::HostTensor pred;
    // The callback copies the output into pred by reference, so pred must outlive the run and may
    // be read only after wait() returns. The copy is then read as float, so "pred" has to be a
    // float output.
    auto exe = r.graph->compile({{r.outputs_by_name.at("pred"),
                                  [&](engine::DeviceTensor& t) { pred.copy_from(t); }}});
    exe->execute().wait();
    return std::vector<float>(pred.ptr<float>(), pred.ptr<float>() + pred.shape().total_nr_elems());
}

// Compares for exact equality, without a tolerance: the networks compute on integers, so a
// difference of one is a failure and not rounding noise.
void expect_numpy(const std::vector<float>& got, const std::string& npy) {
    sdk_test::NpyArray want = sdk_test::read_npy(sdk_test::test_pack_dir() + "/" + npy);
    ASSERT_EQ(want.data.size(), got.size()) << npy;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(want.data[i], got[i]) << npy << " at " << i;
}

TEST(SdkOprsTest, IntegerNetworksComputeNumpysResults) {
    Loaded chain = load_graph("int_chain");
    expect_numpy(run_graph(chain, "img", "int_chain.input.npy"), "int_chain.expected.npy");
    Loaded conv = load_graph("conv_affine");
    expect_numpy(run_graph(conv, "x", "conv_affine.input.npy"), "conv_affine.expected.npy");
}

TEST(SdkOprsTest, LoadFailures) {
    // The names differ from the served "FC" and "pooling" only in case, so this pins down that
    // operator lookup is case-sensitive. The whole message is compared, including the name.
    for (const char* name : {"fc", "Pooling"}) {
        auto f = failure_of([&] { load_graph(std::string("named_") + name); });
        EXPECT_EQ(std::string("cannot find such operator: ") + name, f.second);
    }
    auto f = failure_of([] { load_graph("int_chain", false); });
    EXPECT_NE(std::string::npos, f.second.find("opr_loader_maker not set in LoadConfig")) << f.second;
    // 16 x 4 weights declared, 10 stored
    f = failure_of([] { load_graph("short_fc"); });
    EXPECT_NE(std::string::npos, f.second.find("ends before its weights")) << f.second;
}

// The ids the Python writer stores are the engine's.
TEST(SdkOprsTest, WriterIdsMatchTheRegistry) {
    std::ifstream in(sdk_test::test_pack_dir() + "/graphs/opr_ids.txt");
    const std::map<std::string, const engine::TypeInfo*> types = {
            {"Elemwise", engine::opr::Elemwise::typeinfo()},
            {"ImmutableTensor", engine::opr::ImmutableTensor::typeinfo()},
            {"TypeCvt", engine::opr::TypeCvt::typeinfo()},
    };
    std::string name;
    uint64_t id = 0;
    // Counts the records read. If the file is missing or empty the loop never runs, and only the
    // count check at the end makes the test fail. Four stands for the three classes in types plus
    // dynamic_registry.
    int n = 0;
    while (in >> name >> id) {
        const auto* reg = engine::serialization::OprRegistry::find_by_id(id);
        // This must be an ASSERT, because the lines below dereference reg.
        ASSERT_NE(nullptr, reg) << name;
        EXPECT_EQ(id, reg->persist_type_id) << name;
        // the dynamic record has no operator class of its own
        if (name != "dynamic_registry") {
            EXPECT_EQ(types.at(name), reg->type) << name;
        }
        ++n;
    }
    EXPECT_EQ(4, n);
}

TEST(SdkOprsTest, ScoreLandmarkWithSdkOperators) {
    sdk_test::DriverModel on("sl_sdk");
    auto d = make_score_landmark_driver(*on.stream, *on.context, sdk_test::cpu_device(), 0);
    EXPECT_EQ(8, d->input_size());
    // The call is the same as for the first model, so the differing outcome comes from what the
    // model and its context carry, not from an argument. The message is the one LoadFailures gets
    // without a maker.
    sdk_test::DriverModel off("sl_sdk_off");
    auto f = failure_of([&] {
        make_score_landmark_driver(*off.stream, *off.context, sdk_test::cpu_device(), 0);
    });
    EXPECT_NE(std::string::npos, f.second.find("opr_loader_maker not set in LoadConfig")) << f.second;
}

}  // namespace

namespace {

// Builds SDK operator nodes straight from their loaders: the parameter
// buffer is what the load context reads.
class ParamContext final : public engine::serialization::OprLoadContext {
public:
    // Keeps only a reference to the graph, which must outlive the context. The parameter bytes are
    // moved in and owned.
    ParamContext(engine::ComputingGraph& g, std::string params)
            : OprLoadContext(0, 0), m_graph(g), m_bytes(std::move(params)) {}
    engine::ComputingGraph& graph() override { return m_graph; }
    // Parameters come through read() alone; an operator loader that asked for a tensor or a shared
    // buffer would fail here with "no".
    std::shared_ptr<engine::HostTensor> load_tensor() override { throw std::runtime_error("no"); }
    std::shared_ptr<engine::DeviceTensor> load_shared_tensor() override {
        throw std::runtime_error("no");
    }
    const LoadConfig& config() const override { return m_config; }
    void read(void* dst, size_t n) override {
        // Written as a subtraction so that a huge n cannot overflow a sum. m_pos moves only after
        // this check passes, so it never exceeds the size and the difference cannot wrap.
        if (n > m_bytes.size() - m_pos) engine_throw("short read");
        std::memcpy(dst, m_bytes.data() + m_pos, n);
        m_pos += n;
    }
    engine::serialization::SharedBuffer read_shared_buffer(size_t) override {
        throw std::runtime_error("no");
    }

private:
    engine::ComputingGraph& m_graph;
    std::string m_bytes;
    size_t m_pos = 0;
    LoadConfig m_config;
};

// Puts a 4-byte length, in the machine's byte order, ahead of the bytes: three bytes of parameters
// become a seven-byte stream.
std::string sized_buffer(const std::string& bytes) {
    uint32_t n = uint32_t(bytes.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + bytes;
}
// Copies the value's memory as it stands, so the bytes are little-endian only on a little-endian
// machine.
template <typename T>
std::string le(T v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// Runs one operator on a host input; returns the output tensor.
engine::HostTensor run_opr(const std::string& name, const std::string& params,
                           const engine::HostTensor& x) {
    auto g = engine::ComputingGraph::make();
    auto host = std::make_shared<engine::HostTensor>(x);
    engine::VarNode* in = engine::opr::HostToDeviceCopy::make(*g, host, {}, engine::OprPlacementConfig("x"));
    // Empty parameters give an empty stream without even a length of zero, so an operator that
    // tried to read anything would fail with "short read".
    ParamContext ctx(*g, params.empty() ? std::string() : sized_buffer(params));
    auto loader = sdk_opr_loader_maker(name);
    // Errors from the loader, from compiling or from running all pass out to the caller, so one
    // failure_of around run_opr catches refusals at each stage.
    engine::OperatorNodeBase* node = loader(ctx, {in}, engine::OprPlacementConfig());
    engine::HostTensor out;
    auto exe = g->compile({{node->output(0), [&](engine::DeviceTensor& t) { out.copy_from(t); }}});
    exe->execute().wait();
    return out;
}

engine::HostTensor typed(const dnn::TensorShape& s, dnn::DType dt) {
    engine::HostTensor t(engine::CompNode::default_cpu(), s, dt);
    // Every byte is set to 1, so an Int32 element reads 0x01010101. The values only need to be
    // defined, as the checks look at shapes and messages. An empty tensor has no bytes to set and
    // is skipped.
    if (t.layout().span().dist_byte()) std::memset(t.raw_ptr(), 1, t.layout().span().dist_byte());
    return t;
}

// Shapes and parameters the operators serve, and those they refuse at load
// or shape inference (engine errors, never a read past an array).
TEST(SdkOprsTest, ShapeAndParameterChecks) {
    using dnn::dtype::Int16;
    using dnn::dtype::Int32;
    using dnn::dtype::Int8;
    using dnn::dtype::Uint8;
    // The affine operators' parameters are a count, that many scales and that many int32 biases.
    // The scales are int16 for conv_affine and int32 for fc_affine; appending zeros2 completes
    // either, and a single zero leaves the bias one short.
    const std::string two16 = le<int32_t>(2) + le<int16_t>(1) + le<int16_t>(1);
    const std::string two32 = le<int32_t>(2) + le<int32_t>(1) + le<int32_t>(1);
    const std::string zeros2 = le<int32_t>(0) + le<int32_t>(0);
    // Both feature counts, then 64 x 10 = 640 one-byte weights.
    const std::string fc64x10 = le<int32_t>(64) + le<int32_t>(10) + std::string(640, '\1');
    struct Case {
        const char* name;
        std::string params;
        dnn::TensorShape shape;
        dnn::DType dtype;
        const char* want;  // the output shape, or a piece of the error
    };
    // Limits are tested from both sides: shifts 0 and 17 are refused, 1 and 16 served. FC accepts
    // {3,1,1,64} because each row still holds 64 values, and fc_affine accepts one feature with
    // two scales, since only more features than scales is an error.
    const Case cases[] = {
            {"shr", le<int32_t>(0), {1, 8}, Int32(), "shift 0 is outside 1..16"},
            {"shr", le<int32_t>(1), {1, 8}, Int32(), "{1,8}"},
            {"shr", le<int32_t>(16), {1, 8}, Int32(), "{1,8}"},
            {"shr", le<int32_t>(17), {1, 8}, Int32(), "shift 17 is outside 1..16"},
            {"shr", std::string("\1\0", 2), {1, 8}, Int32(), "ends before its shift"},
            {"shr", le<int32_t>(4), {1, 8}, dnn::dtype::Float32(), "attempt to access dtype"},
            {"Xor", std::string("\x80"), {17}, Int8(), "attempt to access dtype"},
            {"hardtanh", std::string("\x40"), {4}, Int8(), "ends before its upper"},
            {"pooling", std::string(), {1, 1, 5, 4}, Int8(), "has an odd H or W"},
            {"pool2x2_avg", std::string(), {1, 1, 5, 5}, Int8(), "{1,1,2,2}"},
            {"pool2x2_avg", std::string(), {2, 8}, Int8(), "is not NCHW"},
            {"FC", fc64x10, {3, 1, 1, 64}, Int8(), "{3,10}"},
            {"FC", fc64x10, {3, 1, 1, 63}, Int8(), "does not hold N x in_features"},
            {"FC", le<int32_t>(-1) + le<int32_t>(10), {3, 64}, Int8(), "invalid feature counts"},
            {"conv_affine", two16 + zeros2, {1, 2, 2, 2}, Int16(), "{1,2,2,2}"},
            {"conv_affine", two16 + zeros2, {1, 3, 2, 2}, Int16(), "more channels than scales"},
            {"conv_affine", two16 + le<int32_t>(0), {1, 2, 2, 2}, Int16(), "ends before its bias"},
            {"fc_affine", two32 + zeros2, {4, 1}, Int32(), "{4,1}"},
            {"fc_affine", two32 + zeros2, {4, 3}, Int32(), "more features than scales"},
            {"fc_affine", two32 + zeros2, {4, 2, 2}, Int32(), "values beyond its first two axes"},
    };
    for (const Case& c : cases) {
        std::string shape;
        // shape is assigned only when the run succeeds. On failure the message is searched
        // instead, so a case that expects an error but runs fails on its output shape, and the
        // reverse fails on the error text.
        auto f = failure_of([&] { shape = run_opr(c.name, c.params, typed(c.shape, c.dtype)).shape().to_string(); });
        const std::string got = f.first ? f.second : shape;
        EXPECT_NE(std::string::npos, got.find(c.want)) << c.name << " " << c.shape.to_string() << ": " << got;
    }
}

}  // namespace
