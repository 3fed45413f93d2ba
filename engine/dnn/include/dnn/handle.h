#pragma once
// Device and computing contexts, and the Handle that creates operators for a
// computing context.
//
// Callers first make a DeviceHandle (a DeviceContext of one platform), then a
// ComputingHandle on it (on the CPU it carries the CpuDispatcher kernels run
// on), then a Handle with Handle::make. A computing handle must outlive every
// handle made on it; a device handle its computing handles; a handle every
// operator made on it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "dnn/dispatcher.h"
#include "dnn/operator.h"

namespace dnn {

struct TensorLayout;
class MatrixMul;

// Platform word of a device context. Other values of 1-9 exist in the word's
// range but no context of theirs is made.
enum class Platform : uint32_t { CPU = 1, OPENCL = 5 };

class DeviceContext {
public:
    explicit DeviceContext(uint32_t platform, int32_t device_id = -1)
            : m_platform(platform), m_device_id(device_id) {}
    virtual ~DeviceContext() = default;

    // The base fails "no implemented method"; the CPU device answers 1.
    virtual int query();
    // The base fails "no implemented activate".
    virtual void activate();
    // Does nothing in every device of this system.
    virtual void deactivate() {}
    // The base fails "no implemented malloc" / "no implemented free".
    virtual void* malloc(size_t size);
    virtual void free(void* ptr);

    uint32_t platform() const { return m_platform; }
    int32_t device_id() const { return m_device_id; }

private:
    uint32_t m_platform;
    int32_t m_device_id;
    uint32_t m_reserved = 0;
};

// The host: plain byte arrays.
class CpuDeviceContext final : public DeviceContext {
public:
    CpuDeviceContext() : DeviceContext(static_cast<uint32_t>(Platform::CPU), -1) {}
    int query() override { return 1; }
    void activate() override {}
    void* malloc(size_t size) override;
    void free(void* ptr) override;  // null is ignored
};

// Owning box around a device context; destroying the box destroys the context.
struct DeviceHandle {
    std::unique_ptr<DeviceContext> context;
};

class ComputingContext {
public:
    ComputingContext(DeviceHandle* device, int32_t flags) : m_device(device), m_flags(flags) {}
    virtual ~ComputingContext() = default;

    virtual void memcpy(void* dst, const void* src, size_t size) = 0;
    virtual void memset(void* dst, int value, size_t size) = 0;
    virtual void synchronize() = 0;

    // Not owned.
    DeviceHandle* device_handle() const { return m_device; }
    int32_t flags() const { return m_flags; }

private:
    DeviceHandle* m_device;
    int32_t m_flags;
};

class CpuComputingContext final : public ComputingContext {
public:
    CpuComputingContext(DeviceHandle* device, std::shared_ptr<CpuDispatcher> dispatcher,
                        int32_t flags)
            : ComputingContext(device, flags), m_dispatcher(std::move(dispatcher)) {}

    void memcpy(void* dst, const void* src, size_t size) override;
    void memset(void* dst, int value, size_t size) override;
    // Waits for the dispatcher.
    void synchronize() override;

    CpuDispatcher* dispatcher() const { return m_dispatcher.get(); }
    const std::shared_ptr<CpuDispatcher>& shared_dispatcher() const { return m_dispatcher; }

private:
    std::shared_ptr<CpuDispatcher> m_dispatcher;
};

// Owning box around a computing context.
struct ComputingHandle {
    std::unique_ptr<ComputingContext> context;
};

// New boxes; free them with destroy_device_handle.
DeviceHandle* create_device_handle(std::unique_ptr<DeviceContext> context);
DeviceHandle* create_cpu_device_handle();

// CPU platform: a CPU context with its own InlineCpuDispatcher; OPENCL: the
// registered OpenCL factory. Fails "handle" for a null device, "bad platform"
// for another platform.
ComputingHandle* create_computing_handle(DeviceHandle* device, int32_t flags);
// A CPU context sharing the dispatcher (a shared_ptr without owner is used as
// is). Fails "can not be default ComputingContext" when the device's platform
// word has bit 0 clear.
ComputingHandle* create_computing_handle_with_dispatcher(
        DeviceHandle* device, std::shared_ptr<CpuDispatcher> dispatcher, int32_t flags);
// Destroy the context and the box; return 0. A null box fails "handle".
int destroy_computing_handle(ComputingHandle* handle);
int destroy_device_handle(DeviceHandle* handle);

enum class HandleType : int32_t {
    NAIVE = 0,       // CPU, debug level 2
    FALLBACK = 1,    // CPU, debug level 1
    ARM_COMMON = 3,  // known to the creators; never made
    AARCH64 = 5,     // CPU, debug level 0: the only type that creates operators
    OPENCL = 7,
};

const char* handle_type_name(HandleType type);

class Handle {
public:
    using HandleType = dnn::HandleType;
    static constexpr uint32_t kAliveMagic = 0x8595E9D2u;

