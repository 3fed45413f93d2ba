// Convolution-family graph operators in compiled graphs: values against
// torch, the algorithm chosen at workspace inference (workspace the larger
// of preprocessing and execution), one-time preprocessing of constant
// filters and its checks, the policy and dtype rules, ConvBias up to its
// unbuilt selection, and the classes whose make fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnn/algorithm.h"
#include "dnn/handle.h"
#include "engine/log.h"
#include "engine/operator_registration.h"
#include "graph/static_infer.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "platform/log_capture.h"
#include "support/conv_torch_cases.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using ConvParam = dnn::param::Convolution;

// Builds small graphs around one convolution node, runs them, and compares the output with stored
// torch results or the error text with the expected one. ConvGraph holds the graph, the host
// source and the compiled function; its run() compiles on first use, executes, waits, and only
// then reads the copied output. For filter preprocessing, RepackingConvTest replaces the
// registered convolution creator with one that wraps the real operator in RepackingConvolution.
// The wrapper's static counters record which path ran, so they are reset before each such test,
// and the creator is put back afterwards.
dnn::AlgorithmPolicy& policy_of(dnn::OperatorBase* opr) {
    auto* iface = dynamic_cast<dnn::MultiAlgoOpr<3>*>(opr);
    EXPECT_NE(iface, nullptr);
    return iface->execution_policy();
}


// How the filter enters the graph: as an ImmutableTensor, or as a SharedDeviceTensor made with its
// constant flag on or off. The preprocessing tests expect the first two to be prepared and the
// last to be left alone.
enum class Weight { IMMUTABLE, SHARED_CONST, SHARED_PLAIN };

// The callback made in compile() captures this, so the object must stay at its address once it has
// been compiled.
struct ConvGraph {
    std::shared_ptr<ComputingGraph> graph;
    std::shared_ptr<HostTensor> src_host;
    VarNode* src = nullptr;
    VarNode* filter = nullptr;
    VarNode* dst = nullptr;
    std::vector<float> got;
    dnn::TensorShape got_shape;
    size_t nr_callbacks = 0;
    // Null until compile() or the first run(), which leaves tests room to set graph options after
    // construction.
    std::unique_ptr<AsyncExecutable> func;

    ConvGraph(const ConvCase& c, bool preprocess, Weight weight = Weight::IMMUTABLE,
              GraphExecutionPolicy policy = {}, const char* node = "cpu:default") {
        register_graph_operators();
        graph = ComputingGraph::make();
        graph->options().weight_preprocess = preprocess;
        OprPlacementConfig on;
        on.comp_node(CompNode::load(node));
        dnn::TensorShape ss = src_shape(c), fs = filter_shape(c);
        // The arguments 1 here and 2 for the filter belong to the expected data: c.out matches
        // only the output computed from these two patterns.
        src_host = std::make_shared<HostTensor>(host_f32(ss, pattern(ss.total_nr_elems(), 1)));
        // The node reads through the shared host tensor, so run_taller can assign a new tensor to
        // *src_host and have the next run use it.
        src = HostToDeviceCopy::make(*graph, src_host, {}, on);
        HostTensor fh = host_f32(fs, pattern(fs.total_nr_elems(), 2));
        if (weight == Weight::IMMUTABLE) {
            filter = ImmutableTensor::make(*graph, fh, on);
        } else {
            auto dev = std::make_shared<DeviceTensor>(CompNode::load(node), fs);
            dev->copy_from_fixlayout(fh);
            dev->comp_node().sync();  // a worker's copy: fh goes at the end of scope
            filter = SharedDeviceTensor::make(*graph, dev, weight == Weight::SHARED_CONST, on);
        }
        dst = Convolution::make(src, filter, param_of(c), policy, on);
    }
    Convolution& node() { return dst->owner_opr()->cast_final_safe<Convolution>(); }
    void compile() {
        // the copy is read after the wait: a recording function replays it
        func = graph->compile({{dst, [this](DeviceTensor& t) {
                                    out_host.copy_from(t);
                                    ++nr_callbacks;
                                }}});
    }
    void run() {
        // The function is compiled once and reused, so later runs meet the filter that an earlier
        // run prepared.
        if (!func)
            compile();
        func->execute().wait();
        // Nothing has been delivered yet, so got keeps what the caller put there, such as the
        // -12345 filler, and the comparison with torch then fails.
        if (out_host.empty())
            return;
        got.assign(out_host.ptr<float>(),
                   out_host.ptr<float>() + out_host.shape().total_nr_elems());
        got_shape = out_host.shape();
    }
    // A member and not a local of run(), because a recorded copy writes to the same storage again
    // when it is replayed.
    HostTensor out_host;
    size_t workspace_bytes() {
        // The workspace is the last output of the node, and dimension 0 of its inferred shape is
        // the size in bytes.
        return graph->static_infer_manager().infer_shape(dst->owner_opr()->output().back())[0];
    }
};

std::string case_name(const ConvCase& c) {
    return "ic=" + std::to_string(c.ic) + " oc=" + std::to_string(c.oc) +
           " g=" + std::to_string(c.g) + " k=" + std::to_string(c.kh) + "x" +
           std::to_string(c.kw) + " s=" + std::to_string(c.sh) + " d=" + std::to_string(c.dh);
}

