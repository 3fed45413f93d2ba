// The pack reader against packs of the independent writer (the build's test
// packs), and malformed packs made from them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/context_maker.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "sdk/model/load_context.h"
#include "sdk/model/pack_format.h"
#include "sdk/model/pack_reader.h"
#include "sdk/options.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"

namespace {

using namespace sdk;
using sdk_test::read_file;
using sdk_test::test_pack_dir;
using sdk_test::write_file;
using Bytes = std::vector<uint8_t>;

// Tests pair this text with error number 6 to recognise a read that runs past the end of a
// configuration, a region or a blob.
const std::string kEof = "Reaches EOF unexpectedly. The file is broken.";
// The position in this array is also the model index in the round-trip packs, and the size names
// the file with the expected plaintext, so entries must stay in the order the packs were written
// in. The values sit on and just beside 8, 80, 1024 and 16384, and the last one, 1048579, is a
// large size that is no multiple of 8.
const size_t kSizes[] = {0, 1, 7, 8, 9, 80, 81, 88, 1023, 1024, 1025, 16383, 16384, 16385,
                         (1u << 20) + 3};
constexpr size_t kNrSizes = sizeof(kSizes) / sizeof(kSizes[0]);

// Error number (0 for the bare texts, -1 for none) and text of what fn raised.
std::pair<int, std::string> failure(const std::function<void()>& fn) {
    // The errors raised in here are expected, so the log is kept quiet until the function returns.
    sdk_test::ScopedSdkLogLevel quiet(5);
    try {
        fn();
    } catch (const SdkError& e) {
        return {e.number(), e.what()};
    }
    // Returning a pair that matches no expected error makes a test fail when fn succeeds by
    // mistake. Exceptions other than SdkError are not caught here and reach the test framework.
    return {-1, "<no error>"};
}

// What an exported entry would return for fn.
int status_of(const std::function<void()>& fn) {
    // Unlike failure(), this lets run_entry turn the exception into a return value, so the number
    // is seen as a caller of the exported functions would see it. The 0 is returned only when fn
    // finishes.
    sdk_test::ScopedSdkLogLevel quiet(5);
    return run_entry([&] {
        fn();
        return 0;
    });
}

std::string rt(const std::string& name) { return test_pack_dir() + "/round_trip/" + name; }

// The name serves twice: as the folder of the file pack and as the stem of the .mem blob under
// round_trip.
struct KeyCase {
    const char* name;
    std::function<std::unique_ptr<EncryptionKey>()> make;  // null: no key
};

const KeyCase kKeys[] = {
        {"default",
         [] { return std::make_unique<EncryptionKey>(1, pack_format::kDefaultModelKey); }},
        {"fallback", nullptr},
        {"liveness", make_liveness_key},
        // kind 2 uses its own key whatever the maker passes
        {"kind2", [] { return std::make_unique<EncryptionKey>(1, pack_format::kDefaultModelKey); }},
};

// Asks for size() bytes from the current position, so the stream has to stand at its start. From a
// later position the read would run past the end and raise the EOF error.
Bytes read_all(InputStream& s) {
    Bytes out(static_cast<size_t>(s.size()));
    s.read(out.data(), out.size());
    return out;
}

// Compares one opened reader with the known round-trip contents. It reads the settings from the
// configuration stream and leaves the streams at their ends, so each call needs a freshly opened
// reader. A failed ASSERT leaves only this function, and the calling test goes on.
void expect_round_trip(FileConfigReader& reader, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ("ctx/round_trip", reader.kind());
    // The two settings lie one after the other in the same stream, so the integer has to be read
    // before the float.
    EXPECT_EQ(42u, read_value<uint32_t>(*reader.config_stream()));
    EXPECT_EQ(0.5f, read_value<float>(*reader.config_stream()));
    ASSERT_EQ(kNrSizes, reader.model_count());
    for (size_t i = 0; i < kNrSizes; ++i) {
        Bytes plain = read_file(rt("plain/" + std::to_string(kSizes[i]) + ".bin"));
        InputStream& s = *reader.model_stream(static_cast<int>(i));
        ASSERT_EQ(plain.size(), s.size()) << kSizes[i];
        // Each model is read in two parts, so that a position inside the data is tested as well as
        // the start. For size 9 the split is 4 and 5 bytes, for size 1 it is 0 and 1, and for size
        // 0 both parts are empty.
        auto start = s.save_position();
        size_t half = plain.size() / 2;
        Bytes head(half);
        s.read(head.data(), half);
        auto middle = s.save_position();
        Bytes tail(plain.size() - half);
        s.read(tail.data(), tail.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), plain.begin())) << kSizes[i];
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), plain.begin() + half)) << kSizes[i];
        // Going back to the middle after reaching the end must give the same tail again, so a
        // saved position has to hold all the stream needs to go on decoding from there.
        s.restore_position(*middle);
        Bytes again(tail.size());
        s.read(again.data(), again.size());
        EXPECT_EQ(tail, again) << kSizes[i];
        s.restore_position(*start);
        EXPECT_EQ(plain, read_all(s)) << kSizes[i];
        // the trailer (checksum word or filler) is no data
        uint8_t more;
        EXPECT_EQ(failure([&] { s.read(&more, 1); }), std::make_pair(6, kEof)) << kSizes[i];
    }
}

