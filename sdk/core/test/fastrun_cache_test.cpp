// The profile cache in the fastrun format: blobs loaded and installed, dumps
// of whichever cache is installed, and blobs that must be refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/error.h"
#include "engine/utils/profile_cache.h"
#include "sdk/fastrun_cache.h"
#include "sdk/options.h"
#include "support/fastrun_blob.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;
using sdk_test::Blob;
using sdk_test::blob_of;
using sdk_test::Entries;
using sdk_test::Entry;
using sdk_test::parse;

class SdkFastrunCache : public ::testing::Test {
protected:
    std::string path() const {
        // per process too: the lane runs this binary twice at once
        return testing::TempDir() + "sdk_fastrun_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
    }
    std::vector<uint8_t> dump() {
        EXPECT_EQ(0, VYN_dump_fastrun_cache(path().c_str()));
        std::ifstream in(path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        std::remove(path().c_str());
        return bytes;
    }
    void TearDown() override {
        // every test starts from the engine's default cache
        if (m_default) engine::ProfileCache::set_impl(m_default);
    }
    // Installs a blob, keeping the cache installed before the first one.
    int install(const Blob& blob) {
        engine::ProfileCache* before = &engine::ProfileCache::inst();
        int status = VYN_set_fastrun_cache(blob.b.data(), blob.b.size());
        if (status == 0 && !m_default) {
            // the replaced cache is released; keep a fresh default to restore
            m_default = std::make_shared<engine::MemoryProfileCache>();
        }
        if (status != 0) {
            EXPECT_EQ(before, &engine::ProfileCache::inst());
        }
        return status;
    }

    std::shared_ptr<engine::ProfileCache> m_default;
};

engine::CacheBlob blob(const std::string& s) { return {s.data(), s.size()}; }

// First in this binary: nothing was ever put into the engine's default.
TEST_F(SdkFastrunCache, DefaultCacheDumps) {
    ASSERT_NE(nullptr, dynamic_cast<engine::MemoryProfileCache*>(&engine::ProfileCache::inst()));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), dump());
    engine::ProfileCache::inst().put("conv", blob("k1"), blob("v1"));
    engine::ProfileCache::inst().put("conv", blob("k2"), blob(""));
    engine::ProfileCache::inst().put("matmul", blob(""), blob("v3"));
    EXPECT_EQ((Entries{{"conv", "k1", "v1"}, {"conv", "k2", ""}, {"matmul", "", "v3"}}),
              parse(dump()));
}

TEST_F(SdkFastrunCache, LoadThenDumpGivesTheSameEntries) {
    Blob b = blob_of({{"conv", {{"a", "1"}, {"b", "22"}, {std::string("c\0d", 3), "x"}}},
                      {"mm", {{"", ""}, {"a", std::string(300, 'v')}}},
                      {"empty", {}}});
    ASSERT_EQ(0, install(b));
    EXPECT_NE(nullptr, dynamic_cast<sdk::FastrunCache*>(&engine::ProfileCache::inst()));
    EXPECT_EQ((Entries{{"conv", "a", "1"},
                       {"conv", "b", "22"},
                       {"conv", std::string("c\0d", 3), "x"},
                       {"mm", "", ""},
                       {"mm", "a", std::string(300, 'v')}}),
              parse(dump()));
    auto got = engine::ProfileCache::inst().get("conv", blob("b"));
    ASSERT_TRUE(got.valid());
    EXPECT_EQ("22", std::string(static_cast<const char*>(got.val().ptr), got.val().size));
}

TEST_F(SdkFastrunCache, EmptyBlobSetsOptionEight) {
    sdk::set_global_option(VYN_OPTION_FASTRUN, 0);
    ASSERT_EQ(0, install(blob_of({})));
    EXPECT_EQ(1, sdk::global_option(VYN_OPTION_FASTRUN));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), dump());
}

// A repeated key keeps its last value; a name ends at its first NUL byte.
TEST_F(SdkFastrunCache, RepeatedKeysAndNames) {
    ASSERT_EQ(0, install(blob_of({{"conv", {{"k", "1"}, {"k", "2"}}},
                                  {std::string("conv\0junk", 9), {{"k", "3"}, {"j", "4"}}}})));
    EXPECT_EQ((Entries{{"conv", "k", "3"}, {"conv", "j", "4"}}), parse(dump()));
}

