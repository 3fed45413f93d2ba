// NEON quantized FUSE_MUL_ADD3: the ten kernels against the scalar model over
// lengths, channel extents and NCHW44 spatial sizes around a step, random
// scales and zero points, sentinel-guarded outputs; the operator on each of
// the five forms against the model and within one code of the portable
// kernels; rounding and saturation edges.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arm_common/elemwise_multi_type.h"
#include "arm_common/src/elemwise_multi_type/quantized_kernels.h"
#include "elemwise_multi_type/neon_quantized_model.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qmodel;
using dnn::TensorShape;
using elemwise_test::error_of;
using elemwise_test::handle;
using elemwise_test::kSentinel;
using elemwise_test::Tensor;
using MMode = dnn::ElemwiseMultiType::Mode;
using Neon = dnn::arm_common::ElemwiseMultiTypeImpl;
using Portable = dnn::fallback::ElemwiseMultiTypeImpl;
namespace ac = dnn::arm_common;

// Checks the quantized a * b + c kernels and the operator above them, for signed and asymmetric
// 8-bit codes. A Form says which operands are full and which hold one value per channel, a Shape
// gives the extents, and Addressing turns both into operand sizes, element indices and the split
// between vector step and tail. The kernel tests take these sizes to build operands, call the
// kernel through kernel<T>(f), and compare each output with fma3 followed by the store that
// belongs to its position. The operator tests repeat the comparison on tensors, whose shapes from
// op_case must describe the same layout that Addressing assumes.
enum class Form { VecVecVec, VecVecScalar, Bcast101, VecBcast4Vec, Bcast4VecBcast4 };
const char* form_name(Form f) {
    const char* n[] = {"vec_vec_vec", "vec_vec_scalar", "bcast101_vec_bcast101",
                       "vec_bcast101x4_vec", "bcast101x4_vec_bcast101x4"};
    return n[int(f)];
}

// Extents of a case: n; or x, y, z; or N, C4, HW (blocks of 4).
struct Shape {
    // The flat forms use only a and leave b and c at 0; OperatorOnEveryForm relies on b == 0 to
    // tell their shape from the channel ones.
    size_t a, b, c;
};

// Index of the element of operand k that output element i reads, and
// whether output i falls into a 32-element vector step of its run.
struct Addressing {
    Form f;
    Shape s;
    // For the two x4 forms c counts blocks, not elements, hence the factor 4: {2, 3, 9} is 2 * 3 *
    // 9 * 4 = 216 elements.
    size_t total() const {
        switch (f) {
            case Form::VecVecVec:
            case Form::VecVecScalar: return s.a;
            case Form::Bcast101: return s.a * s.b * s.c;
            default: return s.a * s.b * s.c * 4;
        }
    }
    // Length of the stretch after which the vector steps start afresh: the whole array for the
    // flat forms, one channel of one batch for the others. Each channel therefore has a tail of
    // its own.
    size_t run() const {
        switch (f) {
            case Form::VecVecVec:
            case Form::VecVecScalar: return s.a;
            case Form::Bcast101: return s.c;
            default: return s.c * 4;
        }
    }
    // With a run of 45, positions 0 to 31 are in a step and 32 to 44 in the tail; with a run of 31
    // everything is tail. A run of 0 would divide by zero, so call this only for i below total(),
    // which is then 0 as well.
    bool in_step(size_t i) const {
        size_t r = run(), j = i % r;
        return j < r - r % 32;
    }
    // per-channel operands of each form
    bool per_channel(int k) const {
        // The per-channel operands are those that the form's name calls scalar or bcast; the
        // others have one element per output element.
        switch (f) {
            case Form::VecVecVec: return false;
            case Form::VecVecScalar: return k == 2;
            case Form::Bcast101:
            case Form::Bcast4VecBcast4: return k != 1;
            case Form::VecBcast4Vec: return k == 1;
        }
        return false;
    }
    // Elements operand k must hold. No batch factor appears for a per-channel operand, because
    // every batch reads the same values: {2, 3, 7} needs 3 elements in Bcast101 and 12 in the x4
    // forms.
    size_t size_of(int k) const {
        if (!per_channel(k)) return total();
        switch (f) {
            case Form::VecVecScalar: return 1;
            case Form::Bcast101: return s.b;
            default: return s.b * 4;
        }
    }
    size_t index(int k, size_t i) const {
        if (!per_channel(k)) return i;
        switch (f) {
            case Form::VecVecScalar: return 0;
            // i / c numbers the runs across batches and the modulo drops the batch. For {2, 3, 7},
            // output 30 lies in run 4, which is channel 1 of the second batch.
            case Form::Bcast101: return (i / s.c) % s.b;
            // A block of four channels is stored interleaved, so i % 4 picks the lane within the
            // block. For {1, 3, 7} a run has 28 elements, and output 30 is in block 1, lane 2,
            // which reads element 6.
            default: return ((i / (s.c * 4)) % s.b) * 4 + i % 4;
        }
    }
};

