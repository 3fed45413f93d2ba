// Loop dump and load through a small stand-in of the model file (records of
// the few body operator kinds the tests use), the registry records of the
// loop family, and the shallow copy of loops.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "engine/utils/type_key.h"
#include "graph/var_handle.h"
#include "opr/io.h"
#include "opr/loop.h"
#include "opr/loop_grad.h"
#include "opr/loop_impl.h"
#include "opr/loop_serialization.h"
#include "opr/registration.h"
#include "support/loop_elemwise.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = LoopOutputMode;

// Writes a Loop to bytes, reads it back and runs the result next to the original. Loop::dump
// writes its own tables and parameters through ToyDump, whose dump_nested() walks the body and
// hands the loop-specific operators back to their dump functions; Loop::load goes the same way
// through ToyLoad and load_nested(). Writer and reader have no common description of the format,
// so a change to a record on one side needs the same change on the other. The remaining tests copy
// loops straight into the graph, without bytes in between, and check what the registration
// functions add to a registry.
VarNode* f32_scalar(ComputingGraph& g, float v) {
    return VarHandle::make_scalar(DTypeScalar(dnn::dtype::Float32(), &v), g,
                                  CompNode::default_cpu())
            .node();
}
VarNode* elemwise(Elemwise::Mode mode, const VarNodeArray& inp) {
    Elemwise::Param p;
    p.mode = mode;
    return Elemwise::make(inp, p);
}

// Writes the lowest byte first, whatever the host's byte order: 300 becomes 2c 01 00 00 in hex.
// ToyLoad::u32() reverses this.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char((v >> (8 * i)) & 0xff));
}
// With the lowest byte first, the reader can take the value as two 32-bit halves, the low half
// before the high one.
void put_u64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s.push_back(char((v >> (8 * i)) & 0xff));
}

// A model stand-in: per operator a kind byte, its input indices in the var
// table, its parameter bytes; then the outputs (table index, var id).
class ToyDump final : public LoopDumpContext {
public:
    ToyDump(LoopDumpOptions opt, bool tags) : m_opt(std::move(opt)), m_tags(tags) {}
    int format() const override { return 0; }
    bool param_tag_enabled() const override { return m_tags; }
    LoopDumpOptions& config() override { return m_opt; }
    void write(const void* data, size_t size) override {
        bytes.append(static_cast<const char*>(data), size);
    }
    // The length prefix is what lets read_sized_buffer() find the end, since write() stores bare
    // bytes.
    void write_sized_buffer(const std::string& b) override {
        put_u32(bytes, uint32_t(b.size()));
        bytes += b;
    }
    // Returns the body as a separate byte string and leaves this object's own bytes alone; the
    // caller decides where to put the result. Operators are numbered by the vars they produce, so
    // inputs and outputs can be given as table indices.
    std::string dump_nested(const VarNodeArray& vars, const LoopDumpOptions& options) override {
        ++nested_dumps;
        ToyDump sub(options, m_tags);
        std::unordered_map<VarNode*, uint32_t> table;
        std::vector<OperatorNodeBase*> order;
        // The order must have each operator after those that produce its inputs: table.at() below
        // throws for a var that is not numbered yet, and the loader builds the operators in this
        // same order.
        OprDepTraversal trav(nullptr, [&](OperatorNodeBase* o) { order.push_back(o); });
        for (VarNode* v : vars)
            trav.add(v);
        put_u32(sub.bytes, uint32_t(order.size()));
        for (OperatorNodeBase* o : order) {
            char kind = o->same_type<InputMaker>()        ? 'I'
                        : o->same_type<CounterProvider>() ? 'C'
                        : o->same_type<Elemwise>()        ? 'E'
                        : o->same_type<TypeCvt>()         ? 'T'
                        : o->same_type<ImmutableTensor>() ? 'K'
                        : o->same_type<Loop>()            ? 'L'
                                                          : '?';
            // An unknown kind fails the test but does not stop the dump; it gets no parameter
            // bytes, as the switch has no case for it.
            EXPECT_NE('?', kind) << o->cname();
            sub.bytes.push_back(kind);
            put_u32(sub.bytes, uint32_t(o->input().size()));
            for (VarNode* i : o->input())
                put_u32(sub.bytes, table.at(i));
            switch (kind) {
                case 'I': dump_input_maker(sub, *o); break;
                case 'C': dump_counter_provider(sub, *o); break;
                case 'E':
                    put_u32(sub.bytes, uint32_t(o->cast_final_safe<Elemwise>().param().mode));
                    break;
                case 'T':
                    put_u32(sub.bytes, uint32_t(o->output(0)->dtype().enumv()));
                    break;
                case 'K': {
                    // The constant's value is obtained by static inference, so the body does not
                    // have to run.
                    const DeviceTensor& v =
                            o->owner_graph()->static_infer_manager().infer_value(o->output(0));
                    put_u32(sub.bytes, uint32_t(v.dtype().enumv()));
                    // Four bytes cover one scalar of a 32-bit type, which is what these bodies
                    // use. The loader reads the same four, so wider or non-scalar constants would
                    // need a new record.
                    sub.bytes.append(reinterpret_cast<const char*>(v.raw_ptr()), 4);
                    break;
                }
                case 'L': Loop::dump(sub, *o); break;
            }
            // A Loop enters all its outputs in the table and the other kinds just their first. The
            // loader must add exactly as many entries, or all later indices would be shifted.
            size_t nr = kind == 'L' ? o->output().size() : 1;
            for (size_t k = 0; k < nr; ++k) {
                // The size is taken before the insertion, because table[...] itself adds an entry
                // and would change the count.
                uint32_t idx = uint32_t(table.size());
                table[o->output(k)] = idx;
            }
        }
        put_u32(sub.bytes, uint32_t(vars.size()));
        for (VarNode* v : vars) {
            put_u32(sub.bytes, table.at(v));
            // The id is stored next to the index because the Loop's own tables name body vars by
            // id, and the loaded vars are new objects with ids of their own.
            put_u64(sub.bytes, v->id());
        }
        return sub.bytes;
    }

