/*
 * Tests how a batched matrix multiplication picks its algorithm. Fake algorithms with fixed
 * answers go into a FakeSet, whose pack a FakeBatched operator offers to the selection code it
 * inherits. From there the tests follow the choice: filter by usability, attributes and workspace
 * limit, try a default first, let a descriptor in the execution policy override the heuristic, and
 * check the workspace size before running. The first tests cover the attribute text and the
 * descriptors that the lookup depends on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/algorithm.h"
#include "dnn/oprs/matrix_mul.h"
#include "support/error_text.h"
#include "support/fake_handle.h"

using namespace dnn;
using dnn_test::check_error;
using dnn_test::error_text;

namespace {

constexpr auto kDefault = AlgorithmAttribute::DEFAULT;
constexpr auto kRepro = AlgorithmAttribute::REPRODUCIBLE;
constexpr auto kNaive = AlgorithmAttribute::NAIVE;

// Casts a raw mask, so that the tests can also pass combinations and bits that print as UNKNOWN,
// such as 16.
AlgorithmAttribute bits(uint32_t v) { return static_cast<AlgorithmAttribute>(v); }

// Its answers are fixed at construction and the size arguments are ignored, so a test decides by
// itself which entries are usable and how much workspace they ask for. The handle type is FALLBACK
// (1), which shows up as the first field of its descriptor.
class FakeAlgo final : public BatchedMatrixMulAlgoBase {
public:
    FakeAlgo(std::string name, uint32_t type, AlgorithmAttribute attr, bool usable,
             size_t workspace)
            : BatchedMatrixMulAlgoBase(HandleType::FALLBACK),
              m_name(std::move(name)),
              m_type(type),
              m_attr(attr),
              m_usable(usable),
              m_workspace(workspace) {}

    AlgorithmAttribute attribute() const override { return m_attr; }
    const char* name() const override { return m_name.c_str(); }
    uint32_t type() const override { return m_type; }
    bool usable(const SizeArgs&) const override { return m_usable; }
    size_t get_workspace(const SizeArgs&) const override { return m_workspace; }
    void exec(const ExecArgs&) const override { ++m_runs; }

    int runs() const { return m_runs; }

private:
    std::string m_name;
    uint32_t m_type;
    AlgorithmAttribute m_attr;
    bool m_usable;
    size_t m_workspace;
    // Mutable because exec is const; it lets a test tell a refused call from one that reached the
    // algorithm.
    mutable int m_runs = 0;
};

// Keeps only a pointer to the pack, so the FakeSet that holds it must outlive the operator. A
// change to the pack after construction is seen by later calls.
class FakeBatched final : public BatchedMatrixMulWithAlgos {
public:
    FakeBatched(Handle* h, const BatchedMatrixMulAlgoPack* pack)
            : BatchedMatrixMulWithAlgos(h), m_pack(pack) {}
    const BatchedMatrixMulAlgoPack& algo_pack() const override { return *m_pack; }

private:
    const BatchedMatrixMulAlgoPack* m_pack;
};

// A set of fake algorithms; the first one is the default unless told.
struct FakeSet {
    // Held by unique_ptr so that the addresses stay put when the vector grows: the pack stores raw
    // pointers to these objects, and the tests compare them.
    std::vector<std::unique_ptr<FakeAlgo>> algos;
    BatchedMatrixMulAlgoPack pack;

    // Moves the algorithms to the heap, then registers them in list order. The first one becomes
    // default_algo only if with_default is true and the list is not empty; otherwise default_algo
    // is left as the pack set it up.
    FakeSet(std::vector<FakeAlgo> list, bool with_default = false) {
        pack.name = "FAKE BATCHED";
        for (FakeAlgo& a : list) algos.push_back(std::make_unique<FakeAlgo>(std::move(a)));
        for (auto& a : algos) pack.add(a.get());
        if (with_default && !algos.empty()) pack.default_algo = algos[0].get();
    }
};

// Two batches of 3x4 times 4x5 give 3x5. kArgsText shows the matrix sizes and the row strides 4, 5
// and 5, but not the batch count.
const TensorLayout kA(TensorShape{2, 3, 4}, dtype::Float32());
const TensorLayout kB(TensorShape{2, 4, 5}, dtype::Float32());
const TensorLayout kC(TensorShape{2, 3, 5}, dtype::Float32());
const char* const kArgsText =
        "A={3x4},B={4x5},C={3x5},Transpose A=0,Transpose B=0,ldA=4,ldB=5,ldC=5";

}  // namespace

// Known bits are joined from the lowest up, and what is left over adds one UNKNOWN: 12 is 4 | 8
// and gives two names, while 1 | 64 gives REPRODUCIBLE and UNKNOWN. An empty mask has a text of
// its own.
TEST(AlgorithmAttribute, Text) {
    struct Case {
        uint32_t bits;
        const char* text;
    } cases[] = {
            {0, "DEFAULT"},
            {1, "REPRODUCIBLE"},
            {3, "REPRODUCIBLE | NAIVE"},
            {12, "USABLE_DEPEND_ON_SHAPE | ACCURACY_DEPEND_ON_BATCH"},
            {16, "UNKNOWN"},
            {1 | 64, "REPRODUCIBLE | UNKNOWN"},
    };
    for (const Case& c : cases) EXPECT_EQ(attribute_to_string(bits(c.bits)), c.text) << c.bits;
}

TEST(AlgorithmId, EveryFieldTakesPartInEqualityAndKeys) {
    AlgorithmId base{1, 3, "p", "ALGO"};
    // Each entry differs from base in exactly one field. If equality left a field out, two keys
    // would merge and the map would hold fewer than 5 entries.
    std::vector<AlgorithmId> others = {
            {0, 3, "p", "ALGO"}, {1, 4, "p", "ALGO"}, {1, 3, "q", "ALGO"}, {1, 3, "p", "ALGO2"}};
    std::unordered_map<AlgorithmId, int, AlgorithmId::Hash> map;
    map[base] = 0;
    for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_NE(base, others[i]) << i;
        map[others[i]] = int(i) + 1;
    }
    EXPECT_EQ(map.size(), 5u);
    AlgorithmId copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(AlgorithmId::Hash()(copy), AlgorithmId::Hash()(base));
    EXPECT_EQ(map.at(copy), 0);
    // A name with an embedded zero byte is compared by length and bytes.
    AlgorithmId z1{1, 3, "", std::string("A\0B", 3)}, z2{1, 3, "", std::string("A\0C", 3)};
    // Both names are 3 bytes long and differ only behind the zero byte, so a comparison as C
    // strings would find them equal.
    EXPECT_NE(z1, z2);
    EXPECT_FALSE(AlgorithmId{}.valid());
}

TEST(Algorithm, InfoAndAttributeCheck) {
    FakeAlgo algo("FAKE_X", 9, kRepro | kNaive, true, 0);
    AlgorithmInfo info = Algorithm::info(algo);
    EXPECT_EQ(info.desc, (AlgorithmId{1, 9, "", "FAKE_X"}));
    EXPECT_EQ(info.attribute, kRepro | kNaive);

    // These two calls pass by not raising: the required bits are present, and the excluded ones
    // (none, then 4) are absent.
    Algorithm::check_attribute(&algo, kRepro, kDefault);
    Algorithm::check_attribute(&algo, kRepro | kNaive, bits(4));
    // DEFAULT as the positive mask asks for nothing, so the call fails on the excluded NAIVE bit
    // alone. The text is compared whole, down to its trailing space.
    EXPECT_EQ(check_error([&] { Algorithm::check_attribute(&algo, kDefault, kNaive); }),
              "contain_attribute_all(positive_attr) && !contain_attribute_any(negative_attr) | "
              "require algorithm with attribute(DEFAULT) and without attribute(NAIVE), but "
              "getalgorithm(FAKE_X) with attribute(REPRODUCIBLE | NAIVE) ");
    EXPECT_NE(check_error([&] { Algorithm::check_attribute(&algo, bits(8), kDefault); }),
              dnn_test::kNoError);
}

TEST(BatchedMatrixMulChoice, FirstFitScanMessages) {
    struct Case {
        const char* what;
        std::vector<FakeAlgo> algos;
        size_t limit;
        // Bits the algorithm must all have, and bits of which it may have none.
        AlgorithmAttribute positive, negative;
        const char* expected;  // name of the chosen algorithm, or the failure
    };
    std::vector<Case> cases;
    // NEEDS_LOTS wants 100 of 16 and is passed over. FITS_1 with 8 is taken although FITS_2 needs
    // nothing, because list order decides and not the size.
    cases.push_back({"first fit wins",
                     {FakeAlgo("NEEDS_LOTS", 0, kRepro, true, 100),
                      FakeAlgo("FITS_1", 1, kRepro, true, 8), FakeAlgo("FITS_2", 2, kRepro, true, 0)},
                     16, kDefault, kDefault, "FITS_1"});
    // All three qualify but exceed the limit of 0, so the message quotes the smallest of 64, 32
    // and 48.
    cases.push_back({"limit 0, all need workspace: smallest need reported",
                     {FakeAlgo("W64", 0, kRepro, true, 64), FakeAlgo("W32", 1, kRepro, true, 32),
                      FakeAlgo("W48", 2, kRepro, true, 48)},
                     0, kRepro, kDefault,
                     "no batched matrix mul forward algorithm without attribute(DEFAULT) with "
                     "attribute(REPRODUCIBLE) : A={3x4},B={4x5},C={3x5},Transpose A=0,Transpose "
                     "B=0,ldA=4,ldB=5,ldC=5 workspace limit 0 is less than mini workspace limit "
                     "32"});
    // NAIVE falls to the attributes and BIG to the size, 9 against 4. One algorithm that fails on
    // size alone is enough to get the message with the limit.
    cases.push_back({"workspace form wins over attribute form",
                     {FakeAlgo("NAIVE", 0, kNaive, true, 0), FakeAlgo("BIG", 1, kDefault, true, 9)},
                     4, kDefault, kNaive,
                     "no batched matrix mul forward algorithm without attribute(NAIVE) with "
                     "attribute(DEFAULT) : A={3x4},B={4x5},C={3x5},Transpose A=0,Transpose "
                     "B=0,ldA=4,ldB=5,ldC=5 workspace limit 4 is less than mini workspace limit "
                     "9"});
    cases.push_back({"a need equal to the limit fits",
                     {FakeAlgo("W32", 0, kRepro, true, 32), FakeAlgo("W0", 1, kRepro, true, 0)},
                     32, kDefault, kDefault, "W32"});
    // Only usable algorithms with the right attributes count for the smallest
    // need: the excluded NAIVE (4) and the unusable one (2) need less.
    cases.push_back({"smallest need among the qualifying ones only",
                     {FakeAlgo("NAIVE", 0, kNaive, true, 4),
                      FakeAlgo("UNUSABLE", 1, kDefault, false, 2),
                      FakeAlgo("W9", 2, kDefault, true, 9), FakeAlgo("W7", 3, kRepro, true, 7)},
                     0, kDefault, kNaive,
                     "no batched matrix mul forward algorithm without attribute(NAIVE) with "
                     "attribute(DEFAULT) : A={3x4},B={4x5},C={3x5},Transpose A=0,Transpose "
                     "B=0,ldA=4,ldB=5,ldC=5 workspace limit 0 is less than mini workspace limit "
                     "7"});
    // Here no algorithm passes the attribute check, so there is no smallest need to report and the
    // message ends after the attributes, even with plenty of workspace.
    cases.push_back({"only usable one lacks REPRODUCIBLE",
                     {FakeAlgo("UNUSABLE", 0, kRepro, false, 0),
                      FakeAlgo("FAST", 1, kDefault, true, 0)},
                     1024, kRepro, kDefault,
                     "no batched matrix mul forward algorithm without attribute(DEFAULT) with "
                     "attribute(REPRODUCIBLE)"});
    // Having REPRODUCIBLE does not help: one excluded bit is enough to rule the algorithm out.
    cases.push_back({"only usable one carries the excluded bit",
                     {FakeAlgo("NAIVE", 0, kRepro | kNaive, true, 0)},
                     1024, kDefault, kNaive,
                     "no batched matrix mul forward algorithm without attribute(NAIVE) with "
                     "attribute(DEFAULT)"});
    // With no usable algorithm the message names neither attributes nor limit, although U2 also
    // lacks the required bit. An empty list gives the same text.
    cases.push_back({"nothing usable",
                     {FakeAlgo("U1", 0, kRepro, false, 0), FakeAlgo("U2", 1, kDefault, false, 0)},
                     1024, kRepro, kDefault, "no usable batched matrix mul forward algorithm"});
    cases.push_back({"empty list", {}, 1024, kDefault, kDefault,
                     "no usable batched matrix mul forward algorithm"});

    dnn_test::CpuEnv env(0);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Moves the algorithms out of the case, which is why the loop takes it by non-const
        // reference; a case can be run only once.
        FakeSet set(std::move(c.algos));
        FakeBatched opr(env.handle(), &set.pack);
        // A successful choice is thrown as well, so one string carries either result. "chose
        // FITS_1" loses its prefix below and is compared as "FITS_1", while a failure text is
        // compared as it is.
        std::string got = error_text([&] {
            Algorithm* a = opr.get_algorithm_heuristic({kA, kB, kC}, c.limit, c.positive,
                                                       c.negative);
            throw std::runtime_error(std::string("chose ") + a->name());
        });
        const std::string chose = "chose ";
        EXPECT_EQ(got.rfind(chose, 0) == 0 ? got.substr(chose.size()) : got, c.expected);
    }
}

TEST(BatchedMatrixMulChoice, DefaultAlgorithmTakenWhenItFits) {
    dnn_test::CpuEnv env(0);
    FakeSet set({FakeAlgo("DEFAULT", 0, kRepro, true, 0), FakeAlgo("OTHER", 1, kDefault, true, 0)},
                /*with_default=*/true);
    // The default is not first in the list.
    set.pack.all_algos = {set.algos[1].get(), set.algos[0].get()};
    FakeBatched opr(env.handle(), &set.pack);
    EXPECT_STREQ(opr.get_algorithm_heuristic({kA, kB, kC}, 0, kRepro, kDefault)->name(),
                 "DEFAULT");
    // When the default does not qualify the scan runs in list order.
    EXPECT_STREQ(opr.get_algorithm_heuristic({kA, kB, kC}, 0, kDefault, kRepro)->name(), "OTHER");
    EXPECT_STREQ(opr.get_algorithm_set_name(), "FAKE BATCHED");

    // The default must also fit the workspace limit and be usable.
    FakeSet hungry(
            {FakeAlgo("DEFAULT", 0, kRepro, true, 64), FakeAlgo("OTHER", 1, kRepro, true, 0)},
            /*with_default=*/true);
    hungry.pack.all_algos = {hungry.algos[1].get(), hungry.algos[0].get()};
    FakeBatched hungry_opr(env.handle(), &hungry.pack);
    // The default needs 64 and the limit is 32, so the scan runs and takes OTHER, which needs
    // nothing.
    EXPECT_STREQ(hungry_opr.get_algorithm_heuristic({kA, kB, kC}, 32, kRepro, kDefault)->name(),
                 "OTHER");
    // At 64 both algorithms qualify and OTHER stands first in the list, so DEFAULT can win only by
    // being tried before the scan.
    EXPECT_STREQ(hungry_opr.get_algorithm_heuristic({kA, kB, kC}, 64, kRepro, kDefault)->name(),
                 "DEFAULT");
    FakeSet unusable(
            {FakeAlgo("DEFAULT", 0, kRepro, false, 0), FakeAlgo("OTHER", 1, kRepro, true, 0)},
            /*with_default=*/true);
    FakeBatched unusable_opr(env.handle(), &unusable.pack);
    EXPECT_STREQ(unusable_opr.get_algorithm_heuristic({kA, kB, kC}, 0, kRepro, kDefault)->name(),
                 "OTHER");
}

