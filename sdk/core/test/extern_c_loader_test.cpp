// Extern-C plug-ins through the SDK's loader: the DSP search path, the open
// and entry failures, the SDK's registry and descriptors, and the engine's
// registry reached by a model that names the plug-in's loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/comp_node.h"
#include "engine/tensor.h"
#include "graph/graph.h"
#include "opr/io.h"
#include "sdk/extern_c_loader.h"
#include "sdk/log.h"
#include "plugin/sdk_fake_c_opr.h"
#include "serialization/extern_c_opr_runner.h"
#include "serialization/serializer.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

// Starts with a separator so that a client's path can go in front: "/vendor/dsp" gives
// "/vendor/dsp;/system/lib/rfsa/adsp" and so on. Without a path the value begins with the
// separator.
const std::string kFolders = ";/system/lib/rfsa/adsp;/system/vendor/lib/rfsa/adsp;/dsp";

std::string adsp_path() {
    const char* v = std::getenv("ADSP_LIBRARY_PATH");
    return v ? v : "<unset>";
}

// Reads the counters and flags of the plug-in copy already in the process. RTLD_NOLOAD gives a
// handle only if the library is loaded, so a test must load it first; dlclose gives back just the
// reference taken here.
SdkFakeReport report() {
    void* handle = dlopen(SDK_FAKE_C_OPR_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, handle);
    auto fn = reinterpret_cast<SdkFakeReportFunc>(dlsym(handle, "sdk_fake_report"));
    SdkFakeReport r{};
    fn(&r);
    dlclose(handle);
    return r;
}

// The plug-in, loaded once with the SDK's getter.
void load_with_sdk_getter() {
    // The static initialiser runs once per process, so each test that needs the plug-in can call
    // this in any order. The loaders go to the SDK's registry, since the second argument is false,
    // and stay there for the tests that follow.
    static bool loaded = [] {
        EXPECT_TRUE(init_extern_c_opr_loader(SDK_FAKE_C_OPR_PATH, false, nullptr));
        SdkFakeReport r = report();
        EXPECT_TRUE(r.got_v36 && r.got_v35 && r.v34_null);
        // the second registration of a name fails
        EXPECT_TRUE(r.registered_v36[0]);
        EXPECT_FALSE(r.registered_v36[1]);
        EXPECT_TRUE(r.registered_v35[0]);
        EXPECT_FALSE(r.registered_v35[1]);
        return true;
    }();
    (void)loaded;
}

// Checks how the last argument treats ADSP_LIBRARY_PATH: 2 sets the path followed by kFolders, 1
// sets the path alone, 0 and 3 leave the variable as it was. The plain loader behaves like 2. A
// null value with 1, or a null library path, changes nothing. The library is missing in the other
// rows, so a changed variable there shows that it is set even though the load fails.
TEST(SdkExternC, AdspLibraryPath) {
    const char* missing = "/nonexistent/plugin.so";
    struct Row {
        std::function<bool()> call;
        std::string before, after;
    };
    const Row rows[] = {
            {[&] { return init_extern_c_opr_loader(missing, false, nullptr); }, "x", kFolders},
            {[&] { return init_extern_c_opr_loader(missing, false, "/vendor/dsp"); }, "x",
             "/vendor/dsp" + kFolders},
            {[&] { return init_extern_c_opr_loader_with_env(missing, false, "/a", 2); }, "x",
             "/a" + kFolders},
            {[&] { return init_extern_c_opr_loader_with_env(missing, false, nullptr, 2); }, "x",
             kFolders},
            {[&] { return init_extern_c_opr_loader_with_env(missing, false, "/a", 1); }, "x",
             "/a"},
            {[&] { return init_extern_c_opr_loader_with_env(missing, false, nullptr, 1); }, "x",
             "x"},
            {[&] { return init_extern_c_opr_loader_with_env(missing, false, "/a", 0); }, "x",
             "x"},
            {[&] { return init_extern_c_opr_loader_with_env(missing, false, "/a", 3); }, "x",
             "x"},
            {[&] { return init_extern_c_opr_loader(nullptr, false, "/a"); }, "x", "x"},
    };
    sdk_test::ScopedSdkLogLevel silent(5);
    for (const Row& r : rows) {
        setenv("ADSP_LIBRARY_PATH", r.before.c_str(), 1);
        EXPECT_FALSE(r.call());
        EXPECT_EQ(r.after, adsp_path());
    }
    unsetenv("ADSP_LIBRARY_PATH");
}

