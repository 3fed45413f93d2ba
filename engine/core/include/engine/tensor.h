#pragma once
// Tensors of the engine: a byte buffer on a comp node plus a layout. Storage
// allocates lazily, on the first request of its pointer, and shares its
// buffer by reference count between copies, views and proxies.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/tensor.h"
#include "engine/comp_node.h"
#include "engine/utils/maybe.h"

namespace engine {

// The axis value that makes Slice::apply treat the layout as one flat axis.
constexpr int INVALID_AXIS = static_cast<int>(dnn::MAX_NDIM);

class SubTensorView {
public:
    SubTensorView() = default;

    static SubTensorView from_element_offset(const dnn::TensorLayout& layout,
                                             ptrdiff_t offset_elem);

    const dnn::TensorLayout& layout() const { return m_layout; }
    ptrdiff_t offset_elem() const { return m_offset_elem; }
    ptrdiff_t offset_byte() const;

    // Offsets add; the layout becomes rhs's.
    SubTensorView& merge_with(const SubTensorView& rhs);

private:
    SubTensorView(const dnn::TensorLayout& layout, ptrdiff_t offset_elem)
            : m_layout(layout), m_offset_elem(offset_elem) {}

    dnn::TensorLayout m_layout;
    ptrdiff_t m_offset_elem = 0;
};

struct Slice {
    Maybe<ptrdiff_t> begin, end, step;

    Slice() = default;
    Slice(Maybe<ptrdiff_t> begin_, Maybe<ptrdiff_t> end_ = {}, Maybe<ptrdiff_t> step_ = {})
            : begin(std::move(begin_)), end(std::move(end_)), step(std::move(step_)) {}

    // The view of one axis; a negative axis counts from the end.
    SubTensorView apply(dnn::TensorLayout layout, int axis) const;
};

struct HostTensorStorageTrait;
struct DeviceTensorStorageTrait;

template <class Trait>
class TensorStorage {
public:
    using RawStorage = std::shared_ptr<uint8_t>;

    TensorStorage() = default;
    explicit TensorStorage(CompNode comp_node) : m_comp_node(comp_node) {}

    // Copying performs the source's pending allocation and shares its buffer.
    TensorStorage(const TensorStorage& rhs) { *this = rhs; }
    TensorStorage& operator=(const TensorStorage& rhs);
    TensorStorage(TensorStorage&& rhs) noexcept { *this = std::move(rhs); }
    TensorStorage& operator=(TensorStorage&& rhs) noexcept;

    // Data pointer; allocates first when an allocation is pending.
    uint8_t* ptr() const;

    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    ptrdiff_t offset() const { return m_offset; }
    bool allow_realloc() const { return m_allow_realloc; }
    CompNode comp_node() const { return m_comp_node; }
    bool empty() const { return !m_size; }
    const RawStorage& raw_storage() const { return m_data; }

    bool valid_span(const dnn::TensorLayout::Span& span) const;

    // Records the bytes needed; growing needs a reallocatable storage at
    // offset 0 on a valid node. No memory is touched.
    TensorStorage& ensure_size(size_t sz);

    // A view that starts offset bytes into this storage.
    TensorStorage sub(ptrdiff_t offset) const;

    // Moves to another node; on another memory node the storage is emptied.
    TensorStorage& comp_node(CompNode node, bool allow_mem_node_change = false);

    // Adopts an outside buffer of size bytes.
    void reset(CompNode node, size_t size, RawStorage data);

    // Copies the first size bytes of src into this storage.
    template <class RTrait>
    void copy_from(const TensorStorage<RTrait>& src, size_t size) const;

    // A device storage aliasing a host storage on CPU memory.
    template <class RTrait, typename = std::enable_if_t<
                                    std::is_same<Trait, DeviceTensorStorageTrait>::value &&
                                    std::is_same<RTrait, HostTensorStorageTrait>::value>>
    static TensorStorage make_proxy(const TensorStorage<RTrait>& src);

private:
    template <class T>
    friend class TensorStorage;

    void check_comp_node_valid() const;

