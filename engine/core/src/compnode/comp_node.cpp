// Comp node handle, locator texts, the factory by device type, the
// placeholder nodes and global finalization.
#include "engine/comp_node.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cpu_comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/comp_node_seq_recorder.h"
#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/spinlock.h"

namespace engine {

namespace {

using DeviceType = CompNode::DeviceType;
using Locator = CompNode::Locator;

struct DeviceTypeInfo {
    const char* text;
    uint32_t flags;
    const char* disabled_msg;  // null when the type loads
};

// Capability words and locator texts, by device type value.
const DeviceTypeInfo kDeviceTypes[CompNode::NR_DEVICE_TYPE] = {
        {"xpu", 83, nullptr},
        {"gpu", 76, "cuda disabled at compile time"},
        {"cpu", 83, nullptr},
        {"cambricon", 76, "cambricon disabled at compile time"},
        {"fpga", 18, "fpga disabled at compile time"},
        {"opencl", 7, nullptr},
        {"hexagon", 0, nullptr},
        {"cadence", 48, nullptr},
        {"rocm", 76, "rocm disabled at compile time"},
        {"atlas", 76, "atlas disabled at compile time"},
        {"enflame", 16, "enflame disabled at compile time"},
        {"multithread", 83, nullptr},
        {"mc40", 12, "mc40 disabled at compile time"},
};

[[noreturn]] void invalid_id(const std::string& id) {
    engine_throw("invalid comp node id: %s", id.c_str());
}

// Reads one or more decimal digits at s[pos]; returns false when there are
// none. Values beyond the 32-bit range are refused: locators come from files.
bool read_digits(const std::string& s, size_t& pos, int& out) {
    size_t begin = pos;
    long long v = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        v = v * 10 + (s[pos] - '0');
        if (v > INT_MAX)
            return false;
        ++pos;
    }
    if (pos == begin)
        return false;
    out = static_cast<int>(v);
    return true;
}

// strtol-like read of the thread count after "multithread:default:":
// leading blanks and a sign accepted, trailing characters ignored.
bool read_leading_int(const char* text, int& out) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

DeviceType type_from_name(const std::string& id) {
    char c0 = id[0], c2 = id[2];
    auto pick = [&]() -> DeviceType {
        switch (c0) {
            case 'a': return DeviceType::ATLAS;
            case 'f': return DeviceType::FPGA;
            case 'h': return DeviceType::HEXAGON;
            case 'o': return DeviceType::OPENCL;
            default: break;
        }
        if (c2 == 'd') return DeviceType::CADENCE;
        if (c0 == 'r') return DeviceType::ROCM;
        if (c2 == 'm') return DeviceType::CAMBRICON;
        if (c0 == 'e') return DeviceType::ENFLAME;
        if (c0 == 'm') return DeviceType::MULTITHREAD;
        std::string three = id.substr(0, 3);
        if (three == "cpu") return DeviceType::CPU;
        if (three == "gpu") return DeviceType::CUDA;
        if (three == "xpu") return DeviceType::XPU;
        invalid_id(id);
    };
    DeviceType type = pick();
    const char* name = kDeviceTypes[static_cast<int>(type)].text;
    if (id.compare(0, std::strlen(name), name) != 0)
        invalid_id(id);
    return type;
}

std::string stream_text(int v) {
    switch (v) {
        case CompNode::Stream::COPY: return "COPY";
        case CompNode::Stream::REMOTE_SEND: return "REMOTE_SEND";
        case CompNode::Stream::LOOP_SWAP: return "LOOP_SWAP";
        default: return std::to_string(v);
    }
}

}  // namespace

/* ---------------- Locator ---------------- */

