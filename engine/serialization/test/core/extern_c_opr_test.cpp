// The extern-C operator runner with a real plug-in: the test plug-in is a
// shared library built as C from the engine's header and opened with dlopen.
// Models come from tools/gen_extern_c_fixtures.py.
#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "data/extern_c/extern_c_fixtures.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/log.h"
#include "fake_c_opr.h"
#include "graph/graph.h"
#include "opr/io.h"
#include "platform/log_capture.h"
#include "serialization/extern_c_opr_runner.h"
#include "support/load_fuzz_target.h"
#include "support/model_support.h"

/* ---------------- counting allocator ---------------- */

// GCC takes the replaced pair for the library's and flags free() on new
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Drives the extern-C operator runner with a plug-in opened by dlopen, and later with descriptors
// made in the test, checking values, error texts, threads and the release of descriptors. The
// plug-in's counters run for the whole process, so tests take a snapshot before and after and
// compare the differences. A graph owns its descriptors through its runners, which is why many
// tests put the LoadResult in an inner scope and count once it is gone. The replaced global
// allocator lets one test count the allocations of its own thread during a step.
thread_local bool tl_count_allocs = false;
// Raised by threads whose own flag is set and set back to zero by the test that counts. Atomic,
// because the operators below may run on several threads at once.
std::atomic<size_t> g_nr_allocs{0};
}  // namespace

// malloc(0) may return null, while operator new must return a usable pointer for size zero, so one
// byte is requested instead. A real failure throws, as callers of this form expect.
void* operator new(size_t n) {
    if (tl_count_allocs)
        g_nr_allocs.fetch_add(1);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Forwards to the single form, so an array allocation is counted once and comes from malloc too.
void* operator new[](size_t n) {
    return operator new(n);
}
// Calls malloc itself and does not forward to the throwing form: an exception leaving a noexcept
// function would end the program, whereas callers of this form expect null.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    if (tl_count_allocs)
        g_nr_allocs.fetch_add(1);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
// Every form of delete is replaced along with new, because memory that came from malloc has to go
// back through free. The sized forms further down ignore the size.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace engine {
namespace test {
namespace {

using namespace serialization;
using extern_c_fixtures::Fixture;

// Entry points looked up in the shared library. They stay null when the library did not open or a
// symbol is absent; SetUp checks them before a test body uses them.
struct Plugin {
    void* handle = nullptr;
    ExternCOprInitFunc init = nullptr;
    FakeCOprCountersFunc counters = nullptr;
    FakeCOprSetGateFunc set_gate = nullptr;
    FakeCOprLastThreadFunc last_thread = nullptr;

    // Copies the totals at this moment. They are not reset between tests, so a single snapshot
    // says little and the difference of two is what counts.
    FakeCOprCounters now() const {
        FakeCOprCounters c;
        counters(&c);
        return c;
    }
};

// The static is initialised once, at the first call, and the library is not closed here, so the
// function pointers and the plug-in's descriptors stay valid from test to test. When dlopen fails
// the null handle is returned and SetUp reports it.
Plugin& plugin() {
    static Plugin p = [] {
        Plugin r;
        // RTLD_NOW resolves all symbols at once, so an unresolved function fails here and not in
        // the middle of a test. RTLD_LOCAL keeps the plug-in's symbols out of later lookups, so
        // they are reached through dlsym.
        r.handle = dlopen(VYN_FAKE_C_OPR_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!r.handle)
            return r;
        r.init = reinterpret_cast<ExternCOprInitFunc>(dlsym(r.handle, EXTERN_C_OPR_INIT_FUNC));
        r.counters =
                reinterpret_cast<FakeCOprCountersFunc>(dlsym(r.handle, "fake_c_opr_counters"));
        r.set_gate = reinterpret_cast<FakeCOprSetGateFunc>(dlsym(r.handle, "fake_c_opr_set_gate"));
        r.last_thread =
                reinterpret_cast<FakeCOprLastThreadFunc>(dlsym(r.handle, "fake_c_opr_last_thread"));
        // Gives the plug-in the getter for the engine's tables, through which it registers its
        // loaders. Until this has run, models that name those loaders cannot be loaded.
        r.init(&get_extern_c_opr_api);
        return r;
    }();
    return p;
}

// An unknown name throws, so a misspelt fixture ends the test with its name in the message instead
// of running on other data.
const Fixture& fixture(const std::string& name) {
    for (const Fixture& f : extern_c_fixtures::fixtures())
        if (name == f.name)
            return f;
    throw std::runtime_error("no fixture " + name);
}

// Turns the outcome into text that can be compared. A failed ASSERT inside fn only returns from
// fn, so the result is still "<no error>" although the test has been marked as failed.
template <typename F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// every comp node of the model on cn
LoadConfig on_node(const char* cn) {
    // A null name leaves the remap unset, so the model keeps its stored nodes.
    LoadConfig config;
    if (cn) {
        std::string text = cn;
        // Captures a copy of the text, since the callback is called later, when the pointer passed
        // in might no longer be valid.
        config.comp_node_remap = [text](CompNode::Locator& loc) {
            loc = CompNode::Locator::parse(text);
        };
    }
    return config;
}

// Gives the runners that own an output, in the order of the output list. A runner whose results
// only feed other operators is not found.
std::vector<ExternCOprRunner*> runners_of(const LoadResult& res) {
    std::vector<ExternCOprRunner*> ret;
    std::set<OperatorNodeBase*> seen;
    for (VarNode* v : res.output_list) {
        OperatorNodeBase* opr = v->owner_opr();
        // An operator with three outputs comes up three times in the list; the set lets it through
        // once. The type test comes first, so other operators are not put in the set.
        if (opr->same_type<ExternCOprRunner>() && seen.insert(opr).second)
            ret.push_back(&opr->cast_final_safe<ExternCOprRunner>());
    }
    return ret;
}

// Compares bit-exact results with the fixture's values, without a tolerance. Returns void because
// the ASSERT macros need that, so a caller continues after a mismatch in the sizes.
void expect_outputs(const Fixture& f, const std::vector<std::vector<uint8_t>>& got) {
    ASSERT_EQ(f.outputs.size(), got.size()) << f.name;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::vector<float>& want = f.outputs[i];
        ASSERT_EQ(want.size() * 4, got[i].size()) << f.name << " output " << i;
        for (size_t k = 0; k < want.size(); ++k) {
            float v;
            // Both output types take four bytes per element. Integers are converted to float to
            // match the fixture's values, which is exact up to 2^24.
            if (f.int32_outputs) {
                int32_t iv;
                std::memcpy(&iv, got[i].data() + 4 * k, 4);
                v = static_cast<float>(iv);
            } else {
                std::memcpy(&v, got[i].data() + 4 * k, 4);
            }
            EXPECT_EQ(want[k], v) << f.name << " output " << i << " element " << k;
        }
    }
}

// An empty list of parts gives true, so callers that expect success have to compare with "<no
// error>" themselves.
bool holds_all(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& p : parts)
        if (text.find(p) == std::string::npos)
            return false;
    return true;
}

class ExternCOprTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the plug-in's
    // function pointers without further checks.
    void SetUp() override {
        init_serialization();
        ASSERT_NE(nullptr, plugin().handle) << dlerror();
        ASSERT_TRUE(plugin().init && plugin().counters && plugin().set_gate &&
                    plugin().last_thread);
        // The gate belongs to the shared plug-in. Opening it here keeps a test that stopped with
        // the gate shut from holding up the next one.
        plugin().set_gate(1);
    }
};

