/*
 * Checks how the OpenCL loader picks a library and what its entries do when nothing was bound.
 * run_case sets LIBOPENCL_PATH and the default paths, starts the captures and then makes the
 * calls, the first of which loads. The Seen it returns is compared with lines built from kNames,
 * the full entry list. A loaded library stays for the life of the process, so the loading cases
 * run inside EXPECT_IN_CHILD. Debug lines are expected again on stdout, error lines on stderr with
 * "err: " before them.
 */
#include "opencl/loader.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "opencl/cl_entry_list.h"
#include "support/opencl_test_support.h"

namespace {

using opencl_test::StdioCapture;
using opencl_test::texts_of;

// The order counts: the lines about missing names are expected in the order of this list.
const char* const kNames[] = {
#define NAME(index, name, ret, kind, params, args) #name,
        VYN_OPENCL_ENTRIES(NAME)
#undef NAME
};

// What a case saw: the "opencl-stub" lines and the copies on stdout/stderr.
struct Seen {
    std::vector<std::string> debug, error;
    std::string out, err;
};

// Sets up the environment and default paths, then runs calls (the first of
// which loads) with the log and standard streams captured.
template <typename F>
Seen run_case(const char* env, std::vector<std::string> defaults, F&& calls) {
    if (env) {
        setenv("LIBOPENCL_PATH", env, 1);
    } else {
        // A variable inherited from the surrounding environment would otherwise choose the
        // library.
        unsetenv("LIBOPENCL_PATH");
    }
    // Both sources of paths must be in place before calls(), as changes have no effect once
    // loading is done.
    dnn::opencl::opencl_stub_set_default_paths_for_test(std::move(defaults));
    platform::log_capture_start();
    StdioCapture capture;
    calls();
    capture.stop();
    auto records = platform::log_capture_stop();
    return {texts_of(records, "opencl-stub", ANDROID_LOG_DEBUG),
            texts_of(records, "opencl-stub", ANDROID_LOG_ERROR), capture.out(), capture.err()};
}

std::string joined(const std::vector<std::string>& lines, const std::string& prefix = "") {
    std::string all;
    for (const auto& l : lines) all += prefix + l;
    return all;
}

std::vector<std::string> missing_lines(const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    // The same text is expected at debug level when an opened library lacks the name, and at error
    // level when a fallback is called.
    for (const auto& n : names) lines.push_back("failed to load opencl func: " + n + "\n");
    return lines;
}

std::vector<std::string> all_names_but(const std::vector<std::string>& found) {
    std::vector<std::string> names;
    // Walking kNames rather than found keeps the list order; an empty found gives all 101 names.
    for (const char* n : kNames)
        if (std::find(found.begin(), found.end(), n) == found.end()) names.push_back(n);
    return names;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    // An s shorter than prefix compares unequal, so it needs no check of its own.
    return s.compare(0, prefix.size(), prefix) == 0;
}

cl_uint platform_count() {
    // The partial library sets 7. A fallback would leave n at 0 and return CL_INVALID_PLATFORM.
    cl_uint n = 0;
    EXPECT_EQ(CL_SUCCESS, clGetPlatformIDs(0, nullptr, &n));
    return n;
}

// Only reads the list, so it needs no child process. The order matters, since the loader stops at
// the first path that opens. The last name has no slash, which leaves the search to dlopen.
TEST(OpenCLLoader, DefaultPathsInOrderWithoutTheApplicationFolder) {
    EXPECT_EQ((std::vector<std::string>{"/vendor/lib64/libOpenCL.so", "/system/lib64/libOpenCL.so",
                                        "/system/lib64/libOpenCL_system.so",
                                        "/system/lib64/egl/libGLES_mali.so",
                                        "/system/vendor/lib64/libOpenCL.so",
                                        "/system/vendor/lib64/egl/libGLES_mali.so",
                                        "/system/vendor/lib64/libPVROCL.so", "libOpenCL.so"}),
              dnn::opencl::opencl_stub_default_paths());
}

// Three lines report the failed segment, the opened one and the choice; the 98 after them are the
// 101 entries less the three the partial library has. The exact total also shows that the default
// path was not tried.
TEST(OpenCLLoader, MissingSegmentThenValidOpensTheSecond) {
    EXPECT_IN_CHILD({
        const std::string env = std::string("/nonexistent/libOpenCL.so:") + VYN_PARTIAL_OPENCL_PATH;
        Seen seen = run_case(env.c_str(), {VYN_NOT_OPENCL_PATH}, [] {
            EXPECT_EQ(7u, platform_count());
            EXPECT_EQ(123, clFlush(nullptr));
        });
        ASSERT_EQ(3u + 98u, seen.debug.size());
        EXPECT_TRUE(starts_with(seen.debug[0],
                                "try dlopen OpenCL lib failed : /nonexistent/libOpenCL.so err="))
                << seen.debug[0];
        EXPECT_EQ(std::string("try dlopen OpenCL lib : ") + VYN_PARTIAL_OPENCL_PATH + " successed\n",
                  seen.debug[1]);
        EXPECT_EQ(std::string("use opencl: ") + VYN_PARTIAL_OPENCL_PATH + "\n", seen.debug[2]);
        EXPECT_EQ(missing_lines(all_names_but({"clGetPlatformIDs", "clFlush", "clFinish"})),
                  std::vector<std::string>(seen.debug.begin() + 3, seen.debug.end()));
        EXPECT_TRUE(seen.error.empty());
        EXPECT_EQ(joined(seen.debug), seen.out);
        EXPECT_EQ("", seen.err);

        // Found entries log nothing more, and loading is final.
        Seen again = run_case(VYN_NOT_OPENCL_PATH, {}, [] {
            // The environment now names another library, yet 7 and 124 still come from the first.
            // clFinish was not called before and still logs nothing, as the first load had bound
            // it.
            EXPECT_EQ(7u, platform_count());
            EXPECT_EQ(124, clFinish(nullptr));
        });
        EXPECT_TRUE(again.debug.empty());
        EXPECT_TRUE(again.error.empty());
        EXPECT_EQ("", again.out + again.err);
    });
}

// Two failed segments, one failed default, the opened path and the choice make 5 lines, then come
// 98 missing names. Trying the last default would add a line, so the total shows that the search
// ends at the first success.
TEST(OpenCLLoader, NoSegmentOpensSoTheDefaultPathsAreTriedInOrder) {
    EXPECT_IN_CHILD({
        Seen seen = run_case("/none/a.so:/none/b.so",
                             {"/none/d1.so", VYN_PARTIAL_OPENCL_PATH, VYN_NOT_OPENCL_PATH},
                             [] { EXPECT_EQ(7u, platform_count()); });
        ASSERT_GE(seen.debug.size(), 5u);
        for (int i = 0; i < 3; ++i) {
            const char* path[] = {"/none/a.so", "/none/b.so", "/none/d1.so"};
            EXPECT_TRUE(starts_with(seen.debug[i], std::string("try dlopen OpenCL lib failed : ") +
                                                           path[i] + " err="))
                    << seen.debug[i];
        }
        EXPECT_EQ(std::string("try dlopen OpenCL lib : ") + VYN_PARTIAL_OPENCL_PATH + " successed\n",
                  seen.debug[3]);
        EXPECT_EQ(std::string("use opencl: ") + VYN_PARTIAL_OPENCL_PATH + "\n", seen.debug[4]);
        EXPECT_EQ(5u + 98u, seen.debug.size());
    });
}

// A library that opens ends the search even without a single OpenCL name; the partial library in
// the defaults would have answered 7.
TEST(OpenCLLoader, LibraryWithoutOpenCLCountsAsFoundAndEveryEntryFallsBack) {
    EXPECT_IN_CHILD({
        Seen seen = run_case(VYN_NOT_OPENCL_PATH, {VYN_PARTIAL_OPENCL_PATH}, [] {
            // 5 is a marker: the fallback returns its status without writing through the pointer.
            cl_uint n = 5;
            EXPECT_EQ(CL_INVALID_PLATFORM, clGetPlatformIDs(0, nullptr, &n));
            EXPECT_EQ(5u, n);
        });
        ASSERT_EQ(2u + 101u, seen.debug.size());
        EXPECT_EQ(std::string("use opencl: ") + VYN_NOT_OPENCL_PATH + "\n", seen.debug[1]);
        EXPECT_EQ(missing_lines(all_names_but({})),
                  std::vector<std::string>(seen.debug.begin() + 2, seen.debug.end()));
        EXPECT_EQ(std::vector<std::string>{"failed to load opencl func: clGetPlatformIDs\n"},
                  seen.error);
        EXPECT_EQ("err: failed to load opencl func: clGetPlatformIDs\n", seen.err);
    });
}

// An empty segment opens the program itself, whose lookup finds the loader's
// own entries; binding them would make every call recurse.
TEST(OpenCLLoader, EmptySegmentBindsNoneOfTheLoadersOwnEntries) {
    EXPECT_IN_CHILD({
        Seen seen = run_case("", {VYN_PARTIAL_OPENCL_PATH}, [] {
            cl_uint n = 5;
            EXPECT_EQ(CL_INVALID_PLATFORM, clGetPlatformIDs(0, nullptr, &n));
            // Each of the two calls adds one error line, while the 101 debug lines show that no
            // entry was bound.
            EXPECT_EQ(nullptr, clCreateBuffer(nullptr, 0, 4, nullptr, nullptr));
        });
        ASSERT_EQ(2u + 101u, seen.debug.size());
        EXPECT_EQ("use opencl: \n", seen.debug[1]);
        EXPECT_EQ(2u, seen.error.size());
    });
}

// A library carrying a copy of this loader counts as found; its entries use
// its own table, which finds no driver in it, instead of calling back here.
TEST(OpenCLLoader, LibraryWithACopyOfTheLoaderFallsBackInsteadOfLooping) {
    EXPECT_IN_CHILD({
        Seen seen = run_case(VYN_LOADER_COPY_PATH, {VYN_PARTIAL_OPENCL_PATH}, [] {
            // One error line for each of the two calls is expected, as with a plain fallback. The
            // debug lines have only a lower bound here.
            cl_uint n = 5;
            EXPECT_EQ(CL_INVALID_PLATFORM, clGetPlatformIDs(0, nullptr, &n));
            EXPECT_EQ(5u, n);
            EXPECT_EQ(nullptr, clCreateBuffer(nullptr, 0, 4, nullptr, nullptr));
        });
        ASSERT_GE(seen.debug.size(), 2u);
        EXPECT_EQ(std::string("use opencl: ") + VYN_LOADER_COPY_PATH + "\n", seen.debug[1]);
        EXPECT_EQ(2u, seen.error.size());
    });
}

// Calls an entry with every argument zero: a fallback reads none of them.
template <typename R, typename... A>
R call_with_zeros(R(CL_API_CALL* fn)(A...)) {
    // A{} is a null pointer or a zero for each parameter type. The return also serves the void
    // entry, since a void function may return a void expression.
    return fn(A{}...);
}

// Every entry returns what its fallback class says: 23 null objects, one
// nothing (clSVMFree), CL_INVALID_PLATFORM for the other 77.
void check_every_fallback() {
    int objects = 0, statuses = 0, nothings = 0;
// kind is OBJECT, STATUS or NOTHING and is pasted to pick a check_ macro. Those can be defined
// after this line because macros expand where they are used, in the VYN_OPENCL_ENTRIES line.
#define CHECK_FALLBACK(index, name, ret, kind, params, args) check_##kind(&::name);
#define check_OBJECT(fn)                          \
    do {                                          \
        EXPECT_EQ(nullptr, call_with_zeros(fn));  \
        ++objects;                                \
    } while (0)
#define check_STATUS(fn)                                     \
    do {                                                     \
        EXPECT_EQ(CL_INVALID_PLATFORM, call_with_zeros(fn)); \
        ++statuses;                                          \
    } while (0)
#define check_NOTHING(fn)     \
    do {                      \
        call_with_zeros(fn);  \
        ++nothings;           \
    } while (0)
    VYN_OPENCL_ENTRIES(CHECK_FALLBACK)
#undef check_OBJECT
#undef check_STATUS
#undef check_NOTHING
#undef CHECK_FALLBACK
    EXPECT_EQ(23, objects);
    // 23 + 77 + 1 makes the 101 entries that the load cases count, so a new entry changes those
    // totals too.
    EXPECT_EQ(77, statuses);
    EXPECT_EQ(1, nothings);
}

// When no library opens, the missing names are not listed at debug level; just the two failed
// tries are. The error lines are one for the failed search and one for each call, so
// clGetPlatformIDs and clCreateContext appear twice: from the direct calls, then from
// check_every_fallback in list order.
TEST(OpenCLLoader, NoLibraryEveryEntryFallsBackWithoutTouchingItsArguments) {
    EXPECT_IN_CHILD({
        Seen seen = run_case(nullptr, {"/none/1.so", "/none/2.so"}, [] {
            cl_uint n = 55;
            EXPECT_EQ(CL_INVALID_PLATFORM, clGetPlatformIDs(0, nullptr, &n));
            EXPECT_EQ(55u, n);
            // 77 is a marker like 55 above: a fallback for a creation call returns null and leaves
            // the error code unwritten.
            cl_int err = 77;
            EXPECT_EQ(nullptr, clCreateContext(nullptr, 0, nullptr, nullptr, nullptr, &err));
            EXPECT_EQ(77, err);
            check_every_fallback();
        });
        ASSERT_EQ(2u, seen.debug.size());
        EXPECT_TRUE(starts_with(seen.debug[1], "try dlopen OpenCL lib failed : /none/2.so err="));
        std::vector<std::string> want{"can not find opencl\n",
                                      "failed to load opencl func: clGetPlatformIDs\n",
                                      "failed to load opencl func: clCreateContext\n"};
        for (const char* n : kNames) want.push_back(std::string("failed to load opencl func: ") + n + "\n");
        EXPECT_EQ(want, seen.error);
        EXPECT_EQ(joined(want, "err: "), seen.err);
        EXPECT_EQ(joined(seen.debug), seen.out);
    });
}

}  // namespace
