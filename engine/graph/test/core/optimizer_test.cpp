// The optimizer framework on graphs of the test kit: replacement rules of
// the rewriter (loops, double replacement, chains), the checks of a run and
// their texts, attributes that new operators inherit, the verbose log, the
// pass lists, and rewritten graphs computing the same values as before.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graph/graph_opr_functions.h"
#include "graph/optimizer.h"
#include "graph/var_handle.h"
#include "platform/log_capture.h"
#include "support/exec_util.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using elemwise_mode::ADD;
using elemwise_mode::MUL;
using elemwise_mode::SUB;
using gopt::GraphOptimizer;
using gopt::OptState;
using gopt::SubGraph;

// Installed as the shallow_copy hook, through which changed inputs reach existing operators. inp
// holds the inputs of the copy, while mode or dtype come from opr. Other operator types throw, so
// a test that needs them copied has to install a hook of its own.
OperatorNodeBase* copy_test_opr(OperatorNodeBase& opr, const VarNodeArray& inp,
                                const OprPlacementConfig& config) {
    if (opr.same_type<TestElemwise>())
        return TestElemwise::make(inp, opr.cast_final_safe<TestElemwise>().mode(), config)
                ->owner_opr();
    if (opr.same_type<TestTypeCvt>())
        return TestTypeCvt::make(inp[0], opr.output(0)->dtype(), config)->owner_opr();
    engine_throw("test kit can not copy %s", opr.cname());
}

using VisitFn = std::function<void(OptState&, SubGraph::Rewriter&, OperatorNodeBase*)>;

// Visits every operator with fn, then swaps the endpoints.
class VisitPass final : public gopt::GraphPass {
public:
    // The name is kept as a bare pointer and must outlive the pass; the tests pass string
    // literals.
    VisitPass(const char* name, VisitFn fn) : m_name(name), m_fn(std::move(fn)) {}
    const char* name() const override { return m_name; }
    void apply(OptState& opt) const override {
        // One rewriter serves the whole visit, so a replacement recorded at one operator is seen
        // when its readers are visited. apply_inplace() comes last because it moves the endpoints
        // to whatever the collected entries say.
        auto rw = opt.graph().make_rewriter();
        opt.graph().iter([&](OperatorNodeBase* opr) { m_fn(opt, rw, opr); });
        rw.apply_inplace();
    }

private:
    const char* m_name;
    VisitFn m_fn;
};

std::unique_ptr<gopt::GraphPass> visit_pass(const char* name, VisitFn fn) {
    return std::make_unique<VisitPass>(name, std::move(fn));
}

bool is_add(OperatorNodeBase* opr) {
    return opr->same_type<TestElemwise>() && opr->cast_final_safe<TestElemwise>().mode() == ADD;
}

// a + b becomes b + a: the same values from a new operator.
VisitFn swap_add_operands() {
    // Operators other than ADD still go through rewrite_opr(), which copies those whose inputs
    // changed. Without that call the readers of a swapped sum would keep the old one, and the
    // endpoint would never change.
    return [](OptState&, SubGraph::Rewriter& rw, OperatorNodeBase* opr) {
        if (!is_add(opr)) {
            rw.rewrite_opr(opr);
            return;
        }
        // Inputs are looked up through the rewriter because they may have been replaced already.
        // Taking opr->input(0) directly would tie the new sum to old vars.
        VarNode* a = rw.get_var(opr->input(0)).second;
        VarNode* b = rw.get_var(opr->input(1)).second;
        rw.replace_var(opr->output(0), TestElemwise::make({b, a}, ADD), "swap add operands");
    };
}

class OptimizerTest : public GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        // Starts from the table in force, so the other functions stay as they were and just the
        // copy hook changes.
        GraphOprFunctions f = graph_opr_functions();
        f.shallow_copy = &copy_test_opr;
        register_graph_opr_functions(f);
        // A fixed seed gives the same six values for x and the same six for y in every run, so a
        // failure can be repeated.
        std::mt19937 rng(20241);
        std::uniform_real_distribution<float> dist(-4.f, 4.f);
        for (auto* h : {&x_host, &y_host}) {
            std::vector<float> v(6);
            for (float& e : v)
                e = dist(rng);
            *h = std::make_shared<HostTensor>(make_host({2, 3}, v));
        }
        x = TestInput::make(*graph, x_host);
        y = TestInput::make(*graph, y_host);
        // q = (x + y) * x - y. A change at s has to travel through p to reach the endpoint q,
        // while x and y each have two readers.
        s = TestElemwise::make({x, y}, ADD);
        p = TestElemwise::make({s, x}, MUL);
        q = TestElemwise::make({p, y}, SUB);
    }

    // Compiles and runs the graph anew for var. The values are read after wait(), once the run has
    // filled the collector.
    std::vector<float> run(VarNode* var) {
        auto out = std::make_shared<Collected>();
        auto exec = graph->compile({{var, collect_into(out)}});
        exec->execute().wait();
        return values_of(out);
    }

    std::shared_ptr<HostTensor> x_host, y_host;
    VarNode *x, *y, *s, *p, *q;
};

