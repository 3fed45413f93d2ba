// The frame of the exported interface: global entries, null arguments, the
// context makers and the failure convention of every entry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "engine/comp_node.h"
#include "engine/error.h"
#include "engine/log.h"
#include "platform/log_capture.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "sdk/options.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using sdk_test::sdk_texts_of;
using sdk_test::ScopedSdkLogLevel;
using Texts = std::vector<std::string>;

// A non-null marker that is only compared, never dereferenced. A maker that wrote null or a
// half-made context into its result on failure would change it, which a null start value could not
// show.
void* const kUntouched = reinterpret_cast<void*>(0x5a5a);

// An engine object that notes when the compute nodes are finalized.
class FinalizeProbe final : public engine::CompNodeBoundObject {
public:
    // Reads the state kept by the base class, so the probe needs no flag of its own. The shutdown
    // test below relies on 2 showing up only after a shutdown that really ran.
    bool finalized() const { return state() == 2; }

private:
    // The probe owns nothing on a compute node, so it has nothing to hand back; overriding this
    // just makes the class concrete.
    std::shared_ptr<void> on_comp_node_finalize() override { return {}; }
};

// Makes a context through the memory maker, with no device option. The caller owns it and must
// pass it to VYN_release: a leaked one stays in the live count and breaks the tests that expect an
// exact number.
void* make_ok_context() {
    void* ctx = nullptr;
    EXPECT_EQ(0, sdk_test::make_test_context_from_memory("ok", nullptr, &ctx));
    return ctx;
}

TEST(SdkFrame, ReleaseCountsAndIgnoresNull) {
    // Counts are compared with this start value, so the test does not depend on what else is alive
    // in the process.
    int before = sdk::live_contexts();
    // Done before the context is made, so a null release that wrongly lowered the count would show
    // as a wrong sum in the next check.
    VYN_release(nullptr);
    void* ctx = make_ok_context();
    EXPECT_EQ(before + 1, sdk::live_contexts());
    VYN_release(ctx);
    EXPECT_EQ(before, sdk::live_contexts());
}

TEST(SdkFrame, DescribeAndColorSpaces) {
    void* ctx = make_ok_context();
    const char* text = nullptr;
    int spaces = 0;
    EXPECT_EQ(0, VYN_describe(ctx, &text));
    EXPECT_STREQ("test context ok", text);
    EXPECT_EQ(0, VYN_get_color_spaces(ctx, &spaces));
    EXPECT_EQ(2, spaces);
    VYN_release(ctx);
}

// Each entry's null pointer: its status, its one line, the out-pointer as it was.
TEST(SdkFrame, NullArguments) {
    void* ctx = make_ok_context();
    const char* text = "untouched";
    // Like the text above, a start value that the refused calls must leave alone; the lambdas
    // capture both by reference and the checks after the loop read them.
    int value = -7;
    struct Row {
        const char* what;
        std::function<int()> call;
        Texts lines;
    };
    const std::string p = "SDK[ERR] null pointer: ";
    // A row with several nulls still expects a single line: arguments are checked in order and the
    // first null ends the call. With path and result both null, only config_path is named; result
    // is named once the path is given.
    const Row rows[] = {
            {"describe ctx", [&] { return VYN_describe(nullptr, &text); }, {p + "ctx"}},
            {"describe out", [&] { return VYN_describe(ctx, nullptr); }, {p + "out"}},
            {"colour ctx", [&] { return VYN_get_color_spaces(nullptr, &value); }, {p + "ctx"}},
            {"colour out", [&] { return VYN_get_color_spaces(ctx, nullptr); }, {p + "out"}},
            {"version", [&] { return VYN_get_version(nullptr); }, {p + "out"}},
            {"option value", [&] { return VYN_get_global_option(9, nullptr); }, {p + "value"}},
            {"maker path and result",
             [&] { return sdk_test::make_test_context_from_file(nullptr, nullptr, nullptr); },
             {p + "config_path"}},
            {"maker result",
             [&] { return sdk_test::make_test_context_from_file("ok", nullptr, nullptr); },
             {p + "result"}},
            {"memory maker data",
             [&] { return sdk_test::make_test_context_from_memory(nullptr, nullptr, nullptr); },
             {p + "config_data"}},
    };
    // Taken after ctx is made, so it includes that one; the refused makers must not add to it.
    int live = sdk::live_contexts();
    for (const Row& r : rows) {
        int status = -1;
        EXPECT_EQ(r.lines, sdk_texts_of([&] { status = r.call(); })) << r.what;
        EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status) << r.what;
        // at level 5 the same status, and nothing written
        ScopedSdkLogLevel silent(5);
        // The level guard lives for one pass of the loop, so the next row's first call can log its
        // line again.
        EXPECT_EQ(Texts{}, sdk_texts_of([&] { status = r.call(); })) << r.what;
        EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status) << r.what;
    }
    EXPECT_STREQ("untouched", text);
    EXPECT_EQ(-7, value);
    EXPECT_EQ(live, sdk::live_contexts());
    VYN_release(ctx);
}