TEST(PackReaderTest, WriterPacksReadBackAsTheirPlaintext) {
    for (const KeyCase& k : kKeys) {
        // Declared ahead of the readers in the loop body, so it is destroyed after them. An empty
        // make function leads to a null key, which the loader accepts.
        std::unique_ptr<EncryptionKey> key = k.make ? k.make() : nullptr;
        auto file = ConfigLoader::from_file(rt(std::string(k.name) + "/pack.cfg"), key.get());
        expect_round_trip(*file, std::string(k.name) + " file");
        Bytes blob = read_file(rt(std::string(k.name) + ".mem"));
        auto sized = ConfigLoader::from_memory(blob.data(), blob.size(), key.get());
        expect_round_trip(*sized, std::string(k.name) + " memory");
        // This loads the same blob a second time, which works only if the sized load left the
        // stored bytes unchanged, because an altered region fails the hash check.
        auto unsized = ConfigLoader::from_memory(blob.data(), key.get());
        expect_round_trip(*unsized, std::string(k.name) + " memory without a size");
    }
    // The regions are stored in another order than their table rows, so this passes only if each
    // model is found through its offset and not by reading on from the one before.
    Bytes shuffled = read_file(rt("default_shuffled.mem"));
    auto reader = ConfigLoader::from_memory(shuffled.data(), shuffled.size(), &default_model_key());
    expect_round_trip(*reader, "regions in reverse order");
}

// The model table of a memory pack: (offset, size, hash) per model.
struct Region {
    // The fields mirror one 16-byte table row: offset at 0, size at 4, hash at 8, with no padding
    // between them. Rows are copied in and out with memcpy, so changing the order or a width
    // breaks every helper that uses them.
    int32_t offset, size;
    uint64_t hash;
};
// A memory pack starts with a 4-byte configuration size and 8 magic bytes, so the count is at 12
// and the rows begin at 16; row 2, for example, is at 48. The count is used as found, without a
// bounds check, so pass only well-formed packs.
std::vector<Region> regions_of(const Bytes& blob) {
    int32_t count;
    std::memcpy(&count, blob.data() + 12, 4);
    std::vector<Region> out(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) std::memcpy(&out[i], blob.data() + 16 + 16 * i, 16);
    return out;
}