    // CPU: level 0 -> AARCH64, 1 -> FALLBACK, 2 -> NAIVE, else "Debug level
    // must be 0/1/2."; OPENCL: the registered OpenCL handle factory; other
    // platforms fail.
    static std::unique_ptr<Handle> make(ComputingHandle* computing_handle, int debug_level = 0);

    virtual ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    ComputingHandle* computing_handle() const { return m_computing_handle; }
    HandleType type() const { return m_type; }
    // kAliveMagic from construction until destruction, 0 afterwards.
    uint32_t alive_marker() const { return m_alive_marker.load(std::memory_order_acquire); }
    // The marker word itself; operators keep its address.
    const std::atomic<uint32_t>& alive_marker_word() const { return m_alive_marker; }

    // Run when the handle is destroyed (a failure is logged, not raised);
    // set at most once ("!m_destructor").
    void set_destructor(std::function<void()> destructor);

    // When set, every operator's destructor calls it with itself (a failure
    // is logged, not raised).
    // Set and read under a lock: operators may be destroyed on other
    // threads while a recording installs or removes its callback.
    void set_opr_destruct_callback(std::function<void(OperatorBase*)> callback) {
        std::lock_guard<std::mutex> lk(m_opr_destruct_callback_mtx);
        m_opr_destruct_callback = std::move(callback);
    }
    std::function<void(OperatorBase*)> opr_destruct_callback() const {
        std::lock_guard<std::mutex> lk(m_opr_destruct_callback_mtx);
        return m_opr_destruct_callback;
    }

    // Bytes.
    virtual size_t alignment_requirement() const = 0;
    // The base fails "image2d tensor format not supported on this handle".
    virtual size_t image2d_pitch_alignment() const;
    // Vendor type that image2d formats take from this handle.
    virtual uint32_t image2d_vendor_type() const;
    // Asks the layout's format.
    virtual bool is_layout_contiguous(const TensorLayout& layout) const;

    // Auxiliary operators, owned by the handle. The four matrix multiplies
    // are not offered by any handle of this system ("Unimplement ... opr.\n").
    virtual MatrixMul* matmul_opr();
    virtual MatrixMul* matmul_aT_opr();
    virtual MatrixMul* matmul_bT_opr();
    virtual MatrixMul* matmul_aT_bT_opr();
    // The strided-copy operator (a Relayout kind); the base fails
    // "Unimplement Relayout opr.\n".
    virtual OperatorBase* relayout_opr();
    virtual OperatorBase* checksum_opr();
    virtual OperatorBase* max_tensor_diff_opr();

    // A new operator of the kind, owned by the caller. Type AARCH64 builds
    // the twenty kinds of this system through their registered creators (an
    // empty slot: the kind is not built) and no other kind; NAIVE, FALLBACK,
    // ARM_COMMON and OPENCL build no kind; any other type fails "bad handle
    // type".
    std::unique_ptr<OperatorBase> create_operator(OprKind kind);

