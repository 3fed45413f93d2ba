// The maker frame of the classifier families (beauty, diffusor, QR code,
// scene segmentation), their kind checks and exported records.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sdk/device_option.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using family_test::counters;
using family_test::file_pack;
using family_test::memory_pack;

using FileMaker = int (*)(const char*, const DeviceOption*, void**);
using MemoryMaker = int (*)(const void*, const DeviceOption*, void**);

// One row for each classifier family, so that the tests below run the same checks on all four. A
// new family joins most of them by a row in the list.
struct Family {
    const char* name;
    FileMaker from_file;
    MemoryMaker from_memory;
    const char* pack;        // a pack it reads
    const char* class_name;  // in the model-count line
    int color_spaces;
    // What VYN_describe must return for the family; it may be empty.
    const char* description;
};

// Built once and returned by reference, so the rows and their name pointers stay the same through
// the whole run.
const std::vector<Family>& families() {
    static const std::vector<Family> list = {
            {"beauty", VYN_make_beauty_context_from_file, VYN_make_beauty_context_from_memory,
             "beauty_bgr", "BeautyContext", 2, "ctx/analysis"},
            {"diffusor", VYN_make_diffusor_context_from_file, VYN_make_diffusor_context_from_memory,
             "diffusor_echo", "DiffusorContext", 2, ""},
            {"qrcode", VYN_make_qrcode_context_from_file, VYN_make_qrcode_context_from_memory,
             "qr_echo", "QRCodeDetectContext", 2, ""},
            {"scene_segment", VYN_make_scene_segment_context_from_file,
             VYN_make_scene_segment_context_from_memory, "seg_echo", "SceneSegmentationContext", 2,
             ""},
    };
    return list;
}

// A value no maker would hand out, put in *ctx before a call that must fail. Unlike null, it also
// catches a maker that clears the pointer on failure.
void* const kUntouched = reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A));

// Joins prefix and text, so the tests compare the line as a reader of the log sees it. An empty
// vector means that nothing was logged.
std::vector<std::string> error_texts(const std::function<void()>& fn) {
    std::vector<std::string> out;
    for (const auto& l : sdk_test::sdk_lines_of(fn)) out.push_back(l.prefix + l.text);
    return out;
}

TEST(ClassifierMakerTest, NullArgumentsInOrder) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        // The rows' lambdas hold references to path and blob, so both must live until the last
        // call.
        std::string path = file_pack(f.pack);
        std::vector<uint8_t> blob = memory_pack(f.pack);
        struct Row {
            std::function<int()> call;
            const char* name;
        };
        // With two nulls the config is named before ctx. The device option is null in every row
        // and is never complained about, as null stands for the default device.
        std::vector<Row> rows = {
                {[&] { return f.from_file(nullptr, nullptr, nullptr); }, "config_path"},
                {[&] { return f.from_file(path.c_str(), nullptr, nullptr); }, "ctx"},
                {[&] { return f.from_memory(nullptr, nullptr, nullptr); }, "config_data"},
                {[&] { return f.from_memory(blob.data(), nullptr, nullptr); }, "ctx"},
        };
        for (const Row& r : rows) {
            int status = -1;
            // The whole list is compared, so a second logged line would fail as well.
            EXPECT_EQ(std::vector<std::string>{std::string("SDK[ERR] null pointer: ") + r.name},
                      error_texts([&] { status = r.call(); }));
            EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status);
            // above level 4 the status stays and the line goes
            sdk_test::ScopedSdkLogLevel quiet(5);
            // Calls the maker again, now with the log level raised, to show that the status does
            // not depend on the line being written.
            EXPECT_TRUE(error_texts([&] { status = r.call(); }).empty());
            EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status);
        }
    }
}