TEST_F(OptimizerTest, RewrittenGraphComputesTheSameValues) {
    std::vector<float> before = run(q);
    // Taken before the pass runs, so that the comparison is between the original graph and the
    // rewritten one.
    VarNodeArray vars{q};
    GraphOptimizer opt;
    opt.add_pass(visit_pass("swap_add", swap_add_operands()));
    opt.apply_inplace(vars);

    ASSERT_NE(vars[0], q);
    // the consumers of the replaced sum were copied onto it
    OperatorNodeBase* new_sub = vars[0]->owner_opr();
    // Walks down through input 0 of each operator: the new SUB reads the new MUL, which reads the
    // new ADD. Had a copy kept its old input, the walk would end at p or s, and the operand checks
    // below would fail.
    OperatorNodeBase* new_mul = new_sub->input(0)->owner_opr();
    OperatorNodeBase* new_add = new_mul->input(0)->owner_opr();
    // y was not replaced, so the copy reads the very same var and not a duplicate.
    EXPECT_EQ(new_sub->input(1), y);
    EXPECT_TRUE(is_add(new_add));
    EXPECT_EQ(new_add->input(0), y);
    EXPECT_EQ(new_add->input(1), x);
    // new operators stand for the operator visited when they were made
    EXPECT_EQ(new_add->node_prop().src_opr(), s->owner_opr());
    EXPECT_EQ(new_sub->node_prop().src_opr(), q->owner_opr());
    // the old operators stay in the graph
    EXPECT_EQ(q->owner_opr()->input(0), p);

    std::vector<float> after = run(vars[0]);
    ASSERT_EQ(before.size(), 6u);
    // Exact equality is justified here: x + y and y + x round to the same float, and the later
    // steps then work on identical inputs.
    EXPECT_EQ(before, after);
    for (size_t i = 0; i < 6; ++i) {
        float xv = x_host->ptr<float>()[i], yv = y_host->ptr<float>()[i];
        // This recomputes the formula outside the graph, where intermediate rounding may differ,
        // so a few units in the last place are tolerated.
        EXPECT_FLOAT_EQ(after[i], (xv + yv) * xv - yv);
    }
}

TEST_F(OptimizerTest, NoPassesLeavesVarsAndGraphAlone) {
    // Comparing the operator count catches copies that would be added to the graph without showing
    // up in vars.
    size_t nr = graph->nr_oprs();
    VarNodeArray vars{q, p};
    GraphOptimizer().apply_inplace(vars);
    EXPECT_EQ(vars[0], q);
    EXPECT_EQ(vars[1], p);
    EXPECT_EQ(graph->nr_oprs(), nr);
}

TEST_F(OptimizerTest, RewriterReplacementRules) {
    // c and d have the shape and dtype of s, so a case can fail only on the rules for replacement
    // entries and not on a mismatch of the vars.
    VarNode* c = TestElemwise::make({x, x}, ADD);
    VarNode* d = TestElemwise::make({y, y}, ADD);
    struct Case {
        const char* name;
        std::function<void(SubGraph::Rewriter&)> fn;
        std::string want;  // "" for no error
    };
    std::vector<Case> cases = {
            {"self", [&](SubGraph::Rewriter& rw) { rw.replace_var(s, s); }, ""},
            {"twice",
             [&](SubGraph::Rewriter& rw) {
                 // s already maps to c when d is offered. The entry is explicit and its target
                 // differs, so neither half of the asserted condition holds.
                 rw.replace_var(s, c);
                 rw.replace_var(s, d);
             },
             "can not replace a var twice"},
            {"same twice",
             [&](SubGraph::Rewriter& rw) {
                 // The second call repeats the existing target, which satisfies old_rep.second ==
                 // dst, so it is accepted without effect.
                 rw.replace_var(s, c);
                 rw.replace_var(s, c);
             },
             ""},
            {"back",
             [&](SubGraph::Rewriter& rw) {
                 // With s => c recorded, the destination s of the second call resolves to c, which
                 // is its own source. Accepting it would leave a loop that lookups could not get
                 // out of.
                 rw.replace_var(s, c);
                 rw.replace_var(c, s);
             },
             ssprintf("dst %s maps back to src %s in SubGraph::Rewriter::replace_var", s->cname(),
                      c->cname())},
            {"back through chain",
             [&](SubGraph::Rewriter& rw) {
                 // The same loop over two hops: s => c => d is in place, so s resolves to d, the
                 // source of the third call. Looking at the direct entry of s alone would find c
                 // and miss the loop.
                 rw.replace_var(s, c);
                 rw.replace_var(c, d);
                 rw.replace_var(d, s);
             },
             ssprintf("dst %s maps back to src %s in SubGraph::Rewriter::replace_var", s->cname(),
                      d->cname())},
    };
    for (auto& cs : cases) {
        // A new rewriter for each case, since entries left by an earlier one would change what
        // counts as a second replacement.
        SubGraph sg({q});
        auto rw = sg.make_rewriter();
        // The loop errors are plain messages and are compared whole. The double replacement is an
        // assertion, so its condition and its message are checked instead; the "dst " prefix tells
        // the two apart.
        std::string err = graph_error_of([&] { cs.fn(rw); });
        if (cs.want.empty())
            EXPECT_EQ(err, "<no error>") << cs.name;
        else if (cs.want.rfind("dst ", 0) == 0)
            EXPECT_EQ(err, cs.want) << cs.name;
        else
            EXPECT_TRUE(is_assertion_of(err, "old_rep.first || old_rep.second == dst", cs.want))
                    << cs.name;
    }
}