// The ASSERT macros return from this function only, so the calling test carries on after a
// mismatch. The size check comes first because the loop indexes g.got by the length of c.out.
void expect_torch(const ConvGraph& g, const ConvCase& c, const std::string& what) {
    ASSERT_EQ(g.got_shape.to_string(), c.oshape.to_string()) << what;
    ASSERT_EQ(g.got.size(), c.out.size()) << what;
    // Number of products added into one output element. With 4 input channels in 2 groups and a
    // 3x3 kernel it is 18, which allows an error of 1.8e-4 for expected values up to 1 and
    // proportionally more above that.
    double k = static_cast<double>(c.ic / c.g * c.kh * c.kw);
    for (size_t i = 0; i < c.out.size(); ++i)
        ASSERT_NEAR(g.got[i], c.out[i], 1e-5 * k * std::max(1.0, std::fabs(double(c.out[i]))))
                << what << " at " << i;
}

class ConvOprTest : public ::testing::Test {
protected:
    // Needed by the tests that build a ComputingGraph directly; ConvGraph also registers in its
    // constructor, so registration has to tolerate repeated calls.
    void SetUp() override { register_graph_operators(); }
};

TEST_F(ConvOprTest, ConstantWeightGraphsMatchTorchWithAndWithoutPreprocessing) {
    for (const ConvCase& c : kTorchCases) {
        // Variant 0 is the plain run, 1 turns the preprocessing option on, and 2 is plain again on
        // the multithreaded node.
        for (int variant = 0; variant < 3; ++variant) {
            bool preprocess = variant == 1;
            // the last on a node whose kernels run on four threads
            const char* cn = variant == 2 ? "multithread:default:4" : "cpu:default";
            std::string what = case_name(c) + (preprocess ? " preprocessed " : " ") + cn;
            ConvGraph g(c, preprocess, Weight::IMMUTABLE, {}, cn);
            for (int run = 0; run < 2; ++run) {
                g.got.assign(c.out.size(), -12345.f);
                g.run();
                expect_torch(g, c, what + " run " + std::to_string(run));
            }
            EXPECT_EQ(g.nr_callbacks, 2u);
            auto& node = g.node();
            EXPECT_TRUE(node.policy_accessed()) << what;
            if (!preprocess) {
                EXPECT_EQ(node.preprocessed_filter(), nullptr) << what;
            }
            // An upper bound, because this test leaves open whether the chosen algorithm prepares
            // anything. Two runs with a count of at most one still rule out preparing the filter
            // again on each run.
            EXPECT_LE(node.nr_preprocess_runs(), 1u) << what;
        }
    }
}

// The library's own convolution algorithms preprocess nothing in this
// system; this operator does: the real operator of the kind plus a copy of
// the filter as its preprocessed form (used by exec instead of the filter)
// and a second tensor sized by the source height, so that another source
// shape changes the preprocessed layouts. Installed as the kind's creator
// for one test.
class RepackingConvolution final : public dnn::Convolution, public dnn::MultiAlgoOpr<3> {
public:
    // Promised by get_preprocess_workspace_in_bytes and checked again in exec_preprocess, so a
    // workspace sized for execution alone would be noticed.
    static constexpr size_t kPreprocessWorkspace = 4096;
    // Atomic because a kernel may run on a worker thread of its comp node while the test thread
    // reads or resets these.
    struct Counts {
        std::atomic<int> preprocess{0}, exec_packed{0}, exec_plain{0};
        // nonzero: sources of another height preprocess nothing (as when
        // the heuristic picks another algorithm for them)
        std::atomic<size_t> only_height{0};
        // nonzero: the execution workspace the operator asks for
        std::atomic<size_t> exec_workspace{0};
        // Executions that were handed less workspace than exec_workspace demands; exec counts them
        // here and returns without computing.
        std::atomic<size_t> short_workspace_runs{0};
    };
    // One instance for the whole process: the operators are made by a creator deep inside the
    // graph, so a test has no other handle on them. The values survive from test to test unless
    // they are reset.
    static Counts& counts() {
        static Counts c;
        return c;
    }

    // Takes ownership of inner, which must be both a dnn::Convolution and a MultiAlgoOpr<3>.
    // m_algos is a second view of the object that m_inner owns and is initialised from it, so
    // m_inner has to stay declared before m_algos.
    RepackingConvolution(dnn::Handle* handle, std::unique_ptr<dnn::OperatorBase> inner)
            : dnn::Convolution(handle),
              m_inner(dynamic_cast<dnn::Convolution*>(inner.release())),
              m_algos(dynamic_cast<dnn::MultiAlgoOpr<3>*>(m_inner.get())) {}

    // The wrapper has no algorithms of its own. Names, descriptors and lists come from the inner
    // operator, so a choice made through the wrapper refers to a real library algorithm.
    const char* get_algorithm_set_name() const override {
        return m_algos->get_algorithm_set_name();
    }
    dnn::Algorithm* get_algorithm_from_desc(const dnn::AlgorithmId& desc) override {
        return m_algos->get_algorithm_from_desc(desc);
    }
    std::vector<dnn::Algorithm*> get_all_algorithms(const Layouts& layouts) override {
        return m_algos->get_all_algorithms(layouts);
    }
    dnn::Algorithm* get_algorithm_heuristic(const Layouts& layouts, size_t limit,
                                            dnn::AlgorithmAttribute positive,
                                            dnn::AlgorithmAttribute negative) override {
        // The choice depends on the convolution parameters, so the inner operator must have the
        // current ones before it is asked.
        sync();
        return m_algos->get_algorithm_heuristic(layouts, limit, positive, negative);
    }

