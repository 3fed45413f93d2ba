#pragma once
// The program-only driver of test/libs/fake_cl_driver.c as this process's
// OpenCL library, and its counters.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace opencl_test {

class FakeDriver {
public:
    // Before the process's first OpenCL call.
    static void use() { setenv("LIBOPENCL_PATH", VYN_FAKE_CL_DRIVER_PATH, 1); }

    static int live_objects() { return counter("fake_cl_live_objects"); }
    static int source_builds() { return counter("fake_cl_source_builds"); }
    static int binary_builds() { return counter("fake_cl_binary_builds"); }

private:
    static int counter(const char* name) {
        static void* lib = dlopen(VYN_FAKE_CL_DRIVER_PATH, RTLD_LAZY);
        auto fn = reinterpret_cast<int (*)()>(lib ? dlsym(lib, name) : nullptr);
        if (!fn) {
            ADD_FAILURE() << "no " << name;
            return -1;
        }
        return fn();
    }
};

}  // namespace opencl_test