TEST_F(ExternCOprTest, ApiTables) {
    // 34 and 37 lie just outside the two versions that are served. A second request for 35 or 36
    // must give the same table, so that a plug-in can keep the pointer.
    EXPECT_EQ(nullptr, get_extern_c_opr_api(34));
    EXPECT_EQ(nullptr, get_extern_c_opr_api(37));
    const ExternCOprApi* v36 = get_extern_c_opr_api(36);
    ASSERT_NE(nullptr, v36);
    EXPECT_EQ(v36, get_extern_c_opr_api(36));
    const ExternCOprApi* v35 = get_extern_c_opr_api(35);
    ASSERT_NE(nullptr, v35);
    EXPECT_NE(v36, v35);
    EXPECT_EQ(v35, get_extern_c_opr_api(35));
}

// Every Python-written model on cpu0: the plug-in's values, or the error
// texts at load or at run; every descriptor the plug-in made is released
// once the load failed or the graph went (but those without release).
TEST_F(ExternCOprTest, PythonWrittenModels) {
    for (const Fixture& f : extern_c_fixtures::fixtures()) {
        SCOPED_TRACE(f.name);
        FakeCOprCounters before = plugin().now();
        std::string phase = f.phase;
        // The phase tells where the error has to appear. For "load" the loading itself is expected
        // to fail; otherwise load and run are tried together.
        if (!f.error.empty() && phase == "load") {
            std::string err = load_error(f.file, FileKind::MEMORY, on_node("cpu0"));
            EXPECT_TRUE(holds_all(err, f.error)) << err;
        } else if (!f.error.empty()) {
            // The LoadResult lives inside the lambda, so it is destroyed, by unwinding if need be,
            // before the counters are read again. Held in the outer scope, it would keep
            // descriptors alive and the comparison below would fail.
            std::string err = error_of([&] {
                LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu0"));
                run_outputs(*res.graph, res.output_list);
            });
            EXPECT_TRUE(holds_all(err, f.error)) << err;
        } else {
            std::string err = error_of([&] {
                LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu0"));
                EXPECT_EQ(f.nr_runners, runners_of(res).size());
                expect_outputs(f, run_outputs(*res.graph, res.output_list));
            });
            EXPECT_EQ("<no error>", err);
        }
        FakeCOprCounters after = plugin().now();
        if (std::string(f.name).find("no_release") != std::string::npos)
            continue;
        EXPECT_EQ(after.created - before.created, after.released - before.released);
        EXPECT_EQ(after.v35_created - before.v35_created,
                  after.v35_released - before.v35_released);
    }
}

TEST_F(ExternCOprTest, OutputNamesAndSize72) {
    {
        LoadResult res = load(fixture("v36_three_outputs").file, FileKind::MEMORY,
                              on_node("cpu0"));
        ASSERT_EQ(3u, res.output_list.size());
        for (size_t i = 0; i < 3; ++i) {
            std::string name = res.output_list[i]->cname();
            std::string want = "o" + std::to_string(i);
            // Only the end of the name is compared, for example "o2" for the third output, so
            // whatever the runner puts before it does not matter.
            EXPECT_EQ(want, name.substr(name.size() - want.size())) << name;
        }
    }
    LoadResult res = load(fixture("v36_size_72").file, FileKind::MEMORY, on_node("cpu0"));
    ASSERT_EQ(1u, res.output_list.size());
    // With a single output no suffix is added: the variable carries the name of the operator
    // itself.
    EXPECT_STREQ("runner", res.output_list[0]->owner_opr()->cname());
    EXPECT_STREQ("runner", res.output_list[0]->cname());
}

TEST_F(ExternCOprTest, V35RunsThroughTheWrapper) {
    FakeCOprCounters before = plugin().now();
    {
        LoadResult res = load(fixture("v35_two_outputs").file, FileKind::MEMORY,
                              on_node("cpu0"));
        auto runners = runners_of(res);
        ASSERT_EQ(1u, runners.size());
        // The runner sees a descriptor of the current 80-byte layout although the plug-in made an
        // old one. The two null callbacks belong to features that the wrapper does not offer, and
        // the run below shows that the runner manages without them.
        const OprDesc* d = runners[0]->desc().get();
        EXPECT_EQ(80u, d->size);
        EXPECT_EQ(nullptr, d->infer_dtype);
        EXPECT_EQ(nullptr, d->dynamic_param);
        EXPECT_STREQ("fake_c_opr_v35", d->type_name);
        expect_outputs(fixture("v35_two_outputs"), run_outputs(*res.graph, res.output_list));
        // Nothing may be released while the graph is alive, even after a run. The counts after the
        // scope then show exactly one creation and one release.
        EXPECT_EQ(before.v35_released, plugin().now().v35_released);
    }
    FakeCOprCounters after = plugin().now();
    EXPECT_EQ(1, after.v35_created - before.v35_created);
    EXPECT_EQ(1, after.v35_released - before.v35_released);
}

// The duplicate is released as soon as the graph keeps the first runner.
TEST_F(ExternCOprTest, DedupReleasesTheDuplicateAtOnce) {
    for (const char* name : {"v36_twins", "v35_twins"}) {
        SCOPED_TRACE(name);
        // The third character separates "v36" from "v35" and picks the pair of counters to look
        // at.
        bool v35 = name[2] == '5';
        FakeCOprCounters before = plugin().now();
        {
            LoadResult res = load(fixture(name).file, FileKind::MEMORY, on_node("cpu0"));
            // Both outputs are the same variable: the second runner was found equal to the first
            // and dropped. That leaves two descriptors created and one released while the graph
            // still lives.
            EXPECT_EQ(res.output_list[0], res.output_list[1]);
            FakeCOprCounters mid = plugin().now();
            EXPECT_EQ(2, v35 ? mid.v35_created - before.v35_created
                             : mid.created - before.created);
            EXPECT_EQ(1, v35 ? mid.v35_released - before.v35_released
                             : mid.released - before.released);
        }
        FakeCOprCounters after = plugin().now();
        EXPECT_EQ(2, v35 ? after.v35_released - before.v35_released
                         : after.released - before.released);
    }
    // equal hashes across versions: the v35 adapter never hands a v36
    // descriptor to the plug-in as an old one
    LoadResult res = load(fixture("mixed_twins").file, FileKind::MEMORY, on_node("cpu0"));
    EXPECT_NE(res.output_list[0], res.output_list[1]);
    expect_outputs(fixture("mixed_twins"), run_outputs(*res.graph, res.output_list));
    // The order follows the output list, so the v36 runner comes first and the v35 one second. The
    // type name assertion below confirms this before the hashes are compared.
    auto runners = runners_of(res);
    ASSERT_EQ(2u, runners.size());
    const OprDesc* v36 = runners[0]->desc().get();
    const OprDesc* v35 = runners[1]->desc().get();
    ASSERT_STREQ("fake_c_opr_v35", v35->type_name);
    // With equal hashes the graph cannot tell the two apart without asking is_same, so the adapter
    // really does get a descriptor of the other version and has to answer 0.
    EXPECT_EQ(v36->hash(v36), v35->hash(v35));
    EXPECT_EQ(0, v35->is_same(v35, v36));
    EXPECT_EQ(1, v35->is_same(v35, v35));
}

