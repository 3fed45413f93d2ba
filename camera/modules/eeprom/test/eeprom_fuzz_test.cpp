// Fuzz target over every format operation of the four parsers, driven by a
// fixed seed: mostly inputs of the exact memory size (random bytes and
// mutations of the writer's memories), some of other sizes. Buffers and
// records have exactly their length, so ASan sees any read or write outside.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "support/eeprom_harness.h"

using namespace kst_test;

namespace {

struct Target {
    const char* lib;
    size_t size;
    Library library;
    std::vector<std::vector<uint8_t>> seeds;  // every writer memory of this module
};

Target g_targets[] = {{"s5k4h7", 6027, {}, {}}, {"s5kjn1", 14791, {}, {}}, {"hi1634q", 4389, {}, {}},
                      {"ov02b10", 31, {}, {}}};

void load_seeds() {
    std::ifstream in(data_path("cases.txt"));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string lib, op, mem;
        ls >> lib >> op >> mem;
        if (lib.empty() || lib[0] == '#' || !seen.insert(mem).second) continue;
        for (auto& t : g_targets)
            if (lib == t.lib) t.seeds.push_back(read_file(data_path(mem + ".bin")));
    }
}

const size_t kRecordSizes[] = {3568, 20, 156, 520, 2053, 5168, 400};  // lsc wb af dual stereo pdaf mnf

kst_cal::FormatFn slot(const kst_cal::EEPROMLibraryApiTable& t, int i) {
    const kst_cal::FormatFn fns[] = {t.format_lsc, t.format_wb, t.format_af, t.format_dual,
                                     t.format_stereo, t.format_pdaf, t.format_mnf};
    return fns[i];
}

}  // namespace

// Byte 0 picks the library, byte 1 the operation; the rest is the memory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Target& t = g_targets[data[0] % 4];
    const int op = data[1] % 7;
    kst_cal::FormatFn f = slot(t.library.table, op);
    if (!f || reinterpret_cast<uintptr_t>(f) == 0x5A5A5A5A5A5A5A5Aull) return 0;
    std::vector<uint8_t> memory(data + 2, data + size);
    std::vector<uint8_t> record(kRecordSizes[op], 0xA5);
    f(memory.empty() ? nullptr : memory.data(), static_cast<uint32_t>(memory.size()), record.data());
    int32_t status[11];
    t.library.table.get_cal_status(status);
    return 0;
}

TEST(CalFuzz, ArbitraryMemoriesNeverReadOutside) {
    PathRoot root("factory");
    load_seeds();
    for (auto& t : g_targets) {
        ASSERT_TRUE(t.library.open(t.lib));
        ASSERT_FALSE(t.seeds.empty()) << t.lib;
    }
    std::mt19937 rng(3535);
    const int kIterations = 2500;
    for (int n = 0; n < kIterations; ++n) {
        const uint8_t lib = static_cast<uint8_t>(rng() % 4);
        const uint8_t op = static_cast<uint8_t>(rng() % 7);
        const Target& t = g_targets[lib];
        size_t size = t.size;
        const int kind = static_cast<int>(rng() % 10);
        if (kind == 9) size = rng() % (2 * t.size + 2);
        std::vector<uint8_t> input(size + 2);
        input[0] = lib;
        input[1] = op;
        if (kind < 5) {
            const auto& seed = t.seeds[rng() % t.seeds.size()];
            std::memcpy(input.data() + 2, seed.data(), std::min(seed.size(), size));
            for (int k = 0, flips = 1 + static_cast<int>(rng() % 16); k < flips && size; ++k)
                input[2 + rng() % size] = static_cast<uint8_t>(rng());
        } else {
            for (size_t i = 2; i < input.size(); ++i) input[i] = static_cast<uint8_t>(rng());
        }
        platform::log_capture_start();
        LLVMFuzzerTestOneInput(input.data(), input.size());
        platform::log_capture_stop();
    }
}
