// Streams and deciphering, against values the independent pack writer
// (tools/modelpack) computed from the same constants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/log.h"
#include "sdk/model/cipher.h"
#include "sdk/model/pack_format.h"
#include "sdk/model/stream.h"
#include "sdk/options.h"

namespace {

using namespace sdk;

// Draws the bytes one at a time through next(), so the golden values pin the byte order inside a
// generator word as well as the words themselves.
std::vector<uint8_t> outputs(uint64_t seed, size_t n) {
    KeyStreamGenerator g(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = g.next();
    return out;
}

// The error number and text of what fn raised.
std::pair<int, std::string> failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const SdkError& e) {
        return {e.number(), e.what()};
    }
    return {-1, "<no error>"};
}

const std::string kEof = "Reaches EOF unexpectedly. The file is broken.";

TEST(PackConstantsTest, GoldenValuesOfThePackWriter) {
    EXPECT_EQ((std::vector<uint8_t>{0x8b, 0x12, 0x15, 0xc1, 0xd0, 0x5d, 0x98, 0x6d, 0x1b, 0x8d,
                                    0xb4, 0xb0, 0x5f, 0xd8, 0x28, 0xcf}),
              outputs(0, 16));
    EXPECT_EQ((std::vector<uint8_t>{0x5f, 0x61, 0xd4, 0xd9, 0x75, 0x6f, 0x32, 0xd5, 0x53, 0xc1,
                                    0xd2, 0x62, 0xa0, 0x72, 0xb8, 0x39}),
              outputs(0x0123456789ABCDEFULL, 16));
    // The two arguments differ, so the golden value also fixes which of them is the running state
    // and which is the new word.
    EXPECT_EQ(0x62eb8e3b83f67d11ULL, mix_word(0x1122334455667788ULL, 0x99aabbccddeeff00ULL));
    ModelHasher h;
    const char text[] = "vynbase model pack";
    // The size is reduced by one to leave the literal's terminating zero out of the hash.
    h.feed(reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1);
    EXPECT_EQ(0x02a7fd6d03e84a8fULL, h.value());
    // A hasher that was fed nothing returns its seed, so a zero-length region has a defined hash.
    EXPECT_EQ(pack_format::kHashSeed, ModelHasher().value());
}

TEST(PackConstantsTest, GeneratorApplyAndNextAgree) {
    KeyStreamGenerator a(77), b(77);
    // Over zero bytes apply() leaves the bare key stream, which can then be compared with next()
    // byte by byte. Both generators start from seed 77.
    std::vector<uint8_t> data(1000, 0);
    a.apply(data.data(), data.size());
    for (uint8_t d : data) ASSERT_EQ(d, b.next());
    // Neighbouring seeds must already differ in their first word.
    EXPECT_EQ(KeyStreamGenerator(78).next_word() == KeyStreamGenerator(77).next_word(), false);
}

TEST(PackConstantsTest, KeysAndTheirMethods) {
    EXPECT_EQ(1, default_model_key().method());
    // The default key is one shared object, so callers may keep its address, as the readers in the
    // other tests do.
    EXPECT_EQ(&default_model_key(), &default_model_key());
    EXPECT_EQ(0, make_fallback_key()->method());
    EXPECT_EQ(1, make_liveness_key()->method());
    EXPECT_EQ(2, make_kind2_key()->method());
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    EncryptionKey k(1, bytes);
    // The words are taken little-endian: bytes 1 to 8 give 0x0807060504030201, with the first byte
    // lowest. word1 comes from bytes 8 to 15 in the same way.
    EXPECT_EQ(0x0807060504030201ULL, k.word0());
    EXPECT_EQ(0x100f0e0d0c0b0a09ULL, k.word1());
}

