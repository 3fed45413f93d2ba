// Registry checks: ids, types, names, the dynamic registry's id and the
// default shallow copy; the records of the five data-entry types.
#include <gtest/gtest.h>

#include "engine/error.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

// Runs fn and returns the text of the EngineError it throws. A call that does not throw gives "<no
// error>", so a missing check shows up as a text mismatch, and an exception of another type passes
// through and fails the test.
template <typename F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const EngineError& e) {
        return e.what();
    }
    return "<no error>";
}

// Type tags of classes only the tests register.
const TypeInfo* test_type(int i) {
    // Static storage, because records keep the pointer and stay registered after the test ends.
    // The index is not checked and must be 0 to 3: AddChecks uses 0 and 1, the loader test 2 and
    // 3, so the tests do not clash over a type.
    static const TypeInfo infos[4] = {{""}, {""}, {""}, {""}};
    return &infos[i];
}

// Stands in where a record must carry a loader; no test here loads a model through it.
OperatorNodeBase* no_load(OprLoadContext&, const VarNodeArray&, const OprPlacementConfig&) {
    return nullptr;
}

class RegistryTest : public ::testing::Test {
protected:
    // Runs before each test, so init_serialization is called several times in one process.
    void SetUp() override { init_serialization(); }
};

TEST_F(RegistryTest, DataEntryTypesAreRegistered) {
    struct Row {
        const TypeInfo* type;
        uint64_t id;
    } rows[] = {
            {opr::Elemwise::typeinfo(), kElemwiseId},
            {opr::HostToDeviceCopy::typeinfo(), kH2DId},
            {opr::SharedDeviceTensor::typeinfo(), kSharedId},
            {opr::ImmutableTensor::typeinfo(), kImmutableId},
            {opr::MultipleDeviceTensorHolder::typeinfo(), kMultipleId},
    };
    for (const Row& r : rows) {
        const OprRegistry* rec = OprRegistry::find_by_id(r.id);
        ASSERT_NE(nullptr, rec);
        // Pointer equality: the lookup by type and the lookup by id must reach one and the same
        // record, not two equal copies.
        EXPECT_EQ(rec, OprRegistry::find_by_type(r.type));
        EXPECT_TRUE(rec->dumper && rec->loader && rec->shallow_copy);
        EXPECT_NE(0u, rec->unversioned_type_id);
    }
    // The dynamic registry is an ordinary lookup result under its own id, but it belongs to no
    // type, so its type is null.
    const OprRegistry* dyn = OprRegistry::find_by_id(kDynamicRegistryId);
    EXPECT_EQ(dynamic_registry(), dyn);
    EXPECT_EQ(kDynamicRegistryId, dyn->unversioned_type_id);
    EXPECT_EQ(nullptr, dyn->type);
    // A type that was never added gives null from the lookup, not an error.
    static const TypeInfo unregistered{""};
    EXPECT_EQ(nullptr, OprRegistry::find_by_type(&unregistered));
}