TEST(SdkExternC, OpenAndEntryFailures) {
    const char* missing = "/nonexistent/plugin.so";
    // The text of dlerror depends on the system's loader, so it is taken from a failed open of the
    // same path.
    ASSERT_EQ(nullptr, dlopen(missing, RTLD_LAZY));
    std::string why = dlerror();
    struct Row {
        std::function<bool()> call;
        Texts lines;
    };
    // libm.so.6 opens but has no vyn_c_opr_init, which reaches the dlsym failure. The last row
    // names it too, but its null value with mode 1 is refused first.
    const Row rows[] = {
            {[&] { return init_extern_c_opr_loader(missing, true, nullptr); },
             {"SDK[ERR] Unable to dlopen " + std::string(missing) + "(" + why + ")"}},
            {[&] { return init_extern_c_opr_loader_with_env("libm.so.6", false, nullptr, 0); },
             {"SDK[ERR] Unable to dlsym vyn_c_opr_init"}},
            {[&] { return init_extern_c_opr_loader(nullptr, false, nullptr); },
             {"SDK[ERR] null pointer: path"}},
            {[&] { return init_extern_c_opr_loader_with_env("libm.so.6", false, nullptr, 1); },
             {"SDK[ERR] null pointer: value"}},
    };
    for (const Row& r : rows) {
        bool ok = true;
        EXPECT_EQ(r.lines, sdk_texts_of([&] { ok = r.call(); }));
        EXPECT_FALSE(ok);
    }
    unsetenv("ADSP_LIBRARY_PATH");
}

TEST(SdkExternC, SdkGetterTables) {
    // Of the versions tried here only 35 and 36 have tables; the neighbours 34 and 37 give null.
    EXPECT_EQ(nullptr, sdk::sdk_extern_c_opr_api(34));
    EXPECT_EQ(nullptr, sdk::sdk_extern_c_opr_api(37));
    const ExternCOprApi* v36 = sdk::sdk_extern_c_opr_api(36);
    const ExternCOprApi* v35 = sdk::sdk_extern_c_opr_api(35);
    ASSERT_NE(nullptr, v36);
    ASSERT_NE(nullptr, v35);
    EXPECT_NE(v36, v35);
    EXPECT_EQ(v36, sdk::sdk_extern_c_opr_api(36));
    ExternCOprLoader nameless{nullptr, nullptr};
    EXPECT_FALSE(v36->register_loader(nullptr));
    EXPECT_FALSE(v36->register_loader(&nameless));
    EXPECT_FALSE(v36->unregister_loader(nullptr));
    EXPECT_FALSE(v36->unregister_loader("never registered"));
}

// Fills the tensor with base, base + 1 and so on: shape {2, 3} with base 1 holds 1 to 6.
std::shared_ptr<engine::HostTensor> host_f32(const dnn::TensorShape& shape, float base) {
    auto t = std::make_shared<engine::HostTensor>(engine::CompNode::default_cpu(), shape,
                                                  dnn::dtype::Float32());
    for (size_t i = 0; i < shape.total_nr_elems(); ++i)
        t->ptr<float>()[i] = base + static_cast<float>(i);
    return t;
}

