// Split, Concat and the parameter packs against numpy tables: part shapes
// and values, copy-free parts and packs, dtype promotion, outputs on other
// comp nodes, and the error texts.
#include <gtest/gtest.h>

#include "opr/split_concat.h"
#include "opr/utility.h"
#include "support/slicing_fixture.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Adds two input builders to the slicing fixture. Scalars serve as partition sizes, and integer
// inputs serve the dtype promotion tests.
class SplitConcatTest : public SlicingFixture {
protected:
    // A partition takes one scalar var for each size, not one var holding them all, so the list is
    // turned into separate vars.
    VarNodeArray scalars(const std::vector<int32_t>& v) {
        VarNodeArray r;
        for (int32_t i : v)
            r.push_back(scalar(i));
        return r;
    }
    // Makes an Int32 input that counts up from first, so {2,2} from 10 holds 10, 11, 12, 13. The
    // host tensor is added to hosts before the var is made from it.
    VarNode* int_input(const dnn::TensorShape& shape, int32_t first) {
        HostTensor t(CompNode::default_cpu(), shape, dnn::dtype::Int32());
        for (size_t i = 0; i < shape.total_nr_elems(); ++i)
            t.ptr<int32_t>()[i] = first + static_cast<int32_t>(i);
        hosts.push_back(std::make_shared<HostTensor>(t));
        return HostToDeviceCopy::make(*graph, hosts.back());
    }
};

TEST_F(SplitConcatTest, SplitMatchesNumpy) {
    for (const auto& c : slicing_tables::kSplit) {
        SCOPED_TRACE(c.axis);
        // Each row of the table starts with a new graph, so nodes of one row cannot be reused by
        // the next.
        graph = ComputingGraph::make();
        VarNode* x = input_vals({3, 4, 5}, slicing_tables::kSrc);
        VarNodeArray parts = Split::make(x, Split::Options::make_partition(c.axis, scalars(c.sizes)));
        ASSERT_EQ(c.sizes.size(), parts.size());
        VarNodeArray outs;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_TRUE(parts[i]->shape().eq_shape(shape_of(c.shapes[i])));
            // The run reads copies, which leaves the parts themselves free to be views of x.
            outs.push_back(Copy::make(parts[i]));
        }
        GraphRunner runner(*graph, outs);
        runner.run();
        // The parts are outputs of one Split, so the owner of the first part can answer for all of
        // them.
        auto& split = parts[0]->owner_opr()->cast_final_safe<Split>();
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(c.want[i], values_f32(GraphRunner::value(outs[i]))) << i;
            // Matching values alone would not show whether a part was copied, so memory forwarding
            // is checked for each part as well.
            EXPECT_TRUE(split.mem_fwd_success(i)) << i;
        }

        // constant input: every part is inferred before a run
        VarNode* k = const_vals({3, 4, 5}, slicing_tables::kSrc);
        VarNodeArray kp = Split::make(k, Split::Options::make_partition(c.axis, scalars(c.sizes)));
        for (size_t i = 0; i < kp.size(); ++i)
            EXPECT_EQ(c.want[i], value_of(graph->static_infer_manager().infer_value(kp[i]))) << i;
    }
}

TEST_F(SplitConcatTest, SplitPartsAreViewsAtTheirOffsets) {
    VarNode* x = input({6, 4});
    VarNodeArray parts = Split::make(x, Split::Options::make_partition(0, scalars({2, 4})));
    // Output names end in "o" and the index of the output, so the first part ends in "o0".
    EXPECT_EQ("o0", parts[0]->name().val().substr(parts[0]->name().val().size() - 2));
    GraphRunner runner(*graph, {Copy::make(parts[0]), Copy::make(parts[1])});
    runner.run();
    const uint8_t* base = x->dev_tensor().raw_ptr();
    EXPECT_EQ(base, parts[0]->dev_tensor().raw_ptr());
    // Part 1 begins after 2 rows of 4 elements, which is 8 floats or 32 bytes into the buffer of
    // x.
    EXPECT_EQ(base + 8 * sizeof(float), parts[1]->dev_tensor().raw_ptr());
}

