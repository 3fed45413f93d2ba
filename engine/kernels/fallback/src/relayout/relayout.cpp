#include "fallback/relayout.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"

namespace dnn {

namespace {

using E = DTypeEnum;

// Handle type word of a foreign accelerator whose data the CPU may read.
constexpr int32_t kCadenceHandleType = 9;

bool is_cpu_handle(Handle* handle) {
    ComputingHandle* comp = handle->computing_handle();
    dnn_assert_expr("compHandle", comp != nullptr);
    DeviceHandle* dev = comp->context ? comp->context->device_handle() : nullptr;
    dnn_assert_expr("handle", dev != nullptr && dev->context != nullptr);
    return dev->context->platform() == static_cast<uint32_t>(Platform::CPU);
}

bool is_dense_1d(const TensorLayout& l) { return l.ndim == 1 && l.stride[0] == 1; }

// 4, 2 or 1 bytes for the known dtypes; 0 for an unknown enumerator.
size_t unit_size_of(E e) {
    switch (e) {
        case E::Float32:
        case E::Int32:
        case E::QuantizedS32:
            return 4;
        case E::Int16:
        case E::Float16:
        case E::BFloat16:
        case E::Uint16:
        case E::QuantizedS16:
            return 2;
        case E::Uint8:
        case E::Int8:
        case E::IntB1:
        case E::IntB2:
        case E::IntB4:
        case E::Byte:
        case E::UintB4:
        case E::Bool:
        case E::Quantized8Asymm:
        case E::QuantizedS8:
        case E::Quantized4Asymm:
        case E::QuantizedS4:
            return 1;
    }
    return 0;
}

/* ---------------- transposition kernels ---------------- */

// Unit (j, i) of each n x m destination matrix = unit (i, j) of the m x n
// source, B x B blocks staged on the stack so both sides are walked by rows.
template <size_t U, size_t B>
void transpose_units(size_t batch, size_t m, size_t n, size_t ch, const void* src, void* dst) {
    dnn_assert(ch == 1);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    alignas(32) uint8_t buf[B * B * U];
    for (size_t b = 0; b < batch; ++b) {
        for (size_t i0 = 0; i0 < m; i0 += B) {
            size_t bi = m - i0 < B ? m - i0 : B;
            for (size_t j0 = 0; j0 < n; j0 += B) {
                size_t bj = n - j0 < B ? n - j0 : B;
                if (bi == B && bj == B) {
                    // full block: fixed trip counts the compiler turns into wide moves
                    for (size_t i = 0; i < B; ++i)
                        std::memcpy(buf + i * B * U, s + ((i0 + i) * n + j0) * U, B * U);
                    for (size_t j = 0; j < B; ++j) {
                        uint8_t* drow = d + ((j0 + j) * m + i0) * U;
                        for (size_t i = 0; i < B; ++i)
                            std::memcpy(drow + i * U, buf + (i * B + j) * U, U);
                    }
                    continue;
                }
                for (size_t i = 0; i < bi; ++i)
                    std::memcpy(buf + i * B * U, s + ((i0 + i) * n + j0) * U, bj * U);
                for (size_t j = 0; j < bj; ++j) {
                    uint8_t* drow = d + ((j0 + j) * m + i0) * U;
                    for (size_t i = 0; i < bi; ++i)
                        std::memcpy(drow + i * U, buf + (i * B + j) * U, U);
                }
            }
        }
        s += m * n * U;
        d += m * n * U;
    }
}

// Units of 1, 2 or 4 bytes: L x L tiles (L = 16 / unit, one 16-byte vector
// per row) are transposed in registers by log2(L) rounds of zipping row i
// with row i + L / 2 (each round rotates the row and column index bits by
// one).
template <size_t U>
struct VecOf;
// GCC takes the lane indices as a vector, clang as constants.
#if defined(__clang__)
#define VYN_SHUFFLE(type, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VYN_SHUFFLE(type, a, b, ...) __builtin_shuffle(a, b, type{__VA_ARGS__})
#endif
template <>
struct VecOf<1> {
    typedef uint8_t type __attribute__((vector_size(16)));
    static type lo(type a, type b) {
        return VYN_SHUFFLE(type, a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    }
    static type hi(type a, type b) {
        return VYN_SHUFFLE(type, a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    }
};
template <>
struct VecOf<2> {
    typedef uint16_t type __attribute__((vector_size(16)));
    static type lo(type a, type b) { return VYN_SHUFFLE(type, a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
    static type hi(type a, type b) {
        return VYN_SHUFFLE(type, a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    }
};
template <>
struct VecOf<4> {
    typedef uint32_t type __attribute__((vector_size(16)));
    static type lo(type a, type b) { return VYN_SHUFFLE(type, a, b, 0, 4, 1, 5); }
    static type hi(type a, type b) { return VYN_SHUFFLE(type, a, b, 2, 6, 3, 7); }
};

template <size_t U>
inline void transpose_tile(const uint8_t* s, size_t s_step, uint8_t* d, size_t d_step) {
    using V = VecOf<U>;
    using T = typename V::type;
    constexpr size_t L = 16 / U;
    T r[L], t[L];
    for (size_t i = 0; i < L; ++i) std::memcpy(&r[i], s + i * s_step, 16);
    for (size_t round = 1; round < L; round *= 2) {
        for (size_t i = 0; i < L / 2; ++i) {
            t[2 * i] = V::lo(r[i], r[i + L / 2]);
            t[2 * i + 1] = V::hi(r[i], r[i + L / 2]);
        }
        for (size_t i = 0; i < L; ++i) r[i] = t[i];
    }
    for (size_t i = 0; i < L; ++i) std::memcpy(d + i * d_step, &r[i], 16);
}

// Source rows [i0, i1) by columns [j0, j1) of one matrix: whole tiles in
// registers, the rest unit by unit.
template <size_t U>
void transpose_edge(const uint8_t* s, uint8_t* d, size_t s_step, size_t d_step, size_t i0,
                    size_t i1, size_t j0, size_t j1) {
    constexpr size_t L = 16 / U;
    size_t i = i0;
    for (; i + L <= i1; i += L) {
        size_t j = j0;
        for (; j + L <= j1; j += L)
            transpose_tile<U>(s + i * s_step + j * U, s_step, d + j * d_step + i * U, d_step);
        for (size_t ii = i; ii < i + L; ++ii)
            for (size_t jj = j; jj < j1; ++jj)
                std::memcpy(d + jj * d_step + ii * U, s + ii * s_step + jj * U, U);
    }
    for (; i < i1; ++i)
        for (size_t j = j0; j < j1; ++j)
            std::memcpy(d + j * d_step + i * U, s + i * s_step + j * U, U);
}

// Blocks of BI source rows by 256 bytes: each source row's 256 bytes are
// read at once into the stack buffer (with strides of a power of two the
// block's lines would otherwise evict one another between tiles), then the
// tiles go from the buffer to 4-line runs of every destination row. When
// destination rows are no longer than the block's row the staging costs
// more than it saves. Rows and columns outside whole blocks take the
// register tiles directly.
template <size_t U>
void transpose_vec(size_t batch, size_t m, size_t n, size_t ch, const void* src, void* dst) {
    dnn_assert(ch == 1);
    constexpr size_t L = 16 / U, ROW = 256, BJ = ROW / U, BI = 64;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    const size_t s_step = n * U, d_step = m * U;
    const bool short_dst = d_step <= ROW;
    alignas(64) uint8_t buf[BI * ROW];
    for (size_t b = 0; b < batch; ++b) {
        size_t i0 = 0;
        for (; i0 + BI <= m; i0 += BI) {
            const uint8_t* sblk = s + i0 * s_step;
            size_t j0 = 0;
            for (; j0 + BJ <= n; j0 += BJ) {
                uint8_t* dblk = d + j0 * d_step + i0 * U;
                if (short_dst) {
                    // the block's destination is one run that stays cached:
                    // tiles go straight from the source, along its rows
                    const uint8_t* sb = sblk + j0 * U;
                    for (size_t it = 0; it < BI; it += L) {
                        const uint8_t* srow = sb + it * s_step;
                        // a line of these rows' next block
                        for (size_t r = 0; r < L; ++r) __builtin_prefetch(srow + r * s_step + ROW);
                        for (size_t jt = 0; jt < BJ; jt += L)
                            transpose_tile<U>(srow + jt * U, s_step, dblk + jt * d_step + it * U,
                                              d_step);
                    }
                    continue;
                }
                for (size_t i = 0; i < BI; ++i)
                    std::memcpy(buf + i * ROW, sblk + i * s_step + j0 * U, ROW);
                for (size_t jt = 0; jt < BJ; jt += L)
                    for (size_t it = 0; it < BI; it += L)
                        transpose_tile<U>(buf + it * ROW + jt * U, ROW, dblk + jt * d_step + it * U,
                                          d_step);
            }
            transpose_edge<U>(s, d, s_step, d_step, i0, i0 + BI, j0, n);
        }
        transpose_edge<U>(s, d, s_step, d_step, i0, m, 0, n);
        s += m * n * U;
        d += m * n * U;
    }
}

// Groups of c elements of size esize (c * esize <= 32), each staged in a
// 32-byte slot of a 16 x 16 buffer.
void transpose_groups(size_t batch, size_t m, size_t n, size_t c, size_t esize, const void* src,
                      void* dst) {
    constexpr size_t B = 16, SLOT = 32;
    const size_t u = c * esize;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    alignas(32) uint8_t buf[B * B * SLOT];
    for (size_t b = 0; b < batch; ++b) {
        for (size_t i0 = 0; i0 < m; i0 += B) {
            size_t bi = m - i0 < B ? m - i0 : B;
            for (size_t j0 = 0; j0 < n; j0 += B) {
                size_t bj = n - j0 < B ? n - j0 : B;
                for (size_t i = 0; i < bi; ++i)
                    for (size_t j = 0; j < bj; ++j)
                        std::memcpy(buf + (i * B + j) * SLOT, s + ((i0 + i) * n + j0 + j) * u, u);
                for (size_t j = 0; j < bj; ++j)
                    for (size_t i = 0; i < bi; ++i)
                        std::memcpy(d + ((j0 + j) * m + i0 + i) * u, buf + (i * B + j) * SLOT, u);
            }
        }
        s += m * n * u;
        d += m * n * u;
    }
}

/* ---------------- row copy ---------------- */

struct RowCopyTask {
    uint8_t* dst;
    const uint8_t* src;
    bool dst_contig;  // which side is contiguous
    size_t row_bytes;
    size_t ndim;      // of the strided side: 2 or 3
    size_t outer, inner;
    ptrdiff_t outer_stride, inner_stride;  // bytes
};

void run_row_copy(const RowCopyTask& t) {
    size_t inner = t.ndim == 3 ? t.inner : 1;
    size_t k = 0;
    for (size_t i = 0; i < t.outer; ++i) {
        for (size_t j = 0; j < inner; ++j, ++k) {
            ptrdiff_t off = t.outer_stride * static_cast<ptrdiff_t>(i) +
                            t.inner_stride * static_cast<ptrdiff_t>(j);
            if (t.dst_contig)
                std::memcpy(t.dst + k * t.row_bytes, t.src + off, t.row_bytes);
            else
                std::memcpy(t.dst + off, t.src + k * t.row_bytes, t.row_bytes);
        }
    }
}

/* ---------------- general strided copy ---------------- */

// Walks the logical index in row-major order, innermost axis first.
template <typename F>
void walk(const TensorLayout& sl, const TensorLayout& dl, F f) {
    size_t total = dl.total_nr_elems();
    if (!total) return;
    size_t sidx[MAX_NDIM] = {}, didx[MAX_NDIM] = {};
    ptrdiff_t soff = 0, doff = 0;
    for (size_t n = 0; n < total; ++n) {
        f(soff, doff);
        for (size_t ax = sl.ndim; ax-- > 0;) {
            soff += sl.stride[ax];
            if (++sidx[ax] < sl.shape[ax]) break;
            soff -= sl.stride[ax] * static_cast<ptrdiff_t>(sidx[ax]);
            sidx[ax] = 0;
        }
        for (size_t ax = dl.ndim; ax-- > 0;) {
            doff += dl.stride[ax];
            if (++didx[ax] < dl.shape[ax]) break;
            doff -= dl.stride[ax] * static_cast<ptrdiff_t>(didx[ax]);
            didx[ax] = 0;
        }
    }
}

// Unit moves through memcpy: the data pointers need not be aligned to the
// unit (an unaligned tensor is not an error).
template <typename T>
void copy_units(const TensorRef& src, const TensorRef& dst) {
    const uint8_t* s = static_cast<const uint8_t*>(src.raw_ptr);
    uint8_t* d = static_cast<uint8_t*>(dst.raw_ptr);
    walk(src.layout, dst.layout, [s, d](ptrdiff_t so, ptrdiff_t doff) {
        std::memcpy(d + doff * static_cast<ptrdiff_t>(sizeof(T)),
                    s + so * static_cast<ptrdiff_t>(sizeof(T)), sizeof(T));
    });
}

// Sub-byte elements are packed low bits first (element e at bit e * bits);
// a write keeps the other bits of the destination byte.
void copy_low_bit(const TensorRef& src, const TensorRef& dst, unsigned bits) {
    const uint8_t* s = static_cast<const uint8_t*>(src.raw_ptr);
    uint8_t* d = static_cast<uint8_t*>(dst.raw_ptr);
    const unsigned mask = (1u << bits) - 1;
    walk(src.layout, dst.layout, [=](ptrdiff_t so, ptrdiff_t doff) {
        size_t sb = static_cast<size_t>(so) * bits, db = static_cast<size_t>(doff) * bits;
        unsigned v = (s[sb / 8] >> (sb % 8)) & mask;
        uint8_t& out = d[db / 8];
        out = static_cast<uint8_t>((out & ~(mask << (db % 8))) | (v << (db % 8)));
    });
}

void run_general(const TensorRef& src, const TensorRef& dst) {
    DType dt = src.layout.dtype;
    if (dt.is_low_bit()) return copy_low_bit(src, dst, dt.low_bit());
    switch (unit_size_of(dt.enumv())) {
        case 4: return copy_units<uint32_t>(src, dst);
        case 2: return copy_units<uint16_t>(src, dst);
        default: return copy_units<uint8_t>(src, dst);
    }
}

// Every byte offset the kernels form must fit a signed 64-bit value; span()
// also refuses sub-byte layouts with negative strides.
void check_span(const TensorLayout& l) {
    TensorLayout::Span sp = l.span();
    if (sp.high_byte > static_cast<size_t>(PTRDIFF_MAX))
        ErrorHandler::on_tensor_size_error(ssprintf("span of %s overflows", l.to_string().c_str()));
}

}  // namespace

void RelayoutForward::canonize_layouts(TensorLayout& src, TensorLayout& dst) {
    dnn_assert(dst.is_non_overlapping_strong());
    check_span(src);
    check_span(dst);
    src = src.collapse_contiguous();
    dst = dst.collapse_contiguous();
    size_t sn = src.total_nr_elems(), dn = dst.total_nr_elems();
    dnn_assert_expr("src.dtype == dst.dtype && src.total_nr_elems() == dst.total_nr_elems()",
                    src.dtype == dst.dtype && sn == dn, "check %s == %s and %zu == %zu",
                    src.dtype.name(), dst.dtype.name(), sn, dn);
}

bool is_transpose(const TensorLayout& l, TransposeExtents& p) {
    const size_t* s = l.shape;
    const ptrdiff_t* t = l.stride;
    auto eq = [](ptrdiff_t a, size_t b) { return a >= 0 && static_cast<size_t>(a) == b; };
    if (l.ndim == 2) {
        p = {1, s[1], s[0], 1};
        return t[0] == 1 && eq(t[1], s[0]);
    }
    if (l.ndim == 3) {
        if (t[1] == 1) {
            p = {s[0], s[2], s[1], 1};
            return eq(t[2], s[1]) && eq(t[0], s[1] * s[2]);
        }
        p = {1, s[1], s[0], s[2]};
        return t[2] == 1 && eq(t[0], s[2]) && eq(t[1], s[0] * s[2]);
    }
    if (l.ndim == 4) {
        p = {s[0], s[2], s[1], s[3]};
        return t[3] == 1 && eq(t[1], s[3]) && eq(t[2], s[3] * s[1]) &&
               eq(t[0], s[2] * s[1] * s[3]);
    }
    return false;
}

namespace fallback {

void RelayoutForwardImpl::exec(const TensorRef& src0, const TensorRef& dst0, Handle* handle) {
    dnn_assert_expr(
            "!handle || handle == this->handle() || handle->type() == "
            "Handle::HandleType::CADENCE || is_cpu_handle(handle)",
            !handle || handle == this->handle() ||
                    static_cast<int32_t>(handle->type()) == kCadenceHandleType ||
                    is_cpu_handle(handle),
            "relayout from non-CPU to CPU not supported");
    TensorRef src = src0, dst = dst0;
    canonize_layouts(src.layout, dst.layout);
    bool negative = false;
    for (size_t i = 0; i < src.layout.ndim; ++i) negative |= src.layout.stride[i] < 0;
    for (size_t i = 0; i < dst.layout.ndim; ++i) negative |= dst.layout.stride[i] < 0;
    if (negative) {
        auto* cpu = static_cast<CpuHandle*>(this->handle());
        return cpu->dispatcher()->dispatch([src, dst] { run_general(src, dst); });
    }
    // sub-byte units have no byte size: the general copy keeps the bit rule
    if (src.layout.dtype.is_low_bit())
        return exec(src, dst, static_cast<const TransposeExtents*>(nullptr));
    TransposeExtents p;
    if (is_dense_1d(dst.layout) && is_transpose(src.layout, p)) return exec(src, dst, &p);
    if (is_dense_1d(src.layout) && is_transpose(dst.layout, p)) {
        std::swap(p.m, p.n);
        return exec(src, dst, &p);
    }
    exec(src, dst, static_cast<const TransposeExtents*>(nullptr));
}

void RelayoutForwardImpl::exec(const TensorRef& src, const TensorRef& dst,
                               const TransposeExtents* transpose) {
    CpuDispatcher* disp = static_cast<CpuHandle*>(handle())->dispatcher();
    if (transpose) {
        TransposeExtents t = *transpose;
        size_t u = t.c * src.layout.dtype.size();
        const void* s = src.raw_ptr;
        void* d = dst.raw_ptr;
        auto misaligned = [s, d](uintptr_t a) {
            return reinterpret_cast<uintptr_t>(s) % a || reinterpret_cast<uintptr_t>(d) % a;
        };
        using Kern = void (*)(size_t, size_t, size_t, size_t, const void*, void*);
        Kern kern = nullptr;
        switch (u) {
            case 1:
                dnn_assert_expr("transpose->c == 1", t.c == 1);
                kern = transpose_vec<1>;
                break;
            case 2:
                if (misaligned(2)) dnn_log_error("unaligned addr in relayout");
                kern = transpose_vec<2>;
                break;
            case 3: kern = transpose_units<3, 10>; break;
            case 4:
                if (misaligned(4)) dnn_log_error("unaligned addr in relayout");
                kern = transpose_vec<4>;
                break;
            case 12:
                if (misaligned(4)) dnn_log_error("unaligned addr in relayout");
                kern = transpose_units<12, 2>;
                break;
            default: break;
        }
        if (kern) {
            t.c = 1;
            return disp->dispatch([t, s, d, kern] { kern(t.batch, t.m, t.n, t.c, s, d); });
        }
        if (u <= 32) {
            size_t es = unit_size_of(dst.layout.dtype.enumv());
            dnn_assert_expr("kptr", es != 0);
            return disp->dispatch(
                    [t, es, s, d] { transpose_groups(t.batch, t.m, t.n, t.c, es, s, d); });
        }
        dnn_assert_expr("transpose->c != 1", t.c != 1, "unsupported dtype size");
    }

    const TensorLayout& sl = src.layout;
    const TensorLayout& dl = dst.layout;
    // packed sub-byte rows are not whole bytes: they take the general copy
    bool low_bit = sl.dtype.is_low_bit();
    if (is_dense_1d(dl) && is_dense_1d(sl)) {
        TensorLayout::Span sp = sl.span();
        size_t bytes = static_cast<size_t>(static_cast<ptrdiff_t>(sp.high_byte) - sp.low_byte);
        const void* s = src.raw_ptr;
        void* d = dst.raw_ptr;
        // a partial last byte of sub-byte data keeps the destination's other bits
        size_t bits = low_bit ? sl.dtype.low_bit() * (sl.total_nr_elems() % (8 / sl.dtype.low_bit()))
                              : 0;
        if (bits) --bytes;
        return disp->dispatch([d, s, bytes, bits] {
            if (bytes) std::memcpy(d, s, bytes);
            if (bits) {
                const uint8_t* sb = static_cast<const uint8_t*>(s) + bytes;
                uint8_t* db = static_cast<uint8_t*>(d) + bytes;
                uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
                *db = static_cast<uint8_t>((*db & ~mask) | (*sb & mask));
            }
        });
    }
    auto row_task = [&](const TensorLayout& strided, bool dst_contig) {
        size_t us = unit_size_of((dst_contig ? dl : sl).dtype.enumv());
        RowCopyTask t{};
        t.dst = static_cast<uint8_t*>(dst.raw_ptr);
        t.src = static_cast<const uint8_t*>(src.raw_ptr);
        t.dst_contig = dst_contig;
        t.ndim = strided.ndim;
        t.row_bytes = strided.shape[strided.ndim - 1] * us;
        t.outer = strided.shape[0];
        t.outer_stride = strided.stride[0] * static_cast<ptrdiff_t>(us);
        if (strided.ndim == 3) {
            t.inner = strided.shape[1];
            t.inner_stride = strided.stride[1] * static_cast<ptrdiff_t>(us);
        } else {
            dnn_assert_expr("0", strided.ndim == 2);
        }
        disp->dispatch([t] { run_row_copy(t); });
    };
    if (!low_bit && is_dense_1d(dl) && sl.ndim <= 3 && sl.stride[sl.ndim - 1] == 1)
        return row_task(sl, true);
    if (!low_bit && !is_dense_1d(dl) && dl.ndim <= 3 && dl.stride[dl.ndim - 1] == 1 &&
        is_dense_1d(sl))
        return row_task(dl, false);
    disp->dispatch([src, dst] { run_general(src, dst); });
}

void register_relayout_creator() {
    OperatorCreator make = [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<RelayoutForwardImpl>(handle);
    };
    register_auxiliary_creator(OprKind::Relayout, make);
    register_creator(OprKind::Relayout, make);
}

}  // namespace fallback
}  // namespace dnn
