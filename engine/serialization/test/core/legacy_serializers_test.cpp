// Model files written by the Python writer with older parameter records (and
// current records of types whose make fails here): each loads into the
// current operator, which dumps the expected current record, or the load
// stops with the expected text.
#include <gtest/gtest.h>

#include <cstring>

#include "data/legacy/legacy_fixtures.h"
#include "opr/imgproc.h"
#include "serialization/opr_registry.h"
#include "support/model_support.h"
#include "support/record_contexts.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

class LegacySerializersTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

template <class P>
std::vector<uint8_t> bytes_of(const P& p) {
    std::vector<uint8_t> b(sizeof(p));
    std::memcpy(b.data(), &p, sizeof(p));
    return b;
}

// The records of the loaded operator: through its registered dumper, or,
// for the image classes registered elsewhere, their parameter as it lies.
std::vector<uint8_t> current_records(OperatorNodeBase& opr, bool* via_dumper) {
    const OprRegistry* reg = OprRegistry::find_by_type(opr.dyn_typeinfo());
    *via_dumper = reg && reg->dumper;
    if (*via_dumper)
        return dumped_records(opr);
    if (opr.same_type<opr::WarpAffine>())
        return bytes_of(opr.checked_downcast<opr::WarpAffine>().param());
    if (opr.same_type<opr::Resize>())
        return bytes_of(opr.checked_downcast<opr::Resize>().param());
    if (opr.same_type<opr::WarpPerspective>())
        return bytes_of(opr.checked_downcast<opr::WarpPerspective>().param());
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
        std::string err = error_text([&] { r = load(f.file); });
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

}  // namespace
}  // namespace test
}  // namespace engine
