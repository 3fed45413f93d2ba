/*
 * Supplies the common frame for the C interface: one-time engine start, translation of exceptions
 * into status codes, the count of live contexts, and shutdown. The C functions here run their
 * bodies through run_entry and report bad arguments by status. Contexts and tokens raise one
 * shared atomic counter while they exist, and shutdown does its work only when that counter is
 * zero.
 */
#include <atomic>
#include <exception>
#include <mutex>

#include "engine/comp_node.h"
#include "engine/error.h"
#include "engine/log.h"
#include "opencl/global_settings.h"
#include "opr/registration.h"
#include "sdk/build_label.h"
#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/family.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/oprs/sdk_oprs.h"
#include "serialization/opr_registry.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {

// The SDK-wide state: only the count of live contexts works.
struct SdkGlobalState {
    std::atomic<int> live_contexts{0};
};

SdkGlobalState& global_state() {
    static SdkGlobalState state;
    return state;
}

std::atomic<int> g_engine_starts{0};
std::atomic<EntryHook> g_entry_hook{nullptr};

// Swallows its own exceptions because failure_status calls it and is noexcept; one escaping there
// would terminate the process.
void log_failure(const char* text) noexcept {
    try {
        if (log_enabled(4)) sdk_log(4, text);
    } catch (...) {
    }
}

}  // namespace

// Concurrent callers wait until the first has finished. If a step throws, call_once does not count
// the run as done and the next call starts again from the first step.
void start_engine() {
    static std::once_flag once;
    std::call_once(once, [] {
        engine::init_runtime();
        engine::init_engine();
        engine::serialization::init_serialization();
        // the SDK's own graph operators, which models name through the
        // dynamic registry
        oprs::register_sdk_operators();
        // Reached only after all the steps succeeded, so failed attempts are not counted.
        g_engine_starts.fetch_add(1, std::memory_order_relaxed);
    });
}

int engine_starts() { return g_engine_starts.load(std::memory_order_relaxed); }

// Call it only from inside a catch block: it rethrows the current exception to find its type, and
// with none active the bare throw would terminate the process. An SdkError keeps its own status;
// everything else becomes VYN_STATUS_FAILED.
int failure_status() noexcept {
    try {
        throw;
    } catch (const SdkError& e) {
        return e.status();
    } catch (const engine::EngineError&) {
        return VYN_STATUS_FAILED;
    } catch (const std::exception& e) {
        log_failure(e.what());
        return VYN_STATUS_FAILED;
    } catch (...) {
        log_failure("unknown exception");
        return VYN_STATUS_FAILED;
    }
}

void detail::enter_entry() {
    start_engine();
    // The acquire load pairs with the release store in set_entry_hook_for_test, so the hook sees
    // what was written before it was installed.
    if (EntryHook hook = g_entry_hook.load(std::memory_order_acquire)) hook();
}

void set_entry_hook_for_test(EntryHook hook) { g_entry_hook.store(hook, std::memory_order_release); }

ContextBase::ContextBase() { global_state().live_contexts.fetch_add(1); }

ContextBase::~ContextBase() { global_state().live_contexts.fetch_sub(1); }

// Adds to the same count as ContextBase, so an object holding a token also keeps shutdown from
// proceeding.
LiveContextToken::LiveContextToken() { global_state().live_contexts.fetch_add(1); }

LiveContextToken::~LiveContextToken() { global_state().live_contexts.fetch_sub(1); }

int live_contexts() { return global_state().live_contexts.load(); }

// Returns false and changes nothing while a context or token is alive.
bool shutdown() {
    if (live_contexts() != 0) return false;
    clear_load_contexts();
    engine::CompNode::finalize();
    // After the nodes: their queues hold the contexts being released.
    dnn::opencl::opencl_clear_global_data();
    return true;
}

}  // namespace sdk

using sdk::run_entry;

namespace {

// Contexts outside the base (and images) have no description.
sdk::ContextBase* context_of(void* ctx) { return sdk::context_as<sdk::ContextBase>(ctx); }

}  // namespace

void VYN_release(void* object) {
    // The pointer must be the address of the Releasable part itself, because a cast from void*
    // cannot adjust it for a derived class. Null is accepted, since deleting it does nothing.
    run_entry([&] { delete static_cast<sdk::Releasable*>(object); });
}

int VYN_describe(void* ctx, const char** out) {
    return run_entry([&] {
        if (!ctx) return sdk::null_argument("ctx");
        if (!out) return sdk::null_argument("out");
        sdk::ContextBase* base = context_of(ctx);
        // A non-null handle without the base, such as an image, ends here instead of being read as
        // a context.
        if (!base) return int(VYN_STATUS_WRONG_CONTEXT);
        *out = base->describe();
        return int(VYN_STATUS_OK);
    });
}

int VYN_get_color_spaces(void* ctx, int* out) {
    return run_entry([&] {
        if (!ctx) return sdk::null_argument("ctx");
        if (!out) return sdk::null_argument("out");
        sdk::ContextBase* base = context_of(ctx);
        if (!base) return int(VYN_STATUS_WRONG_CONTEXT);
        *out = base->color_spaces();
        return int(VYN_STATUS_OK);
    });
}

int VYN_get_version(const char** out) {
    return run_entry([&] {
        if (!out) return sdk::null_argument("out");
        *out = VYN_BUILD_LABEL;
        return 1;
    });
}

void VYN_shutdown(void) {
    // The result of shutdown is dropped, so the caller gets no sign when live contexts kept it
    // from running.
    run_entry([] { sdk::shutdown(); });
}

int VYN_set_opencl_priority(int) {
    return run_entry([] { return 0; });
}