Locator Locator::parse(const std::string& id) {
    if (id.size() <= 2)
        invalid_id(id);
    if (id == "cpu:default")
        return {DeviceType::CPU, DEVICE_CPU_DEFAULT, 0};
    static const char kMtDefault[] = "multithread:default";
    if (id.compare(0, sizeof(kMtDefault) - 1, kMtDefault) == 0) {
        int nr_threads = 0;
        // the 20th character is skipped whatever it is
        if (id.size() <= 20 || !read_leading_int(id.c_str() + 20, nr_threads))
            invalid_id(id);
        return {DeviceType::MULTITHREAD, DEVICE_MULTITHREAD_DEFAULT, nr_threads};
    }

    DeviceType type = type_from_name(id);
    size_t pos = std::strlen(kDeviceTypes[static_cast<int>(type)].text);
    int first = 0, second = 0;
    bool first_given = true;
    if (pos < id.size() && id[pos] == 'x') {
        first = -1;
        ++pos;
    } else if (pos == id.size()) {
        if (type != DeviceType::XPU)
            invalid_id(id);
        return {DeviceType::XPU, -1, 0};
    } else if (id[pos] == ':') {
        first_given = false;
    } else if (!read_digits(id, pos, first)) {
        invalid_id(id);
    }
    if (pos < id.size()) {
        if (id[pos] != ':')
            invalid_id(id);
        ++pos;
        if (!read_digits(id, pos, second) || pos != id.size())
            invalid_id(id);
    }

    if (type != DeviceType::MULTITHREAD)
        return {type, first, second};
    // the number after the name is the thread count, after ":" the device
    if (!first_given || first == 0)
        invalid_id(id);
    return {type, second, first};
}

Locator Locator::to_physical() const {
    engine_assert(stream >= 0);
    Locator ret = *this;
    if (ret.type == DeviceType::XPU)
        ret.type = DeviceType::CPU;
    if (ret.device == -1)
        ret.device = 0;
    return ret;
}

std::string Locator::to_string() const {
    if (device == DEVICE_MULTITHREAD_DEFAULT)
        return "multithread:default:" + stream_text(stream);
    if (device == DEVICE_CPU_DEFAULT)
        return "cpu:default";
    int t = static_cast<int>(type);
    if (t < 0 || t >= CompNode::NR_DEVICE_TYPE)
        engine_throw("bad device type");
    if (type == DeviceType::MULTITHREAD)
        return std::string("multithread") + stream_text(stream) + ":" + stream_text(device);
    std::string dev;
    if (device == -1) {
        dev = "x";
    } else {
        engine_assert(device >= 0);
        dev = std::to_string(device);
    }
    return std::string(kDeviceTypes[t].text) + dev + ":" + stream_text(stream);
}

/* ---------------- CompNode::Impl defaults ---------------- */

void CompNode::Impl::add_callback(std::function<void()>&&) {
    engine_throw("Unsupported add callback to comp node %s", m_locator.to_string().c_str());
}

uint64_t CompNode::Impl::get_uid() {
    engine_throw("get_uid is not impl yet");
}

/* ---------------- placeholder nodes ---------------- */

namespace {

const char kHexagonDisabled[] =
        "hexagon is disabled at compile time; no operations should be dispatched to the "
        "fake hexagon comp node";

// Placeholders allocate from the C heap and do no work; they exist so that
// graphs naming these devices can be built and serialized.
class FakeCompNodeBase : public CompNode::Impl {
public:
    FakeCompNodeBase(const Locator& physical, const Locator& logical, DeviceType type)
            : Impl(free_c, free_c) {
        m_locator = physical;
        m_locator_logical = logical;
        m_env.init_placeholder(this, type);
    }
    ~FakeCompNodeBase() override { m_env.fini(); }
    // Releases the environment at finalize; the object stays for the
    // tensors that outlive it, which free through free_c.
    void end() { m_env.fini(); }

    void* alloc_device(size_t size) override { return std::malloc(size); }
    void* alloc_host(size_t size) override { return std::malloc(size); }
    void copy_to_host(void* host_ptr, const void* device_ptr, size_t size) override {
        std::memcpy(host_ptr, device_ptr, size);
    }
    void copy_to_device(void* device_ptr, const void* host_ptr, size_t size) override {
        std::memcpy(device_ptr, host_ptr, size);
    }
    size_t get_mem_addr_alignment() override { return 1; }
    void sync() override {}

protected:
    // Copies to this node directly, to a CPU node through its queue.
    void fake_peer_copy(Impl* dest_impl, void* dest, const void* src, size_t size,
                        const char* refusal) {
        if (dest_impl == this) {
            std::memcpy(dest, src, size);
            return;
        }
        engine_assert_expr("dest_impl->env().property().type == DeviceType::CPU",
                           dest_impl->env().property().type == DeviceType::CPU, "%s",
                           refusal);
        dest_impl->copy_to_device(dest, src, size);
    }

private:
    static void free_c(Impl*, void* ptr) { std::free(ptr); }
};

class FakeHexagonCompNode final : public FakeCompNodeBase {
public:
    FakeHexagonCompNode(const Locator& physical, const Locator& logical)
            : FakeCompNodeBase(physical, logical, DeviceType::HEXAGON) {}