std::vector<Shape> shapes_of(Form f) {
    std::vector<Shape> r;
    switch (f) {
        case Form::VecVecVec:
        case Form::VecVecScalar:
            // 0 checks that an empty call writes nothing; 31, 32 and 33 sit around one 32-element
            // step, and 100 gives three steps and a tail of 4.
            for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 45, 100}) r.push_back({n, 0, 0});
            break;
        case Form::Bcast101:
            for (size_t x : {1, 2})
                for (size_t y : {1, 3})
                    for (size_t z : {1, 7, 31, 32, 33, 45}) r.push_back({x, y, z});
            break;
        default:
            for (size_t n : {1, 2})
                for (size_t c4 : {1, 3})
                    for (size_t hw : {1, 7, 8, 9, 15, 16, 17}) r.push_back({n, c4, hw});
            break;
    }
    return r;
}

// Common signature for all forms. The dtype array holds the three operands in order and then the
// destination at index 3.
template <class T>
using RawFma3 = std::function<void(const T*, const T*, const T*, T*, dnn::DType[4], const Shape&)>;

// The kernel of (form, Q) called with pointers into the operands (the scalar
// form with the value of its third).
template <class T>
RawFma3<T> kernel(Form f);

// The extents are passed on as the form needs them: s.a alone as a length for the flat forms, all
// three for the channel forms, plus a block width of 4 for the x4 forms.
template <>
RawFma3<int8_t> kernel<int8_t>(Form f) {
    return [f](const int8_t* a, const int8_t* b, const int8_t* c, int8_t* d, dnn::DType* t, const Shape& s) {
        switch (f) {
            case Form::VecVecVec: return ac::fma3_qs8_vec_vec_vec(a, b, c, d, t[0], t[1], t[2], t[3], s.a);
            case Form::VecVecScalar:
                // The third operand goes in by value, so c must point to at least one element even
                // when the length is 0.
                return ac::fma3_qs8_vec_vec_scalar(a, b, *c, d, t[0], t[1], t[2], t[3], s.a);
            case Form::Bcast101:
                return ac::fma3_qs8_bcast101_vec_bcast101(a, b, c, d, t[0], t[1], t[2], t[3], s.a, s.b, s.c);
            case Form::VecBcast4Vec:
                return ac::fma3_qs8_vec_bcast101x4_vec(a, b, c, d, t[0], t[1], t[2], t[3], s.a, s.b, s.c, 4);
            case Form::Bcast4VecBcast4:
                return ac::fma3_qs8_bcast101x4_vec_bcast101x4(a, b, c, d, t[0], t[1], t[2], t[3], s.a, s.b,
                                                              s.c, 4);
        }
    };
}
template <>
RawFma3<uint8_t> kernel<uint8_t>(Form f) {
    return [f](const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* d, dnn::DType* t,
               const Shape& s) {
        switch (f) {
            case Form::VecVecVec:
                return ac::fma3_q8asymm_vec_vec_vec(a, b, c, d, t[0], t[1], t[2], t[3], s.a);
            case Form::VecVecScalar:
                return ac::fma3_q8asymm_vec_vec_scalar(a, b, *c, d, t[0], t[1], t[2], t[3], s.a);
            case Form::Bcast101:
                return ac::fma3_q8asymm_bcast101_vec_bcast101(a, b, c, d, t[0], t[1], t[2], t[3], s.a, s.b,
                                                              s.c);
            case Form::VecBcast4Vec:
                return ac::fma3_q8asymm_vec_bcast101x4_vec(a, b, c, d, t[0], t[1], t[2], t[3], s.a, s.b,
                                                           s.c, 4);
            case Form::Bcast4VecBcast4:
                return ac::fma3_q8asymm_bcast101x4_vec_bcast101x4(a, b, c, d, t[0], t[1], t[2], t[3], s.a,
                                                                  s.b, s.c, 4);
        }
    };
}

