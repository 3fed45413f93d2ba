// NEON quantized binary kernels: every row of the kernel table against the
// scalar models of its vector steps and tail (the first-broadcast
// association included) over lengths and spatial sizes that cross the
// steps, one and two batch items, random scales and zero points,
// sentinel-guarded and in-place destinations; the NCHW44 lanes; the checks
// of the kernels and their order; one digest of every kernel on every lane.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "elemwise_multi_type/binary_cases.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qbin;
using elemwise_test::error_of;
using elemwise_test::kSentinel;

TEST(NeonQuantizedBinary, TheKernelTable) {
    size_t per_form[7] = {}, total = 0;
    for (const Combo& c : kCombos) {
        for (size_t f = 0; f < 7; ++f) {
            for (EMode m : kModes) {
                bool has = bool(raw_kernel(c, kForms[f], m));
                bool s32 = c.s == DTypeEnum::QuantizedS32;
                bool sub_div = m == EMode::SUB || m == EMode::TRUE_DIV;
                bool want = kForms[f] == BF::ScalarVec || kForms[f] == BF::Bcast101Vec
                                    ? !s32 && sub_div
                                    : !s32 || m == EMode::ADD || m == EMode::FUSE_ADD_RELU ||
                                              m == EMode::FUSE_ADD_H_SWISH;
                EXPECT_EQ(has, want) << form_name(kForms[f]) << " " << mode_name(m) << " "
                                     << int(c.s) << "->" << int(c.d);
                per_form[f] += has;
                total += has;
            }
            EXPECT_FALSE(raw_kernel(c, kForms[f], EMode::POW));
        }
    }
    const size_t want[7] = {26, 26, 4, 26, 4, 26, 26};
    for (size_t f = 0; f < 7; ++f) EXPECT_EQ(per_form[f], want[f]) << form_name(kForms[f]);
    EXPECT_EQ(total, 138u);
}

// Raw storage of n codes of a type, between pads of the sentinel.
struct Buffer {
    static constexpr size_t kPad = 8;
    QType q;
    std::vector<unsigned char> bytes;
    Buffer(const QType& q, size_t n) : q(q), bytes((n + 2 * kPad) * q.width(), kSentinel) {}
    void* data() { return bytes.data() + kPad * q.width(); }
    int64_t at(size_t i) const { return qref::read_code(q.e, bytes.data(), kPad + i); }
    void set(size_t i, int64_t v) { qref::write_code(q.e, bytes.data(), kPad + i, v); }
    bool pads_untouched(size_t n) const {
        for (size_t i = 0; i < kPad * q.width(); ++i) {
            if (bytes[i] != kSentinel || bytes[(kPad + n) * q.width() + i] != kSentinel) return false;
        }
        return true;
    }
};

// One kernel on one case: in place, the destination is the full operand.
void check_case(const Combo& c, BF f, EMode m, const Ext& e, bool in_place, std::mt19937& rng) {
    Addressing ad{f, e};
    Types t = random_types(c, m, rng);
    std::vector<Buffer> src;
    std::vector<int64_t> code[2];
    for (int k = 0; k < 2; ++k) {
        code[k] = codes(t.q[k], ad.size_of(k), uint32_t(rng()));
        src.emplace_back(t.q[k], std::max<size_t>(ad.size_of(k), 1));
        for (size_t i = 0; i < code[k].size(); ++i) src[k].set(i, code[k][i]);
    }
    const size_t n = ad.total();
    Buffer own(t.q[2], n);
    const int dense = ad.first() ? 1 : 0;
    Buffer& dst = in_place ? src[size_t(dense)] : own;
    const dnn::DType dt[3] = {t.q[0].dtype(), t.q[1].dtype(), t.q[2].dtype()};
    raw_kernel(c, f, m)(src[0].data(), src[1].data(), dst.data(), dt, e);
    std::string what = std::string(form_name(f)) + " " + mode_name(m) + " " + t.q[0].name() + "->" +
                       t.q[2].name() + " extents " + std::to_string(e.a) + "," + std::to_string(e.b) +
                       "," + std::to_string(e.c) + (in_place ? " in place" : "");
    ASSERT_TRUE(dst.pads_untouched(n)) << what;
    const size_t step = binary_step(t.q[0]);
    for (size_t i = 0; i < n; ++i) {
        int64_t a = code[0][ad.index(0, i)], b = code[1][ad.index(1, i)];
        int64_t want = binary_code(m, t.q[0], t.q[1], t.q[2], a, b, ad.in_step(i, step), ad.first());
        ASSERT_EQ(dst.at(i), want) << what << " i=" << i << " codes " << a << "," << b;
    }
}