    std::string bytes;
    int nested_dumps = 0;

private:
    LoopDumpOptions m_opt;
    bool m_tags;
};

class ToyLoad final : public LoopLoadContext {
public:
    ToyLoad(std::shared_ptr<std::string> bytes, LoopLoadConfig cfg, bool tags)
            : m_bytes(std::move(bytes)), m_cfg(std::move(cfg)), m_tags(tags) {}
    int format() const override { return 0; }
    bool param_tag_enabled() const override { return m_tags; }
    LoopLoadConfig& config() override { return m_cfg; }
    void read(void* dest, size_t size) override {
        // Comparing with what is left, instead of adding size to the position, keeps a huge size
        // from wrapping around.
        if (size > m_bytes->size() - m_pos)
            engine_throw("toy model: read past the end");
        std::memcpy(dest, m_bytes->data() + m_pos, size);
        m_pos += size;
    }
    uint32_t u32() {
        uint8_t b[4] = {};
        read(b, 4);
        // The top byte is widened to unsigned before the shift; as a plain int a value of 0x80 or
        // more would be shifted into the sign bit.
        return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    }
    uint64_t u64() {
        // The low half is read in a statement of its own because the two calls move the position,
        // and inside one expression their order would not be fixed.
        uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    std::string read_sized_buffer() override {
        uint32_t n = u32();
        std::string s(m_bytes->data() + m_pos, n);
        m_pos += n;
        return s;
    }
    std::shared_ptr<std::string> read_sized_shared_buffer() override {
        return std::make_shared<std::string>(read_sized_buffer());
    }
    // Rebuilds the body by replaying the records in file order. Each new var is appended to a
    // table, so the indices written by dump_nested() are valid here without translation.
    LoopNestedLoadResult load_nested(std::shared_ptr<std::string> bytes,
                                     const LoopLoadConfig& cfg) override {
        ToyLoad sub(std::move(bytes), cfg, m_tags);
        std::vector<VarNode*> table;
        uint32_t nr_opr = sub.u32();
        for (uint32_t i = 0; i < nr_opr; ++i) {
            char kind;
            sub.read(&kind, 1);
            VarNodeArray inputs;
            uint32_t nr_inp = sub.u32();
            for (uint32_t k = 0; k < nr_inp; ++k)
                inputs.push_back(table.at(sub.u32()));
            switch (kind) {
                // The loop-specific loaders read their parameters from sub and find the Loop under
                // construction through the user data carried in cfg.
                case 'I': table.push_back(load_input_maker(sub, inputs, {})->output(0)); break;
                case 'C': table.push_back(load_counter_provider(sub, inputs, {})->output(0)); break;
                case 'E': table.push_back(elemwise(Elemwise::Mode(sub.u32()), inputs)); break;
                case 'T': {
                    auto dt = dnn::DType::from_enum(dnn::DTypeEnum(sub.u32()));
                    table.push_back(TypeCvt::make(inputs.at(0), dt));
                    break;
                }
                case 'K': {
                    auto dt = dnn::DType::from_enum(dnn::DTypeEnum(sub.u32()));
                    char raw[4];
                    sub.read(raw, 4);
                    // A constant has no inputs that would tell its graph, so it is created in the
                    // target graph named by the configuration.
                    table.push_back(VarHandle::make_scalar(DTypeScalar(dt, raw), *cfg.target_graph,
                                                           CompNode::default_cpu())
                                            .node());
                    break;
                }
                case 'L':
                    // All outputs are added, in order, to match the numbering used for a Loop when
                    // dumping.
                    for (VarNode* o : Loop::load(sub, inputs, {})->output())
                        table.push_back(o);
                    break;
            }
        }
        LoopNestedLoadResult res;
        uint32_t nr_out = sub.u32();
        for (uint32_t i = 0; i < nr_out; ++i) {
            VarNode* v = table.at(sub.u32());
            // The key is the id the var had when it was dumped, so the caller can resolve its
            // stored ids to the new vars.
            res.output_var_map_id[size_t(sub.u64())] = v;
        }
        return res;
    }

private:
    std::shared_ptr<std::string> m_bytes;
    size_t m_pos = 0;
    LoopLoadConfig m_cfg;
    bool m_tags;
};

class LoopSerializationTest : public ::testing::Test {
protected:
    // One test also calls this directly, to begin each of its rounds with a new graph.
    void SetUp() override {
        graph = ComputingGraph::make();
        graph->options().var_sanity_check_first_run = false;
    }
    VarNode* input(const dnn::TensorShape& shape, const std::vector<float>& vals) {
        auto host = std::make_shared<HostTensor>(host_f32(shape, vals));
        hosts.push_back(host);
        return HostToDeviceCopy::make(*graph, host);
    }
    // Computes all the vars in one execution and returns their values in the same order.
    std::vector<std::vector<float>> run(const VarNodeArray& vars) {
        std::vector<HostTensor> out(vars.size());
        ComputingGraph::OutputSpec spec;
        // out already has its final size, so references into it stay valid; i is captured by value
        // because the callbacks run after this loop has ended.
        for (size_t i = 0; i < vars.size(); ++i)
            spec.push_back({vars[i], [&out, i](DeviceTensor& t) { out[i].copy_from(t); }});
        graph->compile(spec)->execute().wait();
        std::vector<std::vector<float>> ret;
        for (auto& h : out)
            ret.push_back(values_f32(h));
        return ret;
    }
    // outputs LAST/ALL/ALL/SUM of x + s, s += x, counter < 2.5
    VarNodeArray make_loop(VarNode* x, int32_t swap_interval) {
        Loop::Param p;
        p.swap_interval = swap_interval;
        return Loop::make(
                [&](Loop::Desc& d) {
                    VarNode* xi = d.add_input(x);
                    // x is added once as a constant and once as a state, yet the Loop ends up with
                    // a single input, which is why the tests replace it with one var.
                    VarNode* s = d.add_input(x, true);
                    VarNode* v = elemwise(Elemwise::Mode::ADD, {xi, s});
                    // For x = 1 the state takes the values 1, 2, 3, 4 and v = 2, 3, 4, 5, so LAST
                    // is 5 and the SUM of s is 10.
                    d.assign(s, v);
                    d.add_output(v, Mode::LAST);
                    d.add_output(v, Mode::ALL);
                    // Asking for the same var and mode again creates no new output. There are four
                    // output records but only three outputs, and SUM is output 2.
                    d.add_output(v, Mode::ALL);
                    d.add_output(s, Mode::SUM);
                    VarNode* cf = TypeCvt::make(d.get_counter_var(), dnn::dtype::Float32());
                    d.set_loop_condition(elemwise(Elemwise::Mode::LT,
                                                  {cf, f32_scalar(*cf->owner_graph(), 2.5f)}));
                },
                p);
    }

