// Programs on a real driver: built from source in one process, from the
// cache file in the next, rebuilt when the driver refuses a binary.
#include "opencl/program_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "opencl/device_info.h"
#include "opencl/global_settings.h"
#include "support/opencl_gpu.h"
#include "support/opencl_test_support.h"

namespace {

using namespace dnn::opencl;
using opencl_test::count_prefix;
using opencl_test::has_line;

// The leading space matters to the log checks: a build from source is logged as "options=
// -cl-fast...", so the prefix "clBuildProgram options= " with its trailing space tells it from a
// build whose options do not begin with a space.
const char* const kOptions = " -cl-fast-relaxed-math -cl-mad-enable";

// A context on the shown device and its GPU type word.
struct Device {
    // A failed context creation is reported with EXPECT, since gtest's ASSERT macros cannot be
    // used in a constructor.
    explicit Device(const opencl_test::Gpu& shim) : id(shim.device()) {
        cl_int err = CL_SUCCESS;
        context = clCreateContext(nullptr, 1, &id, nullptr, nullptr, &err);
        EXPECT_EQ(CL_SUCCESS, err);
        // The word goes into the program's tag together with file name and options, so tests that
        // compute a tag with program_tag must pass this same value.
        word = OpenCLDeviceInfo(id).m_gpu_type.word();
    }
    // This drops the test's own reference. By the OpenCL rules the context lives on while programs
    // made in it, such as those in the process's cache, still exist.
    ~Device() { clReleaseContext(context); }
    // The program of a registered file from the process's program cache.
    cl_program program(const char* file = "copy_buffer",
                       const std::string& options = kOptions) const {
        // The result is not released by the tests: a second request in the same process is
        // expected to give the same handle back.
        return get_program(opencl_program_cache(), context, id, file, options, word);
    }
    // A kernel of that program, made through the process's program cache.
    cl_kernel kernel(const char* file, const char* name) const {
        // Going through create_kernel rather than clCreateKernel lets the cache notice that a
        // program lacks the kernel and rebuild it, which asking for the program alone would not
        // show.
        return opencl_program_cache().create_kernel(context, id, file, kOptions, word, name);
    }
    cl_device_id id;
    cl_context context = nullptr;
    uint32_t word = 0;
};

// The placeholder kernel of a registered source, created from the program.
void expect_usable(cl_program program, const std::string& file) {
    // ASSERT returns from this helper alone, so a null program fails the test without reaching
    // clCreateKernel, and the caller goes on.
    ASSERT_NE(nullptr, program);
    cl_int err = CL_SUCCESS;
    // The name is built from the file's: "eye" gives "placeholder_eye". A program built from
    // another source fails here with a kernel name error.
    cl_kernel kernel = clCreateKernel(program, ("placeholder_" + file).c_str(), &err);
    EXPECT_EQ(CL_SUCCESS, err);
    if (kernel) clReleaseKernel(kernel);
}

// Counts the leading used entries of the cache file's table. The table starts at byte 8 with 16
// bytes an entry, the tag in the first 8, and an entry counts as used when one of the four bytes
// after its tag is not zero. For n = 1 these are bytes 32 to 35. Counting stops at the first
// unused entry or at the end of the file, so an empty file gives 0.
size_t slots_used(const std::vector<unsigned char>& file) {
    size_t n = 0;
    while (8 + 16 * (n + 1) <= file.size() && file[8 + 16 * n + 8] | file[8 + 16 * n + 9] |
                                                      file[8 + 16 * n + 10] | file[8 + 16 * n + 11])
        ++n;
    return n;
}

// gtest makes a new fixture for each test, so a test starts with an empty directory, while the
// children started within one test share its cache file and PoCL directory.
class PoclPrograms : public ::testing::Test {
protected:
    std::string cache() const { return m_dir.file("programs.bin"); }
    std::string pocl_dir() const { return m_dir.file("pocl"); }
    opencl_test::TempDir m_dir;
};

// Three children follow one another on the same cache file: the first builds from source and
// stores, the second loads, the third has its binary refused. The parent reads the file between
// them, as the file is what one process hands to the next.
TEST_F(PoclPrograms, BinaryStoredByOneProcessIsLoadedByTheNext) {
    std::vector<unsigned char> file;
    // The log is cleared after the device and the cache path are set up, so the counts cover the
    // program request alone: one creation from source, one build, one fetch of the binary to
    // store.
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(pocl_dir());
        Device device(shim);
        opencl_set_cache_path(cache().c_str());
        shim.clear_call_log();
        cl_program p = device.program();
        expect_usable(p, "copy_buffer");
        auto calls = shim.call_log();
        EXPECT_EQ(1u, count_prefix(calls, "clCreateProgramWithSource"));
        EXPECT_EQ(1u, count_prefix(calls, std::string("clBuildProgram options=") + kOptions));
        EXPECT_EQ(1u, count_prefix(calls, "clGetProgramInfo CL_PROGRAM_BINARIES"));
    });
    file = opencl_test::read_file(cache());
    ASSERT_EQ(1u, slots_used(file));
    // 1032 bytes is the size of a file without programs: 8 bytes and 64 table entries of 16. What
    // lies beyond is the stored binary, expected to exceed 1000 bytes.
    EXPECT_GT(file.size(), 1032u + 1000u);

    // The one build here must not show the source options. The second device.program() returns the
    // same handle and leaves the log's length unchanged, so it made no OpenCL call.
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(pocl_dir());
        Device device(shim);
        opencl_set_cache_path(cache().c_str());
        const uint64_t tag = program_tag("copy_buffer", kOptions, device.word);
        shim.clear_call_log();
        cl_program p = nullptr;
        auto log = opencl_test::engine_log_of([&] { p = device.program(); });
        expect_usable(p, "copy_buffer");
        EXPECT_TRUE(has_line(log, "[dnn] build program from binary success. tag: " + std::to_string(tag)));
        auto calls = shim.call_log();
        EXPECT_EQ(1u, count_prefix(calls, "clCreateProgramWithBinary"));
        EXPECT_EQ(1u, count_prefix(calls, "clBuildProgram options="));
        EXPECT_EQ(0u, count_prefix(calls, "clBuildProgram options= "));
        EXPECT_EQ(0u, count_prefix(calls, "clCreateProgramWithSource"));
        EXPECT_EQ(p, device.program());
        EXPECT_EQ(calls.size(), shim.call_log().size());
    });
    // Loading must not rewrite the file: it is compared byte for byte with what the first process
    // left.
    EXPECT_EQ(file, opencl_test::read_file(cache()));

    // A binary the driver refuses: the file is emptied and the rebuilt one stored.
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(pocl_dir());
        Device device(shim);
        opencl_set_cache_path(cache().c_str());
        shim.garbage_binaries(true);
        shim.clear_call_log();
        cl_program p = nullptr;
        auto log = opencl_test::engine_log_of([&] { p = device.program(); });
        expect_usable(p, "copy_buffer");
        const uint64_t tag = program_tag("copy_buffer", kOptions, device.word);
        EXPECT_TRUE(has_line(log, "[dnn] build program from binary failed, maybe the driver updated, "
                                  "rebuild build. tag: " + std::to_string(tag) +
                                  " src: copy_buffer compile_options: " + kOptions));
        auto calls = shim.call_log();
        EXPECT_EQ(1u, count_prefix(calls, "clCreateProgramWithBinary"));
        EXPECT_EQ(1u, count_prefix(calls, "clCreateProgramWithSource"));
    });
    file = opencl_test::read_file(cache());
    // Still one entry: the rebuilt program took the place of the refused one instead of being
    // added beside it.
    EXPECT_EQ(1u, slots_used(file));
}