TEST_F(OptimizerTest, ChainsResolveToTheLastVar) {
    VarNode* c = TestElemwise::make({x, x}, ADD);
    VarNode* d = TestElemwise::make({y, y}, ADD);
    SubGraph sg({q});
    auto rw = sg.make_rewriter();
    // Recorded in this order, the entry of s points at c, which is replaced afterwards. The lookup
    // has to follow s => c => d and not stop at the first hop.
    rw.replace_var(s, c);
    rw.replace_var(c, d);
    auto first = rw.get_var(s);
    EXPECT_EQ(first.second, d);
    // The first member is false for a var that was replaced explicitly. For x, which has no entry,
    // it is true and the var itself comes back.
    EXPECT_FALSE(first.first);
    // after compression the direct entry gives the same answer
    EXPECT_EQ(rw.get_var(s).second, d);
    EXPECT_EQ(rw.get_var(c).second, d);
    auto none = rw.get_var(x);
    EXPECT_TRUE(none.first);
    EXPECT_EQ(none.second, x);
}

TEST_F(OptimizerTest, PassMayOverrideAnAutomaticReplacement) {
    // p is copied automatically once s changed; the pass then replaces p
    // itself, which the automatic entry must not block
    VarNode* other = TestElemwise::make({x, y}, MUL);
    VarNodeArray vars{q};
    GraphOptimizer opt;
    opt.add_pass(visit_pass("override", [&](OptState&, SubGraph::Rewriter& rw,
                                            OperatorNodeBase* opr) {
        // s is replaced explicitly, which gives p a changed input and so forces its copy when the
        // visit reaches it.
        if (opr == s->owner_opr()) {
            rw.replace_var(s, TestElemwise::make({y, x}, ADD));
            return;
        }
        // The copy has to be recorded before the explicit replacement. In the opposite order
        // rewrite_opr() would meet an explicit entry and assert that the output is already
        // replaced.
        rw.rewrite_opr(opr);
        if (opr == p->owner_opr()) {
            // An automatic entry still reports true here, which marks it as one that may be
            // overridden.
            EXPECT_TRUE(rw.get_var(p).first);
            rw.replace_var(p, other);
        }
    }));
    opt.apply_inplace(vars);
    // q is visited after p, so its copy reads the overriding var and not the automatic copy of p.
    EXPECT_EQ(vars[0]->owner_opr()->input(0), other);
}

TEST_F(OptimizerTest, ReplaceChecksAndTheirTexts) {
    struct Case {
        const char* name;
        // A function and not a var, so that the replacement is made while s is being visited and
        // counts as an operator of that visit.
        std::function<VarNode*()> dst;
        uint8_t checks;
        std::string want_prefix;  // "" for no error
    };
    // s is a float var of shape {2, 3}. The conversion to Int32 keeps the shape, so it fails on
    // dtype alone and passes once that bit is cleared. The last case differs in both dtype and
    // shape, yet its text names just the shape, because the dtype bit is not set.
    std::vector<Case> cases = {
            {"dtype", [&] { return TestTypeCvt::make(s, dnn::dtype::Int32()); },
             OptState::CHECK_ALL, "{dtype} mismatch for replace_var: "},
            {"dtype cleared", [&] { return TestTypeCvt::make(s, dnn::dtype::Int32()); },
             OptState::CHECK_ALL & ~OptState::CHECK_DTYPE, ""},
            {"shape", [&] { return constant({3}); }, OptState::CHECK_SHAPE,
             "{shape} mismatch for replace_var: "},
            {"dtype and shape", [&] { return TestConst::make(*graph, make_host_int({1, 2, 3})); },
             OptState::CHECK_DTYPE | OptState::CHECK_SHAPE,
             "{dtype,shape} mismatch for replace_var: "},
            {"shape only checked", [&] { return TestConst::make(*graph, make_host_int({1})); },
             OptState::CHECK_SHAPE, "{shape} mismatch for replace_var: "},
    };
    for (auto& cs : cases) {
        VarNodeArray vars{q};
        GraphOptimizer opt;
        opt.add_pass(visit_pass("check", [&](OptState& st, SubGraph::Rewriter& rw,
                                             OperatorNodeBase* opr) {
            // The mask is a property of the optimization state, so it has to be set before
            // replace_var() is called in the same visit.
            st.set_var_replace_checks(cs.checks);
            if (opr == s->owner_opr())
                rw.replace_var(s, cs.dst());
        }));
        // Stays null unless the run throws. The operator has to be read from the exception itself,
        // because graph_error_of() hands back nothing but text.
        OperatorNodeBase* blamed = nullptr;
        std::string err = graph_error_of([&] {
            try {
                opt.apply_inplace(vars);
            } catch (const EngineError& e) {
                blamed = gopt::opr_of_error(e);
                // Rethrows the same exception, so graph_error_of() still sees the original error
                // after the operator was read from it.
                throw;
            }
        });
        if (cs.want_prefix.empty()) {
            EXPECT_EQ(err, "<no error>") << cs.name;
            continue;
        }
        // rfind with position 0 is a starts-with test. What follows the prefix is left open and is
        // printed on failure.
        EXPECT_EQ(err.rfind(cs.want_prefix, 0), 0u) << cs.name << ": " << err;
        EXPECT_EQ(blamed, s->owner_opr()) << cs.name;
        // a failed run writes nothing back
        EXPECT_EQ(vars[0], q) << cs.name;
    }
}

