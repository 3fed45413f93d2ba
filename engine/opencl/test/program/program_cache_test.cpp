/*
 * Runs the program cache against a fake driver and checks where each program comes from: memory, a
 * binary in the cache file, or a build from source. The tests tell these apart by how far the
 * driver's build counters move, and read the file's bytes to see what was stored. The cache holder
 * is shared by the tests, so the fixture resets it and the deploy flag around each one. Further
 * tests cover failed builds, refused binaries, deploy mode and clearing.
 */
#include "opencl/program_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opencl/algo_cache.h"
#include "opencl/binary_cache.h"
#include "opencl/global_settings.h"
#include "support/fake_cl_driver.h"
#include "support/opencl_test_support.h"

namespace {

using namespace dnn::opencl;
using opencl_test::FakeDriver;
using opencl_test::has_line;
using opencl_test::read_file;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kAdreno640 = 0x14184;

class ProgramCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FakeDriver::use(); }
    void SetUp() override {
        // Deploy mode changes how the cache treats paths and builds, so a value left over from
        // another test would alter this one.
        g_opencl_deploy = false;
        reset_program_cache(holder());
    }
    void TearDown() override {
        g_opencl_deploy = false;
        reset_program_cache(holder());
        // Checked after the reset, so a program or kernel that the cache lost track of during the
        // test shows up here as a leak.
        EXPECT_EQ(0, FakeDriver::live_objects());
    }
    static ProgramCacheHolder& holder() { return opencl_program_cache(); }
    static cl_program get(const std::string& file, const std::string& options,
                          uint32_t word = kAdreno640) {
        return get_program(holder(), nullptr, nullptr, file, options, word);
    }
    // Uses a cache file in the test's folder; returns its path.
    std::string use_cache_file(const char* name = "programs.bin") const {
        const std::string path = m_dir.file(name);
        opencl_set_cache_path(path.c_str());
        return path;
    }
    static uint64_t slot_tag(const Bytes& file, int i) {
        uint64_t t = 0;
        // A slot takes 16 bytes starting at offset 8, with its tag in the first 8, low byte first.
        // Reading from byte 7 down to 0 puts the bytes back in order on any host.
        for (int b = 7; b >= 0; --b) t = t << 8 | file[8 + 16 * i + b];
        return t;
    }

    opencl_test::TempDir m_dir;
};

// The tag starts at 5381 and for each character multiplies by 33 and adds it; the word is added
// after one last multiplication. For "a" and word 0: (5381 * 33 + 97) * 33 = 5863110. No separator
// goes between name and options, so "ab" + "c" and "a" + "bc" share a tag. The largest word gives
// 4295144868, which no longer fits in 32 bits.
TEST(ProgramTag, CheckValues) {
    EXPECT_EQ(177573u, program_tag("", "", 0));
    EXPECT_EQ(5863110u, program_tag("a", "", 0));
    EXPECT_EQ(5863110u, program_tag("", "a", 0));
    EXPECT_EQ(5863111u, program_tag("a", "", 1));
    EXPECT_EQ(program_tag("ab", "c", 7), program_tag("a", "bc", 7));
    // Wraps modulo 2^64: 5381 * 33 + 0xffffffff.
    EXPECT_EQ(177573u + 0xffffffffull, program_tag("", "", 0xffffffffu));
}

TEST_F(ProgramCache, WithoutCacheFileEachProgramIsBuiltOnceAndKept) {
    // The driver's counters run on from test to test, so only differences from a starting value
    // mean anything.
    const int builds = FakeDriver::source_builds();
    cl_program a = get("copy_buffer", "-DA");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, get("copy_buffer", "-DA"));
    EXPECT_EQ(builds + 1, FakeDriver::source_builds());
    // Another GPU type or other options: another program.
    cl_program b = get("copy_buffer", "-DA", kAdreno640 + 2);
    cl_program c = get("copy_buffer", "-DB");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(builds + 3, FakeDriver::source_builds());
    EXPECT_EQ(3u, holder().nr_programs());
    EXPECT_EQ(6, FakeDriver::live_objects());  // each program with its one kernel
    reset_program_cache(holder());
    EXPECT_EQ(0, FakeDriver::live_objects());
    EXPECT_EQ(0u, holder().nr_programs());
}

