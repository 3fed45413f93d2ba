// Fuzz targets of the node in the shape of LLVMFuzzerTestOneInput, driven
// here by a fixed seed and count of generated inputs (GCC has no libFuzzer).
// Run under ASan and UBSan: any access outside a host buffer fails the run.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "node_fixture.h"
#include "platform/oxlvord_stub.h"

namespace dcp_test {
namespace {

NodeHost* g_fuzzHost = nullptr;

// Reads fields from the input, zero past its end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    uint32_t below(uint32_t n) { return n ? u32() % n : 0; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The camera configuration payload is the whole input, in a buffer of
// exactly its size.
int FuzzNodeCreate(const uint8_t* data, size_t size) {
    g_fuzzHost->set_static(kConfigTag, std::vector<uint8_t>(data, data + size));
    CHIHANDLE node = nullptr;
    if (g_fuzzHost->create(&node) == CDKResultSuccess) g_fuzzHost->destroy(&node);
    return 0;
}

// Half the images follow the node's buffer size with room to spare (so the
// engine runs); the rest take free sizes, strides and plane sizes.
std::unique_ptr<Image> fuzz_image(Reader& r, uint32_t bufferWidth, uint32_t bufferHeight) {
    static const uint32_t kFormats[] = {ChiFormatY8, ChiFormatYUV420NV12, ChiFormatYUV420NV21, 7};
    bool fitting = r.below(2) == 0;
    uint32_t format = fitting ? kFormats[1 + r.below(2)] : kFormats[r.below(4)];
    uint32_t width = fitting ? bufferWidth : r.below(72);
    uint32_t height = fitting ? bufferHeight : r.below(40);
    uint32_t planes = fitting ? 2 : 1 + r.below(3);
    uint32_t stride = fitting ? width + r.below(16) : 0;
    uint32_t slice = fitting ? height + 2 * r.below(3) : 0;
    std::vector<uint32_t> strides, slices;
    std::vector<uint64_t> sizes;
    for (uint32_t p = 0; p < planes; ++p) {
        strides.push_back(fitting ? stride : r.below(96));
        slices.push_back(fitting ? (p ? slice / 2 : slice) : r.below(48));
        // Mostly what the layout needs, sometimes more or less.
        uint64_t need = static_cast<uint64_t>(strides.back()) * slices.back();
        int32_t delta = static_cast<int32_t>(r.below(64)) - 32;
        bool exact = fitting || r.below(4) != 0;
        sizes.push_back(exact ? need : static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(need) + delta)));
    }
    return std::make_unique<Image>(format, width, height, strides, slices, sizes);
}

// One node over one camera; the input chooses the image descriptions (each
// consistent with what the host allocated), the node's buffer size and the
// professional-mode tag.
int FuzzProcessRequest(const uint8_t* data, size_t size) {
    Reader r(data, size);
    CameraSpec cam;
    cam.wanted = r.below(4) != 0;
    g_fuzzHost->set_config({cam});
    CHIHANDLE node = nullptr;
    if (g_fuzzHost->create(&node, r.below(8) == 0 ? 1u << 3 : 0) != CDKResultSuccess) return 0;
    uint32_t bufferWidth = r.below(80);
    uint32_t bufferHeight = r.below(48);
    g_fuzzHost->set_buffer(node, bufferWidth, bufferHeight);
    for (uint32_t req = 1, n = 1 + r.below(3); req <= n; ++req) {
        std::unique_ptr<Image> in = fuzz_image(r, bufferWidth, bufferHeight);
        std::unique_ptr<Image> out = fuzz_image(r, bufferWidth, bufferHeight);
        in->fill_pattern(req);
        if (r.below(3) == 0) g_fuzzHost->set_request(req, kProModeTag, i32_bytes({static_cast<int32_t>(r.below(2))}));
        if (r.below(3) == 0) {
            g_fuzzHost->set_request(req, kCropRegionTag,
                                    i32_bytes({0, 0, static_cast<int32_t>(r.u32()), static_cast<int32_t>(r.u32())}));
        }
        EXPECT_EQ(CDKResultSuccess, g_fuzzHost->process(node, req, *in, *out));
    }
    g_fuzzHost->destroy(&node);
    return 0;
}

float pick_float(std::mt19937& rng) {
    static const float kSpecial[] = {0.0f, -0.0f, 1.0f, -2.5f, 1e-30f, 1e30f,
                                     std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN(), 1.12f, 4.7f};
    return kSpecial[rng() % 10];
}

// A payload that is mostly well formed: a small count, records with
// plausible and extreme values, and a size near the limits.
std::vector<uint8_t> structured_payload(std::mt19937& rng) {
    size_t sizes[] = {0, 3, 4, 1672, 3339, 3340, 3341, 4000};
    std::vector<uint8_t> b(sizes[rng() % 8]);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    auto put = [&](size_t at, const void* v, size_t n) {
        if (at + n <= b.size()) std::memcpy(b.data() + at, v, n);
    };
    uint32_t count = rng() % 7;
    put(0, &count, 4);
    for (uint32_t i = 0; i < 4; ++i) {
        size_t rec = 8 + 416 * i;
        float px = pick_float(rng), f = pick_float(rng);
        int32_t dims[2] = {static_cast<int32_t>(rng()), static_cast<int32_t>(rng() % 70000)};
        put(rec + 32, &px, 4);
        put(rec + 44, dims, 8);
        put(rec + 100, &f, 4);
    }
    return b;
}

class NodeFuzzTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        g_fuzzHost = host.get();
        platform::log_capture_start();  // errors are expected by the thousand
    }
    void TearDown() override {
        platform::log_capture_stop();
        g_fuzzHost = nullptr;
        NodeTest::TearDown();
    }
};

TEST_F(NodeFuzzTest, CreationOverArbitraryConfigurations) {
    std::mt19937 rng(20260101);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> input;
        if (i % 2) {
            input = structured_payload(rng);
        } else {
            input.resize(rng() % 4200);
            for (auto& x : input) x = static_cast<uint8_t>(rng());
            if (input.size() >= 4) input[0] = static_cast<uint8_t>(rng() % 6), input[1] = input[2] = input[3] = 0;
        }
        FuzzNodeCreate(input.data(), input.size());
    }
}

TEST_F(NodeFuzzTest, ProcessRequestsOverArbitraryImageDescriptions) {
    std::mt19937 rng(424242);
    for (int i = 0; i < 1500; ++i) {
        std::vector<uint8_t> input(rng() % 160);
        for (auto& x : input) x = static_cast<uint8_t>(rng());
        FuzzProcessRequest(input.data(), input.size());
        if (HasFailure()) break;
    }
    EXPECT_EQ(0u, platform::oxlvord::live_handles());
    // The inputs reach the engine, not only the refusals and copies.
    EXPECT_GT(platform::oxlvord::process_calls().size(), 100u);
}

}  // namespace
}  // namespace dcp_test
