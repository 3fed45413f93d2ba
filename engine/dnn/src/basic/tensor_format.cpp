/*
 * Works out how a tensor's shape and strides map to memory (default strides, contiguity tests,
 * axis merging, spans) for plain layouts and for 2D images whose rows are padded to a pitch.
 * TensorFormat is a handle over an implementation object it does not own: the default one is a
 * function static, the image ones sit in a mutex-guarded cache that this code never shrinks. The
 * image methods lean on assert_valid to reject layouts that break the pitch rules. Serialized
 * bytes carry a type word and a payload, and an image payload needs a Handle to become a format
 * again.
 */
#include "dnn/tensor_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "dnn/handle.h"

namespace dnn {

namespace {

// Rounds up to a multiple of align, which must be nonzero: 20 with align 16 gives (20 + 15) / 16 *
// 16 = 32.
size_t round_up(size_t v, size_t align) {
    return (v + align - 1) / align * align;
}

// The handle's class lives in a library this one does not link; the
// sanitizer's dynamic-type check would need its type information.
__attribute__((no_sanitize("vptr"))) TensorFormat image2d_from_handle(size_t align_axis,
                                                                      const Handle& handle) {
    return Image2DPack4TensorFormat::make(align_axis, handle.image2d_pitch_alignment(),
                                          handle.image2d_vendor_type());
}

}  // namespace

/* ===================== TensorFormat ===================== */

TensorFormat::TensorFormat() : m_impl(DefaultTensorFormat::make().m_impl) {}

// Stores the pointer without taking ownership, so impl has to outlive each TensorFormat made from
// it. The static and cached instances below meet this.
TensorFormat::TensorFormat(const TensorFormatBase* impl) : m_impl(impl) {
    dnn_assert(impl);
}

TensorFormat::Type TensorFormat::type() const {
    return m_impl->type();
}

bool TensorFormat::is_default() const {
    return m_impl->type() == Type::DEFAULT;
}

std::string TensorFormat::to_string() const {
    return m_impl->to_string();
}

// The type word is written in host byte order and deserialize reads it back the same way. The
// implementation then appends its payload, which is empty for the default format.
std::string TensorFormat::serialize() const {
    uint32_t type_word = static_cast<uint32_t>(type());
    std::string bytes(reinterpret_cast<const char*>(&type_word), sizeof(type_word));
    m_impl->append_serialized(bytes);
    return bytes;
}

// For an image format only the align axis comes from the bytes; pitch alignment and vendor type
// come from the handle. The same bytes can therefore yield different formats on different handles.
// A null handle is accepted only for the default format.
TensorFormat TensorFormat::deserialize(const std::string& bin, const Handle* handle) {
    // The bytes come from a model file: never read past them.
    size_t size = bin.size();
    dnn_assert(size >= sizeof(uint32_t));
    uint32_t type_word;
    memcpy(&type_word, bin.data(), sizeof(type_word));
    // From here size counts the payload alone. Each known type demands an exact length, so
    // trailing bytes are an error too.
    size -= sizeof(type_word);
    if (type_word == static_cast<uint32_t>(Type::DEFAULT)) {
        dnn_assert(!size);
        return DefaultTensorFormat::make();
    }
    if (type_word == static_cast<uint32_t>(Type::IMAGE2D_PACK4)) {
        using SerializePack = Image2DPack4TensorFormat::SerializePack;
        dnn_assert(size == sizeof(SerializePack));
        dnn_assert(handle);
        SerializePack pack;
        // Copied rather than cast, because the payload inside the string need not be aligned for
        // the struct.
        memcpy(&pack, bin.data() + sizeof(type_word), sizeof(pack));
        return image2d_from_handle(pack.align_axis, *handle);
    }
    ErrorHandler::on_error("invalid tensor format type in deserialize");
}

namespace detail {
void raise_tensor_format_convert_error(const TensorFormat& format, uint32_t target_type) {
    ErrorHandler::on_error(ssprintf("can not convert tensor format %s to %d",
                                    format.to_string().c_str(), int(target_type)));
}
}  // namespace detail

/* ===================== DefaultTensorFormat ===================== */

namespace {

// Strides are signed: an element count of 2^63 or more cannot be one.
ptrdiff_t checked_stride(const TensorLayout& layout, size_t accum) {
    if (accum > size_t(PTRDIFF_MAX))
        ErrorHandler::on_tensor_size_error(
                ssprintf("stride overflows for shape %s", layout.TensorShape::to_string().c_str()));
    return ptrdiff_t(accum);
}

[[noreturn]] void raise_span_overflow(const TensorLayout& layout) {
    ErrorHandler::on_tensor_size_error(
            ssprintf("span of %s overflows", layout.to_string().c_str()));
}

}  // namespace

TensorFormat DefaultTensorFormat::make() {
    static const DefaultTensorFormat instance;
    return TensorFormat(&instance);
}

// Fills row-major strides from the last axis backwards and returns the element count. Shape
// {2,3,4} gets strides {12,4,1} and returns 24. A zero extent turns accum to 0, so the axes before
// it get stride 0 and the result is 0.
size_t DefaultTensorFormat::init_strides(TensorLayout& layout) const {
    if (!layout.ndim) return 0;
    dnn_assert(layout.ndim <= TensorLayout::MAX_NDIM);
    size_t accum = 1;
    for (size_t i = layout.ndim; i-- > 0;) {
        layout.stride[i] = checked_stride(layout, accum);
        accum = mul_overflow_checked(accum, layout.shape[i]);
    }
    return accum;
}

bool DefaultTensorFormat::is_contiguous_for_format(const TensorLayout& layout) const {
    return layout.is_physical_contiguous();
}

// Drops size-1 axes, then merges neighbours that run on without a gap. Shape {2,3,4} with strides
// {12,4,1} first becomes {2,12} with {12,1}, then {24} with {1}. At least one axis is kept, and an
// empty layout becomes shape {0} with stride 1.
TensorLayout DefaultTensorFormat::collapse_contiguous(const TensorLayout& layout) const {
    dnn_assert(layout.ndim);
    TensorLayout res = layout;

    // Size-1 axes address nothing extra; a size-0 axis makes the whole
    // layout empty.
    for (size_t i = res.ndim; i-- > 0 && res.ndim > 1;) {
        if (res.shape[i] == 1) {
            res.erase_axis(i);
            continue;
        }
        if (!res.shape[i]) {
            res.ndim = 1;
            res.shape[0] = 0;
            res.stride[0] = 1;
            return res;
        }
    }
    // An axis of at most one element is never stepped along, so its stride is normalised to 1.
    if (res.ndim == 1) {
        if (res.shape[0] <= 1) res.stride[0] = 1;
        return res;
    }

    dnn_assert(res.ndim && res.shape[res.ndim - 1]);
    for (size_t i = res.ndim - 1; i-- > 0;) {
        dnn_assert(res.shape[i]);
        // axes whose merged size or stride would overflow stay apart
        ptrdiff_t step;
        size_t merged;
        // step is the stride axis i needs for its next index to begin right where axis i + 1 ends;
        // only an exact match may merge.
        if (__builtin_mul_overflow(ptrdiff_t(res.shape[i + 1]), res.stride[i + 1], &step) ||
            res.stride[i] != step || __builtin_mul_overflow(res.shape[i], res.shape[i + 1], &merged))
            continue;
        res.shape[i] = merged;
        res.stride[i] = res.stride[i + 1];
        res.erase_axis(i + 1);
    }
    return res;
}

// Finds the lowest and one-past-highest element offsets the layout can reach. Shape {2,3} with
// strides {-3,1} gives low_elem -3 and high 2, hence high_elem 3. Layouts with no axes or no
// elements return an empty span early, which also keeps shape[i] - 1 from wrapping below.
TensorLayout::Span DefaultTensorFormat::layout_span(const TensorLayout& layout) const {
    if (!layout.ndim || layout.is_empty()) return {};
    ptrdiff_t low_elem = 0;
    ptrdiff_t high = 0;  // the highest element offset reached
    for (size_t i = 0; i < layout.ndim; ++i) {
        // every extent and sum in signed 64 bits, or the span wraps
        ptrdiff_t extent;
        bool overflow = layout.shape[i] - 1 > size_t(PTRDIFF_MAX) ||
                        __builtin_mul_overflow(ptrdiff_t(layout.shape[i] - 1), layout.stride[i],
                                               &extent);
        // Both bounds start at offset 0, the first element: non-positive strides can only lower
        // the minimum, positive ones can only raise the maximum.
        if (!overflow && layout.stride[i] <= 0)
            overflow = __builtin_add_overflow(low_elem, extent, &low_elem);
        else if (!overflow)
            overflow = __builtin_add_overflow(high, extent, &high);
        if (overflow) raise_span_overflow(layout);
    }
    size_t high_elem = size_t(high) + 1;
    // An invalid dtype has no bit width; its size query raises the error.
    if (layout.dtype.valid() && layout.dtype.is_low_bit()) {
        // The dtype is known to be low-bit here, so this assertion always fails and serves to
        // raise the message.
        if (low_elem < 0)
            dnn_assert(!layout.dtype.is_low_bit(),
                       "tensors with low-bit dytes shouldn't have negative strides");
        return {low_elem, 0, high_elem, layout.dtype.size(high_elem)};
    }
    size_t elem_size = layout.dtype.size();
    ptrdiff_t low_byte;
    if (__builtin_mul_overflow(low_elem, ptrdiff_t(elem_size), &low_byte))
        raise_span_overflow(layout);
    return {low_elem, low_byte, high_elem, layout.dtype.size(high_elem)};
}

std::string DefaultTensorFormat::to_string() const {
    return "default{}";
}

void DefaultTensorFormat::append_serialized(std::string&) const {}

/* ===================== Image2DPack4TensorFormat ===================== */

namespace {

using Image2DKey = std::tuple<size_t, size_t, uint32_t>;

// Owns the image formats, one per distinct key. The mutex guards the map; the formats live on the
// heap, so the raw pointers handed out stay valid while the map grows.
struct Image2DCache {
    std::mutex mutex;
    std::map<Image2DKey, std::unique_ptr<Image2DPack4TensorFormat>> formats;
};

Image2DCache& image2d_cache() {
    static Image2DCache cache;
    return cache;
}

}  // namespace

Image2DPack4TensorFormat::Image2DPack4TensorFormat(CtorKey, size_t align_axis,
                                                   size_t align_size_in_elements,
                                                   uint32_t vendor_type)
        : TensorFormatBase(TYPE), m_align_axis(align_axis), m_vendor_type(vendor_type) {
    // Zero has to be refused first, since __builtin_ctzl(0) is undefined. A zero align axis would
    // leave no axis to count rows.
    dnn_assert(align_size_in_elements && align_axis);
    m_align_size_in_elements_log2 = size_t(__builtin_ctzl(align_size_in_elements));
    // Counting trailing zeros is exact only for powers of two: 48 gives 4, and 1 << 4 is 16, so 48
    // is rejected. The 32-bit limit in make_raw keeps this shift below 32.
    dnn_assert((1u << m_align_size_in_elements_log2) == align_size_in_elements,
               "align size not power of 2: %zu", align_size_in_elements);
}

// Returns the one shared instance for these parameters, creating it under the lock if needed, so
// equal parameters give the same pointer.
const Image2DPack4TensorFormat* Image2DPack4TensorFormat::make_raw(size_t align_axis,
                                                                   size_t align_size_in_elements,
                                                                   uint32_t vendor_type) {
    dnn_assert(std::max(align_axis, align_size_in_elements) <=
               std::numeric_limits<uint32_t>::max());
    Image2DCache& cache = image2d_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    Image2DKey key{align_axis, align_size_in_elements, vendor_type};
    auto found = cache.formats.find(key);
    if (found != cache.formats.end()) return found->second.get();
    // Made before insertion: a failed check leaves no entry behind.
    auto fmt = std::make_unique<Image2DPack4TensorFormat>(CtorKey{}, align_axis,
                                                          align_size_in_elements, vendor_type);
    const Image2DPack4TensorFormat* raw = fmt.get();
    cache.formats.emplace(key, std::move(fmt));
    return raw;
}

TensorFormat Image2DPack4TensorFormat::make(size_t align_axis, size_t align_size_in_elements,
                                            uint32_t vendor_type) {
    return TensorFormat(make_raw(align_axis, align_size_in_elements, vendor_type));
}

TensorFormat Image2DPack4TensorFormat::change_axis(size_t axis) const {
    return make(axis, align_size_in_elements(), m_vendor_type);
}

// Returns the base-2 logarithm of the element size, 2 for 4 bytes. It is exact only when the size
// is a power of two.
size_t Image2DPack4TensorFormat::dtype_size_log(DType dtype) {
    // size() refuses low-bit dtypes with the lowbit message.
    return size_t(__builtin_ctzl(dtype.size()));
}

// Returns the row pitch alignment in elements. With m_align_size_in_elements_log2 = 6 and 4-byte
// elements (size_log 2) it is 1 << 4 = 16; vendor type 1 turns that into (16 << 2) * 4 = 256. The
// result is a power of two in both cases, which lets callers use align - 1 as a bit mask.
size_t Image2DPack4TensorFormat::pitch_alignment_in_elems(size_t size_log) const {
    size_t align = m_align_size_in_elements_log2 > size_log
                           ? size_t(1) << (m_align_size_in_elements_log2 - size_log)
                           : 1;
    if (m_vendor_type == 1) align = (align << size_log) * 4;
    return align;
}

// Rejects image layouts with an invalid dtype, a zero extent, a negative stride, too few axes or a
// misaligned row pitch. Axes before m_align_axis select the row, the rest lie inside it.
void Image2DPack4TensorFormat::assert_valid(const TensorLayout& layout) const {
    if (layout.ndim)
        dnn_assert(!(layout.shape[layout.ndim - 1] % PIXEL_SIZE), "bad shape: %zu",
                   layout.shape[layout.ndim - 1]);
    dnn_assert(layout.dtype.valid() && layout.ndim > m_align_axis);
    ptrdiff_t first_non_zero_stride = 0;
    for (size_t i = layout.ndim; i-- > 0;) {
        dnn_assert(layout.shape[i] && layout.stride[i] >= 0);
        // Walking backwards, this keeps the nonzero stride nearest the row boundary, which is the
        // row pitch. If the row axes are all broadcast it stays 0 and passes the mask test.
        if (i < m_align_axis && !first_non_zero_stride) first_non_zero_stride = layout.stride[i];
    }
    size_t align = pitch_alignment_in_elems(dtype_size_log(layout.dtype));
    size_t mask = align - 1;
    dnn_assert(!(first_non_zero_stride & mask), "first stride is %d, but alignment is %zu",
               int(first_non_zero_stride), align);
}

// Returns the distance between rows in bytes, read from the nearest row axis with a nonzero
// stride.
size_t Image2DPack4TensorFormat::image_row_pitch(const TensorLayout& layout) const {
    // Also guarantees ndim > m_align_axis, so the axes read below exist.
    assert_valid(layout);
    for (size_t i = m_align_axis; i-- > 0;) {
        if (layout.stride[i]) return layout.dtype.size(size_t(layout.stride[i]));
    }
    // With stride 0 on every row axis there is a single stored row, so its pitch is rebuilt from
    // its width. A row of shape {2,4} with strides {4,1} spans 1 + 4 + 3 = 8 elements; at 4 bytes
    // each and a 64-byte alignment, 32 rounds up to 64.
    size_t row_elems = 1;
    for (size_t i = m_align_axis; i < layout.ndim; ++i)
        row_elems += size_t(layout.stride[i]) * (layout.shape[i] - 1);
    size_t size_log = dtype_size_log(layout.dtype);
    size_t align_log = m_align_size_in_elements_log2;
    if (m_vendor_type == 1) align_log += 2 + size_log;
    return round_up(layout.dtype.size(row_elems), size_t(1) << align_log);
}

// Like the default version, but pads each row. With a 16-element alignment and align axis 1, shape
// {3,5,4} gets strides {32,4,1}: the row's 20 elements round up to 32. The returned 96 includes
// the padding of the last row.
size_t Image2DPack4TensorFormat::init_strides(TensorLayout& layout) const {
    if (!layout.ndim) return 0;
    dnn_assert(layout.dtype.valid() && layout.ndim > m_align_axis, "dtype=%s ndim=%zu align=%zu",
               layout.dtype.name(), layout.ndim, m_align_axis);
    size_t align = pitch_alignment_in_elems(dtype_size_log(layout.dtype));
    size_t accum = 1;
    for (size_t i = layout.ndim; i-- > 0;) {
        // Padding goes in just before the innermost row axis takes its stride, so outer axes count
        // padded rows.
        if (i + 1 == m_align_axis) accum = round_up(accum, align);
        layout.stride[i] = checked_stride(layout, accum);
        accum = mul_overflow_checked(accum, layout.shape[i]);
    }
    // Has to follow the loop because it reads the strides just written. It also raises an error
    // for zero extents.
    assert_valid(layout);
    return accum;
}

// Compares the strides with those init_strides would give, but also accepts a wider aligned pitch:
// where 32 is expected with alignment 16, 48 passes. A narrower or misaligned nonzero pitch raises
// an error instead of returning false.
bool Image2DPack4TensorFormat::is_contiguous_for_format(const TensorLayout& layout) const {
    dnn_assert(layout.dtype.valid());
    size_t align = pitch_alignment_in_elems(dtype_size_log(layout.dtype));
    size_t mask = align - 1;
    size_t expected = 1;
    for (size_t i = layout.ndim; i-- > 0;) {
        bool is_pitch_axis = i + 1 == m_align_axis;
        if (is_pitch_axis) expected = round_up(expected, align);
        // The stride of a size-1 axis is irrelevant, but the rounding above must still happen for
        // the axes further out.
        if (layout.shape[i] == 1) continue;
        ptrdiff_t s = layout.stride[i];
        if (s != ptrdiff_t(expected)) {
            if (!s || !is_pitch_axis) return false;
            // A wider row is still contiguous as long as it stays aligned.
            dnn_assert_expr("s > expected && !(s & mask)", s > ptrdiff_t(expected) && !(s & mask),
                            "invalid row pitch: %d; layout: %s", int(s),
                            layout.to_string().c_str());
            expected = size_t(s);
        }
        expected *= layout.shape[i];
    }
    return expected != 0;
}

// Covers whole padded rows starting at offset 0: a pitch of 128 bytes and 3 rows give 384 bytes,
// or 96 elements of 4 bytes.
TensorLayout::Span Image2DPack4TensorFormat::layout_span(const TensorLayout& layout) const {
    assert_valid(layout);
    size_t rows = 1;
    for (size_t i = 0; i < m_align_axis; ++i) {
        // Broadcast axes reuse the same rows and add no memory.
        if (layout.stride[i]) rows = mul_overflow_checked(rows, layout.shape[i]);
    }
    size_t size = mul_overflow_checked(image_row_pitch(layout), rows);
    size_t elem_size = layout.dtype.size();
    size_t mask = elem_size - 1;
    dnn_assert(!(size & mask), "unaligned size: %zu", size);
    return {0, 0, size / elem_size, size};
}

// Merges axes separately on each side of the row boundary and keeps at least one axis on each.
// With align axis 2, shape {2,3,5,4} and strides {96,32,4,1} become {6,20} and {32,1} with align
// axis 1.
TensorLayout Image2DPack4TensorFormat::collapse_contiguous(const TensorLayout& layout) const {
    assert_valid(layout);
    TensorLayout res = layout;
    size_t align_axis = m_align_axis;

    for (size_t i = res.ndim; i-- > 0 && res.ndim > 2;) {
        if (res.shape[i] != 1) continue;
        // This is the last axis left inside the row; removing it would leave ndim equal to the
        // align axis, which assert_valid refuses.
        if (i == res.ndim - 1 && i == align_axis) continue;
        // Axis 0 is the only row axis left: keep it.
        if (i == 0 && align_axis == 1) break;
        res.erase_axis(i);
        // Removing a row axis shifts the boundary down by one, so align_axis has to follow.
        if (i < align_axis) --align_axis;
    }
    dnn_assert(res.ndim >= 2);

    // Folds axis i + 1 into axis i if they are contiguous and reports whether it did, so the
    // caller can adjust align_axis.
    auto try_merge = [&res](size_t i) {
        dnn_assert(res.shape[i]);
        if (res.stride[i] != ptrdiff_t(res.shape[i + 1]) * res.stride[i + 1]) return false;
        res.shape[i] *= res.shape[i + 1];
        res.stride[i] = res.stride[i + 1];
        res.erase_axis(i + 1);
        return true;
    };
    // Inside the row.
    for (size_t i = res.ndim - 1; i-- > align_axis;) try_merge(i);
    // Above the row; never across the row boundary.
    if (align_axis > 1) {
        for (size_t i = align_axis - 1; i-- > 0;) {
            if (try_merge(i)) --align_axis;
        }
    }
    // The boundary may have moved, so the result needs the format instance for its new axis.
    res.format = change_axis(align_axis);
    return res;
}

std::string Image2DPack4TensorFormat::to_string() const {
    return ssprintf("I2D{%zu,%d}", m_align_axis, int(align_size_in_elements()));
}

void Image2DPack4TensorFormat::append_serialized(std::string& bytes) const {
    SerializePack pack;
    pack.align_axis = static_cast<uint8_t>(m_align_axis);
    // The cast keeps 8 bits; an axis of 256 would be stored as 0, so values that do not survive it
    // are refused.
    dnn_assert(pack.align_axis == m_align_axis);
    bytes.append(reinterpret_cast<const char*>(&pack), sizeof(pack));
}

}  // namespace dnn
