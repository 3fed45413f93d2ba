#pragma once
// A strided copy on an OpenCL node checked against the same copy done on the
// host: source and destination in device buffers of their spans (the
// destination's pre-filled with 0xA5), copied element by element in the
// source's row-major order into the destination's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "dnn/handle.h"
#include "dnn/tensor.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "fallback/relayout.h"

namespace opencl_test {

struct Strided {
    Strided(std::vector<size_t> shape, std::vector<ptrdiff_t> stride = {})
            : shape(std::move(shape)), stride(std::move(stride)) {}

    std::vector<size_t> shape;
    std::vector<ptrdiff_t> stride;  // empty: contiguous

    dnn::TensorLayout layout(dnn::DType dtype) const {
        dnn::TensorShape s;
        s.ndim = shape.size();
        for (size_t i = 0; i < shape.size(); ++i) s.shape[i] = shape[i];
        dnn::TensorLayout l(s, dtype);
        if (!stride.empty())
            for (size_t i = 0; i < stride.size(); ++i) l.stride[i] = stride[i];
        return l;
    }
};

// The element offset of each row-major index of layout.
inline std::vector<ptrdiff_t> element_offsets(const dnn::TensorLayout& l) {
    size_t n = 1;
    for (size_t i = 0; i < l.ndim; ++i) n *= l.shape[i];
    std::vector<ptrdiff_t> out(n);
    for (size_t idx = 0; idx < n; ++idx) {
        size_t rem = idx;
        ptrdiff_t off = 0;
        for (size_t i = l.ndim; i-- > 0;) {
            off += static_cast<ptrdiff_t>(rem % l.shape[i]) * l.stride[i];
            rem /= l.shape[i];
        }
        out[idx] = off;
    }
    return out;
}

// Device bytes holding a layout's span; element 0 at `zero` elements in.
struct DeviceSpan {
    DeviceSpan(engine::CompNode cn, const dnn::TensorLayout& l) : cn(cn), elem(l.dtype.size()) {
        auto offs = element_offsets(l);
        ptrdiff_t lo = 0, hi = 0;
        for (ptrdiff_t o : offs) {
            lo = std::min(lo, o);
            hi = std::max(hi, o);
        }
        zero = static_cast<size_t>(-lo);
        bytes = (static_cast<size_t>(hi - lo) + 1) * elem;
        base = static_cast<uint8_t*>(cn.alloc_device(bytes));
    }
    ~DeviceSpan() { cn.free_device(base); }
    void* ptr() const { return base + zero * elem; }

    engine::CompNode cn;
    size_t elem, zero = 0, bytes = 0;
    uint8_t* base = nullptr;
};

// Runs the copy with op and checks every destination byte. src_handle as
// for RelayoutForward::exec.
inline void check_relayout(engine::CompNode cn, dnn::DType dtype, const Strided& src_desc,
                           const Strided& dst_desc, dnn::RelayoutForward* op = nullptr,
                           dnn::Handle* src_handle = nullptr,
                           engine::CompNode src_cn = engine::CompNode()) {
    if (!src_cn.valid()) src_cn = cn;
    if (!op) op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
    dnn::TensorLayout ls = src_desc.layout(dtype), ld = dst_desc.layout(dtype);
    DeviceSpan src(src_cn, ls), dst(cn, ld);
    std::mt19937 rng(static_cast<uint32_t>(src.bytes * 31 + dst.bytes));
    std::vector<uint8_t> src_bytes(src.bytes), dst_bytes(dst.bytes, 0xA5);
    for (auto& b : src_bytes) b = static_cast<uint8_t>(rng());
    src_cn.copy_to_device(src.base, src_bytes.data(), src.bytes);
    cn.copy_to_device(dst.base, dst_bytes.data(), dst.bytes);
    src_cn.sync();
    op->exec({src.ptr(), ls}, {dst.ptr(), ld}, src_handle);
    std::vector<uint8_t> got(dst.bytes);
    cn.copy_to_host(got.data(), dst.base, dst.bytes);
    cn.sync();

    auto so = element_offsets(ls), dof = element_offsets(ld);
    ASSERT_EQ(so.size(), dof.size());
    const size_t e = src.elem;
    for (size_t i = 0; i < so.size(); ++i)
        std::memcpy(&dst_bytes[(dst.zero + dof[i]) * e], &src_bytes[(src.zero + so[i]) * e], e);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(int(dst_bytes[i]), int(got[i])) << "byte " << i << " of " << ld.to_string();
}

}  // namespace opencl_test