TEST_F(OptimizerTest, InferTypeCheck) {
    // a constant's value is inferable, an input's is not
    VarNode* c = constant({2, 3});
    // c and x agree in dtype and in shape {2, 3}, so replacing one by the other can differ only in
    // whether the value is inferable. That makes {infer-type} the sole item in the braces.
    VarNode* e = TestElemwise::make({c, x}, ADD);
    VarNodeArray vars{e};
    GraphOptimizer opt;
    opt.add_pass(visit_pass("infer", [&](OptState&, SubGraph::Rewriter& rw, OperatorNodeBase* opr) {
        if (opr == c->owner_opr())
            rw.replace_var(c, x);
        else
            rw.rewrite_opr(opr);
    }));
    std::string err = graph_error_of([&] { opt.apply_inplace(vars); });
    EXPECT_EQ(err.rfind("{infer-type} mismatch for replace_var: ", 0), 0u) << err;
}

TEST_F(OptimizerTest, NamedVarPassesItsNameOn) {
    // The pass replaces s explicitly and never q, so this checks that the name also travels with
    // an automatic copy.
    q->name("result");
    VarNodeArray vars{q};
    GraphOptimizer opt;
    opt.add_pass(visit_pass("swap_add", swap_add_operands()));
    opt.apply_inplace(vars);
    ASSERT_TRUE(vars[0]->has_name_set());
    EXPECT_EQ(vars[0]->name().val(), "result");
}

TEST_F(OptimizerTest, RewriteLevelIsOneDuringPassesAndRestoredAfterFailure) {
    // Starting from 2 keeps the two checks apart: 1 seen inside a pass must have been set by the
    // run, and 2 afterwards must have been restored by it.
    graph->options().rewrite_level = 2;
    // A value that no level in this test takes, so a pass that never ran can not be mistaken for
    // one that saw level 1.
    int seen = -5;
    VarNodeArray vars{q};
    GraphOptimizer opt;
    opt.add_pass(visit_pass("look", [&](OptState&, SubGraph::Rewriter&, OperatorNodeBase*) {
        seen = graph->options().rewrite_level;
    }));
    // Placed second, so the look pass has already stored the level when this one makes the run
    // fail.
    opt.add_pass<gopt::UnbuiltPass>("arith_fuse");
    EXPECT_GRAPH_ERROR(opt.apply_inplace(vars),
                       "optimization pass arith_fuse is not built in this system");
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(graph->options().rewrite_level, 2);
    EXPECT_EQ(vars[0], q);
    // the graph can run another optimization afterwards
    GraphOptimizer again;
    again.add_pass(visit_pass("swap_add", swap_add_operands()));
    again.apply_inplace(vars);
    EXPECT_NE(vars[0], q);
}

TEST_F(OptimizerTest, VerboseLogNamesEachPassAndReplacement) {
    VarNodeArray vars{q};
    GraphOptimizer opt;
    opt.verbosity(2);
    opt.add_pass(visit_pass("swap_add", swap_add_operands()));
    opt.add_pass(visit_pass("idle", [](OptState&, SubGraph::Rewriter&, OperatorNodeBase*) {}));
    // The level is lowered so that the lines are let through to the capture, and put back
    // afterwards because it is not tied to this test.
    int old = set_log_level(0);
    platform::log_capture_start();
    opt.apply_inplace(vars);
    auto lines = platform::log_capture_stop();
    set_log_level(old);
    std::string swap_line, idle_line, summary;
    for (auto& l : lines) {
        if (l.text.find("apply optimization pass swap_add:") != std::string::npos)
            swap_line = l.text;
        if (l.text.find("apply optimization pass idle:") != std::string::npos)
            idle_line = l.text;
        if (l.text.find("graph optimization: applied") != std::string::npos)
            summary = l.text;
    }
    // The walk from the new endpoint through two first inputs ends at the new ADD, the target of
    // the one explicit replacement. Entry 0 names the old and the new operator and then the
    // message given to replace_var().
    std::string want_swap = ssprintf("apply optimization pass swap_add:\n 0: %s => %s (swap add "
                                     "operands)",
                                     s->owner_opr()->cname(),
                                     vars[0]->owner_opr()->input(0)->owner_opr()->input(0)
                                             ->owner_opr()->cname());
    EXPECT_NE(swap_line.find(want_swap), std::string::npos) << swap_line;
    // copies are counted but not logged
    EXPECT_EQ(swap_line.find(" 1: "), std::string::npos) << swap_line;
    EXPECT_NE(idle_line.find("apply optimization pass idle: no var replacement logged"),
              std::string::npos)
            << idle_line;
    // Three replacements: s explicitly, p and q as copies. The idle pass adds none, so the total
    // is 3 although the log lists a single entry.
    EXPECT_NE(summary.find("graph optimization: applied 2 passes, total 3 var(s) replaced; time="),
              std::string::npos)
            << summary;
}

