// The OpenCL comp node: the node table, the node record's operations, the
// device list and the registration of the backend.
#include "opencl/comp_node.h"

#include <atomic>
#include <functional>

#include "dnn/handle.h"
#include "engine/error.h"
#include "engine/log.h"
#include "opencl/device_info.h"
#include "opencl/errors.h"
#include "opencl/handle.h"
#include "opencl/kernel.h"
#include "opencl_node.h"

namespace dnn {
namespace opencl {
namespace {

// A string query, asked twice: for the size, then into a buffer of it.
template <typename Id, typename Info>
std::string query_string(cl_int (*query)(Id, Info, size_t, void*, size_t*), Id id, Info info,
                         const char* size_text, const char* value_text) {
    // The size OpenCL reports for a string counts the terminating zero, so the result is one
    // longer than its text: a name of 4 letters gives size 5. Printing through c_str() stops at
    // the right place, but comparing the string with a literal by == would not match.
    size_t size = 0;
    opencl_check_text(size_text, query(id, info, 0, nullptr, &size));
    std::string ret(size, '\0');
    // With size 0 there is no byte to point &ret[0] at for the driver, so the second query is
    // skipped and the empty string returned.
    if (size) opencl_check_text(value_text, query(id, info, size, &ret[0], nullptr));
    return ret;
}

std::string platform_string(cl_platform_id id, cl_platform_info info) {
    return query_string(&clGetPlatformInfo, id, info,
                        "clGetPlatformInfo(id, info, 0, nullptr, &size)",
                        "clGetPlatformInfo(id, info, size, &ret[0], nullptr)");
}

std::string device_string(cl_device_id id, cl_device_info info) {
    return query_string(&clGetDeviceInfo, id, info, "clGetDeviceInfo(id, info, 0, nullptr, &size)",
                        "clGetDeviceInfo(id, info, size, &ret[0], nullptr)");
}

// Walks platforms, then the devices of each, in the order the driver reports them. A record's
// position in the result is the device number used by locators and get_device_property, so
// reordering or filtering here renumbers the devices for callers.
std::vector<OpenCLDeviceRecord> build_opencl_device_list() {
    std::vector<OpenCLDeviceRecord> list;
    cl_uint nr_platforms = 0;
    // A failure here counts as having no devices and is not raised, so a process without a usable
    // driver still gets an (empty) list. The queries further down are checked, because by then a
    // platform is known to exist.
    if (clGetPlatformIDs(0, nullptr, &nr_platforms) != CL_SUCCESS || !nr_platforms) return list;
    std::vector<cl_platform_id> platform_ids(nr_platforms);
    opencl_check_text("clGetPlatformIDs(nr_platforms, platform_ids.data(), nullptr)",
                      clGetPlatformIDs(nr_platforms, platform_ids.data(), nullptr));
    for (cl_platform_id pid : platform_ids) {
        cl_uint nr_devices = 0;
        opencl_check_text("clGetDeviceIDs(pid, CL_DEVICE_TYPE_ALL, 0, nullptr, &nr_devices)",
                          clGetDeviceIDs(pid, CL_DEVICE_TYPE_ALL, 0, nullptr, &nr_devices));
        if (!nr_devices) continue;
        // Filled once per platform and copied for each of its devices below, so the platform
        // strings are not queried again for every device.
        OpenCLDeviceRecord platform;
        platform.platform_id = pid;
        platform.platform_name = platform_string(pid, CL_PLATFORM_NAME);
        platform.platform_vendor = platform_string(pid, CL_PLATFORM_VENDOR);
        platform.platform_version = platform_string(pid, CL_PLATFORM_VERSION);
        std::vector<cl_device_id> device_ids(nr_devices);
        opencl_check_text(
                "clGetDeviceIDs(pid, CL_DEVICE_TYPE_ALL, nr_devices, device_ids.data(), nullptr)",
                clGetDeviceIDs(pid, CL_DEVICE_TYPE_ALL, nr_devices, device_ids.data(), nullptr));
        for (cl_device_id did : device_ids) {
            OpenCLDeviceRecord record = platform;
            record.device_id = did;
            record.device_name = device_string(did, CL_DEVICE_NAME);
            record.device_vendor = device_string(did, CL_DEVICE_VENDOR);
            record.device_version = device_string(did, CL_DEVICE_VERSION);
            list.push_back(std::move(record));
        }
    }
    if (list.empty()) {
        engine_log_warn("no opencl device found");
        return list;
    }
    std::string lines;
    for (size_t i = 0; i < list.size(); ++i) {
        const OpenCLDeviceRecord& r = list[i];
        // The separator goes before each line but the first: two devices give "#0 ...", a newline,
        // "#1 ...", with nothing trailing.
        if (i) lines += "\n";
        lines += engine::ssprintf("  #%zu: platform=(%s, %s, %s) device=(%s, %s, %s)", i,
                                  r.platform_name.c_str(), r.platform_vendor.c_str(),
                                  r.platform_version.c_str(), r.device_name.c_str(),
                                  r.device_vendor.c_str(), r.device_version.c_str());
    }
    engine_log_info("opencl device list:\n%s", lines.c_str());
    return list;
}

}  // namespace

const std::vector<OpenCLDeviceRecord>& opencl_device_list() {
    // Built by the first caller while concurrent callers wait, then kept unchanged for the rest of
    // the process, even when empty. If building throws, nothing is kept and the next call tries
    // again.
    static const std::vector<OpenCLDeviceRecord> list = build_opencl_device_list();
    return list;
}

OpenCLDeviceProperty get_device_property(int index) {
    // at() throws std::out_of_range for a bad index. A negative one is caught too, since the cast
    // turns -1 into the largest size_t.
    const OpenCLDeviceRecord& r = opencl_device_list().at(static_cast<size_t>(index));
    OpenCLDeviceProperty property;
    property.profile = false;
    property.platform = r.platform_id;
    property.device = r.device_id;
    engine_log_info("init opencl device #%d: version=`%s' profile=%d", index,
                    r.device_version.c_str(), static_cast<int>(property.profile));
    return property;
}

}  // namespace opencl
}  // namespace dnn