// Runs a small task on the node's dispatcher to learn which thread serves it. The sync is needed
// both for the result and because the task writes to a local variable of this function.
uint64_t worker_thread_of(CompNode cn) {
    std::atomic<uint64_t> id{0};
    cn.env().dispatcher()->dispatch([&id] { id.store(static_cast<uint64_t>(pthread_self())); });
    cn.sync();
    return id.load();
}

// On cpu0 the step only dispatches: the plug-in runs on the worker, after
// the step returned (it waits for a gate the test opens afterwards).
TEST_F(ExternCOprTest, CpuExecuteRunsOnTheWorkerAfterTheStep) {
    const Fixture& f = fixture("v36_gated");
    LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu0"));
    auto runners = runners_of(res);
    ASSERT_EQ(1u, runners.size());
    // A complete run comes first, so the variables have their shapes and memory when the step is
    // called directly below.
    expect_outputs(f, run_outputs(*res.graph, res.output_list));
    CompNode cn = runners[0]->comp_node();
    uint64_t worker = worker_thread_of(cn);
    EXPECT_NE(static_cast<uint64_t>(pthread_self()), worker);
    EXPECT_EQ(worker, plugin().last_thread());

    FakeCOprCounters before = plugin().now();
    // With the gate shut the plug-in cannot get through until this thread opens it, which happens
    // only after the step has returned. A step that called the plug-in directly would not find the
    // gate open, and gate_seen_open would not rise.
    plugin().set_gate(0);
    runners[0]->execute_on_comp_node();
    plugin().set_gate(1);
    cn.sync();
    FakeCOprCounters after = plugin().now();
    EXPECT_EQ(1, after.executed - before.executed);
    EXPECT_EQ(1, after.gate_seen_open - before.gate_seen_open);
    EXPECT_EQ(worker, plugin().last_thread());
}

// Off the CPU device type the runner copies through host tensors and says
// so once per execution.
TEST_F(ExternCOprTest, MultithreadNodeTakesTheCopyPath) {
    const Fixture& f = fixture("v36_three_outputs");
    // The message is looked for in the debug output, so the level is lowered here and put back at
    // the end.
    LogLevel old = set_log_level(LogLevel::DEBUG);
    LoadResult res = load(f.file, FileKind::MEMORY, on_node("multithread:default:2"));
    auto runners = runners_of(res);
    ASSERT_EQ(1u, runners.size());
    EXPECT_EQ(CompNode::DeviceType::MULTITHREAD, runners[0]->comp_node().locator().type);
    std::string line = "copy is needed to execute extern C opr `runner' on comp node `" +
                       runners[0]->comp_node().to_string() + "'";
    // Two runs, each with its own capture, show that the message belongs to every execution and is
    // not printed just the first time.
    for (int run = 0; run < 2; ++run) {
        platform::log_capture_start();
        auto got = run_outputs(*res.graph, res.output_list);
        auto logs = platform::log_capture_stop();
        expect_outputs(f, got);
        size_t n = 0;
        for (const auto& r : logs)
            n += r.text.find(line) != std::string::npos;
        EXPECT_EQ(1u, n) << "run " << run;
    }
    set_log_level(old);
}

TEST_F(ExternCOprTest, RegistrationResults) {
    const ExternCOprApi* api = get_extern_c_opr_api(36);
    const auto* api35 = reinterpret_cast<const ExternCOprApiV35*>(get_extern_c_opr_api(35));
    // Static, so that they would outlive the test if the registry kept their addresses. Their
    // names are already taken by the plug-in's loaders, so both registrations must return false.
    static const ExternCOprLoader other36{
            FAKE_C_OPR_NAME_V36, [](size_t, const void*, size_t) -> OprDesc* { return nullptr; }};
    static const ExternCOprLoaderV35 other35{
            FAKE_C_OPR_NAME_V35,
            [](size_t, const void*, size_t) -> OprDescV35* { return nullptr; }};
    EXPECT_FALSE(api->register_loader(&other36));
    EXPECT_FALSE(api35->register_loader(&other35));
    EXPECT_FALSE(api->unregister_loader("never registered"));
    // the first loader still serves
    const Fixture& f = fixture("v36_one_output");
    {
        LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu0"));
        expect_outputs(f, run_outputs(*res.graph, res.output_list));
    }
    // The plug-in registers its loaders once per process, and other tests load models that need
    // this one. It therefore has to be registered again before the test ends.
    ASSERT_TRUE(api->unregister_loader(FAKE_C_OPR_NAME_V36));
    EXPECT_FALSE(api->unregister_loader(FAKE_C_OPR_NAME_V36));
    std::string err = load_error(f.file, FileKind::MEMORY, on_node("cpu0"));
    EXPECT_NE(std::string::npos, err.find("can not find loader for ExternCOprRunner `fake36'"))
            << err;
    // registering again (the v35 name is taken: ignored) restores it
    plugin().init(&get_extern_c_opr_api);
    LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu0"));
    expect_outputs(f, run_outputs(*res.graph, res.output_list));
}

// Racing registrations of one name: exactly one wins; so for removal.
TEST_F(ExternCOprTest, RegistryFromSeveralThreads) {
    constexpr int kThreads = 8, kNames = 16;
    // Static arrays, because each loader points into the text of its name: neither may move or
    // vanish while the registry refers to it.
    static std::string names[kNames];
    static ExternCOprLoader loaders[kNames];
    for (int i = 0; i < kNames; ++i) {
        names[i] = "race" + std::to_string(i);
        // The create function is null because no model asks for these names; only registering and
        // removing them matters.
        loaders[i] = {names[i].c_str(), nullptr};
    }
    const ExternCOprApi* api = get_extern_c_opr_api(36);
    std::atomic<int> wins[kNames], removed[kNames];
    for (int i = 0; i < kNames; ++i)
        wins[i] = removed[i] = 0;
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kNames; ++k) {
                // Each thread starts at a different name, so that they meet at different points:
                // thread 3 takes 3, 4 and so on to 15, then 0, 1 and 2. Each still tries all
                // sixteen.
                int i = (k + t) % kNames;
                // The bool adds 1 when this thread won, so the sum over the eight threads must end
                // at exactly 1 for each name.
                wins[i] += api->register_loader(&loaders[i]);
            }
            // removals start once every registration is done
            registered.fetch_add(1);
            // Without this wait, a name removed early could be registered a second time by a
            // slower thread, and the count of wins would reach 2.
            while (registered.load() < kThreads)
                std::this_thread::yield();
            for (int k = 0; k < kNames; ++k) {
                // 3 and 16 have no common factor, so the steps 0, 3, 6, 9, 12, 15, 2 and so on
                // reach every name once, in an order unlike that of the registrations.
                int i = (k * 3 + t) % kNames;
                removed[i] += api->unregister_loader(names[i].c_str());
            }
        });
    for (auto& th : threads)
        th.join();
    for (int i = 0; i < kNames; ++i) {
        EXPECT_EQ(1, wins[i].load()) << names[i];
        EXPECT_EQ(1, removed[i].load()) << names[i];
    }
}