    void exec(const dnn::TensorRef& src, const dnn::TensorRef& filter, const dnn::TensorRef& dst,
              const dnn::PreprocessedFilter* pf, const dnn::Workspace& ws) override {
        sync();
        // With exec_workspace at 0 this test cannot be true, so ordinary tests pass straight
        // through.
        if (ws.size < counts().exec_workspace) {
            ++counts().short_workspace_runs;
            return;
        }
        // Only the data pointer is redirected to the prepared copy. The layout may stay the
        // filter's own, because tensor 0 was deduced with the same shape and dtype and filled with
        // the same elements. The inner operator therefore sees an ordinary filter and gets null in
        // place of the preprocessed one, whose form it does not know.
        dnn::TensorRef f = filter;
        if (pf) {
            EXPECT_EQ(pf->tensors.size(), 2u);
            f.raw_ptr = pf->tensors.at(0).raw_ptr;
            ++counts().exec_packed;
        } else {
            ++counts().exec_plain;
        }
        m_inner->exec(src, f, dst, nullptr, ws);
    }
    void exec_preprocess(const dnn::TensorLayout&, const dnn::TensorRef& filter,
                         const dnn::TensorLayout&, dnn::PreprocessedFilter* pf,
                         const dnn::Workspace& ws) override {
        EXPECT_GE(ws.size, kPreprocessWorkspace);
        // Copies the elements as one contiguous run of floats, so the filter must be dense
        // Float32: a {3, 2, 3, 3} filter has 54 elements, or 216 bytes. Tensor 1 is left
        // unwritten, since only its layout matters to the tests.
        std::memcpy(pf->tensors.at(0).raw_ptr, filter.raw_ptr,
                    filter.layout.total_nr_elems() * sizeof(float));
        ++counts().preprocess;
    }
    size_t get_workspace_in_bytes(const dnn::TensorLayout& src, const dnn::TensorLayout& filter,
                                  const dnn::TensorLayout& dst,
                                  const dnn::PreprocessedFilter*) override {
        sync();
        // A nonzero value replaces the real requirement and lets a test demand sizes that no
        // device can provide; exec compares against the same counter.
        if (size_t forced = counts().exec_workspace)
            return forced;
        return m_inner->get_workspace_in_bytes(src, filter, dst, nullptr);
    }
    std::vector<dnn::TensorLayout> deduce_preprocessed_filter_layout(
            const dnn::TensorLayout& src, const dnn::TensorLayout& filter,
            const dnn::TensorLayout&) override {
        // An empty list says that there is nothing to prepare. With only_height at 7, a source of
        // height 7 gets the two layouts below and one of height 9 gets none.
        size_t only = counts().only_height;
        if (only && src[2] != only)
            return {};
        // The second layout makes preparation depend on the source: height 7 gives a tensor of 7
        // floats and height 9 one of 9, although the filter has not changed.
        return {dnn::TensorLayout(filter, filter.dtype),
                dnn::TensorLayout(dnn::TensorShape{src[2]}, dnn::dtype::Float32())};
    }
    size_t get_preprocess_workspace_in_bytes(const dnn::TensorLayout&, const dnn::TensorLayout&,
                                             const dnn::TensorLayout&) override {
        return kPreprocessWorkspace;
    }

private:
    // Parameters and policy are set on the wrapper, and the inner operator has its own copies.
    // They are carried over before each heuristic choice, workspace query and execution; without
    // this the inner operator would work with its defaults.
    void sync() {
        m_inner->param() = param();
        m_algos->execution_policy() = execution_policy();
    }
    std::unique_ptr<dnn::Convolution> m_inner;
    // Not owned: it points into the object held by m_inner.
    dnn::MultiAlgoOpr<3>* m_algos;
};

class RepackingConvTest : public ConvOprTest {
protected:
    void SetUp() override {
        ConvOprTest::SetUp();
        // The library's creators must be in place before the swap below, which saves the current
        // one and wraps it.
        register_dnn_operators();
        // The counters are static, so values left by an earlier test, such as a forced workspace
        // size, would otherwise leak into this one.
        auto& c = RepackingConvolution::counts();
        c.preprocess = c.exec_packed = c.exec_plain = 0;
        c.only_height = 0;
        c.exec_workspace = c.short_workspace_runs = 0;
        // Registering null is a way to fetch the current creator, which the call returns. The
        // wrapper needs that creator before it can be built, hence two registrations; between them
        // the kind has no creator.
        m_prev = dnn::register_creator(dnn::OprKind::Convolution, nullptr);
        // A local copy for the lambda to capture, so the installed creator owns its callable and
        // does not refer to the fixture.
        dnn::OperatorCreator inner = m_prev;
        dnn::register_creator(dnn::OprKind::Convolution,
                              [inner](dnn::Handle* h) -> std::unique_ptr<dnn::OperatorBase> {
                                  return std::make_unique<RepackingConvolution>(h, inner(h));
                              });
    }
    // Without this, convolutions created by later tests in the same process would still be
    // wrapped, and the wrapper would be wrapped once more by the next SetUp.
    void TearDown() override { dnn::register_creator(dnn::OprKind::Convolution, m_prev); }
    RepackingConvolution::Counts& counts() { return RepackingConvolution::counts(); }