    // SUM over i < 3 of an inner SUM over j < 2 of (x i + j)
    Loop& make_nested(VarNode* x) {
        auto outs = Loop::make([&](Loop::Desc& outer) {
            VarNode* xi = outer.add_input(x);
            VarNode* cf = TypeCvt::make(outer.get_counter_var(), dnn::dtype::Float32());
            VarNode* y = elemwise(Elemwise::Mode::MUL, {xi, cf});
            auto inner = Loop::make([&](Loop::Desc& d) {
                // The inner loop's input is a var of the outer body, so the inner Loop is an
                // ordinary operator there and gets dumped as part of it.
                VarNode* yi = d.add_input(y);
                VarNode* c2 = TypeCvt::make(d.get_counter_var(), dnn::dtype::Float32());
                d.add_output(elemwise(Elemwise::Mode::ADD, {yi, c2}), Mode::SUM);
                // Counter 0 continues and counter 1 ends the loop: two runs.
                d.set_loop_condition(
                        elemwise(Elemwise::Mode::LT, {c2, f32_scalar(*c2->owner_graph(), 1.f)}));
            });
            outer.add_output(inner[0], Mode::SUM);
            // Counters 0 and 1 continue and counter 2 ends the loop: three runs.
            outer.set_loop_condition(
                    elemwise(Elemwise::Mode::LT, {cf, f32_scalar(*cf->owner_graph(), 2.f)}));
        });
        return outs[0]->owner_opr()->cast_final_safe<Loop>();
    }