// Refused blobs: the engine check, status 1, the installed cache kept and
// option 8 untouched.
TEST_F(SdkFastrunCache, RefusedBlobs) {
    Blob longest = blob_of({{std::string(256, 'n'), {{"k", "v"}}}});
    ASSERT_EQ(0, install(longest));
    Blob too_long = blob_of({{std::string(257, 'n'), {{"k", "v"}}}});
    Blob short_value = blob_of({{"c", {{"k", "v"}}}});
    short_value.b.pop_back();
    Blob huge_count;
    huge_count.u32(0xffffffffu);
    Blob huge_key = blob_of({{"c", {}}});
    huge_key.b[9] = 1;  // one entry ...
    huge_key.u32(0xfffffff0u);  // ... whose key claims 4 GB
    struct Row {
        const char* what;
        const Blob& blob;
        const char* check;
    };
    const Row rows[] = {
            {"name of 257 bytes", too_long, "name_len <= kMaxCategoryName"},
            {"value cut short", short_value, "m_offset + size <= m_size"},
            {"four billion categories", huge_count, "m_offset + sizeof(T) <= m_size"},
            {"a 4 GB key", huge_key, "m_offset + size <= m_size"},
    };
    sdk::set_global_option(VYN_OPTION_FASTRUN, 0);
    for (const Row& r : rows) {
        EXPECT_EQ(VYN_STATUS_FAILED, install(r.blob)) << r.what;
        try {
            sdk::FastrunCache().load(r.blob.b.data(), r.blob.b.size());
            ADD_FAILURE() << r.what;
        } catch (const engine::EngineError& e) {
            EXPECT_NE(nullptr, std::strstr(e.what(), r.check)) << r.what << ": " << e.what();
        }
    }
    EXPECT_EQ(0, sdk::global_option(VYN_OPTION_FASTRUN));
    EXPECT_EQ((Entries{{std::string(256, 'n'), "k", "v"}}), parse(dump()));
}

// Every cut of a good blob ends in a bounds check, never past its bytes.
TEST_F(SdkFastrunCache, EveryPrefixIsChecked) {
    Blob b = blob_of({{"conv", {{"key", "value"}, {"", "x"}}}, {"mm", {{"k", ""}}}});
    for (size_t n = 0; n < b.b.size(); ++n) {
        std::vector<uint8_t> cut(b.b.begin(), b.b.begin() + n);  // exact size for ASan
        try {
            sdk::FastrunCache().load(cut.data(), cut.size());
            ADD_FAILURE() << n << " bytes loaded";
        } catch (const engine::EngineError& e) {
            EXPECT_NE(nullptr, std::strstr(e.what(), "<= m_size")) << n << ": " << e.what();
        }
    }
    sdk::FastrunCache whole;
    whole.load(b.b.data(), b.b.size());
    // bytes after the last category are ignored
    b.b.push_back(0xee);
    sdk::FastrunCache longer;
    longer.load(b.b.data(), b.b.size());
    EXPECT_TRUE(longer.get("mm", blob("k")).valid());
}

TEST_F(SdkFastrunCache, NullArgumentsAndBadPaths) {
    int status = -1;
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: bin"},
              sdk_texts_of([&] { status = VYN_set_fastrun_cache(nullptr, 4); }));
    EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status);
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: filename"},
              sdk_texts_of([&] { status = VYN_dump_fastrun_cache(nullptr); }));
    EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status);
    try {
        sdk::dump_fastrun_cache("/nonexistent/dir/cache.bin");
        ADD_FAILURE();
    } catch (const engine::EngineError& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(), "failed to open /nonexistent/dir/cache.bin: "
                                                 "No such file or directory"))
                << e.what();
    }
    EXPECT_EQ(VYN_STATUS_FAILED, VYN_dump_fastrun_cache("/nonexistent/dir/cache.bin"));
    // a write that cannot complete is not success
    EXPECT_EQ(VYN_STATUS_FAILED, VYN_dump_fastrun_cache("/dev/full"));
}

TEST_F(SdkFastrunCache, SearchMode) {
    EXPECT_EQ(2, sdk::fastrun_search_mode());
    EXPECT_EQ(0, VYN_set_fastrun_search_mode(-9));
    EXPECT_EQ(-9, sdk::fastrun_search_mode());
    EXPECT_EQ(0, VYN_set_fastrun_search_mode(2));
}

}  // namespace