namespace engine {
namespace opencl_node {
namespace {

// Node records are made kChunk at a time, as loads need them: a finalized
// table stays in memory for the rest of the process, and of it only the
// records handed out are needed.
struct Registry {
    // With chunks of 8 the table has 1024 / 8 = 128 chunk slots. The limit should stay a multiple
    // of kChunk, or the last records would have no slot.
    static constexpr size_t MAX_NR_COMP_NODE = 1024;
    static constexpr size_t kChunk = 8;
    std::mutex mtx;  // serialises load, sync_all and finalize
    // filled in order; read without the mutex by the free functions
    std::atomic<OpenCLCompNodeImpl*> chunks[MAX_NR_COMP_NODE / kChunk]{};
    // Counts records ever handed out from this table. It does not go down: a record whose init
    // failed stays counted and is reused by a later load.
    size_t nr_node = 0;

    ~Registry() {
        // Slots that were not filled hold null, on which delete[] does nothing.
        for (auto& c : chunks) delete[] c.load();
    }

    // i < nr_node
    OpenCLCompNodeImpl& node(size_t i) {
        // Record 19 is entry 3 of chunk 2. The acquire load pairs with the release store in add(),
        // so a reader that sees the chunk also sees its constructed records.
        return chunks[i / kChunk].load(std::memory_order_acquire)[i % kChunk];
    }

    // Under mtx, with nr_node < MAX_NR_COMP_NODE.
    OpenCLCompNodeImpl& add() {
        // A new chunk is needed when nr_node reaches a multiple of 8. Chunks are separate arrays
        // and existing ones are not moved, so pointers to records stay valid as the table grows.
        // If the allocation throws, nr_node is unchanged.
        auto& chunk = chunks[nr_node / kChunk];
        if (!chunk.load(std::memory_order_relaxed))
            chunk.store(new OpenCLCompNodeImpl[kChunk], std::memory_order_release);
        return node(nr_node++);
    }