// Slots holding valid binaries of other programs: the driver builds them,
// but the kernel asked for is missing. The program is rebuilt from source
// (once) and the file repaired, so the next process builds from the binary.
TEST_F(PoclPrograms, BinaryOfAnotherProgramIsRebuiltFromSourceOnce) {
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(pocl_dir());
        Device device(shim);
        opencl_set_cache_path(cache().c_str());
        device.program("copy_buffer");
        device.program("eye");
    });
    std::vector<unsigned char> file = opencl_test::read_file(cache());
    ASSERT_EQ(2u, slots_used(file));
    // Only bytes 8 to 15 and 24 to 31 change places, while the rest of both entries and the
    // binaries stay. A lookup of copy_buffer's tag therefore finds the binary of eye, which is
    // valid for the driver but has no placeholder_copy_buffer.
    std::swap_ranges(file.begin() + 8, file.begin() + 16, file.begin() + 24);  // the two tags
    opencl_test::write_file(cache(), file);

    // The first pass expects the warning and one build from source. The second pass, a new process
    // on the same file, expects neither, which shows that the repair reached the file.
    for (bool repaired : {false, true}) {
        SCOPED_TRACE(repaired ? "the next process" : "the process that finds the swap");
        EXPECT_IN_CHILD({
            opencl_test::Gpu shim(pocl_dir());
            Device device(shim);
            opencl_set_cache_path(cache().c_str());
            shim.clear_call_log();
            cl_kernel k = nullptr;
            auto log = opencl_test::engine_log_of(
                    [&] { k = device.kernel("copy_buffer", "placeholder_copy_buffer"); });
            EXPECT_NE(nullptr, k);
            if (k) clReleaseKernel(k);
            const std::string warning =
                    "[dnn] build program from binary failed, maybe the driver updated, rebuild "
                    "build. tag: " +
                    std::to_string(program_tag("copy_buffer", kOptions, device.word)) +
                    " src: copy_buffer compile_options: " + kOptions;
            EXPECT_EQ(!repaired, has_line(log, warning));
            EXPECT_EQ(repaired ? 0u : 1u,
                      count_prefix(shim.call_log(), "clCreateProgramWithSource"));
        });
    }

    // A kernel the source lacks too: one rebuild, then the error.
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(pocl_dir());
        Device device(shim);
        opencl_set_cache_path(cache().c_str());
        shim.clear_call_log();
        std::string what = opencl_test::error_of([&] { device.kernel("copy_buffer", "no_such"); });
        EXPECT_NE(std::string::npos, what.find("CL_INVALID_KERNEL_NAME")) << what;
        EXPECT_EQ(1u, count_prefix(shim.call_log(), "clCreateProgramWithSource"));
    });
}