// A descriptor of each version runs and releases through the holder; the
// version-35 one is the SDK's 72-byte wrapper, freed after the old release.
TEST(SdkExternC, HoldersOfBothVersions) {
    load_with_sdk_getter();
    for (const char* name : {SDK_FAKE_NAME_V36, SDK_FAKE_NAME_V35}) {
        bool v35 = std::strcmp(name, SDK_FAKE_NAME_V35) == 0;
        SdkFakeReport before = report();
        {
            SdkFakeParam param{2.5f, 0};
            bool ok = false;
            sdk::ExternCOprDescHolder holder(name, 1, &param, sizeof(param), ok);
            ASSERT_TRUE(ok) << name;
            // The size tells the two paths apart: 80 bytes for a version-36 descriptor, 72 for the
            // wrapper around a version-35 one.
            EXPECT_EQ(v35 ? 72u : 80u, holder.desc()->size);
            EXPECT_STREQ(name, holder.desc()->type_name);
            EXPECT_EQ(1u, holder.desc()->nr_output);
            EXPECT_EQ(nullptr, holder.desc()->infer_dtype);

            auto in = host_f32({2, 3}, 1);
            engine::HostTensor out(engine::CompNode::default_cpu(), {2, 3}, dnn::dtype::Float32());
            ExternCOprTensor ein = sdk::to_extern_c_opr_tensor(*in);
            ExternCOprTensor eout = sdk::to_extern_c_opr_tensor(out);
            ExternCOprShape shape{};
            holder.infer_shape(&ein.shape, &shape);
            EXPECT_EQ(2u, shape.ndim);
            EXPECT_EQ(3u, shape.shape[1]);
            holder.execute(&ein, &eout);
            // With scale 2.5 the inputs 1 to 6 become 2.5 to 15, which shows that the parameter
            // bytes reached the plug-in.
            for (size_t i = 0; i < 6; ++i)
                EXPECT_EQ(2.5f * (1 + i), out.ptr<float>()[i]) << name << " " << i;
            // Read while the holder lives: the release count may not have moved yet. It goes up by
            // one when the holder's scope ends.
            SdkFakeReport now = report();
            EXPECT_EQ(v35 ? before.released_v35 : before.released_v36,
                      v35 ? now.released_v35 : now.released_v36);
        }
        SdkFakeReport after = report();
        EXPECT_EQ(v35 ? before.created_v35 + 1 : before.created_v36 + 1,
                  v35 ? after.created_v35 : after.created_v36);
        EXPECT_EQ(v35 ? before.released_v35 + 1 : before.released_v36 + 1,
                  v35 ? after.released_v35 : after.released_v36);
    }
}

// Descriptors the SDK could not run are refused, and released when they can be.
TEST(SdkExternC, RefusedDescriptors) {
    load_with_sdk_getter();
    const std::string failed = "SDK[ERR] desc create failed!";
    struct Row {
        const char* name;
        uint32_t flags;
        size_t size;  // of the parameter bytes
        bool released;
        Texts lines;
    };
    // A descriptor without execute or infer_shape still has a release, so it must be released. One
    // without release, a null one and the case with only 3 parameter bytes expect no release to be
    // counted. An unknown name fails earlier, at the lookup, and logs another line.
    const Row rows[] = {
            {SDK_FAKE_NAME_V35, SDK_FAKE_NO_EXECUTE, sizeof(SdkFakeParam), true, {failed}},
            {SDK_FAKE_NAME_V35, SDK_FAKE_NO_INFER_SHAPE, sizeof(SdkFakeParam), true, {failed}},
            {SDK_FAKE_NAME_V35, SDK_FAKE_NO_RELEASE, sizeof(SdkFakeParam), false, {failed}},
            {SDK_FAKE_NAME_V35, SDK_FAKE_NULL_DESC, sizeof(SdkFakeParam), false, {failed}},
            {SDK_FAKE_NAME_V35, 0, 3, false, {failed}},
            {SDK_FAKE_NAME_V36, SDK_FAKE_NO_EXECUTE, sizeof(SdkFakeParam), true, {failed}},
            {SDK_FAKE_NAME_V36, SDK_FAKE_NULL_DESC, sizeof(SdkFakeParam), false, {failed}},
            {"nope", 0, sizeof(SdkFakeParam), false,
             {"SDK[ERR] can not find loader for ExternCOprManager `nope'"}},
    };
    for (const Row& r : rows) {
        SdkFakeParam param{1.0f, r.flags};
        SdkFakeReport before = report();
        bool ok = true;
        EXPECT_EQ(r.lines, sdk_texts_of([&] {
                      sdk::ExternCOprDescHolder holder(r.name, 1, &param, r.size, ok);
                  })) << r.name << " " << r.flags;
        EXPECT_FALSE(ok);
        SdkFakeReport after = report();
        bool v35 = std::strcmp(r.name, SDK_FAKE_NAME_V35) == 0;
        bool v36 = std::strcmp(r.name, SDK_FAKE_NAME_V36) == 0;
        // The flags add 0 or 1, so the count of the version not under test must stay as it was,
        // and for "nope" both must.
        EXPECT_EQ(before.released_v35 + (r.released && v35), after.released_v35);
        EXPECT_EQ(before.released_v36 + (r.released && v36), after.released_v36);
    }
}

