// The portable convolution over a fake conv-bias operator: four fake
// conv-bias algorithms whose answers (usable, workspace, preferred, category,
// data types, attribute, kernels) the tests set, and a configurable category
// order. The algorithm set is built once per process from the fake's list.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/fallback/convolution.h"
#include "support/error_text.h"
#include "support/fake_handle.h"
#include "support/recording_dispatcher.h"

namespace {

using namespace dnn;
using namespace dnn::fallback;
using dnn_test::check_error;
using Format = param::ConvFormat;

// Sizes both the name table and the state array. The list in get_all_packed_algo is written out by
// hand, so a new fake has to be added there and in kFakeNames as well.
constexpr size_t kNrFakes = 4;
const char* const kFakeNames[kNrFakes] = {"CB_A", "CB_B", "CB_C", "CB_NAIVE"};

// Answers of one fake algorithm, read again at each call. A test can therefore change them after
// the algorithm set has been built and the operator sees the new values at once.
struct FakeAlgoConfig {
    bool usable = true;
    size_t workspace = 0;
    size_t preprocess_workspace = 0;
    bool preferred = false;
    // A mask in which each bit stands for one kind of data type. 0x1f sets the five low bits, so
    // by default a fake serves the bits 1, 2, 4, 8 and 16 that the tests below tell apart.
    uint32_t data_type = 0x1f;
    uint32_t category = 0;
    AlgorithmAttribute attribute = AlgorithmAttribute::REPRODUCIBLE;
    // One kernel over a range without axes, which is dispatched as a single task. With this
    // default, one exec leaves exactly one entry in the call log.
    std::vector<CpuIndexRange> kern_ranges{CpuIndexRange{}};
};

// One executed kernel task. The parameter block is held by value, so a test can inspect it after
// exec has returned or the operator is gone. The pointers inside it still refer to the caller's
// buffers.
struct KernCall {
    std::string algo;
    size_t kern;
    size_t thread_id;
    std::vector<size_t> index;
    ConvBiasKernParam param;
};

// Shared by the fixture, which writes the answers, and the fake algorithms, which read them and
// log what they were asked.
struct FakeState {
    FakeAlgoConfig algos[kNrFakes];
    // Categories in the order the heuristic tries them. No fake has category 2, so an order of {2}
    // is how the tests make the heuristic find nothing.
    std::vector<uint32_t> order{0, 1, 3};
    // Rises when the heuristic asks for the order. Tests use it as a probe: if it stays the same
    // across a call, the algorithm came from the cache or the policy.
    int order_calls = 0;
    ConvBiasSizeParam last_usable{};
    std::vector<AlgoSelectionStrategy> usable_kinds;
    std::vector<KernCall> calls;

    // Assigning a new object also clears the logs and the counter. Afterwards CB_A and CB_C share
    // category 0, CB_B is alone in category 1 and CB_NAIVE is in category 3.
    void reset() {
        *this = FakeState();
        algos[1].category = 1;
        algos[3].category = 3;
        algos[3].attribute = AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE;
    }
};

// A function-local static, because the fake algorithms live as long as the process and must find
// the same state in every test.
FakeState& state() {
    static FakeState s;
    return s;
}

// Holds nothing but its index. Its name comes from kFakeNames and its other answers from the
// shared state, which is why one set of objects can serve all tests.
class FakeConvBiasAlgo final : public ConvBiasAlgoBase {
public:
    explicit FakeConvBiasAlgo(size_t id) : ConvBiasAlgoBase(HandleType::FALLBACK), m_id(id) {}

    AlgorithmAttribute attribute() const override { return cfg().attribute; }
    const char* name() const override { return kFakeNames[m_id]; }
    // Starts at 100 to stay apart from the types 1, 2 and 3 that the convolution's own algorithms
    // and wrappers report.
    uint32_t type() const override { return 100 + static_cast<uint32_t>(m_id); }

    // Logs the question before answering it, so tests can check with which selection strategy and
    // which size parameter the operator asked.
    bool usable(const ConvBiasSizeParam& param, AlgoSelectionStrategy kind) const override {
        state().last_usable = param;
        state().usable_kinds.push_back(kind);
        return cfg().usable;
    }
    size_t get_workspace(const ConvBiasSizeParam&) const override { return cfg().workspace; }
    std::vector<ConvBiasKernRecord> dispatch_kerns(const ConvBiasSizeParam&) const override {
        std::vector<ConvBiasKernRecord> ret;
        for (size_t k = 0; k < cfg().kern_ranges.size(); ++k) {
            std::string name = kFakeNames[m_id];
            // Name and kernel number are captured by value because the kernel runs after
            // dispatch_kerns has returned, and in the deferred test even after the operator is
            // destroyed. The log order is the order in which the tasks ran.
            auto kern = [name, k](const ConvBiasKernParam& p, const ConvKernIndex& index,
                                  const CpuIndexRange& range) {
                std::vector<size_t> idx;
                // Copies only as many indices as the range has axes, so a range without axes logs
                // an empty index.
                for (size_t i = 0; i < range.dimension(); ++i) idx.push_back(index.ndrange_id[i]);
                state().calls.push_back({name, k, index.thread_id, idx, p});
            };
            ret.push_back({kern, cfg().kern_ranges[k]});
        }
        return ret;
    }
    size_t get_preprocess_workspace(const ConvBiasSizeParam&) const override {
        return cfg().preprocess_workspace;
    }
    bool is_preferred(const ConvBiasSizeParam&) const override { return cfg().preferred; }
    AlgoDataTypeCategory get_algo_type() const override {
        return {cfg().data_type, cfg().category};
    }

private:
    const FakeAlgoConfig& cfg() const { return state().algos[m_id]; }
    size_t m_id;
};

// Plays two roles: the operator that the registered creator returns, and the source from which the
// convolution takes its algorithm list and category order. Its own exec and workspace query do
// nothing, since the tests look only at the convolution built on top.
class FakeConvBias final : public ConvBias, public ConvBiasAlgoSource {
public:
    explicit FakeConvBias(Handle* handle) : ConvBias(handle) {}
    bool is_thread_safe() const override { return true; }
    void exec(const TensorRef&, const TensorRef&, const TensorRef&, const TensorRef&,
              const TensorRef&, const PreprocessedFilter*, const Workspace&) override {}
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&, const TensorLayout&,
                                  const TensorLayout&, const TensorLayout&,
                                  const PreprocessedFilter*) override {
        return 0;
    }
    std::vector<ConvBiasAlgoBase*> get_all_packed_algo() override {
        // Static because the convolution wraps these pointers once per process, so they must
        // outlive any single operator. Their order here fixes the positions 0 to 3 in algo_list,
        // which tests index directly.
        static FakeConvBiasAlgo algos[kNrFakes] = {FakeConvBiasAlgo(0), FakeConvBiasAlgo(1),
                                                   FakeConvBiasAlgo(2), FakeConvBiasAlgo(3)};
        return {&algos[0], &algos[1], &algos[2], &algos[3]};
    }
    std::vector<uint32_t> get_algo_category_order(const ConvBiasSizeParam&) const override {
        ++state().order_calls;
        return state().order;
    }
};