TEST(SdkFrame, VersionIsOneStaticText) {
    const char* a = nullptr;
    const char* b = nullptr;
    // This entry answers 1 on success, unlike its neighbours, which answer 0.
    EXPECT_EQ(1, VYN_get_version(&a));
    EXPECT_EQ(1, VYN_get_version(&b));
    ASSERT_NE(nullptr, a);
    // Compares addresses, not characters: both calls must hand out the same storage.
    EXPECT_EQ(a, b);
    EXPECT_NE(nullptr, std::strstr(a, "_vynbase_fd_")) << a;
    EXPECT_EQ(0, VYN_set_opencl_priority(7));
}

TEST(SdkFrame, ShutdownOnlyWithoutLiveContexts) {
    void* ctx = make_ok_context();
    // An exact count, not a difference: one context leaked by an earlier test in the process would
    // make the second shutdown below refuse as well, so the test stops here instead.
    ASSERT_EQ(1, sdk::live_contexts());
    // Must exist before the first shutdown, so that it can tell the refused call from the one that
    // goes through.
    FinalizeProbe probe;
    VYN_shutdown();
    EXPECT_FALSE(probe.finalized());
    VYN_release(ctx);
    // The count is now 0, so this call finalizes the compute nodes and the probe sees it.
    VYN_shutdown();
    EXPECT_TRUE(probe.finalized());
    // compute nodes come back on demand
    int ran = 0;
    DeviceOption cpu{VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, nullptr};
    // The lambda captures nothing, so it converts to a plain function pointer and reaches the
    // counter through the void argument. The counter is read right after the call, so the function
    // must have finished by then.
    EXPECT_EQ(0, VYN_dispatch_func_to_comp_node(&cpu, [](void* p) { ++*static_cast<int*>(p); },
                                                &ran));
    EXPECT_EQ(1, ran);
}

// The convention through a family whose factory fails at a chosen step: the
// status, the line, *result as the caller left it and the count restored.
TEST(SdkFrame, MakerFailuresKeepResultAndCount) {
    // One past the last allowed id: the range is 0 to 1023.
    DeviceOption bad_dev{VYN_DEVICE_CPU, 1024, 0, 0, nullptr};
    struct Row {
        const char* script;
        const DeviceOption* option;
        int status;
        Texts lines;
    };
    // The script picks the step that fails. Numbered SDK errors come back as their own status,
    // such as 9 for a missing file; other exceptions become VYN_STATUS_FAILED. The engine and
    // kernel rows expect no SDK line. The last row uses a script that would succeed, so its
    // failure can only come from the device option.
    const Row rows[] = {
            {"missing", nullptr, 9, {"SDK[ERR] Error[9] Cannot open the file: missing"}},
            {"kind", nullptr, 4, {"SDK[ERR] Error[4] unknown config kind: kind"}},
            {"count", nullptr, 6, {"SDK[ERR] Error[6] ConfigLoader too much models"}},
            {"engine", nullptr, VYN_STATUS_FAILED, {}},
            {"kernel", nullptr, VYN_STATUS_FAILED, {}},
            {"bad_alloc", nullptr, VYN_STATUS_FAILED, {"SDK[ERR] std::bad_alloc"}},
            {"ok", &bad_dev, VYN_STATUS_FAILED,
             {"SDK[ERR] Unsuitable DeviceOption.dev_id, which should be 0-1023, and No.1023 are "
              "reserved. Start from No.0 is recommended."}},
    };
    int live = sdk::live_contexts();
    for (const Row& r : rows) {
        // Set anew for each row, so one maker's stray write cannot be blamed on the next.
        void* result = kUntouched;
        int status = -1;
        EXPECT_EQ(r.lines, sdk_texts_of([&] {
                      status = sdk_test::make_test_context_from_file(r.script, r.option, &result);
                  })) << r.script;
        EXPECT_EQ(r.status, status) << r.script;
        EXPECT_EQ(kUntouched, result) << r.script;
        EXPECT_EQ(live, sdk::live_contexts()) << r.script;
    }
}

