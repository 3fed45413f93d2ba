// The hardware module over a fake agent library: open paths, forwarding of
// every operation, the extra exports and the event table.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_zor_agent.h"
#include "platform/hw_module_loader.h"
#include "platform/log_capture.h"
#include "ree_fingerprint.h"

namespace {

// The module is loaded once through hw_get_module from a temporary path root, and the fixture's
// cases share the resulting Module object. A case that needs an agent first loads a fake library,
// whose state block sets the agent's answers and records its calls. Events go the other way: the
// module hands the fake a procedure, and calling it with a record leads to framework_notify or
// inline_callback, which store what they receive. SetUp clears those stores and the module's
// callbacks; TearDown closes the device before unloading the fake, then checks that neither is
// left behind.
std::string fake_path(const std::string& variant) {
    return std::string(FAKE_AGENT_DIR) + "/libzor_fake_agent_" + variant + ".so";
}

// RTLD_NOLOAD gives a handle only if the library is already in the process. That handle is a new
// reference, so it is closed again; otherwise the check itself would keep the library loaded.
bool loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

// The module as the framework reaches it: through the loader, from a module
// folder under a private path root.
struct Module {
    const hw_module_t* hmi = nullptr;
    void* dso = nullptr;
    // These point at the module's own globals, so load() sees its live state and store() changes
    // it without going through an export.
    std::atomic<zor_fingerprint_device_t*>* dev = nullptr;
    std::atomic<fingerprint_notify_t>* notify = nullptr;
    std::atomic<zor_inline_callback_t>* inline_cb = nullptr;
    // decltype takes the signature from the function's declaration without linking to it; the
    // address comes from dlsym at run time.
    decltype(&set_finger_lost_detection) lost = nullptr;
    decltype(&do_extra_api_in) extra_in = nullptr;
    decltype(&extra_cancel) cancel = nullptr;
    decltype(&extra_set_notify_inline) set_inline = nullptr;
    decltype(&start_inline_service) start = nullptr;
};

Module& module() {
    // The lambda runs once, on the first call. A step that fails leaves pointers null, and SetUp
    // refuses to run a case in that state.
    static Module m = [] {
        Module r;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zor_hal_XXXXXX";
        const char* root = mkdtemp(tmpl);
        EXPECT_NE(root, nullptr);
        // This has to be set before hw_get_module below, which looks for the module under this
        // root.
        setenv("VYN_PATH_ROOT", root, 1);
        std::string dir = std::string(root) + VYN_HW_MODULE_FOLDER;
        // Creates each parent in turn, since mkdir makes one level only. For "/tmp/a", i = 4 makes
        // "/tmp" and i = 6 makes "/tmp/a"; starting at 1 skips the empty prefix before the first
        // slash. Results are ignored because some levels already exist.
        for (size_t i = 1; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
        // The loader finds a module by file name, the id followed by ".default.so", so the link
        // gives the built library the name that belongs to "zor.fingerprint".
        EXPECT_EQ(symlink(HAL_MODULE, (dir + "/zor.fingerprint.default.so").c_str()), 0);
        EXPECT_EQ(hw_get_module("zor.fingerprint", &r.hmi), 0);
        if (r.hmi == nullptr) return r;
        r.dso = r.hmi->dso;
        r.dev = static_cast<std::atomic<zor_fingerprint_device_t*>*>(dlsym(r.dso, "g_zor_dev"));
        r.notify = static_cast<std::atomic<fingerprint_notify_t>*>(dlsym(r.dso, "g_notify_callback"));
        r.inline_cb = static_cast<std::atomic<zor_inline_callback_t>*>(dlsym(r.dso, "g_extra_inline_callback"));
        r.lost = reinterpret_cast<decltype(r.lost)>(dlsym(r.dso, "set_finger_lost_detection"));
        r.extra_in = reinterpret_cast<decltype(r.extra_in)>(dlsym(r.dso, "do_extra_api_in"));
        r.cancel = reinterpret_cast<decltype(r.cancel)>(dlsym(r.dso, "extra_cancel"));
        r.set_inline = reinterpret_cast<decltype(r.set_inline)>(dlsym(r.dso, "extra_set_notify_inline"));
        r.start = reinterpret_cast<decltype(r.start)>(dlsym(r.dso, "start_inline_service"));
        return r;
    }();
    return m;
}

// Messages the fake framework received.
std::mutex g_msgs_mu;
// framework_notify appends under g_msgs_mu because several event threads may call it at once.
// Cases that clear or read the vector without the lock must do so while no event thread is
// running.
std::vector<fingerprint_msg_t> g_msgs;
void framework_notify(const fingerprint_msg_t* msg) {
    std::lock_guard<std::mutex> lock(g_msgs_mu);
    g_msgs.push_back(*msg);
}
// This has no lock: the cases send inline events from the test's own thread only.
std::vector<zor_inline_result_t> g_inline;
void inline_callback(const void* r) {
    zor_inline_result_t v;
    // The result is copied out during the call, so the cases do not depend on how long the module
    // keeps the memory behind r.
    memcpy(&v, r, sizeof v);
    g_inline.push_back(v);
}

class Hal : public testing::Test {
protected:
    void SetUp() override {
        Module& m = module();
        ASSERT_NE(m.hmi, nullptr);
        ASSERT_TRUE(m.dev && m.notify && m.inline_cb && m.lost && m.extra_in && m.cancel && m.set_inline && m.start);
        // The module stays loaded from case to case, so a callback left by an earlier case would
        // otherwise still be registered here.
        m.notify->store(nullptr);
        m.inline_cb->store(nullptr);
        g_msgs.clear();
        g_inline.clear();
    }
    void TearDown() override {
        // The device goes first because closing it calls into the agent library, which is unloaded
        // below. Cases that close the device themselves set the member to null.
        if (device) device->common.close(&device->common);
        if (fake_lib) {
            // The state block was obtained from the fake library, so it is read before dlclose.
            EXPECT_EQ(fake->stale_calls, 0u) << "an agent was called after its release";
            std::string path = fake_path(variant);
            dlclose(fake_lib);
            // The dlclose above gives up the test's own reference, so a library that is still
            // present is held by the module.
            EXPECT_FALSE(loaded(path)) << "the module kept the agent library loaded";
        }
        // Holds for every case, including those in which open failed or two devices were opened.
        EXPECT_EQ(module().dev->load(), nullptr);
    }
    // Loads a fake agent under the agent's soname before the module asks.
    fake_zor_state* load_fake(const std::string& v = "full") {
        variant = v;
        fake_lib = dlopen(fake_path(v).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(fake_lib, nullptr) << dlerror();
        auto control = reinterpret_cast<decltype(&fake_zor_control)>(dlsym(fake_lib, "fake_zor_control"));
        fake_zor_state* s = control();
        // All zero means that each agent entry reports success and that no hold or null handle is
        // asked for. A case must therefore set its fields after load_fake, not before.
        memset(s, 0, sizeof *s);
        fake = s;
        lock_fn = reinterpret_cast<void (*)()>(dlsym(fake_lib, "fake_zor_lock"));
        unlock_fn = reinterpret_cast<void (*)()>(dlsym(fake_lib, "fake_zor_unlock"));
        return s;
    }
    // Goes through the method table of the module record, as a framework caller would. A null out
    // is passed on unchanged, which one case relies on.
    int open(hw_device_t** out) { return module().hmi->methods->open(module().hmi, "zor.fingerprint", out); }
    fake_zor_state* open_on_fake() {
        fake_zor_state* s = load_fake();
        hw_device_t* d = nullptr;
        EXPECT_EQ(open(&d), 0);
        // The cast works because the common part is the first member of the device record.
        device = reinterpret_cast<fingerprint_device_t*>(d);
        // Forgets the calls made while opening, so that calls[0] is the first call the case itself
        // causes.
        s->ncalls = 0;
        return s;
    }
    // Nulls the member so that TearDown does not close the device a second time. The fake stays
    // loaded, and its state can still be read afterwards.
    void close_device() {
        ASSERT_EQ(device->common.close(&device->common), 0);
        device = nullptr;
    }
    // A line of the module's logger: "[ree_fingerprint] [<function>:<line>] <text> ".
    static bool has_line(const std::vector<platform::LogRecord>& lines, int prio, const std::string& text,
                         const std::string& function = "") {
        // An empty function accepts a line from any function. Otherwise the character after the
        // name must be a colon, so a longer name that merely begins with the wanted one does not
        // match.
        const std::string head = "[ree_fingerprint] [" + function;
        for (const auto& l : lines)
            if (l.priority == prio && l.tag == "REE_HAL_LIB" && l.text.find(text) != std::string::npos &&
                l.text.compare(0, head.size(), head) == 0 &&
                (function.empty() || l.text.compare(head.size(), 1, ":") == 0))
                return true;
        return false;
    }

    fingerprint_device_t* device = nullptr;
    void* fake_lib = nullptr;
    fake_zor_state* fake = nullptr;
    void (*lock_fn)() = nullptr;
    void (*unlock_fn)() = nullptr;
    // The fake's state lock, for reading it while calls run.
    void fake_lock() { lock_fn(); }
    void fake_unlock() { unlock_fn(); }
    std::string variant;
};

TEST_F(Hal, LoaderChecksTheModuleRecord) {
    const hw_module_t* hmi = module().hmi;
    EXPECT_EQ(hmi->tag, HARDWARE_MODULE_TAG);
    EXPECT_STREQ(hmi->id, "zor.fingerprint");
    EXPECT_STREQ(hmi->name, "ZOR Fingerprint HAL");
    EXPECT_EQ(hmi->module_api_version, 0x0201);
    EXPECT_EQ(hmi->hal_api_version, 0x0100);
    const hw_module_t* other = nullptr;
    EXPECT_EQ(hw_get_module("nothing.here", &other), -ENOENT);
    // An id that would climb out of the module folder gets -EINVAL, not the -ENOENT of a module
    // that does not exist.
    EXPECT_EQ(hw_get_module("../escape", &other), -EINVAL);
    // A library without the record, and the module under an id it does not hold.
    const std::string dir = std::string(getenv("VYN_PATH_ROOT")) + VYN_HW_MODULE_FOLDER;
    EXPECT_EQ(symlink(fake_path("full").c_str(), (dir + "/no.record.default.so").c_str()), 0);
    EXPECT_EQ(symlink(HAL_MODULE, (dir + "/other.fingerprint.default.so").c_str()), 0);
    EXPECT_EQ(hw_get_module("no.record", &other), -EINVAL);
    // A library rejected for lacking the record must also be unloaded again.
    EXPECT_FALSE(loaded(fake_path("full")));
    EXPECT_EQ(hw_get_module("other.fingerprint", &other), -EINVAL);
    // Still null after all the failed lookups above: no record is handed out together with an
    // error.
    EXPECT_EQ(other, nullptr);
}

TEST_F(Hal, OpenFillsTheDeviceAndCloseUnloads) {
    fake_zor_state* s = open_on_fake();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->common.tag, HARDWARE_DEVICE_TAG);
    EXPECT_EQ(device->common.version, 0x0201u);
    EXPECT_EQ(device->common.module, module().hmi);
    EXPECT_EQ(device->notify, nullptr);
    // Later cases fetch the extra operations from these slots through the ZOR_DEV_ indices.
    for (int i = 0; i < 3; ++i) EXPECT_NE(device->reserved[i], nullptr) << i;
    EXPECT_EQ(device->reserved[3], nullptr);
    // The published pointer and the one given to the caller are the same address, because the
    // module's larger record begins with the standard device.
    EXPECT_EQ(reinterpret_cast<fingerprint_device_t*>(module().dev->load()), device);
    EXPECT_EQ(s->live_agents, 1u);
    close_device();
    EXPECT_EQ(s->live_agents, 0u);
    // Closing costs exactly one agent call. Entry numbers follow the order of the symbol names in
    // open_cases, counted from 0, so 1 is zor_uninit_sdk.
    ASSERT_EQ(s->ncalls, 1u);
    EXPECT_EQ(s->calls[0].entry, 1u);
}

// One way for open to fail: the fake variant to load, how its init answers, and the error lines
// expected, each with the function that must have logged it.
struct OpenCase {
    const char* label;
    const char* variant;  // "" loads nothing
    uint32_t init_result;
    bool init_null;
    std::vector<std::pair<std::string, std::string>> lines;  // function, text
};

// Deriving from Hal brings in its TearDown, which then proves that a failed open released the
// agent library and published no device.
class HalOpen : public Hal, public testing::WithParamInterface<OpenCase> {};

TEST_P(HalOpen, FailsWithOneAndLeavesNothingLoaded) {
    const OpenCase& c = GetParam();
    // With an empty variant no fake is loaded, so the module's own attempt to load the agent has
    // to fail.
    if (*c.variant) {
        fake_zor_state* s = load_fake(c.variant);
        // Index 0 is the init entry. It is set after load_fake, which clears the whole state.
        s->results[0] = c.init_result;
        s->init_gives_null = c.init_null;
    }
    platform::log_capture_start();
    // A marker that is not a real device: finding it unchanged shows that a failed open does not
    // write the out parameter.
    hw_device_t* d = reinterpret_cast<hw_device_t*>(0x1);
    int rc = open(&d);
    auto lines = platform::log_capture_stop();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(d, reinterpret_cast<hw_device_t*>(0x1));
    for (const auto& l : c.lines) EXPECT_TRUE(has_line(lines, 6, l.second, l.first)) << l.first << ": " << l.second;
    EXPECT_EQ(module().dev->load(), nullptr);
}

std::vector<OpenCase> open_cases() {
    std::vector<OpenCase> v = {
        {"NoLibrary", "", 0, false,
         {{"fingerprint_open", "failed to load libree_zor_agent.so ["}, {"fingerprint_open", "Get zor symbols failed"}}},
        {"InitFails", "full", 5, false, {{"fingerprint_open", "ZOR initialization failed"}}},
        {"InitGivesNoHandle", "full", 0, true, {{"fingerprint_open", "ZOR initialization failed"}}},
    };
    // The position in this list is the agent's entry number and also the name of the fake variant
    // in which that symbol cannot be found. Variant "4", for example, must make open complain
    // about zor_acquisition. Reordering the list breaks both uses.
    const char* names[] = {"zor_init_sdk", "zor_uninit_sdk", "zor_cancel", "zor_set_active_group",
                           "zor_acquisition", "zor_pre_enroll", "zor_enroll", "zor_post_enroll",
                           "zor_get_authenticator_id", "zor_authenticate", "zor_remove", "zor_enumerate",
                           "zor_set_on_callback_proc", "zor_extra_api"};
    // Static because OpenCase keeps bare pointers into these strings, and the cases are used after
    // this function has returned.
    static std::vector<std::string> variants;
    // All strings are added before the next loop takes any c_str(). Growing the vector moves its
    // strings, and a short string may store its characters inside the object, so pointers taken
    // earlier could dangle.
    for (int k = 0; k < 14; ++k) variants.push_back(std::to_string(k));
    for (int k = 0; k < 14; ++k)
        v.push_back({names[k], variants[k].c_str(), 0, false,
                     {{"fp_get_lib_sym", std::string("dlsym: Error Loading ") + names[k] + " "},
                      {"fingerprint_open", "Get zor symbols failed"}}});
    return v;
}

// The label becomes part of the test name, so labels must be unique and made of characters that
// gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Cases, HalOpen, testing::ValuesIn(open_cases()),
                         [](const testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.label); });