TensorLayout L(const TensorShape& shape, DType dt = dtype::Float32()) {
    return TensorLayout(shape, dt);
}

class FallbackConvolution : public ::testing::Test {
protected:
    // The static initializer registers the creator once per process, while the reset runs before
    // each test. The fixture's members are built before SetUp, so in the first test the operator
    // already exists when the creator is registered; constructing it must not ask for the
    // algorithm list.
    void SetUp() override {
        // the process-wide conv-bias holder creates its operator through
        // this creator on first use
        static bool registered = [] {
            register_creator(OprKind::ConvBias, [](Handle* h) -> std::unique_ptr<OperatorBase> {
                return std::make_unique<FakeConvBias>(h);
            });
            return true;
        }();
        (void)registered;
        state().reset();
    }

    // Three threads, which is where the nr_threads of 3 expected below comes from. The members are
    // declared in order of dependence: dispatcher, environment, operator. They are destroyed in
    // reverse, so the operator goes before the handle it uses.
    std::shared_ptr<dnn_test::RecordingDispatcher> m_dispatcher =
            std::make_shared<dnn_test::RecordingDispatcher>(3);
    dnn_test::CpuEnv m_env{0, m_dispatcher};
    // held by pointer: operator destructors may throw, fixture destructors not
    std::unique_ptr<ConvolutionImpl> m_owned = std::make_unique<ConvolutionImpl>(m_env.handle());
    ConvolutionImpl& m_opr = *m_owned;

    // A 3x3 filter with stride 1 and no padding turns 5x5 into 3x3. Tests that pass real buffers
    // size them from these shapes: 1*3*5*5 = 75, 4*3*3*3 = 108 and 1*4*3*3 = 36 floats.
    const TensorLayout m_src = L({1, 3, 5, 5}), m_flt = L({4, 3, 3, 3}), m_dst = L({1, 4, 3, 3});

    // Calls the heuristic directly, past the execution policy and the cached choice, so repeated
    // calls with equal layouts react to changed answers.
    std::string heuristic_name(size_t limit = MultiAlgoOpr<3>::kUnlimitedWorkspace,
                               AlgorithmAttribute positive = AlgorithmAttribute::DEFAULT,
                               AlgorithmAttribute negative = AlgorithmAttribute::DEFAULT) {
        return m_opr.get_algorithm_heuristic({m_src, m_flt, m_dst}, limit, positive, negative)
                ->name();
    }
    // Null data pointers are enough here because the fake kernels log their parameters without
    // touching the data. Returns kNoError when exec succeeds.
    std::string exec_error(size_t workspace = 0) {
        return check_error([&] {
            m_opr.exec(TensorRef(nullptr, m_src), TensorRef(nullptr, m_flt),
                       TensorRef(nullptr, m_dst), nullptr, Workspace(nullptr, workspace));
        });
    }
    // One name per executed task, so an algorithm with several kernels or a larger range appears
    // several times.
    std::vector<std::string> called_algos() const {
        std::vector<std::string> ret;
        for (const KernCall& c : state().calls) ret.push_back(c.algo);
        return ret;
    }
};

// Each conv-bias algorithm becomes one wrapper with a prefixed name, in source order, followed by
// the operator's two own algorithms. Later tests rely on these positions.
TEST_F(FallbackConvolution, AlgorithmSetWrapsTheConvBiasListInOrder) {
    std::vector<std::string> names;
    for (ConvolutionImpl::AlgoBase* algo : m_opr.algo_list()) {
        names.push_back(algo->name());
        AlgorithmInfo info = algo->info();
        EXPECT_EQ(info.desc.handle_type, static_cast<int32_t>(HandleType::FALLBACK));
        EXPECT_TRUE(info.desc.param.empty());
        // The descriptor must lead back to the very same object, because an execution policy
        // stores only the descriptor.
        EXPECT_EQ(m_opr.get_algorithm_from_desc(info.desc), algo) << algo->name();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"CONVOLUTION_DEFAULT_CB_A",
                                               "CONVOLUTION_DEFAULT_CB_B",
                                               "CONVOLUTION_DEFAULT_CB_C",
                                               "CONVOLUTION_DEFAULT_CB_NAIVE", "FALLBACK_ALGO",
                                               "NAIVE_ALGO"}));
    EXPECT_STREQ(m_opr.get_algorithm_set_name(), "F0");

    const auto& list = m_opr.algo_list();
    // The wrapper reports its own type here, not the 100 of the fake inside it.
    EXPECT_EQ(list[0]->type(), 3u);
    EXPECT_EQ(list[4]->type(), 1u);
    EXPECT_EQ(list[5]->type(), 2u);
    // wrappers take attribute, data types and category from their algorithm
    EXPECT_EQ(list[3]->attribute(), AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE);
    EXPECT_EQ(list[1]->get_algo_type().algo_category, 1u);
    EXPECT_EQ(list[4]->get_algo_type().data_type, 1u);
    EXPECT_EQ(list[4]->get_algo_type().algo_category, 3u);
    // 0x1c is 4 + 8 + 16. Together with the mask 1 of FALLBACK_ALGO this leaves bit 2 uncovered,
    // so for float16 the heuristic finds no algorithm among these two.
    EXPECT_EQ(list[5]->get_algo_type().data_type, 0x1cu);
    // Despite its name this algorithm does not carry the NAIVE attribute, so excluding that
    // attribute does not filter it out.
    EXPECT_EQ(list[5]->attribute(), AlgorithmAttribute::REPRODUCIBLE);
}

