#pragma once
// Turns a model graph file into a computing graph.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

struct LoadResult {
    std::shared_ptr<ComputingGraph> graph;
    std::unordered_map<std::string, std::shared_ptr<HostTensor>> tensors_by_name;
    std::unordered_map<std::string, VarNode*> outputs_by_name;
    std::unordered_map<uint64_t, VarNode*> outputs_by_id;
    VarNodeArray output_list;
};

class GraphLoader {
public:
    // One per shared tensor record of the model.
    struct SharedValueSlot {
        std::string name;
        std::unordered_map<const void*, std::shared_ptr<DeviceTensor>> tensors_by_mem_node;
    };
    using SharedTensorSlots = std::vector<SharedValueSlot>;

    static std::unique_ptr<GraphLoader> make(std::unique_ptr<InputFile> file = {});

    virtual ~GraphLoader() = default;
    virtual std::unique_ptr<InputFile> swap_file(std::unique_ptr<InputFile> file) = 0;
    virtual LoadResult load(const LoadConfig& config, bool rewind) = 0;
    virtual const SharedTensorSlots& shared_tensor_slots() const = 0;
    virtual uint32_t format() const { return 0; }
};

// Reads the layout's byte span into dest, or skips it when dest is null.
void default_tensor_value_loader(void* dest, const dnn::TensorLayout& layout, InputFile& file);

// Reads a locator text and loads its comp node through the load's remap.
CompNode read_comp_node(OprLoadContext& ctx);

}  // namespace serialization
}  // namespace engine