TEST_F(Hal, OpenWithNullOutLoadsNothing) {
    platform::log_capture_start();
    EXPECT_EQ(open(nullptr), 3);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(has_line(lines, 6, "NULL device on open", "fingerprint_open"));
    // A single line in the log shows that open returned before it tried the agent library, which
    // is absent here and would have logged more errors.
    EXPECT_TRUE(lines.size() == 1);
}

// One operation: what it calls and the arguments the agent must see.
struct OpCase {
    const char* label;
    uint32_t entry;
    std::vector<uint64_t> args;
    // A plain function pointer, so the lambdas in the table cannot capture; anything an operation
    // needs is built inside them.
    int (*run)(fingerprint_device_t*);
    std::vector<uint8_t> bytes;  // what the pointer argument designates
};

// Bytes count up from 0xA0 to 0xE4 over the 69 bytes. Since all of them differ, a copy that is
// shifted or cut short cannot compare equal.
hw_auth_token_t sample_token() {
    hw_auth_token_t t;
    uint8_t* b = reinterpret_cast<uint8_t*>(&t);
    for (size_t i = 0; i < sizeof t; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    return t;
}
// Bytes 9-16 of the sample token, little-endian.
uint64_t sample_user_id() {
    hw_auth_token_t t = sample_token();
    uint64_t v;
    // The field starts at an odd offset, hence memcpy and not a pointer cast. Bytes A9 to B0 read
    // as 0xB0AFAEADACABAAA9.
    memcpy(&v, reinterpret_cast<uint8_t*>(&t) + 9, 8);
    return v;
}

int do_extra(fingerprint_device_t* d) {
    // This operation has no member in the standard device record, so it is taken from the reserved
    // slots.
    auto fn = reinterpret_cast<zor_do_extra_api_t>(d->reserved[ZOR_DEV_DO_EXTRA_API]);
    uint8_t in[3] = {1, 2, 3}, out[16] = {};
    return fn(d, 2002, in, 3, out, 16);
}

// args lists what the agent receives, which can differ from what the caller passed. Enroll is
// given a token, group 3 and timeout 60, while the agent sees the token's size of 69, the group,
// the user id taken from the token and the timeout.
const OpCase kOps[] = {
    {"PostEnroll", 7, {}, [](fingerprint_device_t* d) { return d->post_enroll(d); }, {}},
    {"Cancel", 2, {}, [](fingerprint_device_t* d) { return d->cancel(d); }, {}},
    {"Enumerate", 11, {}, [](fingerprint_device_t* d) { return d->enumerate(d); }, {}},
    {"Remove", 10, {7, 42}, [](fingerprint_device_t* d) { return d->remove(d, 7, 42); }, {}},
    {"SetActiveGroup", 3, {9}, [](fingerprint_device_t* d) { return d->set_active_group(d, 9, "/data/x"); },
     {'/', 'd', 'a', 't', 'a', '/', 'x', 0}},
    {"Authenticate", 9, {0x1122334455667788ull, 4},
     [](fingerprint_device_t* d) { return d->authenticate(d, 0x1122334455667788ull, 4); }, {}},
    {"Enroll", 6, {69, 3, sample_user_id(), 60},
     [](fingerprint_device_t* d) {
         hw_auth_token_t t = sample_token();
         return d->enroll(d, &t, 3, 60);
     },
     {}},
    {"DoExtraApi", 13, {2002, 3, 16}, do_extra, {1, 2, 3}},
};

TEST_F(Hal, OperationsForwardAndMapResults) {
    fake_zor_state* s = open_on_fake();
    for (const OpCase& op : kOps) {
        // The agent's codes are not passed through: 1, 3 and 77 all come out as 1. The 3 is
        // included because the module itself returns 3 for a null argument, and the two must not
        // be confused.
        for (uint32_t agent_rc : {0u, 1u, 3u, 77u}) {
            SCOPED_TRACE(std::string(op.label) + " agent " + std::to_string(agent_rc));
            s->ncalls = 0;
            s->results[op.entry] = agent_rc;
            EXPECT_EQ(op.run(device), agent_rc == 0 ? 0 : 1);
            ASSERT_EQ(s->ncalls, 1u);
            const fake_zor_call& c = s->calls[0];
            EXPECT_EQ(c.entry, op.entry);
            EXPECT_EQ(c.handle, reinterpret_cast<zor_fingerprint_device_t*>(device)->handle);
            EXPECT_NE(c.handle, nullptr);
            // Only the listed arguments are compared, so an operation with an empty list has just
            // its entry and handle checked.
            for (size_t i = 0; i < op.args.size(); ++i) EXPECT_EQ(c.args[i], op.args[i]) << "argument " << i;
            if (!op.bytes.empty()) {
                EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + c.nbytes), op.bytes);
            }
            // Back to success, so that the code does not carry over into later calls of the same
            // entry.
            s->results[op.entry] = 0;
        }
    }
}