TEST_F(SplitConcatTest, SplitSizesChangeBetweenRuns) {
    // sizes held by host inputs: each run computes the parts anew
    auto h0 = std::make_shared<HostTensor>(host_i32({2}));
    auto h1 = std::make_shared<HostTensor>(host_i32({4}));
    // The sizes come from host tensors instead of constants, so their values can change while the
    // compiled graph stays the same.
    VarNodeArray sizes{HostToDeviceCopy::make(*graph, h0), HostToDeviceCopy::make(*graph, h1)};
    VarNode* x = input({6, 4});
    VarNodeArray parts = Split::make(x, Split::Options::make_partition(0, sizes));
    graph->options().var_sanity_check_first_run = false;
    std::vector<std::vector<float>> seen(2);
    ComputingGraph::OutputSpec spec;
    // Each callback captures its index by value, as i has gone by the time the graph runs. It
    // captures seen by reference, so seen must outlive the executions.
    for (size_t i = 0; i < 2; ++i)
        spec.push_back({parts[i], [&seen, i](DeviceTensor& v) { seen[i] = value_of(v); }});
    auto exec = graph->compile(spec);
    // The first part grows from 2 rows to 5 and then shrinks to 1, so neither the shapes nor the
    // offsets of an earlier run may be kept.
    for (int32_t first : {2, 5, 1}) {
        h0->ptr<int32_t>()[0] = first;
        // The two sizes must add up to the 6 rows in each run, so the second is derived from the
        // first.
        h1->ptr<int32_t>()[0] = 6 - first;
        exec->execute().wait();
        std::vector<float> want0, want1;
        // For first = 5, elements 0 to 19 go to part 0 and 20 to 23 to part 1.
        for (int i = 0; i < 24; ++i)
            (i < first * 4 ? want0 : want1).push_back(float(i));
        EXPECT_EQ(want0, seen[0]) << first;
        EXPECT_EQ(want1, seen[1]) << first;
    }
}

TEST_F(SplitConcatTest, SplitByCallback) {
    VarNode* x = input({6, 4});
    std::vector<size_t> asked;
    // Records the length it is asked about and cuts it in two. Taking the second size as n - n / 2
    // keeps the sum right for odd lengths too: 5 gives 2 and 3.
    auto halves = [&asked](size_t n) {
        asked.push_back(n);
        return std::vector<size_t>{n / 2, n - n / 2};
    };
    VarNodeArray parts = Split::make(x, Split::Options::make_callback(-1, 2, halves));
    ASSERT_EQ(2u, parts.size());
    // Axis -1 is the last one, of length 4, so the callback returns {2,2} and both parts have
    // shape {6,2}.
    EXPECT_TRUE(parts[1]->shape().eq_shape({6, 2}));
    VarNode* out = Copy::make(parts[1]);
    GraphRunner runner(*graph, {out});
    runner.run();
    // This has to come before the second Split below, which uses the same callback and may add to
    // asked.
    EXPECT_EQ(std::vector<size_t>{4}, asked);  // once for every output
    std::vector<float> want;
    // The second half of each row is columns 2 and 3, so the expected values begin 2, 3, 6, 7.
    for (int r = 0; r < 6; ++r)
        for (int c = 2; c < 4; ++c)
            want.push_back(float(r * 4 + c));
    EXPECT_EQ(want, values_f32(GraphRunner::value(out)));

    // a callback split is never merged with another
    VarNodeArray again = Split::make(x, Split::Options::make_callback(-1, 2, halves));
    EXPECT_NE(parts[0], again[0]);
}