// Adds one valid record, then variations that each break one rule of add. Every refused record
// except the first carries a persist id not used before, so a failure cannot come from an id left
// by an earlier attempt.
TEST_F(RegistryTest, AddChecks) {
    OprRegistry typed;
    typed.type = test_type(0);
    typed.persist_type_id = 0x7e57000000000001ULL;
    typed.dumper = [](OprDumpContext&, OperatorNodeBase&) {};
    typed.loader = no_load;
    typed.unversioned_type_id = 0x7e57000000000101ULL;
    OprRegistry::add(typed);
    const OprRegistry* got = OprRegistry::find_by_type(test_type(0));
    ASSERT_NE(nullptr, got);
    EXPECT_TRUE(got->shallow_copy);  // the default one

    // Only the type changes, so both ids clash. The expected text names the persist id, which
    // fixes that it is checked before the unversioned id. In decimal 0x7e57000000000001 is
    // 9103745171752747009.
    OprRegistry again = typed;
    again.type = test_type(1);
    EXPECT_TRUE(is_assertion_text(error_of([&] { OprRegistry::add(again); }),
                                  "registry_ins.second || persist_id == "
                                  "dynamic_registry()->persist_type_id",
                                  "duplicated operator persist_type_id: 9103745171752747009"));
    // New persist id and unversioned id 0, so the type is the one thing left to clash.
    OprRegistry same_type = typed;
    same_type.persist_type_id = 0x7e57000000000002ULL;
    same_type.unversioned_type_id = 0;
    EXPECT_TRUE(is_assertion_text(error_of([&] { OprRegistry::add(same_type); }), "res.second",
                                  "duplicated OprRegistry type: "));
    // A record without a type may not have a dumper.
    OprRegistry untyped_dumper;
    untyped_dumper.persist_type_id = 0x7e57000000000003ULL;
    untyped_dumper.dumper = typed.dumper;
    EXPECT_TRUE(is_assertion_text(error_of([&] { OprRegistry::add(untyped_dumper); }),
                                  "!record.dumper"));
    // A loader without a type is accepted, so the shared unversioned id is what fails:
    // 0x7e57000000000101 is 9103745171752747265.
    OprRegistry dup_unversioned;
    dup_unversioned.persist_type_id = 0x7e57000000000004ULL;
    dup_unversioned.loader = no_load;
    dup_unversioned.unversioned_type_id = typed.unversioned_type_id;
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { OprRegistry::add(dup_unversioned); }),
            "res.second || record.unversioned_type_id == dynamic_registry()->unversioned_type_id",
            "duplicated OprRegistry unversioned id: 9103745171752747265"));
    // A record with just an id and a name is valid. This add is outside error_of, so a throw here
    // fails the test.
    OprRegistry named;
    named.persist_type_id = 0x7e57000000000005ULL;
    named.name = "the-name";
    OprRegistry::add(named);
    // A new id leaves the name as the only duplicate.
    named.persist_type_id = 0x7e57000000000006ULL;
    EXPECT_TRUE(is_assertion_text(error_of([&] { OprRegistry::add(named); }), "!n2r",
                                  "duplicated OprRegistry name: the-name"));

    // under the dynamic id: accepted without a loader, the id keeps its record
    OprRegistry extra;
    // Both duplicate-id checks make an exception for the dynamic registry's ids, as their
    // assertion texts above show.
    extra.persist_type_id = kDynamicRegistryId;
    extra.unversioned_type_id = kDynamicRegistryId;
    OprRegistry::add(extra);
    EXPECT_EQ(dynamic_registry(), OprRegistry::find_by_id(kDynamicRegistryId));
    extra.loader = no_load;
    EXPECT_TRUE(is_assertion_text(error_of([&] { OprRegistry::add(extra); }), "!record.loader"));
}

// Two records that register without error but fail when a model uses them: one has no loader, the
// other has a loader that returns an operator of the wrong type.
TEST_F(RegistryTest, RecordWithoutLoaderAndLoaderOfAnotherType) {
    OprRegistry copy_only;
    copy_only.type = test_type(2);
    copy_only.persist_type_id = 0x7e57000000000010ULL;
    OprRegistry::add(copy_only);
    OprRegistry wrong;
    wrong.type = test_type(3);
    wrong.persist_type_id = 0x7e57000000000011ULL;
    wrong.dumper = [](OprDumpContext&, OperatorNodeBase&) {};
    // builds an Elemwise for a record of another type
    wrong.loader = [](OprLoadContext&, const VarNodeArray& inputs, const OprPlacementConfig& c) {
        opr::Elemwise::Param p;
        p.mode = opr::Elemwise::Mode::NEGATE;
        // make returns a var, while a loader must return the operator that owns it.
        return opr::Elemwise::make(inputs, p, c)->owner_opr();
    };
    OprRegistry::add(wrong);
    for (uint64_t id : {copy_only.persist_type_id, wrong.persist_type_id}) {
        HandModel m;
        // The type is written as its full u64 id, so the hand-made model needs no dictionary entry
        // for the test ids. The last byte, 0x65, ends the record.
        m.oprs.push_back(Bytes().u8(0x27).u64(id).varint(1).u8(0x65));
        std::string err = load_error(m.bytes());
        // The first id is refused for lack of a loader. For the second the loader runs, and its
        // Elemwise is then compared with the record's type, test_type(3). That check lets through
        // records without a type and ImmutableTensor results, and neither applies here.
        if (id == copy_only.persist_type_id)
            EXPECT_NE(std::string::npos, err.find("can not be loaded from a model file")) << err;
        else
            EXPECT_TRUE(is_assertion_text(err,
                                          "opr && (opr->dyn_typeinfo() == registry->type || "
                                          "!registry->type || "
                                          "opr->same_type<opr::ImmutableTensor>())",
                                          "got_type= expected_type="))
                    << err;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