    const void* type_id() const override {
        static const char id = 0;
        return &id;
    }
    void peer_copy_to(Impl* dest_impl, void* dest, const void* src, size_t size) override {
        fake_peer_copy(dest_impl, dest, src, size, "Hexagon peer_copy_to only implemented for CPU");
    }
    std::unique_ptr<CompNode::Event> create_event(size_t) override {
        engine_throw("%s", kHexagonDisabled);
    }
    const void* mem_node() override {
        static const char node = 0;
        return &node;
    }
    std::pair<size_t, size_t> get_mem_status_bytes() override {
        engine_throw("%s", kHexagonDisabled);
    }
};

class FakeCadenceCompNode final : public FakeCompNodeBase {
public:
    FakeCadenceCompNode(const Locator& physical, const Locator& logical)
            : FakeCompNodeBase(physical, logical, DeviceType::CADENCE) {}

    const void* type_id() const override {
        static const char id = 0;
        return &id;
    }
    void peer_copy_to(Impl* dest_impl, void* dest, const void* src, size_t size) override {
        fake_peer_copy(dest_impl, dest, src, size, "Cadence peer_copy_to only implemented for CPU");
    }
    std::unique_ptr<CompNode::Event> create_event(size_t) override {
        engine_throw("Using create_event of fake cadence compnode");
    }
    const void* mem_node() override { return cpu_mem_node(); }
    std::pair<size_t, size_t> get_mem_status_bytes() override { return {0, 0}; }
};

// Placeholder nodes ended by finalize: never deleted, so that tensors kept
// past finalize (or dropped at exit after it) still reach their function
// slots; a later load makes new nodes.
std::mutex g_ended_placeholders_mtx;  // guards g_ended_placeholders
auto* const g_ended_placeholders = new std::vector<std::unique_ptr<FakeCompNodeBase>>();

void end_placeholder(std::unique_ptr<FakeCompNodeBase> node) {
    if (!node)
        return;
    node->end();
    std::lock_guard<std::mutex> lk(g_ended_placeholders_mtx);
    g_ended_placeholders->push_back(std::move(node));
}

struct HexagonState {
    SpinLock lock;
    std::unique_ptr<FakeHexagonCompNode> node;
};
// Made before main, so that it outlives the finalization run at exit.
HexagonState g_hexagon_state;
HexagonState& hexagon_state() {
    return g_hexagon_state;
}

CompNode::Impl* load_hexagon(const Locator& physical, const Locator& logical) {
    engine_assert_expr(
            "locator_physical.type == DeviceType::HEXAGON && locator_logical.type == "
            "DeviceType::HEXAGON",
            physical.type == DeviceType::HEXAGON && logical.type == DeviceType::HEXAGON);
    engine_assert_expr("locator_physical.device == 0 && locator_physical.stream == 0",
                       physical.device == 0 && physical.stream == 0,
                       "no comp node %s, there is only one hexagon comp node hexagon0:0",
                       physical.to_string().c_str());
    auto& st = hexagon_state();
    std::lock_guard<SpinLock> lk(st.lock);
    if (!st.node) {
        engine_log_warn(
                "hexagon is disabled at compile time; use a fake hexagon comp node so graphs "
                "can be built and serialized");
        st.node = std::make_unique<FakeHexagonCompNode>(physical, logical);
    }
    return st.node.get();
}

struct LocatorPairHash {
    static size_t hash(const Locator& l) {
        return static_cast<size_t>(static_cast<int>(l.type)) * 16 + l.device + l.stream * 256;
    }
    size_t operator()(const std::pair<Locator, Locator>& p) const {
        return hash(p.first) * 20141203 + hash(p.second);
    }
};

struct CadenceState {
    std::mutex mtx;
    std::unordered_map<std::pair<Locator, Locator>, FakeCadenceCompNode*, LocatorPairHash> map;
    std::unique_ptr<FakeCadenceCompNode> slots[4];
    // nodes replaced in their slot, kept for the handles made from them
    std::vector<std::unique_ptr<FakeCadenceCompNode>> retired;
};
SpinLock g_cadence_lock;
std::unique_ptr<CadenceState> g_cadence_state;

CompNode::Impl* load_cadence(const Locator& physical, const Locator& logical) {
    engine_assert_expr(
            "locator_physical.type == DeviceType::CADENCE && locator_logical.type == "
            "DeviceType::CADENCE",
            physical.type == DeviceType::CADENCE && logical.type == DeviceType::CADENCE);
    uint8_t logical_device = static_cast<uint8_t>(logical.device);
    engine_assert(logical_device == 0 || logical_device == 1 || logical_device == 2 ||
                          logical_device == 3,
                  "Invalid cadence dsp device ID.");
    CadenceState* st;
    {
        std::lock_guard<SpinLock> lk(g_cadence_lock);
        if (!g_cadence_state)
            g_cadence_state = std::make_unique<CadenceState>();
        st = g_cadence_state.get();
    }
    std::lock_guard<std::mutex> lk(st->mtx);
    auto key = std::make_pair(physical, logical);
    auto it = st->map.find(key);
    if (it != st->map.end())
        return it->second;
    engine_log_warn(
            "cadence is disabled at compile time; use a fake cadence comp node so graphs can "
            "be built and serialized");
    // A slot taken by another pair is given the new node, which both share.
    auto& slot = st->slots[logical_device];
    auto node = std::make_unique<FakeCadenceCompNode>(physical, logical);
    FakeCadenceCompNode* ret = node.get();
    for (auto& kv : st->map)
        if (kv.second == slot.get())
            kv.second = ret;
    if (slot)
        st->retired.push_back(std::move(slot));
    slot = std::move(node);
    st->map[key] = ret;
    return ret;
}

/* ---------------- OpenCL slot ---------------- */

std::mutex g_opencl_mtx;  // guards the slot only, never held while the backend runs
OpenCLCompNodeFactory g_opencl_factory;

}  // namespace

