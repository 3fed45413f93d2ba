#pragma once
// A comp node names one compute device and one stream on it. Every tensor and
// operator of the engine is bound to one; memory, copies, dispatched work and
// events all go through it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace engine {

class CompNodeContext;
class CompNodeSeqRecorder;

class CompNode {
public:
    enum class DeviceType : int32_t {
        XPU = 0,
        CUDA = 1,
        CPU = 2,
        CAMBRICON = 3,
        FPGA = 4,
        OPENCL = 5,
        HEXAGON = 6,
        CADENCE = 7,
        ROCM = 8,
        ATLAS = 9,
        ENFLAME = 10,
        MULTITHREAD = 11,
        MC40 = 12,
    };
    static constexpr int NR_DEVICE_TYPE = 13;

    // Named negative streams; they only appear in texts.
    struct Stream {
        static constexpr int COPY = -1;
        static constexpr int REMOTE_SEND = -2;
        static constexpr int LOOP_SWAP = -3;
    };

    struct Locator {
        static constexpr int DEVICE_CPU_DEFAULT = -1024;
        static constexpr int DEVICE_MULTITHREAD_DEFAULT = -1025;

        DeviceType type = DeviceType::CPU;
        int device = -1;  // -1: any device ("x")
        int stream = 0;   // MULTITHREAD: the number of threads

        static Locator parse(const std::string& id);
        Locator to_physical() const;
        std::string to_string() const;

        bool operator==(const Locator& rhs) const {
            return type == rhs.type && device == rhs.device && stream == rhs.stream;
        }
        bool operator!=(const Locator& rhs) const { return !(*this == rhs); }
    };

    class Impl;
    class Event;

    CompNode() = default;

    static CompNode load(const std::string& id);
    static CompNode load(const Locator& locator);
    static CompNode load(const Locator& physical, const Locator& logical);

    // The process-wide inline CPU node "cpu:default"; finalize keeps it.
    static CompNode default_cpu();

    static void sync_all();
    // Tears every object bound to comp nodes down, then the nodes themselves;
    // a later load starts afresh. Safe to run more than once.
    static void finalize();

    static bool contain_flag(DeviceType type, uint32_t mask);

    bool valid() const { return m_impl != nullptr; }

    void* alloc_device(size_t size) const;
    void free_device(void* ptr) const;
    void* alloc_host(size_t size) const;
    void free_host(void* ptr) const;

    void copy_to_host(void* host_ptr, const void* device_ptr, size_t size) const;
    void copy_to_device(void* device_ptr, const void* host_ptr, size_t size) const;
    void peer_copy_to(CompNode dest, void* dest_ptr, const void* src_ptr,
                      size_t size) const;

    size_t get_mem_addr_alignment() const;
    size_t get_mem_padding() const;

    std::unique_ptr<Event> create_event(size_t flags = 0) const;
    void sync() const;
    const void* mem_node() const;
    // (total bytes, free bytes)
    std::pair<size_t, size_t> get_mem_status_bytes() const;

    const Locator& locator() const;
    const Locator& locator_logical() const;

    // Empty when the node cannot record.
    std::unique_ptr<CompNodeSeqRecorder> create_seq_recorder() const;
    void add_callback(std::function<void()>&& cb) const;
    uint64_t get_uid() const;

    CompNode change_stream(int dest_stream) const;

    DeviceType device_type() const;
    CompNodeContext& env() const;

    std::string to_string() const;

    Impl* impl() const { return m_impl; }

    bool operator==(const CompNode& rhs) const { return m_impl == rhs.m_impl; }
    bool operator!=(const CompNode& rhs) const { return m_impl != rhs.m_impl; }
    bool operator<(const CompNode& rhs) const {
        return std::less<Impl*>()(m_impl, rhs.m_impl);
    }

    struct Hash {
        size_t operator()(const CompNode& cn) const {
            return std::hash<const void*>()(cn.m_impl);
        }
    };

private:
    friend class CompNodeImplHelper;
    explicit CompNode(Impl* impl) : m_impl(impl) {}
    Impl* checked_impl() const;

    Impl* m_impl = nullptr;
};

// A marker in a node's stream of work: recorded on one node, waited for on
// the host or by another node, and timed.
class CompNode::Event {
public:
    enum Flags : size_t { NEED_TIMER = 1 };

    // How host_wait waits on CPU events: 0 block on a condition variable,
    // 1 spin with a yield, 2 or more spin.
    static std::atomic<int> sm_cpu_sync_level;

    virtual ~Event() = default;

    void record();
    bool finished();
    void host_wait();
    // Seconds from this event to end; both must be finished.
    double elapsed_time(Event& end);
    // Work dispatched to cn after this call runs after the recorded work.
    void device_wait(CompNode cn);

    CompNode comp_node() const { return CompNode(m_comp_node_impl); }
    Impl* comp_node_impl() const { return m_comp_node_impl; }
    size_t create_flags() const { return m_create_flags; }

protected:
    Event(Impl* impl, size_t create_flags)
            : m_create_flags(create_flags), m_comp_node_impl(impl) {}

    virtual void do_record() = 0;
    virtual bool do_finished() = 0;
    virtual double do_elapsed_time(Event& end) = 0;
    virtual void do_device_wait(CompNode cn) = 0;
    virtual void host_wait_cv();
    // Runs once host_wait found the event finished; CPU nodes raise here a
    // failure of their worker (it is reported by the next wait).
    virtual void after_host_wait() {}

    const size_t m_create_flags;
    std::mutex m_mtx;  // guards m_recorded and m_finished
    bool m_recorded = false;
    bool m_finished = false;
    Impl* const m_comp_node_impl;
};

// Base of objects that hold comp-node resources and must release them before
// the nodes are destroyed by CompNode::finalize.
class CompNodeBoundObject {
public:
    CompNodeBoundObject(const CompNodeBoundObject&) = delete;
    CompNodeBoundObject& operator=(const CompNodeBoundObject&) = delete;

    // Releases the object's comp-node resources once; what it hands back is
    // kept alive until every object is finalized.
    std::shared_ptr<void> finalize_guarded();

    int state() const { return m_state; }

protected:
    CompNodeBoundObject();
    virtual ~CompNodeBoundObject();

    virtual std::shared_ptr<void> on_comp_node_finalize() = 0;

    void check_not_finalized() const;

private:
    friend class CompNodeBoundObjectList;
    CompNodeBoundObject* m_prev = nullptr;
    CompNodeBoundObject* m_next = nullptr;
    bool m_linked = false;
    std::atomic<int> m_state{0};  // 0 alive, 1 finalizing, 2 finalized
};

}  // namespace engine
