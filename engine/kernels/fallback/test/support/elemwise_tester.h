#pragma once
// Tensors with owned storage, sentinel-filled outputs and a scalar reference
// of every elementwise mode that computes, for the tests of the portable and
// NEON elementwise operators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dnn/basic_types.h"
#include "dnn/handle.h"
#include "dnn/oprs/elemwise.h"
#include "fallback/elemwise_kernels.h"
#include "fallback/half.h"

namespace elemwise_test {

using dnn::DType;
using dnn::DTypeEnum;
using dnn::TensorLayout;
using dnn::TensorRef;
using dnn::TensorShape;
using Mode = dnn::Elemwise::Mode;

// Byte every unwritten output element keeps.
constexpr unsigned char kSentinel = 0xA5;

inline DType dtype_of(DTypeEnum e) { return DType::from_enum(e); }

// A tensor of a layout (contiguous unless strides are given), its storage
// covering the layout's span.
struct Tensor {
    std::vector<unsigned char> bytes;
    TensorLayout layout;

    Tensor() = default;
    Tensor(const TensorShape& shape, DType dtype) : layout(shape, dtype) {
        bytes.assign(dtype.size(std::max<size_t>(layout.total_nr_elems(), 1)), kSentinel);
    }
    Tensor(const TensorShape& shape, std::initializer_list<ptrdiff_t> stride, DType dtype)
            : layout(shape, stride, dtype) {
        size_t span = 1;
        for (size_t i = 0; i < shape.ndim; ++i) span += (shape[i] - 1) * size_t(stride.begin()[i]);
        bytes.assign(dtype.size(span), kSentinel);
    }
    TensorRef ref() { return TensorRef(bytes.data(), layout); }
    size_t elems() const { return layout.total_nr_elems(); }

    // Element at logical row-major index i (through the strides).
    size_t offset(size_t i) const {
        size_t off = 0;
        for (size_t ax = layout.ndim; ax-- > 0;) {
            off += (i % layout.shape[ax]) * size_t(layout.stride[ax]);
            i /= layout.shape[ax];
        }
        return off;
    }
    template <typename T>
    T& at(size_t i) {
        return reinterpret_cast<T*>(bytes.data())[offset(i)];
    }
};

// Reads and writes elements as double through the dtype's storage.
inline double get(Tensor& t, size_t i) {
    switch (t.layout.dtype.enumv()) {
        case DTypeEnum::Float32: return t.at<float>(i);
        case DTypeEnum::Float16: return dnn::fallback::widen(t.at<dnn::fallback::Half>(i));
        case DTypeEnum::BFloat16: return dnn::fallback::widen(t.at<dnn::fallback::BFloat16>(i));
        case DTypeEnum::Int32: return t.at<int32_t>(i);
        case DTypeEnum::Int16: return t.at<int16_t>(i);
        case DTypeEnum::Int8: return t.at<int8_t>(i);
        case DTypeEnum::Uint8: return t.at<uint8_t>(i);
        case DTypeEnum::Bool: return t.at<uint8_t>(i);
        default: ADD_FAILURE() << "no access"; return 0;
    }
}
inline void set(Tensor& t, size_t i, double v) {
    switch (t.layout.dtype.enumv()) {
        case DTypeEnum::Float32: t.at<float>(i) = float(v); break;
        case DTypeEnum::Float16: t.at<dnn::fallback::Half>(i) = dnn::fallback::narrow_half(float(v)); break;
        case DTypeEnum::BFloat16:
            t.at<dnn::fallback::BFloat16>(i) = dnn::fallback::narrow_bfloat16(float(v));
            break;
        case DTypeEnum::Int32: t.at<int32_t>(i) = int32_t(v); break;
        case DTypeEnum::Int16: t.at<int16_t>(i) = int16_t(v); break;
        case DTypeEnum::Int8: t.at<int8_t>(i) = int8_t(v); break;
        case DTypeEnum::Uint8: t.at<uint8_t>(i) = uint8_t(v); break;
        case DTypeEnum::Bool: t.at<uint8_t>(i) = uint8_t(v != 0); break;
        default: ADD_FAILURE() << "no access";
    }
}

// Bytes of element i of a contiguous tensor.
inline std::string elem_bytes(const Tensor& t, size_t i) {
    size_t sz = t.layout.dtype.size();
    return std::string(reinterpret_cast<const char*>(t.bytes.data()) + i * sz, sz);
}

inline bool untouched(const Tensor& t) {
    for (unsigned char c : t.bytes) {
        if (c != kSentinel) return false;
    }
    return true;
}

// Seeded values that every dtype holds exactly; floats with fractions.
inline void fill_random(Tensor& t, uint32_t seed, int lo = -100, int hi = 100) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    bool fl = t.layout.dtype.category() == dnn::DTypeCategory::FLOAT;
    size_t n = t.elems();
    for (size_t i = 0; i < n; ++i) {
        int v = dist(rng);
        if (t.layout.dtype.enumv() == DTypeEnum::Uint8) v = std::abs(v);
        set(t, i, fl ? v / 8.0 : v);
    }
}