TEST_F(Hal, EnrollPassesACopyOfTheToken) {
    fake_zor_state* s = open_on_fake();
    hw_auth_token_t t = sample_token();
    ASSERT_EQ(device->enroll(device, &t, 1, 30), 0);
    const fake_zor_call& c = s->calls[0];
    ASSERT_EQ(c.nbytes, 69u);
    EXPECT_EQ(memcmp(c.bytes, &t, 69), 0);
    auto* z = reinterpret_cast<zor_fingerprint_device_t*>(device);
    EXPECT_EQ(c.pointer, &z->token);  // the device's copy, not the caller's
    // A null token is refused with 3 before the agent is reached, so the call count below stays at
    // 1.
    EXPECT_EQ(device->enroll(device, nullptr, 1, 30), 3);
    EXPECT_EQ(s->ncalls, 1u);
}

TEST_F(Hal, SixtyFourBitResultsAndNotify) {
    fake_zor_state* s = open_on_fake();
    // Both halves of the value are nonzero, so a result cut to 32 bits on its way through the
    // module would show.
    s->pre_enroll_value = 0xFEEDFACE12345678ull;
    s->authenticator_id = 0x0102030405060708ull;
    EXPECT_EQ(device->pre_enroll(device), 0xFEEDFACE12345678ull);
    EXPECT_EQ(device->get_authenticator_id(device), 0x0102030405060708ull);
    const void* handle = reinterpret_cast<zor_fingerprint_device_t*>(device)->handle;
    EXPECT_EQ(s->calls[0].entry, 5u);
    EXPECT_EQ(s->calls[0].handle, handle);
    EXPECT_EQ(s->calls[1].entry, 8u);
    EXPECT_EQ(s->calls[1].handle, handle);
    EXPECT_EQ(device->set_notify(device, nullptr), 3);
    EXPECT_EQ(device->set_notify(device, framework_notify), 0);
    EXPECT_EQ(device->notify, framework_notify);
    EXPECT_EQ(module().notify->load(), framework_notify);
    EXPECT_NE(s->proc, nullptr);
    // Three calls: pre_enroll, get_authenticator_id and the successful set_notify. The one with a
    // null function did not reach the agent.
    ASSERT_EQ(s->ncalls, 3u);
    EXPECT_EQ(s->calls[2].entry, 12u);
    EXPECT_EQ(s->calls[2].handle, handle);
    EXPECT_TRUE(g_msgs.empty());  // event 1 at registration is ignored
}

