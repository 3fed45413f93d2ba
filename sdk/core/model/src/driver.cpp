#include "sdk/model/driver.h"

#include <cstring>

#include "engine/error.h"
#include "engine/log.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

std::string check_model_kind(InputStream& stream, const char* class_name,
                             std::initializer_list<const char*> kinds) {
    std::string kind = read_string(stream);
    for (const char* k : kinds)
        if (kind == k) return kind;
    sdk_error(5, std::string(class_name) + " meets a model that requires " + kind);
}

ModelDriver::ModelDriver(InputStream& stream, const char* class_name,
                         std::initializer_list<const char*> kinds)
        : m_kind(check_model_kind(stream, class_name, kinds)) {
    engine::set_log_level(2);
    m_description = read_string(stream);
}

ModelDriver::ModelDriver(std::string kind, InputStream& stream) : m_kind(std::move(kind)) {
    engine::set_log_level(2);
    m_description = read_string(stream);
}

void load_driver_network(Network& network, InputStream& stream, LoadContext& context,
                         const DeviceOption& device, const DriverLoad& how) {
    NetworkLoadArgs args;
    args.network = &network;
    args.loader = context.get(how.index);
    args.config = context.make_load_config(device);
    if (how.extend_config) how.extend_config(args.config);
    args.single_face_mode = how.single_face_mode;
    args.input_shape_hook = how.input_shape_hook;
    args.load_mutex = context.load_mutex(how.index);
    load_network(stream, args);
}

void ModelDriver::load(InputStream& stream, LoadContext& context, const DeviceOption& device,
                       const DriverLoad& how) {
    load_driver_network(m_network, stream, context, device, how);
}

std::shared_ptr<engine::HostTensor> ModelDriver::bind_output(const char* name) {
    auto dest = std::make_shared<engine::HostTensor>();
    append_output_spec(m_network, m_output_spec, name, dest.get());
    m_outputs.push_back(dest);
    return dest;
}

std::shared_ptr<engine::HostTensor> ModelDriver::bind_required_output(const char* name) {
    require_output(name);
    return bind_output(name);
}

void ModelDriver::compile() {
    m_executable = m_network.graph->compile(m_output_spec);
    // the spec's vars belong to the graph
    m_output_spec.clear();
    if (m_network.graph->options().comp_node_seq_record_level != 2) return;
    // a recorded executable runs only once its graph is gone, and the graph
    // must have no other owner then
    m_network.clear_var_maps();
    engine::release_unique_graph(m_network.graph);
}

void ModelDriver::warm_up(const char* input_name, const dnn::TensorShape& shape) {
    if (!global_option(4)) return;
    engine::HostTensor& in = input(input_name);
    in.resize(shape);
    std::memset(in.raw_ptr(), 0, in.layout().span().dist_byte());
    run();
}

engine::HostTensor& ModelDriver::input(const char* name) {
    auto it = m_network.tensor_map.find(name);
    if (it == m_network.tensor_map.end())
        sdk_fail(std::string("the network of ") + m_kind + " has no input " + name);
    return *it->second;
}

bool ModelDriver::has_output(const char* name) const {
    return m_network.outputs_by_name.count(name) != 0;
}

void ModelDriver::require_input(const char* name) { (void)input(name); }

void ModelDriver::require_output(const char* name) const {
    if (!has_output(name))
        sdk_fail(std::string("the network of ") + m_kind + " has no output " + name);
}

void ModelDriver::run() {
    engine_assert(m_executable, "driver run before its network was compiled");
    m_executable->execute().wait();
}

}  // namespace sdk
