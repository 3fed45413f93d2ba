#include "support/load_fuzz_target.h"

#include <cstdio>
#include <cstdlib>

#include "engine/error.h"
#include "engine/log.h"
#include "support/model_support.h"

namespace {

using namespace engine;
using namespace engine::serialization;

LoadConfig fuzz_config() {
    LoadConfig cfg;
    // every locator lands on the default CPU, as the SDK remaps them
    cfg.comp_node_remap = [](CompNode::Locator& loc) { loc = CompNode::Locator::parse("cpu:default"); };
    return cfg;
}

size_t g_accepted = 0;

}  // namespace

size_t fuzz_loads_accepted() {
    return g_accepted;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        init_serialization();
        set_log_level(4);
        return true;
    }();
    (void)ready;
    if (!size)
        return 0;
    test::FileKind kind = test::kAllFileKinds[data[0] % 3];
    std::vector<uint8_t> model(data + 1, data + size);
    LoadResult loaded;
    try {
        loaded = test::load(model, kind, fuzz_config());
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
        test::load(again, kind, fuzz_config());
    } catch (const EngineError& e) {
        std::fprintf(stderr, "a dumped graph does not load: %s\n", e.what());
        std::abort();
    }
    return 0;
}