TEST_F(Hal, DoExtraApiKeepsTheAgentsLengthToItself) {
    fake_zor_state* s = open_on_fake();
    // The fake claims to have written 1000 bytes although the buffer holds 8. The call must still
    // return 0 and deliver the value.
    s->extra_out_length = 1000;
    s->extra_out_value = 0xABCD;
    auto fn = reinterpret_cast<zor_do_extra_api_t>(device->reserved[ZOR_DEV_DO_EXTRA_API]);
    uint8_t out[8] = {};
    EXPECT_EQ(fn(device, 3000, nullptr, 0, out, 8), 0);
    EXPECT_EQ(s->calls[0].args[2], 8u);
    EXPECT_FALSE(s->calls[0].out_len_null);
    uint32_t v;
    memcpy(&v, out, 4);
    EXPECT_EQ(v, 0xABCDu);
    // Negative lengths are refused with 1 before the agent is called. Turned into an unsigned
    // 32-bit size, -1 would become 4294967295.
    EXPECT_EQ(fn(device, 3000, nullptr, -1, out, 8), 1);
    EXPECT_EQ(fn(device, 3000, nullptr, 0, out, -4), 1);
    EXPECT_EQ(s->ncalls, 1u);
}

TEST_F(Hal, NullDeviceGivesThree) {
    // The operations are reached through an open device's record.
    fake_zor_state* s = open_on_fake();
    // A copy of the record keeps the function pointers at hand while the device argument is null.
    fingerprint_device_t ops = *device;
    fingerprint_device_t* none = nullptr;
    EXPECT_EQ(ops.post_enroll(none), 3);
    EXPECT_EQ(ops.cancel(none), 3);
    EXPECT_EQ(ops.enumerate(none), 3);
    EXPECT_EQ(ops.remove(none, 1, 1), 3);
    EXPECT_EQ(ops.set_active_group(none, 1, "/x"), 3);
    EXPECT_EQ(ops.authenticate(none, 1, 1), 3);
    EXPECT_EQ(ops.pre_enroll(none), 3u);
    EXPECT_EQ(ops.get_authenticator_id(none), 3u);
    EXPECT_EQ(ops.set_notify(none, framework_notify), 3);
    EXPECT_EQ(ops.common.close(nullptr), 3);
    auto extra = reinterpret_cast<zor_do_extra_api_t>(ops.reserved[ZOR_DEV_DO_EXTRA_API]);
    EXPECT_EQ(extra(none, 3, nullptr, 0, nullptr, 0), 3);
    auto set_inline = reinterpret_cast<zor_set_inline_callback_t>(ops.reserved[ZOR_DEV_SET_INLINE_CALLBACK]);
    EXPECT_EQ(set_inline(none, inline_callback), 3);
    EXPECT_EQ(set_inline(device, nullptr), 3);
    // The refused registration must not have stored anything.
    EXPECT_EQ(module().inline_cb->load(), nullptr);
    EXPECT_EQ(set_inline(device, inline_callback), 0);
    EXPECT_EQ(module().inline_cb->load(), inline_callback);
    auto set_extra = reinterpret_cast<zor_set_extra_callback_t>(ops.reserved[ZOR_DEV_SET_EXTRA_CALLBACK]);
    // Unlike the operations above, this one returns 0 for a null device.
    EXPECT_EQ(set_extra(none, nullptr), 0);
    // A record without its binding is refused as well.
    zor_fingerprint_device_t blank;
    memset(&blank, 0, sizeof blank);
    EXPECT_EQ(ops.cancel(&blank.device), 3);
    EXPECT_EQ(ops.common.close(&blank.device.common), 3);
    // None of the refused calls, nor the registration of the inline callback, got as far as the
    // agent.
    EXPECT_EQ(s->ncalls, 0u);
}

