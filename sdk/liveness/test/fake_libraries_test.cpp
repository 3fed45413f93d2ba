// The fakes of the outside libraries the analysis families call: the
// extern-C plug-in under every device word and the Hexagon NN library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis_c_opr.h"
#include "hexagon_nn_fake.h"
#include "sdk/entry.h"
#include "sdk/extern_c_loader.h"

namespace {

// Drives two fake shared libraries, the operator plug-in through the SDK's ExternCOprDescHolder
// and the Hexagon library through its raw create_desc pointer, and compares the tensors they write
// and the counts they report. The plug-in is loaded into the SDK once for its suite and reset
// before each test, so its totals start over. The Hexagon library is opened inside the tests and
// nothing here resets it, so its totals add up over the process. Holders and descriptors must be
// released before created and released are compared.
template <typename F>
F symbol(const char* path, const char* name) {
    void* handle = dlopen(path, RTLD_NOW);
    EXPECT_NE(nullptr, handle) << dlerror();
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

// A second dlopen of a loaded library gives the same instance, so this report shows the state that
// the SDK's own calls have changed.
AnalysisCOprReport c_opr_report() {
    AnalysisCOprReport r;
    symbol<AnalysisCOprReportFunc>(ANALYSIS_C_OPR_PATH, "analysis_c_opr_report")(&r);
    return r;
}

class ExternCFakeTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sdk::start_engine();
        ASSERT_TRUE(sdk::load_extern_c_opr_plugin(ANALYSIS_C_OPR_PATH, false));
    }
    void SetUp() override {
        // The exact created and released totals expected below depend on this reset, whatever test
        // ran before.
        symbol<AnalysisCOprResetFunc>(ANALYSIS_C_OPR_PATH, "analysis_c_opr_reset")();
    }
};

ExternCOprShape shape_of(std::initializer_list<uint32_t> dims) {
    ExternCOprShape s{};
    // ndim serves as the write index and ends as the count: {1, 4} leaves ndim 2. The remaining
    // entries stay 0, so whole shape arrays can be compared bytewise. The list must not be longer
    // than the array.
    for (uint32_t d : dims) s.shape[s.ndim++] = d;
    return s;
}

TEST_F(ExternCFakeTest, EveryDeviceWordEchoes) {
    for (const char* word : ANALYSIS_C_OPR_LOADERS) {
        SCOPED_TRACE(word);
        AnalysisCOprParam p{};
        p.mode = ANALYSIS_C_OPR_ECHO;
        bool ok = false;
        // The holder lives for one turn of the loop, so its descriptor is released before the next
        // word and the two totals after the loop can match.
        sdk::ExternCOprDescHolder holder(word, 1, &p, sizeof(p), ok);
        ASSERT_TRUE(ok);
        ExternCOprShape in = shape_of({1, 3, 2, 2}), out{};
        holder.infer_shape(&in, &out);
        EXPECT_EQ(4u, out.ndim);
        EXPECT_EQ(0, std::memcmp(in.shape, out.shape, sizeof(in.shape)));
        // 1 x 3 x 2 x 2 is 12 bytes. The source runs from 0 to 77 in steps of 7 and so does not
        // contain 0xA5: a byte the operator leaves unwritten fails the comparison.
        std::vector<uint8_t> src(12), dst(12, 0xA5);
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
        ExternCOprTensor ti{EXTERN_C_OPR_UINT8, in, src.data()};
        ExternCOprTensor to{EXTERN_C_OPR_UINT8, out, dst.data()};
        holder.execute(&ti, &to);
        EXPECT_EQ(src, dst);
        AnalysisCOprReport r = c_opr_report();
        EXPECT_STREQ(word, r.last_loader);
        EXPECT_EQ(EXTERN_C_OPR_UINT8, r.input_dtype[0]);
        EXPECT_EQ(4u, r.input_ndim[0]);
        // The operator has to run on the thread that calls execute, not on a worker.
        EXPECT_EQ(uint64_t(pthread_self()), r.execute_thread);
    }
    EXPECT_EQ(5, c_opr_report().created);
    EXPECT_EQ(5, c_opr_report().released);
}

