#pragma once
// The kernel table of the NEON quantized binary modes as the tests walk it:
// dtype combinations, operand forms and modes; the kernels called through
// one signature; where each element's operands lie and whether it falls into
// a vector step; the tensors of a form for the operator.
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arm_common/elemwise_helper.h"
#include "arm_common/elemwise_multi_type.h"
#include "arm_common/src/elemwise_multi_type/quantized_kernels.h"
#include "elemwise_multi_type/neon_quantized_model.h"

namespace qbin {

using namespace qmodel;
using BF = dnn::arm_common::BroadcastForm;
using MMode = dnn::ElemwiseMultiType::Mode;
namespace ac = dnn::arm_common;

struct Combo {
    DTypeEnum s, d;
};
const Combo kCombos[] = {{DTypeEnum::QuantizedS8, DTypeEnum::QuantizedS8},
                         {DTypeEnum::Quantized8Asymm, DTypeEnum::Quantized8Asymm},
                         {DTypeEnum::QuantizedS32, DTypeEnum::QuantizedS8},
                         {DTypeEnum::QuantizedS32, DTypeEnum::Quantized8Asymm}};

const BF kForms[] = {BF::VecVec,      BF::VecScalar,     BF::ScalarVec,    BF::VecBcast101,
                     BF::Bcast101Vec, BF::VecBcast101x4, BF::Bcast101x4Vec};
const EMode kModes[] = {EMode::ADD,      EMode::MAX,           EMode::MIN,
                        EMode::MUL,      EMode::SUB,           EMode::TRUE_DIV,
                        EMode::FUSE_ADD_RELU, EMode::FUSE_ADD_SIGMOID, EMode::FUSE_ADD_TANH,
                        EMode::FUSE_ADD_H_SWISH};

inline const char* form_name(BF f) {
    switch (f) {
        case BF::VecVec: return "vec_vec";
        case BF::VecScalar: return "vec_scalar";
        case BF::ScalarVec: return "scalar_vec";
        case BF::VecBcast101: return "vec_bcast101";
        case BF::Bcast101Vec: return "bcast101_vec";
        case BF::VecBcast101x4: return "vec_bcast101x4";
        default: return "bcast101x4_vec";
    }
}
inline const char* mode_name(EMode m) { return dnn::Elemwise::ModeTrait::from_mode(m).name; }

// The operator's mode that computes an elemwise mode.
inline MMode multi_mode(EMode m) {
    for (const qref::ModeRow& row : qref::modes()) {
        if (row.arity == 2 && dnn::fallback::ElemwiseMultiTypeImpl::quantized_elemwise_mode(row.mode) == m)
            return row.mode;
    }
    return MMode(0);
}

// Extents of a case: n; or batch, channels, spatial; or N, channel
// blocks, spatial (blocks of w channels).
struct Ext {
    size_t a, b, c, w = 4;
};

struct Addressing {
    BF f;
    Ext e;
    bool flat() const { return f == BF::VecVec || f == BF::VecScalar || f == BF::ScalarVec; }
    bool nchw44() const { return f == BF::VecBcast101x4 || f == BF::Bcast101x4Vec; }
    size_t total() const {
        if (flat()) return e.a;
        return e.a * e.b * e.c * (nchw44() ? e.w : 1);
    }
    // elements of one run of the kernel: a channel, a channel block or all
    size_t run() const { return flat() ? e.a : nchw44() ? e.c * e.w : e.c; }
    // the broadcast operand, -1 for none
    int fixed() const {
        switch (f) {
            case BF::VecVec: return -1;
            case BF::VecScalar:
            case BF::VecBcast101:
            case BF::VecBcast101x4: return 1;
            default: return 0;
        }
    }
    bool first() const { return fixed() == 0; }
    size_t size_of(int k) const {
        if (k != fixed()) return total();
        if (flat()) return 1;
        return nchw44() ? e.b * e.w : e.b;
    }
    size_t index(int k, size_t i) const {
        if (k != fixed()) return i;
        if (flat()) return 0;
        if (nchw44()) return ((i / (e.c * e.w)) % e.b) * e.w + i % e.w;
        return (i / e.c) % e.b;
    }
    bool in_step(size_t i, size_t step) const {
        size_t r = run(), j = i % r;
        return j < r - r % step;
    }
};

// A kernel of the table called with raw pointers (the scalar forms read
// their single value from the pointer) and the extents of its form.
using RawBinary = std::function<void(const void*, const void*, void*, const dnn::DType*, const Ext&)>;

template <class S, class D, BF F>
RawBinary typed(EMode m) {
    auto* k = ac::quantized_binary_kernel<S, D, F>(m);
    if (!k) return {};
    using T = typename S::ctype;
    using DT = typename D::ctype;
    return [k](const void* a, const void* b, void* d, const dnn::DType* t, const Ext& e) {
        auto pa = static_cast<const T*>(a);
        auto pb = static_cast<const T*>(b);
        auto pd = static_cast<DT*>(d);
        if constexpr (F == BF::VecVec) {
            k(pa, pb, pd, t[0], t[1], t[2], e.a);
        } else if constexpr (F == BF::VecScalar) {
            k(pa, *pb, pd, t[0], t[1], t[2], e.a);
        } else if constexpr (F == BF::ScalarVec) {
            k(*pa, pb, pd, t[0], t[1], t[2], e.a);
        } else if constexpr (F == BF::VecBcast101 || F == BF::Bcast101Vec) {
            k(pa, pb, pd, t[0], t[1], t[2], e.a, e.b, e.c);
        } else {
            k(pa, pb, pd, t[0], t[1], t[2], e.a, e.b, e.c, e.w);
        }
    };
}

template <class S, class D>
RawBinary by_form(BF f, EMode m) {
    switch (f) {
        case BF::VecVec: return typed<S, D, BF::VecVec>(m);
        case BF::VecScalar: return typed<S, D, BF::VecScalar>(m);
        case BF::ScalarVec: return typed<S, D, BF::ScalarVec>(m);
        case BF::VecBcast101: return typed<S, D, BF::VecBcast101>(m);
        case BF::Bcast101Vec: return typed<S, D, BF::Bcast101Vec>(m);
        case BF::VecBcast101x4: return typed<S, D, BF::VecBcast101x4>(m);
        default: return typed<S, D, BF::Bcast101x4Vec>(m);
    }
}

inline RawBinary raw_kernel(const Combo& c, BF f, EMode m) {
    if (c.s == DTypeEnum::QuantizedS8) return by_form<ac::QS8, ac::QS8>(f, m);
    if (c.s == DTypeEnum::Quantized8Asymm) return by_form<ac::QA8, ac::QA8>(f, m);
    if (c.d == DTypeEnum::QuantizedS8) return by_form<ac::QS32, ac::QS8>(f, m);
    return by_form<ac::QS32, ac::QA8>(f, m);
}

// Source and destination scales that keep each mode's results partly
// inside the destination range.
struct Scales {
    float src_lo, src_hi, dst_lo, dst_hi;
};
inline Scales scales_for(EMode m, DTypeEnum s) {
    if (s == DTypeEnum::QuantizedS32)
        return m == EMode::FUSE_ADD_H_SWISH ? Scales{0.0005f, 0.005f, 0.05f, 0.5f}
                                            : Scales{0.0005f, 0.005f, 0.02f, 0.2f};
    switch (m) {
        case EMode::MUL: return {0.01f, 0.1f, 0.05f, 0.5f};
        case EMode::TRUE_DIV: return {0.01f, 0.1f, 0.02f, 0.5f};
        case EMode::FUSE_ADD_SIGMOID: return {0.005f, 0.05f, 1 / 255.f, 1 / 100.f};
        case EMode::FUSE_ADD_TANH: return {0.005f, 0.05f, 1 / 127.f, 1 / 50.f};
        default: return {0.01f, 0.1f, 0.02f, 0.2f};
    }
}

inline QType random_type(DTypeEnum e, float lo, float hi, std::mt19937& rng) {
    QType q{e, uniform(rng, lo, hi)};
    if (e == DTypeEnum::Quantized8Asymm) q.zp = zero_point(rng);
    return q;
}

// src0, src1, dst types of a case.
struct Types {
    QType q[3];
};
inline Types random_types(const Combo& c, EMode m, std::mt19937& rng) {
    Scales s = scales_for(m, c.s);
    return {{random_type(c.s, s.src_lo, s.src_hi, rng), random_type(c.s, s.src_lo, s.src_hi, rng),
             random_type(c.d, s.dst_lo, s.dst_hi, rng)}};
}

// The tensors of a form for the operator: destination shape and each
// operand's shape, which exec broadcasts (NCHW44: (N, C4, H, W, 4) with the
// per-channel-block operand (1, C4, 1, 1, 4), spatial as H x 1).
struct Shapes {
    dnn::TensorShape dst, src[2];
};
inline Shapes shapes_of(const Addressing& ad) {
    const Ext& e = ad.e;
    dnn::TensorShape full, fixed;
    if (ad.flat()) {
        full = {e.a};
        fixed = {1};
    } else if (ad.nchw44()) {
        full = {e.a, e.b, e.c, 1, e.w};
        fixed = {1, e.b, 1, 1, e.w};
    } else {
        full = {e.a, e.b, e.c};
        fixed = {1, e.b, 1};
    }
    Shapes s{full, {full, full}};
    if (ad.fixed() >= 0) s.src[ad.fixed()] = fixed;
    return s;
}

// The form whose kernel serves a form after the dispatcher's exchange, and
// whether it exchanges.
inline bool exchanged(BF f, EMode m) {
    return (f == BF::ScalarVec || f == BF::Bcast101Vec) && m != EMode::SUB && m != EMode::TRUE_DIV;
}
inline BF served_form(BF f, EMode m) {
    if (!exchanged(f, m)) return f;
    return f == BF::ScalarVec ? BF::VecScalar : BF::VecBcast101;
}

}  // namespace qbin
