#include "support/load_fuzz_target.h"

#include <cstdio>
#include <cstdlib>

#include "engine/error.h"
#include "engine/log.h"
#include "support/model_support.h"

#ifdef VYN_FAKE_C_OPR_PATH
#include <dlfcn.h>

#include "serialization/extern_c_opr_runner.h"
#endif

namespace {

using namespace engine;
using namespace engine::serialization;

// with_reader: values go through a value reader, as the SDK reads them
LoadConfig fuzz_config(bool with_reader) {
    LoadConfig cfg;
    // every locator lands on the default CPU, as the SDK remaps them
    cfg.comp_node_remap = [](CompNode::Locator& loc) { loc = CompNode::Locator::parse("cpu:default"); };
    if (with_reader)
        cfg.value_reader = default_tensor_value_loader;
    return cfg;
}

size_t g_accepted = 0;

// The test plug-in registers its loaders, so runner records get past the
// loader-name lookup into the plug-in's own checks.
void load_test_plugin() {
#ifdef VYN_FAKE_C_OPR_PATH
    void* handle = dlopen(VYN_FAKE_C_OPR_PATH, RTLD_NOW | RTLD_LOCAL);
    auto init = handle ? reinterpret_cast<ExternCOprInitFunc>(dlsym(handle, EXTERN_C_OPR_INIT_FUNC))
                       : nullptr;
    if (!init) {
        std::fprintf(stderr, "test plug-in %s not loaded\n", VYN_FAKE_C_OPR_PATH);
        std::abort();
    }
    init(&get_extern_c_opr_api);
#endif
}

}  // namespace

size_t fuzz_loads_accepted() {
    return g_accepted;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        init_serialization();
        load_test_plugin();
        set_log_level(4);
        return true;
    }();
    (void)ready;
    if (!size)
        return 0;
    // the first byte picks the file kind (one of unknown size among them)
    // and whether a value reader reads the values
    test::FileKind kind = test::kAllFileKinds[data[0] % test::kNrFileKinds];
    LoadConfig config = fuzz_config(data[0] / test::kNrFileKinds % 2);
    std::vector<uint8_t> model(data + 1, data + size);
    LoadResult loaded;
    try {
        loaded = test::load(model, kind, config);
    } catch (const EngineError&) {
        return 0;
    }
    ++g_accepted;
    std::vector<uint8_t> again;
    try {
        again = test::dump(loaded.output_list);
    } catch (const EngineError&) {
        // the dumper may refuse what it would not write (duplicate names)
        return 0;
    }
    try {
        test::load(again, kind, config);
    } catch (const EngineError& e) {
        std::fprintf(stderr, "a dumped graph does not load: %s\n", e.what());
        std::abort();
    }
    return 0;
}