TEST(PackReaderTest, InPlaceOptionLeavesPlaintextInTheBlob) {
    struct Case {
        const char* key;
        // Tells whether the 8 bytes behind the plaintext still hold their stored values after
        // loading.
        bool trailer_kept;
    } cases[] = {{"default", false}, {"fallback", false}, {"kind2", true}};
    // The option is global, so its former value is read before it is changed and put back at the
    // end for the tests that follow.
    int old = global_option(5);
    set_global_option(5, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Bytes blob = read_file(rt(std::string(c.key) + ".mem"));
        // Loading rewrites the blob in place, so the trailer comparison below needs a copy made
        // beforehand.
        const Bytes stored = blob;
        const EncryptionKey* key = std::string(c.key) == "fallback" ? nullptr : &default_model_key();
        auto reader = ConfigLoader::from_memory(blob.data(), blob.size(), key);
        std::vector<Region> regions = regions_of(blob);
        for (size_t i = 0; i < kNrSizes; ++i) {
            Bytes plain = read_file(rt("plain/" + std::to_string(kSizes[i]) + ".bin"));
            const uint8_t* region = blob.data() + regions[i].offset;
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), region)) << kSizes[i];
            // The trailer is the 8 bytes right behind the plaintext; for the 9-byte model these
            // are bytes 9 to 16 of its region.
            bool same_trailer = std::equal(region + plain.size(), region + plain.size() + 8,
                                           stored.begin() + regions[i].offset + plain.size());
            EXPECT_EQ(c.trailer_kept, same_trailer) << kSizes[i];
            // a plain stream over the whole region
            EXPECT_EQ(plain.size() + 8, reader->model_stream(static_cast<int>(i))->size());
        }
        // the blob is used up: a second reader fails the hash check
        auto again = failure([&] { ConfigLoader::from_memory(blob.data(), blob.size(), key); });
        // The hash covers the bytes as stored, and these have been replaced by plaintext, so the
        // value computed now no longer matches the table.
        EXPECT_EQ(6, again.first);
        // A find result of 0 means the message starts with this text. The two hash values after it
        // are left unchecked.
        EXPECT_EQ(0u, again.second.find("The hash of the model to be loaded is ["));
    }
    set_global_option(5, old);
}

// Builds the complete mismatch message, with the computed hash first and the one from the
// configuration second, both in unsigned decimal.
std::string hash_text(uint64_t got, uint64_t want) {
    return "The hash of the model to be loaded is [" + std::to_string(got) +
           "] , while the hash stored in the config is [" + std::to_string(want) +
           "].Please ensure that you have updated the configs and models at the same time.";
}

// Callers pass a region or model file exactly as stored, still encrypted and with its trailer,
// since that is what the hash in a pack is taken over.
uint64_t hash_of(const uint8_t* p, size_t n) {
    ModelHasher h;
    h.feed(p, n);
    return h.value();
}

// The type of v decides how many bytes are overwritten, so callers cast to int32_t for 4-byte
// fields; a size_t would also overwrite the field behind it. The position may be unaligned, but b
// must already be large enough.
template <typename T>
void put(Bytes& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof(v));
}

// A memory pack of count models, all the region of model 0 of the default
// round-trip pack (its empty model), and kind "ctx/n".
Bytes pack_of_empty_models(int32_t count) {
    Bytes src = read_file(rt("default.mem"));
    Region r = regions_of(src)[0];
    // Room for the configuration size, which is known only after the table and the kind have been
    // added.
    Bytes blob(4);
    blob.insert(blob.end(), pack_format::kMagicKind1A, pack_format::kMagicKind1A + 8);
    // Makes room for the count and all the rows at once. The rows are filled in last, because the
    // region's offset depends on the length of everything before it.
    blob.resize(blob.size() + 4 + 16 * size_t(count));
    put(blob, 12, count);
    // The first byte is the length of the kind. The literal is split because the c of ctx is a hex
    // digit and would otherwise become part of the escape. Copying 6 bytes leaves out the
    // terminating zero.
    const char kind[] = "\x05" "ctx/n";
    blob.insert(blob.end(), kind, kind + 6);
    // The stored size does not count its own 4 bytes. With one model the configuration ends at 4 +
    // 8 + 4 + 16 + 6 = 38, and 34 is written.
    put(blob, 0, int32_t(blob.size() - 4));
    int32_t offset = int32_t(blob.size());
    blob.insert(blob.end(), src.begin() + r.offset, src.begin() + r.offset + r.size);
    // All rows name the same region, so the reader has to accept models that share their bytes.
    for (int32_t i = 0; i < count; ++i) put(blob, 16 + 16 * size_t(i), Region{offset, r.size, r.hash});
    return blob;
}