const Form kForms[] = {Form::VecVecVec, Form::VecVecScalar, Form::Bcast101, Form::VecBcast4Vec,
                       Form::Bcast4VecBcast4};

std::array<QType, 4> random_types(DTypeEnum e, std::mt19937& rng) {
    std::array<QType, 4> q;
    for (int k = 0; k < 4; ++k) {
        // products of two operands near 1 in real value, sums into a
        // destination whose range they partly exceed
        q[k] = QType{e, k == 3 ? uniform(rng, 0.004f, 0.03f) : uniform(rng, 0.02f, 0.12f)};
        if (e == DTypeEnum::Quantized8Asymm) q[k].zp = zero_point(rng);
    }
    return q;
}

template <class T>
void check_kernels(DTypeEnum e) {
    // The seed is fixed, and the types are drawn in loop order, so adding a form or a shape
    // changes the scales of all cases after it.
    std::mt19937 rng(35);
    for (Form f : kForms) {
        for (const Shape& s : shapes_of(f)) {
            Addressing ad{f, s};
            std::array<QType, 4> q = random_types(e, rng);
            std::vector<int64_t> c[3];
            std::vector<T> in[3];
            for (int k = 0; k < 3; ++k) {
                // The seed includes k, so the three operands of a case are seeded differently.
                c[k] = codes(q[k], ad.size_of(k), uint32_t(ad.total() * 3 + k));
                for (int64_t v : c[k]) in[k].push_back(T(v));
                // At length 0 the full operands would be empty vectors, whose data() may be null;
                // one spare element gives the kernel a real pointer.
                in[k].resize(std::max<size_t>(in[k].size(), 1));
            }
            const size_t pad = 8, n = ad.total();
            // The kernel gets a pointer 8 elements into the buffer, which leaves 8 sentinels on
            // each side to show a write before the first or past the last output.
            std::vector<T> out(n + 2 * pad, T(kSentinel));
            dnn::DType dt[4] = {q[0].dtype(), q[1].dtype(), q[2].dtype(), q[3].dtype()};
            kernel<T>(f)(in[0].data(), in[1].data(), in[2].data(), out.data() + pad, dt, s);
            std::string what = std::string(form_name(f)) + " " + q[0].name() + " extents " +
                               std::to_string(s.a) + "," + std::to_string(s.b) + "," + std::to_string(s.c);
            for (size_t i = 0; i < pad; ++i) {
                ASSERT_EQ(out[i], T(kSentinel)) << what;
                ASSERT_EQ(out[n + pad + i], T(kSentinel)) << what;
            }
            for (size_t i = 0; i < n; ++i) {
                float y = fma3(q.data(), q[3], c[0][ad.index(0, i)], c[1][ad.index(1, i)], c[2][ad.index(2, i)]);
                // A kernel has two code paths, and the model has a store for each. Using one of
                // them for all positions would be wrong where the two round differently.
                int64_t want = ad.in_step(i) ? vec_store(q[3], y) : tail_store(q[3], y);
                ASSERT_EQ(int64_t(out[pad + i]), want) << what << " i=" << i;
            }
        }
    }
}

TEST(NeonQuantizedTernary, QuantizedS8KernelsMatchTheModel) { check_kernels<int8_t>(DTypeEnum::QuantizedS8); }
TEST(NeonQuantizedTernary, Quantized8AsymmKernelsMatchTheModel) {
    check_kernels<uint8_t>(DTypeEnum::Quantized8Asymm);
}