TEST_F(SplitConcatTest, SplitErrors) {
    VarNode* x = input({6, 4});
    struct Case {
        // The options are built with the table, and the error is expected from Split::make when
        // the row is tried.
        Split::Options opt;
        bool exact;  // the whole text, else an assertion's expression and message
        std::string expr, extra;
    };
    // Returns three sizes whatever it is asked. They add up to 6, the length of axis 0, so the
    // count of parts is what is wrong when two are wanted.
    auto three = [](size_t) { return std::vector<size_t>{1, 2, 3}; };
    // sums to 6 modulo 2^64
    auto wrapping = [](size_t) { return std::vector<size_t>{~size_t(0) - 1, 8}; };
    // Sizes that add up to the axis length can still be refused: {0,6} has an empty part, and
    // {-2,8} has a negative one. The wrapping callback returns 18446744073709551614 and 8, whose
    // sum comes out as 6 in 64 bits, so the sum has to be checked for overflow before it is
    // compared with the axis length.
    for (const Case& c : std::vector<Case>{
                 {Split::Options::make_partition(0, scalars({2, 3})), false, "size == ishp.shape[axis]",
                  "split size sums to 5, but shape at the axis is 6"},
                 {Split::Options::make_partition(0, scalars({0, 6})), false, "p",
                  "got zero partition size at part 0, tot_size=6"},
                 {Split::Options::make_partition(0, {int_const({1, 5})}), false, "val.shape().is_scalar()",
                  "shapes for Split must be scalars"},
                 {Split::Options::make_callback(0, 2, three), false, "partition.size() == m_opt.nr_part",
                  "nr_part=2 but split callback returned 3 parts"},
                 {Split::Options::make_callback(0, 2, wrapping), false, "size == ishp.shape[axis]",
                  "split size sums to more than 18446744073709551615, but shape at the axis is 6"},
                 // read as unsigned, -2 and 8 would sum to 6 as well
                 {Split::Options::make_partition(0, scalars({-2, 8})), true,
                  "negative partition size -2 at part 0", ""},
                 {Split::Options::make_partition(2, scalars({2, 2})), true,
                  "Split axis out of bound: input_ndim=2 axis=2", ""},
                 {Split::Options::make_partition(0, {}), false, "!m_opt.partition.empty()", ""},
                 {Split::Options::make_callback(0, 0, three), false, "m_opt.nr_part", ""},
                 {Split::Options::make_callback(0, 2, {}), false, "m_opt.callback", ""},
                 {[&] {
                      // Starts from complete callback options and then sets the method to 2, so
                      // that the check of the method is the one that fails.
                      auto opt = Split::Options::make_callback(0, 2, three);
                      opt.method = static_cast<Split::Options::Method>(2);
                      return opt;
                  }(),
                  false, "m_opt.method == Options::Method::CALLBACK", ""},
         }) {
        // All of these errors are raised while the node is being made, so no row needs a run.
        std::string err = error_of([&] { Split::make(x, c.opt); });
        if (c.exact)
            EXPECT_EQ(c.expr, err);
        else
            EXPECT_TRUE(is_assertion(err, c.expr, c.extra)) << err;
    }
}

TEST_F(SplitConcatTest, SplitOntoSeveralCompNodes) {
    CompNode cpu0 = CompNode::default_cpu(), cpu1 = CompNode::load("cpu1");
    VarNode* x = input({6, 4});
    OprPlacementConfig both;
    // Two comp nodes for two parts: the first goes to part 0 and the second to part 1.
    both.comp_node_arr({cpu0, cpu1});
    VarNodeArray parts = Split::make(x, Split::Options::make_partition(0, scalars({2, 4})), both);
    EXPECT_EQ(cpu0, parts[0]->comp_node());
    EXPECT_EQ(cpu1, parts[1]->comp_node());
    auto got = run_compiled({parts[0], parts[1]});
    auto& split = parts[0]->owner_opr()->cast_final_safe<Split>();
    // Part 0 is on the same comp node as x and can be a view of it.
    EXPECT_TRUE(split.mem_fwd_success(0));
    EXPECT_FALSE(split.mem_fwd_success(1));  // copied onto its own node
    std::vector<float> want0, want1;
    // Part 0 has 2 rows of 4, so the first 8 elements belong to it and the other 16 to part 1.
    for (int i = 0; i < 24; ++i)
        (i < 8 ? want0 : want1).push_back(float(i));
    EXPECT_EQ(want0, got[0]);
    EXPECT_EQ(want1, got[1]);

    VarNode* y = input({6, 4});
    auto three = Split::Options::make_partition(0, scalars({2, 2, 2}));
    // A list of comp nodes must have one entry for each output, and here two are given for three
    // parts.
    std::string err = error_of([&] { Split::make(y, three, both); });
    EXPECT_TRUE(is_assertion(err, "conf_node.size() == output().size()")) << err;
    // The message goes on with a generated node name after "split[", so the text is searched for
    // instead of compared whole.
    EXPECT_NE(std::string::npos,
              err.find("number of CompNodes specified in config should equal to number of "
                       "output, but got 2 configured CompNodes while there are 3 output "
                       "(node_name=split["))
            << err;
}