// A failed build must not leave an entry behind: with the null store a retry
// would take it for a built program.
TEST_F(ProgramCache, FailedBuildLeavesNoEntryAndARetryFailsAgain) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ("clBuildProgram error: src=copy_buffer opt=-fail errno=CL_BUILD_PROGRAM_FAILURE\n"
                  "fake build log",
                  opencl_test::error_of([] { get("copy_buffer", "-fail"); }));
        EXPECT_EQ(0u, holder().nr_programs());
        EXPECT_EQ(0, FakeDriver::live_objects());
    }
    EXPECT_EQ("unknown kernel source: no_such_kernel",
              opencl_test::error_of([] { get("no_such_kernel", ""); }));
    EXPECT_EQ(0u, holder().nr_programs());
    // The same source with valid options still builds, so earlier failures do not block later
    // requests.
    EXPECT_NE(nullptr, get("copy_buffer", "-DA"));
}

TEST_F(ProgramCache, CacheFileKeepsBinariesForTheNextCache) {
    const std::string path = use_cache_file();
    EXPECT_TRUE(holder().is_file_cache());
    const uint64_t tag = program_tag("copy_buffer", "-DA", kAdreno640);
    const int source_builds = FakeDriver::source_builds();
    ASSERT_NE(nullptr, get("copy_buffer", "-DA"));
    EXPECT_EQ(source_builds + 1, FakeDriver::source_builds());
    Bytes file = read_file(path);
    // The first binary starts at byte 1032, behind the slots, and the fake driver's binary adds 16
    // bytes.
    ASSERT_EQ(1032u + 16u, file.size());
    EXPECT_EQ(tag, slot_tag(file, 0));

    // A fresh cache over the same file builds from the binary, with no options.
    reset_program_cache(holder());
    EXPECT_FALSE(holder().is_file_cache());
    opencl_set_cache_path(path.c_str());
    const int binary_builds = FakeDriver::binary_builds();
    cl_program p = nullptr;
    auto log = opencl_test::engine_log_of([&] { p = get("copy_buffer", "-DA"); });
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(has_line(log, "[dnn] build program from binary success. tag: " + std::to_string(tag)));
    EXPECT_EQ(binary_builds + 1, FakeDriver::binary_builds());
    EXPECT_EQ(source_builds + 1, FakeDriver::source_builds());
    // This request is answered from memory, so neither build counter moves.
    EXPECT_EQ(p, get("copy_buffer", "-DA"));
    EXPECT_EQ(binary_builds + 1, FakeDriver::binary_builds());
    // Loading a binary must leave the file as it was, with no second copy appended.
    EXPECT_EQ(file, read_file(path));
}

TEST_F(ProgramCache, RefusedBinaryEmptiesTheFileAndIsRebuiltFromSource) {
    const std::string path = use_cache_file();
    get("copy_buffer", "-DA");
    get("eye", "");
    // Drops the cache before the file is changed, so that the next request has to read the altered
    // bytes instead of finding the program in memory.
    reset_program_cache(holder());
    Bytes file = read_file(path);
    file[1032] ^= 0xFF;  // the first binary no longer starts with FAKEBIN
    opencl_test::write_file(path, file);

    opencl_set_cache_path(path.c_str());
    const int source_builds = FakeDriver::source_builds();
    const uint64_t tag = program_tag("copy_buffer", "-DA", kAdreno640);
    auto log = opencl_test::engine_log_of([&] { EXPECT_NE(nullptr, get("copy_buffer", "-DA")); });
    EXPECT_TRUE(has_line(log, "[dnn] build program from binary failed, maybe the driver updated, "
                              "rebuild build. tag: " + std::to_string(tag) +
                              " src: copy_buffer compile_options: -DA"));
    // The caller still gets a program: the refused binary costs one source build and a log line,
    // not an error.
    EXPECT_EQ(source_builds + 1, FakeDriver::source_builds());
    // The file was emptied, then the new binary stored: "eye" is gone.
    file = read_file(path);
    ASSERT_EQ(1032u + 16u, file.size());
    EXPECT_EQ(tag, slot_tag(file, 0));
    EXPECT_EQ(0, file[8 + 16 * 1 + 8]);  // the size of slot 1: unused
    get("eye", "");
    // The binary for "eye" was intact, but it went when the file was emptied, so it needs a source
    // build too.
    EXPECT_EQ(source_builds + 2, FakeDriver::source_builds());
}

