#pragma once
// The environment of a comp node: its device type, the device-specific
// context (CPU dispatcher or OpenCL property), its user data and, made on
// first request, the operator-library handle that creates operators for it.
// Also the implementation interface every kind of comp node fulfils.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "dnn/dispatcher.h"
#include "engine/comp_node.h"
#include "engine/comp_node_seq_recorder.h"
#include "engine/utils/recursive_spinlock.h"

namespace dnn {
class Handle;
}

namespace engine {

class UserDataSlots;

// The CPU dispatcher that comp nodes hand to their operator-library handle:
// the library's interface plus a dispatch counter and affinity requests.
class CompNodeCpuDispatcher : public dnn::CpuDispatcher {
public:
    using AffinityCallBack = std::function<void(size_t thread_id)>;

    // Dispatch calls so far that were not captured by a recorder.
    virtual size_t nr_dispatched() const = 0;
    // Runs cb with its thread id on every thread that runs the node's tasks.
    virtual void set_affinity(AffinityCallBack&& cb) = 0;
    // Dispatches code of the node's users (an output callback) as one task,
    // recorded and replayed like any other. While it runs, what it hands
    // this node runs at once, after the work before it, and no recorder
    // takes it, so that a replay repeats the call with the replay's results.
    virtual void dispatch_user_task(Task&& task) = 0;
};

// Device-specific state of an OpenCL node; defined by the OpenCL backend.
struct OpenCLProperty;

class CompNodeContext {
public:
    struct Property {
        CompNode::DeviceType type = CompNode::DeviceType::XPU;
    };

    CompNodeContext();
    ~CompNodeContext();
    CompNodeContext(const CompNodeContext&) = delete;
    CompNodeContext& operator=(const CompNodeContext&) = delete;

    void init_cpu(CompNode::Impl* impl, std::shared_ptr<CompNodeCpuDispatcher> dispatcher);
    void init_opencl(CompNode::Impl* impl, std::shared_ptr<OpenCLProperty> property);
    void init_placeholder(CompNode::Impl* impl, CompNode::DeviceType type);

    const Property& property() const { return m_property; }
    size_t mem_alignment() const { return m_mem_alignment; }
    CompNode comp_node() const;

    const std::shared_ptr<CompNodeCpuDispatcher>& dispatcher() const;
    const std::shared_ptr<OpenCLProperty>& opencl_property() const;

    // Made on first call; every operator made on it runs on this node.
    dnn::Handle* dnn_handle();

    UserDataSlots& user_data() { return *m_user_data_container; }

    // Drops the user data (and so the handle) and the device context.
    void fini();

    [[noreturn]] static void on_bad_device_type(CompNode::DeviceType expected,
                                                CompNode::DeviceType actual);

private:
    CompNode::Impl* m_comp_node_impl = nullptr;
    Property m_property;
    size_t m_mem_alignment = 1;
    std::shared_ptr<OpenCLProperty> m_opencl_property;
    std::shared_ptr<CompNodeCpuDispatcher> m_cpu_dispatcher;
    std::unique_ptr<UserDataSlots> m_user_data_container;
    RecursiveSpinlock m_user_data_lock;  // guards creation of user data
};

class CompNode::Impl {
public:
    using FreeFunc = void (*)(Impl* impl, void* ptr);

    // Plain function slots: they stay callable while the node is torn down
    // and after global finalization.
    const FreeFunc free_device;
    const FreeFunc free_host;

    virtual ~Impl() = default;

    // A per-class address, to tell kinds of implementation apart.
    virtual const void* type_id() const = 0;
    virtual void* alloc_device(size_t size) = 0;
    virtual void* alloc_host(size_t size) = 0;
    virtual void copy_to_host(void* host_ptr, const void* device_ptr, size_t size) = 0;
    virtual void copy_to_device(void* device_ptr, const void* host_ptr, size_t size) = 0;
    virtual void peer_copy_to(Impl* dest_impl, void* dest, const void* src, size_t size) = 0;
    virtual size_t get_mem_addr_alignment() = 0;
    virtual size_t get_mem_padding() { return 0; }
    virtual std::unique_ptr<Event> create_event(size_t flags) = 0;
    virtual void sync() = 0;
    // Nodes that answer the same address share memory.
    virtual const void* mem_node() = 0;
    virtual std::pair<size_t, size_t> get_mem_status_bytes() = 0;
    virtual const Locator& locator() { return m_locator; }
    virtual const Locator& locator_logical() { return m_locator_logical; }
    virtual std::unique_ptr<CompNodeSeqRecorder> create_seq_recorder() { return {}; }
    virtual void add_callback(std::function<void()>&& cb);
    virtual uint64_t get_uid();

    CompNodeContext& env() { return m_env; }

protected:
    Impl(FreeFunc free_device_fn, FreeFunc free_host_fn)
            : free_device(free_device_fn), free_host(free_host_fn) {}

    CompNodeContext m_env;
    Locator m_locator;
    Locator m_locator_logical;
};

// The OpenCL backend registers its comp-node factory here at initialisation;
// with none registered there are no OpenCL devices.
struct OpenCLCompNodeFactory {
    std::function<int()> nr_devices;
    std::function<CompNode::Impl*(const CompNode::Locator& physical,
                                  const CompNode::Locator& logical)>
            load;
    std::function<void()> sync_all;
    std::function<void()> finalize;
    // Makes the operator-library handle of an OpenCL node.
    std::function<std::unique_ptr<dnn::Handle>(CompNodeContext& env)> make_dnn_handle;
};

void register_opencl_comp_node_factory(OpenCLCompNodeFactory factory);

}  // namespace engine
