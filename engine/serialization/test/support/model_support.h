#pragma once
// Shared helpers of the serialization tests: a byte builder for hand-made
// model files, dumping and loading through every memory file, running the
// loaded outputs and a sample graph of the data-entry operators.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "serialization/serializer.h"

namespace engine {
namespace test {

using serialization::GraphDumpOptions;
using serialization::LoadConfig;
using serialization::LoadResult;

constexpr uint64_t kElemwiseId = 0xebb39bdd9278b6daULL;
constexpr uint64_t kH2DId = 0x21d09889fd709229ULL;
constexpr uint64_t kSharedId = 0x4bb6b1881c563cf2ULL;
constexpr uint64_t kImmutableId = 0x60d52856bbd5a2b1ULL;
constexpr uint64_t kMultipleId = 0x13267eddd4493d87ULL;

struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    template <typename T>
    Bytes& pod(T v) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes& u32(uint32_t v) { return pod(v); }
    Bytes& u64(uint64_t v) { return pod(v); }
    Bytes& varint(uint64_t v) {
        auto e = serialization::write_varint(v);
        b.insert(b.end(), e.data, e.data + e.size);
        return *this;
    }
    Bytes& str(const std::string& s) {
        varint(s.size());
        return raw(s);
    }
    Bytes& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // Magic, feature byte, version when the feature says so, hash, shared count.
    Bytes& header(uint8_t feature, uint64_t shared_count, uint64_t hash = 1);
    // The dictionary, ended by a u64 0 when shorter than six.
    Bytes& dict(const std::vector<uint64_t>& ids);
};

enum class FileKind { MEMORY, SHARED_READONLY, SHARED_WRITABLE };
constexpr FileKind kAllFileKinds[] = {FileKind::MEMORY, FileKind::SHARED_READONLY,
                                      FileKind::SHARED_WRITABLE};
const char* file_kind_name(FileKind kind);

// A file over a private copy of bytes (the copy lives as long as the file).
std::unique_ptr<serialization::InputFile> make_file(const std::vector<uint8_t>& bytes,
                                                     FileKind kind);

std::vector<uint8_t> dump(const VarNodeArray& outputs, const GraphDumpOptions& options = {});
LoadResult load(const std::vector<uint8_t>& bytes, FileKind kind = FileKind::MEMORY,
                const LoadConfig& config = {});
// The load's engine error without its trailing newline, or "<no error>".
std::string load_error(const std::vector<uint8_t>& bytes, FileKind kind = FileKind::MEMORY,
                       const LoadConfig& config = {});

// Compiles the vars into one function, runs it once and returns the bytes
// of each value.
std::vector<std::vector<uint8_t>> run_outputs(ComputingGraph& graph, const VarNodeArray& vars);

std::shared_ptr<HostTensor> host_f32(CompNode cn, const dnn::TensorShape& shape, float base);
std::shared_ptr<DeviceTensor> dev_f32(CompNode cn, const dnn::TensorShape& shape, float base);

// Two Elemwise chains over every data-entry operator, one on cn0, one on
// cn1: y0 = (x + w) * c, y1 = max(m0, m1) - x1 with m the outputs of a
// multiple holder.
struct SampleGraph {
    std::shared_ptr<ComputingGraph> graph;
    VarNodeArray outputs;
};
SampleGraph make_sample_graph(CompNode cn0, CompNode cn1);

bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle);

}  // namespace test
}  // namespace engine

namespace engine {
namespace test {
// "assertion `expr' failed at ..." with the extra message when given (the
// trailing newline of the engine's text is ignored).
bool is_assertion_text(std::string what, const std::string& expr, const std::string& extra = "");
}  // namespace test
}  // namespace engine

namespace engine {
namespace test {

// A hand-made model, piece by piece, so that a test can change one piece:
// y = b + a over host inputs a and b (Float32, 3 elements, cpu:default) and
// a shared tensor s, outputs (y, id 7) and (s, id 8). Vars: a 0, s 1, b 2,
// y 3.
struct HandModel {
    uint8_t feature = 0;
    uint64_t hash = 1;
    uint64_t shared_count = 1;
    std::vector<uint64_t> dict = {kH2DId, kSharedId, kElemwiseId};
    std::vector<Bytes> oprs;
    Bytes outputs;
    Bytes tail;  // field 10 when the feature says so
    bool legacy_magic = false;
    Bytes opr_count;  // when set, stands for the varint operator count
    // where the shared value starts in bytes()
    size_t shared_value_offset() const;

    HandModel();
    std::vector<uint8_t> bytes() const;

    static Bytes h2d(const std::string& name, const std::vector<float>& vals, bool new_cn);
    static Bytes shared(const std::vector<float>& vals);
    // dictionary entry 2, two inputs at distances d1 and d2, ADD
    static Bytes elemwise_add(uint64_t d1, uint64_t d2);
};

}  // namespace test
}  // namespace engine