TEST_F(SplitConcatTest, UnreadPartOnAnotherNodeIsNotCopied) {
    // every part is a copy on cpu1; only the second is read, the first has
    // no memory to copy into
    VarNode* x = input({6, 4});
    VarNodeArray parts = Split::make(x, Split::Options::make_partition(0, scalars({2, 4})),
                                     OprPlacementConfig().comp_node(CompNode::load("cpu1")));
    // Only parts[1] is asked for, which leaves part 0 without a reader. The split still has to run
    // for the part that is read.
    auto got = run_compiled({parts[1]});
    std::vector<float> want;
    for (int i = 8; i < 24; ++i)
        want.push_back(float(i));
    EXPECT_EQ(want, got[0]);
}

TEST_F(SplitConcatTest, ConcatPromotesAndMatchesNumpy) {
    struct Case {
        dnn::TensorShape b;
        int32_t axis;
        dnn::TensorShape want_shape;
        // Refers to the table's vector instead of copying it, so a row must name a vector that
        // outlives the loop.
        const std::vector<float>& want;
    };
    // Axis -2 of a two-dim input is axis 0, so the first two rows share their expected values.
    // Along the last axis the lengths 3 and 2 add up to 5.
    for (const Case& c : {Case{{4, 3}, 0, {6, 3}, slicing_tables::kConcatAxis0},
                          Case{{4, 3}, -2, {6, 3}, slicing_tables::kConcatAxis0},
                          Case{{2, 2}, -1, {2, 5}, slicing_tables::kConcatAxisM1}}) {
        SCOPED_TRACE(c.axis);
        std::vector<float> av{0, 0.5, 1, 1.5, 2, 2.5};
        VarNode* a = input_vals({2, 3}, av);
        // Here b holds integers and a holds floats with halves. Were the result Int32, 0.5 and 1.5
        // would be lost, so the output must be Float32.
        VarNode* b = int_input(c.b, 10);
        VarNode* cat = Concat::make({a, b}, c.axis);
        EXPECT_EQ(dnn::dtype::Float32(), cat->dtype());
        EXPECT_TRUE(cat->shape().eq_shape(c.want_shape));
        GraphRunner runner(*graph, {cat});
        runner.run();
        EXPECT_EQ(c.want, values_f32(GraphRunner::value(cat)));
    }
}

TEST_F(SplitConcatTest, ConcatOfInputsOnAnotherCompNode) {
    VarNode* a = input_vals({2, 3}, {0, 0.5, 1, 1.5, 2, 2.5});
    auto hb = std::make_shared<HostTensor>(host_f32({2, 2}, {10, 11, 12, 13}));
    VarNode* b = HostToDeviceCopy::make(*graph, hb, {},
                                        OprPlacementConfig().comp_node(CompNode::load("cpu1")));
    // The inputs are on different comp nodes, so the node of the output is stated. The data of b
    // has to be brought over from cpu1 before the join.
    VarNode* cat = Concat::make({a, b}, 1, OprPlacementConfig().comp_node(CompNode::default_cpu()));
    EXPECT_EQ(CompNode::default_cpu(), cat->comp_node());
    // The values are the same as in the axis -1 row of the promotion test, so the same table
    // applies, although b is Float32 here.
    EXPECT_EQ(slicing_tables::kConcatAxisM1, run_compiled({cat})[0]);
}