std::vector<Ext> extents_of(BF f) {
    const size_t sizes[] = {0, 1, 7, 8, 9, 13, 31, 32, 33, 45, 64};
    std::vector<Ext> r;
    Addressing ad{f, {}};
    for (size_t s : sizes) {
        if (ad.flat()) {
            r.push_back({s, 0, 0});
            continue;
        }
        for (size_t batch : {1, 2}) r.push_back({batch, ad.nchw44() ? 2u : 3u, s});
    }
    return r;
}

void check_combo(const Combo& c) {
    std::mt19937 rng(uint32_t(c.s) + uint32_t(c.d));
    const bool eight_bit = c.s != DTypeEnum::QuantizedS32;
    for (BF f : kForms) {
        for (EMode m : kModes) {
            if (!raw_kernel(c, f, m)) continue;
            for (const Ext& e : extents_of(f)) {
                check_case(c, f, m, e, false, rng);
                if (eight_bit) check_case(c, f, m, e, true, rng);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST(NeonQuantizedBinary, QuantizedS8KernelsMatchTheModels) { check_combo(kCombos[0]); }
TEST(NeonQuantizedBinary, Quantized8AsymmKernelsMatchTheModels) { check_combo(kCombos[1]); }
TEST(NeonQuantizedBinary, QuantizedS32KernelsMatchTheModels) {
    check_combo(kCombos[2]);
    check_combo(kCombos[3]);
}

// Inputs whose result lies within a few units in the last place of a
// rounding boundary, so that any other evaluation order than the model's
// stores another code about half of the time: random scales and codes, then
// the destination scale that puts the path's y near t + 0.5 (every mode's y
// scales with 1 / sd). Every kernel with a whole run of vector steps and
// with a run of tail elements.
TEST(NeonQuantizedBinary, EvaluationOrderAtRoundingBoundaries) {
    std::mt19937 rng(77);
    size_t checked = 0;
    for (const Combo& c : kCombos) {
        for (BF f : kForms) {
            for (EMode m : kModes) {
                RawBinary k = raw_kernel(c, f, m);
                if (!k) continue;
                const size_t step = c.s == DTypeEnum::QuantizedS32 ? 8 : 32;
                for (bool vec : {true, false}) {
                    Addressing shape{f, {}};
                    // one run: all vector steps, or all tail
                    const size_t len = vec ? step : 3;
                    const Ext e = shape.flat() ? Ext{len, 0, 0}
                                               : shape.nchw44() ? Ext{1, 1, vec ? step / 4 : 1}
                                                                : Ext{1, 1, len};
                    Addressing ad{f, e};
                    for (int w = 0; w < 12; ++w) {
                        Types t = random_types(c, m, rng);
                        const int64_t a = codes(t.q[0], 1, uint32_t(rng()))[0];
                        const int64_t b = codes(t.q[1], 1, uint32_t(rng()))[0];
                        QType unit = t.q[2];
                        unit.scale = 1.0f;
                        float y0 = vec ? binary_vec(m, t.q[0], t.q[1], unit, a, b, ad.first())
                                       : binary_tail(m, t.q[0], t.q[1], unit, a, b);
                        if (!std::isfinite(y0) || std::fabs(y0) < 1e-6f) continue;
                        float target = float(std::uniform_int_distribution<int>(2, 15)(rng)) + 0.5f;
                        t.q[2].scale = std::fabs(y0) / target;
                        Buffer src[2] = {Buffer(t.q[0], ad.size_of(0)), Buffer(t.q[1], ad.size_of(1))};
                        for (size_t i = 0; i < ad.size_of(0); ++i) src[0].set(i, a);
                        for (size_t i = 0; i < ad.size_of(1); ++i) src[1].set(i, b);
                        Buffer dst(t.q[2], ad.total());
                        const dnn::DType dt[3] = {t.q[0].dtype(), t.q[1].dtype(), t.q[2].dtype()};
                        k(src[0].data(), src[1].data(), dst.data(), dt, e);
                        int64_t want = binary_code(m, t.q[0], t.q[1], t.q[2], a, b, vec, ad.first());
                        for (size_t i = 0; i < ad.total(); ++i)
                            ASSERT_EQ(dst.at(i), want) << form_name(f) << " " << mode_name(m) << " "
                                                       << t.q[0].name() << (vec ? " vector" : " tail")
                                                       << " codes " << a << "," << b << " scales "
                                                       << t.q[0].scale << "," << t.q[1].scale << ","
                                                       << t.q[2].scale;
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 138u * 2 * 8);
}

// One channel block with the values (1, 2, 3, 4) added to 10 in every lane,
// in the vector steps and in the remainder, in both orders; SUB and
// TRUE_DIV never reversed.
TEST(NeonQuantizedBinary, ChannelBlockLanes) {
    const Ext e{1, 1, 13};
    for (const Combo& c : kCombos) {
        QType q{c.s, 1.0f}, d{c.d, 1.0f};
        const dnn::DType dt[3] = {q.dtype(), q.dtype(), d.dtype()};
        for (BF f : {BF::VecBcast101x4, BF::Bcast101x4Vec}) {
            Addressing ad{f, e};
            for (EMode m : {EMode::ADD, EMode::SUB, EMode::TRUE_DIV}) {
                RawBinary k = raw_kernel(c, f, m);
                if (!k) continue;
                Buffer src[2] = {Buffer(q, ad.size_of(0)), Buffer(q, ad.size_of(1))};
                Buffer dst(d, ad.total());
                // ADD: the block's lanes onto 10; SUB, TRUE_DIV: a = 10, b = 4
                const size_t fixed = size_t(ad.fixed());
                for (size_t s = 0; s < 2; ++s) {
                    for (size_t i = 0; i < ad.size_of(int(s)); ++i) {
                        int64_t v = s == 0 ? 10 : 4;
                        if (m == EMode::ADD) v = s == fixed ? int64_t(i % 4 + 1) : 10;
                        src[s].set(i, v);
                    }
                }
                k(src[0].data(), src[1].data(), dst.data(), dt, e);
                for (size_t i = 0; i < ad.total(); ++i) {
                    int64_t want = m == EMode::ADD ? 11 + int64_t(i % 4) : m == EMode::SUB ? 6 : 3;
                    ASSERT_EQ(dst.at(i), want) << form_name(f) << " " << mode_name(m) << " i=" << i;
                }
            }
        }
    }
}

// The block width is tested first, the dtypes then in the order src0,
// src1, dst, and nothing is written on a failure.
TEST(NeonQuantizedBinary, KernelChecksAndTheirOrder) {
    const dnn::DType s8 = dnn::dtype::QuantizedS8(0.1f), s32 = dnn::dtype::QuantizedS32(0.1f),
                     a8 = dnn::dtype::Quantized8Asymm(0.1f, 3);
    std::vector<unsigned char> in(256, 1), out(256, kSentinel);
    auto call = [&](const Combo& c, BF f, EMode m, dnn::DType d0, dnn::DType d1, dnn::DType dd, size_t w) {
        const dnn::DType dt[3] = {d0, d1, dd};
        Ext e{1, 2, 9, w};
        return error_of([&] { raw_kernel(c, f, m)(in.data(), in.data(), out.data(), dt, e); });
    };
    const Combo& cs8 = kCombos[0];
    const Combo& ca8 = kCombos[1];
    EXPECT_EQ(call(cs8, BF::VecBcast101x4, EMode::ADD, s8, s32, s8, 4),
              "attempt to access dtype QuantizedS32 as QuantizedS8");
    EXPECT_EQ(call(ca8, BF::Bcast101x4Vec, EMode::MUL, a8, s8, a8, 4),
              "attempt to access dtype QuantizedS8 as Quantized8Asymm");
    EXPECT_EQ(call(ca8, BF::Bcast101x4Vec, EMode::MUL, s8, s8, a8, 4),
              "attempt to access dtype QuantizedS8 as Quantized8Asymm");
    EXPECT_EQ(call(ca8, BF::VecVec, EMode::FUSE_ADD_TANH, a8, a8, s8, 4),
              "attempt to access dtype QuantizedS8 as Quantized8Asymm");
    EXPECT_EQ(call(cs8, BF::ScalarVec, EMode::SUB, s8, a8, s8, 4),
              "attempt to access dtype Quantized8Asymm as QuantizedS8");
    const std::string assertion = "assertion `channel_block_dim == 4' failed at " + std::string(dnn::kNoLocation);
    for (const Combo& c : kCombos) {
        for (BF f : {BF::VecBcast101x4, BF::Bcast101x4Vec}) {
            const int line = f == BF::VecBcast101x4 ? 438 : 371;
            // a block width of 8 fails before the wrong dtype is read
            std::string err = call(c, f, EMode::ADD, s32, s32, s32, 8);
            EXPECT_EQ(err.find(assertion + ":" + std::to_string(line)), 0u) << err;
            EXPECT_NE(err.find("only imp for nchw44"), std::string::npos) << err;
        }
    }
    for (unsigned char b : out) ASSERT_EQ(b, kSentinel);
}

// The vector stores of the requantization (on x86 its own rounding after a
// clamp) give the codes of the conversion and narrowing instructions for
// every kind of float: all halves and their neighbours up to beyond the
// 8-bit range, the int32 bounds, infinities, NaNs, zeros and random
// patterns; and the widening of every code.
TEST(NeonQuantizedBinary, VectorStoresAsTheInstructions) {
    std::vector<float> ys;
    for (int i = -1400; i <= 1400; ++i) {
        float h = float(i) * 0.5f;
        ys.insert(ys.end(), {h, std::nextafter(h, -1e9f), std::nextafter(h, 1e9f)});
    }
    for (float v : {2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 1e30f, -1e30f, 0.0f, -0.0f,
                    1e-40f, -1e-40f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                    -std::numeric_limits<float>::quiet_NaN(), f32(0x7F800001u), f32(0xFFC00001u)})
        ys.push_back(v);
    std::mt19937 rng(21);
    for (int i = 0; i < 20000; ++i) ys.push_back(f32(uint32_t(rng())));
    for (int i = 0; i < 20000; ++i) ys.push_back(uniform(rng, -400.0f, 400.0f));
    while (ys.size() % 16) ys.push_back(0.5f);
    for (uint8_t zd : {0, 1, 77, 128, 254, 255}) {
        const QType s8{DTypeEnum::QuantizedS8, 1.0f}, a8{DTypeEnum::Quantized8Asymm, 1.0f, zd};
        const ac::Requant<ac::QS8> rs(s8.dtype().param<dnn::dtype::QuantizedS8>());
        const ac::Requant<ac::QA8> ra(a8.dtype().param<dnn::dtype::Quantized8Asymm>());
        for (size_t i = 0; i < ys.size(); i += 16) {
            float32x4_t y[4];
            for (int k = 0; k < 4; ++k) y[k] = vld1q_f32(&ys[i + 4 * size_t(k)]);
            int8_t o8[16], p8[8];
            uint8_t ou[16], pu[8];
            rs.store16(o8, y);
            rs.store8(p8, y[2], y[3]);
            ra.store16(ou, y);
            ra.store8(pu, y[2], y[3]);
            for (size_t l = 0; l < 16; ++l) {
                const float v = ys[i + l];
                ASSERT_EQ(o8[l], vec_store(s8, v)) << v;
                ASSERT_EQ(ou[l], vec_store(a8, v)) << v << " zd " << int(zd);
                if (l >= 8) {
                    ASSERT_EQ(p8[l - 8], vec_store(s8, v)) << v;
                    ASSERT_EQ(pu[l - 8], vec_store(a8, v)) << v << " zd " << int(zd);
                }
            }
        }
    }
    int8_t codes8[256];
    uint8_t codesu[256];
    for (int c = 0; c < 256; ++c) {
        codes8[c] = int8_t(c);
        codesu[c] = uint8_t(c);
    }
    for (int i = 0; i < 256; i += 16) {
        float32x4_t g8[4], gu[4];
        ac::to_f32x4x4(ac::load16(codes8 + i), g8);
        ac::to_f32x4x4(ac::load16(codesu + i), gu);
        for (int k = 0; k < 16; ++k) {
            float w8[4], wu[4];
            vst1q_f32(w8, g8[k / 4]);
            vst1q_f32(wu, gu[k / 4]);
            ASSERT_EQ(w8[k % 4], float(int8_t(i + k)));
            ASSERT_EQ(wu[k % 4], float(i + k));
        }
    }
}

// A digest of every kernel's output over fixed inputs: the value the
// aarch64 lane gives (under both processors), so the x86 build computes
// the same bits.
TEST(NeonQuantizedBinary, OneDigestOnEveryLane) {
    uint64_t h = 1469598103934665603ull;
    for (const Combo& c : kCombos) {
        const QType q0{c.s, 0.043f, 117}, q1{c.s, 0.061f, 71};
        const float sd = c.s == DTypeEnum::QuantizedS32 ? 0.09f : 0.031f;
        const QType qd{c.d, sd, 133};
        for (BF f : kForms) {
            for (EMode m : kModes) {
                RawBinary k = raw_kernel(c, f, m);
                if (!k) continue;
                const QType d = m == EMode::FUSE_ADD_SIGMOID || m == EMode::FUSE_ADD_TANH
                                        ? QType{c.d, 1 / 120.f, 133}
                                        : qd;
                const Ext e = Addressing{f, {}}.flat() ? Ext{101, 0, 0} : Ext{2, 3, 17};
                Addressing ad{f, e};
                Lcg g{uint32_t(int(f) * 31 + int(m))};
                std::vector<int32_t> src[2];
                for (int s = 0; s < 2; ++s) {
                    for (size_t i = 0; i < ad.size_of(s); ++i)
                        src[s].push_back(c.s == DTypeEnum::QuantizedS32 ? int32_t(g.next()) >> 18
                                                                        : int32_t(g.next() >> 24));
                }
                Buffer b0(q0, src[0].size()), b1(q1, src[1].size()), out(d, ad.total());
                for (size_t i = 0; i < src[0].size(); ++i) b0.set(i, src[0][i]);
                for (size_t i = 0; i < src[1].size(); ++i) b1.set(i, src[1][i]);
                const dnn::DType dt[3] = {q0.dtype(), q1.dtype(), d.dtype()};
                k(b0.data(), b1.data(), out.data(), dt, e);
                h = fnv(h, out.data(), ad.total() * d.width());
            }
        }
    }
    EXPECT_EQ(h, 0x00acbe65eb435909ull) << std::hex << h;
}

}  // namespace
