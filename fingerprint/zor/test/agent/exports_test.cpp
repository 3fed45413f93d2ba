// The deliverable exports the fourteen entry points by name, and its other
// operations, logger, factory, trigger constants and handler tables; the
// workflow units' own end steps stay internal.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "zor_api.h"

namespace {

// Owns the dlopen handle for the length of one test. RTLD_NOW makes an undefined function symbol
// fail at load instead of at its first call, and RTLD_LOCAL keeps the library's symbols out of the
// global scope, so the tests reach them through dlsym on this handle.
struct Library {
    void* handle = dlopen(AGENT_LIB, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle) dlclose(handle);
    }
};

TEST(Exports, FourteenEntryPointsAndTheOtherNames) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const char* const names[] = {
        "zor_init_sdk", "zor_uninit_sdk", "zor_cancel", "zor_set_active_group", "zor_acquisition",
        "zor_pre_enroll", "zor_enroll", "zor_post_enroll", "zor_get_authenticator_id", "zor_authenticate",
        "zor_remove", "zor_enumerate", "zor_set_on_callback_proc", "zor_extra_api",
        // Other operations, the logger, the factory, constants and tables.
        "ree_cmd_handler", "ree_execute_cmd", "ree_workflow_end", "ree_init_hw", "ree_get_zor_prop",
        "ree_idle_task_execute", "ree_enrollment_proc_execute", "ree_verification_proc_execute",
        "ree_get_enrollment_percentage", "ree_verification_extra_api", "thread_manager_init",
        "thread_manager_run_task", "ree_output_log", "zor_ext_makefactory", "g_zor_ext_factory",
        "edge_trigger_falling", "level_trigger_high", "g_callback_handler_table", "notify",
    };
    // EXPECT rather than ASSERT, so one run reports every missing name.
    for (const char* n : names) EXPECT_NE(dlsym(lib.handle, n), nullptr) << n;
}

TEST(Exports, BoundEntriesAnswerBadHandles) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    // decltype takes the signature from the header without evaluating the name, so the test needs
    // no link-time reference to the function.
    auto init = reinterpret_cast<decltype(&zor_init_sdk)>(dlsym(lib.handle, "zor_init_sdk"));
    auto uninit = reinterpret_cast<decltype(&zor_uninit_sdk)>(dlsym(lib.handle, "zor_uninit_sdk"));
    auto extra = reinterpret_cast<decltype(&zor_extra_api)>(dlsym(lib.handle, "zor_extra_api"));
    ASSERT_TRUE(init && uninit && extra);
    // A non-null value that points at no object: init gets a valid slot that is already filled and
    // has to answer 3, as it does for a null slot.
    ree_zor_agent_t* set = reinterpret_cast<ree_zor_agent_t*>(0x10);
    EXPECT_EQ(init(&set), 3u);
    EXPECT_EQ(init(nullptr), 3u);
    EXPECT_EQ(uninit(nullptr), 3u);
    EXPECT_EQ(extra(nullptr, 2002, nullptr, 0, nullptr, nullptr), 3u);
}

}  // namespace