TEST_F(Hal, ExtraExportsWithAndWithoutADevice) {
    Module& m = module();
    // No device is open yet. Each export has its own answer for that: 3 here, 0 as the value from
    // do_extra_api_in, and plain success from cancel and start.
    EXPECT_EQ(m.lost(1), 3);
    EXPECT_EQ(m.extra_in(2002, nullptr, 0), 0u);
    EXPECT_EQ(m.cancel(), 0);
    EXPECT_EQ(m.start(), 0);
    EXPECT_EQ(m.set_inline(nullptr), 3);
    // The callback is kept in a module global, so it can be registered before any device exists.
    EXPECT_EQ(m.set_inline(inline_callback), 0);
    EXPECT_EQ(m.inline_cb->load(), inline_callback);

    fake_zor_state* s = open_on_fake();
    // Only the lowest bit of enable counts: 2 is sent as 0 and 3 as 1. Passing the whole number on
    // would fail the first two rows.
    struct { unsigned enable; uint8_t byte; } lost[] = {{2, 0}, {3, 1}, {0, 0}, {1, 1}};
    for (auto c : lost) {
        s->ncalls = 0;
        EXPECT_EQ(m.lost(c.enable), 0);
        ASSERT_EQ(s->ncalls, 1u);
        EXPECT_EQ(s->calls[0].args[0], 2003u);
        EXPECT_EQ(s->calls[0].args[1], 1u);
        ASSERT_EQ(s->calls[0].nbytes, 1u);
        EXPECT_EQ(s->calls[0].bytes[0], c.byte) << c.enable;
        // The caller wants no output from this command, so the agent is given no place to report a
        // length.
        EXPECT_TRUE(s->calls[0].out_len_null);
    }
    s->results[13] = 9;
    EXPECT_EQ(m.lost(1), 1);

    s->ncalls = 0;
    s->extra_out_value = 0x5A5A1234;
    uint8_t in[2] = {7, 8};
    EXPECT_EQ(m.extra_in(3001, in, 2), 0x5A5A1234u);  // the agent's result is not used
    EXPECT_EQ(s->calls[0].args[0], 3001u);
    // The export returns one 32-bit word, so the agent is offered room for 4 bytes.
    EXPECT_EQ(s->calls[0].args[2], 4u);
    EXPECT_EQ(m.cancel(), 0);
    EXPECT_EQ(s->calls[1].entry, 2u);

    close_device();
    // The fake's state can still be read because the test keeps its own reference to the library
    // until TearDown.
    s->ncalls = 0;
    EXPECT_EQ(m.lost(3), 3);
    EXPECT_EQ(m.extra_in(3001, in, 2), 0u);
    EXPECT_EQ(s->ncalls, 0u);
}

TEST_F(Hal, SecondOpenReplacesThePublishedDevice) {
    fake_zor_state* s = open_on_fake();
    hw_device_t* second = nullptr;
    ASSERT_EQ(open(&second), 0);
    EXPECT_EQ(module().dev->load(), reinterpret_cast<zor_fingerprint_device_t*>(second));
    close_device();  // the first one
    // Closing a device may clear the published pointer only if it still points to that device.
    // Clearing it regardless would cut the extra exports off from the second device, which is
    // still open.
    EXPECT_EQ(module().dev->load(), reinterpret_cast<zor_fingerprint_device_t*>(second));
    s->ncalls = 0;
    EXPECT_EQ(module().lost(1), 0);
    EXPECT_EQ(s->ncalls, 1u);
    // This device is not held in the fixture's member, so the case has to close it itself.
    EXPECT_EQ(second->close(second), 0);
    EXPECT_EQ(s->live_agents, 0u);
}

// Event records as the agent lays them out.
std::vector<uint8_t> record(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3 = 0, const void* p = nullptr) {
    // Four 32-bit words and then a pointer at offset 16 make 24 bytes in a 64-bit process, the
    // size most of the event cases report.
    zor_event_record_t r{w0, w1, w2, w3, p};
    std::vector<uint8_t> v(sizeof r);
    memcpy(v.data(), &r, sizeof r);
    return v;
}

// A global because event records store its address and are used after the function that built them
// has returned.
const hw_auth_token_t kMatchToken = sample_token();

// One event and its expected outcome. The meaning of a, b and c depends on type: an error uses a
// alone, while an enroll result uses all three.
struct EventCase {
    uint32_t id;
    std::vector<uint8_t> data;
    uint32_t size;  // as reported with the event
    bool sent;
    int type;
    uint32_t a, b, c;  // error/info, or gid, fid, remaining; inline: value1, value2
    bool token;        // the match token copied
    bool inline_set = false;  // an inline callback is registered
};

constexpr int kInline = 2000;  // the case's result goes to the inline callback