// The handle type in the descriptor decides where the lookup goes: NAIVE leads to the single
// default algorithm, FALLBACK to the map of the set, and OPENCL is an error. An unset descriptor
// gives null instead of an error.
TEST_F(FallbackConvolution, AlgorithmFromDescriptor) {
    AlgorithmId unset;
    EXPECT_EQ(m_opr.get_algorithm_from_desc(unset), nullptr);

    Algorithm* naive = ConvolutionImpl::naive_default_algo();
    EXPECT_STREQ(naive->name(), "DEFAULT");
    EXPECT_EQ(naive->attribute(), AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE);
    EXPECT_EQ(naive->handle_type(), HandleType::NAIVE);
    EXPECT_EQ(m_opr.get_algorithm_from_desc(naive->info().desc), naive);

    // Still has the NAIVE handle type, so it is compared with the one default algorithm and fails
    // on the changed name rather than on a map lookup.
    AlgorithmId other_naive = naive->info().desc;
    other_naive.name = "OTHER";
    EXPECT_EQ(check_error([&] { m_opr.get_algorithm_from_desc(other_naive); }),
              "algo->info().desc == desc");
    AlgorithmId absent = m_opr.algo_list()[0]->info().desc;
    absent.name = "CONVOLUTION_DEFAULT_NONE";
    EXPECT_EQ(check_error([&] { m_opr.get_algorithm_from_desc(absent); }),
              "map.find(desc) != map.end()");
    // Keeps the name that is absent from the map. The error is nevertheless about the handle type,
    // which shows that the type is examined first.
    AlgorithmId foreign = absent;
    foreign.handle_type = static_cast<int32_t>(HandleType::OPENCL);
    EXPECT_EQ(check_error([&] { m_opr.get_algorithm_from_desc(foreign); }), "Unknown handle type");
}

// The heuristic walks the categories in the given order and stops at the first one with a
// qualifying algorithm. Inside a category a preferred algorithm wins, otherwise the first in list
// order.
TEST_F(FallbackConvolution, HeuristicFollowsCategoriesThenPreference) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the setup lambdas capture nothing; they get
        // the state as an argument, right after it has been reset.
        void (*setup)(FakeState&);
        size_t limit;
        AlgorithmAttribute positive, negative;
        const char* expected;
    };
    const size_t kNoLimit = MultiAlgoOpr<3>::kUnlimitedWorkspace;
    const AlgorithmAttribute D = AlgorithmAttribute::DEFAULT;
    // In the workspace case CB_A asks for 600 bytes, for which its wrapper needs 1536. That is
    // above the limit of 1024, so CB_C, next in category 0, is chosen. In category 3 CB_NAIVE
    // stands before FALLBACK_ALGO in the list, so the latter is reached only once NAIVE is
    // excluded.
    const Case cases[] = {
            {"first of the first category", [](FakeState&) {}, kNoLimit, D, D,
             "CONVOLUTION_DEFAULT_CB_A"},
            {"preferred wins inside a category", [](FakeState& s) { s.algos[2].preferred = true; },
             kNoLimit, D, D, "CONVOLUTION_DEFAULT_CB_C"},
            {"category order wins over preference",
             [](FakeState& s) { s.algos[1].preferred = true; }, kNoLimit, D, D,
             "CONVOLUTION_DEFAULT_CB_A"},
            {"order from the conv-bias operator", [](FakeState& s) { s.order = {1, 0, 3}; },
             kNoLimit, D, D, "CONVOLUTION_DEFAULT_CB_B"},
            {"unusable skipped", [](FakeState& s) { s.algos[0].usable = false; }, kNoLimit, D, D,
             "CONVOLUTION_DEFAULT_CB_C"},
            {"empty category passes on",
             [](FakeState& s) { s.algos[0].usable = s.algos[2].usable = false; }, kNoLimit, D, D,
             "CONVOLUTION_DEFAULT_CB_B"},
            {"workspace above the limit", [](FakeState& s) { s.algos[0].workspace = 600; }, 1024,
             D, D, "CONVOLUTION_DEFAULT_CB_C"},
            {"other data types skipped", [](FakeState& s) { s.algos[0].data_type = 2; }, kNoLimit,
             D, D, "CONVOLUTION_DEFAULT_CB_C"},
            {"naive category last",
             [](FakeState& s) { s.algos[0].usable = s.algos[1].usable = s.algos[2].usable = false; },
             kNoLimit, D, D, "CONVOLUTION_DEFAULT_CB_NAIVE"},
            {"naive excluded: own fallback",
             [](FakeState& s) { s.algos[0].usable = s.algos[1].usable = s.algos[2].usable = false; },
             kNoLimit, D, AlgorithmAttribute::NAIVE, "FALLBACK_ALGO"},
            {"required attribute",
             [](FakeState& s) { s.algos[0].attribute = s.algos[2].attribute = D; }, kNoLimit,
             AlgorithmAttribute::REPRODUCIBLE, D, "CONVOLUTION_DEFAULT_CB_B"},
            {"nothing qualifies: the naive default", [](FakeState& s) { s.order = {2}; },
             kNoLimit, D, D, "DEFAULT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().reset();
        c.setup(state());
        EXPECT_EQ(heuristic_name(c.limit, c.positive, c.negative), c.expected);
    }
    // With no match the heuristic falls back to the naive default, which must still satisfy the
    // attribute filters. It carries NAIVE, which is excluded here, so the call raises an error
    // instead of returning it.
    state().order = {2};
    EXPECT_EQ(check_error([&] { heuristic_name(kNoLimit, D, AlgorithmAttribute::NAIVE); }),
              "contain_attribute_all(positive_attr) && !contain_attribute_any(negative_attr) | "
              "require algorithm with attribute(DEFAULT) and without attribute(NAIVE), but "
              "getalgorithm(DEFAULT) with attribute(REPRODUCIBLE | NAIVE) ");
}