TEST(SdkExternC, UnregisterAndRegisterAgain) {
    load_with_sdk_getter();
    const ExternCOprApi* api = sdk::sdk_extern_c_opr_api(36);
    EXPECT_TRUE(api->unregister_loader(SDK_FAKE_NAME_V36));
    EXPECT_FALSE(api->unregister_loader(SDK_FAKE_NAME_V36));
    SdkFakeParam param{1.0f, 0};
    bool ok = true;
    Texts lines = sdk_texts_of([&] {
        sdk::ExternCOprDescHolder holder(SDK_FAKE_NAME_V36, 1, &param, sizeof(param), ok);
    });
    EXPECT_FALSE(ok);
    // the same library again: its entry runs again and registers what is free
    EXPECT_TRUE(init_extern_c_opr_loader(SDK_FAKE_C_OPR_PATH, false, nullptr));
    SdkFakeReport r = report();
    // Version 36 was free, so its first registration works and its second fails; the version-35
    // name was never removed, so even its first fails.
    EXPECT_TRUE(r.registered_v36[0]);
    EXPECT_FALSE(r.registered_v36[1]);
    EXPECT_FALSE(r.registered_v35[0]);
    // Works again, and the loader stays registered. load_with_sdk_getter does its work only once,
    // so a test that ran later would otherwise miss the version-36 loader.
    sdk::ExternCOprDescHolder holder(SDK_FAKE_NAME_V36, 1, &param, sizeof(param), ok);
    EXPECT_TRUE(ok);
    unsetenv("ADSP_LIBRARY_PATH");
}

TEST(SdkExternC, TensorRecords) {
    engine::CompNode cpu = engine::CompNode::default_cpu();
    struct Row {
        dnn::DType dtype;
        int32_t code;
    };
    const Row rows[] = {{dnn::dtype::Float32(), 0}, {dnn::dtype::Int32(), 1},
                        {dnn::dtype::Uint8(), 2}};
    for (const Row& r : rows) {
        engine::HostTensor t(cpu, {2, 3, 4}, r.dtype);  // storage still pending
        ExternCOprTensor e = sdk::to_extern_c_opr_tensor(t);
        EXPECT_EQ(r.code, e.dtype);
        EXPECT_EQ(3u, e.shape.ndim);
        EXPECT_EQ(2u, e.shape.shape[0]);
        EXPECT_EQ(4u, e.shape.shape[2]);
        EXPECT_NE(nullptr, e.data);
        // The conversion has to allocate the pending storage and then point into it, not at a
        // copy.
        EXPECT_EQ(t.raw_ptr(), e.data);
    }
    // The explicit DType gives the list one element type, as the three dtype classes differ. None
    // of the three has a code, so the conversion throws and names the dtype.
    for (dnn::DType other : {dnn::DType(dnn::dtype::Int16()), dnn::DType(dnn::dtype::Float16()),
                             dnn::DType(dnn::dtype::Int8())}) {
        engine::HostTensor t(cpu, {2}, other);
        Texts lines = sdk_texts_of([&] {
            EXPECT_THROW(sdk::to_extern_c_opr_tensor(t), sdk::SdkError);
        });
        EXPECT_EQ(Texts{std::string("SDK[ERR] to_extern_c_opr_tensor: unsupported dtype ") +
                        other.name()},
                  lines);
    }
}

// A placeholder runner naming the plug-in's loader, as a dumped model holds it.
struct Placeholder {
    // Has to stay the first member: release casts the OprDesc pointer back to Placeholder, and
    // that works only while both have the same address.
    OprDesc desc;
    // Points at param below, so both have to live in the same object.
    engine::serialization::ExternCOprPlaceholderData data;
    SdkFakeParam param;
};