TEST_F(OptimizerTest, SubGraphEndpointChecks) {
    EXPECT_GRAPH_ASSERTION(SubGraph(VarNodeArray{}), "!endpoint_vars.empty()",
                           "endpoints can not be empty");
    auto other = ComputingGraph::make();
    // The same host tensor may feed inputs of two graphs. What the check objects to is the owner
    // graph of the var, not its data.
    VarNode* z = TestInput::make(*other, x_host);
    EXPECT_GRAPH_ASSERTION(SubGraph(VarNodeArray({q, z})), "m_comp_graph == i.node()->owner_graph()",
                           "endpoints belong to different computing graphs");
}

TEST_F(OptimizerTest, ReceiverCountsCountDeviceValueReaders) {
    // x is read by s, p and (through none) the endpoint; p by q only
    SubGraph sg({q, s});
    auto cnt = sg.count_var_receivers();
    EXPECT_EQ(cnt.at(x), 2u);
    // y is read by s and by q.
    EXPECT_EQ(cnt.at(y), 2u);
    EXPECT_EQ(cnt.at(s), 2u);  // p reads it and it is an endpoint
    EXPECT_EQ(cnt.at(p), 1u);
    // No operator reads q. Its count of 1 comes from being an endpoint, which keeps it from
    // looking unused.
    EXPECT_EQ(cnt.at(q), 1u);
}

// Keeps the order of the list and its repeated entries, both of which the expectations below
// depend on.
std::vector<std::string> names_of(const GraphOptimizer& opt) {
    std::vector<std::string> out;
    for (auto& p : opt.passes())
        out.push_back(p->name());
    return out;
}

TEST(GraphOptimizerLists, PassesForOptions) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(InferenceOptions&)> set;
        Names want;
    };
    // param_fuse closes a list as soon as some pass was added, and is left out when none was, as
    // with the free weights switch. The two f16 switches each add the same conversion, so it
    // appears twice. The residual switch brings the relu pass along ahead of its own.
    std::vector<Case> cases = {
            {"none", [](InferenceOptions&) {}, {}},
            {"preprocess", [](InferenceOptions& o) { o.fuse_input_preprocess = true; },
             {"fuse_pre_process_pass", "Fuse warp perspective dimshuffle pass", "param_fuse"}},
            {"both f16",
             [](InferenceOptions& o) { o.half_io_float_compute = o.half_io_half_compute = true; },
             {"convert_f32_to_f16", "convert_f32_to_f16", "param_fuse"}},
            {"activation", [](InferenceOptions& o) { o.merge_conv_bias_activation = true; },
             {"combine_conv_bias_and_relu", "param_fuse"}},
            {"residual", [](InferenceOptions& o) { o.merge_conv_bias_residual = true; },
             {"combine_conv_bias_and_relu", "combine_conv_bias_and_z", "param_fuse"}},
            {"free weights only", [](InferenceOptions& o) { o.free_weights_after_preprocess = true; },
             {}},
    };
    for (auto& cs : cases) {
        InferenceOptions o;
        cs.set(o);
        GraphOptimizer opt;
        // The second argument asks for the switches to be cleared once they have been turned into
        // passes, which keeps a later call from adding them again.
        opt.add_passes_for_options(o, true);
        EXPECT_EQ(names_of(opt), cs.want) << cs.name;
        EXPECT_FALSE(o.fuse_input_preprocess || o.half_io_float_compute ||
                     o.half_io_half_compute || o.merge_conv_bias_activation ||
                     o.merge_conv_bias_residual)
                << cs.name;
    }
    // With false the same switch survives, so the caller's record can be used again.
    InferenceOptions kept;
    kept.fuse_input_preprocess = true;
    GraphOptimizer().add_passes_for_options(kept, false);
    EXPECT_TRUE(kept.fuse_input_preprocess);
}

TEST(GraphOptimizerLists, LayoutTargetsFailAfterAddingTheirPasses) {
    for (int32_t target : {1, 2, 5, 6, 7}) {
        InferenceOptions o;
        o.layout_target = target;
        GraphOptimizer opt;
        // The optimizer is inspected after the throw. Passes added before it stay in the list,
        // which is what the size check relies on.
        EXPECT_EQ(graph_error_of([&] { opt.add_passes_for_options(o, true); }),
                  ssprintf("layout conversion %d is not built in this system", target));
        // Targets 1, 6 and 7 leave two passes behind, targets 2 and 5 leave one.
        size_t want = (target == 1 || target >= 6) ? 2 : 1;
        EXPECT_EQ(opt.passes().size(), want) << target;
        // The target keeps its value although clearing was requested, because the call did not
        // complete.
        EXPECT_EQ(o.layout_target, target);
    }
}