    ComparisonElemwiseScope comparisons;
    std::shared_ptr<ComputingGraph> graph;
    std::vector<std::shared_ptr<HostTensor>> hosts;
};

// Copies the bytes because the position need not be aligned for a uint32_t. The result matches the
// stored number on a little-endian host.
uint32_t u32_at(const std::string& s, size_t pos) {
    uint32_t v;
    std::memcpy(&v, s.data() + pos, 4);
    return v;
}

TEST_F(LoopSerializationTest, DumpLayoutAndReload) {
    for (bool tags : {false, true}) {
        SCOPED_TRACE(tags);
        // Starts each round with a new graph, so the untagged and the tagged loop do not meet.
        SetUp();
        VarNode* x = input({2}, {1.f, 10.f});
        VarNodeArray outs = make_loop(x, 7);
        auto& loop = outs[0]->owner_opr()->cast_final_safe<Loop>();
        ToyDump dump({1, nullptr, nullptr}, tags);
        Loop::dump(dump, loop);
        const std::string& b = dump.bytes;
        // four output records (two of them the same var), one assignment
        ASSERT_EQ(36u, u32_at(b, 0));
        auto& desc = static_cast<LoopFwdDesc&>(loop.desc());
        std::vector<uint8_t> modes;
        std::vector<uint64_t> ids;
        // A record is nine bytes long, an 8-byte var id followed by one mode byte, so four of them
        // fill the 36 bytes after the length. Record 2, for example, starts at 4 + 18 = 22 and has
        // its mode at 30.
        for (size_t i = 0; i < 4; ++i) {
            uint64_t id;
            std::memcpy(&id, b.data() + 4 + 9 * i, 8);
            ids.push_back(id);
            modes.push_back(uint8_t(b[4 + 9 * i + 8]));
        }
        EXPECT_EQ((std::vector<uint8_t>{0, 1, 1, 2}), modes);
        // Both ALL records name the same body var, so the repeated request survives in the file.
        EXPECT_EQ(ids[1], ids[2]);
        EXPECT_EQ(desc.output_calls()[0]->m_var->id(), ids[0]);
        // The second table begins at 4 + 36 = 40. Its 16 bytes of content end at 60, where the
        // length of the nested model stands, and the model itself starts at 64.
        EXPECT_EQ(16u, u32_at(b, 40));
        size_t nested_len = u32_at(b, 60);
        size_t rec = 64 + nested_len;
        // The parameters take up 16 bytes: the interval, four zero bytes and the 8-byte id of the
        // condition var. With tags enabled, a 4-byte tag comes before them.
        ASSERT_EQ(rec + (tags ? 20u : 16u), b.size());
        if (tags) {
            EXPECT_EQ(6u, u32_at(b, rec));
            rec += 4;
        }
        EXPECT_EQ(7u, u32_at(b, rec));
        EXPECT_EQ(0u, u32_at(b, rec + 4));
        uint64_t cond_id;
        std::memcpy(&cond_id, b.data() + rec + 8, 8);
        EXPECT_EQ(desc.cond_manager().var()->id(), cond_id);

        ToyLoad load(std::make_shared<std::string>(b), {}, tags);
        // Loading with the original's own inputs puts both loops into one graph, where a single
        // execution can compare them.
        VarNodeArray inputs(loop.input().begin(), loop.input().end());
        auto& back = Loop::load(load, inputs, {})->cast_final_safe<Loop>();
        EXPECT_EQ(7, back.param().swap_interval);
        auto& bdesc = static_cast<LoopFwdDesc&>(back.desc());
        ASSERT_EQ(4u, bdesc.output_calls().size());
        // Both entries point to one shared call object, so loading merges the repeated request
        // just as building the loop did.
        EXPECT_EQ(bdesc.output_calls()[1], bdesc.output_calls()[2]);
        EXPECT_EQ(loop.output().size(), back.output().size());
        // Compares four calls although the loop has three outputs, because the repeated ALL keeps
        // its place in the list.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(desc.output_calls()[i]->recorder->output_mode(),
                      bdesc.output_calls()[i]->recorder->output_mode());
        VarNodeArray both;
        for (size_t i = 0; i < 3; ++i)
            both.push_back(loop.output(i));
        for (size_t i = 0; i < 3; ++i)
            both.push_back(back.output(i));
        auto vals = run(both);
        // s = x, 2x, 3x, 4x over four runs and v = s + x
        EXPECT_EQ((std::vector<float>{5.f, 50.f}), vals[0]);
        EXPECT_EQ((std::vector<float>{2.f, 20.f, 3.f, 30.f, 4.f, 40.f, 5.f, 50.f}), vals[1]);
        EXPECT_EQ((std::vector<float>{10.f, 100.f}), vals[2]);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(vals[i], vals[i + 3]);
    }
}