// The tensors of a form: destination shape and each operand's shape, which
// exec broadcasts (an NCHW44 per-channel operand is (1, C4, 1, 1, 4)).
struct OpCase {
    TensorShape dst;
    TensorShape src[3];
};
// The two x4 forms place the spatial extent in different axes, s.c by 1 and 1 by s.c. Both give
// the a * b * c * 4 elements that Addressing counts, and a per-channel operand of b * 4.
OpCase op_case(Form f, const Shape& s) {
    switch (f) {
        case Form::VecVecVec: return {{s.a}, {{s.a}, {s.a}, {s.a}}};
        case Form::VecVecScalar: return {{s.a}, {{s.a}, {s.a}, {1}}};
        case Form::Bcast101: {
            TensorShape full{s.a, s.b, s.c}, ch{1, s.b, 1};
            return {full, {ch, full, ch}};
        }
        case Form::VecBcast4Vec: {
            TensorShape full{s.a, s.b, s.c, 1, 4}, ch{1, s.b, 1, 1, 4};
            return {full, {full, ch, full}};
        }
        case Form::Bcast4VecBcast4: {
            TensorShape full{s.a, s.b, 1, s.c, 4}, ch{1, s.b, 1, 1, 4};
            return {full, {ch, full, ch}};
        }
    }
    return {};
}

TEST(NeonQuantizedTernary, OperatorOnEveryForm) {
    std::mt19937 rng(9);
    for (DTypeEnum e : {DTypeEnum::QuantizedS8, DTypeEnum::Quantized8Asymm}) {
        for (Form f : kForms) {
            // In the x4 forms, 9 and 17 blocks make runs of 36 and 68, so step and tail both
            // occur. In Bcast101 the runs of 9 and 17 elements are all tail; its vector step is
            // covered by the kernel test with 32, 33 and 45.
            for (Shape s : {Shape{2, 3, 9}, Shape{1, 2, 17}, Shape{45, 0, 0}}) {
                // Pairs the flat forms with the flat shape only and the channel forms with the
                // others; a channel form with b and c at 0 would have no elements to compare.
                if ((f == Form::VecVecVec || f == Form::VecVecScalar) != (s.b == 0)) continue;
                Addressing ad{f, s};
                OpCase oc = op_case(f, s);
                std::array<QType, 4> q = random_types(e, rng);
                std::vector<Tensor> src;
                std::vector<int64_t> c[3];
                dnn::TensorNDArray refs;
                for (int k = 0; k < 3; ++k) {
                    src.emplace_back(oc.src[k], q[k].dtype());
                    c[k] = codes(q[k], src[k].elems(), uint32_t(k + 50));
                    for (size_t i = 0; i < c[k].size(); ++i) qref::write_code(e, src[k].bytes.data(), i, c[k][i]);
                }
                // The refs are taken after the loop above, because emplace_back can move the
                // tensors already in src.
                for (Tensor& t : src) refs.push_back(t.ref());
                Tensor a(oc.dst, q[3].dtype()), b(oc.dst, q[3].dtype());
                Neon neon(handle());
                Portable portable(handle());
                neon.param().mode = portable.param().mode = MMode::QFUSE_MUL_ADD3;
                ASSERT_EQ(error_of([&] { neon.exec(refs, a.ref()); }), "");
                ASSERT_EQ(error_of([&] { portable.exec(refs, b.ref()); }), "");
                for (size_t i = 0; i < ad.total(); ++i) {
                    float y = fma3(q.data(), q[3], c[0][ad.index(0, i)], c[1][ad.index(1, i)],
                                   c[2][ad.index(2, i)]);
                    // The step and tail split is the one of a direct kernel call, so the operator
                    // has to pass its runs on whole. Cutting them elsewhere would move elements
                    // from one store to the other.
                    int64_t want = ad.in_step(i) ? vec_store(q[3], y) : tail_store(q[3], y);
                    int64_t got = qref::read_code(e, a.bytes.data(), i);
                    ASSERT_EQ(got, want) << form_name(f) << " i=" << i;
                    // The portable kernels compute along another path, so one code of difference
                    // is accepted here, while the match with the model above is exact.
                    ASSERT_LE(std::llabs(got - qref::read_code(e, b.bytes.data(), i)), 1)
                            << form_name(f) << " i=" << i;
                }
            }
        }
    }
}