TEST(BatchedMatrixMulChoice, AllAlgorithmsAndDescriptorLookup) {
    dnn_test::CpuEnv env(0);
    FakeSet set({FakeAlgo("A0", 0, kRepro, true, 0), FakeAlgo("A1", 1, kRepro, false, 0),
                 FakeAlgo("A2", 2, kRepro, true, 0)});
    FakeBatched opr(env.handle(), &set.pack);
    // Drops the unusable A1 and keeps the list order of the others.
    auto all = opr.get_all_algorithms({kA, kB, kC});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[0]->name(), "A0");
    EXPECT_STREQ(all[1]->name(), "A2");

    EXPECT_EQ(opr.get_algorithm_from_desc(set.algos[2]->info().desc), set.algos[2].get());
    // Shares handle type 1 and algorithm type 2 with A2 and differs in the name, which is enough
    // to miss the map.
    AlgorithmId foreign{1, 2, "", "A2_OF_ANOTHER_SET"};
    EXPECT_EQ(check_error([&] { opr.get_algorithm_from_desc(foreign); }),
              "algo_pack().all_algos_map().find(desc) != algo_pack().all_algos_map().end()");
    EXPECT_NE(check_error([&] { opr.get_algorithm_from_desc(AlgorithmId{}); }), dnn_test::kNoError);

    FakeSet none({FakeAlgo("U", 0, kRepro, false, 0)});
    FakeBatched empty(env.handle(), &none.pack);
    EXPECT_EQ(check_error([&] { empty.get_all_algorithms({kA, kB, kC}); }),
              std::string("!ret.empty() | no usable batched matrix mul fwd algorithm for ") +
                      kArgsText);
}

