// Network loading and the driver frame, through the test driver over the
// synthetic models of the build's packs; load contexts and devices.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/log.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "sdk/model/pack_format.h"
#include "sdk/model/pack_reader.h"
#include "sdk/options.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using engine::CompNode;
using sdk_test::read_file;
using sdk_test::test_pack_dir;
using sdk_test::TestNetDriver;
using Bytes = std::vector<uint8_t>;
using Locator = CompNode::Locator;
using DeviceType = CompNode::DeviceType;

// Text of the error, with status 6, that a read past the end of a stream raises.
const std::string kEof = "Reaches EOF unexpectedly. The file is broken.";
// Value stored right after the network section. Reading it back shows that loading left the stream
// exactly behind the graph.
constexpr int32_t kTail = 0x5EED;

// Outside an entry: start the engine once, as the entries do.
class ScopedOption {
public:
    // m_old is read in the initialiser list, before the body overwrites the option.
    ScopedOption(int id, int value) : m_id(id), m_old(global_option(id)) {
        set_global_option(id, value);
    }
    // Runs on a failed ASSERT or an exception too, so a changed option does not leak into later
    // tests. Nested guards undo in reverse order.
    ~ScopedOption() { set_global_option(m_id, m_old); }

private:
    int m_id, m_old;
};