std::vector<EventCase> event_cases() {
    std::vector<uint8_t> match = record(5, 0, 8, 69, &kMatchToken);
    // Grows the 24-byte record to 93 so that the 69 token bytes can follow it, as well as being
    // reachable through the pointer.
    match.resize(93);
    memcpy(match.data() + 24, &kMatchToken, 69);
    // A token length of 68 in place of 69: the match is still reported, but with an all-zero
    // token.
    std::vector<uint8_t> short_token = record(5, 0, 8, 68, &kMatchToken);
    std::vector<uint8_t> r = record(6, 11, 2);
    std::vector<uint8_t> inl = record(1, 0x11, 0x22);
    // Several ids appear twice, once with a large enough record and once without. Event 1010 is
    // delivered at 93 and 24 bytes but dropped at 16, while 2000 needs only 12. Events 11002 and
    // 11102 arrive as acquired codes 1002 and 1102, that is, 10000 lower.
    return {
        // Completion comes with the stored template's record; a 1038 with
        // nothing left only says that the last touch was taken.
        {1000, record(6, 11, 0), 24, true, FINGERPRINT_TEMPLATE_ENROLLING, 6, 11, 0, false},
        {1000, record(6, 11, 0), 16, false, 0, 0, 0, 0, false},
        {1000, {}, 0, false, 0, 0, 0, 0, false},
        {1038, record(6, 11, 0), 24, false, 0, 0, 0, 0, false},
        {1001, {}, 0, true, FINGERPRINT_ERROR, 2, 0, 0, false},
        {1002, {}, 0, false, 0, 0, 0, 0, false},
        {1023, {}, 0, false, 0, 0, 0, 0, false},
        {1003, {}, 0, true, FINGERPRINT_ERROR, 5, 0, 0, false},
        {1012, {}, 0, true, FINGERPRINT_ERROR, 5, 0, 0, false},
        {1027, {}, 0, true, FINGERPRINT_ERROR, 1, 0, 0, false},
        {1039, {}, 0, true, FINGERPRINT_ERROR, 3, 0, 0, false},
        {1040, {}, 0, true, FINGERPRINT_ERROR, 2, 0, 0, false},
        {1007, {}, 0, true, FINGERPRINT_ACQUIRED, 6, 0, 0, false},
        {1008, {}, 0, true, FINGERPRINT_ACQUIRED, 2, 0, 0, false},
        {1013, {}, 0, true, FINGERPRINT_ACQUIRED, 2, 0, 0, false},
        {1019, {}, 0, true, FINGERPRINT_ACQUIRED, 2, 0, 0, false},
        {1015, {}, 0, true, FINGERPRINT_ACQUIRED, 1, 0, 0, false},
        {1017, {}, 0, true, FINGERPRINT_ACQUIRED, 5, 0, 0, false},
        {1021, {}, 0, true, FINGERPRINT_ACQUIRED, 2000, 0, 0, false},
        {1022, {}, 0, true, FINGERPRINT_ACQUIRED, 2001, 0, 0, false},
        {11002, {}, 0, true, FINGERPRINT_ACQUIRED, 1002, 0, 0, false},
        {11102, {}, 0, true, FINGERPRINT_ACQUIRED, 1102, 0, 0, false},
        {1010, match, 93, true, FINGERPRINT_AUTHENTICATED, 5, 8, 0, true},
        {1010, short_token, 24, true, FINGERPRINT_AUTHENTICATED, 5, 8, 0, false},
        {1010, record(5, 0, 8, 69, nullptr), 24, true, FINGERPRINT_AUTHENTICATED, 5, 8, 0, false},
        {1010, match, 16, false, 0, 0, 0, 0, false},
        {1011, record(5, 0, 0), 24, true, FINGERPRINT_AUTHENTICATED, 5, 0, 0, false},
        {1038, r, 24, true, FINGERPRINT_TEMPLATE_ENROLLING, 6, 11, 2, false},
        {1038, r, 16, false, 0, 0, 0, 0, false},
        {1200, r, 24, true, FINGERPRINT_TEMPLATE_ENUMERATING, 6, 11, 2, false},
        {1201, r, 24, true, FINGERPRINT_TEMPLATE_REMOVED, 6, 11, 2, false},
        {1201, {}, 0, false, 0, 0, 0, 0, false},
        {1201, {}, 24, false, 0, 0, 0, 0, false},  // size without a record
        // Sent by the agent but not in the table: dropped.
        {1, {}, 0, false, 0, 0, 0, 0, false},
        {1009, {}, 0, false, 0, 0, 0, 0, false},
        {1018, {}, 0, false, 0, 0, 0, 0, false},
        {1020, {}, 0, false, 0, 0, 0, 0, false},
        {1026, {}, 0, false, 0, 0, 0, 0, false},
        {1100, {}, 0, false, 0, 0, 0, 0, false},
        {1300, r, 24, false, 0, 0, 0, 0, false},
        {1301, r, 24, false, 0, 0, 0, 0, false},
        // Inline results: words 1 and 2 of a record of at least 12 bytes.
        {2000, inl, 24, true, kInline, 0x11, 0x22, 0, false, true},
        {2000, inl, 12, true, kInline, 0x11, 0x22, 0, false, true},
        {2000, inl, 8, false, 0, 0, 0, 0, false, true},
        {2000, {}, 24, false, 0, 0, 0, 0, false, true},
        {2000, inl, 24, false, 0, 0, 0, 0, false, false},
    };
}

TEST_F(Hal, EventTable) {
    fake_zor_state* s = open_on_fake();
    ASSERT_EQ(device->set_notify(device, framework_notify), 0);
    hw_auth_token_t zero;
    memset(&zero, 0, sizeof zero);
    for (const EventCase& c : event_cases()) {
        SCOPED_TRACE("event " + std::to_string(c.id) + " size " + std::to_string(c.size));
        g_msgs.clear();
        g_inline.clear();
        // Written straight into the module's global, so each row decides for itself whether a
        // callback exists.
        module().inline_cb->store(c.inline_set ? inline_callback : nullptr);
        // Empty data becomes a null pointer even when the row reports 24 bytes, which is the case
        // of a size without a record.
        s->proc(c.id, c.data.empty() ? nullptr : c.data.data(), c.size);
        if (c.type == kInline) {
            // Inline results bypass the framework function altogether.
            EXPECT_TRUE(g_msgs.empty());
            ASSERT_EQ(g_inline.size(), 1u);
            EXPECT_EQ(g_inline[0].event, 2000u);
            EXPECT_EQ(g_inline[0].value1, c.a);
            EXPECT_EQ(g_inline[0].value2, c.b);
            // The OR of the three words is zero only if each of them is.
            EXPECT_EQ(g_inline[0].zero[0] | g_inline[0].zero[1] | g_inline[0].zero[2], 0u);
            continue;
        }
        EXPECT_TRUE(g_inline.empty());
        if (!c.sent) {
            EXPECT_TRUE(g_msgs.empty());
            continue;
        }
        ASSERT_EQ(g_msgs.size(), 1u);
        const fingerprint_msg_t& m = g_msgs[0];
        EXPECT_EQ(m.type, c.type);
        switch (c.type) {
            case FINGERPRINT_ERROR: EXPECT_EQ(static_cast<uint32_t>(m.data.error), c.a); break;
            case FINGERPRINT_ACQUIRED: EXPECT_EQ(static_cast<uint32_t>(m.data.acquired.acquired_info), c.a); break;
            case FINGERPRINT_AUTHENTICATED:
                EXPECT_EQ(m.data.authenticated.finger.gid, c.a);
                EXPECT_EQ(m.data.authenticated.finger.fid, c.b);
                // When no token is expected, the field must be all zero, so leftover bytes cannot
                // pass for a token.
                EXPECT_EQ(memcmp(&m.data.authenticated.hat, c.token ? &kMatchToken : &zero, 69), 0);
                break;
            case FINGERPRINT_TEMPLATE_ENROLLING:
                EXPECT_EQ(m.data.enroll.finger.gid, c.a);
                EXPECT_EQ(m.data.enroll.finger.fid, c.b);
                EXPECT_EQ(m.data.enroll.samples_remaining, c.c);
                EXPECT_EQ(m.data.enroll.msg, 0u);
                break;
            // Serves both the enumerating and the removed results. Reading the latter through
            // data.enumerated relies on the two having the same layout.
            default:
                EXPECT_EQ(m.data.enumerated.finger.gid, c.a);
                EXPECT_EQ(m.data.enumerated.finger.fid, c.b);
                EXPECT_EQ(m.data.enumerated.remaining_templates, c.c);
        }
    }
    // Without a framework function nothing is sent.
    module().notify->store(nullptr);
    g_msgs.clear();
    // Event 1003 was delivered in the table above, so its absence here is due to the missing
    // function alone.
    s->proc(1003, nullptr, 0);
    EXPECT_TRUE(g_msgs.empty());
}