TEST(GraphOptimizerLists, DefaultPasses) {
    using Names = std::vector<std::string>;
    GraphOptimizer plain;
    plain.add_default_passes(true);
    EXPECT_EQ(names_of(plain),
              (Names{"remove_non_computing_opr", "delay_broadcast", "expand_fused_arith",
                     "normalize_arith_expr", "mul_distribute", "reorder_arith_chain", "arith_fuse",
                     "reorder_arith_chain", "final_arith_transform", "remove_redundant_typecvt",
                     "remove_redundant_copy", "combine_astype_and_reduce"}));
    GraphOptimizer keep;
    keep.add_default_passes(false);
    EXPECT_EQ(names_of(keep)[0], "cond_exec_const_predicate_folding");
    // The cast gives null for any other type, so the assertion pins the position in the list as
    // well as the type. The mode is not part of the name and needs the concrete class.
    auto* chain = dynamic_cast<const gopt::ReorderArithChainPass*>(keep.passes()[5].get());
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->mode(), 0);

    InferenceOptions o;
    o.fuse_input_preprocess = true;
    GraphOptimizer full;
    // Passing a record adds steps in three places: two at the front, param_redistribute with
    // param_fuse before mul_distribute, and a tail. In the tail, the three entries from
    // fuse_pre_process_pass on are the list that the preprocess switch gives on its own.
    full.add_default_passes(true, &o);
    EXPECT_EQ(names_of(full),
              (Names{"convert_batch_norm", "cond_exec_const_predicate_folding",
                     "remove_non_computing_opr", "delay_broadcast", "expand_fused_arith",
                     "normalize_arith_expr", "param_redistribute", "param_fuse", "mul_distribute",
                     "reorder_arith_chain", "arith_fuse", "reorder_arith_chain",
                     "final_arith_transform", "remove_redundant_typecvt", "remove_redundant_copy",
                     "combine_astype_and_reduce", "param_fuse", "fuse_pre_process_pass",
                     "Fuse warp perspective dimshuffle pass", "param_fuse", "param_merge",
                     "combine_deconv_and_typecvt", "remove_shape_hint"}));
    // the record is read, not cleared
    EXPECT_TRUE(o.fuse_input_preprocess);
    // Index 9 is the first of the two reorder passes in this list; the other one is at 11.
    auto* chain1 = dynamic_cast<const gopt::ReorderArithChainPass*>(full.passes()[9].get());
    ASSERT_TRUE(chain1);
    EXPECT_EQ(chain1->mode(), 1);
}

TEST_F(OptimizerTest, StandardListFailsAtItsFirstUnbuiltPass) {
    VarNodeArray vars{q};
    GraphOptimizer opt;
    opt.add_default_passes(false);
    // The list begins with cond_exec_const_predicate_folding, which therefore runs without an
    // error before delay_broadcast stops the run.
    EXPECT_GRAPH_ERROR(opt.apply_inplace(vars),
                       "optimization pass delay_broadcast is not built in this system");
}

TEST_F(OptimizerTest, CompileRunsTheRequestedPassesOnce) {
    // without the operator library the inference passes are not built
    graph->options().inference_opt.fuse_input_preprocess = true;
    EXPECT_GRAPH_ERROR(graph->compile({{q, {}}}),
                       "optimization pass fuse_pre_process_pass is not built in this system");
    // the switch was used up, so the next compile runs no pass
    EXPECT_FALSE(graph->options().inference_opt.fuse_input_preprocess);
    // run() compiles the same graph again. Six values, one for each element of shape {2, 3}, show
    // that it is still usable after the failure.
    EXPECT_EQ(run(q).size(), 6u);
}

TEST_F(OptimizerTest, InplaceArithExemptionNamesConstantElemwise) {
    OperatorNodeBase* folded = nullptr;
    // The operator is caught at the moment of insertion, so the test does not depend on which var
    // make() returns for two constant operands.
    auto h = graph->event().register_receiver<OprInsertedEvent>([&](const OprInsertedEvent& ev) {
        if (ev.opr->same_type<TestElemwise>())
            folded = ev.opr;
    });
    TestElemwise::make({constant({2, 3}), constant({2, 3}, 1)}, ADD);
    // Dropping the handle ends the registration, so an elemwise operator inserted later can not
    // overwrite folded.
    h = GraphEvents::Handle();
    ASSERT_TRUE(folded);
    EXPECT_TRUE(gopt::has_inplace_basic_arith_opt(*folded));
    // At level 0 the same operator no longer qualifies, so the answer depends on the graph's
    // options as well as on the operator.
    graph->options().rewrite_level = 0;
    EXPECT_FALSE(gopt::has_inplace_basic_arith_opt(*folded));
    // Back at level 1, the two refusals below are due to the operators themselves: s reads inputs
    // that are not constant, and x does not come from an elemwise operator at all.
    graph->options().rewrite_level = 1;
    EXPECT_FALSE(gopt::has_inplace_basic_arith_opt(*s->owner_opr()));
    EXPECT_FALSE(gopt::has_inplace_basic_arith_opt(*x->owner_opr()));
}