TEST_F(LoopSerializationTest, NestedLoopKeepsItsOwnEntries) {
    VarNode* x = input({1}, {2.f});
    Loop& loop = make_nested(x);
    auto store = std::make_shared<UserDataSlots>();
    ToyDump dump({0, store, nullptr}, false);
    Loop::dump(dump, loop);
    // The store is shared by the outer and the inner dump. No entry may be left at the end, or a
    // later dump with the same store would find a stale one.
    EXPECT_EQ(0u, store->get(type_key<LoopDumpUserData>()).second);
    ToyLoad load(std::make_shared<std::string>(dump.bytes), {}, false);
    VarNodeArray inputs(loop.input().begin(), loop.input().end());
    auto& back = Loop::load(load, inputs, {})->cast_final_safe<Loop>();
    // i in 0..2: inner sums 2 x i + 1; outer: 6 x + 3
    auto vals = run({loop.output(0), back.output(0)});
    EXPECT_EQ((std::vector<float>{15.f}), vals[0]);
    EXPECT_EQ(vals[0], vals[1]);
}

TEST_F(LoopSerializationTest, LoadEdgeCases) {
    VarNode* x = input({2}, {1.f, 2.f});
    auto& loop = make_loop(x, 3)[0]->owner_opr()->cast_final_safe<Loop>();
    ToyDump dump({0, nullptr, nullptr}, false);
    Loop::dump(dump, loop);
    VarNodeArray inputs(loop.input().begin(), loop.input().end());
    std::string b = dump.bytes;

    // trailing bytes of both tables are ignored
    {
        std::string t = b;
        uint32_t l1 = u32_at(t, 0);
        // Adds one byte after the first table's content and raises its length from 36 to 37. The
        // byte is less than a nine-byte record, so the number of records stays at four.
        t.insert(4 + l1, "\x7f", 1);
        uint32_t nl1 = l1 + 1;
        std::memcpy(&t[0], &nl1, 4);
        // The second table has moved by one byte to 4 + 37 = 41. It gets three more bytes, again
        // too few for another record, and its length goes from 16 to 19.
        size_t a = 4 + nl1;
        uint32_t l2 = u32_at(t, a);
        t.insert(a + 4 + l2, "\x01\x02\x03", 3);
        uint32_t nl2 = l2 + 3;
        std::memcpy(&t[a], &nl2, 4);
        ToyLoad load(std::make_shared<std::string>(t), {}, false);
        auto& back = Loop::load(load, inputs, {})->cast_final_safe<Loop>();
        EXPECT_EQ(4u, back.desc().output_calls().size());
    }
    // an id that names no output of the nested model fails cleanly
    {
        std::string t = b;
        uint64_t bogus = 987654321;
        // Offset 4 holds the id of the first output record, right after the table's length.
        std::memcpy(&t[4], &bogus, 8);
        ToyLoad load(std::make_shared<std::string>(t), {}, false);
        EXPECT_EQ("loop: var id 987654321 is not an output of the nested model",
                  error_of([&] { Loop::load(load, inputs, {}); }));
    }
    // the tag of a tagged record is checked
    {
        ToyDump tagged({0, nullptr, nullptr}, true);
        Loop::dump(tagged, loop);
        std::string t = tagged.bytes;
        // The tagged parameters are the last 20 bytes, so this changes the low byte of the tag
        // from 6 to 5.
        t[t.size() - 20] = 5;
        ToyLoad load(std::make_shared<std::string>(t), {}, true);
        EXPECT_TRUE(is_assertion(error_of([&] { Loop::load(load, inputs, {}); }),
                                 "pack.tag == Param::TAG"));
    }
    // body records outside a Loop's own dump or load
    InputMaker* im = loop.desc().input_makers()[0];
    ToyDump bare({0, nullptr, nullptr}, false);
    // Records of body operators depend on data that the surrounding Loop dump or load puts into
    // the user data, and nothing has put it there.
    EXPECT_TRUE(is_assertion(error_of([&] { dump_input_maker(bare, *im); }), "ret.second"));
    ToyLoad bare_load(std::make_shared<std::string>(), {}, false);
    EXPECT_TRUE(is_assertion(error_of([&] { load_counter_provider(bare_load, {}, {}); }),
                             "ret.second"));
    // an input index beyond the Loop's inputs
    {
        // Provides by hand the entry that Loop::load would normally supply, so that the record
        // reader can be called alone with a bad index.
        auto store = std::make_shared<UserDataSlots>();
        auto entry = std::make_shared<LoopLoadUserData>();
        entry->inputs = inputs;
        entry->desc = &loop.desc();
        store->add(std::shared_ptr<LoopLoadUserData>(entry));
        std::string rec(16, '\0');
        // Byte 8 is the low byte of the input index; the Loop has one input, so only index 0 would
        // be valid.
        rec[8] = 5;
        ToyLoad load(std::make_shared<std::string>(rec), {nullptr, store, nullptr}, false);
        EXPECT_EQ("invalid vector at(): idx=5 size=1",
                  error_of([&] { load_input_maker(load, {}, {}); }));
    }
}