std::shared_ptr<OprDesc> make_placeholder(const char* name, float scale) {
    // The parentheses zero the struct, so fields not set below, infer_dtype among them, stay null.
    auto* p = new Placeholder();
    p->param = {scale, 0};
    p->data = {name, &p->param, sizeof(p->param)};
    OprDesc& d = p->desc;
    d.size = sizeof(OprDesc);
    d.nr_output = 1;
    d.type_name = engine::serialization::PLACEHOLDER_TYPE_NAME;
    d.release = [](OprDesc* self) { delete reinterpret_cast<Placeholder*>(self); };
    // A constant hash is allowed because is_same holds only for the same address, so equal
    // descriptors have equal hashes.
    d.hash = [](const OprDesc*) -> size_t { return 1; };
    d.is_same = [](const OprDesc* a, const OprDesc* b) { return int(a == b); };
    d.execute = [](const OprDesc*, const ExternCOprTensor*, const ExternCOprTensor*) {};
    d.infer_shape = [](const OprDesc*, const ExternCOprShape* in, ExternCOprShape* out) {
        out[0] = in[0];
    };
    d.user_data = &p->data;
    // The deleter goes through release, which frees the whole Placeholder; deleting the OprDesc
    // pointer itself would use the wrong type.
    return std::shared_ptr<OprDesc>(&p->desc, [](OprDesc* self) { self->release(self); });
}

// Returns the bytes of a model with one input, 1 to 6, and one runner that names the version-36
// loader. run_model feeds no input, so it depends on those values being in the dump.
std::vector<uint8_t> dump_scaling_model(float scale) {
    using namespace engine;
    auto graph = ComputingGraph::make();
    auto x = host_f32({2, 3}, 1);
    VarNode* vx = opr::HostToDeviceCopy::make(*graph, x);
    auto* runner = serialization::ExternCOprRunner::make(
            SDK_FAKE_NAME_V36, {vx}, make_placeholder(SDK_FAKE_NAME_V36, scale),
            OprPlacementConfig());
    std::vector<uint8_t> bytes;
    serialization::GraphDumper::make(std::make_unique<serialization::VectorOutputFile>(&bytes))
            ->dump({runner->output(0)});
    return bytes;
}

std::vector<float> run_model(const std::vector<uint8_t>& bytes) {
    using namespace engine;
    auto file = std::make_unique<serialization::InputFileMemory>(bytes.data(), bytes.size());
    auto loader = serialization::GraphLoader::make(std::move(file));
    serialization::LoadResult res = loader->load({}, false);
    // Shared with the output callback, which may run on another thread and is kept by the spec;
    // the shared pointers keep both objects valid for it.
    auto got = std::make_shared<std::vector<float>>();
    auto mutex = std::make_shared<std::mutex>();
    ComputingGraph::OutputSpec spec;
    spec.emplace_back(res.output_list.at(0), [got, mutex](DeviceTensor& t) {
        const float* p = reinterpret_cast<const float*>(t.raw_ptr());
        std::lock_guard<std::mutex> lock(*mutex);
        // Copied out, since the tensor's memory belongs to the graph, which ends with this
        // function.
        got->assign(p, p + t.layout().total_nr_elems());
    });
    // wait() comes before got is read, else the callback might not have run yet.
    res.graph->compile(spec)->execute().wait();
    std::lock_guard<std::mutex> lock(*mutex);
    return *got;
}

// With use_engine_api the plug-in's loaders go to the engine, where a model
// naming them finds them.
TEST(SdkExternC, EngineRegistryServesModels) {
    // The same library again, now with the engine's getter. The engine's registry is separate, so
    // the version-36 name is free there even if the SDK's registry holds it.
    ASSERT_TRUE(init_extern_c_opr_loader(SDK_FAKE_C_OPR_PATH, true, nullptr));
    SdkFakeReport r = report();
    EXPECT_TRUE(r.got_v36 && r.got_v35 && r.v34_null);
    EXPECT_TRUE(r.registered_v36[0]);
    EXPECT_FALSE(r.registered_v36[1]);
    SdkFakeReport before = report();
    std::vector<float> got = run_model(dump_scaling_model(3.0f));
    ASSERT_EQ(6u, got.size());
    // The inputs 1 to 6 times 3 give 3 to 18; the placeholder's own execute writes nothing, so
    // these values must come from the plug-in.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(3.0f * (1 + i), got[i]) << i;
    EXPECT_EQ(before.created_v36 + 1, report().created_v36);
    // Frees the name in the engine's registry, so the first registration works again if the test
    // is repeated.
    EXPECT_TRUE(engine::serialization::get_extern_c_opr_api(36)->unregister_loader(
            SDK_FAKE_NAME_V36));
    unsetenv("ADSP_LIBRARY_PATH");
}

}  // namespace