// Each fake serves exactly one data type bit, so the chosen name reveals the bit the operator
// derived: CB_A 4, CB_B 8, CB_C 16, CB_NAIVE 2. For example int8 to int32 gives bit 4 and so CB_A,
// while int8 to int16 gives 16 and so CB_C.
TEST_F(FallbackConvolution, HeuristicDataTypeBitOfTheProblem) {
    using namespace dtype;
    struct Case {
        DType src, dst;
        const char* expected;
    };
    const Case cases[] = {
            {Int8(), Int32(), "CONVOLUTION_DEFAULT_CB_A"},
            {Int8(), Int16(), "CONVOLUTION_DEFAULT_CB_C"},
            {QuantizedS8(0.5f), QuantizedS32(0.25f), "CONVOLUTION_DEFAULT_CB_A"},
            {QuantizedS8(0.5f), Int16(), "CONVOLUTION_DEFAULT_CB_C"},
            {Quantized8Asymm(0.5f, 1), QuantizedS32(0.25f), "CONVOLUTION_DEFAULT_CB_B"},
            {Float16(), Float16(), "CONVOLUTION_DEFAULT_CB_NAIVE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        state().reset();
        // CB_B is moved into category 0 below, so that three fakes compete in one category and
        // only the data type decides between them.
        state().order = {0, 3};
        state().algos[0].data_type = 4;
        state().algos[1].data_type = 8;
        state().algos[1].category = 0;
        state().algos[2].data_type = 16;
        state().algos[3].data_type = 2;
        DType flt = c.src;
        if (c.src.enumv() == DTypeEnum::QuantizedS8) flt = QuantizedS8(0.5f);
        // the forward check only accepts an Int16 dst for an Int8 source
        if (c.src.enumv() == DTypeEnum::QuantizedS8 && c.dst.enumv() == DTypeEnum::Int16) {
            // Built with a QuantizedS32 destination, which passes the layout check. The
            // destination type is then replaced, so the selection sees a combination that exec
            // could not hand it.
            ConvKernSizeParam p = m_opr.make_size_param(L({1, 3, 5, 5}, c.src),
                                                        L({4, 3, 3, 3}, flt),
                                                        L({1, 4, 3, 3}, QuantizedS32(0.25f)),
                                                        nullptr);
            p.dst_type = Int16();
            // Works on the size parameter alone and returns an algorithm of the set, hence the
            // null check before the name is read.
            ConvolutionImpl::AlgoBase* algo = m_opr.get_algorithm_heuristic_with_size_param(
                    p, MultiAlgoOpr<3>::kUnlimitedWorkspace, AlgorithmAttribute::DEFAULT,
                    AlgorithmAttribute::DEFAULT);
            ASSERT_NE(algo, nullptr);
            EXPECT_STREQ(algo->name(), c.expected);
            continue;
        }
        Algorithm* algo = m_opr.get_algorithm_heuristic(
                {L({1, 3, 5, 5}, c.src), L({4, 3, 3, 3}, flt), L({1, 4, 3, 3}, c.dst)},
                MultiAlgoOpr<3>::kUnlimitedWorkspace, AlgorithmAttribute::DEFAULT,
                AlgorithmAttribute::DEFAULT);
        EXPECT_STREQ(algo->name(), c.expected);
    }
    // A type without a bit of its own is an error in the heuristic; it does not fall through to
    // the naive default.
    DType q4 = Quantized4Asymm(0.5f, 1);
    EXPECT_EQ(check_error([&] {
                  m_opr.get_algorithm_heuristic(
                          {L({1, 3, 5, 5}, q4), L({4, 3, 3, 3}, q4), L({1, 4, 3, 3}, QuantizedS32(0.25f))},
                          0, AlgorithmAttribute::DEFAULT, AlgorithmAttribute::DEFAULT);
              }),
              "not support data type of Quantized4Asymm * Quantized4Asymm -> QuantizedS32\n");
}

// An algorithm is looked up in three steps: the policy descriptor if one is set, then the cached
// choice for equal layouts, and only then the heuristic. The order_calls counter shows when the
// last step was reached.
TEST_F(FallbackConvolution, PolicyOverCacheOverHeuristic) {
    EXPECT_EQ(exec_error(), dnn_test::kNoError);
    EXPECT_EQ(state().order_calls, 1);
    EXPECT_EQ(exec_error(), dnn_test::kNoError);
    EXPECT_EQ(state().order_calls, 1) << "equal layouts reuse the cached choice";
    // The workspace query shares the cache with exec, so it does not run the heuristic again.
    EXPECT_EQ(m_opr.get_workspace_in_bytes(m_src, m_flt, m_dst, nullptr), 0u);
    EXPECT_EQ(state().order_calls, 1);

    // a cached choice stays even when the heuristic would now choose another
    state().algos[2].preferred = true;
    EXPECT_EQ(exec_error(), dnn_test::kNoError);

    // a policy descriptor wins over the cache
    m_opr.execution_policy().algo = m_opr.algo_list()[1]->info().desc;
    EXPECT_EQ(exec_error(), dnn_test::kNoError);
    // An empty descriptor switches the policy off. The next exec runs CB_A again, so using CB_B
    // through the policy has not replaced the cached choice.
    m_opr.execution_policy().algo = AlgorithmId();
    EXPECT_EQ(exec_error(), dnn_test::kNoError);
    // In order: the heuristic's choice, two runs from the cache (the second with CB_C already
    // preferred), the policy's CB_B, and the cache again.
    EXPECT_EQ(called_algos(),
              (std::vector<std::string>{"CB_A", "CB_A", "CB_A", "CB_B", "CB_A"}));
    EXPECT_EQ(state().order_calls, 1);

    // another batch size is another problem
    TensorLayout src2 = L({2, 3, 5, 5}), dst2 = L({2, 4, 3, 3});
    m_opr.exec(TensorRef(nullptr, src2), TensorRef(nullptr, m_flt), TensorRef(nullptr, dst2),
               nullptr, Workspace());
    // The new batch size misses the cache, and this time the heuristic sees that CB_C is
    // preferred.
    EXPECT_EQ(state().order_calls, 2);
    EXPECT_EQ(state().calls.back().algo, "CB_C");
    // The batch of 2 has displaced the first problem, so going back to the old layouts runs the
    // heuristic a third time.
    EXPECT_EQ(exec_error(), dnn_test::kNoError);
    EXPECT_EQ(state().order_calls, 3) << "the cache holds one entry";
}

TEST_F(FallbackConvolution, ExecChoosesWithinTheGivenWorkspace) {
    state().algos[0].workspace = 600;  // the wrapper needs 1536
    // The size of the workspace passed in acts as the limit. 1536 is more than 1000, so CB_A is
    // dropped without an error and CB_C, which needs nothing, runs.
    EXPECT_EQ(exec_error(1000), dnn_test::kNoError);
    EXPECT_EQ(called_algos(), std::vector<std::string>{"CB_C"});
    // the other queries choose without a limit
    ConvolutionImpl fresh(m_env.handle());
    // A new operator is used because m_opr has cached CB_C by now and would answer for that
    // algorithm.
    EXPECT_EQ(fresh.get_workspace_in_bytes(m_src, m_flt, m_dst, nullptr), 1536u);
}

// The strategy passed to usable tells an algorithm whether it is being considered for a quick
// choice or for the complete list.
TEST_F(FallbackConvolution, SelectionKindOfHeuristicAndFullList) {
    heuristic_name();
    ASSERT_FALSE(state().usable_kinds.empty());
    for (AlgoSelectionStrategy kind : state().usable_kinds)
        EXPECT_EQ(kind, AlgoSelectionStrategy::HEURISTIC);
    state().usable_kinds.clear();
    m_opr.get_all_algorithms({m_src, m_flt, m_dst});
    // The full list asks each fake exactly once, whatever its category.
    EXPECT_EQ(state().usable_kinds.size(), kNrFakes);
    for (AlgoSelectionStrategy kind : state().usable_kinds)
        EXPECT_EQ(kind, AlgoSelectionStrategy::FULL_RUN);
}

// With no conv-bias algorithm usable, what is left are the operator's own
// two algorithms, each for its formats and data types.
TEST_F(FallbackConvolution, OwnAlgorithmsByFormatAndDataType) {
    using namespace dtype;
    // One problem for the table below, with the names expected from the full list once the
    // wrappers are out of the way.
    struct Case {
        const char* name;
        Format format;
        uint32_t dilate;
        TensorShape src, flt;
        DType src_dt, flt_dt, dst_dt;
        std::vector<std::string> expected;
    };
    // An empty result is replaced by the naive default, which is why the cases without a match
    // expect DEFAULT rather than an empty list.
    const std::vector<std::string> both{"FALLBACK_ALGO", "NAIVE_ALGO"}, naive{"NAIVE_ALGO"},
            none{"DEFAULT"};
    // FALLBACK_ALGO appears only for undilated NCHW float32. In the dilated case a 2x2 filter with
    // dilation 2 spans 3 pixels, so the output stays 3x3. The float16 case lists NAIVE_ALGO
    // although its mask lacks bit 2, because the masks are applied by the heuristic and not by the
    // full list.
    const Case cases[] = {
            {"nchw float32", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3}, Float32(), Float32(),
             Float32(), both},
            {"dilated", Format::NCHW, 2, {1, 3, 5, 5}, {4, 3, 2, 2}, Float32(), Float32(),
             Float32(), naive},
            {"nhwc", Format::NHWC, 1, {1, 5, 5, 3}, {4, 3, 3, 3}, Float32(), Float32(), Float32(),
             naive},
            {"float16", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3}, Float16(), Float16(),
             Float16(), naive},
            {"int8 to int32", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3}, Int8(), Int8(), Int32(),
             naive},
            {"int8 to int16", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3}, Int8(), Int8(), Int16(),
             naive},
            {"qint8 to qint32", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3}, QuantizedS8(0.5f),
             QuantizedS8(0.25f), QuantizedS32(0.125f), naive},
            {"quint8 to qint32", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3},
             Quantized8Asymm(0.5f, 1), Quantized8Asymm(0.25f, 2), QuantizedS32(0.125f), naive},
            {"qint8 to qint8", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3}, QuantizedS8(0.5f),
             QuantizedS8(0.25f), QuantizedS8(1.f), none},
            {"qint8 to float32", Format::NCHW, 1, {1, 3, 5, 5}, {4, 3, 3, 3}, QuantizedS8(0.5f),
             QuantizedS8(0.25f), Float32(), none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().reset();
        for (FakeAlgoConfig& a : state().algos) a.usable = false;
        param::Convolution p;
        p.format = c.format;
        p.dilate_h = p.dilate_w = c.dilate;
        m_opr.param() = p;
        TensorLayout src = L(c.src, c.src_dt), flt = L(c.flt, c.flt_dt), dst(c.dst_dt);
        // Only the type of dst is set at this point; its shape is filled in from src, flt and the
        // parameters just assigned.
        m_opr.deduce_forward_layout(src, flt, dst);
        std::vector<std::string> all;
        for (Algorithm* a : m_opr.get_all_algorithms({src, flt, dst})) all.push_back(a->name());
        EXPECT_EQ(all, c.expected);
    }
}

