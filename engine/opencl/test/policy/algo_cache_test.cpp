/*
 * Builds algorithm policy blobs byte by byte, feeds them to opencl_set_algo_policy() and checks
 * what ends up in the AlgoCacheBase singleton. block() encodes one block, cat() joins blocks, and
 * parse() hands over a copy and returns the error text, or "<no error>". Results are read back as
 * two maps: id aliases, and policies per id and key. Parsing adds to what the singleton already
 * holds, so it has to be cleared between independent cases.
 */
#include "opencl/algo_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "opencl/global_settings.h"
#include "support/alloc_tracker.h"
#include "support/opencl_test_support.h"

namespace {

using dnn::opencl::AlgoCacheBase;
using dnn::opencl::opencl_set_algo_policy;
using Bytes = std::vector<unsigned char>;

// Appends the low n bytes of v, lowest first: put(b, 0x1234, 2) adds 0x34, 0x12. Higher bytes are
// dropped without notice, so a string longer than 65535 bytes would get a wrong length field in
// block().
void put(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

struct Entry {
    uint64_t key;
    std::string k, v;
};

// Layout: version, body size and id of 4 bytes each, then the entries. The body size leaves out
// this 12-byte header. An entry {2, "ab", "cd"} takes 8 + 2 + 2 + 2 + 2 = 16 bytes, so its block
// is 28 bytes long.
Bytes block(uint32_t id, const std::vector<Entry>& entries, uint32_t version = AlgoCacheBase::VERSION) {
    Bytes body;
    for (const Entry& e : entries) {
        put(body, e.key, 8);
        put(body, e.k.size(), 2);
        put(body, e.v.size(), 2);
        body.insert(body.end(), e.k.begin(), e.k.end());
        body.insert(body.end(), e.v.begin(), e.v.end());
    }
    Bytes b;
    // The size field therefore starts at byte 4, which the tests of failed checks patch by index.
    put(b, version, 4);
    put(b, body.size(), 4);
    put(b, id, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Blocks follow one another directly, with no count or separator between them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Parses a copy in an exact-size heap buffer, so that a read past its end
// shows under AddressSanitizer.
std::string parse(const Bytes& blob) {
    // An empty blob still gets a buffer of one byte, but the size passed on stays 0.
    auto copy = std::make_unique<unsigned char[]>(blob.size() ? blob.size() : 1);
    std::copy(blob.begin(), blob.end(), copy.get());
    return opencl_test::error_of([&] { opencl_set_algo_policy(copy.get(), blob.size()); });
}

// Clears on both sides of a test, so that it neither sees entries left by earlier code nor leaves
// its own behind.
class AlgoPolicy : public ::testing::Test {
protected:
    void SetUp() override { AlgoCacheBase::instance().clear(); }
    void TearDown() override { AlgoCacheBase::instance().clear(); }
    static AlgoCacheBase& cache() { return AlgoCacheBase::instance(); }
};

TEST_F(AlgoPolicy, EmptyBlobChangesNothing) {
    unsigned char none = 0;
    EXPECT_EQ("<no error>", opencl_test::error_of([&] { opencl_set_algo_policy(&none, 0); }));
    EXPECT_TRUE(cache().id_alias().empty());
    EXPECT_TRUE(cache().policies().empty());
}

TEST_F(AlgoPolicy, NullBlobFails) {
    EXPECT_TRUE(opencl_test::is_check(
            opencl_test::error_of([] { opencl_set_algo_policy(nullptr, 4); }), "algo_policy_bin"));
}

// 0x12345 & 0x7FF is 0x345 and 0x12345 & 0x3F is 0x05; both short forms and the id itself map to
// the full id.
TEST_F(AlgoPolicy, BlockWithoutEntriesAddsTheThreeAliases) {
    const uint32_t id = 0x12345;
    EXPECT_EQ("<no error>", parse(block(id, {})));
    EXPECT_EQ((std::unordered_map<uint32_t, uint32_t>{{id, id}, {id & 0x7FF, id}, {id & 0x3F, id}}),
              cache().id_alias());
    EXPECT_TRUE(cache().policies().empty());
}

// Policies are appended in order of arrival and duplicates are kept. Id 7 ends with three under
// one key, one from the first call and two from the second, while the block for id 8 has a list of
// its own.
TEST_F(AlgoPolicy, EntriesAccumulatePerIdAndKey) {
    const Entry e{0x0102030405060708ull, "abc", "hello"};
    EXPECT_EQ("<no error>", parse(block(7, {e})));
    // A copy, so the [] lookups below cannot insert into the cache itself.
    auto policies = cache().policies();
    ASSERT_EQ(1u, policies[7][e.key].size());
    EXPECT_EQ((AlgoCacheBase::Policy{"abc", "hello"}), policies[7][e.key][0]);

    // The same entry twice in one block, then once more in another call.
    EXPECT_EQ("<no error>", parse(block(7, {e, {e.key, "", "x"}})));
    EXPECT_EQ("<no error>", parse(block(8, {e})));
    policies = cache().policies();
    EXPECT_EQ((std::vector<AlgoCacheBase::Policy>{{"abc", "hello"}, {"abc", "hello"}, {"", "x"}}),
              policies[7][e.key]);
    EXPECT_EQ(1u, policies[8][e.key].size());
}

// 0x1041 and 0x2041 agree in their low eleven bits (0x041) and low six bits (0x01), so both short
// aliases move to the second id while the full ids stay apart.
TEST_F(AlgoPolicy, LaterBlockWinsASharedAlias) {
    EXPECT_EQ("<no error>", parse(cat({block(0x1041, {}), block(0x2041, {})})));
    auto alias = cache().id_alias();
    EXPECT_EQ(0x2041u, alias[0x01]);
    EXPECT_EQ(0x2041u, alias[0x041]);
    EXPECT_EQ(0x1041u, alias[0x1041]);
    EXPECT_EQ(0x2041u, alias[0x2041]);
}

TEST_F(AlgoPolicy, FailedChecksKeepTheBlocksBefore) {
    const Bytes good = block(3, {{1, "k", "v"}});
    Bytes past_block = block(4, {{2, "ab", "cd"}});
    // The body size drops from 16 to 15, so the last string byte falls outside its block although
    // it is still inside the blob.
    past_block[4] -= 1;  // P one byte short of the entry
    Bytes past_blob = block(5, {{2, "ab", "cd"}});
    Bytes short_header = block(9, {});
    short_header.resize(4);
    past_blob[4] += 1;  // P one byte past the blob

    struct Case {
        const char* what;
        Bytes tail;
        std::string expr, extra;
    } cases[] = {
            {"version", block(9, {}, AlgoCacheBase::VERSION - 1), "version == AlgoCacheBase::VERSION",
             "cache version mismatch: expect=20191231 got=20191230"},
            {"short version", Bytes{1, 2, 3}, "ptr + sizeof(uint32_t) <= end_ptr", ""},
            {"short header", short_header,
             "ptr + sizeof(uint32_t) <= end_ptr", ""},
            {"entry past the block", past_block, "ptr + key_size + val_size <= block_end", ""},
            {"block past the blob", past_blob, "block_end <= end_ptr",
             "policy block of 17 bytes runs past the end of the blob"},
    };
    for (const Case& c : cases) {
        // Without this the good block would add its policy again for each case, and the count of 1
        // below would fail from the second case on.
        cache().clear();
        EXPECT_TRUE(opencl_test::is_check(parse(cat({good, c.tail})), c.expr, c.extra)) << c.what;
        auto policies = cache().policies();
        EXPECT_EQ(1u, policies[3][1].size()) << c.what;
        EXPECT_EQ(3u, cache().id_alias()[3]) << c.what;
    }
}

// Seeded truncations and corruptions of a valid blob never read outside it
// (the parse works on an exact-size copy) and allocate nothing larger.
TEST_F(AlgoPolicy, MutatedBlobsStayInsideTheInput) {
    // A constant seed, so a failing iteration number can be reproduced.
    std::mt19937 rng(20191231);
    std::vector<Entry> entries;
    for (int i = 0; i < 6; ++i)
        entries.push_back({rng(), std::string(rng() % 9, 'k'), std::string(rng() % 40, 'v')});
    const Bytes valid = cat({block(0x1041, entries), block(0x22, {}), block(0x7, {entries[2]})});
    size_t failures = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes blob = valid;
        switch (iter % 4) {
            case 0:
                blob.resize(rng() % valid.size());
                break;
            case 1:
                for (int n = 1 + rng() % 4; n > 0; --n) blob[rng() % blob.size()] = rng();
                break;
            case 2: {  // a length or size field set to an extreme
                static const uint32_t kExtremes[] = {0, 1, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
                // Leaves room for four bytes: the highest start is size - 4.
                size_t at = rng() % (blob.size() - 3);
                uint32_t v = kExtremes[rng() % 6];
                for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<unsigned char>(v >> (8 * i));
                break;
            }
            default:
                blob.resize(rng() % valid.size());
                // Truncation can leave nothing, and a remainder by a size of zero is undefined.
                if (!blob.empty()) blob[rng() % blob.size()] ^= 1u << (rng() % 8);
                break;
        }
        // Keeps the maps from growing over 20000 iterations, which could push their own
        // allocations past the limit checked below.
        cache().clear();
        std::string what;
        size_t largest = opencl_test::largest_allocation_of([&] { what = parse(blob); });
        failures += what != "<no error>";
        // The floor of 1024 leaves room for small allocations unrelated to a length in the input,
        // which a blob of a few bytes would not cover.
        ASSERT_LE(largest, std::max<size_t>(blob.size(), 1024)) << "iteration " << iter;
    }
    // Guards against mutations that hardly ever reach a check, in which case the loop would prove
    // little.
    EXPECT_GT(failures, 1000u);
}

}  // namespace