// The shared CPU handle of type AARCH64 with its inline dispatcher.
inline dnn::Handle* handle() {
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(0);
    return h.get();
}

// Message of a library failure, or "" when fn succeeds.
template <typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // Once the engine runtime is loaded, library failures arrive as
        // engine errors, whose text ends in a newline; compare the bare text.
        std::string text = e.what();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    return "";
}

// Logical index into src (shape aligned to dst's innermost axes, size-1
// axes broadcast) of dst's element i.
inline size_t bcast_index(const TensorShape& src, const TensorShape& dst, size_t i) {
    size_t idx = 0, mul = 1;
    for (size_t k = 0; k < dst.ndim; ++k) {
        size_t ax = dst.ndim - 1 - k;
        size_t pos = i % dst[ax];
        i /= dst[ax];
        if (k < src.ndim) {
            size_t sax = src.ndim - 1 - k;
            if (src[sax] != 1) idx += pos * mul;
            mul *= src[sax];
        }
    }
    return idx;
}

inline bool is_not_built(const std::string& msg) {
    return msg.find("is not built in this system") != std::string::npos;
}

// Expected stored value of one element of a mode that computes, from its
// operands; false when the mode has no reference here.
inline bool reference(Mode m, DTypeEnum dt, const double* x, double& out) {
    using namespace dnn::fallback;
    bool fl = dt == DTypeEnum::Float32 || dt == DTypeEnum::Float16 || dt == DTypeEnum::BFloat16;
    if (fl) {
        float a = float(x[0]), b = float(x[1]), c = float(x[2]), d = float(x[3]);
        float r;
        switch (m) {
            case Mode::CEIL: r = std::ceil(a); break;
            case Mode::NEGATE: r = -a; break;
            case Mode::ADD: r = a + b; break;
            case Mode::SUB: r = a - b; break;
            case Mode::MUL: r = a * b; break;
            case Mode::TRUE_DIV: r = a / b; break;
            case Mode::FUSE_ADD_RELU: r = relu_num(a + b); break;
            case Mode::FUSE_ADD_SIGMOID: r = OpFuseAddSigmoid::apply(a, b); break;
            case Mode::FUSE_MUL_ADD3: r = std::fma(a, b, c); break;
            case Mode::FUSE_MUL_ADD4: r = fma4(a, b, c, d); break;
            case Mode::RELU: r = relu_num(a); break;
            case Mode::ABS: r = std::fabs(a); break;
            case Mode::MAX: r = a > b ? a : b; break;
            case Mode::MIN: r = a < b ? a : b; break;
            default: return false;
        }
        if (dt == DTypeEnum::Float16) r = widen(narrow_half(r));
        if (dt == DTypeEnum::BFloat16) r = widen(narrow_bfloat16(r));
        out = r;
        return true;
    }
    int bits = dt == DTypeEnum::Int32 ? 32 : dt == DTypeEnum::Int16 ? 16 : 8;
    auto store = [&](int64_t v) {
        uint64_t mask = bits == 32 ? 0xffffffffull : (1ull << bits) - 1;
        uint64_t u = uint64_t(v) & mask;
        if (dt == DTypeEnum::Uint8) return double(u);
        int64_t sv = (u >> (bits - 1)) ? int64_t(u) - int64_t(mask) - 1 : int64_t(u);
        return double(sv);
    };
    int64_t a = int64_t(x[0]), b = int64_t(x[1]), c = int64_t(x[2]), d = int64_t(x[3]);
    switch (m) {
        case Mode::ADD: out = store(a + b); return true;
        case Mode::SUB: out = store(a - b); return true;
        case Mode::MUL: out = store(a * b); return true;
        case Mode::FUSE_MUL_ADD3: out = store(a * b + c); return true;
        case Mode::FUSE_MUL_ADD4: out = store(a * b + c * d); return true;
        case Mode::RELU: out = store(std::max<int64_t>(a, 0)); return true;
        case Mode::ABS: out = store(std::abs(a)); return true;
        case Mode::MAX: out = store(std::max(a, b)); return true;
        case Mode::MIN: out = store(std::min(a, b)); return true;
        case Mode::FUSE_ADD_RELU: {
            // the sum wraps in 32 bits before the comparison, at every position
            int32_t s = int32_t(uint32_t(a) + uint32_t(b));
            out = store(std::max<int64_t>(s, 0));
            return true;
        }
        case Mode::RMULH: {
            if (bits == 32) return false;
            int sh = bits == 8 ? 7 : 15;
            int64_t p = a * b;
            int64_t r = (p + (int64_t(1) << (sh - 1))) >> sh;
            int64_t hi = bits == 8 ? 127 : 32767;
            out = double(std::min(r, hi));
            return true;
        }
        default: return false;
    }
}