// The first kernel covers 2 * 3 = 6 tasks and the second a single one, which gives seven logged
// calls in two dispatches.
TEST_F(FallbackConvolution, KernelsRunOverTheirRangeInListOrder) {
    state().algos[0].kern_ranges = {CpuIndexRange{2, 3}, CpuIndexRange{}};
    state().algos[0].workspace = 100;
    std::vector<float> src(75), flt(108), dst(36);
    // The offset of one byte used below makes the workspace start at an odd address, so the
    // wrapper has to align the pointer itself. 1 + 1100 bytes fit easily into the 2048.
    alignas(64) unsigned char ws[2048];
    m_opr.exec(TensorRef(src.data(), m_src), TensorRef(flt.data(), m_flt),
               TensorRef(dst.data(), m_dst), nullptr, Workspace(ws + 1, 1100));

    auto records = m_dispatcher->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].multi);
    EXPECT_EQ(records[0].parallelism, 6u);
    EXPECT_EQ(records[1].parallelism, 1u) << "a range without axes is one task";

    const auto& calls = state().calls;
    ASSERT_EQ(calls.size(), 7u);
    // The last axis runs fastest: task 4 of the 2x3 range is {1, 1}, since 4 = 1 * 3 + 1.
    const std::vector<std::vector<size_t>> expected = {{0, 0}, {0, 1}, {0, 2},
                                                       {1, 0}, {1, 1}, {1, 2}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].kern, 0u);
        EXPECT_EQ(calls[i].index, expected[i]) << "task " << i;
    }
    EXPECT_EQ(calls[6].kern, 1u);
    EXPECT_TRUE(calls[6].index.empty());

    // A plain convolution reaches the conv-bias kernel as a problem without bias or nonlinearity:
    // null pointers for the unused operands, NO_BIAS and IDENTITY, but still with a valid bias
    // type.
    const ConvBiasKernParam& p = calls[0].param;
    EXPECT_EQ(p.src_ptr, src.data());
    EXPECT_EQ(p.filter_ptr, flt.data());
    EXPECT_EQ(p.dst_ptr, dst.data());
    EXPECT_EQ(p.bias_ptr, nullptr);
    EXPECT_EQ(p.z_ptr, nullptr);
    EXPECT_EQ(p.bias_mode, ConvBiasMode::NO_BIAS);
    EXPECT_EQ(p.nonlineMode, param::ConvNonlineMode::IDENTITY);
    EXPECT_TRUE(p.bias_type == dtype::Float32());
    EXPECT_EQ(p.nr_threads, 3u);
    EXPECT_EQ(p.n, 1u);
    EXPECT_EQ(p.oh, 3u);
    EXPECT_EQ(p.filter_meta.ocpg, 4u);
    // the inner algorithm gets its own size, aligned inside the wrapper's
    EXPECT_EQ(p.workspace.size, 100u);
    // The wrapper needs 1024 bytes for the inner 100: one block of 512 plus 512 spare. Aligning
    // skips at most 511 bytes, so the inner part cannot run past the end.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.workspace.raw_ptr) % 512, 0u);
    EXPECT_GE(static_cast<unsigned char*>(p.workspace.raw_ptr), ws + 1);
    EXPECT_LE(static_cast<unsigned char*>(p.workspace.raw_ptr) + 100, ws + 1 + 1100);
}