TEST(StreamTest, MemoryStreamReadsSkipsAndRestores) {
    // The leading 3 is the string's length, so read_string consumes four bytes although it returns
    // just "a". The saved position is therefore 4, where the 9 stands, and skipping two more bytes
    // leads to data + 6.
    const uint8_t data[] = {3, 'a', 0, 'b', 9, 8, 7};
    MemoryInputStream s(data, sizeof(data));
    EXPECT_EQ(7u, s.size());
    EXPECT_EQ("a", read_string(s));  // up to the first zero byte
    auto token = s.save_position();
    s.read(nullptr, 2);
    const void* p = nullptr;
    size_t left = 0;
    ASSERT_TRUE(s.get_memory(p, left));
    EXPECT_EQ(data + 6, p);
    EXPECT_EQ(1u, left);
    EXPECT_EQ(failure([&] { s.read(nullptr, 2); }), std::make_pair(6, kEof));
    s.restore_position(*token);
    EXPECT_EQ(9, read_value<uint8_t>(s));
    // a count past the end never moves the position
    EXPECT_EQ(failure([&] { s.read(nullptr, SIZE_MAX); }), std::make_pair(6, kEof));
    // The position is still 5. Adding SIZE_MAX to 5 would wrap round to 4 and look like a valid
    // end, so the count has to be checked against the bytes left.
    EXPECT_EQ(5u, s.position());
}

TEST(StreamTest, FileStreamErrors) {
    EXPECT_EQ(failure([] { FileInputStream("/nonexistent/dir/x.bin"); }),
              std::make_pair(9, std::string("Cannot open /nonexistent/dir/x.bin")));
    // The process id keeps test processes that run side by side from writing the same file.
    std::string path = ::testing::TempDir() + "stream_test_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite("abcdef", 1, 6, f);
    std::fclose(f);
    FileInputStream s(path);
    EXPECT_EQ(6u, s.size());
    // Both outputs start with values other than the expected ones, which shows that a refused
    // get_memory clears them.
    const void* p = &s;
    size_t left = 7;
    EXPECT_FALSE(s.get_memory(p, left));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, left);
    char buf[8] = {};
    auto token = s.save_position();
    s.read(buf, 4);
    // Four of six bytes are gone, so a read of three runs past the end. The skip that follows
    // fails with a different text that names the path, and restoring the token must still bring
    // the stream back to offset 0.
    EXPECT_EQ(failure([&] { s.read(buf, 3); }), std::make_pair(6, kEof));
    EXPECT_EQ(failure([&] { s.read(nullptr, 1); }), std::make_pair(6, "Cannot read " + path));
    s.restore_position(*token);
    s.read(buf, 6);
    EXPECT_EQ("abcdef", std::string(buf, 6));
    std::remove(path.c_str());
}

// A stored file of one method, built here the way the writer does.
std::vector<uint8_t> method1_file(const EncryptionKey& key, const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> c = plain;
    KeyStreamGenerator(key.word1()).apply(c.data(), c.size());
    uint64_t h = key.word0();
    for (size_t w = 0; w + 8 <= c.size(); w += 8) {
        uint64_t v;
        std::memcpy(&v, c.data() + w, 8);
        h = mix_word(h, v);
    }
    c.resize(c.size() + 8);
    std::memcpy(c.data() + c.size() - 8, &h, 8);
    return c;
}

// The memory stream points into bytes, so the vector must outlive the returned stream and must not
// be resized meanwhile.
std::unique_ptr<InputStream> deciphering(std::vector<uint8_t>& bytes, const EncryptionKey& key) {
    return make_decrypting_stream(std::make_unique<MemoryInputStream>(bytes.data(), bytes.size()),
                                  key);
}

TEST(DecipherTest, Method1OfAnEightByteFileComparesWord0) {
    const EncryptionKey& key = default_model_key();
    // With no content there is nothing to mix, so the expected checksum is word0 itself, which is
    // the key's first 8 bytes.
    std::vector<uint8_t> file(key.bytes(), key.bytes() + 8);
    auto s = deciphering(file, key);
    EXPECT_EQ(0u, s->size());
    // One flipped bit in the stored checksum is enough for a refusal, and it comes while the
    // stream is being made, before a read.
    file[0] ^= 1;
    EXPECT_EQ(failure([&] { deciphering(file, key); }).second,
              "The checksum of the file cannot be verified. The file may be encrypted in the "
              "wrong algorithm or different keys.");
}

TEST(DecipherTest, ShortFilesOfMethods0And1EndEarly) {
    for (int method : {0, 1}) {
        // Anything below 8 bytes cannot hold the checksum trailer, hence the EOF error instead of
        // a checksum mismatch.
        for (size_t n : {0, 1, 7}) {
            std::vector<uint8_t> file(n, 0);
            EncryptionKey key(method, pack_format::kDefaultModelKey);
            EXPECT_EQ(failure([&] { deciphering(file, key); }), std::make_pair(6, kEof))
                    << method << " " << n;
        }
    }
}