// Ties away from zero, saturation, the zero point added after rounding; in
// 33 elements, so that the vector step and the tail see each row.
TEST(NeonQuantizedTernary, RoundingAndSaturation) {
    struct Row {
        // q serves all three operands, d is the destination; x, y, z and want are stored codes,
        // not real values.
        QType q, d;
        int64_t x, y, z, want;
    };
    // The real value is (x - zp) * (y - zp) + (z - zp) at scale 1, divided by the destination
    // scale. The first row gives 5 / 2 = 2.5, which goes to 3, and its negative goes to -3. The
    // fourth gives 127 * 127 + 127 = 16256, halved to 8128 and clamped to 127. In the last, (0 -
    // 10) * (20 - 10) + (0 - 10) is -110.
    const Row rows[] = {
            {qref::s8(1.0f), qref::s8(2.0f), 5, 1, 0, 3},
            {qref::s8(1.0f), qref::s8(2.0f), -5, 1, 0, -3},
            {qref::s8(1.0f), qref::s8(2.0f), 1, 1, -2, -1},  // -0.5
            {qref::s8(1.0f), qref::s8(2.0f), 127, 127, 127, 127},
            {qref::s8(1.0f), qref::s8(2.0f), -128, 127, -128, -128},
            {qref::a8(1.0f, 0), qref::a8(2.0f, 250), 7, 3, 0, 255},  // 10.5 -> 11 + 250
            {qref::a8(1.0f, 0), qref::a8(2.0f, 100), 7, 3, 0, 111},
            {qref::a8(1.0f, 10), qref::a8(4.0f, 3), 0, 20, 0, 0},  // -110 / 4 rounds to -28, + 3 clamps to 0
    };
    for (const Row& r : rows) {
        std::vector<Tensor> src;
        dnn::TensorNDArray refs;
        for (int64_t v : {r.x, r.y, r.z}) {
            // 33 equal elements make one step of 32 and a tail of one, and both must give the same
            // code here.
            src.emplace_back(TensorShape{33}, r.q.dtype());
            for (size_t i = 0; i < 33; ++i) qref::write_code(r.q.e, src.back().bytes.data(), i, v);
        }
        for (Tensor& t : src) refs.push_back(t.ref());
        Tensor dst({33}, r.d.dtype());
        Neon opr(handle());
        opr.param().mode = MMode::QFUSE_MUL_ADD3;
        ASSERT_EQ(error_of([&] { opr.exec(refs, dst.ref()); }), "");
        for (size_t i = 0; i < 33; ++i)
            ASSERT_EQ(qref::read_code(r.d.e, dst.bytes.data(), i), r.want) << r.x << " " << r.y << " " << r.z;
    }
}

TEST(NeonQuantizedTernary, BlockWidthOtherThanFour) {
    int8_t v[64] = {};
    dnn::DType t = dnn::dtype::QuantizedS8(0.1f);
    // The last argument is the block width, here 2. The message must hold both the failed
    // condition and its text. One buffer serves as every operand and as the output, since the call
    // is expected to stop with an error.
    std::string err = error_of([&] { ac::fma3_qs8_vec_bcast101x4_vec(v, v, v, v, t, t, t, t, 1, 1, 2, 2); });
    EXPECT_NE(err.find("channel_block_dim == 4"), std::string::npos) << err;
    EXPECT_NE(err.find("only imp for nchw44"), std::string::npos) << err;
    uint8_t u[64] = {};
    dnn::DType a = dnn::dtype::Quantized8Asymm(0.1f, 3);
    // The other dtype and the other x4 form, with a width above 4, so that the check is not just a
    // lower bound.
    err = error_of([&] { ac::fma3_q8asymm_bcast101x4_vec_bcast101x4(u, u, u, u, a, a, a, a, 1, 1, 2, 8); });
    EXPECT_NE(err.find("only imp for nchw44"), std::string::npos) << err;
}

}  // namespace