// The engine's own line carries the kernel's text; the SDK adds none.
TEST(SdkFrame, KernelFailureIsTheEngineLine) {
    void* result = kUntouched;
    // Captures the log records of the whole platform layer, not just the SDK's texts. No fatal
    // assertion stands between start and stop, so the capture is ended even when a check fails.
    platform::log_capture_start();
    int status = sdk_test::make_test_context_from_memory("kernel", nullptr, &result);
    bool found = false;
    for (const auto& r : platform::log_capture_stop())
        found |= r.tag == "runtime" && r.text.find("TypeCvt from Float32 to Uint8 is not "
                                                   "supported in this build") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(VYN_STATUS_FAILED, status);
    EXPECT_EQ(kUntouched, result);
}

// The default device of a context goes back to the pool with it.
TEST(SdkFrame, ContextHoldsItsDefaultDevice) {
    void* ctx = make_ok_context();
    // The handle is a void pointer made from a Releasable pointer, so it must be cast back to that
    // type first; going straight to TestContext could give a wrong address if the base is not at
    // offset 0.
    auto& held = static_cast<sdk_test::TestContext*>(static_cast<sdk::Releasable*>(ctx))
                         ->device_option();
    // A copy, because the reference above points into the context and dangles after the release,
    // while the ids are still needed for the last check.
    DeviceOption opt = held.value();
    EXPECT_EQ(VYN_DEVICE_CPU, opt.device_type);
    EXPECT_EQ(1, sdk::device_pool().use_count({opt.dev_id, opt.stream_id}));
    VYN_release(ctx);
    EXPECT_EQ(0, sdk::device_pool().use_count({opt.dev_id, opt.stream_id}));
}

enum class Throw { SDK_NUMBERED, SDK_BARE, ENGINE, BAD_ALLOC, INT };
// A global because the entry hook is a plain function without arguments; set it before calling an
// entry.
Throw g_throw;

// Covers the ways an entry can fail. Code 0 would read as success if passed on, so it must turn
// into VYN_STATUS_FAILED. The int is no std::exception, so only a catch-all handler stops it, and
// its 7 must not become the status.
void throw_injected() {
    switch (g_throw) {
        case Throw::SDK_NUMBERED:
            throw sdk::SdkError(6, "injected");
        case Throw::SDK_BARE:
            throw sdk::SdkError(0, "injected");
        case Throw::ENGINE:
            throw engine::EngineError("injected");
        case Throw::BAD_ALLOC:
            throw std::bad_alloc();
        case Throw::INT:
            throw 7;
    }
}

// Fails the test if the dispatch entry gets as far as running its function, that is, if the hook
// threw too late or not at all.
void never_called(void*) { ADD_FAILURE() << "dispatched despite the failure"; }