    dnn::OperatorCreator m_prev;
};

const ConvCase& packing_case() {
    return kTorchCases[0];
}

// Runs g once more on a source two rows taller than c's.
std::string run_taller(ConvGraph& g, const ConvCase& c) {
    // The compiled function is the one already used, so the node has to infer and choose again for
    // a layout other than the one it prepared for.
    dnn::TensorShape taller = src_shape(c, 2);
    *g.src_host = host_f32(taller, pattern(taller.total_nr_elems(), 1));
    return error_of([&] { g.run(); });
}

// The node refused the filter it prepared for another layout.
bool is_layout_changed(const std::string& err) {
    return is_assertion(err, "new_layout[i].eq_layout( m_preprocessed_filter->tensors[i].layout)",
                        "weight preprocess layout changed, please keep input shape unchanged when "
                        "weight preprocess is enabled");
}

TEST_F(RepackingConvTest, PreprocessingRunsOnceAndReleasesAFilterOnlyThisNodeReads) {
    ConvGraph g(packing_case(), true);
    for (int i = 0; i < 3; ++i) {
        g.got.clear();
        g.run();
        expect_torch(g, packing_case(), "run " + std::to_string(i));
    }
    auto& node = g.node();
    ASSERT_NE(node.preprocessed_filter(), nullptr);
    // One preparation serves all three executions, and each of them takes the packed path.
    EXPECT_EQ(node.nr_preprocess_runs(), 1u);
    EXPECT_EQ(counts().preprocess.load(), 1);
    EXPECT_EQ(counts().exec_packed.load(), 3);
    EXPECT_EQ(counts().exec_plain.load(), 0);
    EXPECT_EQ(node.preprocessed_filter()->algorithm, nullptr);
    // Once the node has its own prepared copy, its only reader no longer needs the original, and
    // the flag marks that memory as releasable.
    EXPECT_TRUE(g.filter->contain_flag(VarNode::Flag::MEMORY_NO_NEED));
}

TEST_F(RepackingConvTest, PreprocessingAppliesOnlyToConstantFilters) {
    struct Case {
        bool option;
        Weight weight;
        bool preprocessed;
    };
    // Preparation needs both conditions: the option switched on and a filter known to be constant.
    // Each of the two negative rows breaks exactly one of them.
    const Case cases[] = {
            {false, Weight::IMMUTABLE, false},
            {true, Weight::IMMUTABLE, true},
            {true, Weight::SHARED_CONST, true},
            {true, Weight::SHARED_PLAIN, false},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.option) + " weight " + std::to_string(int(c.weight));
        // Each row expects exact counts, so the totals of the previous row must be cleared first.
        counts().preprocess = counts().exec_plain = counts().exec_packed = 0;
        ConvGraph g(packing_case(), c.option, c.weight);
        g.run();
        g.run();
        expect_torch(g, packing_case(), what);
        EXPECT_EQ(g.node().preprocessed_filter() != nullptr, c.preprocessed) << what;
        EXPECT_EQ(counts().preprocess.load(), c.preprocessed ? 1 : 0) << what;
        // the option off or a filter that may change: exec sees no
        // preprocessed filter
        EXPECT_EQ(counts().exec_plain.load(), c.preprocessed ? 0 : 2) << what;
        EXPECT_EQ(g.filter->contain_flag(VarNode::Flag::MEMORY_NO_NEED), c.preprocessed) << what;
    }
}

TEST_F(RepackingConvTest, AFilterThatAnotherNodeReadsKeepsItsMemory) {
    const ConvCase& c = packing_case();
    ConvGraph g(c, true);
    ConvParam other = param_of(c);
    // Different padding makes the second convolution a node of its own. With equal parameters make
    // would hand back the existing node, and the filter would still have a single reader.
    other.pad_h = other.pad_w = 0;
    VarNode* second = Convolution::make(g.src, g.filter, other);
    auto func = g.graph->compile({{g.dst, [](DeviceTensor&) {}}, {second, [](DeviceTensor&) {}}});
    func->execute().wait();
    EXPECT_EQ(g.node().nr_preprocess_runs(), 1u);
    // Each node prepares a copy for itself, hence two in total but one for g.node(). The original
    // keeps its memory, since neither node is the sole reader.
    EXPECT_EQ(counts().preprocess.load(), 2);
    EXPECT_FALSE(g.filter->contain_flag(VarNode::Flag::MEMORY_NO_NEED));
}

TEST_F(RepackingConvTest, WorkspaceIsTheLargerOfPreprocessingAndExecution) {
    const ConvCase& c = kTorchCases[3];  // 16 -> 24 channels, 3x3
    for (bool preprocess : {false, true}) {
        ConvGraph g(c, preprocess);
        g.run();
        size_t ws = g.workspace_bytes();
        auto* opr = g.node().kernel_opr();
        dnn::TensorLayout src(src_shape(c), dnn::dtype::Float32()),
                flt(filter_shape(c), dnn::dtype::Float32()), dst(c.oshape, dnn::dtype::Float32());
        // kernel_opr() is the wrapper, which forwards this query to the inner operator, so exec is
        // the real execution requirement.
        size_t exec = opr->get_workspace_in_bytes(src, flt, dst, nullptr);
        // The maximum is expected with the option off as well. An execution need of 1000 bytes
        // would give 4096, and one of 10000 would give 10000.
        EXPECT_EQ(ws, std::max(exec, RepackingConvolution::kPreprocessWorkspace)) << preprocess;
        expect_torch(g, c, "workspace case");
    }
}