TEST(PackReaderTest, ModelCounts) {
    Bytes empty = pack_of_empty_models(0);
    auto none = ConfigLoader::from_memory(empty.data(), empty.size(), &default_model_key());
    EXPECT_EQ(0u, none->model_count());
    EXPECT_EQ("ctx/n", none->kind());
    // 100 is the largest count the loader accepts; 101 is refused below.
    Bytes hundred = pack_of_empty_models(100);
    auto full = ConfigLoader::from_memory(hundred.data(), hundred.size(), &default_model_key());
    EXPECT_EQ(100u, full->model_count());
    EXPECT_EQ(0u, full->model_stream(99)->size());
    for (int i : {-1, 100})
        EXPECT_EQ(failure([&] { full->model_stream(i); }),
                  std::make_pair(6, std::string("FileConfigReader exceeds number of models")));
    // The last value becomes -2147483648 when stored in 32 bits. Each blob has just one row, so
    // the expected text also shows that the count is refused before the loader tries to read rows
    // for it.
    for (int64_t count : {101LL, -1LL, 1LL << 31}) {
        Bytes blob = pack_of_empty_models(1);
        put(blob, 12, static_cast<int32_t>(static_cast<uint32_t>(count)));
        EXPECT_EQ(failure([&] { ConfigLoader::from_memory(blob.data(), blob.size(), nullptr); }),
                  std::make_pair(6, std::string("ConfigLoader too much models")))
                << count;
    }
}

TEST(PackReaderTest, MalformedMemoryPacks) {
    const Bytes good = read_file(test_pack_dir() + "/conv_pool_default.mem");
    const Region r = regions_of(good)[0];
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        int number;
        std::string text;
    };
    // The message repeats the 8 magic bytes it found. They occupy bytes 4 to 11, so the edit of
    // byte 11 changes only the last character.
    const std::string magic_text =
            std::string("Bad vynbase config magic VYNCFG09 (expected [") +
            pack_format::kMagicKind1A + ", " + pack_format::kMagicKind2A +
            ", ). The config file you are using is not in the valid format.";
    Bytes changed = good;
    // Flips one bit inside the stored region and leaves the table alone. The new hash is computed
    // here because the message quotes both values.
    changed[size_t(r.offset) + 20] ^= 0x10;
    uint64_t changed_hash = hash_of(changed.data() + r.offset, size_t(r.size));
    // Two kinds of refusal are told apart. A negative field, or an offset and size whose sum
    // passes 2^31 - 1, gives a text that names the bad value. A field that is valid as a number
    // but leads outside this blob gives the EOF text: in the last case offset plus size comes to
    // the blob size plus 1.
    const Case cases[] = {
            {"bad magic", [](Bytes& b) { b[11] = '9'; }, 4, magic_text},
            {"one changed byte", [&](Bytes& b) { b = changed; }, 6, hash_text(changed_hash, r.hash)},
            {"negative configuration size", [](Bytes& b) { put(b, 0, int32_t(-1)); }, 6,
             "Bad memory pack: configuration size -1"},
            {"configuration size past the blob",
             [](Bytes& b) { put(b, 0, int32_t(b.size())); }, 6, kEof},
            {"negative offset", [](Bytes& b) { put(b, 16, int32_t(-8)); }, 6,
             "Bad memory pack: model 0 at offset -8 of size " + std::to_string(r.size)},
            {"negative size", [](Bytes& b) { put(b, 20, int32_t(-1)); }, 6,
             "Bad memory pack: model 0 at offset " + std::to_string(r.offset) + " of size -1"},
            {"offset past the blob", [](Bytes& b) { put(b, 16, int32_t(b.size() + 1)); }, 6, kEof},
            {"region past 2^31 - 1",
             [](Bytes& b) { put(b, 20, int32_t(0x7fffffff)); }, 6,
             "Bad memory pack: model 0 at offset " + std::to_string(r.offset) +
                     " of size 2147483647"},
            {"region ends one byte late",
             [&](Bytes& b) { put(b, 20, int32_t(b.size() - size_t(r.offset) + 1)); }, 6, kEof},
    };
    for (const Case& c : cases) {
        // Each edit starts from an intact copy, so the cases do not affect one another.
        Bytes blob = good;
        c.edit(blob);
        EXPECT_EQ(failure([&] { ConfigLoader::from_memory(blob.data(), blob.size(), nullptr); }),
                  std::make_pair(c.number, c.text))
                << c.what;
    }
    // every truncation of the blob
    for (size_t n = 0; n < good.size(); ++n)
        ASSERT_EQ(failure([&] { ConfigLoader::from_memory(good.data(), n, nullptr); }),
                  std::make_pair(6, kEof))
                << "truncated to " << n;
}