    // Compares addresses only and does not dereference n, so it can be asked about a record of
    // another table. It also answers yes for records of a chunk that were not handed out yet;
    // live_node rules those out with initialized().
    bool contains(const OpenCLCompNodeImpl* n) const {
        for (const auto& c : chunks) {
            const OpenCLCompNodeImpl* p = c.load(std::memory_order_acquire);
            // Chunks are filled in order, so the first empty slot ends the search.
            if (!p) return false;
            // std::less orders pointers into unrelated arrays consistently, which the built-in <
            // does not guarantee.
            std::less<const OpenCLCompNodeImpl*> before;
            if (!before(n, p) && before(n, p + kChunk)) return true;
        }
        return false;
    }
};

std::atomic<Registry*> g_registry{nullptr};
SpinLock g_registry_create_lock;  // guards the creation of g_registry and g_retired

// Finalized tables. Their records are released but stay in memory for the
// rest of the process: storages made before finalize still call the free
// functions through them.
std::vector<std::unique_ptr<Registry>>& retired() {
    // Allocated and not deleted on purpose: a static object would be destroyed at exit, and the
    // records with it, while storages could still call the free functions.
    static auto* list = new std::vector<std::unique_ptr<Registry>>();
    return *list;
}
std::atomic<bool> g_after_finalize_logged{false};

// Returns the live table, creating it if there is none. After finalize has cleared g_registry, the
// next call makes a fresh table.
Registry& registry() {
    if (Registry* r = g_registry.load(std::memory_order_acquire)) return *r;
    std::lock_guard<SpinLock> lock(g_registry_create_lock);
    // Another thread may have created the table between the first look and taking the lock;
    // without this second look its table would be overwritten and lost.
    if (Registry* r = g_registry.load(std::memory_order_acquire)) return *r;
    auto* r = new Registry();
    g_registry.store(r, std::memory_order_release);
    return *r;
}

// The record of impl when it belongs to the live table and is loaded.
OpenCLCompNodeImpl* live_node(CompNode::Impl* impl) {
    // The order of the tests matters: initialized() is asked only once the address is known to lie
    // in the live table. A null result tells the free functions to do nothing.
    Registry* sd = g_registry.load(std::memory_order_acquire);
    auto* node = static_cast<OpenCLCompNodeImpl*>(impl);
    if (sd && sd->contains(node) && node->initialized())
        return node;
    // exchange returns the previous value, so just one caller logs, even when several threads
    // arrive together.
    if (!g_after_finalize_logged.exchange(true))
        engine_log_warn("opencl comp node method called after global finalize");
    return nullptr;
}

// Only the address matters: type_id() is compared with it to recognise records of this class.
char g_type_tag;

// Builds the node's handle in three layers: device handle, computing handle, then dnn::Handle.
// Passing prop->runtime makes the computing handle work on the node's own runtime, so the handle
// must be gone before that runtime is.
std::unique_ptr<dnn::Handle> make_dnn_handle(CompNodeContext& env) {
    const auto& prop = env.opencl_property();
    dnn::DeviceHandle* device = dnn::create_device_handle(std::make_unique<dnn::DeviceContext>(
            static_cast<uint32_t>(dnn::Platform::OPENCL), prop->device));
    dnn::ComputingHandle* computing = nullptr;
    std::unique_ptr<dnn::Handle> handle;
    try {
        dnn::opencl::make_opencl_computing_handle(&computing, device, 0, prop->runtime);
        handle = dnn::Handle::make(computing, 0);
    } catch (...) {
        // computing is still null if its own creation failed before setting it; the device handle
        // exists in either case.
        if (computing) dnn::destroy_computing_handle(computing);
        dnn::destroy_device_handle(device);
        throw;
    }
    // From here the two lower handles live as long as the dnn handle. They go in reverse order of
    // creation, because the computing handle was made over the device handle.
    handle->set_destructor([computing, device] {
        dnn::destroy_computing_handle(computing);
        dnn::destroy_device_handle(device);
    });
    return handle;
}

}  // namespace

OpenCLCompNodeImpl::OpenCLCompNodeImpl() : Impl(free_device_impl, free_host_impl) {
    // Device -1 marks a record that no load has initialised yet; init() puts the real locators in.
    m_locator = {CompNode::DeviceType::XPU, -1, 0};
    m_locator_logical = m_locator;
}

OpenCLCompNodeImpl::~OpenCLCompNodeImpl() { release(); }

const void* OpenCLCompNodeImpl::type_tag() { return &g_type_tag; }

// Assembles the runtime in a local pointer and sets m_initialized last, so the free functions do
// not accept a half-built record. On failure the parts are undone and the record stays
// uninitialised, ready for another load.
void OpenCLCompNodeImpl::init(const CompNode::Locator& physical, const CompNode::Locator& logical) {
    engine_assert_expr("!available_node->m_initialized", !m_initialized);
    m_locator = physical;
    m_locator_logical = logical;
    try {
        auto runtime = std::make_unique<OpenCLCompNodeRuntime>(
                dnn::opencl::get_device_property(physical.device));
        runtime->queue().set_node(this);
        auto property = std::make_shared<OpenCLProperty>();
        property->context = runtime->context();
        property->queue = runtime->queue().queue();
        property->device_info =
                std::make_shared<dnn::opencl::OpenCLDeviceInfo>(runtime->property().device);
        // This raw pointer, and the queue pointer captured below, stay valid when the unique_ptr
        // is moved into m_node_runtime, since the runtime object itself does not move. They die
        // with it, which is why both teardown paths drop the environment and property first.
        property->runtime = runtime.get();
        property->device = physical.device;
        property->dispatch_user_task = [queue = &runtime->queue()](OpenCLProperty::UserTask&& t) {
            queue->dispatch_user_task(std::move(t));
        };
        m_node_runtime = std::move(runtime);
        m_property = property;
        m_env.init_opencl(this, std::move(property));
    } catch (...) {
        m_env.fini();
        m_property.reset();
        m_node_runtime.reset();
        throw;
    }
    m_initialized = true;
}

void OpenCLCompNodeImpl::release() {
    // the handle (and the kernels of its operators) before the queue
    m_env.fini();
    m_property.reset();
    m_node_runtime.reset();
    m_initialized = false;
}

CLMemRef OpenCLCompNodeImpl::resolve(const void* ptr, size_t size) const {
    // ptr is a made-up address, not memory the host can read. For an allocation starting at A, ptr
    // = A + 64 resolves to its buffer with offset 64, provided size bytes from there are still
    // inside it.
    return m_node_runtime->memory_manager().get_cl_mem(reinterpret_cast<uint64_t>(ptr), size, 0);
}

void* OpenCLCompNodeImpl::alloc_device(size_t size) {
    return reinterpret_cast<void*>(m_node_runtime->memory_manager().alloc(size));
}

void* OpenCLCompNodeImpl::alloc_host(size_t size) {
    return m_node_runtime->alloc_mapped_host(size);
}

void OpenCLCompNodeImpl::copy_to_host(void* host_ptr, const void* device_ptr, size_t size) {
    CLMemRef src = resolve(device_ptr, size);
    // Non-blocking: host_ptr must stay allocated, and its contents may not be used, until the
    // queue has been synchronised.
    m_node_runtime->queue().read(host_ptr, src.mem, src.offset, size, false);
}

void OpenCLCompNodeImpl::copy_to_device(void* device_ptr, const void* host_ptr, size_t size) {
    CLMemRef dst = resolve(device_ptr, size);
    m_node_runtime->queue().write(dst.mem, dst.offset, host_ptr, size);
}

void OpenCLCompNodeImpl::peer_copy_to(Impl* dest_impl, void* dest, const void* src, size_t size) {
    if (dest_impl->type_id() == type_tag()) {
        // Only copies within one node are handled; another OpenCL node fails here even if it is on
        // the same device.
        engine_assert_expr("this == dest_impl", this == dest_impl,
                           "unimplemented peer_copy_to for cross-opencl context");
        CLMemRef s = resolve(src, size), d = resolve(dest, size);
        m_node_runtime->queue().copy(d.mem, d.offset, s.mem, s.offset, size);
        return;
    }
    engine_assert_expr("dest_impl->env().property().type == DeviceType::CPU",
                       dest_impl->env().property().type == CompNode::DeviceType::CPU,
                       "opencl peer_copy_to only implemented for CPU");
    // in order with the CPU node's work, complete when its task ends
    dest_impl->env().dispatcher()->dispatch([this, dest, src, size] {
        // Resolved when the CPU task runs, not when it is dispatched, so src must still be
        // allocated then.
        CLMemRef s = resolve(src, size);
        m_node_runtime->queue().read(dest, s.mem, s.offset, size, true);
    });
}

size_t OpenCLCompNodeImpl::get_mem_addr_alignment() {
    return m_node_runtime->memory_manager().alignment();
}

std::unique_ptr<CompNode::Event> OpenCLCompNodeImpl::create_event(size_t flags) {
    return create_opencl_event(this, flags);
}

void OpenCLCompNodeImpl::sync() { m_node_runtime->queue().finish(); }

const void* OpenCLCompNodeImpl::mem_node() { return &m_node_runtime->memory_manager(); }

std::pair<size_t, size_t> OpenCLCompNodeImpl::get_mem_status_bytes() {
    OpenCLMemoryManager& mm = m_node_runtime->memory_manager();
    const uint64_t total = mm.total_size(), used = mm.used_size();
    // The pair is total and free bytes: 4096 in total with 1024 used gives {4096, 3072}.
    return {static_cast<size_t>(total), static_cast<size_t>(total - used)};
}

std::unique_ptr<CompNodeSeqRecorder> OpenCLCompNodeImpl::create_seq_recorder() {
    return create_opencl_seq_recorder(&m_node_runtime->queue(), this);
}

// Works on a copy of the callback, so the property's mutex is not held during the call and the
// callback may itself install another one. What it raises passes through to the free function.
void OpenCLCompNodeImpl::before_release(void* ptr) const {
    auto cb =
            m_property ? m_property->mem_release_callback() : OpenCLProperty::MemReleaseCallback();
    if (!cb) return;
    OpenCLSeqRecorder* rec = cur_recorder();
    cb(rec && rec->fake_exec(), ptr);
}

void OpenCLCompNodeImpl::free_device_impl(Impl* impl, void* ptr) {
    OpenCLCompNodeImpl* node = live_node(impl);
    if (!node) return;
    // Must come before the free: if the callback raises, the next line is not reached and the
    // allocation stays live.
    node->before_release(ptr);
    node->m_node_runtime->memory_manager().free(reinterpret_cast<uint64_t>(ptr));
}

void OpenCLCompNodeImpl::free_host_impl(Impl* impl, void* ptr) {
    OpenCLCompNodeImpl* node = live_node(impl);
    if (!node) return;
    node->before_release(ptr);
    node->m_node_runtime->free_mapped_host(ptr);
}

}  // namespace opencl_node

using opencl_node::OpenCLCompNodeImpl;
using opencl_node::Registry;

// Returns the initialised node with these locators, or initialises a record for them. The table's
// mutex is held through init, so two threads loading the same locators get the same node.
CompNode::Impl* OpenCLCompNode::load(const CompNode::Locator& physical,
                                     const CompNode::Locator& logical) {
    const int nr_gpu = static_cast<int>(dnn::opencl::opencl_device_list().size());
    const CompNode::Locator& locator = physical;
    engine_assert_expr("locator.device >= 0 && locator.device < nr_gpu",
                       locator.device >= 0 && locator.device < nr_gpu,
                       "request opencl device #%d out of valid range [0, %d)", locator.device,
                       nr_gpu);
    Registry& sd = opencl_node::registry();
    std::lock_guard<std::mutex> lock(sd.mtx);
    OpenCLCompNodeImpl* available_node = nullptr;
    for (size_t i = 0; i < sd.nr_node; ++i) {
        OpenCLCompNodeImpl& node = sd.node(i);
        if (node.initialized() && node.matches(physical, logical)) return &node;
        // The search goes on after finding a reusable record, since a later one may already match.
        // The last uninitialised record seen is taken.
        if (!node.initialized()) available_node = &node;
    }
    if (!available_node) {
        engine_assert_expr("sd.nr_node < sd.MAX_NR_COMP_NODE",
                           sd.nr_node < Registry::MAX_NR_COMP_NODE, "too many CompNode allocated");
        available_node = &sd.add();
    }
    // If this throws, the record remains in the table uninitialised, and the loop above finds it
    // on the next load.
    available_node->init(physical, logical);
    return available_node;
}

void OpenCLCompNode::sync_all() {
    Registry* sd = opencl_node::g_registry.load(std::memory_order_acquire);
    if (!sd) return;
    // Held while every queue is finished, so loads wait until the work is done.
    std::lock_guard<std::mutex> lock(sd->mtx);
    for (size_t i = 0; i < sd->nr_node; ++i)
        if (sd->node(i).initialized()) sd->node(i).runtime().queue().finish_now();
}

void OpenCLCompNode::finalize() {
    Registry* sd = opencl_node::g_registry.load(std::memory_order_acquire);
    if (!sd) return;
    // Runs before the mutex is taken below, because it locks the same non-recursive mutex itself.
    sync_all();
    Registry* owned;
    {
        std::lock_guard<SpinLock> lock(opencl_node::g_registry_create_lock);
        // Unpublishing the table first makes live_node turn away frees that arrive from now on. Of
        // two concurrent calls, the second gets null and returns.
        owned = opencl_node::g_registry.exchange(nullptr);
        if (!owned) return;
        opencl_node::retired().emplace_back(owned);
    }
    // Waits for a load still running on this table, so that its node is released as well.
    std::lock_guard<std::mutex> lock(owned->mtx);
    for (size_t i = 0; i < owned->nr_node; ++i) owned->node(i).release();
}

size_t OpenCLCompNode::nr_nodes() {
    Registry* sd = opencl_node::g_registry.load(std::memory_order_acquire);
    if (!sd) return 0;
    std::lock_guard<std::mutex> lock(sd->mtx);
    // Includes records that are currently uninitialised.
    return sd->nr_node;
}

void register_opencl_backend() {
    dnn::register_opencl_factories(
            [](dnn::DeviceHandle* device, int32_t flags) {
                dnn::ComputingHandle* out = nullptr;
                // The null runtime differs from make_dnn_handle, which passes the node's own:
                // handles made through this factory are not tied to a comp node.
                dnn::opencl::make_opencl_computing_handle(&out, device, flags, nullptr);
                return out;
            },
            [](dnn::ComputingHandle* computing) {
                return dnn::opencl::make_opencl_handle(computing);
            });
    OpenCLCompNodeFactory factory;
    // Wrapped in a function so that devices are enumerated when the count is first asked for, not
    // at registration.
    factory.nr_devices = [] { return static_cast<int>(dnn::opencl::opencl_device_list().size()); };
    factory.load = &OpenCLCompNode::load;
    factory.sync_all = &OpenCLCompNode::sync_all;
    factory.finalize = &OpenCLCompNode::finalize;
    factory.make_dnn_handle = &opencl_node::make_dnn_handle;
    register_opencl_comp_node_factory(std::move(factory));
}

}  // namespace engine