TEST_F(RepackingConvTest, ChangedInputShapeAfterPreprocessingFails) {
    const ConvCase& c = packing_case();
    ConvGraph g(c, true);
    g.run();
    ASSERT_EQ(g.node().nr_preprocess_runs(), 1u);
    std::string err = run_taller(g, c);
    EXPECT_TRUE(is_layout_changed(err))
            << err;
    // Still one: the changed layout is refused before anything is prepared for the taller source.
    EXPECT_EQ(counts().preprocess.load(), 1);
}

// A workspace the device cannot hold fails as an error; exec never runs
// with less than it asked for.
TEST_F(RepackingConvTest, HugeWorkspaceFailsCleanly) {
    std::vector<size_t> sizes{(size_t(1) << 63) + 4096, SIZE_MAX - 63, SIZE_MAX};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // these reach the allocator, which the sanitizers' runtimes abort on
    sizes.push_back(size_t(1) << 62);
    sizes.push_back(size_t(1) << 63);
#endif
    for (size_t w : sizes) {
        for (bool preprocess : {false, true}) {
            // Must be set before the run, because the node asks for its workspace size while
            // shapes are inferred.
            counts().exec_workspace = w;
            ConvGraph g(packing_case(), preprocess);
            std::string err = error_of([&] { g.run(); }, 3);
            // Two errors are accepted because a size may fail at either of two points: when the
            // byte count overflows, or when the allocator refuses the request.
            EXPECT_TRUE(err == "failed to allocate memory" ||
                        err.find("Byte} overflows") != std::string::npos)
                    << w << ": " << err;
            // Taken together, three zero counters show that exec was not entered: it counts a
            // short workspace before returning and otherwise counts one of the two execution
            // paths.
            EXPECT_EQ(counts().short_workspace_runs.load(), 0u) << w;
            EXPECT_EQ(counts().exec_packed.load() + counts().exec_plain.load(), 0) << w;
        }
    }
}

// The filter was prepared for another algorithm or shape: exec must not
// get it when the new choice prepares nothing.
TEST_F(RepackingConvTest, PreparedFilterIsNotPassedOnWhenTheNewChoicePreparesNothing) {
    const ConvCase& c = packing_case();
    // The first run has this height and prepares as usual. The source two rows taller then gets an
    // empty list of layouts, which is the situation under test.
    counts().only_height = c.h;
    ConvGraph g(c, true);
    g.run();
    ASSERT_EQ(counts().preprocess.load(), 1);
    ASSERT_EQ(counts().exec_packed.load(), 1);
    std::string err = run_taller(g, c);
    EXPECT_TRUE(is_layout_changed(err))
            << err;
    // Both counts stay at their values from the first run: the old filter was not passed to exec,
    // and no new one was made.
    EXPECT_EQ(counts().exec_packed.load(), 1);
    EXPECT_EQ(counts().preprocess.load(), 1);
}

// A recording function takes the preprocessed filter into its execution
// dependencies; when a new source shape makes it run the nodes again, the
// node still knows what it prepared (the filter itself may be freed).
TEST_F(RepackingConvTest, RecordedFunctionKeepsThePreparedFilterForTheLayoutCheck) {
    const ConvCase& c = packing_case();
    for (Weight weight : {Weight::IMMUTABLE, Weight::SHARED_CONST}) {
        SCOPED_TRACE(int(weight));
        counts().preprocess = 0;
        ConvGraph g(c, true, weight, {}, "cpu0");
        // Options have to be set before the first g.run(), because that call compiles the
        // function.
        g.graph->options().comp_node_seq_record_level = 1;
        g.graph->options().var_sanity_check_first_run = false;
        for (int run = 0; run < 3; ++run) {  // plain, recording, replayed
            g.got.assign(c.out.size(), -12345.f);
            g.run();
            expect_torch(g, c, "run " + std::to_string(run));
        }
        // The node still reports its prepared filter after recording; the layout check provoked
        // below compares against it.
        ASSERT_NE(g.node().preprocessed_filter(), nullptr);
        std::string err = run_taller(g, c);
        EXPECT_TRUE(is_layout_changed(err))
                << int(weight) << ": " << err;
        EXPECT_EQ(counts().preprocess.load(), 1) << int(weight);
    }
}

// A recorded function outlives its graph: the prepared filter lives with it.
TEST_F(RepackingConvTest, PreparedFilterOutlivesAReleasedGraph) {
    const ConvCase& c = packing_case();
    ConvGraph g(c, true, Weight::SHARED_CONST, {}, "cpu0");
    g.graph->options().comp_node_seq_record_level = 2;
    g.graph->options().var_sanity_check_first_run = false;
    // Compiled by hand because run() would otherwise compile lazily from g.graph, which the next
    // line gives up.
    g.compile();
    // From here on the node pointers in g must not be followed. The checks below therefore use
    // only the copied output and the static counters, not g.node().
    release_unique_graph(g.graph);
    for (int run = 0; run < 3; ++run) {
        g.got.assign(c.out.size(), -12345.f);
        g.run();
        expect_torch(g, c, "run " + std::to_string(run));
    }
    // One preparation and no plain execution: all three runs after the release used the prepared
    // filter.
    EXPECT_EQ(counts().preprocess.load(), 1);
    EXPECT_EQ(counts().exec_plain.load(), 0);
}

