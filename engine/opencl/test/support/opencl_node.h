#pragma once
// Tests of OpenCL comp nodes on PoCL: a PoCL cache folder shared by the
// children of one test binary (so they compile each kernel once), and the
// start of a child on the forwarding library with the engine initialised.
#include <string>

#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "opencl/memory_manager.h"
#include "opencl/opencl_property.h"
#include "opr/registration.h"
#include "support/opencl_gpu.h"
#include "support/opencl_test_support.h"

namespace opencl_test {

// Made by the parent on first use (call it from SetUpTestSuite), removed at
// its exit; children leave with _exit.
inline const std::string& pocl_cache_dir() {
    static TempDir dir;
    return dir.path();
}

// In a child, before its first OpenCL call.
inline Gpu start_engine_on_gpu(const char* profile = "adreno640") {
    Gpu shim(pocl_cache_dir(), profile);
    engine::init_engine();
    return shim;
}

inline engine::OpenCLProperty& property_of(engine::CompNode cn) {
    return *cn.env().opencl_property();
}

inline dnn::opencl::OpenCLMemoryManager& memory_of(engine::CompNode cn) {
    return property_of(cn).runtime->memory_manager();
}

class PoclTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pocl_cache_dir(); }
};

}  // namespace opencl_test