// Status (as an entry returns it) and the text of what fn raised.
std::pair<int, std::string> failure(const std::function<void()>& fn) {
    sdk_test::ScopedSdkLogLevel quiet(5);
    int old = engine::set_log_level(5);
    std::pair<int, std::string> ret{0, "<no error>"};
    try {
        fn();
    } catch (const SdkError& e) {
        ret = {e.status(), e.what()};
    } catch (const engine::EngineError& e) {
        ret = {VYN_STATUS_FAILED, e.what()};
    }
    engine::set_log_level(old);
    // Drops one trailing newline so that texts can be compared exactly.
    if (!ret.second.empty() && ret.second.back() == '\n') ret.second.pop_back();
    return ret;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

DeviceOption cpu_option(int dev = 0, int stream = 0) {
    // Value-initialised, so the fields not set below are zero and the CPU id pointer is null.
    DeviceOption o{};
    o.device_type = VYN_DEVICE_CPU;
    o.dev_id = dev;
    o.stream_id = stream;
    return o;
}

// A reader of one of the build's memory packs (its blob kept beside it).
struct Pack {
    // The reader works on this memory, so blob is declared first: it is filled before the reader
    // is built and destroyed after it.
    Bytes blob;
    std::unique_ptr<FileConfigReader> reader;
    explicit Pack(const std::string& name, const EncryptionKey* key = &default_model_key())
            : blob(read_file(test_pack_dir() + "/" + name)),
              reader(ConfigLoader::from_memory(blob.data(), blob.size(), key)) {}
    // Tests often write Pack(...).driver(), where the blob and the reader are gone at the end of
    // the statement. The returned driver has to work without them.
    std::unique_ptr<TestNetDriver> driver(const DeviceOption& device = cpu_option(),
                                          int slot = 0) {
        return std::make_unique<TestNetDriver>(*reader->model_stream(0),
                                               *reader->load_context(0, slot), device);
    }
};

engine::HostTensor conv_pool_input(size_t batch) {
    sdk_test::NpyArray x = sdk_test::read_npy(test_pack_dir() + "/graphs/conv_pool.input.npy");
    // One item is 2 * 8 * 8 = 128 floats, so batch 1 takes the first 128 values. The batch must
    // not exceed what the stored array holds.
    std::vector<float> data(x.data.begin(), x.data.begin() + long(batch * 2 * 8 * 8));
    return sdk_test::host_tensor({batch, 2, 8, 8}, data);
}

void expect_conv_pool(const engine::HostTensor& pred, size_t batch, const std::string& what) {
    SCOPED_TRACE(what);
    sdk_test::NpyArray want = sdk_test::read_npy(test_pack_dir() + "/conv_pool.expected.npy");
    // The number of dimensions is checked first because the lines below index the shape. A failed
    // ASSERT leaves this helper but not the calling test.
    ASSERT_EQ(4u, pred.shape().ndim);
    EXPECT_EQ(batch, pred.shape()[0]);
    EXPECT_EQ(3u, pred.shape()[1]);
    EXPECT_EQ(4u, pred.shape()[2]);
    EXPECT_EQ(4u, pred.shape()[3]);
    // An item gives 3 * 4 * 4 = 48 outputs. For batch 1 just the first 48 stored values are
    // compared, which works because the items do not influence one another.
    size_t n = batch * 3 * 4 * 4;
    ASSERT_EQ(n, pred.shape().total_nr_elems());
    const float* got = pred.ptr<float>();
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(want.data[i], got[i], 1e-5) << "at " << i;
}

TEST(NetworkTest, TestDriverComputesNumpysResult) {
    for (const char* key : {"default", "liveness", "kind2", "fallback"}) {
        std::unique_ptr<EncryptionKey> liveness = make_liveness_key();
        // The fallback pack is opened with no key, and the kind2 pack is handed the default key
        // yet must still compute the right result.
        const EncryptionKey* k = std::string(key) == "liveness" ? liveness.get()
                                 : std::string(key) == "fallback" ? nullptr
                                                                  : &default_model_key();
        Pack pack(std::string("conv_pool_") + key + ".mem", k);
        EXPECT_EQ("ctx/test", pack.reader->kind());
        EXPECT_EQ(7, read_value<int32_t>(*pack.reader->config_stream()));
        auto d = pack.driver();
        EXPECT_EQ("conv and pool", d->name());
        EXPECT_EQ("test/net", d->kind());
        EXPECT_EQ(2, d->color_spaces());
        EXPECT_EQ(kTail, d->tail());
        expect_conv_pool(d->predict(conv_pool_input(2)), 2, key);
    }
}

TEST(NetworkTest, GlobalOptionsOfTheLoad) {
    // With option 1 at 1 every load gets its own loader, so no block below can pick up weights or
    // settings from an earlier one.
    ScopedOption share(1, 1);
    {
        // defaults: the engine builds the graph, stored batch, level 0, no warm-up
        auto d = Pack("conv_pool_default.mem").driver();
        ASSERT_TRUE(d->network().graph);
        EXPECT_TRUE(d->network().graph->options().var_sanity_check_first_run);
        EXPECT_EQ(0, d->network().graph->options().comp_node_seq_record_level);
        // No dimensions means that nothing has run yet. The warm-up block further down relies on
        // this difference.
        EXPECT_EQ(0u, d->pred().shape().ndim);
        EXPECT_EQ(2u, d->network().tensor_map.at("data")->shape()[0]);
    }
    {
        ScopedOption skip(2, 1);
        auto d = Pack("conv_pool_default.mem").driver();
        EXPECT_FALSE(d->network().graph->options().var_sanity_check_first_run);
    }
    {
        // one warm-up run on (1, 2, 8, 8) zeros: the output is there at once
        ScopedOption warm(4, 1);
        auto d = Pack("conv_pool_default.mem").driver();
        ASSERT_EQ(4u, d->pred().shape().ndim);
        EXPECT_EQ(1u, d->pred().shape()[0]);
        for (size_t i = 0; i < d->pred().shape().total_nr_elems(); ++i)
            ASSERT_EQ(0.f, d->pred().ptr<float>()[i]);
    }
    {
        // the SDK's graph: constant shapes, batch 1, level 7's value (0)
        ScopedOption sdk_graph(6, 1);
        // The stored batch is 2, as the first block shows, so a 1 here can come just from the
        // rebuilt graph. Inputs must then have batch 1 as well.
        auto d = Pack("conv_pool_default.mem").driver();
        EXPECT_EQ(1u, d->network().tensor_map.at("data")->shape()[0]);
        EXPECT_EQ(0, d->network().graph->options().comp_node_seq_record_level);
        EXPECT_FALSE(d->network().graph->options().var_sanity_check_first_run);
        expect_conv_pool(d->predict(conv_pool_input(1)), 1, "sdk graph");
    }
    {
        // level 2: the graph goes after the compile, later runs replay
        ScopedOption sdk_graph(6, 1), level(7, 2);
        auto d = Pack("conv_pool_default.mem").driver();
        // With the graph gone, its output vars must go too, hence the empty outputs_by_name. The
        // driver runs on what was compiled before.
        EXPECT_FALSE(d->network().graph);
        EXPECT_TRUE(d->network().outputs_by_name.empty());
        expect_conv_pool(d->predict(conv_pool_input(1)), 1, "recorded");
        // A zero input between two equal ones proves that a replay reads the new input: a run that
        // merely repeated its last output would fail at one of the two checks.
        engine::HostTensor zeros = conv_pool_input(1);
        std::memset(zeros.raw_ptr(), 0, zeros.layout().span().dist_byte());
        EXPECT_EQ(0.f, d->predict(zeros).ptr<float>()[5]);
        expect_conv_pool(d->predict(conv_pool_input(1)), 1, "replayed");
    }
}

// Option 6 applies to drivers that run one face at a time only.
TEST(NetworkTest, SdkGraphNeedsSingleFaceMode) {
    ScopedOption sdk_graph(6, 1);
    for (uint64_t single : {0, 1}) {
        // A fresh pack per round, because loading moves the model stream forward.
        Pack pack("conv_pool_default.mem");
        InputStream& s = *pack.reader->model_stream(0);
        // Steps over what a driver reads ahead of the network section: the kind, the description
        // and four 32-bit settings. load_network expects the stream right behind them.
        read_string(s);
        read_string(s);
        s.read(nullptr, 16);
        Network network;
        LoadContext ctx;
        NetworkLoadArgs args;
        args.network = &network;
        args.loader = ctx.get(0);
        args.config = ctx.make_load_config(cpu_option());
        args.single_face_mode = single;
        load_network(s, args);
        // The stored batch of 2 survives when single-face mode is off, even though option 6 is
        // set.
        EXPECT_EQ(single ? 1u : 2u, network.tensor_map.at("data")->shape()[0]) << single;
        // load_network leaves no graph in the configuration in either mode, while const_var_shape
        // stays set after a single-face load.
        EXPECT_FALSE(args.config.target_graph) << single;
        EXPECT_EQ(single ? 1 : 0, args.config.const_var_shape) << single;
        EXPECT_EQ(kTail, read_value<int32_t>(s)) << single;
    }
}

TEST(NetworkTest, QuantizedValuesGoThroughTheSdkReader) {
    auto d = Pack("quantized_default.mem").driver();
    // The input is zero, so the output shows the decoded values. They equal those of the method 1
    // case below, for example 255 * 0.5 - 1 = 126.5.
    const engine::HostTensor& pred = d->predict(sdk_test::host_tensor({1, 4}, {0, 0, 0, 0}));
    ASSERT_EQ(4u, pred.shape().total_nr_elems());
    EXPECT_EQ((std::vector<float>{-1.f, -0.5f, 0.f, 126.5f}),
              std::vector<float>(pred.ptr<float>(), pred.ptr<float>() + 4));
}

// The reader over hand-made value records.
TEST(NetworkTest, QuantizedReaderMethods) {
    // Methods 1 and 2 store a method byte, a float scale, a float offset and then the codes, one
    // byte or two little-endian bytes per element. Value = code * scale + offset: under method 2
    // the bytes 0, 1 are code 256, which gives 256 * 2 + 1 = 513. Method 0 has plain floats right
    // after the method byte.
    struct Case {
        const char* what;
        Bytes bytes;
        dnn::DType dtype;
        std::vector<float> want;
        std::string error;
    };
    auto f32 = [](float v) {
        Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
            {"method 1", cat({{1}, f32(0.5f), f32(-1.f), {0, 1, 2, 255}}), dnn::dtype::Float32(),
             {-1.f, -0.5f, 0.f, 126.5f}, ""},
            {"method 2", cat({{2}, f32(2.f), f32(1.f), {0, 0, 1, 0, 0, 1, 0xff, 0xff}}),
             dnn::dtype::Float32(), {1.f, 3.f, 513.f, 131071.f}, ""},
            {"method 0", cat({{0}, f32(1.5f), f32(2.f), f32(-3.f), f32(4.f)}),
             dnn::dtype::Float32(), {1.5f, 2.f, -3.f, 4.f}, ""},
            {"method 3", cat({{3}, f32(1.f), f32(0.f), {0, 0, 0, 0}}), dnn::dtype::Float32(), {},
             "Unexpected compression method"},
            {"codes for a byte tensor", cat({{1}, f32(1.f), f32(0.f), {0, 0, 0, 0}}),
             dnn::dtype::Uint8(), {}, "only Float32 values are compressed"},
            // the engine's memory file refuses the short read
            {"short codes", cat({{1}, f32(1.f), f32(0.f), {0, 0, 0}}), dnn::dtype::Float32(), {},
             "m_offset + size <= m_size"},
    };
    for (const Case& c : cases) {
        engine::serialization::InputFileMemory file(c.bytes.data(), c.bytes.size());
        // -7 is not among the expected values, so an element left unwritten would show.
        std::vector<float> out(4, -7.f);
        dnn::TensorLayout layout({4}, c.dtype);
        auto f = failure([&] { load_quantized_tensor_value(out.data(), layout, file); });
        if (c.error.empty()) {
            EXPECT_EQ(0, f.first) << c.what << ": " << f.second;
            EXPECT_EQ(c.want, out) << c.what;
            // The whole record must be consumed, 13 bytes in the method 1 case, because a
            // following record would start there.
            EXPECT_EQ(c.bytes.size(), file.tell()) << c.what;
        } else {
            EXPECT_NE(0, f.first) << c.what;
            EXPECT_TRUE(contains(f.second, c.error)) << c.what << ": " << f.second;
        }
        // without a destination the value is skipped
        engine::serialization::InputFileMemory skip(c.bytes.data(), c.bytes.size());
        if (c.error.empty()) {
            // A skip has to advance as far as a real load, or whatever follows would be read from
            // the wrong offset.
            load_quantized_tensor_value(nullptr, layout, skip);
            EXPECT_EQ(c.bytes.size(), skip.tell()) << c.what;
        }
    }
}

TEST(NetworkTest, ConvBiasLoadsAndFailsAtItsFirstRun) {
    // Loading stands outside failure(), so an error at this point fails the test. The refusal must
    // come from predict.
    auto d = Pack("conv_bias_default.mem").driver();
    auto f = failure([&] { d->predict(sdk_test::host_tensor({1, 2, 5, 5}, std::vector<float>(50))); });
    EXPECT_EQ(VYN_STATUS_FAILED, f.first);
    EXPECT_TRUE(contains(f.second, "algorithm selection of ConvBias is not built in this system"))
            << f.second;
}

TEST(NetworkTest, InPlaceOptionReadsTheGraphFromThePack) {
    // Declared before the packs, because the option takes effect when a pack's streams are opened.
    ScopedOption in_place(5, 1);
    for (const char* name : {"conv_pool_default.mem", "conv_pool_kind2.mem"}) {
        Pack pack(name);
        InputStream& s = *pack.reader->model_stream(0);
        const void* p = nullptr;
        size_t left = 0;
        // Deciphering in place leaves plain bytes in the blob, so even an enciphered model can
        // offer its memory to the graph loader.
        ASSERT_TRUE(s.get_memory(p, left)) << name;
        auto d = pack.driver();
        // the position was moved past the graph: the tail read back
        EXPECT_EQ(kTail, d->tail()) << name;
        expect_conv_pool(d->predict(conv_pool_input(2)), 2, name);
    }
    // file streams are not memory-backed: the adaptor reads them
    auto reader = ConfigLoader::from_file(test_pack_dir() + "/conv_pool_default/pack.cfg",
                                          &default_model_key());
    const void* p = nullptr;
    size_t left = 0;
    // Option 5 is still on here, yet a file stream has no memory to offer, and loading must fall
    // back to ordinary reads.
    EXPECT_FALSE(reader->model_stream(0)->get_memory(p, left));
    TestNetDriver d(*reader->model_stream(0), *reader->load_context(0, 0), cpu_option());
    EXPECT_EQ(kTail, d.tail());
    expect_conv_pool(d.predict(conv_pool_input(2)), 2, "file pack");
}

// A shared loader outlives the contexts and the pack it first loaded from:
// later contexts of another copy of the pack compute with its weights.
TEST(NetworkTest, SharedWeightsDoNotStayInThePackOfTheFirstLoad) {
    ScopedOption in_place(5, 1), share(1, 0);
    // Contexts take option 1 at their creation, so older ones are dropped first. The pack's
    // context is then made anew with a shared loader.
    clear_load_contexts();
    {
        Pack first("conv_pool_default.mem");
        expect_conv_pool(first.driver()->predict(conv_pool_input(2)), 2, "first pack");
        // released, and the client reuses the pack's memory
        std::fill(first.blob.begin(), first.blob.end(), 0xFF);
    }
    Pack second("conv_pool_default.mem");
    // This load goes through the loader that the first pack filled. Weights still pointing into
    // the overwritten blob would be read as 0xFF bytes and give wrong numbers.
    expect_conv_pool(second.driver()->predict(conv_pool_input(2)), 2, "second pack");
    // Drops the sharing context before the guards put the options back, so later tests do not meet
    // it.
    clear_load_contexts();
}

TEST(NetworkTest, AdaptorIsSizedByTheBytesLeftAndCannotRewind) {
    const uint8_t data[] = {1, 2, 3, 4, 5, 6};
    MemoryInputStream s(data, sizeof(data));
    // Moves the stream before the adaptor is made: its size and tell() count from this point, so 6
    // bytes become 4.
    s.read(nullptr, 2);
    VYNInputAdaptor a(s);
    EXPECT_EQ(4u, a.total_size());
    EXPECT_EQ(4u, engine::serialization::bytes_left(a).val());
    uint8_t b[4];
    a.read(b, 1);
    a.skip(2);
    EXPECT_EQ(3u, a.tell());
    // Three of the four bytes are used, so a read of two passes the end and the stream's own error
    // comes through the adaptor unchanged.
    EXPECT_EQ(failure([&] { a.read(b, 2); }), std::make_pair(6, kEof));
    EXPECT_EQ(failure([&] { a.rewind(); }),
              std::make_pair(1, std::string("VYNInputAdaptor does not support rewind")));
}

// The plaintext stream of conv_pool, cut at every length, through the
// test driver: the header fields, the network section and the tail.
TEST(NetworkTest, TruncatedModelStreams) {
    const Bytes model = read_file(test_pack_dir() + "/conv_pool.model");
    // A string takes one length byte plus its text: "test/net" needs 1 + 8 and "conv and pool" 1 +
    // 13. With 16 bytes of settings the network section starts at 39.
    const size_t network = 9 + 14 + 16;  // kind, description, four i32 settings
    size_t loader_failures = 0, value_refusals = 0;
    // Stops one short of the full size, since the complete stream is the one length that loads.
    for (size_t n = 0; n < model.size(); ++n) {
        auto f = failure([&] {
            MemoryInputStream s(model.data(), n);
            LoadContext ctx;
            TestNetDriver d(s, ctx, cpu_option());
        });
        ASSERT_NE(0, f.first) << n;
        // A cut below 43 bytes falls in the header or the first 4 bytes of the network section.
        // One in the last 4 bytes hits the tail after a complete graph. Both end in a plain stream
        // read and so give the EOF error.
        if (n < network + 4 || n >= model.size() - 4) {
            ASSERT_EQ(std::make_pair(6, kEof), f) << n;
        } else if (f.first == VYN_STATUS_FAILED) {
            // Inside the graph the engine's loader may notice the damage first and report it in
            // its own words. The other cuts there must still give the EOF error.
            ++loader_failures;
            // the filter's value: refused before its storage is taken
            value_refusals += contains(f.second, "tensor value of 216 bytes exceeds the");
            // the adaptor's size bounds what the graph may ask for
            ASSERT_TRUE(contains(f.second, "bytes left") || contains(f.second, "exceeds") ||
                        contains(f.second, "corrupted") || contains(f.second, "magic"))
                    << n << ": " << f.second;
        } else {
            ASSERT_EQ(std::make_pair(6, kEof), f) << n;
        }
    }
    // Guards the loop itself: without these counts it would also pass if no cut ever reached the
    // engine's loader or the filter's value.
    EXPECT_GT(loader_failures, 0u);
    EXPECT_GT(value_refusals, 0u);
}

TEST(NetworkTest, DriverChecksTheKindAndSetsTheEngineLogLevel) {
    Bytes model = read_file(test_pack_dir() + "/conv_pool.model");
    // Byte 0 holds the string's length, so the slash, fifth character of the text, is byte 5.
    model[5] = 'X';  // "test/net" -> "testXnet"
    MemoryInputStream s(model.data(), model.size());
    LoadContext ctx;
    EXPECT_EQ(failure([&] { TestNetDriver(s, ctx, cpu_option()); }),
              std::make_pair(5, std::string("TestNetDriver meets a model that requires testXnet")));
    // Starts from a level other than the expected 2, so the check fails unless making the driver
    // really sets it.
    int old = engine::set_log_level(4);
    Pack("conv_pool_default.mem").driver();
    EXPECT_EQ(2, engine::get_log_level());
    engine::set_log_level(old);
}

// The driver binds "pred"; a graph whose output has another name gives it an
// empty var, which the compile refuses.
TEST(NetworkTest, AnOutputTheGraphLacksFailsTheCompile) {
    Bytes model = read_file(test_pack_dir() + "/conv_pool.model");
    const std::string pred = "pred";
    auto at = std::search(model.begin(), model.end(), pred.begin(), pred.end());
    ASSERT_NE(model.end(), at);
    // "pred" becomes "prex". The length stays the same, so the sizes and offsets in the stream
    // still hold and the load gets as far as the compile.
    at[3] = 'x';
    MemoryInputStream s(model.data(), model.size());
    LoadContext ctx;
    auto f = failure([&] { TestNetDriver(s, ctx, cpu_option()); });
    EXPECT_EQ(VYN_STATUS_FAILED, f.first);
    EXPECT_TRUE(contains(f.second, "item.first")) << f.second;
}

// Another word1 (method 1) or another key (method 0) passes the reader and
// deciphers to garbage: the driver fails, never with status 0.
TEST(NetworkTest, WrongKeysFailLaterNeverSilently) {
    uint8_t word1[16];
    std::memcpy(word1, pack_format::kDefaultModelKey, 16);
    // Byte 12 lies in word1 (bytes 8 to 15). The checksum starts from word0, which is unchanged,
    // so it still matches while the key stream is a different one.
    word1[12] ^= 0x40;
    EncryptionKey other_word1(1, word1);
    EncryptionKey other_fallback(0, pack_format::kLivenessKey);
    struct Case {
        const char* pack;
        const EncryptionKey* key;
    } cases[] = {{"conv_pool_default.mem", &other_word1},
                 {"conv_pool_fallback.mem", &other_fallback}};
    for (const Case& c : cases) {
        Bytes blob = read_file(test_pack_dir() + "/" + c.pack);
        // Outside failure() on purpose: opening with the wrong key must succeed, and the error has
        // to come from making the driver.
        auto reader = ConfigLoader::from_memory(blob.data(), blob.size(), c.key);
        auto f = failure([&] {
            TestNetDriver(*reader->model_stream(0), *reader->load_context(0, 0), cpu_option());
        });
        EXPECT_NE(0, f.first) << c.pack << ": " << f.second;
    }
}

TEST(LoadContextTest, LoaderSharingFollowsOption1AtCreation) {
    ScopedOption share(1, 1);
    LoadContext per_load;
    // With option 1 at 1 a context hands out a new loader per call. Nothing is shared, so there is
    // no mutex either.
    EXPECT_NE(per_load.get(0), per_load.get(0));
    EXPECT_EQ(nullptr, per_load.load_mutex(0));
    set_global_option(1, 0);
    LoadContext shared;
    EXPECT_EQ(shared.get(0), shared.get(0));
    EXPECT_NE(shared.get(0), shared.get(1));
    // Index -1 asks for a private loader even in a sharing context, and so has no mutex. Lower
    // indices are refused.
    EXPECT_NE(shared.get(-1), shared.get(-1));
    EXPECT_NE(nullptr, shared.load_mutex(0));
    EXPECT_EQ(nullptr, shared.load_mutex(-1));
    EXPECT_EQ(failure([&] { shared.get(-2); }),
              std::make_pair(1, std::string("LoadContext index < -1")));
    // the option later changes nothing
    set_global_option(1, 1);
    // The sharing mode was fixed when each context was made: shared keeps returning one loader per
    // index, and per_load still accepts an index such as -5, which shared would refuse.
    EXPECT_EQ(shared.get(3), shared.get(3));
    EXPECT_NE(per_load.get(-5), nullptr);
}

TEST(LoadContextTest, DriversSharingALoaderShareWeights) {
    ScopedOption share(1, 0);
    clear_load_contexts();
    Pack a("conv_pool_default.mem");
    auto reader = ConfigLoader::from_file(test_pack_dir() + "/conv_pool_default/pack.cfg",
                                          &default_model_key());
    LoadContext* ctx = a.reader->load_context(0, 0);
    // The same model read from memory and from files must lead to one load context, or the two
    // drivers could not share a loader.
    ASSERT_EQ(ctx, reader->load_context(0, 0));
    auto first = a.driver();
    TestNetDriver second(*reader->model_stream(0), *ctx, cpu_option());
    // Still one slot after two loads: the second driver took over the first one's weights instead
    // of adding its own.
    EXPECT_EQ(1u, ctx->get(0)->shared_tensor_slots().size());
    expect_conv_pool(first->predict(conv_pool_input(2)), 2, "first");
    expect_conv_pool(second.predict(conv_pool_input(2)), 2, "second");
    clear_load_contexts();
}

// Returns where the option sends a model's locator. The remap changes its argument in place, so l
// is taken by value.
Locator mapped(const DeviceOption& o, Locator l = {DeviceType::CPU, 0, 0}) {
    LoadContext ctx;
    auto config = ctx.make_load_config(o);
    config.comp_node_remap(l);
    return l;
}

TEST(LoadContextTest, DeviceTable) {
    // A dev_id from 0 up replaces the model's device number. Small negative ones shift it: -3 on
    // device 4 gives 4 + 3 = 7. -1024 is passed on as it is, even for device 5. The stream comes
    // from the option in every row, and for MULTITHREAD that field carries the worker count.
    struct Case {
        DeviceOption option;
        Locator model, want;
    } cases[] = {
            {cpu_option(3, 7), {DeviceType::CPU, 0, 0}, {DeviceType::CPU, 3, 7}},
            {cpu_option(3, 7), {DeviceType::CUDA, 2, 1}, {DeviceType::CPU, 3, 7}},
            {cpu_option(-1, 0), {DeviceType::CPU, 0, 0}, {DeviceType::CPU, 1, 0}},
            {cpu_option(-3, 2), {DeviceType::CPU, 4, 0}, {DeviceType::CPU, 7, 2}},
            {cpu_option(-1024, 0), {DeviceType::CPU, 5, 0}, {DeviceType::CPU, -1024, 0}},
            {{VYN_DEVICE_CUDA, 1, 2, 0, nullptr}, {DeviceType::CPU, 0, 0}, {DeviceType::CUDA, 1, 2}},
            {{VYN_DEVICE_OPENCL, 0, 1, 0, nullptr}, {DeviceType::CPU, 0, 0},
             {DeviceType::OPENCL, 0, 1}},
            {{VYN_DEVICE_HEXAGON, 0, 0, 0, nullptr}, {DeviceType::CPU, 3, 3},
             {DeviceType::HEXAGON, 0, 0}},
            {{VYN_DEVICE_MULTITHREAD, 2, 4, 0, nullptr}, {DeviceType::CPU, 0, 0},
             {DeviceType::MULTITHREAD, 2, 4}},
    };
    for (const Case& c : cases) {
        Locator got = mapped(c.option, c.model);
        EXPECT_EQ(c.want.to_string(), got.to_string())
                << c.option.device_type << " " << c.option.dev_id << " " << c.option.stream_id;
    }
    for (int type : {-1, 5, 100}) {
        DeviceOption o = cpu_option();
        o.device_type = type;
        EXPECT_EQ(failure([&] { LoadContext().make_load_config(o); }),
                  std::make_pair(1, std::string("Unsupported dev type")));
    }
    // Zero, a negative count and one above the limit are refused when the configuration is made,
    // with status 10 instead of the 1 of an unknown type.
    for (int workers : {0, -1, kMaxMultithreadWorkers + 1}) {
        DeviceOption o{VYN_DEVICE_MULTITHREAD, 0, workers, 0, nullptr};
        EXPECT_EQ(10, failure([&] { LoadContext().make_load_config(o); }).first) << workers;
    }
    // Shifting by INT32_MIN + 1 means adding INT32_MAX. On device 5 the sum does not fit in 32
    // bits and must be refused with status 1 instead of wrapping.
    DeviceOption shift = cpu_option(INT32_MIN + 1, 0);
    EXPECT_EQ(1, failure([&] { mapped(shift, {DeviceType::CPU, 5, 0}); }).first);
}

TEST(LoadContextTest, GraphsLandOnTheOptionsDevice) {
    auto d = Pack("conv_pool_default.mem").driver(cpu_option(3, 7));
    // The comp node is read back from the loaded tensor, which shows that the remap reached the
    // graph and not just the configuration.
    CompNode cn = d->network().tensor_map.at("data")->comp_node();
    EXPECT_EQ(3, cn.locator_logical().device);
    EXPECT_EQ(7, cn.locator_logical().stream);
    expect_conv_pool(d->predict(conv_pool_input(2)), 2, "cpu3:7");
    // no OpenCL backend in this build: the engine refuses the comp node
    DeviceOption cl{VYN_DEVICE_OPENCL, 0, 0, 0, nullptr};
    auto f = failure([&] { Pack("conv_pool_default.mem").driver(cl); });
    EXPECT_EQ(VYN_STATUS_FAILED, f.first) << f.second;
}

TEST(LoadContextTest, CompNodeFromLocatorText) {
    CompNode cn = load_comp_node_from_locator("cpux");
    ASSERT_TRUE(cn.valid());
    EXPECT_EQ(DeviceType::CPU, cn.device_type());
    // Loading the same text again must give the same comp node, not a second one.
    EXPECT_EQ(cn, load_comp_node_from_locator("cpux"));
}

// A process may be limited to some of the machine's CPUs, and pinning to one outside that set
// would fail. A failed query counts as not available.
bool cpus_available(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    for (int c : cpus)
        if (!CPU_ISSET(c, &set)) return false;
    return true;
}

// CPU numbers in ascending order, or an empty list when the query fails. Pid 0 means the calling
// thread, so this has to run on the thread under test.
std::vector<int> affinity_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

TEST(LoadContextTest, PinCurrentThread) {
    if (!cpus_available({4, 5, 6, 7})) GTEST_SKIP() << "CPUs 4 to 7 are not ours";
    std::vector<int> got;
    // Pins a short-lived thread so that the test's own thread keeps its affinity. The join makes
    // got readable afterwards.
    std::thread([&] {
        // Bit n of the mask stands for CPU n, so 0xF0 selects CPUs 4 to 7.
        pin_current_thread(0xF0);
        got = affinity_of_this_thread();
    }).join();
    EXPECT_EQ((std::vector<int>{4, 5, 6, 7}), got);
    testing::internal::CaptureStdout();
    // An empty mask names no CPU, so the system call fails with EINVAL (22). The function prints
    // this to stdout and does not throw; an exception leaving the thread would end the process.
    std::thread([] { pin_current_thread(0); }).join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("failed to setaffinity: mask=0x0 err: " + std::string(std::strerror(EINVAL)) +
                      " (22)\n",
              out);
}

}  // namespace