// The body copier the serialization library installs; here for the kinds the
// tests use.
OperatorNodeBase* copy_body(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                            const OprPlacementConfig& config, ComputingGraph& graph) {
    auto& o = const_cast<OperatorNodeBase&>(opr);
    if (o.same_type<Elemwise>())
        return Elemwise::make(inputs, o.cast_final_safe<Elemwise>().param(), config)->owner_opr();
    if (o.same_type<TypeCvt>())
        return TypeCvt::make(inputs.at(0), o.output(0)->dtype(), config)->owner_opr();
    // The constant is rebuilt from its host value in the graph passed in, which is the copy's and
    // not the source's.
    if (o.same_type<ImmutableTensor>())
        return ImmutableTensor::make(graph, o.cast_final_safe<ImmutableTensor>().mutable_value().host_value(),
                                     config)
                ->owner_opr();
    ADD_FAILURE() << "no copy of " << o.cname();
    return nullptr;
}

TEST_F(LoopSerializationTest, ShallowCopy) {
    // The copier is global, so the test clears it first in order to see the error given when none
    // is installed.
    set_body_opr_shallow_copy(nullptr);
    VarNode* x = input({2}, {1.f, 10.f});
    VarNode* x2 = input({2}, {3.f, 5.f});
    auto& loop = make_loop(x, 3)[0]->owner_opr()->cast_final_safe<Loop>();
    EXPECT_EQ("graph operator shallow_copy_opr is not built in this system",
              error_of([&] { Loop::shallow_copy(loop, {x2}, {}); }));
    set_body_opr_shallow_copy(&copy_body);
    // The number of new inputs must match the Loop's input count, which is one even though the
    // body uses x twice.
    EXPECT_TRUE(is_assertion(error_of([&] { Loop::shallow_copy(loop, {x2, x2}, {}); }),
                             "inputs.size() == opr.input().size()"));
    auto& copy = Loop::shallow_copy(loop, {x2}, {})->cast_final_safe<Loop>();
    // The interval of 3 given to the original is not taken over by the copy.
    EXPECT_EQ(-5, copy.param().swap_interval);
    ASSERT_EQ(loop.output().size(), copy.output().size());
    auto vals = run({loop.output(0), copy.output(0), copy.output(1), copy.output(2)});
    EXPECT_EQ((std::vector<float>{5.f, 50.f}), vals[0]);
    // With x2 = {3, 5} the last v is 5 * x2 = {15, 25}, and the SUM below is 10 * x2 = {30, 50}.
    // The copy depends on its new input alone, while the original still yields {5, 50}.
    EXPECT_EQ((std::vector<float>{15.f, 25.f}), vals[1]);
    EXPECT_EQ((std::vector<float>{6.f, 10.f, 9.f, 15.f, 12.f, 20.f, 15.f, 25.f}), vals[2]);
    EXPECT_EQ((std::vector<float>{30.f, 50.f}), vals[3]);

    // old body vars map to the copy's; a var the copy never used fails
    auto* trans = InterGraphVarTransformer::get(*copy.desc().sub_graph());
    ASSERT_TRUE(trans);
    VarNode* old_cond = loop.desc().cond_manager().var();
    EXPECT_EQ(copy.desc().cond_manager().var(), trans->trans(old_cond));
    // This constant is added to the old body after the copy was made, so the copy has no
    // counterpart for it.
    VarNode* unused = f32_scalar(*loop.desc().sub_graph(), 42.f);
    // Only the beginning of the message is compared, as the rest describes the var by its id and
    // other details.
    EXPECT_EQ(0u, error_of([&] { trans->trans(unused); })
                          .find("loop fwd shallow copy: can not to get copied var from unused "
                                "src var: {id:"));
    // This fixture has no TearDown, so the test itself must remove the global copier before later
    // tests run.
    set_body_opr_shallow_copy(nullptr);
}