TEST(DecipherTest, Method2MasksTheLeadingWordsOnly) {
    auto key = make_kind2_key();
    struct Case {
        // The limits fit one masked 8-byte word per full 80 bytes ahead of the 8-byte trailer: 168
        // bytes leave 160, so 16 are masked, while 80 leave 72, so none are.
        size_t c, limit;
    } cases[] = {{88, 8}, {80, 0}, {7, 0}, {0, 0}, {168, 16}, {176, 16}};
    for (const Case& k : cases) {
        std::vector<uint8_t> file(k.c, 0);
        auto s = deciphering(file, *key);
        // Unlike methods 0 and 1, a file too short for the trailer opens here as an empty stream.
        EXPECT_EQ(k.c < 8 ? 0 : k.c - 8, s->size()) << k.c;
        std::vector<uint8_t> out(k.c);
        // This read has to come before decipher_in_place, which rewrites the buffer that the
        // stream reads from.
        s->read(out.data(), s->size());
        EXPECT_EQ(failure([&] { s->read(out.data(), 1); }), std::make_pair(6, kEof)) << k.c;
        // the pass over the whole region reads the trailer too
        decipher_in_place(file.data(), file.size(), *key);
        for (size_t p = 0; p < k.c; ++p) {
            // The file is all zeros, so a masked byte shows the mask itself: bytes 8 to 15 of the
            // key, repeated.
            uint8_t want = p < k.limit ? key->bytes()[8 + p % 8] : 0;
            ASSERT_EQ(want, file[p]) << k.c << " at " << p;
            if (p < s->size()) {
                ASSERT_EQ(want, out[p]) << k.c << " at " << p;
            }
        }
    }
}

TEST(DecipherTest, UnknownMethod) {
    struct OddKey final : EncryptionKey {
        OddKey() : EncryptionKey(1, pack_format::kDefaultModelKey) {}
        // The base class is built with method 1, so the error shows that the virtual method()
        // decides, not the constructor's value.
        int method() const override { return 3; }
    } key;
    std::vector<uint8_t> file(16, 0);
    EXPECT_EQ(failure([&] { deciphering(file, key); }),
              std::make_pair(0, std::string("InputStream unknown encryption method")));
}

TEST(DecipherTest, RestoredPositionsReadTheSameBytes) {
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    const EncryptionKey& key = default_model_key();
    std::vector<uint8_t> file = method1_file(key, plain);
    auto s = deciphering(file, key);
    // 1234 is not a multiple of 8 (154 words and 2 bytes), so the restored position falls inside a
    // key stream word and the generator must resume in the middle of it.
    std::vector<uint8_t> head(1234), rest(plain.size() - head.size()), again(rest.size());
    s->read(head.data(), head.size());
    auto token = s->save_position();
    s->read(rest.data(), rest.size());
    s->restore_position(*token);
    s->read(nullptr, 10);  // a skip deciphers too
    s->read(again.data() + 10, again.size() - 10);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 1234), head);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 1234, plain.end()), rest);
    // The first 10 bytes were skipped and never stored in again, so the comparison starts after
    // them.
    EXPECT_TRUE(std::equal(rest.begin() + 10, rest.end(), again.begin() + 10));
    EXPECT_EQ(plain.size(), s->position());
    EXPECT_EQ(0u, s->bytes_left());
}

TEST(DecipherTest, InPlaceOptionRewritesTheRegion) {
    std::vector<uint8_t> plain(3000, 0x42);
    const EncryptionKey& key = default_model_key();
    std::vector<uint8_t> file = method1_file(key, plain);
    int old = global_option(5);
    set_global_option(5, 1);
    auto s = open_memory_stream(file.data(), file.size(), &key);
    // The option matters while the stream is opened, so it is put back before the checks, and the
    // stream keeps its in-place behaviour.
    set_global_option(5, old);
    EXPECT_EQ(file.size(), s->size());  // the trailer's bytes included
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), file.begin()));
    const void* p = nullptr;
    size_t left = 0;
    ASSERT_TRUE(s->get_memory(p, left));
    EXPECT_EQ(file.data(), p);
}

}  // namespace
