/*
 * Gives every driver its life cycle: check the kind tag in the stream, read the description, load
 * the network, bind outputs to host tensors, compile, then fill inputs and run. The order matters
 * because each step uses up the stream or the state left by the one before: outputs are looked up
 * in a loaded network, and compile() turns the collected output spec into the executable that
 * run() needs. Two things live outside the drivers: a timing sink for each thread and one input
 * tap shared by all threads.
 */
#include "sdk/model/driver.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "engine/error.h"
#include "engine/log.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

namespace {
// Each thread has its own pointer, so setting a sink on one thread doesn't time the runs of
// another; null turns timing off.
thread_local NetworkTime* t_network_time = nullptr;
}  // namespace

// The sink isn't owned: it must outlive the runs of this thread until another sink or null is set.
void set_network_time_sink(NetworkTime* sink) { t_network_time = sink; }

// Consumes the kind string and returns it only if it equals one of the kinds exactly; otherwise
// error 5 names the kind that was read.
std::string check_model_kind(InputStream& stream, const char* class_name,
                             std::initializer_list<const char*> kinds) {
    std::string kind = read_string(stream);
    for (const char* k : kinds)
        if (kind == k) return kind;
    sdk_error(5, std::string(class_name) + " meets a model that requires " + kind);
}

// The kind is read in the initializer list and the description in the body, which is their order
// in the stream.
ModelDriver::ModelDriver(InputStream& stream, const char* class_name,
                         std::initializer_list<const char*> kinds, EngineLogLevel level)
        : m_kind(check_model_kind(stream, class_name, kinds)) {
    if (level == EngineLogLevel::kLowerTo2) engine::set_log_level(2);
    m_description = read_string(stream);
}

// For a caller that has already read the kind itself: the stream must stand at the description,
// and the kind isn't checked.
ModelDriver::ModelDriver(std::string kind, InputStream& stream) : m_kind(std::move(kind)) {
    engine::set_log_level(2);
    m_description = read_string(stream);
}

// Reads nothing; the class name serves as the kind in the error texts of input() and
// require_output().
ModelDriver::ModelDriver(const char* class_name) : m_kind(class_name) {}

namespace {
// Atomic because run() may load it on other threads; the release store pairs with the acquire load
// there, so a tap is seen fully built.
std::atomic<DriverInputTap*> g_input_tap{nullptr};
}  // namespace

void set_driver_input_tap_for_test(DriverInputTap* tap) {
    g_input_tap.store(tap, std::memory_order_release);
}

// how.index picks both the loader and the mutex, so a loader shared under an index is used only
// with the lock that belongs to it.
void load_driver_network(Network& network, InputStream& stream, LoadContext& context,
                         const DeviceOption& device, const DriverLoad& how) {
    NetworkLoadArgs args;
    args.network = &network;
    args.loader = context.get(how.index);
    args.config = context.make_load_config(device);
    // Runs after the device remap has been set, so the driver's extension works on a config that
    // already holds it.
    if (how.extend_config) how.extend_config(args.config);
    args.single_face_mode = how.single_face_mode;
    args.input_shape_hook = how.input_shape_hook;
    args.load_mutex = context.load_mutex(how.index);
    load_network(stream, args);
    // An input loaded without a value has no storage until it is resized:
    // every input gets its loaded shape in zeros, so that a run never reads
    // a null input, whether or not the driver fills it.
    for (auto& kv : network.tensor_map) {
        // Inputs that have storage, and those with no axes, are left alone. A float input of shape
        // {1, 3, 112, 112} gets 1 * 3 * 112 * 112 * 4 = 150528 zero bytes.
        engine::HostTensor& in = *kv.second;
        if (!in.empty() || !in.shape().ndim) continue;
        in.resize(dnn::TensorShape(in.shape()));
        // a shape with a 0 axis has no storage to clear
        if (const size_t bytes = in.layout().span().dist_byte())
            std::memset(in.raw_ptr(), 0, bytes);
    }
}

void ModelDriver::load(InputStream& stream, LoadContext& context, const DeviceOption& device,
                       const DriverLoad& how) {
    load_driver_network(m_network, stream, context, device, how);
}

// The output spec keeps only a raw pointer to dest, so m_outputs holds a second owner in case the
// caller drops its own. A name the network lacks is still appended, with a null var;
// bind_required_output() refuses it first.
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

// Call it after the last bind_output(), as the executable covers only the outputs in the spec at
// this point.
void ModelDriver::compile() {
    m_executable = m_network.graph->compile(m_output_spec);
    // the spec's vars belong to the graph
    m_output_spec.clear();
    // load_network() sets this level from global option 7. At level 2 the output maps are emptied
    // below, so has_output() then answers false for every name, while input() still works because
    // tensor_map is kept.
    if (m_network.graph->options().comp_node_seq_record_level != 2) return;
    // a recorded executable runs only once its graph is gone, and the graph
    // must have no other owner then
    m_network.clear_var_maps();
    engine::release_unique_graph(m_network.graph);
}

std::shared_ptr<engine::HostTensor> ModelDriver::load_with_output(InputStream& stream,
                                                                  LoadContext& context,
                                                                  const DeviceOption& device,
                                                                  const char* output) {
    load(stream, context, device);
    auto out = bind_output(output);
    compile();
    return out;
}

// Does nothing unless global option 4 is set. It goes through run(), so this run also reaches the
// tap and counts in the timing sink.
void ModelDriver::warm_up(const char* input_name, const dnn::TensorShape& shape) {
    if (!global_option(4)) return;
    engine::HostTensor& in = input(input_name, shape);
    std::memset(in.raw_ptr(), 0, in.layout().span().dist_byte());
    run();
}

// The reference is to the network's own tensor, so a caller fills an input by writing into it
// before run().
engine::HostTensor& ModelDriver::input(const char* name) {
    auto it = m_network.tensor_map.find(name);
    if (it == m_network.tensor_map.end())
        sdk_fail(std::string("the network of ") + m_kind + " has no input " + name);
    return *it->second;
}

bool ModelDriver::has_output(const char* name) const {
    return m_network.outputs_by_name.count(name) != 0;
}

// input() already fails on an unknown name, so the lookup alone is the check.
void ModelDriver::require_input(const char* name) { (void)input(name); }

void ModelDriver::require_output(const char* name) const {
    if (!has_output(name))
        sdk_fail(std::string("the network of ") + m_kind + " has no output " + name);
}

engine::HostTensor& ModelDriver::input(const char* name, const dnn::TensorShape& shape) {
    engine::HostTensor& in = input(name);
    in.resize(shape);
    in.raw_ptr();
    return in;
}

// Blocks until the execution has finished, so the bound output tensors are filled on return.
void ModelDriver::run() {
    engine_assert(m_executable, "driver run before its network was compiled");
    if (DriverInputTap* tap = g_input_tap.load(std::memory_order_acquire))
        tap->on_execute(*this, m_network);
    NetworkTime* sink = t_network_time;
    if (!sink) {
        m_executable->execute().wait();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    m_executable->execute().wait();
    // Only execute() and wait() lie between the two clock readings, so time spent in the tap isn't
    // counted. A run that throws adds neither time nor a count.
    const auto spent = std::chrono::steady_clock::now() - start;
    sink->nanoseconds += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
    ++sink->runs;
}

}  // namespace sdk
