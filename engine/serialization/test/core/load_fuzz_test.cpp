// Replays the loader's fuzz target over mutations of writer and dumper
// files with a fixed seed and count (a few seconds under ASan+UBSan).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "data/extern_c/extern_c_fixtures.h"
#include "data/legacy/legacy_fixtures.h"
#include "data/python_written_fixtures.h"
#include "data/shape/shape_fixtures.h"
#include "data/utility/utility_fixtures.h"
#include "opr/io.h"
#include "support/load_fuzz_target.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
namespace ff = file_format;

// Builds the corpus in a fixed order. The replay picks seeds by index modulo the corpus size, so
// adding, removing or moving an entry changes which inputs the fixed random seed produces.
std::vector<std::vector<uint8_t>> seed_files() {
    init_serialization();
    std::vector<std::vector<uint8_t>> seeds;
    CompNode cn0 = CompNode::load("cpu0"), cn1 = CompNode::load("cpu1");
    SampleGraph s = make_sample_graph(cn0, cn1);
    seeds.push_back(dump(s.outputs));
    // The same graph is dumped again with these options set, so the corpus holds both the default
    // form and one with the extra fields.
    GraphDumpOptions all;
    all.var_name_level = 2;
    all.store_opr_priority = true;
    all.shared_value_names = true;
    all.extra_output_names = {{"o", s.outputs[1]}};
    seeds.push_back(dump(s.outputs, all));
    HandModel plain;
    seeds.push_back(plain.bytes());
    HandModel legacy;
    legacy.legacy_magic = true;
    seeds.push_back(legacy.bytes());
    HandModel named;
    named.feature = ff::kFeatureHasOutputNames | ff::kFeatureHasDtypeMap;
    // A count of 2, then two pairs of a name and a number: "p" with 8 and "q" with 7. Keep the
    // count in step with the pairs.
    named.tail.varint(2).str("p").varint(8).str("q").varint(7);
    seeds.push_back(named.bytes());
    // the Python writer's files cover forms the dumper never writes
    for (const auto& f : python_written::fixtures())
        if (!f.error)
            seeds.push_back(f.file);
    // the rest of the fuzz lane's corpus: the files of the other serializer
    // tests
    for (const auto& f : legacy_fixtures::fixtures())
        seeds.push_back(f.file);
    for (const auto& f : shape_fixtures::fixtures())
        seeds.push_back(f.file);
    for (const auto& f : utility_fixtures::fixtures())
        seeds.push_back(f.file);
    for (const auto& f : extern_c_fixtures::fixtures())
        seeds.push_back(f.file);
    return seeds;
}

// Takes the bytes by value, so the seed in the corpus stays intact. One to four edits are applied,
// each to the result of the one before, and the result may be empty.
std::vector<uint8_t> mutate(std::vector<uint8_t> b, std::mt19937_64& rng) {
    static const uint8_t kInteresting[] = {0x00, 0x01, 0x07, 0x7f, 0x80, 0x81, 0xff, 0x65};
    size_t n = 1 + rng() % 4;
    // Truncating at position 0 or erasing the last remaining byte leaves nothing, and the modulo
    // by the size below would then divide by zero.
    for (size_t k = 0; k < n && !b.empty(); ++k) {
        size_t pos = rng() % b.size();
        switch (rng() % 6) {
            case 0:
                b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                b[pos] = kInteresting[rng() % sizeof(kInteresting)];
                break;
            case 2:
                b.resize(pos);
                break;
            case 3: {
                // Clamped to the bytes left after pos: with 10 bytes, pos 7 and a drawn length of
                // 9, the chunk is 3 bytes long.
                size_t len = std::min<size_t>(1 + rng() % 16, b.size() - pos);
                // Copied out first, because a vector's range insert must not be given iterators
                // into the same vector.
                std::vector<uint8_t> chunk(b.begin() + pos, b.begin() + pos + len);
                b.insert(b.begin() + rng() % b.size(), chunk.begin(), chunk.end());
                break;
            }
            case 4:
                b.insert(b.begin() + pos, static_cast<uint8_t>(rng()));
                break;
            default:
                b.erase(b.begin() + pos);
                break;
        }
    }
    return b;
}

TEST(LoadFuzzTest, FixedSeedReplay) {
    auto seeds = seed_files();
    std::mt19937_64 rng(20261219);
    size_t accepted_before = fuzz_loads_accepted();
    auto run = [&](uint8_t kind, const std::vector<uint8_t>& model) {
        std::vector<uint8_t> input(1, kind);
        input.insert(input.end(), model.begin(), model.end());
        return LLVMFuzzerTestOneInput(input.data(), input.size());
    };
    // the first byte: file kind, then whether a value reader reads
    const uint8_t kKinds = 2 * kNrFileKinds;
    // Every seed first runs unmodified under each kind value; EXPECT lets the loop go on after a
    // failure.
    for (const auto& s : seeds)
        for (uint8_t kind = 0; kind < kKinds; ++kind)
            EXPECT_EQ(0, run(kind, s));
    const size_t kCount = 6000;
    for (size_t i = 0; i < kCount; ++i) {
        // The seed index is drawn before the edits and the kind after them. One more or one fewer
        // draw shifts every later input.
        std::vector<uint8_t> m = mutate(seeds[rng() % seeds.size()], rng);
        uint8_t kind = static_cast<uint8_t>(rng() % kKinds);
        // Stops at the first failure and prints its iteration.
        ASSERT_EQ(0, run(kind, m)) << i;
    }
    // the mutations reach both outcomes
    size_t accepted = fuzz_loads_accepted() - accepted_before;
    std::printf("loaded %zu of %zu mutated inputs\n", accepted, kCount);
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, kCount);
}

}  // namespace
}  // namespace test
}  // namespace engine
