// The engine's one registration point fills the slots of these kinds: the
// NEON elementwise and mixed-dtype operators over the portable ones, the
// portable type-conversion operator.
#include <gtest/gtest.h>

#include "arm_common/elemwise.h"
#include "arm_common/elemwise_multi_type.h"
#include "dnn/handle.h"
#include "dnn/oprs/type_cvt.h"
#include "engine/operator_registration.h"
#include "fallback/elemwise_multi_type.h"
#include "fallback/type_cvt.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;

TEST(ElemwiseRegistration, CreatorsOfTheCpuHandle) {
    engine::register_dnn_operators();
    auto h = dnn::inplace_cpu_handle(0);
    auto elemwise = h->create_operator<dnn::Elemwise>();
    EXPECT_NE(dynamic_cast<dnn::arm_common::ElemwiseImpl*>(elemwise.get()), nullptr);
    EXPECT_TRUE(elemwise->is_thread_safe());
    auto multi = h->create_operator<dnn::ElemwiseMultiType>();
    EXPECT_NE(dynamic_cast<dnn::arm_common::ElemwiseMultiTypeImpl*>(multi.get()), nullptr);
    auto cvt = h->create_operator<dnn::TypeCvt>();
    EXPECT_NE(dynamic_cast<dnn::fallback::TypeCvtImpl*>(cvt.get()), nullptr);

    // a made operator computes through the handle's dispatcher
    Tensor a({40}, dnn::dtype::Float32()), d({40}, dnn::dtype::Float32());
    for (size_t i = 0; i < 40; ++i) a.at<float>(i) = float(i) - 20.0f;
    elemwise->param().mode = Mode::RELU;
    elemwise->exec({a.ref()}, d.ref());
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(d.at<float>(i), i > 20 ? float(i) - 20.0f : 0.0f);
    Tensor q({40}, dnn::dtype::Int8());
    cvt->exec(d.ref(), q.ref());
    EXPECT_EQ(q.at<int8_t>(39), 19);
}

}  // namespace