OpenCLCompNodeFactory opencl_comp_node_factory() {
    std::lock_guard<std::mutex> lk(g_opencl_mtx);
    return g_opencl_factory;
}

namespace {

// The backend's load makes a node whose environment asks the slot for the
// handle maker again, so it runs on a copy of the slot.
CompNode::Impl* load_opencl(const Locator& physical, const Locator& logical) {
    OpenCLCompNodeFactory factory = opencl_comp_node_factory();
    int nr_gpu = factory.nr_devices ? factory.nr_devices() : 0;
    engine_assert_expr("locator.device >= 0 && locator.device < nr_gpu",
                       physical.device >= 0 && physical.device < nr_gpu,
                       "request opencl device #%d out of valid range [0, %d)", physical.device,
                       nr_gpu);
    return factory.load(physical, logical);
}

void opencl_call(std::function<void()> OpenCLCompNodeFactory::*op) {
    OpenCLCompNodeFactory factory = opencl_comp_node_factory();
    if (factory.*op)
        (factory.*op)();
}

/* ---------------- bound objects ---------------- */

}  // namespace

class CompNodeBoundObjectList {
public:
    static CompNodeBoundObjectList& inst() {
        // Never destroyed: finalize at exit and bound objects that die at
        // exit use it, and it is often made after finalize was registered.
        static CompNodeBoundObjectList* const list = new CompNodeBoundObjectList;
        return *list;
    }

    void add(CompNodeBoundObject* obj) {
        std::lock_guard<SpinLock> lk(m_lock);
        obj->m_prev = nullptr;
        obj->m_next = m_head;
        if (m_head)
            m_head->m_prev = obj;
        m_head = obj;
        obj->m_linked = true;
    }

    void remove(CompNodeBoundObject* obj) {
        std::lock_guard<SpinLock> lk(m_lock);
        unlink(obj);
    }

    // Each object is unlinked under the spin lock and finalized after it is
    // released, so that a finalization may destroy other bound objects
    // (their destructors unlink them under the same lock). One thread
    // finalizes at a time: an object destroyed by another's finalization
    // cannot be in the hands of a second finalizing thread.
    void finalize_all() {
        std::lock_guard<std::recursive_mutex> serial(m_finalize_mtx);
        std::vector<std::shared_ptr<void>> held;
        for (;;) {
            CompNodeBoundObject* obj;
            {
                std::lock_guard<SpinLock> lk(m_lock);
                obj = m_head;
                if (!obj)
                    break;
                unlink(obj);
            }
            auto keep = obj->finalize_guarded();
            if (keep && keep.use_count() == 1)
                held.push_back(std::move(keep));
        }
        // released once all are finalized: they may be used until then
        held.clear();
    }

private:
    void unlink(CompNodeBoundObject* obj) {
        if (!obj->m_linked)
            return;
        if (obj->m_prev)
            obj->m_prev->m_next = obj->m_next;
        else
            m_head = obj->m_next;
        if (obj->m_next)
            obj->m_next->m_prev = obj->m_prev;
        obj->m_prev = obj->m_next = nullptr;
        obj->m_linked = false;
    }

