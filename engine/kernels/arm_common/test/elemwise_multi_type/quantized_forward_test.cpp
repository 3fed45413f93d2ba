// Quantized modes on the NEON mixed-dtype operator for dtype combinations
// that no NEON kernel serves: every mode must compute as the portable
// kernels do.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arm_common/elemwise_multi_type.h"
#include "elemwise_multi_type/quantized_ref.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qref;
using dnn::TensorShape;
using elemwise_test::bcast_index;
using elemwise_test::error_of;
using elemwise_test::handle;
using elemwise_test::Tensor;
using Neon = dnn::arm_common::ElemwiseMultiTypeImpl;

// Fills each operand with a fixed code pattern, runs the NEON operator in one mode, and rebuilds
// the expected result element by element: read the code each operand contributes, dequantize it,
// apply row.f, requantize into the destination type. Each row of modes() meets each of the three
// dtype sets and takes the first arity source types from it. Operands 1 and 2 are smaller than the
// destination, so bcast_index maps an output position back to the element that it reads.
TEST(NeonQuantizedElemwise, EveryModeWithoutANeonKernelComputesAsPortable) {
    struct Pair {
        std::vector<QType> st;
        QType dq;
    };
    const Pair pairs[] = {
            {{a8(0.05f, 128), a8(0.03f, 100), a8(0.04f, 140)}, s8(0.04f)},
            {{s8(0.05f), s8(0.03f), s8(0.02f)}, a8(0.03f, 120)},
            {{s32(0.01f), s32(0.007f), s32(0.005f)}, s32(0.001f)},
    };
    const TensorShape dshape{3, 37};
    Neon opr(handle());
    for (const ModeRow& row : modes()) {
        for (const Pair& p : pairs) {
            SCOPED_TRACE(std::string(row.name) + " " + p.st[0].name() + "->" + p.dq.name());
            std::vector<QType> st(p.st.begin(), p.st.begin() + row.arity);
            // operand 1 broadcast along rows, operand 2 along columns
            std::vector<Tensor> src;
            for (int k = 0; k < row.arity; ++k) {
                TensorShape s = k == 1 ? TensorShape{1, 37} : k == 2 ? TensorShape{3, 1} : dshape;
                src.emplace_back(s, st[k].dtype());
                for (size_t i = 0; i < src[k].elems(); ++i) {
                    // 53 is odd, so i * 53 % 256 repeats no code within the 111 elements, and k *
                    // 17 shifts the pattern per operand. Element 5 of operand 1 gets 265 + 17 =
                    // 282, which wraps to 26, or -102 for a signed type.
                    int64_t v = int64_t((i * 53 + size_t(k) * 17) % 256);
                    if (st[k].e != DTypeEnum::Quantized8Asymm) v -= 128;
                    write_code(st[k].e, src[k].bytes.data(), i, v);
                }
            }
            Tensor dst(dshape, p.dq.dtype());
            opr.param().mode = row.mode;
            dnn::TensorNDArray refs;
            for (Tensor& t : src) refs.push_back(t.ref());
            ASSERT_EQ(error_of([&] { opr.exec(refs, dst.ref()); }), "");
            int bad = 0;
            for (size_t i = 0; i < dshape.total_nr_elems() && bad < 3; ++i) {
                Val v[3];
                for (int k = 0; k < row.arity; ++k)
                    v[k] = dequant(st[k], read_code(st[k].e, src[k].bytes.data(),
                                                    bcast_index(src[k].layout, dshape, i)));
                int64_t want = requant(p.dq, row.f(v));
                int64_t got = read_code(p.dq.e, dst.bytes.data(), i);
                // row.slack is the mode's allowed distance in codes, 0 meaning equality. The loop
                // stops after three misses, so one broken combination does not flood the log.
                if (std::llabs(got - want) > row.slack) {
                    ++bad;
                    ADD_FAILURE() << "element " << i << ": got " << got << ", want " << want;
                }
            }
        }
    }
}

}  // namespace
