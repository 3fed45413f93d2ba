/*
 * Gives operator serializers their view of a load or a dump: the context supplies the bytes, the
 * graph and the options, and read_param and write_param move parameter records through its virtual
 * read and write. Both sides hold a format number and a tag switch, and a record has to be read
 * with the same switch, Tag and order as it was written. Outside format 0 the two differ: reading
 * fails, while writing puts out nothing.
 */
#pragma once
// What operator loaders and dumpers receive, and the options of a load and a
// dump.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/tensor.h"
#include "engine/utils/user_data_slots.h"
#include "graph/graph.h"
#include "serialization/file.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {

struct LoadConfig {
    bool const_var_shape = false;
    std::function<void(const std::string& name, bool has_value,
                       const std::shared_ptr<HostTensor>& tensor)>
            tensor_hook;
    // The default does nothing, so the remap can be called without a test. The other functions
    // here start empty, and calling an empty std::function throws.
    std::function<void(CompNode::Locator& locator)> comp_node_remap = [](CompNode::Locator&) {};
    std::function<OprRegistry::Loader(const std::string& id)> opr_loader_maker;
    std::shared_ptr<UserDataSlots> user_data_store;
    std::shared_ptr<ComputingGraph> target_graph;
    // Reads the value into dest, or skips it when dest is null.
    std::function<void(void* dest, const dnn::TensorLayout& layout, InputFile& file)>
            value_reader;
};

class OprLoadContext {
public:
    virtual ~OprLoadContext() = default;
    virtual ComputingGraph& graph() = 0;
    virtual std::shared_ptr<HostTensor> load_tensor() = 0;
    virtual std::shared_ptr<DeviceTensor> load_shared_tensor() = 0;
    virtual const LoadConfig& config() const = 0;
    virtual std::string read_sized_buffer();
    virtual SharedBuffer read_sized_shared_buffer();
    virtual void read(void* dst, size_t n) = 0;
    virtual SharedBuffer read_shared_buffer(size_t n) = 0;

    OprRegistry::Loader make_opr_loader(const std::string& id);
    dnn::DType read_dtype();

    uint32_t format() const { return m_format; }
    uint32_t model_version() const { return m_model_version; }
    bool param_tag_enabled() const { return m_param_tag_enabled; }

    // A parameter record as its raw bytes, after its TAG when tags are on.
    template <class Param, uint32_t Tag = Param::TAG>
    Param read_param();

protected:
    OprLoadContext(uint32_t format, uint32_t model_version)
            : m_format(format), m_model_version(model_version) {}

    uint32_t m_format;
    uint32_t m_model_version;
    // No setter is offered, so a derived context has to switch this on before the first record;
    // otherwise a stored tag would be taken for the first four bytes of the record.
    bool m_param_tag_enabled = false;
};

enum class TensorDumpMethod {
    INPUT_NO_VALUE = 0,
    INPUT_WITH_VALUE = 1,
    VALUE_SHARED = 2,
    ANONYMOUS_VALUE = 3,
};

struct GraphDumpOptions {
    int32_t var_name_level = 1;
    bool shared_value_names = false;
    bool store_opr_priority = false;
    bool store_opr_names = true;
    // Every new options object gets its own store, whereas a LoadConfig starts with a null one.
    // Copies of the options share the store.
    std::shared_ptr<UserDataSlots> user_data_store = std::make_shared<UserDataSlots>();
    std::function<void(OutputFile& file, const OperatorNodeBase& opr, const HostTensor& value)>
            value_writer;
    std::vector<std::pair<std::string, VarNode*>> extra_output_names;
};

class OprDumpContext {
public:
    virtual ~OprDumpContext() = default;
    virtual void dump_tensor(const std::string& name, const HostTensor& tensor,
                             TensorDumpMethod method) = 0;
    virtual const GraphDumpOptions& config() const = 0;
    virtual void write_sized_buffer(const void* data, size_t n);
    virtual void write(const void* data, size_t n) = 0;

    void write_dtype(dnn::DType dtype);
    uint32_t format() const { return m_format; }
    bool param_tag_enabled() const { return m_param_tag_enabled; }

    template <class Param, uint32_t Tag = Param::TAG>
    void write_param(const Param& p);

protected:
    explicit OprDumpContext(uint32_t format) : m_format(format) {}

    uint32_t m_format;
    bool m_param_tag_enabled = false;
};

template <class Param, uint32_t Tag>
Param OprLoadContext::read_param() {
    engine_assert_expr("0", m_format == 0);
    if (m_param_tag_enabled) {
        uint32_t tag;
        read(&tag, sizeof(tag));
        // A mismatch stops before the record's own bytes are read, so a record of another type is
        // not taken for a Param.
        engine_assert_expr("pack.tag == Param::TAG", tag == Tag);
    }
    Param p;
    // The layout of Param in memory is the stored layout, so adding or moving a field changes the
    // format. A 16-byte record takes 20 bytes with tags on.
    read(&p, sizeof(p));
    return p;
}

template <class Param, uint32_t Tag>
void OprDumpContext::write_param(const Param& p) {
    // Leaving before the tag keeps the output free of half a record, and lets dumpers call this
    // whatever the format is.
    if (m_format != 0)
        return;
    if (m_param_tag_enabled) {
        uint32_t tag = Tag;
        write(&tag, sizeof(tag));
    }
    write(&p, sizeof(p));
}

}  // namespace serialization
}  // namespace engine