    SpinLock m_lock;  // guards the list links of every object
    CompNodeBoundObject* m_head = nullptr;
    std::recursive_mutex m_finalize_mtx;  // one finalize_all at a time
};

CompNodeBoundObject::CompNodeBoundObject() {
    CompNodeBoundObjectList::inst().add(this);
}

CompNodeBoundObject::~CompNodeBoundObject() {
    CompNodeBoundObjectList::inst().remove(this);
}

std::shared_ptr<void> CompNodeBoundObject::finalize_guarded() {
    engine_assert_expr("!m_state", m_state.load() == 0);
    m_state = 1;
    auto ret = on_comp_node_finalize();
    m_state = 2;
    return ret;
}

void CompNodeBoundObject::check_not_finalized() const {
    if (m_state.load() == 2)
        engine_throw(
                "method called on CompNode-depdendent object after CompNode finalization");
}

/* ---------------- CompNode ---------------- */

namespace {
std::atomic<bool> g_finalize_registered[CompNode::NR_DEVICE_TYPE];

void finalize_nodes();
void end_placeholders();

void finalize_at_exit() {
    try {
        // An exit from inside a CPU node's task: finalizing would wait for
        // that task (the objects bound to nodes wait for their work, the
        // CPU nodes for their queues) and join the thread it runs on. The
        // process is ending; the nodes and what uses them are left as they
        // are, also by the exit steps that follow, but the placeholders,
        // which wait for nothing, are ended as usual.
        if (CpuCompNode::in_node_task()) {
            CpuCompNode::abandon();
            end_placeholders();
            return;
        }
        finalize_nodes();
    } catch (...) {
        // nothing may escape at process exit
    }
}

void register_finalize(DeviceType type) {
    if (g_finalize_registered[static_cast<int>(type)].exchange(true))
        return;
    int err = std::atexit(finalize_at_exit);
    engine_assert(!err, "failed to register CompNode::finalize at exit");
}
}  // namespace

void register_opencl_comp_node_factory(OpenCLCompNodeFactory factory) {
    std::lock_guard<std::mutex> lk(g_opencl_mtx);
    g_opencl_factory = std::move(factory);
}

CompNode CompNode::load(const std::string& id) {
    return load(Locator::parse(id));
}

CompNode CompNode::load(const Locator& locator) {
    return load(locator.to_physical(), locator);
}

CompNode CompNode::load(const Locator& physical, const Locator& logical) {
    init_runtime();
    int phy_device_type_num = static_cast<int>(physical.type);
    engine_assert(phy_device_type_num < NR_DEVICE_TYPE,
                  "bad device type; maybe new device type is added but NR_DEVICE_TYPE is not "
                  "modified?");
    // Every load waits until the default node exists (not only the first
    // one to get here): it is made before any other node, and its end at
    // exit is registered before the finalize this load registers, so that
    // finalize runs first and frees what it holds on the default node.
    default_cpu();
    if (physical.type == DeviceType::XPU || phy_device_type_num < 0)
        engine_throw("bad device type");

    Impl* impl = nullptr;
    switch (physical.type) {
        case DeviceType::CPU:
        case DeviceType::MULTITHREAD:
            impl = CpuCompNode::load(physical, logical);
            break;
        case DeviceType::OPENCL:
            impl = load_opencl(physical, logical);
            break;
        case DeviceType::HEXAGON:
            impl = load_hexagon(physical, logical);
            break;
        case DeviceType::CADENCE:
            impl = load_cadence(physical, logical);
            break;
        default:
            engine_throw("%s", kDeviceTypes[phy_device_type_num].disabled_msg);
    }
    register_finalize(physical.type);
    return CompNode(impl);
}

CompNode CompNode::default_cpu() {
    init_runtime();
    return CompNode(CpuCompNode::default_cpu_impl());
}

void CompNode::sync_all() {
    CpuCompNode::sync_all();
    opencl_call(&OpenCLCompNodeFactory::sync_all);
    auto& hex = hexagon_state();
    std::lock_guard<SpinLock> lk(hex.lock);
    if (hex.node)
        hex.node->sync();
}