TEST(ClassifierMakerTest, BothMakersMakeTheContextWithTheDefaultKey) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        // Counters are taken as a start value and compared by difference, because earlier tests
        // may have left entries in the pools.
        family_test::Counters before = counters();
        std::vector<uint8_t> blob = memory_pack(f.pack);
        void* a = nullptr;
        void* b = nullptr;
        // The first context comes from the file and the second from memory; below, one is asked
        // for its description and the other for its colour spaces, so both must be usable.
        ASSERT_EQ(0, f.from_file(file_pack(f.pack).c_str(), nullptr, &a));
        ASSERT_EQ(0, f.from_memory(blob.data(), nullptr, &b));
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(before.live_contexts + 2, sdk::live_contexts());
        // Taken while both contexts still hold their devices, so that the rise after the releases
        // is what they gave back.
        size_t alive_free = sdk::device_pool().free_count();
        const char* text = nullptr;
        int spaces = 0;
        EXPECT_EQ(0, VYN_describe(a, &text));
        EXPECT_STREQ(f.description, text);
        EXPECT_EQ(0, VYN_get_color_spaces(b, &spaces));
        EXPECT_EQ(f.color_spaces, spaces);
        VYN_release(a);
        VYN_release(b);
        EXPECT_EQ(before.live_contexts, sdk::live_contexts());
        // a null option: the default CPU device, a pair from the pool each
        EXPECT_EQ(alive_free + 2, sdk::device_pool().free_count());
    }
}

TEST(ClassifierMakerTest, CallersDeviceOptionIsHeld) {
    // Pair (3, 5) is unlikely to be in use elsewhere, so the count of 1 below belongs to this
    // context, and it must fall to 0 on release.
    DeviceOption option{};
    option.device_type = VYN_DEVICE_CPU;
    option.dev_id = 3;
    option.stream_id = 5;
    std::vector<uint8_t> blob = memory_pack("diffusor_echo");
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_make_diffusor_context_from_memory(blob.data(), &option, &ctx));
    EXPECT_EQ(1, sdk::device_pool().use_count({3, 5}));
    VYN_release(ctx);
    EXPECT_EQ(0, sdk::device_pool().use_count({3, 5}));
    // ids above 1023 fail before a driver is made
    option.stream_id = 1024;
    // Taken after the first context is gone, so a failed maker that kept a device or a context
    // would change them.
    family_test::Counters before = counters();
    ctx = kUntouched;
    // 1024 is the first stream id over the limit. The status is not pinned, just that it is a
    // failure.
    EXPECT_NE(0, VYN_make_diffusor_context_from_memory(blob.data(), &option, &ctx));
    EXPECT_EQ(kUntouched, ctx);
    EXPECT_TRUE(before == counters());
}

// The text logged when a pack is read with another key than the one it was made with.
const char* const kOtherKeyLine =
        "SDK[ERR] The checksum of the file cannot be verified. The file may be encrypted in the "
        "wrong algorithm or different keys.";

// Every way a maker fails leaves no context, *ctx as it was and the
// counters as before.
TEST(ClassifierMakerTest, FailedMakersLeaveNothing) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        // The names of two variants of the family's pack: one refused for its number of models,
        // one made with the other key.
        std::string two = std::string(f.pack) + "_two";
        std::string other = std::string(f.pack) + "_liveness";
        std::vector<uint8_t> two_blob = memory_pack(two), other_blob = memory_pack(other);
        struct Row {
            std::function<int(void**)> call;
            int status;
            std::string line;  // the first logged
        };
        // For beauty this gives "SDK[ERR] Error[4] BeautyContext unexpected number of models: 2",
        // so the class name passed to the model count check is part of what is tested.
        std::string count_line = std::string("SDK[ERR] Error[4] ") + f.class_name +
                                 " unexpected number of models: 2";
        // Each failure has its own status, the same from file and from memory: 4 for the number of
        // models, 1 for the checksum, 9 for a file that cannot be opened.
        std::vector<Row> rows = {
                {[&](void** out) { return f.from_memory(two_blob.data(), nullptr, out); }, 4,
                 count_line},
                {[&](void** out) { return f.from_file(file_pack(two).c_str(), nullptr, out); }, 4,
                 count_line},
                // another key deciphers other bytes: the reader's check
                {[&](void** out) { return f.from_memory(other_blob.data(), nullptr, out); }, 1,
                 kOtherKeyLine},
                {[&](void** out) { return f.from_file(file_pack(other).c_str(), nullptr, out); }, 1,
                 kOtherKeyLine},
                {[&](void** out) { return f.from_file("/nonexistent/pack.cfg", nullptr, out); }, 9,
                 "SDK[ERR] Error[9] Cannot open /nonexistent/pack.cfg"},
        };
        for (const Row& r : rows) {
            family_test::Counters before = counters();
            void* ctx = kUntouched;
            int status = 0;
            std::vector<std::string> lines = error_texts([&] { status = r.call(&ctx); });
            EXPECT_EQ(r.status, status);
            ASSERT_FALSE(lines.empty());
            // Only the first line is fixed; lines logged after it may differ between the failures.
            EXPECT_EQ(r.line, lines[0]);
            EXPECT_EQ(kUntouched, ctx);
            EXPECT_TRUE(before == counters());
        }
    }
}

