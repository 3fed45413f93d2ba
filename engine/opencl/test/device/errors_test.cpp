/*
 * Checks how OpenCL statuses become names and exceptions, both for a failed call and for a
 * creation call that yields no object. The raising cases go through error_of, which returns the
 * message as a string, or "<no error>" if nothing was thrown.
 */
#include "opencl/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "support/opencl_test_support.h"

namespace {

using dnn::opencl::opencl_error_name;

// The cases sit at the edges of the named ranges: -19 and -30 have names while -20 to -29 between
// them do not, and -68 is the last before -69.
TEST(OpenCLErrors, StatusNames) {
    struct Case {
        cl_int status;
        const char* name;
    } cases[] = {
            {0, "CL_SUCCESS"},
            {-1, "CL_DEVICE_NOT_FOUND"},
            {-5, "CL_OUT_OF_RESOURCES"},
            {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
            {-20, "unknown error"},
            {-25, "unknown error"},
            {-29, "unknown error"},
            {-30, "CL_INVALID_VALUE"},
            {-42, "CL_INVALID_BINARY"},
            {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"},
            {-69, "unknown error"},
            {5, "unknown error"},
            {-1001, "unknown error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.name, opencl_error_name(c.status)) << c.status;
}

TEST(OpenCLErrors, FailedCallRaisesWithItsText) {
    // The message quotes the argument as written, cl_int(CL_INVALID_VALUE), next to its value -30.
    auto fail = [] { opencl_check(cl_int(CL_INVALID_VALUE)); };
    std::string what = opencl_test::error_of(fail);
    EXPECT_EQ(0u, what.find("opencl error -30: CL_INVALID_VALUE (cl_int(CL_INVALID_VALUE) at ::"))
            << what;
    EXPECT_EQ(')', what.back());
}

TEST(OpenCLErrors, CreationWithoutAnObjectFailsEvenWhenTheStatusSaysSuccess) {
    int object = 0;
    EXPECT_EQ("<no error>",
              opencl_test::error_of([&] { opencl_check_created(&object, CL_SUCCESS, "err"); }));
    EXPECT_EQ(0u, opencl_test::error_of([] { opencl_check_created(nullptr, CL_OUT_OF_HOST_MEMORY, "err"); })
                          .find("opencl error -6: CL_OUT_OF_HOST_MEMORY (err at ::"));
    EXPECT_EQ(0u, opencl_test::error_of([] { opencl_check_created(nullptr, CL_SUCCESS, "err"); })
                          .find("opencl call returned no object (err at ::"));
}

}  // namespace