TEST_F(ProgramCache, DeployModeStoresNothingAndRebuildsEveryTime) {
    const std::string path = m_dir.file("deploy.bin");
    g_opencl_deploy = true;
    opencl_set_cache_path(path.c_str());
    const int source_builds = FakeDriver::source_builds();
    auto log = opencl_test::engine_log_of([] {
        get("copy_buffer", "-DA");
        get("copy_buffer", "-DA");
    });
    size_t warnings = 0;
    for (const auto& r : log)
        warnings += r.text == "[dnn] build program from source success, but current stage is deploy.";
    EXPECT_EQ(2u, warnings);
    EXPECT_EQ(source_builds + 2, FakeDriver::source_builds());
    // The second build takes the place of the first under the same key, so the count stays at one.
    // The fixture's leak check then shows that the replaced program was released.
    EXPECT_EQ(1u, holder().nr_programs());
    // Just the part in front of the binaries: the file was created, but no binary was added.
    EXPECT_EQ(1032u, read_file(path).size());
}

TEST_F(ProgramCache, DeployModeAddsAnotherCacheFile) {
    const std::string own = m_dir.file("own.bin"), other = m_dir.file("other.bin");
    opencl_set_cache_path(other.c_str());
    get("eye", "-DB");
    // Outside deploy mode a new path replaces the cache, programs included. Only "copy_buffer" is
    // held afterwards, which is why the count below is 1 and not 2.
    opencl_set_cache_path(own.c_str());
    get("copy_buffer", "-DA");
    const Bytes own_file = read_file(own);

    g_opencl_deploy = true;
    opencl_set_cache_path(other.c_str());
    EXPECT_EQ(1u, holder().nr_programs());  // the cache was kept
    const int binary_builds = FakeDriver::binary_builds();
    get("eye", "-DB");
    // "eye" comes from the added file's binary, although the cache was first opened on the other
    // file.
    EXPECT_EQ(binary_builds + 1, FakeDriver::binary_builds());
    EXPECT_EQ(own_file, read_file(own));
}

TEST_F(ProgramCache, ClearingDropsProgramsCacheFileAndPolicies) {
    const std::string path = use_cache_file();
    get("copy_buffer", "-DA");
    const unsigned char block[12] = {0xFF, 0x17, 0x34, 0x01, 0, 0, 0, 0, 9, 0, 0, 0};
    opencl_set_algo_policy(block, sizeof(block));
    // Makes sure a policy was really registered; otherwise the check for an empty table after
    // clearing would pass without showing anything.
    ASSERT_FALSE(AlgoCacheBase::instance().id_alias().empty());

    opencl_clear_global_data();
    EXPECT_FALSE(holder().is_file_cache());
    EXPECT_EQ(0u, holder().nr_programs());
    EXPECT_EQ(0, FakeDriver::live_objects());
    EXPECT_TRUE(AlgoCacheBase::instance().id_alias().empty());
    const int source_builds = FakeDriver::source_builds();
    get("copy_buffer", "-DA");
    // With both the program and the cache file dropped, source is the only place left to build
    // from, even though the file had held this binary.
    EXPECT_EQ(source_builds + 1, FakeDriver::source_builds());
}

TEST_F(ProgramCache, NullPathFails) {
    EXPECT_TRUE(opencl_test::is_check(opencl_test::error_of([] { opencl_set_cache_path(nullptr); }),
                                      "path"));
}

TEST_F(ProgramCache, UnusableCachePathKeepsAWorkingCache) {
    const std::string bad = m_dir.file("no/such/dir/programs.bin");
    EXPECT_TRUE(opencl_test::is_check(
            opencl_test::error_of([&] { opencl_set_cache_path(bad.c_str()); }), "fp",
            "open opencl cache file failed: " + bad + " No such file or directory"));
    // The failed open leaves the holder without a file cache, yet programs still build and a later
    // valid path is accepted.
    EXPECT_FALSE(holder().is_file_cache());
    EXPECT_NE(nullptr, get("copy_buffer", "-DA"));
    const std::string good = m_dir.file("programs.bin");
    opencl_set_cache_path(good.c_str());
    EXPECT_TRUE(holder().is_file_cache());
}

}  // namespace