// Every maker given the other families' packs: streams laid out for another
// driver fail the construction orderly and leave the counters as they were,
// the load-context registry included.
TEST(ClassifierMakerTest, PacksOfOtherFamiliesFailOrderly) {
    {
        // the pool's first default pair comes back freed: take it once
        std::vector<uint8_t> blob = memory_pack("diffusor_echo");
        void* ctx = nullptr;
        // Without this, the first failing maker below could add a pair to the pool, and the
        // counters would differ for a reason that is no leak.
        ASSERT_EQ(0, VYN_make_diffusor_context_from_memory(blob.data(), nullptr, &ctx));
        VYN_release(ctx);
    }
    // no context lives: the packs' entries are made afresh by the makers below
    sdk::clear_load_contexts();
    for (const Family& maker : families())
        for (const Family& pack : families()) {
            // Both loops walk the same static list, so comparing the name pointers is enough to
            // skip a family's own pack. Four families leave 12 pairs.
            if (maker.name == pack.name) continue;
            SCOPED_TRACE(std::string(maker.name) + " on " + pack.pack);
            std::vector<uint8_t> blob = memory_pack(pack.pack);
            family_test::Counters before = counters();
            void* ctx = kUntouched;
            int status = 0;
            // The returned lines are dropped: which check refuses a foreign stream depends on the
            // pair, so neither text nor exact status is fixed.
            error_texts([&] { status = maker.from_memory(blob.data(), nullptr, &ctx); });
            EXPECT_NE(0, status);
            EXPECT_EQ(kUntouched, ctx);
            family_test::Counters after = counters();
            // Compared one by one and not as a whole, so that a failure tells which counter moved.
            EXPECT_EQ(before.live_contexts, after.live_contexts);
            EXPECT_EQ(before.free_device_pairs, after.free_device_pairs);
            EXPECT_EQ(before.load_contexts, after.load_contexts);
        }
}

// A load that failed half-way leaves nothing that spoils the next context
// of the same pack.
TEST(ClassifierMakerTest, FailedLoadLeavesThePackUsable) {
    std::vector<uint8_t> blob = memory_pack("beauty_bgr");
    family_test::OwnedImage img = family_test::make_image(8, 8, VYN_IMAGE_BGR);
    // The second round repeats the failing load after a good context has used the pack and been
    // released, so both orders are covered.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        void* ctx = kUntouched;
        // The diffusor maker is given the beauty pack, which it must refuse; error_texts keeps the
        // expected lines out of the output.
        error_texts([&] {
            EXPECT_NE(0, VYN_make_diffusor_context_from_memory(blob.data(), nullptr, &ctx));
        });
        ASSERT_EQ(0, VYN_make_beauty_context_from_memory(blob.data(), nullptr, &ctx));
        const BeautyResult* r = nullptr;
        // Making the context is not enough: a prediction shows that the network loaded after the
        // failure really runs.
        EXPECT_EQ(0, VYN_predict_beauty(ctx, img.image, &r));
        VYN_release(ctx);
    }
}

