// Model files written by the independent Python writer (tools/modelfile),
// covering encodings the dumper never produces: each loads through every
// memory file kind and computes numpy's result, or fails with its text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "data/python_written_fixtures.h"
#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "platform/log_capture.h"
#include "serialization/file.h"
#include "serialization/graph_dumper.h"
#include "serialization/graph_loader.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {
namespace {

using python_written::Fixture;

// The kinds differ in who owns the bytes: kMemory gives the loader a raw pointer, while the two
// shared kinds pass the shared_ptr itself along with a flag that is true for kSharedWritable.
enum class FileKind { kMemory, kSharedWritable, kSharedReadOnly };
const FileKind kKinds[] = {FileKind::kMemory, FileKind::kSharedWritable,
                           FileKind::kSharedReadOnly};

// The text goes into the failure trace, so that one of three runs over the same fixture can be
// told apart.
const char* kind_name(FileKind k) {
    switch (k) {
        case FileKind::kMemory: return "memory";
        case FileKind::kSharedWritable: return "shared writable";
        case FileKind::kSharedReadOnly: return "shared read-only";
    }
    return "?";
}

// The model bytes in a buffer that outlives the loader and every tensor
// that aliases it.
struct ModelBuffer {
    // Built from a shared_ptr<uint8_t> with an array deleter. The conversion to void keeps that
    // deleter, so the block is still released with delete[].
    std::shared_ptr<void> buf;
    size_t size;
    explicit ModelBuffer(const std::vector<uint8_t>& bytes)
            : buf(std::shared_ptr<uint8_t>(new uint8_t[bytes.size()],
                                           std::default_delete<uint8_t[]>())),
              size(bytes.size()) {
        // A private copy of exactly size bytes: the tests can drop or reuse the source vector, and
        // a read past the model's end is also a read past the allocation.
        std::memcpy(buf.get(), bytes.data(), bytes.size());
    }
    // Can be called repeatedly on one buffer. For kMemory the returned file borrows buf, so this
    // ModelBuffer has to stay alive as long as the file and whatever is loaded from it.
    std::unique_ptr<InputFile> open(FileKind kind) const {
        if (kind == FileKind::kMemory)
            return std::make_unique<InputFileMemory>(buf.get(), size);
        return InputFile::open_memory(buf, size, kind == FileKind::kSharedWritable);
    }
};

// Dense bytes of what a compiled function hands a callback.
struct Collected {
    std::mutex mtx;  // guards the fields
    std::vector<uint8_t> bytes;
    dnn::TensorShape shape;
    dnn::DType dtype;
};

// The callback holds its own reference to out, so the result stays valid even if the caller drops
// its pointer before the compiled function is gone. Each run overwrites the previous result.
ComputingGraph::Callback collect(std::shared_ptr<Collected> out) {
    return [out](DeviceTensor& t) {
        std::lock_guard<std::mutex> lk(out->mtx);
        const dnn::TensorLayout& ly = t.layout();
        out->shape = t.shape();
        out->dtype = ly.dtype;
        size_t n = ly.total_nr_elems();
        // Low-bit elements have no byte address of their own, so they are copied in packed form,
        // with dtype.size(n) giving the bytes for n elements. Contiguous tensors take the same
        // single copy.
        if (ly.dtype.is_low_bit() || ly.is_contiguous()) {
            auto* p = static_cast<const uint8_t*>(static_cast<const void*>(t.raw_ptr()));
            out->bytes.assign(p, p + ly.dtype.size(n));
            return;
        }
        size_t esize = ly.dtype.size();
        out->bytes.resize(esize * n);
        // Element i is the row-major index, split into coordinates from the last axis up; strides
        // count elements, not bytes. With shape {2, 3}, strides {4, 1} and i = 4, axis 1 gives 4 %
        // 3 = 1 and leaves 1, axis 0 gives 1 * 4, so off is 5 and the padding element at offset 3
        // is never copied.
        for (size_t i = 0; i < n; ++i) {
            ptrdiff_t off = 0;
            size_t rest = i;
            for (size_t d = ly.ndim; d-- > 0;) {
                off += static_cast<ptrdiff_t>(rest % ly.shape[d]) * ly.stride[d];
                rest /= ly.shape[d];
            }
            std::memcpy(&out->bytes[i * esize],
                        t.raw_ptr() + off * static_cast<ptrdiff_t>(esize), esize);
        }
    };
}

dnn::TensorShape shape_of(const std::vector<size_t>& dims) {
    dnn::TensorShape s;
    s.ndim = dims.size();
    for (size_t i = 0; i < dims.size(); ++i)
        s[i] = dims[i];
    return s;
}

// Drops one trailing newline so that the message can be compared as plain text.
std::string error_text(const EngineError& e) {
    std::string msg = e.what();
    if (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    return msg;
}

bool logged(const std::vector<platform::LogRecord>& lines, const char* text) {
    for (auto& l : lines)
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

// A non-null name takes precedence over the id. A missing output comes back as nullptr, which
// run_fixture asserts on, rather than being inserted into the map.
VarNode* find_output(const LoadResult& r, const python_written::Output& o) {
    if (o.name) {
        auto it = r.outputs_by_name.find(o.name);
        return it == r.outputs_by_name.end() ? nullptr : it->second;
    }
    auto it = r.outputs_by_id.find(o.id);
    return it == r.outputs_by_id.end() ? nullptr : it->second;
}

// The dumper stores an input under its operator's name: input name to the
// name of the HostToDeviceCopy that holds it.
std::map<std::string, std::string> input_oprs(const LoadResult& r) {
    // Inverts tensors_by_name, because the graph's operators know their host tensor by pointer and
    // not by its input name.
    std::map<const HostTensor*, std::string> by_tensor;
    for (auto& kv : r.tensors_by_name)
        by_tensor[kv.second.get()] = kv.first;
    std::map<std::string, std::string> ret;
    OprDepTraversal trav(nullptr, [&](OperatorNodeBase* opr) {
        if (opr->dyn_typeinfo() != opr::HostToDeviceCopy::typeinfo())
            return;
        auto* h2d = static_cast<opr::HostToDeviceCopy*>(opr);
        auto it = by_tensor.find(h2d->host_data().get());
        if (it != by_tensor.end())
            ret[it->second] = opr->cname();
    });
    // The walk starts at the outputs, so an input that none of them depends on gets no entry, and
    // fill_inputs would then throw from rename->at().
    for (VarNode* v : r.output_list)
        trav.add(v);
    return ret;
}

// Copies the fixture's input values into the loaded host tensors, which has to happen before
// run_once. With rename, the fixture's input name is first translated to the name the dumper
// stored. It returns void because the ASSERT macros need that.
void fill_inputs(const Fixture& f, LoadResult& r,
                 const std::map<std::string, std::string>* rename = nullptr) {
    for (auto& in : f.inputs) {
        SCOPED_TRACE(in.name);
        auto it = r.tensors_by_name.find(rename ? rename->at(in.name) : std::string(in.name));
        ASSERT_NE(it, r.tensors_by_name.end());
        HostTensor& t = *it->second;
        // a description-only record leaves the tensor without memory
        t.resize(t.shape());
        ASSERT_TRUE(t.shape().eq_shape(shape_of(in.shape))) << t.shape().to_string();
        ASSERT_EQ(static_cast<uint32_t>(t.dtype().enumv()), in.dtype);
        // The memcpy below takes its length from the fixture, so the tensor's byte span must match
        // it exactly.
        ASSERT_EQ(t.layout().span().dist_byte(), in.bytes.size());
        std::memcpy(t.raw_ptr(), in.bytes.data(), in.bytes.size());
    }
}

void check_dtype(dnn::DType got, const python_written::Output& o) {
    ASSERT_TRUE(got.valid());
    EXPECT_EQ(static_cast<uint32_t>(got.enumv()), o.dtype) << got.name();
    // Types without parameters have nothing further to compare, and the cast below is valid for
    // parameterized types alone.
    if (!got.has_param())
        return;
    const auto& p = reinterpret_cast<const dnn::DTypeParamTrait*>(got.trait())->param;
    EXPECT_EQ(p.scale, o.scale);
    // A negative zero_point in the fixture means that no zero point is compared. Scale is compared
    // exactly, with no tolerance.
    if (o.zero_point >= 0) {
        EXPECT_EQ(p.zero_point, o.zero_point);
    }
}

using Seen = std::map<VarNode*, std::shared_ptr<Collected>>;

// Compiles the vars of a loaded graph and runs it once.
Seen run_once(LoadResult& r, const std::vector<VarNode*>& vars) {
    Seen seen;
    ComputingGraph::OutputSpec spec;
    for (VarNode* v : vars) {
        // The list may name a var twice, as when a fixture output is also in output_list. One
        // callback per var is enough, since results are looked up by var.
        if (seen.count(v))
            continue;
        seen[v] = std::make_shared<Collected>();
        spec.push_back({v, collect(seen[v])});
    }
    r.graph->options().var_sanity_check_first_run = false;
    auto exec = r.graph->compile(spec);
    // Waits for the run to finish, so the callbacks have stored their bytes before seen is
    // returned.
    exec->execute().wait();
    return seen;
}

// Loads, fills the inputs, runs once and compares every listed output;
// then dumps the graph and reloads it.
void run_fixture(const Fixture& f, FileKind kind) {
    // Declared before the loader and the result, and therefore destroyed after both, since loaded
    // tensors may alias these bytes.
    ModelBuffer model(f.file);
    auto loader = GraphLoader::make(model.open(kind));
    // The level is set to WARN while loading so that expected warnings reach the capture. Catching
    // the engine error below lets the capture stop and the old level come back before any
    // assertion can leave the function.
    int old_level = set_log_level(static_cast<int>(LogLevel::WARN));
    platform::log_capture_start();
    LoadResult r;
    std::string err;
    try {
        r = loader->load(LoadConfig{}, false);
    } catch (const EngineError& e) {
        err = error_text(e);
    }
    auto lines = platform::log_capture_stop();
    set_log_level(old_level);
    ASSERT_EQ(err, "");
    if (f.log) {
        EXPECT_TRUE(logged(lines, f.log)) << f.log;
    }
    if (f.no_log) {
        EXPECT_FALSE(logged(lines, f.no_log)) << f.no_log;
    }

    fill_inputs(f, r);
    if (!f.output_list.empty()) {
        std::vector<std::string> names;
        for (VarNode* v : r.output_list)
            names.push_back(v->cname());
        EXPECT_EQ(names, f.output_list);
    }

    std::vector<VarNode*> vars;
    for (auto& o : f.outputs) {
        VarNode* v = find_output(r, o);
        ASSERT_NE(v, nullptr) << (o.name ? o.name : std::to_string(o.id));
        vars.push_back(v);
    }
    // The graph's own outputs are run together with the listed ones, because their results are the
    // reference for the reloaded graph further down.
    std::vector<VarNode*> all = vars;
    all.insert(all.end(), r.output_list.begin(), r.output_list.end());
    auto seen = run_once(r, all);

    for (size_t i = 0; i < f.outputs.size(); ++i) {
        auto& o = f.outputs[i];
        VarNode* v = vars[i];
        SCOPED_TRACE(o.name ? o.name : std::to_string(o.id));
        auto& got = *seen[v];
        std::lock_guard<std::mutex> lk(got.mtx);
        check_dtype(got.dtype, o);
        EXPECT_TRUE(got.shape.eq_shape(shape_of(o.shape))) << got.shape.to_string();
        EXPECT_EQ(got.bytes, o.bytes);
        if (o.comp_node) {
            EXPECT_EQ(v->comp_node(), CompNode::load(o.comp_node)) << v->comp_node().to_string();
        }
        if (o.opr_name) {
            EXPECT_EQ(std::string(v->owner_opr()->cname()), o.opr_name);
        }
        if (o.check_priority) {
            EXPECT_EQ(v->owner_opr()->node_prop().priority(), o.priority);
        }
    }

    // What the dumper writes of the loaded graph loads again and computes
    // the same outputs.
    std::vector<uint8_t> dumped;
    // The dumper writes into dumped through a pointer, so the vector must outlive it and must not
    // be read before dump() returns.
    auto dumper = GraphDumper::make(std::make_unique<VectorOutputFile>(&dumped));
    GraphDumpOptions opts;
    opts.var_name_level = 2;
    opts.store_opr_priority = true;
    dumper->dump(r.output_list, opts);
    ModelBuffer again(dumped);
    LoadResult r2 = GraphLoader::make(again.open(kind))->load(LoadConfig{}, false);
    // Taken from the first graph: its operator names are the ones the dump used as input names, so
    // fixture names alone would not find the tensors in r2.
    auto rename = input_oprs(r);
    fill_inputs(f, r2, &rename);
    // Outputs are paired by position below, so the counts must agree before r2's list is indexed.
    ASSERT_EQ(r2.output_list.size(), r.output_list.size());
    auto seen2 = run_once(r2, std::vector<VarNode*>(r2.output_list.begin(), r2.output_list.end()));
    for (size_t i = 0; i < r.output_list.size(); ++i) {
        SCOPED_TRACE(std::string("reloaded output ") + std::to_string(i));
        EXPECT_EQ(seen2.at(r2.output_list[i])->bytes, seen.at(r.output_list[i])->bytes);
        EXPECT_EQ(seen2.at(r2.output_list[i])->dtype, seen.at(r.output_list[i])->dtype);
    }

    // For the Python reader, which recomputes the dumper's hash
    // (tools/modelfile check).
    if (const char* dir = std::getenv("VYN_MODEL_DUMP_DIR")) {
        // The fixture runs once per file kind but the file name holds the fixture name alone, so
        // writing for one kind avoids overwriting it twice.
        if (kind == FileKind::kMemory) {
            std::ofstream(std::string(dir) + "/" + f.name + ".dumped.bin", std::ios::binary)
                    .write(reinterpret_cast<const char*>(dumped.data()),
                           static_cast<std::streamsize>(dumped.size()));
        }
    }
}

class PythonWrittenTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_engine();
        init_serialization();
    }
};

TEST_F(PythonWrittenTest, LoadsAndComputesNumpysResult) {
    size_t nr = 0;
    for (const Fixture& f : python_written::fixtures()) {
        if (f.error)
            continue;
        ++nr;
        for (FileKind kind : kKinds) {
            SCOPED_TRACE(std::string(f.name) + " (" + f.what + "), " + kind_name(kind));
            run_fixture(f, kind);
        }
    }
    // Without this, a fixture table with no loadable entries would pass without testing anything.
    EXPECT_GT(nr, 0u);
}

TEST_F(PythonWrittenTest, MalformedFilesFailWithTheirText) {
    for (const Fixture& f : python_written::fixtures()) {
        if (!f.error)
            continue;
        for (FileKind kind : kKinds) {
            SCOPED_TRACE(std::string(f.name) + " (" + f.what + "), " + kind_name(kind));
            ModelBuffer model(f.file);
            auto loader = GraphLoader::make(model.open(kind));
            // The preset text marks a load that did not throw, and it is what the failure message
            // then shows.
            std::string err = "<no error>";
            platform::log_capture_start();
            try {
                loader->load(LoadConfig{}, false);
            } catch (const EngineError& e) {
                err = error_text(e);
            }
            platform::log_capture_stop();
            EXPECT_NE(err, "<no error>");
            EXPECT_NE(err.find(f.error), std::string::npos) << err;
        }
    }
}

// Every cut of a valid file is refused with an engine error, never read
// past its end (ASan lane).
TEST_F(PythonWrittenTest, TruncatedFilesFailCleanly) {
    for (const Fixture& f : python_written::fixtures()) {
        // a cut inside trailing bytes still holds the whole graph
        if (f.error || std::string(f.name) == "trailing_bytes")
            continue;
        SCOPED_TRACE(f.name);
        // Cuts of 1 to 64 bytes are tried one by one, then every seventh length: 64, 71, 78 and so
        // on. A 100-byte file gets 63 + 6 = 69 cuts, the last at 99; neither the empty nor the
        // whole file is tried.
        for (size_t n = 1; n < f.file.size(); n += (n < 64 ? 1 : 7)) {
            std::vector<uint8_t> cut(f.file.begin(), f.file.begin() + static_cast<ptrdiff_t>(n));
            // The allocation is as long as the cut, not the original file, which lets ASan notice
            // a read beyond the cut.
            ModelBuffer model(cut);
            auto loader = GraphLoader::make(model.open(FileKind::kSharedWritable));
            bool failed = false;
            platform::log_capture_start();
            try {
                loader->load(LoadConfig{}, false);
            } catch (const EngineError&) {
                failed = true;
            }
            platform::log_capture_stop();
            EXPECT_TRUE(failed) << n << " of " << f.file.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace serialization
}  // namespace engine