// Dispatched tasks must own a copy of their parameters. The operator is destroyed at the end of
// the inner scope, and the tasks run only at the sync that follows.
TEST_F(FallbackConvolution, DeferredDispatchKeepsItsOwnParameters) {
    auto deferred = std::make_shared<dnn_test::RecordingDispatcher>(1, true);
    dnn_test::CpuEnv env(0, deferred);
    state().algos[0].kern_ranges = {CpuIndexRange{2}};
    std::vector<float> src(75), dst(36);
    {
        ConvolutionImpl opr(env.handle());
        opr.exec(TensorRef(src.data(), m_src), TensorRef(nullptr, m_flt),
                 TensorRef(dst.data(), m_dst), nullptr, Workspace());
        // Confirms that exec has only queued the tasks; otherwise the test would not exercise the
        // case after destruction.
        EXPECT_TRUE(state().calls.empty());
    }
    deferred->sync();
    ASSERT_EQ(state().calls.size(), 2u);
    EXPECT_EQ(state().calls[1].index, std::vector<size_t>{1});
    EXPECT_EQ(state().calls[1].param.dst_ptr, dst.data());
    EXPECT_EQ(state().calls[1].param.ow, 3u);
}

TEST_F(FallbackConvolution, WrapperWorkspace) {
    // Pairs of inner size and wrapper size. The inner size is rounded up to a multiple of 512 and
    // another 512 is added for alignment: 1 gives 512 + 512 = 1024 and 513 gives 1024 + 512 =
    // 1536. Zero stays zero.
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1024}, {512, 1024}, {513, 1536}};
    for (const auto& c : cases) {
        state().algos[0].workspace = c.first;
        ConvolutionImpl opr(m_env.handle());
        EXPECT_EQ(opr.get_workspace_in_bytes(m_src, m_flt, m_dst, nullptr), c.second)
                << "inner " << c.first;
    }
    state().algos[0].workspace = 1;
    // Pinning CB_A by policy changes what a short workspace does. The heuristic would move on to
    // another algorithm, whereas a pinned one raises an error that states both sizes.
    m_opr.execution_policy().algo = m_opr.algo_list()[0]->info().desc;
    EXPECT_EQ(exec_error(1023),
              "Convolution: algorithm CONVOLUTION_DEFAULT_CB_A needs 1024 bytes of workspace, got "
              "1023");
    EXPECT_EQ(exec_error(1024), dnn_test::kNoError);
}

