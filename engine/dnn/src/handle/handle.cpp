/*
 * Creates and destroys the device, computing and operator handles, and keeps the process-wide
 * tables of creators that operators are made from. A device handle is wrapped by a computing
 * handle, from which Handle::make builds a CPU or OpenCL handle chosen by the device's platform.
 * create_operator then looks up the registered creator for a kind and runs it, so registration has
 * to come before creation. Relayout and checksum helpers come from a separate table and are cached
 * in the CPU handle. One mutex guards the tables, while each CPU handle has its own for its cache.
 */
#include "dnn/handle.h"

#include <cpuinfo.h>

#include <array>
#include <cstring>
#include <exception>

#include "dnn/errors.h"
#include "dnn/tensor.h"
#include "dnn/tensor_format.h"

namespace dnn {
namespace {

// Creator tables, filled by explicit registration. A creation reads a slot
// under the lock and calls the copy outside it, so a creator may create
// further operators.
struct CreatorTables {
    std::mutex mutex;
    std::array<OperatorCreator, kNrOprKinds> operators;
    std::array<OperatorCreator, kNrOprKinds> auxiliaries;
    OpenCLComputingHandleFactory opencl_computing;
    OpenCLHandleFactory opencl_handle;
};

CreatorTables& tables() {
    // A function static is constructed on first use, so registrations made during static
    // initialisation of other translation units still find a live object.
    static CreatorTables t;
    return t;
}

size_t kind_index(OprKind kind) {
    auto v = static_cast<int32_t>(kind);
    dnn_assert_expr("kind < kNrOprKinds", v >= 0 && v < kNrOprKinds, "operator kind %d",
                    static_cast<int>(v));
    return static_cast<size_t>(v);
}

OperatorCreator exchange_slot(std::array<OperatorCreator, kNrOprKinds>& table, OprKind kind,
                              OperatorCreator creator) {
    // The range check runs before the lock and before the table is indexed. The old creator is
    // returned, which lets a caller put it back later.
    size_t idx = kind_index(kind);
    std::lock_guard<std::mutex> lock(tables().mutex);
    OperatorCreator prev = std::move(table[idx]);
    table[idx] = std::move(creator);
    return prev;
}

OperatorCreator read_slot(const std::array<OperatorCreator, kNrOprKinds>& table,
                          OprKind kind) {
    size_t idx = kind_index(kind);
    std::lock_guard<std::mutex> lock(tables().mutex);
    return table[idx];
}

[[noreturn]] void raise_not_built(OprKind kind, HandleType type) {
    dnn_throw(ssprintf("operator %s is not built for handle type %d in this system",
                       opr_kind_name(kind), static_cast<int>(type)));
}

// The kinds that a type-AARCH64 handle creates; every other kind is not
// built on any handle, whatever is registered for it.
bool is_built_kind(OprKind kind) {
    switch (kind) {
        case OprKind::Elemwise:
        case OprKind::ElemwiseMultiType:
        case OprKind::Convolution:
        case OprKind::ConvBias:
        case OprKind::MatrixMul:
        case OprKind::BatchedMatrixMul:
        case OprKind::Pooling:
        case OprKind::Relayout:
        case OprKind::Reduce:
        case OprKind::TypeCvt:
        case OprKind::WarpPerspective:
        case OprKind::WarpAffine:
        case OprKind::Resize:
        case OprKind::Rotate:
        case OprKind::CvtColor:
        case OprKind::Flip:
        case OprKind::ROICopy:
        case OprKind::IndexingOneHot:
        case OprKind::Argmax:
        case OprKind::Linspace:
            return true;
        default:
            return false;
    }
}

std::unique_ptr<OperatorBase> run_creator(const OperatorCreator& creator, OprKind kind,
                                          Handle* handle) {
    std::unique_ptr<OperatorBase> opr = creator(handle);
    dnn_assert_expr("opr", opr != nullptr, "creator of %s made no operator",
                    opr_kind_name(kind));
    return opr;
}

std::atomic<size_t> g_cpuinfo_init_count{0};

void init_cpuinfo_once() {
    // The static initialiser runs the lambda once even when several threads arrive together, and
    // the counter rises with it. A failure is remembered: later calls do not try again, but each
    // logs the warning below.
    static const bool ok = [] {
        g_cpuinfo_init_count.fetch_add(1, std::memory_order_relaxed);
        return cpuinfo_initialize();
    }();
    if (!ok) dnn_log_warn("cpuinfo initialisation failed; processor features unknown");
}

CpuComputingContext* cpu_context_of(ComputingHandle* computing_handle) {
    dnn_assert_expr("compHandle", computing_handle != nullptr);
    // The cast gives null for a context of another type, and also for an empty context pointer, so
    // one test covers both.
    auto* ctx = dynamic_cast<CpuComputingContext*>(computing_handle->context.get());
    if (!ctx) dnn_throw("can not be default ComputingContext");
    return ctx;
}

uint32_t platform_of(const DeviceHandle* device) {
    dnn_assert_expr("handle", device && device->context);
    return device->context->platform();
}

std::unique_ptr<Handle> make_cpu_handle(ComputingHandle* computing_handle, int debug_level) {
    if ((platform_of(computing_handle->context->device_handle()) & 1u) == 0)
        dnn_throw("can not be default ComputingContext");
    HandleType type;
    switch (debug_level) {
        case 0:
            type = HandleType::AARCH64;
            break;
        case 1:
            type = HandleType::FALLBACK;
            break;
        case 2:
            type = HandleType::NAIVE;
            break;
        default:
            dnn_throw("Debug level must be 0/1/2.");
    }
    if (type == HandleType::AARCH64) init_cpuinfo_once();
    return std::make_unique<CpuHandle>(computing_handle, type);
}

ComputingHandle* box(std::unique_ptr<ComputingContext> ctx) {
    // Holds the handle in a unique_ptr until the context is in place, then gives up ownership: the
    // caller must pass the raw pointer to destroy_computing_handle.
    auto handle = std::make_unique<ComputingHandle>();
    handle->context = std::move(ctx);
    return handle.release();
}

}  // namespace

const char* opr_kind_name(OprKind kind) {
    // Indexed by the numeric value of OprKind, so the names must follow the enumerator order. A
    // new kind needs its name at the same position: too few names would leave null pointers at the
    // end of the array.
    static const char* const kNames[kNrOprKinds] = {
            "MatrixMul",
            "BatchedMatrixMul",
            "Convolution",
            "ConvolutionBackwardData",
            "ConvolutionBackwardFilter",
            "Convolution3D",
            "Convolution3DBackwardData",
            "Convolution3DBackwardFilter",
            "LocalShare",
            "LocalShareBackwardData",
            "LocalShareBackwardFilter",
            "DeformableConv",
            "DeformableConvBackwardFilter",
            "DeformableConvBackwardData",
            "ConvBias",
            "BatchConvBias",
            "Elemwise",
            "ElemwiseMultiType",
            "Pooling",
            "Relayout",
            "Reduce",
            "TypeCvt",
            "WarpPerspective",
            "WarpAffine",
            "Resize",
            "Rotate",
            "CvtColor",
            "Flip",
            "ROICopy",
            "IndexingOneHot",
            "Argmax",
            "Linspace",
            "Argmin",
            "Argsort",
            "TopK",
            "Images2Neibs",
            "IndexingMultiAxis",
            "MeshIndexing",
            "BatchedMeshIndexing",
            "MatrixInverse",
            "SVD",
            "Remap",
            "ROIAlign",
            "PowC",
            "GroupLocal",
            "Local",
            "Correlation",
            "DctChannelSelect",
            "DeformablePSROIPooling",
            "MaskConvolution",
            "MaskPropagate",
            "RelayoutFormat",
            "Concat",
            "Checksum",
            "MaxTensorDiff",
    };
    auto v = static_cast<int32_t>(kind);
    if (v < 0 || v >= kNrOprKinds) return "unknown";
    return kNames[v];
}

const char* handle_type_name(HandleType type) {
    switch (type) {
        case HandleType::NAIVE:
            return "NAIVE";
        case HandleType::FALLBACK:
            return "FALLBACK";
        case HandleType::ARM_COMMON:
            return "ARM_COMMON";
        case HandleType::AARCH64:
            return "AARCH64";
        case HandleType::OPENCL:
            return "OPENCL";
    }
    return "unknown";
}

// ---- device and computing contexts ----

int DeviceContext::query() { dnn_throw("no implemented method"); }
void DeviceContext::activate() { dnn_throw("no implemented activate"); }
void* DeviceContext::malloc(size_t) { dnn_throw("no implemented malloc"); }
void DeviceContext::free(void*) { dnn_throw("no implemented free"); }

// The array form of new must be paired with delete[] in free. The bytes are uninitialised, a size
// of 0 still gives a non-null pointer, and failure raises std::bad_alloc rather than returning
// null.
void* CpuDeviceContext::malloc(size_t size) { return new unsigned char[size]; }

void CpuDeviceContext::free(void* ptr) { delete[] static_cast<unsigned char*>(ptr); }

void CpuComputingContext::memcpy(void* dst, const void* src, size_t size) {
    // std::memcpy requires valid pointers even for a zero size, so the test lets a caller pass
    // null together with size 0.
    if (size) std::memcpy(dst, src, size);
}

void CpuComputingContext::memset(void* dst, int value, size_t size) {
    if (size) std::memset(dst, value, size);
}

void CpuComputingContext::synchronize() { m_dispatcher->sync(); }

DeviceHandle* create_device_handle(std::unique_ptr<DeviceContext> context) {
    dnn_assert_expr("context", context != nullptr);
    auto handle = std::make_unique<DeviceHandle>();
    handle->context = std::move(context);
    return handle.release();
}

DeviceHandle* create_cpu_device_handle() {
    return create_device_handle(std::make_unique<CpuDeviceContext>());
}

ComputingHandle* create_computing_handle(DeviceHandle* device, int32_t flags) {
    uint32_t platform = platform_of(device);
    if (platform == static_cast<uint32_t>(Platform::CPU)) {
        return box(std::make_unique<CpuComputingContext>(
                device, std::make_shared<InlineCpuDispatcher>(), flags));
    }
    if (platform == static_cast<uint32_t>(Platform::OPENCL)) {
        // The factory is copied under the lock and called after the inner scope ends. A factory
        // that itself registers or creates something would otherwise lock the same non-recursive
        // mutex twice.
        OpenCLComputingHandleFactory factory;
        {
            std::lock_guard<std::mutex> lock(tables().mutex);
            factory = tables().opencl_computing;
        }
        if (!factory) dnn_throw("OpenCL computing context is not built in this system");
        return factory(device, flags);
    }
    dnn_throw("bad platform");
}

ComputingHandle* create_computing_handle_with_dispatcher(
        DeviceHandle* device, std::shared_ptr<CpuDispatcher> dispatcher, int32_t flags) {
    // Any platform value with its lowest bit set is accepted here, whereas create_computing_handle
    // wants exactly Platform::CPU to build this context.
    if ((platform_of(device) & 1u) == 0) dnn_throw("can not be default ComputingContext");
    dnn_assert_expr("dispatcher", dispatcher != nullptr);
    return box(std::make_unique<CpuComputingContext>(device, std::move(dispatcher), flags));
}

int destroy_computing_handle(ComputingHandle* handle) {
    dnn_assert(handle);
    // The unique_ptr takes the pointer back and deletes it on return, so the handle must not be
    // used or destroyed again afterwards.
    std::unique_ptr<ComputingHandle> owned(handle);
    return 0;
}

int destroy_device_handle(DeviceHandle* handle) {
    dnn_assert(handle);
    std::unique_ptr<DeviceHandle> owned(handle);
    return 0;
}

// ---- Handle ----

Handle::Handle(ComputingHandle* computing_handle, HandleType type)
        : m_computing_handle(computing_handle), m_type(type) {}

// The order matters: the callable runs before the alive marker is cleared, and the destruct
// callback is dropped last. The derived part of the object is already gone by now, so the callable
// must not reach for it.
Handle::~Handle() {
    // A failing destructor callable is logged: a destructor must not raise.
    if (m_destructor) {
        try {
            m_destructor();
        } catch (const std::exception& e) {
            dnn_log_error("handle destructor failed: %s", e.what());
        } catch (...) {
            dnn_log_error("handle destructor failed");
        }
    }
    m_alive_marker.store(0, std::memory_order_release);
    m_destructor = nullptr;
    set_opr_destruct_callback(nullptr);
}

std::unique_ptr<Handle> Handle::make(ComputingHandle* computing_handle, int debug_level) {
    ComputingHandle* compHandle = computing_handle;
    dnn_assert(compHandle);
    ComputingContext* ctx = compHandle->context.get();
    // Each link is tested before the next is followed, from context to device handle to device
    // context, so a half-built chain fails here and not in platform().
    dnn_assert_expr("handle", ctx && ctx->device_handle() && ctx->device_handle()->context);
    uint32_t platform = ctx->device_handle()->context->platform();
    if (platform == static_cast<uint32_t>(Platform::CPU)) {
        return make_cpu_handle(compHandle, debug_level);
    }
    if (platform == static_cast<uint32_t>(Platform::OPENCL)) {
        OpenCLHandleFactory factory;
        {
            std::lock_guard<std::mutex> lock(tables().mutex);
            factory = tables().opencl_handle;
        }
        if (!factory) dnn_throw("OpenCL handle is not built in this system");
        return factory(compHandle);
    }
    // no handle exists for these; nothing in this system asks for them
    if (platform == 4 || (platform >= 6 && platform <= 9)) return nullptr;
    dnn_throw("platform should be CUDA Platform");
}

void Handle::set_destructor(std::function<void()> destructor) {
    dnn_assert(!m_destructor, "destructor can be set only once");
    m_destructor = std::move(destructor);
}

size_t Handle::image2d_pitch_alignment() const {
    dnn_throw("image2d tensor format not supported on this handle");
}

uint32_t Handle::image2d_vendor_type() const { return 0; }

bool Handle::is_layout_contiguous(const TensorLayout& layout) const {
    return layout.format.impl()->is_contiguous_for_format(layout);
}

MatrixMul* Handle::matmul_opr() { dnn_throw("Unimplement matmul opr.\n"); }
MatrixMul* Handle::matmul_aT_opr() { dnn_throw("Unimplement matmul_aT opr.\n"); }
MatrixMul* Handle::matmul_bT_opr() { dnn_throw("Unimplement matmul_bT opr.\n"); }
MatrixMul* Handle::matmul_aT_bT_opr() { dnn_throw("Unimplement matmul_aT_bT opr.\n"); }
OperatorBase* Handle::relayout_opr() { dnn_throw("Unimplement Relayout opr.\n"); }
OperatorBase* Handle::checksum_opr() { dnn_throw("Unimplement Checksum opr.\n"); }
OperatorBase* Handle::max_tensor_diff_opr() { dnn_throw("Unimplement MaxTensorDiff opr.\n"); }

std::unique_ptr<OperatorBase> Handle::create_operator(OprKind kind) {
    switch (m_type) {
        case HandleType::AARCH64: {
            // The kind filter comes before the table lookup, so registering a creator for a kind
            // outside the list does not make it available here.
            if (!is_built_kind(kind)) raise_not_built(kind, m_type);
            OperatorCreator creator = read_slot(tables().operators, kind);
            if (!creator) raise_not_built(kind, m_type);
            return run_creator(creator, kind, this);
        }
        case HandleType::NAIVE:
        case HandleType::FALLBACK:
        case HandleType::ARM_COMMON:
        case HandleType::OPENCL:
            raise_not_built(kind, m_type);
    }
    dnn_throw("bad handle type");
}

// ---- CpuHandle ----

CpuHandle::CpuHandle(ComputingHandle* computing_handle, HandleType type)
        : Handle(computing_handle, type),
          m_dispatcher(cpu_context_of(computing_handle)->dispatcher()) {}

CpuHandle::~CpuHandle() = default;

OperatorBase* CpuHandle::relayout_opr() {
    // This cached helper is open to FALLBACK handles too, though create_operator refuses to make
    // any operator for them.
    if (type() != HandleType::FALLBACK && type() != HandleType::AARCH64)
        raise_not_built(OprKind::Relayout, type());
    return get_or_create_aux(AuxSlot::RELAYOUT, OprKind::Relayout);
}

OperatorBase* CpuHandle::checksum_opr() {
    if (type() != HandleType::FALLBACK && type() != HandleType::AARCH64)
        raise_not_built(OprKind::Checksum, type());
    // The auxiliary table is not filtered by is_built_kind, so Checksum can be had here although
    // create_operator rejects that kind.
    return get_or_create_aux(AuxSlot::CHECKSUM, OprKind::Checksum);
}

OperatorBase* CpuHandle::get_or_create_aux(AuxSlot slot, OprKind kind) {
    auto idx = static_cast<size_t>(slot);
    // Fast path without a lock: the acquire load pairs with the release store below, so a non-null
    // pointer comes with a fully constructed operator.
    if (OperatorBase* opr = m_aux[idx].load(std::memory_order_acquire)) return opr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another thread may have filled the slot while this one waited for the mutex; without the
    // second look it would build the operator again and destroy the one already handed out.
    if (OperatorBase* opr = m_aux[idx].load(std::memory_order_acquire)) return opr;
    OperatorCreator creator = read_slot(tables().auxiliaries, kind);
    if (!creator) raise_not_built(kind, type());
    // m_mutex stays held while the creator runs, so the creator must not ask this handle for an
    // auxiliary operator that is not built yet. If it raises, the slot stays empty and the next
    // call tries again.
    std::unique_ptr<OperatorBase> ret = run_creator(creator, kind, this);
    dnn_assert(ret->is_thread_safe());
    // Ownership is stored before the pointer is published, so a reader never gets a pointer that
    // nothing owns.
    m_aux_owned[idx] = std::move(ret);
    m_aux[idx].store(m_aux_owned[idx].get(), std::memory_order_release);
    return m_aux_owned[idx].get();
}

// ---- process-wide handles ----

namespace {

std::shared_ptr<Handle> make_inplace_handle(int level) {
    DeviceHandle* device = create_cpu_device_handle();
    ComputingHandle* computing = create_computing_handle(device, 0);
    std::shared_ptr<Handle> handle = Handle::make(computing, level);
    // The handle does not own the objects under it, so the callable frees them when the handle
    // dies. The computing handle goes first because its context was built on the device handle.
    handle->set_destructor([computing, device] {
        destroy_computing_handle(computing);
        destroy_device_handle(device);
    });
    return handle;
}

}  // namespace

std::shared_ptr<Handle> inplace_cpu_handle(int debug_level) {
    // Function statics: once-only construction, released at exit.
    if (debug_level == 0) {
        static std::shared_ptr<Handle> h0 = make_inplace_handle(0);
        return h0;
    }
    if (debug_level == 1) {
        static std::shared_ptr<Handle> h1 = make_inplace_handle(1);
        return h1;
    }
    // Reached for 2 and for every other value, so level 7 also gets the level 2 handle instead of
    // the error that make_cpu_handle raises.
    static std::shared_ptr<Handle> h2 = make_inplace_handle(2);
    return h2;
}

// ---- registration ----

OperatorCreator register_creator(OprKind kind, OperatorCreator creator) {
    return exchange_slot(tables().operators, kind, std::move(creator));
}

OperatorCreator register_auxiliary_creator(OprKind kind, OperatorCreator creator) {
    return exchange_slot(tables().auxiliaries, kind, std::move(creator));
}

// Tells only whether a creator is registered. create_operator can still refuse the kind because of
// the handle's type or the list in is_built_kind.
bool has_creator(OprKind kind) { return static_cast<bool>(read_slot(tables().operators, kind)); }

void register_opencl_factories(OpenCLComputingHandleFactory computing_factory,
                               OpenCLHandleFactory handle_factory) {
    // One lock covers both assignments, so the pair is replaced together. Passing an empty factory
    // brings back the not-built error for its part.
    std::lock_guard<std::mutex> lock(tables().mutex);
    tables().opencl_computing = std::move(computing_factory);
    tables().opencl_handle = std::move(handle_factory);
}

// Stays 0 until an AARCH64 handle is first asked for and is 1 from then on. Relaxed order is
// enough as the counter guards no other data.
size_t cpuinfo_init_count() { return g_cpuinfo_init_count.load(std::memory_order_relaxed); }

}  // namespace dnn