TEST_F(LoopSerializationTest, ShallowCopyOfNestedLoop) {
    // copy_body has no branch for Loop and would record a failure for one, so this test also shows
    // that an inner Loop is copied by other means.
    set_body_opr_shallow_copy(&copy_body);
    VarNode* x = input({1}, {2.f});
    VarNode* x2 = input({1}, {3.f});
    Loop& loop = make_nested(x);
    auto& copy = Loop::shallow_copy(loop, {x2}, {})->cast_final_safe<Loop>();
    // 6 x + 3 for x = 2 and x = 3
    auto vals = run({loop.output(0), copy.output(0)});
    EXPECT_EQ((std::vector<float>{15.f}), vals[0]);
    EXPECT_EQ((std::vector<float>{21.f}), vals[1]);
    set_body_opr_shallow_copy(nullptr);
}

class FakeRegistry final : public LoopRegistrySink {
public:
    // The pointer is valid until the next add(), which may move the records, so callers should
    // look a record up again after adding.
    LoopOprRecord* find(const TypeInfo* type) override {
        for (auto& r : records)
            if (r.type == type)
                return &r;
        return nullptr;
    }
    void add(const LoopOprRecord& r) override { records.push_back(r); }
    std::vector<LoopOprRecord> records;
};

TEST(LoopRegistryTest, RecordsOfTheLoopFamily) {
    FakeRegistry reg;
    // a DevTensorUpdate record that exists already only gains its copy
    reg.add({DevTensorUpdate::typeinfo(), 1, 2, nullptr, nullptr, nullptr});
    // Both functions deal with Loop: the first supplies its dumper and loader and the second its
    // copy function, and they must end up in one record.
    register_loop_serialization(reg);
    register_loop_shallow_copy(reg);
    struct Want {
        const TypeInfo* type;
        uint64_t id, unversioned;
        bool dumper, loader, copy;
    };
    // The body-only operators can be dumped but have no copy function here, while the
    // gradient-side ones can be copied but not dumped. DevTensorUpdate keeps the ids 1 and 2 it
    // was added with, which shows that the existing record was extended and not overwritten.
    for (const Want& w :
         {Want{Loop::typeinfo(), 0x98a77d2bb67b03f5ULL, 0x352daf1cac965740ULL, true, true, true},
          Want{InputMaker::typeinfo(), 0xb55f93f9c137c06bULL, 0x570b7624b4bf9247ULL, true, true,
               false},
          Want{CounterProvider::typeinfo(), 0xb9725168b5b479bdULL, 0xb41ec1dc2a0edd58ULL, true,
               true, false},
          Want{LoopGrad::typeinfo(), 0x8c9411c498675bddULL, 0, false, false, true},
          Want{AssignorGrad::typeinfo(), 0x9bde336da8953f36ULL, 0, false, false, true},
          Want{DevTensorUpdate::typeinfo(), 1, 2, false, false, true}}) {
        LoopOprRecord* r = reg.find(w.type);
        ASSERT_TRUE(r);
        EXPECT_EQ(w.id, r->persist_type_id);
        EXPECT_EQ(w.unversioned, r->unversioned_type_id);
        EXPECT_EQ(w.dumper, r->dumper != nullptr);
        EXPECT_EQ(w.loader, r->loader != nullptr);
        EXPECT_EQ(w.copy, r->shallow_copy != nullptr);
    }
    // The count rules out duplicates, which find() would not notice because it stops at the first
    // match.
    EXPECT_EQ(6u, reg.records.size());
}

}  // namespace
}  // namespace test
}  // namespace engine