TEST_F(ConvOprTest, LibraryAlgorithmsOfThisSystemPreprocessNothing) {
    ConvGraph g(kTorchCases[3], true);
    g.run();
    g.run();
    expect_torch(g, kTorchCases[3], "preprocess on");
    // The option is on and the filter is constant, so the missing preparation comes from the
    // algorithm itself. The filter accordingly keeps its memory, as exec still reads it.
    EXPECT_EQ(g.node().preprocessed_filter(), nullptr);
    EXPECT_EQ(g.node().nr_preprocess_runs(), 0u);
    EXPECT_FALSE(g.filter->contain_flag(VarNode::Flag::MEMORY_NO_NEED));
}

TEST_F(ConvOprTest, SelectionLogsOneLineWithTheChosenAlgorithm) {
    ConvGraph g(packing_case(), false);
    // The selection line only appears at this level. The former level is restored before any
    // expectation is checked.
    LogLevel old = set_log_level(LogLevel::DEBUG);
    platform::log_capture_start();
    // Two runs but one expected line: with unchanged layouts the second run must not select again.
    g.run();
    g.run();
    std::vector<platform::LogRecord> lines = platform::log_capture_stop();
    set_log_level(old);
    // Read after the runs, because the name is filled in by the selection itself.
    std::string algo = policy_of(g.node().kernel_opr()).algo.name;
    int found = 0;
    // rfind with position 0 tests for a prefix, so a record counts only if it starts with the
    // layouts text and also names the chosen algorithm.
    for (const auto& r : lines)
        found += r.text.rfind(": tensor layouts(", 0) == 0 &&
                 r.text.find("): algo=" + algo + " workspace=") != std::string::npos;
    EXPECT_EQ(found, 1) << algo;
}

TEST_F(ConvOprTest, PolicyRules) {
    const ConvCase& c = kTorchCases[0];
    struct Case {
        uint32_t strategy;
        const char* error;  // "" : an engine error of its own
    };
    using P = ExecutionPolicy;
    // The first two strategies name no way of choosing and get the same message. Those with
    // STRATEGY_PROFILE fail with a text that is not pinned down, and the heuristic ones, with a
    // null error, must run and match torch.
    const Case cases[] = {
            {0, "bad ExecutionPolicy strategy"},
            {P::STRATEGY_NO_NAIVE, "bad ExecutionPolicy strategy"},
            {P::STRATEGY_HEURISTIC | P::STRATEGY_PROFILE, ""},
            {P::STRATEGY_PROFILE, ""},
            {P::STRATEGY_HEURISTIC | P::STRATEGY_REPRODUCIBLE, nullptr},
            {P::STRATEGY_HEURISTIC | P::STRATEGY_NO_NAIVE, nullptr},
    };
    for (const Case& k : cases) {
        GraphExecutionPolicy policy;
        policy.strategy = k.strategy;
        ConvGraph g(c, false, Weight::IMMUTABLE, policy);
        std::string err = error_of([&] { g.run(); });
        // Null has to be handled first, since the next branch dereferences the pointer.
        if (!k.error) {
            EXPECT_EQ(err, "<no error>") << k.strategy;
            expect_torch(g, c, "strategy " + std::to_string(k.strategy));
        } else if (*k.error) {
            EXPECT_EQ(err, k.error) << k.strategy;
        } else {
            EXPECT_NE(err, "<no error>") << k.strategy;
        }
    }
    ConvGraph g(c, false);
    GraphExecutionPolicy limited;
    limited.workspace_limit = 1 << 20;
    // equal but for the policy: the same node
    OprPlacementConfig on;
    on.comp_node(CompNode::load("cpu:default"));
    // The policy is not part of a node's identity, so make returns the existing variable although
    // the limit differs. The config repeats the comp node of g so that nothing but the policy
    // differs.
    EXPECT_EQ(Convolution::make(g.src, g.filter, param_of(c), limited, on), g.dst);
    ConvParam other = param_of(c);
    other.pad_h = 2;
    EXPECT_NE(Convolution::make(g.src, g.filter, other, limited, on), g.dst);
    // Allowed here because no run has read the policy yet. The run that follows reads it, and from
    // then on setting it again is an error, even with a default policy.
    g.node().set_execution_policy(limited);
    g.run();
    EXPECT_EQ(error_of([&] { g.node().set_execution_policy({}); }),
              "attempt to modify ExecutionPolicy after it has been accessed");
}

TEST_F(ConvOprTest, DefaultNamesCarryTheNodeId) {
    auto graph = ComputingGraph::make();
    VarNode* src = ImmutableTensor::make(*graph, host_f32({1, 2, 5, 5}, {}));
    VarNode* flt = ImmutableTensor::make(*graph, host_f32({3, 2, 3, 3}, {}));
    for (auto [var, base] : {std::pair<VarNode*, const char*>{Convolution::make(src, flt), "conv"},
                             {ConvBias::make(src, flt), "conv_bias"}}) {
        OperatorNodeBase* opr = var->owner_opr();
        // For a node with id 7 the expected names are conv[7] and conv_bias[7].
        EXPECT_EQ(opr->name(), std::string(base) + "[" + std::to_string(opr->id()) + "]");
    }
}

