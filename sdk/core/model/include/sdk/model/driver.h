#pragma once
// The base of every model driver and the construction frame they all follow:
// kind check, engine log level 2, description, settings (the driver's own),
// load through a load context, output binding, compile, release of a graph
// recorded at level 2, warm-up.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "sdk/model/stream.h"
#include "vynbase_fd.h"

namespace sdk {

class Driver {
public:
    Driver() = default;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    virtual ~Driver() = default;

    // The description string of the model stream.
    virtual const std::string& name() const = 0;
    // 1 grey input, 2 BGR colour input.
    virtual int color_spaces() const = 0;
};

// Benchmarks and tests: while a thread has a sink, every network run on it
// adds the time spent in the network's execute and wait. Off by default.
struct NetworkTime {
    uint64_t nanoseconds = 0;
    uint64_t runs = 0;
};
// The calling thread's sink; null turns it off.
void set_network_time_sink(NetworkTime* sink);

// Reads the model kind; one not in kinds fails with Error[5] class_name +
// " meets a model that requires " + the kind.
std::string check_model_kind(InputStream& stream, const char* class_name,
                             std::initializer_list<const char*> kinds);

// How a driver loads its network (step 5 and 6 of the frame).
struct DriverLoad {
    int index = 0;  // of the load context's loaders
    uint64_t single_face_mode = 0;
    std::function<dnn::TensorShape(const std::string&)> input_shape_hook;
    // Extends the load context's configuration (a value reader, an operator
    // maker) before the load.
    std::function<void(engine::serialization::LoadConfig&)> extend_config;
};

class ModelDriver;

// Tests only: told at every run of every driver, before its execution, with
// the network whose input tensors then hold what the run reads.
class DriverInputTap {
public:
    virtual ~DriverInputTap() = default;
    virtual void on_execute(const ModelDriver& driver, const Network& network) = 0;
};
// Installs the tap (null removes it); the tap must outlive the runs.
void set_driver_input_tap_for_test(DriverInputTap* tap);

// Steps 5-6 into a network of the driver's own (a driver holding several
// copies of one network loads each through this).
void load_driver_network(Network& network, InputStream& stream, LoadContext& context,
                         const DeviceOption& device, const DriverLoad& how = {});

// Drivers derive from this and call the steps in order from their
// constructor, reading their settings between them.
class ModelDriver : public Driver {
public:
    const std::string& name() const override { return m_description; }
    const std::string& kind() const { return m_kind; }
    const Network& network() const { return m_network; }

protected:
    // Whether step 2 runs: a few drivers with a kind and a description
    // leave the engine's log level as it is.
    enum class EngineLogLevel { kLowerTo2, kKeep };

    // Steps 1-3: kind check, engine log level 2, description.
    ModelDriver(InputStream& stream, const char* class_name,
                std::initializer_list<const char*> kinds,
                EngineLogLevel level = EngineLogLevel::kLowerTo2);
    // The same after a factory that read (and checked) the kind itself.
    ModelDriver(std::string kind, InputStream& stream);
    // The drivers whose streams carry no kind and no description: they read
    // their own header fields, if any; kind() is then the class name.
    explicit ModelDriver(const char* class_name);

    // Steps 5-6.
    void load(InputStream& stream, LoadContext& context, const DeviceOption& device,
              const DriverLoad& how = {});
    // Step 7, once per output in the driver's order: the host tensor the
    // output is copied into after every run.
    std::shared_ptr<engine::HostTensor> bind_output(const char* name);
    // The same for an output the network must have (else refused).
    std::shared_ptr<engine::HostTensor> bind_required_output(const char* name);
    // Step 7's compile, then step 8.
    void compile();
    // The frame of the drivers with one output and no kind: load the network
    // section at the stream's position, bind output, compile.
    std::shared_ptr<engine::HostTensor> load_with_output(InputStream& stream,
                                                         LoadContext& context,
                                                         const DeviceOption& device,
                                                         const char* output);
    // Step 9, when global option 4 is set: input of that shape, zeros, one run.
    void warm_up(const char* input_name, const dnn::TensorShape& shape);

    // The input host tensor called name; fails when the network has none.
    engine::HostTensor& input(const char* name);
    // The same resized to shape, its storage allocated: an input loaded
    // without a value has none before its first resize.
    engine::HostTensor& input(const char* name, const dnn::TensorShape& shape);
    bool has_output(const char* name) const;
    // Refuses a loaded network without the input or the output called name
    // (un-numbered failure).
    void require_input(const char* name);
    void require_output(const char* name) const;
    // Executes and waits: the bound outputs then hold the results.
    void run();

    Network m_network;
    std::unique_ptr<engine::AsyncExecutable> m_executable;

private:
    std::string m_kind;
    std::string m_description;
    engine::ComputingGraph::OutputSpec m_output_spec;
    std::vector<std::shared_ptr<engine::HostTensor>> m_outputs;
};

}  // namespace sdk
