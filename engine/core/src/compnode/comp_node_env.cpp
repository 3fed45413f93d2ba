// Comp node environment: device type, device context, user data and the
// operator-library handle of a node.
#include "engine/comp_node_env.h"

#include <mutex>

#include "cpu_comp_node.h"
#include "dnn/handle.h"
#include "engine/error.h"
#include "engine/operator_registration.h"
#include "engine/utils/type_key.h"
#include "engine/utils/user_data_slots.h"

namespace engine {

// Gives each node its environment: one of three init functions sets the device type, the back
// pointer to the node and an empty user-data container, and fini() takes it down. The
// operator-library handle is not a member of its own; dnn_handle() builds it on first request and
// parks it in the user-data container, so it lives as long as that container. The CPU and OpenCL
// inits request it at once to learn the memory alignment, while placeholders never do. OpenCL
// handles come from the registered factory, fetched through this function.
OpenCLCompNodeFactory opencl_comp_node_factory();

namespace {

// The user-data object that owns a node's handle and the contexts below it;
// the handle goes first, then the computing and the device handle.
class DnnHandleHolder {
public:
    DnnHandleHolder() = default;
    DnnHandleHolder(const DnnHandleHolder&) = delete;
    DnnHandleHolder& operator=(const DnnHandleHolder&) = delete;

    // Both raw pointers are null when the handle was adopted, and the computing one is also null
    // if its creation threw halfway through make_cpu, hence the two separate checks.
    ~DnnHandleHolder() {
        m_handle.reset();
        if (m_computing_handle)
            dnn::destroy_computing_handle(m_computing_handle);
        if (m_device_handle)
            dnn::destroy_device_handle(m_device_handle);
    }

    // Builds bottom up, storing each level in its member before making the next, so a throw at a
    // later step leaves the earlier ones to the destructor.
    void make_cpu(const std::shared_ptr<CompNodeCpuDispatcher>& dispatcher) {
        register_dnn_operators();
        m_device_handle = dnn::create_cpu_device_handle();
        m_computing_handle =
                dnn::create_computing_handle_with_dispatcher(m_device_handle, dispatcher, 0);
        m_handle = dnn::Handle::make(m_computing_handle, 0);
    }

    void adopt(std::unique_ptr<dnn::Handle> handle) { m_handle = std::move(handle); }

    dnn::Handle* handle() const { return m_handle.get(); }

private:
    dnn::DeviceHandle* m_device_handle = nullptr;
    dnn::ComputingHandle* m_computing_handle = nullptr;
    std::unique_ptr<dnn::Handle> m_handle;
};

}  // namespace

CompNodeContext::CompNodeContext() = default;

CompNodeContext::~CompNodeContext() {
    fini();
}

// User data goes first because the CPU handle in it was built on the dispatcher. A repeated call
// finds only null pointers and does nothing, which matters because placeholder nodes call it at
// finalize and again from their destructor. The type and the back pointer stay set.
void CompNodeContext::fini() {
    m_user_data_container.reset();
    m_cpu_dispatcher.reset();
    m_opencl_property.reset();
}

CompNode CompNodeContext::comp_node() const {
    return CompNodeImplHelper::make(m_comp_node_impl);
}

void CompNodeContext::init_cpu(CompNode::Impl* impl,
                               std::shared_ptr<CompNodeCpuDispatcher> dispatcher) {
    engine_assert(!m_user_data_container);
    m_comp_node_impl = impl;
    m_property.type = CompNode::DeviceType::CPU;
    m_cpu_dispatcher = std::move(dispatcher);
    m_user_data_container = std::make_unique<UserDataSlots>();
    // Must come last: dnn_handle() reads the type, the dispatcher and the container set above.
    m_mem_alignment = dnn_handle()->alignment_requirement();
}

void CompNodeContext::init_opencl(CompNode::Impl* impl,
                                  std::shared_ptr<OpenCLProperty> property) {
    m_comp_node_impl = impl;
    m_opencl_property = std::move(property);
    m_property.type = CompNode::DeviceType::OPENCL;
    m_user_data_container = std::make_unique<UserDataSlots>();
    // The factory's handle maker receives this context here, with the alignment not yet set.
    m_mem_alignment = dnn_handle()->alignment_requirement();
}

void CompNodeContext::init_placeholder(CompNode::Impl* impl, CompNode::DeviceType type) {
    m_comp_node_impl = impl;
    m_property.type = type;
    m_user_data_container = std::make_unique<UserDataSlots>();
    // A fixed value, since dnn_handle() refuses placeholder types.
    m_mem_alignment = 1;
}

void CompNodeContext::on_bad_device_type(CompNode::DeviceType expected,
                                         CompNode::DeviceType actual) {
    engine_throw("bad device type: expected=%d actual=%d", static_cast<int>(expected),
                 static_cast<int>(actual));
}

// The check looks at the type only, which fini() keeps, so after fini() this yields a null pointer
// instead of throwing.
const std::shared_ptr<CompNodeCpuDispatcher>& CompNodeContext::dispatcher() const {
    if (m_property.type != CompNode::DeviceType::CPU)
        on_bad_device_type(CompNode::DeviceType::CPU, m_property.type);
    return m_cpu_dispatcher;
}

const std::shared_ptr<OpenCLProperty>& CompNodeContext::opencl_property() const {
    if (m_property.type != CompNode::DeviceType::OPENCL)
        on_bad_device_type(CompNode::DeviceType::OPENCL, m_property.type);
    return m_opencl_property;
}

dnn::Handle* CompNodeContext::dnn_handle() {
    // Held from lookup to insertion, so two threads cannot both create a handle.
    std::lock_guard<RecursiveSpinlock> lk(m_user_data_lock);
    if (!m_user_data_container)
        engine_throw("comp node environment used after global finalize");
    // The result is a pointer to an array and its length; the last entry is used, so a length of 1
    // reads index 0.
    auto found = m_user_data_container->get(type_key<DnnHandleHolder>());
    if (found.second)
        return static_cast<DnnHandleHolder*>(found.first[found.second - 1])->handle();

    // Joins the container only once complete: if creation throws, the holder cleans up after
    // itself and the next call starts afresh.
    auto holder = std::make_shared<DnnHandleHolder>();
    switch (m_property.type) {
        case CompNode::DeviceType::CPU:
            holder->make_cpu(m_cpu_dispatcher);
            break;
        case CompNode::DeviceType::OPENCL: {
            auto factory = opencl_comp_node_factory();
            engine_assert(factory.make_dnn_handle, "no OpenCL backend is registered");
            holder->adopt(factory.make_dnn_handle(*this));
            break;
        }
        case CompNode::DeviceType::FPGA:
            engine_assert_expr("env.property().type != CompNode::DeviceType::FPGA", false);
            break;
        case CompNode::DeviceType::CADENCE:
            engine_throw("dnn handle is not created.");
        default:
            engine_assert_expr("init", false);
    }
    // Read before the holder is moved away. The container keeps ownership, so callers must not use
    // the pointer after fini().
    dnn::Handle* ret = holder->handle();
    m_user_data_container->add(std::move(holder));
    return ret;
}

}  // namespace engine