TEST_F(SplitConcatTest, ConcatOfConstantsIsInferred) {
    VarNode* a = const_vals({2, 3}, {0, 0.5, 1, 1.5, 2, 2.5});
    std::vector<float> bv{10, 11, 12, 13};
    VarNode* b = const_vals({2, 2}, bv);
    // Both inputs are constants, so the joined value can be had from static inference and no graph
    // is compiled.
    VarNode* cat = Concat::make({a, b}, -1);
    EXPECT_EQ(slicing_tables::kConcatAxisM1,
              value_of(graph->static_infer_manager().infer_value(cat)));
}

TEST_F(SplitConcatTest, ConcatErrorsAndSingleInput) {
    VarNode* a = input({2, 3});
    // A single input is returned as it is, and no node is made. Axis 5 is out of range for it but
    // is not refused.
    EXPECT_EQ(a, Concat::make({a}, 5));
    VarNode* b = input({2, 4});
    // Joining along axis 0 needs equal lengths on the other axes, and on axis 1 they are 3 and 4.
    // The message names both the join axis and the axis that differs.
    EXPECT_EQ("Concat input shapes mismatch: accum_out_shape={2,3} cur_inp_shape={2,4} inp_idx=1 "
              "axis_concat=0 axis_mismatch=1",
              error_of([&] { Concat::make({a, b}, 0); }));
    VarNode* c = input({4, 3});
    EXPECT_EQ("concat axis out of bound: input_ndim=2 axis=2",
              error_of([&] { Concat::make({a, c}, 2); }));
    VarNode* d = input({2, 3, 1});
    // The numbers of dimensions must be equal. A trailing axis of length 1 is not ignored.
    EXPECT_EQ("ndim mismatch: shape={2,3} inp[1]={2,3,1}",
              error_of([&] { Concat::make({a, d}, 0); }));
    EXPECT_TRUE(is_assertion(error_of([&] { Concat::make({}, 0); }), "!inp.empty()"));

    // hinted shapes need no memory: two halves of 2^64 must not wrap to 0
    VarNode* half = ShapeHint::make(MarkDynamic::make(a), TensorShape{size_t(1) << 63, 3}, true);
    // 2^63 is 9223372036854775808. The first input fits, and adding the second gives 2^64, so the
    // message names input 1.
    EXPECT_EQ("Concat output size overflows at axis 0: accum_out_shape={9223372036854775808,3} "
              "cur_inp_shape={9223372036854775808,3} inp_idx=1",
              error_of([&] { Concat::make({half, half}, 0); }));
}

TEST_F(SplitConcatTest, ParamPackSplitViews) {
    VarNode* packed = input({20});
    // The offsets are pairs of begin and end: 0 to 6 for the {2,3} part and 8 to 20 for the {12}
    // part. Elements 6 and 7 are a gap that belongs to neither.
    VarNodeArray params = ParamPackSplit::make(packed, {0, 6, 8, 20}, {{2, 3}, {12}});
    ASSERT_EQ(2u, params.size());
    EXPECT_TRUE(params[0]->shape().eq_shape({2, 3}));
    VarNode* o0 = Copy::make(params[0]);
    VarNode* o1 = Copy::make(params[1]);
    GraphRunner runner(*graph, {o0, o1});
    runner.run();
    const uint8_t* base = packed->dev_tensor().raw_ptr();
    EXPECT_EQ(base, params[0]->dev_tensor().raw_ptr());
    // Part 1 starts at its own begin offset, 8, and not at 6, where part 0 ends.
    EXPECT_EQ(base + 8 * sizeof(float), params[1]->dev_tensor().raw_ptr());
    EXPECT_EQ((std::vector<float>{0, 1, 2, 3, 4, 5}), values_f32(GraphRunner::value(o0)));
    EXPECT_EQ(8.f, values_f32(GraphRunner::value(o1))[0]);
}

