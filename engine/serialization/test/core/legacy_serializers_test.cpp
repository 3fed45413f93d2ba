// Model files written by the Python writer with older parameter records (and
// current records of types whose make fails here): each loads into the
// current operator, which dumps the expected current record, or the load
// stops with the expected text.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "data/legacy/legacy_fixtures.h"
#include "opr/imgproc.h"
#include "serialization/opr_registry.h"
#include "support/load_fuzz_target.h"
#include "support/model_support.h"
#include "support/record_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

class LegacySerializersTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

// The records of the loaded operator: through its registered dumper, or,
// for the image classes registered elsewhere, their parameter as it lies.
std::vector<uint8_t> current_records(OperatorNodeBase& opr, bool* via_dumper) {
    const OprRegistry* reg = OprRegistry::find_by_type(opr.dyn_typeinfo());
    *via_dumper = reg && reg->dumper;
    if (*via_dumper)
        return dumped_records(opr);
    if (opr.same_type<opr::WarpAffine>())
        return record_bytes(opr.checked_downcast<opr::WarpAffine>().param());
    if (opr.same_type<opr::Resize>())
        return record_bytes(opr.checked_downcast<opr::Resize>().param());
    if (opr.same_type<opr::WarpPerspective>())
        return record_bytes(opr.checked_downcast<opr::WarpPerspective>().param());
    ADD_FAILURE() << "no record reader for the loaded operator";
    return {};
}

TEST_F(LegacySerializersTest, PythonWrittenRecordsLoadIntoCurrentOperators) {
    size_t nr_loaded = 0, nr_refused = 0;
    for (const legacy_fixtures::Fixture& f : legacy_fixtures::fixtures()) {
        SCOPED_TRACE(f.name);
        if (f.error) {
            std::string err = load_error(f.file);
            EXPECT_NE(std::string::npos, err.find(f.error)) << err;
            ++nr_refused;
            continue;
        }
        LoadResult r;
        std::string err = error_of([&] { r = load(f.file); });
        ASSERT_EQ("<no error>", err);
        ASSERT_EQ(1u, r.output_list.size());
        OperatorNodeBase* opr = r.output_list[0]->owner_opr();
        EXPECT_EQ("under_test", opr->name());
        if (f.output_dtype >= 0) {
            EXPECT_EQ(static_cast<uint32_t>(f.output_dtype),
                      static_cast<uint32_t>(opr->output(0)->dtype().enumv()));
        }
        bool via_dumper = false;
        EXPECT_EQ(f.record, current_records(*opr, &via_dumper));
        if (via_dumper) {
            // the graph dumper writes the current record before the end byte
            GraphDumpOptions opt;
            opt.var_name_level = 0;
            std::vector<uint8_t> want = name_field("under_test");
            want.insert(want.end(), f.record.begin(), f.record.end());
            want.push_back(0x65);
            EXPECT_TRUE(contains(dump(r.output_list, opt), want));
        }
        ++nr_loaded;
    }
    EXPECT_GT(nr_loaded, 30u);
    EXPECT_GT(nr_refused, 100u);
}

// The loader's fuzz target over mutations of these files: the record bytes
// of every older form and every type of this family, with a fixed seed.
TEST_F(LegacySerializersTest, FuzzTargetOverMutatedOlderRecords) {
    const auto& all = legacy_fixtures::fixtures();
    std::mt19937_64 rng(20261220);
    auto run = [](uint8_t kind, const std::vector<uint8_t>& model) {
        std::vector<uint8_t> input(1, kind);
        input.insert(input.end(), model.begin(), model.end());
        return LLVMFuzzerTestOneInput(input.data(), input.size());
    };
    for (const auto& f : all)
        ASSERT_EQ(0, run(0, f.file)) << f.name;
    const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x03, 0x09, 0x0c, 0x13, 0x7f, 0x80, 0xff};
    for (size_t i = 0; i < 4000; ++i) {
        std::vector<uint8_t> m = all[rng() % all.size()].file;
        // the operator's record sits near the end: aim most changes there
        for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) {
            size_t span = std::min<size_t>(m.size(), 96);
            size_t pos = m.size() - 1 - rng() % span;
            switch (rng() % 4) {
                case 0: m[pos] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: m[pos] = interesting[rng() % sizeof(interesting)]; break;
                case 2: m.erase(m.begin() + pos); break;
                default: m.insert(m.begin() + pos, static_cast<uint8_t>(rng())); break;
            }
        }
        ASSERT_EQ(0, run(static_cast<uint8_t>(rng() % 3), m)) << i;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