// Two requests with the same file and options in one process give two builds from source, so in
// deploy mode the program is not reused from memory either.
TEST_F(PoclPrograms, DeployModeBuildsFromSourceEveryTimeAndStoresNothing) {
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(pocl_dir(), "mali-g76");
        Device device(shim);
        g_opencl_deploy = true;
        opencl_set_cache_path(cache().c_str());
        shim.clear_call_log();
        for (int i = 0; i < 2; ++i)
            expect_usable(device.program("eye"), "eye");
        EXPECT_EQ(2u, count_prefix(shim.call_log(), "clCreateProgramWithSource"));
    });
    // The file exists but holds just its 8 bytes and 64 empty entries: 8 + 64 * 16 = 1032.
    EXPECT_EQ(1032u, opencl_test::read_file(cache()).size());
}

// The option turns each __kernel in the source into an unknown word, so the compiler itself fails
// and writes a log. The second attempt shows that the first left nothing behind that would change
// the outcome.
TEST_F(PoclPrograms, FailedBuildReportsTheLogAndLeavesNoEntry) {
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(pocl_dir());
        Device device(shim);
        const std::string options = "-D__kernel=no_such_qualifier";
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string what = opencl_test::error_of([&] {
                device.program("copy_buffer", options);
            });
            const std::string head = "clBuildProgram error: src=copy_buffer opt=" + options +
                                     " errno=CL_BUILD_PROGRAM_FAILURE\n";
            // Position 0 means that the message starts with this head. The next check asks for
            // more text after it, which is the compiler's log.
            EXPECT_EQ(0u, what.find(head)) << what;
            EXPECT_GT(what.size(), head.size()) << "no build log";
            EXPECT_EQ(0u, opencl_program_cache().nr_programs());
        }
    });
}

}  // namespace
