#pragma once
// Writes the part of a graph that output vars depend on as a model file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

struct DumpSummary {
    uint64_t nr_opr = 0;
    uint64_t graph_hash = 0;
    uint64_t total_bytes = 0;
    uint64_t value_bytes = 0;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    std::vector<std::string> shared_names;
};

class GraphDumper {
public:
    static std::unique_ptr<GraphDumper> make(std::unique_ptr<OutputFile> file, uint32_t format = 0);

    virtual ~GraphDumper() = default;
    virtual DumpSummary dump(const VarNodeArray& output_vars,
                             const GraphDumpOptions& options = {}) = 0;
    virtual uint32_t format() const { return 0; }
};

}  // namespace serialization
}  // namespace engine