TEST_F(ExternCOprTest, DumpRefusesPluginDescriptors) {
    for (const char* name : {"v36_one_output", "v36_own_placeholder"}) {
        LoadResult res = load(fixture(name).file, FileKind::MEMORY, on_node("cpu0"));
        std::string err = error_of([&] { dump(res.output_list); });
        // The sixth character separates "one" from "own". The second descriptor carries the text
        // "placeholder" as well and is still refused, so the check goes by the address of the
        // engine's own name and not by its letters.
        std::string type = name[4] == 'o' && name[5] == 'w' ? "placeholder" : "fake_c_opr";
        EXPECT_TRUE(holds_all(err, {"desc->type_name == PLACEHOLDER_TYPE_NAME",
                                    "only placeholder ExternCOprRunner can be dumped; got type " +
                                            type}))
                << err;
    }
}

// A descriptor made in the engine's image, as whoever adds placeholders
// would make it.
struct Placeholder {
    // Must stay the first member: release gets an OprDesc pointer and casts it back to the whole
    // struct.
    OprDesc desc;
    ExternCOprPlaceholderData data;
    FakeCOprParam param;
    // Total over all placeholders, so a test notes the value beforehand and looks for the
    // increase.
    static int released;
};
int Placeholder::released = 0;

// Puts descriptor, data and param in one heap block, so the pointers between them hold as long as
// the block does. The text is not copied and has to outlive the descriptor; the callers here pass
// literals.
std::shared_ptr<OprDesc> make_placeholder(const char* name_text) {
    auto* p = new Placeholder();
    // Zeroing leaves the callbacks that are not assigned below null, which marks them as not
    // provided.
    std::memset(&p->desc, 0, sizeof(p->desc));
    // These bytes are what the dump stores and what the plug-in receives on reload. The 3.0f in
    // them returns as the factor 3 in the result checked at the end of the round-trip test.
    p->param = {FAKE_C_OPR_MAGIC, 80, 1, 0, 3.0f, 0, 0, 0};
    p->data = {name_text, &p->param, sizeof(p->param)};
    OprDesc& d = p->desc;
    d.size = sizeof(OprDesc);
    d.nr_output = 1;
    d.type_name = PLACEHOLDER_TYPE_NAME;
    d.release = [](OprDesc* self) {
        ++Placeholder::released;
        delete reinterpret_cast<Placeholder*>(self);
    };
    d.hash = [](const OprDesc*) -> size_t { return 7; };
    // Equality by address means that two placeholders are never merged, even though all of them
    // share the hash 7.
    d.is_same = [](const OprDesc* a, const OprDesc* b) { return int(a == b); };
    // Does nothing, because this descriptor is only dumped. The computation is checked on the one
    // the plug-in makes after the reload.
    d.execute = [](const OprDesc*, const ExternCOprTensor*, const ExternCOprTensor*) {};
    d.infer_shape = [](const OprDesc*, const ExternCOprShape* in, ExternCOprShape* out) {
        out[0] = in[0];
    };
    d.user_data = &p->data;
    // The deleter calls the descriptor's own release, which counts and frees the whole block, so
    // that is the only place where it is freed.
    return std::shared_ptr<OprDesc>(&p->desc, [](OprDesc* self) { self->release(self); });
}

TEST_F(ExternCOprTest, PlaceholderDumpsAndReloads) {
    CompNode cn = CompNode::load("cpu0");
    auto graph = ComputingGraph::make();
    auto x = host_f32(cn, {2, 3}, 1), y = host_f32(cn, {2, 3}, -2);
    VarNode* vx = opr::HostToDeviceCopy::make(*graph, x);
    VarNode* vy = opr::HostToDeviceCopy::make(*graph, y);
    int released = Placeholder::released;
    std::vector<uint8_t> bytes;
    {
        auto* r = ExternCOprRunner::make("fake36:saved", {vx, vy}, make_placeholder("fake36:saved"),
                                         OprPlacementConfig());
        bytes = dump({r->output(0)});
    }
    // The graph holds the last reference, so destroying it has to raise the count by exactly one.
    graph.reset();
    EXPECT_EQ(released + 1, Placeholder::released);
    // The name is stored as a four-byte little-endian length and then the characters without a
    // terminator. "fake36:saved" has 6 + 1 + 5 = 12 of them.
    std::vector<uint8_t> name_rec = {12, 0, 0, 0};
    for (char c : std::string("fake36:saved"))
        name_rec.push_back(static_cast<uint8_t>(c));
    EXPECT_TRUE(contains(bytes, name_rec));
    LoadResult res = load(bytes);
    auto runners = runners_of(res);
    ASSERT_EQ(1u, runners.size());
    EXPECT_EQ("fake36:saved", runners[0]->name_text());
    // The type name shows that the placeholder did not come back: the loader named before the
    // colon made a real plug-in descriptor, while the runner kept the whole text as its name.
    EXPECT_STREQ("fake_c_opr", runners[0]->desc()->type_name);
    auto got = run_outputs(*res.graph, res.output_list);
    ASSERT_EQ(1u, got.size());
    // Two by three floats of four bytes each.
    ASSERT_EQ(24u, got[0].size());
    for (size_t k = 0; k < 6; ++k) {
        float v;
        std::memcpy(&v, got[0].data() + 4 * k, 4);
        EXPECT_EQ(3.0f * (x->ptr<float>()[k] + y->ptr<float>()[k]), v);
    }
}