// Follows a problem that no wrapper accepts. Selection and workspace queries still succeed, and it
// is exec that raises, with a message that depends on how far the choice got.
TEST_F(FallbackConvolution, WithoutUsableConvBiasAlgorithms) {
    for (FakeAlgoConfig& a : state().algos) a.usable = false;
    // NCHW float32 ends on the operator's own fallback, which is not built
    EXPECT_EQ(heuristic_name(), "FALLBACK_ALGO");
    EXPECT_EQ(exec_error(),
              "Convolution: kernels of algorithm FALLBACK_ALGO are not built in this system");

    std::vector<std::string> all;
    for (Algorithm* a : m_opr.get_all_algorithms({m_src, m_flt, m_dst})) all.push_back(a->name());
    EXPECT_EQ(all, (std::vector<std::string>{"FALLBACK_ALGO", "NAIVE_ALGO"}));

    // float16: neither fallback nor naive serves the data type in the heuristic
    TensorLayout s16 = L({1, 3, 5, 5}, dtype::Float16()), f16 = L({4, 3, 3, 3}, dtype::Float16()),
                 d16 = L({1, 4, 3, 3}, dtype::Float16());
    // The query treats a problem that ends on the naive default as needing no workspace; the same
    // layouts raise an error in exec below.
    EXPECT_EQ(m_opr.get_workspace_in_bytes(s16, f16, d16, nullptr), 0u);
    EXPECT_EQ(check_error([&] {
                  m_opr.exec(TensorRef(nullptr, s16), TensorRef(nullptr, f16),
                             TensorRef(nullptr, d16), nullptr, Workspace());
              }),
              "Convolution: no algorithm for these layouts is built in this system");

    // NCHW44: nothing of the set is usable at all
    param::Convolution p;
    p.format = Format::NCHW44;
    m_opr.param() = p;
    // The channels are packed in fours in the last axis, so one block of 4 channels has a channel
    // count of 1 here, and the filter ends in 4 input by 4 output channels.
    TensorLayout s44 = L({1, 1, 5, 5, 4}), f44 = L({1, 1, 3, 3, 4, 4}), d44 = L({1, 1, 3, 3, 4});
    std::vector<Algorithm*> only = m_opr.get_all_algorithms({s44, f44, d44});
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0], ConvolutionImpl::naive_default_algo());
    EXPECT_EQ(m_opr.get_workspace_in_bytes(s44, f44, d44, nullptr), 0u);

    // Naming the default algorithm in the policy gives a different message from reaching it
    // because the heuristic found nothing.
    m_opr.execution_policy().algo = ConvolutionImpl::naive_default_algo()->info().desc;
    EXPECT_EQ(check_error([&] {
                  m_opr.exec(TensorRef(nullptr, s44), TensorRef(nullptr, f44),
                             TensorRef(nullptr, d44), nullptr, Workspace());
              }),
              "Convolution: the naive default algorithm is not built in this system");
}

// Preferred algorithms move to the front and the others keep their list order. CB_B is missing
// because it is not usable.
TEST_F(FallbackConvolution, AllAlgorithmsPreferredFirst) {
    state().algos[1].usable = false;
    state().algos[2].preferred = true;
    std::vector<std::string> all;
    for (Algorithm* a : m_opr.get_all_algorithms({m_src, m_flt, m_dst})) all.push_back(a->name());
    EXPECT_EQ(all, (std::vector<std::string>{"CONVOLUTION_DEFAULT_CB_C",
                                             "CONVOLUTION_DEFAULT_CB_A",
                                             "CONVOLUTION_DEFAULT_CB_NAIVE", "FALLBACK_ALGO",
                                             "NAIVE_ALGO"}));
}

// With the algorithm pinned by policy, an unsupported type combination is not replaced by another
// choice. It surfaces in exec as a data type error, while float32 gets as far as the error about
// the kernels.
TEST_F(FallbackConvolution, NaiveAlgorithmDataTypes) {
    m_opr.execution_policy().algo = m_opr.algo_list()[5]->info().desc;
    EXPECT_EQ(exec_error(),
              "Convolution: kernels of algorithm NAIVE_ALGO are not built in this system");
    DType q = dtype::QuantizedS8(0.5f);
    EXPECT_EQ(check_error([&] {
                  m_opr.exec(TensorRef(nullptr, L({1, 3, 5, 5}, q)),
                             TensorRef(nullptr, L({4, 3, 3, 3}, q)),
                             TensorRef(nullptr, L({1, 4, 3, 3})), nullptr, Workspace());
              }),
              "unknown convolution data type");
}