TEST_F(SplitConcatTest, ParamPacksOfOneBufferAreOneNodeOnlyWhenCutAlike) {
    VarNode* packed = input({20});
    VarNodeArray a = ParamPackSplit::make(packed, {0, 6, 8, 20}, {{2, 3}, {12}});
    // Equal offsets and shapes on the same buffer give back the same vars, compared by pointer.
    EXPECT_EQ(a, ParamPackSplit::make(packed, {0, 6, 8, 20}, {{2, 3}, {12}}));
    // Same offsets but another shape for the first part. Were the shapes left out of the
    // comparison of nodes, this would return the {2,3} var from above.
    VarNodeArray other_shape = ParamPackSplit::make(packed, {0, 6, 8, 20}, {{6}, {12}});
    EXPECT_TRUE(other_shape[0]->shape().eq_shape({6}));
    // Here the shape of part 0 stays the same and the second part begins at 6, so it has 20 - 6 =
    // 14 elements. The offsets must therefore count in the comparison as well.
    VarNodeArray other_offsets = ParamPackSplit::make(packed, {0, 6, 6, 20}, {{2, 3}, {14}});
    EXPECT_TRUE(other_offsets[1]->shape().eq_shape({14}));
    // A single part covering the whole buffer is a different node too, with one output instead of
    // two.
    VarNodeArray whole = ParamPackSplit::make(packed, {0, 20}, {{20}});
    ASSERT_EQ(1u, whole.size());
    EXPECT_TRUE(whole[0]->shape().eq_shape({20}));
}

TEST_F(SplitConcatTest, ParamPackErrors) {
    // Builds the split, plans it and runs it inside error_of, so a row may fail at whichever stage
    // makes its check. The copy reads the last part, which in the overrun row would span elements
    // 10 to 22 of a buffer of 20.
    auto plan = [&](VarNode* packed, std::vector<int32_t> offsets,
                    std::vector<dnn::TensorShape> shapes) {
        return error_of([&] {
            VarNodeArray params = ParamPackSplit::make(packed, offsets, shapes);
            GraphRunner runner(*graph, {Copy::make(params.back())});
            runner.run();
        });
    };
    // The last offset, 20, must equal the size of the buffer, which is 19 here.
    EXPECT_TRUE(is_assertion(plan(input({19}), {0, 6, 8, 20}, {{2, 3}, {12}}),
                             "inp_size == m_offsets.back()", "input shape should match offsets"));
    EXPECT_TRUE(is_assertion(plan(input({20}), {0, 6, 8, 20}, {{2, 0}, {12}}),
                             "shapes[i].total_nr_elems()", "empty param is not allowed!"));
    // Two parts need four offsets, a begin and an end for each, and three are given.
    EXPECT_TRUE(is_assertion(plan(input({20}), {0, 6, 8}, {{2, 3}, {12}}),
                             "m_offsets.size() == output().size() * 2"));
    // a part reaching past the buffer is refused, not viewed
    EXPECT_EQ("param pack part 1 at offset 10 with 12 elements exceeds 20",
              plan(input({20}), {0, 6, 10, 20}, {{2, 3}, {12}}));

    VarNode* p0 = input({2, 3});
    VarNode* off = int_const({0, 6});
    // The arguments fit together, with six elements and offsets 0 to 6, so the refusal is about
    // the operator kind and not about the input.
    EXPECT_EQ("operator kind ParamPackConcat is not built in this system",
              error_of([&] { ParamPackConcat::make({p0}, off, {0, 6}); }));
    auto h = std::make_shared<HostTensor>(host_f32({2}, {}));
    VarNode* p1 = HostToDeviceCopy::make(*graph, h, {}, OprPlacementConfig().comp_node(CompNode::load("cpu1")));
    // With p1 on cpu1 the error is a different one, so the comp nodes are compared before the
    // operator kind is refused.
    EXPECT_TRUE(is_assertion(error_of([&] { ParamPackConcat::make({p0, p1}, off, {0, 6, 6, 8}); }),
                             "cn == inp[i]->comp_node()",
                             "input var for param pack must in same comp node"));
}

}  // namespace
}  // namespace test
}  // namespace engine