TEST_F(ExternCFakeTest, FixedShapesUint8AndSeveralOutputs) {
    struct Row {
        uint32_t mode, nr_output, ndim;
        bool made;
    };
    // The last three rows are refused: six dimensions, five outputs, and a mode that gives no
    // descriptor. Five dimensions and three outputs still pass.
    const Row rows[] = {{ANALYSIS_C_OPR_FIXED, 1, 1, true},  {ANALYSIS_C_OPR_FIXED, 3, 5, true},
                        {ANALYSIS_C_OPR_UINT8, 1, 2, true},  {ANALYSIS_C_OPR_FIXED, 1, 6, false},
                        {ANALYSIS_C_OPR_FIXED, 5, 2, false}, {ANALYSIS_C_OPR_NO_DESC, 1, 1, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.mode << " " << row.nr_output << " " << row.ndim);
        AnalysisCOprParam p{};
        p.mode = row.mode;
        p.nr_output = row.nr_output;
        p.ndim = row.ndim;
        for (uint32_t i = 0; i < 5; ++i) p.shape[i] = i + 2;
        p.fill = 0.5f;
        // Preset to true, so a refused row passes only if the holder itself clears it.
        bool ok = true;
        sdk::ExternCOprDescHolder holder("snpe", 1, &p, sizeof(p), ok);
        ASSERT_EQ(row.made, ok);
        if (!ok) continue;
        ASSERT_EQ(row.nr_output, holder.desc()->nr_output);
        ExternCOprShape in = shape_of({1, 4});
        std::vector<ExternCOprShape> outs(row.nr_output);
        holder.infer_shape(&in, outs.data());
        size_t n = 1;
        for (uint32_t i = 0; i < row.ndim; ++i) {
            EXPECT_EQ(i + 2, outs[0].shape[i]);
            // With five dimensions the shape is 2 x 3 x 4 x 5 x 6, so n ends at 720.
            n *= i + 2;
        }
        bool u8 = row.mode == ANALYSIS_C_OPR_UINT8;
        // Float storage serves both types: a uint8 output of 2 x 3 uses just the first 6 bytes of
        // its 24.
        std::vector<std::vector<float>> data(row.nr_output, std::vector<float>(n, -1.f));
        std::vector<ExternCOprTensor> to;
        for (uint32_t k = 0; k < row.nr_output; ++k)
            to.push_back({u8 ? EXTERN_C_OPR_UINT8 : EXTERN_C_OPR_FLOAT32, outs[k], data[k].data()});
        float x[4] = {};
        ExternCOprTensor ti{EXTERN_C_OPR_FLOAT32, in, x};
        holder.execute(&ti, to.data());
        for (uint32_t k = 0; k < row.nr_output; ++k)
            for (size_t i = 0; i < n; ++i) {
                if (u8)
                    ASSERT_EQ(uint8_t(i & 0xFF), reinterpret_cast<uint8_t*>(data[k].data())[i]);
                else
                    ASSERT_EQ(0.5f + float(k) + float(i), data[k][i]);
            }
    }
}

HexagonFakeReport hexagon_report(void* lib) {
    HexagonFakeReport r;
    reinterpret_cast<HexagonFakeReportFunc>(dlsym(lib, "hexagon_fake_report"))(&r);
    return r;
}

// Found by its bare name, as the SDK opens it.
TEST(HexagonFakeTest, IdentityInvertAndReportedBytes) {
    void* lib = dlopen("libhexagon_nn_c_net.so", RTLD_LAZY);
    ASSERT_NE(nullptr, lib) << dlerror();
    auto create = reinterpret_cast<HexagonCreateDescFunc>(dlsym(lib, "create_desc"));
    ASSERT_NE(nullptr, create);
    struct Row {
        uint32_t mode, out_bytes;
        uint16_t first_code;
        uint32_t reported;
    };
    // Inverting takes 1000 to 65535 - 1000 = 64535. An out_bytes of 0 leaves the reported size at
    // 16, while 6 replaces it.
    const Row rows[] = {{HEXAGON_FAKE_IDENTITY, 0, 1000, 16},
                        {HEXAGON_FAKE_INVERT, 0, 64535, 16},
                        {HEXAGON_FAKE_IDENTITY, 6, 1000, 6}};
    for (const Row& row : rows) {
        uint32_t body[4] = {row.mode, row.out_bytes, 0, 0};
        HexagonNetDesc* d = create("a_b_c", body, 7, sizeof(body));
        ASSERT_NE(nullptr, d);
        std::vector<uint16_t> in(8), out(8, 0);
        for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(1000 + i);
        // 1 x 1 x 2 x 4 codes of two bytes make 16. The size goes in as well as out, and the
        // report's preset field shows that the library saw the 16.
        uint32_t b, h, w, dep, bytes = 16;
        d->execute(d, 1, 1, 2, 4, reinterpret_cast<uint8_t*>(in.data()), 16, &b, &h, &w, &dep,
                   reinterpret_cast<uint8_t*>(out.data()), 16, &bytes);
        EXPECT_EQ(row.first_code, out[0]);
        EXPECT_EQ(row.reported, bytes);
        HexagonFakeReport r = hexagon_report(lib);
        EXPECT_STREQ("a_b_c", r.net_name);
        EXPECT_EQ(7u, r.header_word);
        EXPECT_EQ(4u, r.depth);
        EXPECT_EQ(16u, r.data_out_bytes_preset);
        d->release(d);
    }
    uint32_t null_body[2] = {HEXAGON_FAKE_NULL_DESC, 0};
    EXPECT_EQ(nullptr, create("n", null_body, 0, sizeof(null_body)));
    HexagonFakeReport r = hexagon_report(lib);
    // The null descriptor counts neither as created nor as released, so just the three rows
    // remain.
    EXPECT_EQ(3, r.created);
    EXPECT_EQ(3, r.released);
}

TEST(HexagonFakeTest, BuildWithoutCreateDesc) {
    void* lib = dlopen(HEXAGON_NO_CREATE_PATH, RTLD_LAZY);
    ASSERT_NE(nullptr, lib) << dlerror();
    // The library opens although the symbol is absent, so a successful dlopen does not replace a
    // check of dlsym.
    EXPECT_EQ(nullptr, dlsym(lib, "create_desc"));
}

}  // namespace
