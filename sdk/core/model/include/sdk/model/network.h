#pragma once
// Loading the network section of a model stream into the engine: the input
// adaptor over SDK streams, the SDK-built graph path, the memory input file
// of option 5, output binding and the quantized tensor-value reader.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/comp_node.h"
#include "graph/graph.h"
#include "serialization/file.h"
#include "serialization/graph_loader.h"
#include "sdk/model/stream.h"

namespace sdk {

// One loaded graph: the engine's load result under the names drivers use.
struct Network {
    std::shared_ptr<engine::ComputingGraph> graph;
    std::unordered_map<std::string, std::shared_ptr<engine::HostTensor>> tensor_map;
    std::unordered_map<std::string, engine::VarNode*> outputs_by_name;
    std::unordered_map<uint64_t, engine::VarNode*> outputs_by_id;
    engine::VarNodeArray output_list;

    void assign(engine::serialization::LoadResult&& result);
    // Drops the var maps (they point into the graph), so that a graph about
    // to be released is held by nothing else.
    void clear_var_maps();
};

struct NetworkLoadArgs {
    Network* network = nullptr;
    std::shared_ptr<engine::serialization::GraphLoader> loader;
    engine::serialization::LoadConfig config;
    // Non-zero: the driver runs one face at a time (with option 6 the SDK
    // builds the graph, inputs of that batch).
    uint64_t single_face_mode = 0;
    std::function<dnn::TensorShape(const std::string& name)> input_shape_hook;
    // Held through the load when the loader is shared (LoadContext::load_mutex);
    // a shared loader's weights never stay inside the pack (option 5).
    std::mutex* load_mutex = nullptr;
};

// Reads the 4-byte word and one graph; the stream ends up after the graph.
void load_network(InputStream& stream, NetworkLoadArgs& args);

// The engine's input file over an SDK stream (borrowed), sized by the bytes
// the stream had left when the adaptor was made; it cannot rewind.
class VYNInputAdaptor final : public engine::serialization::InputFile,
                              public engine::serialization::SizedInput {
public:
    explicit VYNInputAdaptor(InputStream& stream);
    void rewind() override;
    void skip(size_t n) override;
    void read(void* dst, size_t n) override;
    size_t tell() override { return static_cast<size_t>(m_total); }
    size_t total_size() const override { return static_cast<size_t>(m_size); }

private:
    InputStream& m_stream;
    uint64_t m_total = 0;
    uint64_t m_size;
};

// Appends {var, copy into dest} for the network's output called name; a
// name the network lacks gives an empty var, which the compile refuses.
void append_output_spec(Network& network, engine::ComputingGraph::OutputSpec& spec,
                        const char* name, engine::HostTensor* dest);

// A value reader for LoadConfig::value_reader: a method byte, then 0 the
// engine's stored value, 1 (2): f32 scale, f32 offset and one u8 (u16) code
// per element, value = offset + scale * code. Float32 values only.
void load_quantized_tensor_value(void* dest, const dnn::TensorLayout& layout,
                                 engine::serialization::InputFile& file);

// Parses a locator text, makes it physical and loads (or reuses) its node.
engine::CompNode load_comp_node_from_locator(const std::string& text);

}  // namespace sdk