    bool m_allow_realloc = true;
    CompNode m_comp_node;
    size_t m_size = 0;
    // the pending allocation happens in ptr(), which callers see as const
    mutable size_t m_capacity = 0;
    ptrdiff_t m_offset = 0;
    mutable RawStorage m_data;
};

struct HostTensorStorageTrait {
    static void* alloc(CompNode node, size_t size) { return node.alloc_host(size); }
    static void free(CompNode node, void* ptr) { node.free_host(ptr); }
};

struct DeviceTensorStorageTrait {
    static void* alloc(CompNode node, size_t size) { return node.alloc_device(size); }
    static void free(CompNode node, void* ptr) { node.free_device(ptr); }
};

using HostTensorStorage = TensorStorage<HostTensorStorageTrait>;
using DeviceTensorStorage = TensorStorage<DeviceTensorStorageTrait>;

template <class Storage>
class BasicTensor {
public:
    BasicTensor() = default;
    // The layout must be contiguous for its format.
    BasicTensor(CompNode node, const dnn::TensorLayout& layout);
    BasicTensor(CompNode node, const dnn::TensorShape& shape,
                dnn::DType dtype = dnn::dtype::Float32(),
                dnn::TensorFormat format = dnn::TensorFormat());

    const dnn::TensorLayout& layout() const { return m_layout; }
    const dnn::TensorShape& shape() const { return m_layout; }
    size_t shape(size_t dim) const;
    dnn::DType dtype() const { return m_layout.dtype; }
    dnn::TensorFormat format() const { return m_layout.format; }
    CompNode comp_node() const { return m_storage.comp_node(); }
    const Storage& storage() const { return m_storage; }
    // Data pointer. On a host tensor a layout set over an empty storage
    // (reset) takes its bytes here, as a resize would have asked for them; a
    // storage that can not grow raises an error naming the layout. A device
    // tensor in that state is a freed weight, which keeps its layout and has
    // no bytes.
    uint8_t* raw_ptr() const {
        if (kGrowsToLayout && m_storage.empty() && m_layout.ndim)
            return storage_for_layout();
        return m_storage.ptr();
    }
    bool empty() const { return m_storage.empty(); }

    // Dense strides for the new shape; storage grows lazily.
    BasicTensor& resize(const dnn::TensorShape& shape);
    BasicTensor& reset(Storage storage, const dnn::TensorLayout& layout);
    // Replaces the storage; clears the layout unless it is the same bytes.
    BasicTensor& storage(const Storage& storage);
    BasicTensor& comp_node(CompNode node, bool allow_mem_node_change = false);

    // Typed data pointer; the dtype must be exactly T's.
    template <typename T>
    T* ptr() const;
    // Pointer to the element at the index list (missing indices are 0).
    template <typename T>
    T* ptr(std::initializer_list<size_t> indices) const;

    BasicTensor operator[](const std::vector<Slice>& slices) const;
    BasicTensor sub(const SubTensorView& spec) const;
    // Item i along axis 0, with axis 0 removed.
    BasicTensor batch_view(int i) const;

    // (DeviceTensor) A device tensor aliasing a host tensor on CPU memory,
    // with the host tensor's layout.
    template <class S = Storage>
    static BasicTensor make_proxy(const BasicTensor<HostTensorStorage>& src);

    // Makes this a dense copy of src (shape and values).
    template <class RStorage>
    BasicTensor& copy_from(const BasicTensor<RStorage>& src);
    // Copies values into this tensor's layout, which must have src's shape.
    template <class RStorage>
    const BasicTensor& copy_from_fixlayout(const BasicTensor<RStorage>& src) const;

private:
    template <class S>
    friend class BasicTensor;

    static constexpr bool kGrowsToLayout = std::is_same<Storage, HostTensorStorage>::value;
    uint8_t* storage_for_layout() const;

    // mutable: the first access may grow an empty host storage to the layout
    mutable Storage m_storage;
    dnn::TensorLayout m_layout;
};

using HostTensor = BasicTensor<HostTensorStorage>;
using DeviceTensor = BasicTensor<DeviceTensorStorage>;

template <class Storage>
template <typename T>
T* BasicTensor<Storage>::ptr() const {
    if (m_layout.dtype != dnn::ctype_to_dtype<T>())
        dnn::DType::raise_access_error(m_layout.dtype, dnn::CTypeToDType<T>::dtype::kName);
    return reinterpret_cast<T*>(raw_ptr());
}

// Fills the tensor's bytes with one byte value, in order with the node's work.
void dev_tensor_memset(const DeviceTensor& tensor, int value);

// Empty when the tensors are equal within maxerr; otherwise the failure text.
Maybe<std::string> compare_tensor_value(const HostTensor& expected, const char* expected_expr,
                                        const HostTensor& actual, const char* actual_expr,
                                        float maxerr);

}  // namespace engine