TEST(SdkFrame, InjectedThrowInEveryEntry) {
    void* ctx = make_ok_context();
    const char* text = "untouched";
    int value = -7;
    DeviceOption cpu{VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, nullptr};
    // Four zero bytes are a valid empty fastrun cache, so without the hook the install would
    // succeed; a failure status therefore proves that the hook was reached.
    const uint8_t blob[4] = {};
    uint8_t pixel = 0;
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_GRAY;
    desc.height = desc.width = 1;
    desc.gray = &pixel;
    Image* const kNoImage = reinterpret_cast<Image*>(0x5a5a);
    Image* image = kNoImage;
    // entries with a status, then those with a bool, then those without
    const std::vector<std::pair<const char*, std::function<int()>>> status_entries = {
            {"describe", [&] { return VYN_describe(ctx, &text); }},
            {"colour", [&] { return VYN_get_color_spaces(ctx, &value); }},
            {"version", [&] { return VYN_get_version(&text); }},
            {"opencl priority", [&] { return VYN_set_opencl_priority(0); }},
            {"backbone set", [&] { return VYN_set_backbone_log_level(3); }},
            {"option set", [&] { return VYN_set_global_option(3, 1); }},
            {"option get", [&] { return VYN_get_global_option(3, &value); }},
            {"dispatch", [&] { return VYN_dispatch_func_to_comp_node(&cpu, never_called, &value); }},
            {"sync level", [&] { return VYN_set_cpu_sync_level(0); }},
            {"fastrun set", [&] { return VYN_set_fastrun_cache(blob, sizeof(blob)); }},
            {"fastrun mode", [&] { return VYN_set_fastrun_search_mode(2); }},
            {"fastrun dump", [&] { return VYN_dump_fastrun_cache("/dev/null"); }},
            {"opencl cache", [&] { return VYN_set_opencl_cache("x"); }},
            {"opencl policy", [&] { return VYN_set_opencl_algo_policy(blob, 4); }},
            {"opencl search", [&] { return VYN_set_opencl_search_algo(nullptr, 0); }},
            {"opencl performance", [&] { return VYN_set_opencl_performance(0, 0); }},
            {"opencl clear", [&] { return VYN_clear_opencl_global_data(); }},
            {"opencl deploy", [&] { return VYN_enable_opencl_deploy(true); }},
            {"file maker", [&] { return sdk_test::make_test_context_from_file("ok", nullptr, &ctx); }},
            {"memory maker",
             [&] { return sdk_test::make_test_context_from_memory("ok", nullptr, &ctx); }},
            {"make image", [&] { return VYN_make_image(&desc, &image); }},
    };
    // These entries have no status to carry the error number, so each kind of exception must come
    // out as false.
    const std::vector<std::pair<const char*, std::function<bool()>>> bool_entries = {
            {"plug-in", [&] { return init_extern_c_opr_loader("/nonexistent.so", false, ""); }},
            {"plug-in env",
             [&] { return init_extern_c_opr_loader_with_env("/nonexistent.so", false, "", 0); }},
    };
    // With nothing to return, the only demand is that no exception escapes. Release gets the same
    // ctx in all five rounds, so it must throw before it frees anything.
    const std::vector<std::pair<const char*, std::function<void()>>> void_entries = {
            {"release", [&] { VYN_release(ctx); }},
            {"shutdown", [&] { VYN_shutdown(); }},
            {"log set", [&] { VYN_set_log_level(0); }},
            {"log get", [&] { VYN_get_log_level(&value); }},
            {"backbone get", [&] { VYN_get_backbone_log_level(&value); }},
    };
    const std::pair<Throw, int> kinds[] = {{Throw::SDK_NUMBERED, 6},
                                           {Throw::SDK_BARE, VYN_STATUS_FAILED},
                                           {Throw::ENGINE, VYN_STATUS_FAILED},
                                           {Throw::BAD_ALLOC, VYN_STATUS_FAILED},
                                           {Throw::INT, VYN_STATUS_FAILED}};
    int live = sdk::live_contexts();
    int backbone = engine::get_log_level();
    // The two makers get &ctx as their result, so this copy shows whether a failed maker overwrote
    // it.
    void* const kept_ctx = ctx;
    // Keeps the injected failures quiet and also serves as a check: the log set entry asks for
    // level 0, and the level must still be 5 afterwards.
    ScopedSdkLogLevel silent(5);
    // Installed only after ctx is made, since the maker would fail under it too.
    sdk::set_entry_hook_for_test(&throw_injected);
    for (const auto& kind : kinds) {
        g_throw = kind.first;
        for (const auto& e : status_entries) EXPECT_EQ(kind.second, e.second()) << e.first;
        for (const auto& e : bool_entries) EXPECT_FALSE(e.second()) << e.first;
        for (const auto& e : void_entries) EXPECT_NO_THROW(e.second()) << e.first;
    }
    // Must come before the final release, which would otherwise throw at the hook and leave ctx
    // alive for later tests.
    sdk::set_entry_hook_for_test(nullptr);
    EXPECT_STREQ("untouched", text);
    EXPECT_EQ(-7, value);
    EXPECT_EQ(kept_ctx, ctx);
    EXPECT_EQ(kNoImage, image);
    EXPECT_EQ(live, sdk::live_contexts());
    EXPECT_EQ(5, sdk::log_level());
    // The backbone set entry asked for level 3 in every round; the engine's level must be what it
    // was before.
    EXPECT_EQ(backbone, engine::get_log_level());
    VYN_release(ctx);
}

}  // namespace