TEST(BatchedMatrixMulChoice, PolicyOverHeuristicAndExecWorkspace) {
    dnn_test::CpuEnv env(0);
    FakeSet set({FakeAlgo("CHEAP", 0, kRepro, true, 0), FakeAlgo("HUNGRY", 1, kRepro, true, 64)});
    FakeBatched opr(env.handle(), &set.pack);
    // Without a policy the heuristic takes the first algorithm that fits, and the workspace size
    // reported is that algorithm's own.
    EXPECT_EQ(opr.get_algorithm(kA, kB, kC), set.algos[0].get());
    EXPECT_EQ(opr.get_workspace_in_bytes(kA, kB, kC), 0u);

    // A descriptor set here goes before the heuristic: HUNGRY is used although CHEAP stands first
    // and needs nothing.
    opr.execution_policy().algo = set.algos[1]->info().desc;
    EXPECT_EQ(opr.get_algorithm(kA, kB, kC), set.algos[1].get());
    EXPECT_EQ(opr.get_workspace_in_bytes(kA, kB, kC), 64u);

    std::vector<unsigned char> ws(64);
    // Null data will do, since the fake exec does not touch its tensors.
    TensorRef a(nullptr, kA), b(nullptr, kB), c(nullptr, kC);
    EXPECT_EQ(check_error([&] { opr.exec(a, b, c, Workspace(ws.data(), 16)); }),
              "req <= workspace.size | matrix mul fwd algo HUNGRY: required workspace 64 bytes, "
              "got 16");
    // The size check comes before the algorithm is run, so the short workspace leaves the count at
    // 0.
    EXPECT_EQ(set.algos[1]->runs(), 0);
    opr.exec(a, b, c, Workspace(ws.data(), 64));
    EXPECT_EQ(set.algos[1]->runs(), 1);

    // The layouts are checked before anything else.
    TensorRef bad_c(nullptr, TensorLayout(TensorShape{2, 3, 6}, dtype::Float32()));
    // Each dimension is printed with its stride in brackets: {2, 3, 5} has strides 3 * 5 = 15, 5
    // and 1, while the bad {2, 3, 6} has 18, 6 and 1.
    EXPECT_EQ(check_error([&] { opr.exec(a, b, bad_c, Workspace(ws.data(), 64)); }),
              "C_expect.eq_layout(C) | bad layout for C: expect={2(15),3(5),5(1) Float32} "
              "got={2(18),3(6),6(1) Float32}");
    EXPECT_EQ(set.algos[1]->runs(), 1);
}