// A region whose offset + size passes 2^31 - 1 is refused before anything
// is read from it, by the sized reader and by the unsized one the exported
// makers use (which cannot tell the end of the blob), in both pack kinds.
TEST(PackReaderTest, RegionsEndingPastTheLargestOffsetAreRefused) {
    const Bytes good = read_file(test_pack_dir() + "/conv_pool_default.mem");
    struct Row {
        int32_t offset, size;
    };
    // Each sum is too large for a signed 32-bit offset. The last three come to exactly 2^31, one
    // more than allowed, while the first is 2147483632 + 32 = 2147483664. Added as int32_t they
    // would overflow, so the check has to work without that.
    const Row rows[] = {{0x7ffffff0, 0x20}, {0x7fffffff, 437}, {0x7fffffff, 1},
                        {1, 0x7fffffff}, {0x40000000, 0x40000000}};
    struct Maker {
        const char* what;
        std::function<void(const Bytes&)> open;
    };
    const Maker makers[] = {
            {"sized", [](const Bytes& b) { ConfigLoader::from_memory(b.data(), b.size(), nullptr); }},
            {"unsized", [](const Bytes& b) { ConfigLoader::from_memory(b.data(), nullptr); }},
    };
    for (const char* magic : {pack_format::kMagicKind1A, pack_format::kMagicKind2A}) {
        for (const Row& row : rows) {
            Bytes blob = good;
            // Only the magic is exchanged. The rest can stay as it is because the row is refused
            // before the contents of the region matter.
            std::memcpy(blob.data() + 4, magic, 8);
            put(blob, 16, row.offset);
            put(blob, 20, row.size);
            const std::string text = "Bad memory pack: model 0 at offset " +
                                     std::to_string(row.offset) + " of size " +
                                     std::to_string(row.size);
            for (const Maker& m : makers)
                EXPECT_EQ(failure([&] { m.open(blob); }), std::make_pair(6, text))
                        << magic << " " << m.what << " " << row.offset << "+" << row.size;
        }
    }
    // ending at 2^31 - 1 is addressable: past this blob, but no bad row
    Bytes last = good;
    // 2147483647 + 0 is just within the limit, so the row check lets it pass and the blob's end
    // stops it instead. Only the sized reader is tried, since the other one has no end to compare
    // with.
    put(last, 16, int32_t(0x7fffffff));
    put(last, 20, int32_t(0));
    EXPECT_EQ(failure([&] { ConfigLoader::from_memory(last.data(), last.size(), nullptr); }),
              std::make_pair(6, kEof));
}

// The exported makers' frame over such a pack: status 6, the line, and the
// caller's out pointer as it was.
struct PackFamily : DefaultKeyPack {
    using Option = DeviceOption;
    // Gives the maker a context to hand out if loading should succeed. The test below expects
    // loading to fail first, leaving the number of live contexts unchanged.
    static std::unique_ptr<ContextBase> make(FileConfigReader&, const DeviceOption*) {
        return std::make_unique<sdk_test::TestContext>("ok");
    }
};