// The copy shares the descriptor: released once, when both runners went.
TEST_F(ExternCOprTest, ShallowCopySharesTheDescriptor) {
    const OprRegistry* rec = OprRegistry::find_by_type(ExternCOprRunner::typeinfo());
    ASSERT_NE(nullptr, rec);
    // The ids are written into stored models, so they are compared as literal numbers: a change to
    // one would leave those models without a loader.
    EXPECT_EQ(0xfac09d9959017eb1ULL, rec->persist_type_id);
    EXPECT_EQ(0x6cc1c887f92778faULL, rec->unversioned_type_id);
    ASSERT_TRUE(rec->shallow_copy && rec->dumper && rec->loader);
    const Fixture& f = fixture("v36_one_output");
    FakeCOprCounters before = plugin().now();
    {
        LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu0"));
        auto* src = runners_of(res).at(0);
        CompNode cn = src->comp_node();
        // Fresh inputs with other values. With the source's own inputs the graph would hand back
        // the source itself, as a later test shows.
        auto x = host_f32(cn, {2, 3}, 1), y = host_f32(cn, {2, 3}, -3);
        VarNodeArray inputs = {opr::HostToDeviceCopy::make(*res.graph, x),
                               opr::HostToDeviceCopy::make(*res.graph, y)};
        // the runner's copy reads nothing of the environment
        alignas(16) unsigned char env_storage[64] = {};
        const auto& env = *reinterpret_cast<const ShallowCopyEnv*>(env_storage);
        OperatorNodeBase* copy = rec->shallow_copy(env, *src, inputs, OprPlacementConfig());
        ASSERT_TRUE(copy->same_type<ExternCOprRunner>());
        auto& runner = copy->cast_final_safe<ExternCOprRunner>();
        EXPECT_NE(static_cast<OperatorNodeBase*>(src), copy);
        // Both runners hold the same descriptor object, which is why the counters below show one
        // creation for two runners.
        EXPECT_EQ(src->desc(), runner.desc());
        EXPECT_EQ(src->name_text(), runner.name_text());
        EXPECT_STREQ("fake36", copy->cname());
        // Source and copy run together. The source must still give the fixture's values, and the
        // copy must give 2 * (x + y) of its own inputs.
        auto got = run_outputs(*res.graph, {src->output(0), copy->output(0)});
        expect_outputs(f, {got[0]});
        ASSERT_EQ(24u, got[1].size());
        for (size_t k = 0; k < 6; ++k) {
            float v;
            std::memcpy(&v, got[1].data() + 4 * k, 4);
            EXPECT_EQ(2.0f * (x->ptr<float>()[k] + y->ptr<float>()[k]), v);
        }
        EXPECT_EQ(before.released, plugin().now().released);
    }
    FakeCOprCounters after = plugin().now();
    EXPECT_EQ(1, after.created - before.created);
    EXPECT_EQ(1, after.released - before.released);
}

// Describes a variable as the C interface sees it. The variable must have been computed already,
// since its memory is looked up here, and the pointer is borrowed: it is good only as long as the
// variable keeps that memory.
ExternDeviceTensor device_tensor_of(VarNode* v) {
    ExternDeviceTensor t;
    std::memset(&t, 0, sizeof(t));
    t.dtype = to_extern_dtype(v->dtype());
    t.shape.ndim = static_cast<uint32_t>(v->shape().ndim);
    for (size_t i = 0; i < v->shape().ndim; ++i)
        t.shape.shape[i] = static_cast<uint32_t>(v->shape().shape[i]);
    t.device_ptr = v->dev_tensor().raw_ptr();
    return t;
}