// Extra reference for modes the shared one lacks (the NEON level's own).
using ExtraReference =
        std::function<bool(Mode, DTypeEnum, const double*, size_t index, double& out)>;

// Runs one call: sources of the given shapes with seeded values, the
// destination of their broadcast shape pre-filled with the sentinel. On
// success every element must equal the reference; on failure the destination
// must be untouched. Returns the failure text, "" on success.
template <class Opr>
std::string run_checked(Opr& opr, Mode mode, DTypeEnum dt, const std::vector<TensorShape>& shapes,
                        const ExtraReference& extra = nullptr, uint32_t seed = 1) {
    DType dtype = dtype_of(dt);
    std::vector<Tensor> src;
    dnn::TensorShapeArray sa;
    for (const TensorShape& sh : shapes) sa.push_back(sh);
    TensorShape dshape = dnn::Elemwise::deduce_shape(sa);
    for (size_t k = 0; k < shapes.size(); ++k) {
        src.emplace_back(shapes[k], dtype);
        fill_random(src.back(), seed + uint32_t(k) * 7919);
    }
    // divisors away from 0 and shifts small
    if (mode == Mode::TRUE_DIV && src.size() > 1) {
        for (size_t i = 0; i < src[1].elems(); ++i)
            if (get(src[1], i) == 0) set(src[1], i, 1);
    }
    Tensor dst(dshape, dtype);
    opr.param().mode = mode;
    dnn::TensorNDArray refs;
    for (Tensor& t : src) refs.push_back(t.ref());
    std::string err = error_of([&] { opr.exec(refs, dst.ref()); });
    if (!err.empty()) {
        EXPECT_TRUE(untouched(dst)) << "failed call wrote its output: " << err;
        return err;
    }
    size_t n = dst.elems();
    Tensor expect(dshape, dtype);
    for (size_t i = 0; i < n; ++i) {
        double x[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < src.size() && k < 4; ++k)
            x[k] = get(src[k], bcast_index(shapes[k], dshape, i));
        double out = 0;
        bool have = (extra && extra(mode, dt, x, i, out)) || reference(mode, dt, x, out);
        if (!have) {
            ADD_FAILURE() << "mode " << int(mode) << " computed without a reference";
            return "";
        }
        set(expect, i, out);
        if (elem_bytes(dst, i) != elem_bytes(expect, i)) {
            ADD_FAILURE() << "mode " << dnn::Elemwise::ModeTrait::from_mode(mode).name << " dtype "
                          << dtype.name() << " element " << i << " of " << n << ": got "
                          << get(dst, i) << ", want " << out << " (inputs " << x[0] << ", "
                          << x[1] << ", " << x[2] << ")";
            return "";
        }
    }
    return "";
}

}  // namespace elemwise_test