TEST_F(Hal, InlineResults) {
    fake_zor_state* s = open_on_fake();
    ASSERT_EQ(device->set_notify(device, framework_notify), 0);
    std::vector<uint8_t> r = record(1, 0x11, 0x22);
    platform::log_capture_start();
    // SetUp cleared the inline callback, so this event has nowhere to go and must leave one error
    // line.
    s->proc(2000, r.data(), 24);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(has_line(lines, 6, "inline callback handler is NULL!", "inline_notify_callback"));
    EXPECT_EQ(lines.size(), 1u);  // the debug lines ("event_id = 2000") stay below the threshold
    EXPECT_TRUE(g_inline.empty());

    ASSERT_EQ(module().set_inline(inline_callback), 0);
    s->proc(2000, r.data(), 24);
    s->proc(2000, r.data(), 12);
    s->proc(2000, r.data(), 8);    // too short: dropped
    s->proc(2000, nullptr, 24);
    // Two of the four events count: the records of 24 and 12 bytes. The one of 8 bytes and the
    // null record leave no trace.
    ASSERT_EQ(g_inline.size(), 2u);
    for (const auto& v : g_inline) {
        EXPECT_EQ(v.event, 2000u);
        EXPECT_EQ(v.value1, 0x11u);
        EXPECT_EQ(v.value2, 0x22u);
        EXPECT_EQ(v.zero[0] | v.zero[1] | v.zero[2], 0u);
    }
    EXPECT_TRUE(g_msgs.empty());
}

// A vendor client's extra call that is still inside the agent when the
// framework closes the device: the agent must outlive the call.
TEST_F(Hal, CloseWaitsForAnExtraCallInProgress) {
    fake_zor_state* s = open_on_fake();
    fake_lock();
    // The fake's fields are changed under its lock because agent calls on other threads use them
    // at the same time.
    s->hold_extra = true;
    fake_unlock();
    // Starts at -1, a value distinct from both success and the 3 for no device, so an unfinished
    // call can be told apart.
    std::atomic<int> lost_rc{-1};
    std::thread client([&] { lost_rc = module().lost(1); });
    // Waits until the client is really inside the agent. Without this, close could run first and
    // the client would just be told that there is no device.
    for (bool held = false; !held; std::this_thread::yield()) {
        fake_lock();
        held = s->extra_held;
        fake_unlock();
    }
    std::atomic<bool> closed{false};
    // The thread takes over the closing, and the member is nulled so that TearDown does not close
    // the device again.
    fingerprint_device_t* d = device;
    device = nullptr;
    std::thread framework([&] {
        EXPECT_EQ(d->common.close(&d->common), 0);
        closed = true;
    });
    // Gives a close that does not wait enough time to finish and be noticed by the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(module().dev->load(), nullptr);  // new callers already see no device
    // Returns at once with 3 while close is still waiting, so the device has to be unpublished
    // before the wait begins.
    EXPECT_EQ(module().lost(1), 3);
    fake_lock();
    s->hold_release = true;
    fake_unlock();
    client.join();
    framework.join();
    EXPECT_EQ(lost_rc.load(), 0);
    EXPECT_FALSE(s->released_during_call);
    EXPECT_EQ(s->live_agents, 0u);
}