// Nothing in the engine sets the block: the seam does.
TEST_F(ExternCOprTest, DynamicParamCheck) {
    LoadResult res = load(fixture("v36_one_output").file, FileKind::MEMORY, on_node("cpu0"));
    auto* r = runners_of(res).at(0);
    // One complete run gives the variables the memory that device_tensor_of reads next.
    run_outputs(*res.graph, res.output_list);
    CompNode cn = r->comp_node();
    ExternDeviceTensor in[2] = {device_tensor_of(r->input(0)), device_tensor_of(r->input(1))};
    ExternDeviceTensor out[1] = {device_tensor_of(r->output(0))};
    auto block = std::make_shared<ExternCOprParam>();
    std::memset(block.get(), 0, sizeof(ExternCOprParam));
    // The runner shares this block, so each case below changes its contents in place and need not
    // set it again.
    r->set_dynamic_param_for_test(block);
    // A failed check is thrown in the calling thread. The sync then lets a dispatched step finish
    // before the next case rewrites the block and the arrays it points to go out of scope.
    auto step_error = [&] {
        std::string e = error_of([&] { r->execute_on_comp_node(); });
        cn.sync();
        return e;
    };
    struct Case {
        const char* what;
        // Writes the block and may alter the tensors. After its first field the block lists input
        // count, output count, input pointer and output pointer. A count of 0 leaves that side
        // unchecked, which is how each case aims at one check.
        std::function<void(ExternCOprParam&, ExternDeviceTensor*, ExternDeviceTensor*)> set;
        std::vector<std::string> error;  // empty: passes
    } cases[] = {
            {"empty block", [](auto&, auto, auto) {}, {}},
            {"good inputs and outputs",
             [&](auto& p, auto i, auto o) { p = {0, 2, 1, i, o}; }, {}},
            {"null inputs", [&](auto& p, auto, auto) { p = {0, 2, 0, nullptr, nullptr}; },
             {"e_tensor", "input ExternDeviceTensor should not be null!!"}},
            {"output count",
             [&](auto& p, auto, auto o) { p = {0, 0, 2, nullptr, o}; },
             {"nr_config_tensor == var_node_size",
              "param output size provided by `config_extern_c_opr_dynamic_param` mismatch with "
              "the number of output, got 2, expected 1"}},
            {"null device_ptr",
             [&](auto& p, auto i, auto) {
                 // The second tensor is spoilt, so the message has to name index 1; a check that
                 // stopped at the first would miss it.
                 i[1].device_ptr = nullptr;
                 p = {0, 2, 0, i, nullptr};
             },
             {"e_tensor[i].device_ptr",
              "input ExternDeviceTensor(index: 1) device_ptr should not be null!!"}},
            {"dtype",
             [&](auto& p, auto i, auto) {
                 i[0].dtype = EXTERN_C_OPR_INT32;
                 p = {0, 2, 0, i, nullptr};
             },
             {"param_dtype == dtype", "input dtype provided mismatch, expected: 1, got: 0"}},
            {"ndim",
             [&](auto& p, auto, auto o) {
                 o[0].shape.ndim = 3;
                 p = {0, 0, 1, nullptr, o};
             },
             {"shape.ndim == param_shape.ndim",
              "output ndim provided mismatch got: 3, expect: 2 of index: 0"}},
            {"size",
             [&](auto& p, auto, auto o) {
                 // Changes the second dimension from 3 to 4. The "index: 1" expected in the
                 // message is that dimension, as there is only one output.
                 o[0].shape.shape[1] = 4;
                 p = {0, 0, 1, nullptr, o};
             },
             {"param_shape.shape[j] == shape.shape[j]",
              "config output shape should same with c opr output shape: (got: 4 expect: 3) "
              "of index: 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh copies for each case, so that a null pointer or changed shape from one does not
        // reach the next.
        ExternDeviceTensor ci[2] = {in[0], in[1]}, co[1] = {out[0]};
        std::memset(block.get(), 0, sizeof(ExternCOprParam));
        c.set(*block, ci, co);
        std::string err = step_error();
        if (c.error.empty())
            EXPECT_EQ("<no error>", err);
        else
            EXPECT_TRUE(holds_all(err, c.error)) << err;
    }
    // a 72-byte descriptor never meets the block
    LoadResult res72 = load(fixture("v36_size_72").file, FileKind::MEMORY, on_node("cpu0"));
    auto* r72 = runners_of(res72).at(0);
    run_outputs(*res72.graph, res72.output_list);
    *block = {0, 5, 5, nullptr, nullptr};
    // The block claims five inputs behind a null pointer and would fail the check if it were read.
    // The 72-byte descriptor stops eight bytes short of the full 80, so the runner has to go by
    // its size field and leave the block alone.
    r72->set_dynamic_param_for_test(block);
    EXPECT_EQ("<no error>", error_of([&] { r72->execute_on_comp_node(); }));
    r72->comp_node().sync();
    r->set_dynamic_param_for_test(nullptr);
    r72->set_dynamic_param_for_test(nullptr);
}

// Four inputs and four outputs: the records live inline, so the step
// allocates only its task (the inline node runs it at once).
TEST_F(ExternCOprTest, SteadyStateStepAllocatesOnlyItsTask) {
    const Fixture& f = fixture("v36_four_by_four");
    LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu:default"));
    auto* r = runners_of(res).at(0);
    ASSERT_EQ(4u, r->input().size());
    ASSERT_EQ(4u, r->output().size());
    // The complete run beforehand takes care of everything that is allocated once, so the loop
    // below measures only the repeated step.
    expect_outputs(f, run_outputs(*res.graph, res.output_list));
    FakeCOprCounters before = plugin().now();
    // Three steps and not one, so that an allocation made on some of the steps would show as well.
    for (int i = 0; i < 3; ++i) {
        g_nr_allocs = 0;
        // The flag is on only around the step itself, which keeps the allocations of the test
        // macros out of the count. It works because this node runs its task on the calling thread.
        tl_count_allocs = true;
        r->execute_on_comp_node();
        tl_count_allocs = false;
        EXPECT_EQ(1u, g_nr_allocs.load()) << "step " << i;
    }
    EXPECT_EQ(3, plugin().now().executed - before.executed);
}


/* ---------------- descriptors made in the test ---------------- */

// A v36 descriptor whose answers the test sets: output shapes and codes,
// and what execute saw of input 0.
struct Probe {
    // First member for the same reason as in Placeholder: the callbacks turn the descriptor
    // pointer back into the Probe.
    OprDesc desc;
    ExternCOprShape out_shape;
    // When false, infer_shape writes nothing and the runner finds the output shapes as it had
    // passed them.
    bool set_shape = true;
    ExternCOprDType out_code = 0;
    // Counter owned by the test, or null. It must outlive the descriptor, so the tests declare it
    // before the graph.
    std::atomic<int>* released = nullptr;
    // Written wherever the plug-in code runs, possibly on a worker, and read by the test thread,
    // hence atomic.
    std::atomic<float> seen{0};
};

// The callbacks are C function pointers and cannot capture, so they find their settings by casting
// self back to the Probe. tune runs last and may therefore replace any field or callback set here.
// Hash and equality go by address, so two probes are never taken for the same.
std::shared_ptr<OprDesc> make_probe(uint32_t nr_output, std::atomic<int>* released,
                                    const std::function<void(Probe&)>& tune = {}) {
    auto* p = new Probe();
    std::memset(&p->desc, 0, sizeof(p->desc));
    std::memset(&p->out_shape, 0, sizeof(p->out_shape));
    p->released = released;
    OprDesc& d = p->desc;
    d.size = sizeof(OprDesc);
    d.nr_output = nr_output;
    d.type_name = "probe";
    d.release = [](OprDesc* self) {
        auto* p = reinterpret_cast<Probe*>(self);
        if (p->released)
            ++*p->released;
        delete p;
    };
    d.hash = [](const OprDesc* self) -> size_t { return reinterpret_cast<uintptr_t>(self); };
    d.is_same = [](const OprDesc* a, const OprDesc* b) { return int(a == b); };
    // output o, element k: o + input 0's element k (as float)
    d.execute = [](const OprDesc* self, const ExternCOprTensor* in, const ExternCOprTensor* out) {
        // The interface passes a const descriptor, but the object was created non-const, so
        // writing to it through this cast is allowed.
        auto* p = reinterpret_cast<Probe*>(const_cast<OprDesc*>(self));
        p->seen = static_cast<const float*>(in[0].data)[0];
        for (uint32_t o = 0; o < self->nr_output; ++o) {
            // The number of elements is the product of the dimensions, and 0 for a shape without
            // dimensions, so nothing is written then. Input 0 is read at the same index, so an
            // output must not have more elements than that input.
            size_t n = out[o].shape.ndim ? 1 : 0;
            for (uint32_t i = 0; i < out[o].shape.ndim; ++i)
                n *= out[o].shape.shape[i];
            for (size_t k = 0; k < n; ++k)
                static_cast<float*>(out[o].data)[k] =
                        static_cast<const float*>(in[0].data)[k] + static_cast<float>(o);
        }
    };
    d.infer_shape = [](const OprDesc* self, const ExternCOprShape* in, ExternCOprShape* out) {
        auto* p = reinterpret_cast<const Probe*>(self);
        // An out_shape with ndim 0 means that the test asked for none, and each output then takes
        // the shape of input 0.
        for (uint32_t o = 0; o < self->nr_output; ++o)
            if (p->set_shape)
                out[o] = p->out_shape.ndim ? p->out_shape : in[0];
    };
    if (tune)
        tune(*p);
    return std::shared_ptr<OprDesc>(&p->desc, [](OprDesc* self) { self->release(self); });
}

// Shapes the plug-in hands back: too many dimensions, or sizes whose
// element or byte count wraps, fail with an engine error and free the
// descriptor once.
TEST_F(ExternCOprTest, PluginOutputShapes) {
    constexpr uint32_t kMax = 0xffffffffu, k2p31 = 0x80000000u;
    // How the products overflow: three times 2^32 - 1 passes 64 bits already as an element count.
    // 2^31 * 2^31 is 2^62 elements, which fits, but four bytes each make 2^64. Two times 2^32 - 1
    // stays just below 2^64 elements and passes it when multiplied by four.
    struct Case {
        const char* what;
        std::vector<uint32_t> dims;  // empty: left untouched (ndim 0)
        uint32_t ndim;               // when dims is empty and non-zero: ndim only
        const char* error;           // null: runs
    } cases[] = {
            {"seven ones", {1, 1, 1, 1, 1, 1, 1}, 0, nullptr},
            {"untouched", {}, 0, "shp.ndim"},
            {"empty", {0, 3}, 0, "has empty memplan"},
            {"ndim 8", {1, 1, 1, 1, 1, 1, 1, 1}, 0, "shape ndim too large: 8"},
            {"ndim 9", {}, 9, "shape ndim too large: 9"},
            {"ndim 2^32-1", {}, kMax, "shape ndim too large: 4294967295"},
            {"elements wrap", {kMax, kMax, kMax}, 0, "var too large"},
            {"bytes wrap", {k2p31, k2p31}, 0, "var too large"},
            {"bytes wrap by the dtype size", {kMax, kMax}, 0, "var too large"},
    };
    CompNode cn = CompNode::load("cpu0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the lambda, because the descriptor is released while the graph in there
        // is being destroyed and still writes to this counter.
        std::atomic<int> released{0};
        std::string err = error_of([&] {
            auto graph = ComputingGraph::make();
            VarNode* x = opr::HostToDeviceCopy::make(*graph, host_f32(cn, {2, 3}, 1));
            auto desc = make_probe(1, &released, [&](Probe& p) {
                // With neither dims nor ndim given, the shape is left untouched. The cases for 9
                // and 2^32-1 set ndim alone and write no sizes.
                p.set_shape = !c.dims.empty() || c.ndim;
                p.out_shape.ndim = c.dims.empty() ? c.ndim : static_cast<uint32_t>(c.dims.size());
                for (size_t i = 0; i < c.dims.size(); ++i)
                    p.out_shape.shape[i] = c.dims[i];
            });
            auto* r = ExternCOprRunner::make("probe", {x}, std::move(desc), OprPlacementConfig());
            auto got = run_outputs(*graph, {r->output(0)});
            ASSERT_EQ(1u, got.size());
            // The one case that runs has seven dimensions of 1, which is a single float.
            EXPECT_EQ(4u, got[0].size());
        });
        if (c.error)
            EXPECT_NE(std::string::npos, err.find(c.error)) << err;
        else
            EXPECT_EQ("<no error>", err);
        // Holds for every case, whether the error came while making the runner or only at the run.
        EXPECT_EQ(1, released.load());
    }
}

// Output codes outside the table are refused, the negative ones too.
TEST_F(ExternCOprTest, OutputCodesOutOfRange) {
    CompNode cn = CompNode::load("cpu0");
    for (int32_t code : {-1, 5, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(code);
        std::atomic<int> released{0};
        std::string err = error_of([&] {
            auto graph = ComputingGraph::make();
            VarNode* x = opr::HostToDeviceCopy::make(*graph, host_f32(cn, {2, 3}, 1));
            auto desc = make_probe(1, &released, [&](Probe& p) {
                p.out_code = code;
                // Replaces the null callback that make_probe leaves. It cannot capture the code,
                // so it reads it from the Probe.
                p.desc.infer_dtype = [](const OprDesc* self, const ExternCOprDType*,
                                        ExternCOprDType* out) {
                    out[0] = reinterpret_cast<const Probe*>(self)->out_code;
                };
            });
            // No run follows: the output types are needed to create the variables, so the bad code
            // has to be refused here.
            ExternCOprRunner::make("probe", {x}, std::move(desc), OprPlacementConfig());
        });
        EXPECT_NE(std::string::npos, err.find("bad dtype value: " + std::to_string(code))) << err;
        EXPECT_EQ(1, released.load());
    }
}

// Output counts: none refused; past the inline four and far past it, each
// output named and filled.
TEST_F(ExternCOprTest, OutputCounts) {
    CompNode cn = CompNode::load("cpu0");
    std::atomic<int> released{0};
    std::string err = error_of([&] {
        auto graph = ComputingGraph::make();
        VarNode* x = opr::HostToDeviceCopy::make(*graph, host_f32(cn, {2, 3}, 1));
        // The descriptor has been handed over before the refusal, so the failing make has to
        // release it, as the count below confirms.
        ExternCOprRunner::make("probe", {x}, make_probe(0, &released), OprPlacementConfig());
    });
    EXPECT_NE(std::string::npos, err.find("!inputs.empty() && desc->nr_output")) << err;
    EXPECT_EQ(1, released.load());
    for (uint32_t n : {5u, 64u}) {
        SCOPED_TRACE(n);
        released = 0;
        {
            auto graph = ComputingGraph::make();
            auto hx = host_f32(cn, {2, 3}, 1);
            VarNode* x = opr::HostToDeviceCopy::make(*graph, hx);
            auto* r = ExternCOprRunner::make("probe", {x}, make_probe(n, &released),
                                             OprPlacementConfig());
            ASSERT_EQ(n, r->output().size());
            for (uint32_t o = 0; o < n; ++o) {
                std::string name = r->output(o)->cname(), want = ":o" + std::to_string(o);
                // Makes sure that the name is longer than the ending, so that the subtraction in
                // the next line cannot go below zero.
                ASSERT_LT(want.size(), name.size());
                EXPECT_EQ(want, name.substr(name.size() - want.size())) << name;
            }
            auto got = run_outputs(*graph, r->output());
            for (uint32_t o = 0; o < n; ++o) {
                ASSERT_EQ(24u, got[o].size());
                for (size_t k = 0; k < 6; ++k) {
                    float v;
                    std::memcpy(&v, got[o].data() + 4 * k, 4);
                    // The probe adds the output's number to each element, so buffers swapped or
                    // shared between outputs would show up as wrong values.
                    EXPECT_EQ(hx->ptr<float>()[k] + static_cast<float>(o), v);
                }
            }
        }
        EXPECT_EQ(1, released.load());
    }
}

// Off the CPU device type, an input on another comp node is copied by
// that node's worker: the plug-in must not run before the copy landed.
TEST_F(ExternCOprTest, CopyPathWaitsForInputsOfOtherNodes) {
    CompNode cpu1 = CompNode::load("cpu1"), mt = CompNode::load("multithread:default:2");
    std::atomic<int> released{0};
    {
        auto graph = ComputingGraph::make();
        auto hx = host_f32(cpu1, {2, 3}, 1);
        VarNode* x = opr::HostToDeviceCopy::make(*graph, hx);
        OprPlacementConfig config;
        // The runner is placed on the multithread node while its input stays on cpu1, so a copy
        // between nodes is needed.
        config.comp_node(mt);
        // Filled in by tune. The pointer stays good as long as the runner in the graph holds the
        // descriptor.
        Probe* probe = nullptr;
        auto* r = ExternCOprRunner::make("probe", {x},
                                         make_probe(1, &released, [&](Probe& p) { probe = &p; }),
                                         config);
        ASSERT_EQ(mt, r->comp_node());
        auto got = run_outputs(*graph, {r->output(0)});
        // The first input element is 1 in the first run, which differs from the value written
        // next, so stale data can be told apart.
        EXPECT_EQ(1.0f, probe->seen.load());
        // new input values, and cpu1 busy for a while with an earlier task
        x->dev_tensor().ptr<float>()[0] = 12345.0f;
        std::atomic<bool> go{false};
        // Occupies cpu1's worker, so the copy made by the step has to queue behind it. The loop
        // gives up after 2000 waits of a millisecond, so a failure elsewhere cannot block the
        // worker for good.
        cpu1.env().dispatcher()->dispatch([&go] {
            for (int i = 0; i < 2000 && !go.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The release comes from a thread of its own, since the step below may hold up this one
        // until the copy is done.
        std::thread opener([&go] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            go = true;
        });
        r->execute_on_comp_node();
        opener.join();
        // The waiting task refers to go, so cpu1 has to be finished before that variable leaves
        // the scope.
        cpu1.sync();
        // Had the plug-in started before the copy arrived, it would not have seen the new value
        // here.
        EXPECT_EQ(12345.0f, probe->seen.load());
    }
    EXPECT_EQ(1, released.load());
}

// Loads from several threads while others register and unregister other
// names: every load finds its loader and computes the plug-in's values.
TEST_F(ExternCOprTest, LoadsBesideRegistrations) {
    constexpr int kLoaders = 4, kRegistrars = 2, kRounds = 6, kNames = 8;
    const Fixture& f = fixture("v36_one_output");
    const ExternCOprApi* api = get_extern_c_opr_api(36);
    // Static for the same reason as in the racing test: the loaders point to the texts of these
    // names.
    static std::string names[kRegistrars][kNames];
    static ExternCOprLoader loaders[kRegistrars][kNames];
    for (int t = 0; t < kRegistrars; ++t)
        for (int i = 0; i < kNames; ++i) {
            names[t][i] = "churn" + std::to_string(t) + "_" + std::to_string(i);
            loaders[t][i] = {names[t][i].c_str(), nullptr};
        }
    FakeCOprCounters before = plugin().now();
    std::atomic<int> good_loads{0}, reg_ok{0}, unreg_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoaders; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < kRounds; ++k) {
                std::string err = error_of([&] {
                    // Each thread loads a graph of its own, on the node that runs its tasks in the
                    // calling thread.
                    LoadResult res = load(f.file, FileKind::MEMORY, on_node("cpu:default"));
                    auto got = run_outputs(*res.graph, res.output_list);
                    // A failed ASSERT leaves this lambda before good_loads is raised, so the total
                    // at the end shows it as well.
                    ASSERT_EQ(f.outputs.size(), got.size());
                    ASSERT_EQ(f.outputs[0].size() * 4, got[0].size());
                    bool same = true;
                    for (size_t e = 0; e < f.outputs[0].size(); ++e) {
                        float v;
                        std::memcpy(&v, got[0].data() + 4 * e, 4);
                        same = same && v == f.outputs[0][e];
                    }
                    good_loads += same;
                });
                EXPECT_EQ("<no error>", err);
            }
        });
    for (int t = 0; t < kRegistrars; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k)
                for (int i = 0; i < kNames; ++i) {
                    // No two registrars share a name, so each registration and the removal after
                    // it must succeed: 2 * 6 * 8 = 96 of each.
                    reg_ok += api->register_loader(&loaders[t][i]);
                    unreg_ok += api->unregister_loader(names[t][i].c_str());
                }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(kLoaders * kRounds, good_loads.load());
    EXPECT_EQ(kRegistrars * kRounds * kNames, reg_ok.load());
    EXPECT_EQ(kRegistrars * kRounds * kNames, unreg_ok.load());
    FakeCOprCounters after = plugin().now();
    // Four loaders with six rounds make 24 descriptors. All were released by the time the threads
    // ended, since each LoadResult lives for one round only.
    EXPECT_EQ(kLoaders * kRounds, after.created - before.created);
    EXPECT_EQ(kLoaders * kRounds, after.released - before.released);
}

// A copy onto the source's own inputs is the source again (dedup): the
// descriptor is still released once, with the graph.
TEST_F(ExternCOprTest, ShallowCopyOntoTheSameInputsDedups) {
    const OprRegistry* rec = OprRegistry::find_by_type(ExternCOprRunner::typeinfo());
    ASSERT_NE(nullptr, rec);
    CompNode cn = CompNode::load("cpu0");
    std::atomic<int> released{0};
    {
        auto graph = ComputingGraph::make();
        VarNode* x = opr::HostToDeviceCopy::make(*graph, host_f32(cn, {2, 3}, 1));
        auto* r = ExternCOprRunner::make("probe", {x}, make_probe(2, &released),
                                         OprPlacementConfig());
        alignas(16) unsigned char env_storage[64] = {};
        const auto& env = *reinterpret_cast<const ShallowCopyEnv*>(env_storage);
        // Same inputs, same config and the same shared descriptor make the copy equal to the
        // source, so the graph returns the operator it already has.
        OperatorNodeBase* copy = rec->shallow_copy(env, *r, r->input(), r->config());
        EXPECT_EQ(static_cast<OperatorNodeBase*>(r), copy);
        // The rejected duplicate gives up only its own reference to the descriptor. The source
        // still holds one, so release must not have been called yet.
        EXPECT_EQ(0, released.load());
    }
    EXPECT_EQ(1, released.load());
}


// The loader's fuzz target over mutated runner models, with the plug-in
// loaded so that its create_desc sees the mutated parameter bytes.
TEST_F(ExternCOprTest, FuzzReplayOfRunnerModels) {
    std::vector<std::vector<uint8_t>> seeds;
    for (const Fixture& f : extern_c_fixtures::fixtures())
        seeds.push_back(f.file);
    // A fixed seed makes the mutations repeat from run to run, so the index printed on a failure
    // leads back to the same input.
    std::mt19937_64 rng(20261219);
    // The target takes its first byte as a selector and the rest as the model, so the kind is put
    // in front.
    auto run = [&](uint8_t kind, const std::vector<uint8_t>& model) {
        std::vector<uint8_t> input(1, kind);
        input.insert(input.end(), model.begin(), model.end());
        return LLVMFuzzerTestOneInput(input.data(), input.size());
    };
    // The unchanged models go first, so a failure there is not mistaken for the effect of a
    // mutation.
    for (const auto& s : seeds)
        EXPECT_EQ(0, run(0, s));
    FakeCOprCounters before = plugin().now();
    for (size_t i = 0; i < 2000; ++i) {
        std::vector<uint8_t> m = seeds[rng() % seeds.size()];
        // One to three edits per model. Deletions can empty a small one, and the loop then stops,
        // because taking the remainder by a size of zero is undefined.
        for (size_t k = 1 + rng() % 3; k-- && !m.empty();) {
            // Refers to an existing byte, so an insertion lands in front of one and the file is
            // not extended at its very end.
            size_t pos = rng() % m.size();
            switch (rng() % 4) {
                case 0: m[pos] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: m[pos] = static_cast<uint8_t>(rng()); break;
                case 2: m.erase(m.begin() + pos); break;
                default: m.insert(m.begin() + pos, static_cast<uint8_t>(rng())); break;
            }
        }
        ASSERT_EQ(0, run(static_cast<uint8_t>(rng() % 3), m)) << i;
    }
    // the mutations reach the plug-in
    EXPECT_GT(plugin().now().created + plugin().now().v35_created,
              before.created + before.v35_created);
}

}  // namespace
}  // namespace test
}  // namespace engine