TEST_F(OptimizerTest, ScalarLikeAndCheckedDowncast) {
    // The integer 3 takes over the dtype and comp node of x, and so reads back as 3.f. Its value
    // can be had without running the graph.
    VarNode* k = gopt::scalar_like(x, 3);
    EXPECT_EQ(k->dtype(), dnn::dtype::Float32());
    EXPECT_EQ(k->comp_node(), x->comp_node());
    auto val = try_get_immutable_value(k);
    ASSERT_TRUE(val.valid());
    EXPECT_EQ(val.val().get_raw<float>(), 3.f);
    EXPECT_NO_THROW(s->owner_opr()->checked_downcast<TestElemwise>());
    // x comes from an input operator, so the exact type comparison fails. The message names the
    // actual type first and the requested one second.
    EXPECT_GRAPH_ASSERTION(x->owner_opr()->checked_downcast<TestElemwise>(),
                           "T::typeinfo() == dyn_typeinfo()",
                           ssprintf("can not convert type %s to %s",
                                    x->owner_opr()->dyn_typeinfo()->name,
                                    TestElemwise::typeinfo()->name));
}


TEST_F(OptimizerTest, RunChecksOfNewOperatorsAndTheirTexts) {
    // rules a pass breaks while it rewrites; each run fails with its text
    // and writes nothing back (every case makes operators of its own: a
    // de-duplicated one is not new)
    auto text = [](OperatorNodeBase* o) { return ssprintf("%s(%zu)", o->cname(), o->id()); };
    // Filled in by a case while its pass runs and read by the same case when its expected text is
    // built.
    OperatorNodeBase* made = nullptr;
    struct Case {
        const char* name;
        VisitFn fn;
        const char* expr;
        // A function because some of the texts contain the name and id of an operator that does
        // not exist until the run has made it.
        std::function<std::string()> extra;  // the message after the condition
    };
    std::vector<Case> cases = {
            {"output replaced before its copy",
             [&](OptState&, SubGraph::Rewriter& rw, OperatorNodeBase* opr) {
                 if (opr == s->owner_opr()) {
                     // Changing s gives p a changed input, so the later rewrite_opr() on p has
                     // something to copy.
                     rw.replace_var(s, TestElemwise::make({y, x}, ADD));
                 } else if (opr == p->owner_opr()) {
                     // An explicit entry for p is in place before the copy is attempted. The
                     // automatic entry may not overwrite it, while an explicit one may overwrite
                     // an automatic one.
                     rw.replace_var(p, TestElemwise::make({x, x}, MUL));
                     rw.rewrite_opr(opr);
                 }
             },
             "ins.second || ins.first->second.first", [] { return "opr output already replaced"; }},
            {"nested visit",
             [&](OptState& st, SubGraph::Rewriter&, OperatorNodeBase* opr) {
                 if (opr != s->owner_opr())
                     return;
                 // An operator made during a visit stays on the list of insertions until that
                 // visit is dealt with. Starting another iteration at this point finds the list
                 // not empty.
                 TestElemwise::make({y, y}, MUL);
                 st.graph().iter([](OperatorNodeBase*) {});
             },
             "state->m_oprs_inserted.empty()", [] { return ""; }},
            {"new operator of another source",
             [&](OptState&, SubGraph::Rewriter& rw, OperatorNodeBase* opr) {
                 if (opr != s->owner_opr())
                     return;
                 // Made while s is visited, so its source is s. Offered for p, whose source is p
                 // itself, it fails the comparison, and the text shows both sources.
                 VarNode* n = TestElemwise::make({y, x}, SUB);
                 made = n->owner_opr();
                 rw.replace_var(p, n);
             },
             "dst_rt == src_rt",
             [&] {
                 return "Please contact Engine group:\nsrc opr: " + text(p->owner_opr()) +
                        ", dst opr: " + text(made) + "\nsrc source_opr: " + text(p->owner_opr()) +
                        ", dst source_opr: " + text(s->owner_opr()) + "\n";
             }},
            {"new operator of another priority",
             [&](OptState&, SubGraph::Rewriter& rw, OperatorNodeBase* opr) {
                 if (opr != s->owner_opr())
                     return;
                 // The operands are in the opposite order to the SUB of the previous case, so this
                 // is a new operator and not a de-duplicated one. Its source s matches here, which
                 // leaves the priority as the one difference.
                 VarNode* n = TestElemwise::make({x, y}, SUB);
                 made = n->owner_opr();
                 // Set before replace_var(), as the attributes are compared for the replacement. s
                 // has priority 0, hence "src priority: 0, dst priority 7".
                 made->node_prop().priority(7);
                 rw.replace_var(s, n);
             },
             "src_attr.priority == dst_attr.priority",
             [&] {
                 return "Please contact Engine group:\nsrc opr: " + text(s->owner_opr()) +
                        ", dst opr: " + text(made) + "\nsrc priority: 0, dst priority 7\n";
             }},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        VarNodeArray vars{q};
        GraphOptimizer opt;
        opt.add_pass(visit_pass("rule", cs.fn));
        std::string err = graph_error_of([&] { opt.apply_inplace(vars); });
        EXPECT_TRUE(is_assertion_of(err, cs.expr)) << err;
        std::string extra = cs.extra();
        // The nested visit asserts without a message, so there is no extra text to look for in
        // that case.
        if (!extra.empty()) {
            EXPECT_NE(err.find("\nextra message: " + extra), std::string::npos) << err;
        }
        EXPECT_EQ(vars[0], q);
    }
    // an error names at most one operator
    EngineError e("x");
    // The first call fills the empty extra info of the error. The second finds it taken and
    // asserts, so the operator named first is the one that remains.
    gopt::attach_opr_to_error(s->owner_opr(), e);
    EXPECT_GRAPH_ASSERTION(gopt::attach_opr_to_error(p->owner_opr(), e),
                           "opr && !exc.extra_info()");
    EXPECT_EQ(gopt::opr_of_error(e), s->owner_opr());
}