// Framework threads open and close devices while vendor clients call the
// extra exports and the agent reports events: every extra call either finds
// a live agent or reports no device, and no event is lost.
TEST_F(Hal, OpenCloseWhileExtrasAndEventsRun) {
    fake_zor_state* s = load_fake();
    // The fake counts this one command separately, because its general call list also fills with
    // calls from the other client.
    s->counted_cmd = ZOR_EXTRA_FINGER_LOST_DETECTION;
    s->extra_out_value = 0x77;
    s->extra_out_length = 4;
    zor_event_proc_t proc = nullptr;
    {
        hw_device_t* d = nullptr;
        ASSERT_EQ(open(&d), 0);
        auto* f = reinterpret_cast<fingerprint_device_t*>(d);
        ASSERT_EQ(f->set_notify(f, framework_notify), 0);
        // The procedure is kept beyond this first open and close. The event thread therefore calls
        // it at moments when no device is open, and the module has to cope with that.
        proc = s->proc;
        ASSERT_EQ(d->close(d), 0);
    }
    ASSERT_NE(proc, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> lost_ok{0}, bad{0}, events{0};
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
        while (!stop) {
            int rc = module().lost(1);
            if (rc == 0) ++lost_ok;
            else if (rc != 3) ++bad;
        }
    });
    clients.emplace_back([&] {
        while (!stop) {
            uint32_t v = module().extra_in(3001, nullptr, 0);
            // 0 stands for no device and 0x77 is the value set in the fake; anything else would be
            // an output word that was not properly filled.
            if (v != 0 && v != 0x77) ++bad;
            module().cancel();
        }
    });
    clients.emplace_back([&] {
        for (uint32_t i = 0; !stop; ++i) {
            std::vector<uint8_t> r = record(1, i, 2);
            // Two samples remain, so each of these events must be forwarded and produce one
            // message.
            proc(1038, r.data(), 24);
            ++events;
        }
    });
    std::vector<std::thread> framework;
    std::atomic<uint32_t> open_failures{0};
    // Two threads with 200 rounds each, so devices overlap and the published pointer is replaced
    // and cleared in many different orders.
    for (int t = 0; t < 2; ++t)
        framework.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                hw_device_t* d = nullptr;
                if (open(&d) != 0) {
                    ++open_failures;
                    continue;
                }
                auto* f = reinterpret_cast<fingerprint_device_t*>(d);
                if (f->set_notify(f, framework_notify) != 0 || d->close(d) != 0) ++open_failures;
            }
        });
    // The framework threads are joined before stop is set, which keeps the clients and the event
    // thread running through every open and close.
    for (auto& th : framework) th.join();
    stop = true;
    for (auto& th : clients) th.join();
    EXPECT_EQ(open_failures.load(), 0u);
    EXPECT_EQ(bad.load(), 0u);
    fake_lock();
    // Each success the client saw must match exactly one call in the agent: none reported without
    // being made, none made twice.
    EXPECT_EQ(s->extra_cmd_calls, lost_ok.load());
    EXPECT_EQ(s->live_agents, 0u);
    EXPECT_EQ(s->stale_calls, 0u);
    fake_unlock();
    std::lock_guard<std::mutex> lock(g_msgs_mu);
    // Messages were not cleared since SetUp, so the totals must agree. This also means that close
    // has to leave the framework function registered.
    EXPECT_EQ(g_msgs.size(), events.load());
}

TEST_F(Hal, LoaderFromSeveralThreads) {
    constexpr int kThreads = 4;
    // Each thread writes only its own element, so the arrays need no lock and are read after the
    // joins.
    const hw_module_t* got[kThreads] = {};
    void* dso[kThreads] = {};
    int rc[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            rc[t] = hw_get_module("zor.fingerprint", &got[t]);
            if (got[t] != nullptr) dso[t] = got[t]->dso;
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(rc[t], 0);
        // Loading again yields the same record and handle, not a second instance with its own
        // globals.
        EXPECT_EQ(got[t], module().hmi);
        EXPECT_EQ(dso[t], module().dso);
    }
}

// Events arrive on several agent threads at once; each message keeps its
// own record's values and none is lost.
TEST_F(Hal, EventsFromSeveralThreads) {
    fake_zor_state* s = open_on_fake();
    ASSERT_EQ(device->set_notify(device, framework_notify), 0);
    constexpr uint32_t kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([s, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                // The last word is never 0, because a 1038 with nothing remaining is dropped. It
                // also encodes the sender: thread 2 with i = 5 sends 20006.
                std::vector<uint8_t> r = record(t, i, t * 10000 + i + 1);  // none complete
                s->proc(1038, r.data(), 24);
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(g_msgs.size(), kThreads * kEach);
    // The next index expected from each thread. Threads may interleave freely, but the messages of
    // any one of them must arrive in the order sent.
    std::vector<uint32_t> next(kThreads, 0);
    for (const auto& m : g_msgs) {
        uint32_t t = m.data.enroll.finger.gid;
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(m.data.enroll.finger.fid, next[t]);
        EXPECT_EQ(m.data.enroll.samples_remaining, t * 10000 + next[t] + 1);
        ++next[t];
    }
}

// Fuzz target: event id, size and record bytes into the event procedure.
// Token pointers inside a record are the agent's own; the fuzzer points them
// at a real token or nowhere.
zor_event_proc_t g_fuzz_proc = nullptr;
extern "C" int HalEventFuzzOneInput(const uint8_t* data, size_t size) {
    // The first 8 bytes hold the id and a control word; shorter input is ignored, as is any input
    // while no procedure is set.
    if (size < 8 || g_fuzz_proc == nullptr) return 0;
    uint32_t id, claimed;
    memcpy(&id, data, 4);
    memcpy(&claimed, data + 4, 4);
    static const uint32_t kIds[] = {1010, 1011, 1038, 1200, 1201, 2000, 1003, 11102};
    // Half of the id space is redirected to ids from the list, as random numbers would rarely hit
    // one: id 5 gives index 2, which is 1038. Even ids go through unchanged and exercise unknown
    // events.
    if (id & 1u) id = kIds[(id >> 1) % 8];
    std::vector<uint8_t> rec(data + 8, data + size);
    // A record long enough to contain the pointer gets bytes 16 to 23 replaced, because random
    // bytes there could be followed as an address.
    if (rec.size() >= sizeof(zor_event_record_t)) {
        const void* p = (claimed & 2u) ? &kMatchToken : nullptr;
        memcpy(rec.data() + 16, &p, sizeof p);
    }
    // The size reported never exceeds the bytes behind the pointer.
    uint32_t reported = static_cast<uint32_t>(rec.size());
    // An odd control word reports a smaller size, between 0 and the real one: with 24 bytes and a
    // word of 51, 51 % 25 gives 1.
    if (claimed & 1u) reported = reported > 0 ? claimed % (reported + 1) : 0;
    g_fuzz_proc(id, rec.empty() ? nullptr : rec.data(), reported);
    return 0;
}

TEST_F(Hal, FuzzEventProcedure) {
    fake_zor_state* s = open_on_fake();
    ASSERT_EQ(device->set_notify(device, framework_notify), 0);
    // Both callbacks are registered so that accepted events are converted and delivered, not
    // dropped for want of a receiver.
    ASSERT_EQ(module().set_inline(inline_callback), 0);
    g_fuzz_proc = s->proc;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    std::vector<uint8_t> buf;
    for (int n = 0; n < 3000; ++n) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        // Up to 119 bytes, which leaves at most 111 for the record after the header; sizes below 8
        // are also drawn and return early.
        buf.resize(x % 120);
        for (auto& b : buf) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        HalEventFuzzOneInput(buf.data(), buf.size());
        // Emptied on each round so that thousands of messages do not pile up.
        g_msgs.clear();
        g_inline.clear();
    }
    // Turns the fuzz entry back into a no-op once this case's agent is about to go.
    g_fuzz_proc = nullptr;
}

}  // namespace