TEST_F(ConvOprTest, OutputShapeFollowsTheDilatedWindow) {
    auto graph = ComputingGraph::make();
    auto make = [&](size_t k) {
        VarNode* src = ImmutableTensor::make(*graph, host_f32({1, 1, 7, 7}, {}));
        VarNode* flt = ImmutableTensor::make(*graph, host_f32({1, 1, k, k}, {}));
        ConvParam p;
        // A dilation of 2 spreads a kernel of 3 over 2 * (3 - 1) + 1 = 5 input cells, so a side of
        // 7 gives 7 - 5 + 1 = 3 outputs. A kernel of 5 covers 9 cells, more than the input has,
        // and make must fail.
        p.dilate_h = p.dilate_w = 2;
        return graph->static_infer_manager().infer_shape(Convolution::make(src, flt, p));
    };
    EXPECT_EQ(make(3).to_string(), dnn::TensorShape({1, 1, 3, 3}).to_string());
    std::string err = error_of([&] { make(5); }, 3);
    EXPECT_TRUE(is_assertion(err, "inp + 2 * pad >= flt")) << err;
}

TEST_F(ConvOprTest, OutputDtypeFollowsTheLibraryRule) {
    using namespace dnn::dtype;
    struct Case {
        dnn::DType src, filter, requested;
        dnn::DType want;  // invalid: make fails
    };
    // Without a request, quantized inputs give QuantizedS32 with the product of both scales, 0.5 *
    // 0.25 = 0.125. A requested QuantizedS8 keeps its own scale of 3. Float32 is accepted for the
    // quantized inputs but refused for plain Int8.
    const Case cases[] = {
            {Int8(), Int8(), {}, Int32()},
            {Int8(), Int8(), Int16(), Int16()},
            {Int8(), Int8(), Float32(), {}},
            {QuantizedS8(0.5f), QuantizedS8(0.25f), {}, QuantizedS32(0.125f)},
            {QuantizedS8(0.5f), QuantizedS8(0.25f), QuantizedS8(3.f), QuantizedS8(3.f)},
            {QuantizedS8(0.5f), QuantizedS8(0.25f), Float32(), Float32()},
            {Float32(), Float32(), {}, Float32()},
    };
    for (const Case& c : cases) {
        auto graph = ComputingGraph::make();
        VarNode* src = ImmutableTensor::make(
                *graph, HostTensor(CompNode::default_cpu(), {1, 2, 5, 5}, c.src));
        VarNode* flt = ImmutableTensor::make(
                *graph, HostTensor(CompNode::default_cpu(), {3, 2, 3, 3}, c.filter));
        OprPlacementConfig config;
        // Without a request the dtype is left unset in the config, so that make derives it from
        // the inputs.
        if (c.requested.valid())
            config.output_dtype(c.requested);
        // Convolution and ConvBias are put through the same table, as both must follow one rule.
        for (int kind = 0; kind < 2; ++kind) {
            VarNode* out = nullptr;
            std::string err = error_of(
                    [&] {
                        out = kind ? ConvBias::make(src, flt, {}, {}, config)
                                   : Convolution::make(src, flt, {}, {}, config);
                    },
                    3);
            std::string what = std::string(c.src.name()) + " -> " +
                               (c.requested.valid() ? c.requested.name() : "none");
            if (!c.want.valid()) {
                EXPECT_NE(err.find("unsupported Conv("), std::string::npos) << what << err;
                continue;
            }
            ASSERT_EQ(err, "<no error>") << what;
            EXPECT_EQ(out->dtype(), c.want) << what << " got " << out->dtype().name();
        }
    }
}

TEST_F(ConvOprTest, ConvBiasIsMadeButItsSelectionIsNotBuilt) {
    auto graph = ComputingGraph::make();
    VarNode* src = ImmutableTensor::make(*graph, host_f32({1, 2, 7, 7}, {}));
    VarNode* flt = ImmutableTensor::make(*graph, host_f32({3, 2, 3, 3}, {}));
    VarNode* bias = ImmutableTensor::make(*graph, host_f32({1, 3, 1, 1}, {}));
    // A shape that fits no output of this convolution, to show that z takes no part in shape
    // inference.
    VarNode* odd_z = ImmutableTensor::make(*graph, host_f32({2, 2}, {}));
    dnn::param::ConvBias p;
    p.dilate_h = p.dilate_w = 2;
    VarNode* two = ConvBias::make(src, flt, p);
    VarNode* four = ConvBias::make(src, flt, bias, odd_z, p);
    auto& mgr = graph->static_infer_manager();
    // bias and z never shape dst
    EXPECT_EQ(mgr.infer_shape(two).to_string(), dnn::TensorShape({1, 3, 3, 3}).to_string());
    EXPECT_EQ(mgr.infer_shape(four).to_string(), dnn::TensorShape({1, 3, 3, 3}).to_string());
    using P = ExecutionPolicy;
    for (uint32_t strategy : {uint32_t(P::STRATEGY_HEURISTIC),
                              uint32_t(P::STRATEGY_HEURISTIC | P::STRATEGY_REPRODUCIBLE),
                              uint32_t(P::STRATEGY_PROFILE), 0u}) {
        GraphExecutionPolicy policy;
        policy.strategy = strategy;
        dnn::param::ConvBias q = p;
        // Nodes equal but for the policy are one node, so without a different padding the later
        // rounds would get back the first node with its old policy. Adding 1 keeps strategy 0
        // apart from the padding of p.
        q.pad_h = strategy + 1;  // a node of its own
        VarNode* out = ConvBias::make(src, flt, bias, q, policy);
        std::string err = error_of([&] {
            graph->compile({{out, [](DeviceTensor&) {}}})->execute().wait();
        });
        // Strategy 0 is turned down as a policy with a known message; the others must fail too,
        // but their text is left open.
        if (strategy)
            EXPECT_NE(err, "<no error>") << strategy;
        else
            EXPECT_EQ(err, "bad ExecutionPolicy strategy");
    }
}