void CompNode::finalize() {
    if (CpuCompNode::in_node_task())
        engine_throw("CompNode::finalize called from a task of a CPU comp node");
    finalize_nodes();
}

namespace {
void finalize_nodes() {
    CompNodeBoundObjectList::inst().finalize_all();
    CpuCompNode::finalize();
    opencl_call(&OpenCLCompNodeFactory::finalize);
    end_placeholders();
}

void end_placeholders() {
    std::unique_ptr<FakeCompNodeBase> hexagon;
    {
        auto& hex = hexagon_state();
        std::lock_guard<SpinLock> lk(hex.lock);
        hexagon = std::move(hex.node);
    }
    end_placeholder(std::move(hexagon));
    std::unique_ptr<CadenceState> cadence;
    {
        std::lock_guard<SpinLock> lk(g_cadence_lock);
        cadence = std::move(g_cadence_state);
    }
    if (cadence) {
        for (auto& slot : cadence->slots)
            end_placeholder(std::move(slot));
        for (auto& node : cadence->retired)
            end_placeholder(std::move(node));
    }
}
}  // namespace

bool CompNode::contain_flag(DeviceType type, uint32_t mask) {
    int t = static_cast<int>(type);
    if (t == 0)
        t = static_cast<int>(DeviceType::CPU);
    if (t < 1 || t >= NR_DEVICE_TYPE)
        engine_throw("unexpected device type");
    return (kDeviceTypes[t].flags & mask) != 0;
}

void* CompNode::alloc_device(size_t size) const {
    return checked_impl()->alloc_device(size);
}
void CompNode::free_device(void* ptr) const {
    checked_impl()->free_device(m_impl, ptr);
}
void* CompNode::alloc_host(size_t size) const {
    return checked_impl()->alloc_host(size);
}
void CompNode::free_host(void* ptr) const {
    checked_impl()->free_host(m_impl, ptr);
}
void CompNode::copy_to_host(void* host_ptr, const void* device_ptr, size_t size) const {
    checked_impl()->copy_to_host(host_ptr, device_ptr, size);
}
void CompNode::copy_to_device(void* device_ptr, const void* host_ptr, size_t size) const {
    checked_impl()->copy_to_device(device_ptr, host_ptr, size);
}
void CompNode::peer_copy_to(CompNode dest, void* dest_ptr, const void* src_ptr,
                            size_t size) const {
    checked_impl()->peer_copy_to(dest.checked_impl(), dest_ptr, src_ptr, size);
}
size_t CompNode::get_mem_addr_alignment() const {
    return checked_impl()->get_mem_addr_alignment();
}
size_t CompNode::get_mem_padding() const {
    return checked_impl()->get_mem_padding();
}
std::unique_ptr<CompNode::Event> CompNode::create_event(size_t flags) const {
    return checked_impl()->create_event(flags);
}
void CompNode::sync() const {
    checked_impl()->sync();
}
const void* CompNode::mem_node() const {
    return checked_impl()->mem_node();
}
std::pair<size_t, size_t> CompNode::get_mem_status_bytes() const {
    return checked_impl()->get_mem_status_bytes();
}
const Locator& CompNode::locator() const {
    return checked_impl()->locator();
}
const Locator& CompNode::locator_logical() const {
    return checked_impl()->locator_logical();
}
std::unique_ptr<CompNodeSeqRecorder> CompNode::create_seq_recorder() const {
    return checked_impl()->create_seq_recorder();
}
void CompNode::add_callback(std::function<void()>&& cb) const {
    checked_impl()->add_callback(std::move(cb));
}
uint64_t CompNode::get_uid() const {
    return checked_impl()->get_uid();
}

CompNode CompNode::change_stream(int dest_stream) const {
    engine_assert(m_impl);
    Locator physical = m_impl->locator(), logical = m_impl->locator_logical();
    physical.stream = logical.stream = dest_stream;
    return load(physical, logical);
}

CompNode::DeviceType CompNode::device_type() const {
    return checked_impl()->env().property().type;
}

CompNodeContext& CompNode::env() const {
    return checked_impl()->env();
}

// A default-made node names no device: refuse instead of reading through null.
CompNode::Impl* CompNode::checked_impl() const {
    engine_assert(m_impl);
    return m_impl;
}

std::string CompNode::to_string() const {
    if (!m_impl)
        return "invalid";
    return m_impl->locator().to_string();
}

}  // namespace engine