TEST_F(FallbackConvolution, SizeParameter) {
    param::Convolution p;
    p.format = Format::NHWC;
    p.stride_w = 2;
    m_opr.param() = p;
    // In NHWC the height and width are axes 1 and 2. Only the width has stride 2, so the output is
    // 7 - 3 + 1 = 5 high and (9 - 3) / 2 + 1 = 4 wide.
    ConvKernSizeParam sp = m_opr.make_size_param(L({2, 7, 9, 3}), L({4, 3, 3, 3}),
                                                 L({2, 5, 4, 4}), nullptr);
    EXPECT_EQ(sp.n, 2u);
    EXPECT_EQ(sp.ih, 7u);
    EXPECT_EQ(sp.iw, 9u);
    EXPECT_EQ(sp.oh, 5u);
    EXPECT_EQ(sp.ow, 4u);
    // Strides count elements: one input image is 7 * 9 * 3 = 189, and one output row is 4 pixels
    // of 4 channels, 16.
    EXPECT_EQ(sp.inp_s[0], 189);
    EXPECT_EQ(sp.out_s[1], 16);
    EXPECT_EQ(sp.nr_threads, 3u);

    // the bias dtype a wrapper hands on: the scale product for a quantized dst
    DType q = dtype::QuantizedS8(0.5f);
    m_opr.param() = param::Convolution();
    ConvKernSizeParam qp = m_opr.make_size_param(
            L({1, 3, 5, 5}, q), L({4, 3, 3, 3}, dtype::QuantizedS8(0.25f)),
            L({1, 4, 3, 3}, dtype::QuantizedS8(2.f)), nullptr);
    // The bias scale is source scale times filter scale, 0.5 * 0.25 = 0.125. The destination scale
    // of 2 plays no part.
    EXPECT_TRUE(ConvolutionImpl::make_conv_bias_size_param(qp).bias_type ==
                dtype::QuantizedS32(0.125f));

    param::Convolution p32;
    p32.format = Format::NCHW32;
    m_opr.param() = p32;
    EXPECT_EQ(check_error([&] {
                  m_opr.make_size_param(L({1, 1, 5, 5, 32}), L({32, 1, 3, 3, 32}),
                                        L({1, 1, 3, 3, 32}), nullptr);
              }),
              "invalid conv format 5");

    m_opr.param() = param::Convolution();
    // 2^32 + 2 = 4294967298 does not fit the 32-bit size fields, and it must be refused rather
    // than cut down to 2. Only layouts are involved, so no memory of that size is needed. The
    // shift requires a 64-bit size_t.
    const size_t wide = (size_t(1) << 32) + 2;
    EXPECT_EQ(check_error([&] {
                  m_opr.make_size_param(L({1, 1, 1, wide}), L({1, 1, 1, 3}),
                                        L({1, 1, 1, wide - 2}), nullptr);
              }),
              "v <= std::numeric_limits<uint32_t>::max() | value too large: 4294967298");
}

// The fakes accept any format, so an algorithm is found for NCHW4. The format check on the way to
// the kernels then raises, and the empty call log proves that no kernel ran before it.
TEST_F(FallbackConvolution, KernelsOnlyForSupportedFormats) {
    param::Convolution p;
    p.format = Format::NCHW4;
    m_opr.param() = p;
    TensorLayout s4 = L({1, 1, 5, 5, 4}), f4 = L({4, 1, 3, 3, 4}), d4 = L({1, 1, 3, 3, 4});
    EXPECT_EQ(check_error([&] {
                  m_opr.exec(TensorRef(nullptr, s4), TensorRef(nullptr, f4),
                             TensorRef(nullptr, d4), nullptr, Workspace());
              }),
              "param.filter_meta.format == Param::Format::NCHW || param.filter_meta.format == "
              "Param::Format::NHWC || param.filter_meta.format == Param::Format::NCHW88 || "
              "param.filter_meta.format == Param::Format::NCHW44 || param.filter_meta.format == "
              "Param::Format::NCHW44_DOT | invalid conv format");
    EXPECT_TRUE(state().calls.empty());
}

TEST_F(FallbackConvolution, Preprocessing) {
    EXPECT_TRUE(m_opr.deduce_preprocessed_filter_layout(m_src, m_flt, m_dst).empty());
    state().algos[0].preprocess_workspace = 64;
    // The inner size is passed on unchanged. The ordinary workspace would be rounded up, to 1024
    // for an inner 64.
    EXPECT_EQ(m_opr.get_preprocess_workspace_in_bytes(m_src, m_flt, m_dst), 64u);
    // too little workspace: nothing is done
    EXPECT_EQ(check_error([&] {
                  m_opr.exec_preprocess(m_src, TensorRef(nullptr, m_flt), m_dst, nullptr,
                                        Workspace(nullptr, 63));
              }),
              dnn_test::kNoError);
    // Exactly the required size is enough to go on, so this call reaches the kernels and reports
    // that they are missing, whereas one byte less returned silently.
    EXPECT_EQ(check_error([&] {
                  m_opr.exec_preprocess(m_src, TensorRef(nullptr, m_flt), m_dst, nullptr,
                                        Workspace(nullptr, 64));
              }),
              "Convolution: kernels of algorithm CONVOLUTION_DEFAULT_CB_A are not built in this "
              "system");
}

// Does not use the fixture, because the convolution's own creator is under test. Creation has to
// fail first, which shows that nothing registers it implicitly, and succeed after the explicit
// call.
TEST(FallbackConvolutionCreator, RegisteredExplicitly) {
    dnn_test::ScopedCreator restore(OprKind::Convolution, nullptr);
    dnn_test::CpuEnv env;
    EXPECT_NE(check_error([&] { env.handle()->create_operator<Convolution>(); }),
              dnn_test::kNoError);
    register_convolution_creator();
    // Declared after env and therefore destroyed before it, while the handle the operator refers
    // to is still alive.
    std::unique_ptr<Convolution> opr = env.handle()->create_operator<Convolution>();
    EXPECT_NE(dynamic_cast<ConvolutionImpl*>(opr.get()), nullptr);
    EXPECT_FALSE(opr->is_thread_safe());
    EXPECT_EQ(opr->handle(), env.handle());
}

}  // namespace