// A family's entries given a context of another family, or an image: one
// status, nothing called.
TEST(ClassifierMakerTest, ContextsOfAnotherKindAreRefused) {
    std::vector<uint8_t> beauty_blob = memory_pack("beauty_bgr");
    std::vector<uint8_t> diffusor_blob = memory_pack("diffusor_echo");
    void* beauty = nullptr;
    void* diffusor = nullptr;
    ASSERT_EQ(0, VYN_make_beauty_context_from_memory(beauty_blob.data(), nullptr, &beauty));
    ASSERT_EQ(0, VYN_make_diffusor_context_from_memory(diffusor_blob.data(), nullptr, &diffusor));
    family_test::OwnedImage img = family_test::make_image(8, 8, VYN_IMAGE_BGR);
    // As a void pointer the image can be passed where a context belongs, which the compiler would
    // accept from a caller too.
    void* image = img.image;
    Image* images[] = {img.image};
    const BeautyResult* beauty_result = nullptr;
    ResultList list{};
    float qr[5] = {};
    SceneSegmentResult seg{};
    const char* text = nullptr;
    int spaces = 0;
    // Beauty's entry is given the two foreign handles here. The next loop gives the other three
    // entries the beauty context in place of the diffusor, which would be the right kind for one
    // of them.
    for (void* wrong : {diffusor, image})
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_beauty(wrong, img.image, &beauty_result));
    for (void* wrong : {beauty, image}) {
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_diffusor(wrong, images, 1, &list));
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_detect_qrcode(wrong, img.image, qr));
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_scene_segment(wrong, img.image, &seg));
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_beauty_model_warmup(diffusor, 4, 4));
    }
    // Entries that take a context of any family must still refuse an image.
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_describe(image, &text));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_get_color_spaces(image, &spaces));
    EXPECT_EQ(nullptr, beauty_result);
    EXPECT_EQ(nullptr, list.items);
    VYN_release(beauty);
    VYN_release(diffusor);
}

// Each family's key deciphers its packs to the plain stream; with the other
// key the deciphering stream's checksum refuses the model.
TEST(ClassifierMakerTest, FamilyKeysDecipherTheirPacks) {
    std::vector<uint8_t> graph =
            sdk_test::read_file(sdk_test::analysis_pack_dir() + "/graphs/echo_prob_f32.graph");
    // The plain stream is four zero bytes and the graph, the same layout the packs were built
    // from; the deciphered bytes must equal it in full.
    std::vector<uint8_t> plain(4, 0);
    plain.insert(plain.end(), graph.begin(), graph.end());
    // Copies the bytes out, because the reader passed in is a temporary that is gone once the
    // statement ends.
    auto stream_of = [](sdk::FileConfigReader& reader) {
        sdk::InputStream* s = reader.model_stream(0);
        std::vector<uint8_t> bytes(s->size());
        s->read(bytes.data(), bytes.size());
        return bytes;
    };
    std::vector<uint8_t> with_default = memory_pack("diffusor_echo");
    std::vector<uint8_t> with_liveness = memory_pack("diffusor_echo_liveness");
    // The same plain stream must come from both packs, so the key changes the stored bytes but not
    // what a driver reads.
    EXPECT_EQ(plain, stream_of(*sdk::DefaultKeyPack::open_memory(with_default.data())));
    EXPECT_EQ(plain, stream_of(*sdk::LivenessKeyPack::open_memory(with_liveness.data())));
    EXPECT_EQ(plain,
              stream_of(*sdk::LivenessKeyPack::open_file(file_pack("diffusor_echo_liveness"))));
    // Opening and reading are in one expression, so the test does not fix which of the two throws.
    EXPECT_THROW(stream_of(*sdk::LivenessKeyPack::open_memory(with_default.data())), sdk::SdkError);
}

// Callers compile these records into their own code, so a moved field or changed size would make
// them read wrong memory. The numbers are for 8-byte pointers and sizes: BeautyResult is one
// pointer and three sizes, 4 * 8 = 32, and SceneSegmentResult two sizes and a pointer, 3 * 8 = 24.
TEST(ClassifierMakerTest, ExportedRecords) {
    EXPECT_EQ(32u, sizeof(BeautyResult));
    EXPECT_EQ(0u, offsetof(BeautyResult, data));
    EXPECT_EQ(8u, offsetof(BeautyResult, dim1));
    EXPECT_EQ(16u, offsetof(BeautyResult, dim2));
    EXPECT_EQ(24u, offsetof(BeautyResult, dim3));
    EXPECT_EQ(24u, sizeof(SceneSegmentResult));
    EXPECT_EQ(0u, offsetof(SceneSegmentResult, height));
    EXPECT_EQ(8u, offsetof(SceneSegmentResult, width));
    EXPECT_EQ(16u, offsetof(SceneSegmentResult, mask));
}

}  // namespace