TEST_F(ConvOprTest, OtherConvolutionClassesFailInMake) {
    auto graph = ComputingGraph::make();
    auto f32 = [&](const dnn::TensorShape& s) { return ImmutableTensor::make(*graph, host_f32(s, {})); };
    VarNode* x = f32({1, 2, 5, 5});
    VarNode* w = f32({2, 2, 3, 3});
    // For a 3x3 kernel the offsets need two channels per kernel cell, 2 * 9 = 18, and the mask one
    // per cell, 9. Their 3x3 extent is the output size, 5 - 3 + 1.
    VarNode* off = f32({1, 18, 3, 3});
    VarNode* mask = f32({1, 9, 3, 3});
    VarNode* d = f32({1, 2, 3, 3});
    HostTensor ih(CompNode::default_cpu(), {3, 3}, dnn::dtype::Int32());
    VarNode* imask = ImmutableTensor::make(*graph, ih);
    dnn::param::Convolution cp;
    dnn::param::Convolution3D c3;
    dnn::param::LocalShare ls;
    dnn::param::MaskPropagate mp;
    dnn::param::BatchConvBias bp;
    OprPlacementConfig half_out;
    half_out.output_dtype(dnn::dtype::Float16());
    using conv_unbuilt_fn = std::function<void()>;
    const std::pair<const char*, conv_unbuilt_fn> makes[] = {
            {"conv_bwd_data", [&] { conv_unbuilt::conv_bwd_data(w, d, x, cp); }},
            {"conv_bwd_data without src", [&] { conv_unbuilt::conv_bwd_data(w, d, nullptr, cp); }},
            {"conv_bwd_filter", [&] { conv_unbuilt::conv_bwd_filter(x, d, w, cp); }},
            {"conv3d", [&] { conv_unbuilt::conv3d(x, w, c3); }},
            {"conv3d_bwd_data", [&] { conv_unbuilt::conv3d_bwd_data(w, d, nullptr, c3); }},
            {"conv3d_bwd_filter", [&] { conv_unbuilt::conv3d_bwd_filter(x, d, w, c3); }},
            {"mask_conv", [&] { conv_unbuilt::mask_conv(x, w, imask, cp); }},
            {"mask_propagate", [&] { conv_unbuilt::mask_propagate(x, mp); }},
            {"local_share", [&] { conv_unbuilt::local_share(x, w, ls); }},
            {"local_share_bwd_data", [&] { conv_unbuilt::local_share_bwd_data(w, d, x, ls); }},
            {"local_share_bwd_filter", [&] { conv_unbuilt::local_share_bwd_filter(x, d, w, ls); }},
            {"deformable_conv", [&] { conv_unbuilt::deformable_conv(x, w, off, mask, cp); }},
            {"deformable_conv_bwd_data",
             [&] { conv_unbuilt::deformable_conv_bwd_data(x, w, off, mask, d, cp); }},
            {"deformable_conv_bwd_filter",
             [&] { conv_unbuilt::deformable_conv_bwd_filter(x, w, off, mask, d, cp); }},
            {"batch_conv_bias", [&] { conv_unbuilt::batch_conv_bias(x, w, nullptr, nullptr, bp); }},
            // the output dtype is checked after the library operator is
            // made, which already fails
            {"local_share to Float16",
             [&] { conv_unbuilt::local_share(x, w, ls, {}, half_out); }},
            {"local_share_bwd_data to Float16",
             [&] { conv_unbuilt::local_share_bwd_data(w, d, x, ls, {}, half_out); }},
            {"deformable_conv to Float16",
             [&] { conv_unbuilt::deformable_conv(x, w, off, mask, cp, {}, half_out); }},
            {"deformable_conv_bwd_data to Float16",
             [&] { conv_unbuilt::deformable_conv_bwd_data(x, w, off, mask, d, cp, {}, half_out); }},
    };
    // Taken after all inputs exist, so the equal count after the loop proves that no failed make
    // left a node behind in the graph.
    size_t before = graph->nr_oprs();
    for (const auto& m : makes) {
        std::string err = error_of(m.second, 3);
        EXPECT_NE(err.find("not built"), std::string::npos) << m.first << ": " << err;
    }
    EXPECT_EQ(graph->nr_oprs(), before);
    HostTensor hh(CompNode::default_cpu(), {1, 18, 3, 3}, dnn::dtype::Float16());
    VarNode* half_off = ImmutableTensor::make(*graph, hh);
    // Here the dtype check answers before the class is reported as not built. The message lists
    // source, filter, offset and mask in that order, so the Float16 offset shows up third.
    EXPECT_EQ(error_of([&] { conv_unbuilt::deformable_conv(x, w, half_off, mask, cp); }),
              "input should be float32, got Float32, Float32, Float16, Float32");
}

}  // namespace
}  // namespace test
}  // namespace engine