TEST(PackReaderTest, MemoryMakersRefuseRegionsPastTheLargestOffset) {
    Bytes blob = read_file(test_pack_dir() + "/conv_pool_default.mem");
    put(blob, 16, int32_t(0x7ffffff0));
    put(blob, 20, int32_t(0x20));
    int before = live_contexts();
    // An address that is neither null nor a context, so that the maker overwriting the out pointer
    // with either would be noticed.
    void* sentinel = &blob;
    void* result = sentinel;
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(6, ContextMaker<PackFamily>::from_memory(blob.data(), nullptr, &result));
    });
    EXPECT_EQ(sentinel, result);
    EXPECT_EQ(before, live_contexts());
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("SDK[ERR] Error[6] Bad memory pack: model 0 at offset 2147483632 of size 32",
              lines[0]);
}

// A file pack in a folder of its own (one per process: the emulated lane
// runs each test twice at once): config bytes and model files.
struct FilePack {
    std::string dir;
    explicit FilePack(const std::string& name) {
        // mkdtemp replaces the X characters in the string itself, so the template must be writable
        // and the folder name can be taken from it only afterwards.
        std::string tmpl = ::testing::TempDir() + name + "_XXXXXX";
        if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp " + tmpl);
        // The ending slash lets callers append a file name directly.
        dir = tmpl + "/";
    }
    ~FilePack() {
        // With an error code argument remove_all reports a failed removal there instead of
        // throwing, which a destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string cfg() const { return dir + "pack.cfg"; }
};

// The configuration of a one-model file pack naming the model name.
Bytes file_config(const std::string& name, uint64_t hash) {
    // A file pack has no leading size and no offsets: 8 magic bytes, the count at 8, then the
    // length byte and name, the 8-byte hash and the kind. For det.bin that makes 12 + 1 + 7 + 8 +
    // 9 = 37 bytes. No settings follow the kind.
    Bytes b(pack_format::kMagicKind1A, pack_format::kMagicKind1A + 8);
    b.resize(12);
    put(b, 8, int32_t(1));
    // The length is kept in a single byte, so names may have at most 255 characters.
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.resize(b.size() + 8);
    put(b, b.size() - 8, hash);
    const char kind[] = "\x08" "ctx/test";
    b.insert(b.end(), kind, kind + 9);
    return b;
}

TEST(PackReaderTest, MalformedFilePacks) {
    const std::string src = test_pack_dir() + "/conv_pool_default/";
    const Bytes model = read_file(src + "conv_pool.bin");
    const Bytes config = read_file(src + "pack.cfg");
    const uint64_t hash = hash_of(model.data(), model.size());
    FilePack p("malformed_file_packs");
    // every truncation of the configuration: in the header, the table or
    // the kind the reader fails; in the settings (an i32) the factory does
    write_file(p.dir + "conv_pool.bin", model);
    // The settings are the last 4 bytes. Cut anywhere before them, the pack must fail to open; cut
    // within them, it opens and the read of the integer fails.
    const size_t settings = config.size() - 4;
    for (size_t n = 0; n < config.size(); ++n) {
        write_file(p.cfg(), Bytes(config.begin(), config.begin() + long(n)));
        ASSERT_EQ(failure([&] {
                      auto reader = ConfigLoader::from_file(p.cfg(), &default_model_key());
                      // Reached only if the reader opened, which is allowed only when the cut lies
                      // within the settings.
                      EXPECT_GE(n, settings);
                      read_value<int32_t>(*reader->config_stream());
                  }),
                  std::make_pair(6, kEof))
                << "truncated to " << n;
    }
    // names that would leave the folder, and the empty name
    for (std::string name : {"", ".", "..", "../conv_pool.bin", "a/conv_pool.bin",
                             "a\\conv_pool.bin", "/etc/passwd"}) {
        // The hash is that of the real model, so the name is the only thing wrong with these
        // configurations.
        write_file(p.cfg(), file_config(name, hash));
        EXPECT_EQ(failure([&] { ConfigLoader::from_file(p.cfg(), &default_model_key()); }),
                  std::make_pair(9, "Cannot open " + p.dir + name))
                << name;
    }
    write_file(p.cfg(), file_config("missing.bin", hash));
    EXPECT_EQ(failure([&] { ConfigLoader::from_file(p.cfg(), &default_model_key()); }),
              std::make_pair(9, "Cannot open " + p.dir + "missing.bin"));
    EXPECT_EQ(failure([&] { ConfigLoader::from_file(p.dir + "none.cfg", nullptr); }),
              std::make_pair(9, "Cannot open " + p.dir + "none.cfg"));
    // a shorter model file fails its hash
    write_file(p.cfg(), config);
    // One byte less is enough to change the hash. The intact configuration was written back just
    // before, because the cases above had replaced it.
    Bytes cut(model.begin(), model.end() - 1);
    write_file(p.dir + "conv_pool.bin", cut);
    EXPECT_EQ(failure([&] { ConfigLoader::from_file(p.cfg(), &default_model_key()); }),
              std::make_pair(6, hash_text(hash_of(cut.data(), cut.size()), hash)));
}

TEST(PackReaderTest, WrongKeys) {
    Bytes blob = read_file(test_pack_dir() + "/conv_pool_default.mem");
    uint8_t bytes[16];
    std::memcpy(bytes, pack_format::kDefaultModelKey, 16);
    // The stored bytes are unchanged, so the hash check still passes whatever the key is. The
    // wrong key shows only afterwards, when the decrypted checksum does not match.
    bytes[0] ^= 1;  // word0: the checksum
    EncryptionKey word0(1, bytes);
    EXPECT_EQ(failure([&] { ConfigLoader::from_memory(blob.data(), blob.size(), &word0); }),
              std::make_pair(0, std::string("The checksum of the file cannot be verified. The "
                                            "file may be encrypted in the wrong algorithm or "
                                            "different keys.")));
    // Has the right key bytes and differs only in the method it reports, so the error can come
    // only from choosing how to decrypt.
    struct OddKey final : EncryptionKey {
        OddKey() : EncryptionKey(1, pack_format::kDefaultModelKey) {}
        int method() const override { return 7; }
    } odd;
    EXPECT_EQ(failure([&] { ConfigLoader::from_memory(blob.data(), blob.size(), &odd); }),
              std::make_pair(0, std::string("InputStream unknown encryption method")));
}

TEST(PackReaderTest, ModelPathsFollowTheLastSeparator) {
    // A slash takes precedence over a backslash: a/b\c.pack gives the folder a/, although the
    // backslash comes later. The backslash separates only in the path that has no slash, and a
    // path with neither gives an empty folder.
    struct Case {
        const char* config;
        const char* model;
    } cases[] = {{"models/face.pack", "models/det.bin"},
                 {"C:\\p\\face.pack", "C:\\p\\det.bin"},
                 {"face.pack", "det.bin"},
                 {"a/b\\c.pack", "a/det.bin"}};
    const Bytes model = read_file(test_pack_dir() + "/conv_pool_default/conv_pool.bin");
    const Bytes config = file_config("det.bin", hash_of(model.data(), model.size()));
    FilePack p("model_paths");
    // The cases use relative paths, which depend on the working directory of the whole process, so
    // the old one is kept and restored at the end.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(p.dir.c_str()));
    mkdir("models", 0700);
    mkdir("a", 0700);
    for (const Case& c : cases) {
        // Cuts the 7 characters of det.bin off the expected path: models/det.bin leaves models/,
        // and det.bin alone leaves an empty string.
        EXPECT_EQ(std::string(c.model).substr(0, std::string(c.model).size() - 7),
                  model_directory(c.config));
        write_file(c.config, config);
        // The model does not exist yet, so the error text reveals the path the reader put
        // together. Once the file is written to that same path, the load has to succeed.
        EXPECT_EQ(failure([&] { ConfigLoader::from_file(c.config, &default_model_key()); }),
                  std::make_pair(9, std::string("Cannot open ") + c.model))
                << c.config;
        write_file(c.model, model);
        auto reader = ConfigLoader::from_file(c.config, &default_model_key());
        EXPECT_EQ(1u, reader->model_count()) << c.config;
        std::remove(c.model);
    }
    ASSERT_EQ(0, chdir(cwd));
}

TEST(PackReaderTest, LoadContextsAreSharedByModelHash) {
    // The registry is shared by the whole process, so entries left by earlier tests would spoil
    // the counts below.
    clear_load_contexts();
    Bytes blob = read_file(test_pack_dir() + "/conv_pool_default.mem");
    auto mem = ConfigLoader::from_memory(blob.data(), blob.size(), &default_model_key());
    auto file = ConfigLoader::from_file(test_pack_dir() + "/conv_pool_default/pack.cfg",
                                        &default_model_key());
    Region r = regions_of(blob)[0];
    EXPECT_EQ("mh" + std::to_string(r.hash), mem->model_name(0));
    EXPECT_EQ(mem->model_name(0), file->model_name(0));
    // Entries are found by model hash and second argument. Two readers of the same model therefore
    // get the same pointer, and another second argument gets an entry of its own, which makes two.
    LoadContext* a = mem->load_context(0, 0);
    EXPECT_EQ(a, file->load_context(0, 0));
    EXPECT_NE(a, file->load_context(0, 1));
    EXPECT_EQ(2u, registered_load_contexts());
    unregister_load_context(a);
    unregister_load_context(a);  // no longer there: nothing
    EXPECT_EQ(1u, registered_load_contexts());
    EXPECT_TRUE(a->get(-1));  // still the readers'
    // The readers still hold the old object, so its address cannot have been reused and the
    // comparison is meaningful. The new entry brings the count back to 2, as checked further down.
    EXPECT_NE(a, mem->load_context(0, 0));  // a new one in the registry
    EXPECT_EQ(failure([&] { mem->load_context(1, 0); }).first, 6);
    // shutdown with a context alive keeps the registry; without, clears it
    {
        // This context lives until the end of the block, so the first shutdown finds it and
        // returns false, and the second one finds none.
        sdk_test::TestContext alive("ok");
        EXPECT_FALSE(sdk::shutdown());
        EXPECT_EQ(2u, registered_load_contexts());
    }
    EXPECT_TRUE(sdk::shutdown());
    EXPECT_EQ(0u, registered_load_contexts());
}

TEST(PackReaderTest, ModelNamesAreUnsignedDecimal) {
    // The streams and the configuration can be null because names are made from the hash list
    // alone. With a signed conversion the largest hash would come out as mh-1.
    std::vector<std::unique_ptr<InputStream>> none(2);
    FileConfigReader reader(nullptr, "ctx/x", std::move(none), {1, UINT64_MAX});
    EXPECT_EQ("mh1", reader.model_name(0));
    EXPECT_EQ("mh18446744073709551615", reader.model_name(1));
    EXPECT_EQ(failure([&] { reader.model_name(2); }).first, 6);
}

TEST(PackReaderTest, MakersAreAbandonedWithTheErrorNumber) {
    Bytes blob = pack_of_empty_models(1);
    put(blob, 12, int32_t(101));
    EXPECT_EQ(6, status_of([&] { DefaultKeyPack::open_memory(blob.data()); }));
    EXPECT_EQ(9, status_of([&] { DefaultKeyPack::open_file("/nonexistent.cfg"); }));
    auto lines = sdk_test::sdk_texts_of([&] {
        // The error is caught inside the captured call, so that the capture ends normally and
        // hands back its lines. Exactly one is expected for one failure.
        try {
            DefaultKeyPack::open_memory(blob.data());
        } catch (const SdkError&) {
        }
    });
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("SDK[ERR] Error[6] ConfigLoader too much models", lines[0]);
}

}  // namespace