TEST_F(OptimizerTest, VolatileVarsAndOperatorCopies) {
    // a volatile var may only become another volatile var of its own kind,
    // and a copy must keep which outputs are volatile
    auto volatile_of = [&](VarNode* in) {
        return TestCustom::make(*graph, {in}, 1, {}, static_cast<uint32_t>(VarNode::Flag::VOLATILE_CONTENT))->output(0);
    };
    VarNode* v = volatile_of(s);
    // Kept as one string because it has to match the asserted condition character by character.
    const char* kVolatileRule =
            "dst->contain_flag(VarNode::Flag::VOLATILE_CONTENT) && "
            "src->owner_opr()->dyn_typeinfo() == dst->owner_opr()->dyn_typeinfo()";
    struct Case {
        const char* name;
        std::function<void(SubGraph::Rewriter&)> fn;
        const char* expr;  // null: no error
    };
    // x carries no volatile flag, so the first half of the rule fails. The last case offers a
    // volatile var of the right type and fails later, on the message, which is not allowed for
    // volatile vars.
    std::vector<Case> cases = {
            {"by a plain var", [&](SubGraph::Rewriter& rw) { rw.replace_var(v, x); },
             kVolatileRule},
            {"by a volatile var of another kind",
             [&](SubGraph::Rewriter& rw) {
                 // The replacement is volatile and again made by TestCustom, so both halves of the
                 // rule hold and the run is expected to pass.
                 rw.replace_var(v, TestCustom::make(*graph, {x}, 1, {},
                                                    static_cast<uint32_t>(VarNode::Flag::VOLATILE_CONTENT))
                                           ->output(0));
             },
             nullptr},
            {"with a message",
             [&](SubGraph::Rewriter& rw) { rw.replace_var(v, volatile_of(x), "why"); }, "!msg"},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // v is not an input of q, so it has to be an endpoint itself for the pass to visit its
        // operator.
        VarNodeArray vars{q, v};
        GraphOptimizer opt;
        opt.add_pass(visit_pass("volatile", [&](OptState&, SubGraph::Rewriter& rw,
                                                OperatorNodeBase* opr) {
            if (opr == v->owner_opr())
                cs.fn(rw);
        }));
        std::string err = graph_error_of([&] { opt.apply_inplace(vars); });
        if (!cs.expr)
            EXPECT_EQ(err, "<no error>");
        else
            EXPECT_TRUE(is_assertion_of(err, cs.expr)) << err;
    }

    // the copy of a custom operator that turns volatile
    GraphOprFunctions f = graph_opr_functions();
    // Remembers the hook set by the fixture, to be put back at the end.
    auto prev = f.shallow_copy;
    // For custom operators this hook returns a copy whose output is volatile, whatever the
    // original was. Other types go to copy_test_opr, so the rest of the graph is still copied
    // faithfully.
    f.shallow_copy = [](OperatorNodeBase& opr, const VarNodeArray& inp,
                        const OprPlacementConfig& config) -> OperatorNodeBase* {
        if (opr.same_type<TestCustom>())
            return TestCustom::make(*opr.owner_graph(), inp, 1, {},
                                    static_cast<uint32_t>(VarNode::Flag::VOLATILE_CONTENT),
                                    config);
        return copy_test_opr(opr, inp, config);
    };
    register_graph_opr_functions(f);
    // Made without the volatile flag, so the copy from the hook above differs from it in exactly
    // the property under test. Its shape follows that of s.
    VarNode* plain = TestCustom::make(*graph, {s}, 1, [](TestCustom& o) {
                         o.owner_graph()->static_infer_manager().register_shape_infer(
                                 o.output(0), static_infer::ShapeInferDesc::make_identity(o.input(0)));
                     })->output(0);
    VarNodeArray vars{plain};
    GraphOptimizer opt;
    // Swapping the operands of s gives plain a changed input, and this is what makes the rewriter
    // call the copy hook.
    opt.add_pass(visit_pass("swap_add", swap_add_operands()));
    OperatorNodeBase* old = plain->owner_opr();
    std::string err = graph_error_of([&] { opt.apply_inplace(vars); });
    EXPECT_TRUE(is_assertion_of(err, "v0 == v1")) << err;
    // The expected text stops at "dst=", since the name of the rejected copy is not known to the
    // test.
    std::string head = ssprintf("\nextra message: bad opr copy: src=%s{%s} dst=", old->cname(),
                                old->dyn_typeinfo()->name);
    EXPECT_NE(err.find(head), std::string::npos) << err;
    // The registered table is not owned by this test, so the altered hook would otherwise stay in
    // force after it.
    f.shallow_copy = prev;
    register_graph_opr_functions(f);
}

}  // namespace
}  // namespace test
}  // namespace engine