    template <class Opr>
    std::unique_ptr<Opr> create_operator() {
        std::unique_ptr<OperatorBase> opr = create_operator(Opr::kKind);
        auto* typed = dynamic_cast<Opr*>(opr.get());
        dnn_assert_expr("typed", typed != nullptr, "creator of %s made another kind",
                        opr_kind_name(Opr::kKind));
        opr.release();
        return std::unique_ptr<Opr>(typed);
    }

protected:
    Handle(ComputingHandle* computing_handle, HandleType type);

private:
    std::atomic<uint32_t> m_alive_marker{kAliveMagic};
    ComputingHandle* m_computing_handle;
    HandleType m_type;
    std::function<void()> m_destructor;
    mutable std::mutex m_opr_destruct_callback_mtx;  // guards m_opr_destruct_callback
    std::function<void(OperatorBase*)> m_opr_destruct_callback;
};

// The handle of types NAIVE, FALLBACK and AARCH64.
class CpuHandle : public Handle {
public:
    // Slots of the auxiliary operators, each empty until first use.
    enum class AuxSlot : size_t {
        MATMUL = 0,
        MATMUL_AT,
        MATMUL_BT,
        MATMUL_AT_BT,
        RELAYOUT,
        CHECKSUM,
        MAX_TENSOR_DIFF,
    };
    static constexpr size_t kNrAuxSlots = 7;

    // The computing handle must hold a CpuComputingContext. Public so that
    // callers may place a handle in storage of their own.
    CpuHandle(ComputingHandle* computing_handle, HandleType type);
    ~CpuHandle() override;

    size_t alignment_requirement() const override { return 32; }
    size_t image2d_pitch_alignment() const override { return 1; }
    uint32_t image2d_vendor_type() const override { return 0; }

    // Types FALLBACK and AARCH64: the portable relayout operator, made once
    // on first use through the registered creator. NAIVE: not built.
    OperatorBase* relayout_opr() override;
    // Types FALLBACK and AARCH64: the registered checksum operator, made once.
    OperatorBase* checksum_opr() override;

    // Where the CPU kernels post their work.
    CpuDispatcher* dispatcher() const { return m_dispatcher; }

private:
    OperatorBase* get_or_create_aux(AuxSlot slot, OprKind kind);

    CpuDispatcher* m_dispatcher;
    // Declared before the mutex: destroyed after it, last slot first, while
    // the alive marker is still intact.
    std::unique_ptr<OperatorBase> m_aux_owned[kNrAuxSlots];
    // Written once (release) under m_mutex, read without it (acquire).
    std::atomic<OperatorBase*> m_aux[kNrAuxSlots] = {};
    // Guards the creation of auxiliary operators.
    std::mutex m_mutex;
};

// The process-wide CPU handle of a debug level (0, 1; any other value means
// 2), made on first use and kept until exit.
std::shared_ptr<Handle> inplace_cpu_handle(int debug_level = 0);

// Creator table. Registration is explicit, made from one initialisation
// point; nothing registers itself.
using OperatorCreator = std::function<std::unique_ptr<OperatorBase>(Handle*)>;

// Fills (or, with an empty creator, clears) the type-AARCH64 slot of a kind;
// returns the previous creator.
OperatorCreator register_creator(OprKind kind, OperatorCreator creator);
// Same for the auxiliary operators of CPU handles (the portable Relayout is
// the only one of this system); used by types FALLBACK and AARCH64.
OperatorCreator register_auxiliary_creator(OprKind kind, OperatorCreator creator);
bool has_creator(OprKind kind);

// Factories of the OpenCL backend. Until registered, making an OpenCL
// computing context or handle fails as not built.
using OpenCLComputingHandleFactory = std::function<ComputingHandle*(DeviceHandle*, int32_t)>;
using OpenCLHandleFactory = std::function<std::unique_ptr<Handle>(ComputingHandle*)>;
void register_opencl_factories(OpenCLComputingHandleFactory computing_factory,
                               OpenCLHandleFactory handle_factory);

// How many times cpuinfo was initialised: at most once per process, on the
// first type-AARCH64 handle.
size_t cpuinfo_init_count();

}  // namespace dnn
