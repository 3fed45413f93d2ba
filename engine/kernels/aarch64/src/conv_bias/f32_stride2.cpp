// The stride-2 plane kernels of ARMV8F32STRD2.
#include "aarch64/conv_bias.h"
#include "arm_common/f32_direct_kern.h"

namespace dnn {
namespace aarch64 {

// Filter size and stride are template arguments, so all expansions share one signature and
// dispatch_kerns can hold whichever it picks in a single function pointer.
#define VYN_STRIDE2_KERN(F)                                                                     \
    void f32_stride2_conv_##F##x##F(const float* src, const float* filter, float* dst,          \
                                    size_t IH2, size_t IW2, size_t OH, size_t OW, size_t IC) {  \
        arm_common::f32_direct_plane_kern<F, 2>(src, filter, dst, IH2, IW2, OH, OW, IC);        \
    }
// These sizes match the switch in dispatch_kerns; a new one needs a case there too, or its window
// height hits the default assertion.
VYN_STRIDE2_KERN(2)
VYN_STRIDE2_KERN(3)
VYN_STRIDE2_KERN(5)
VYN_STRIDE2_KERN(7)
#undef VYN_STRIDE2_KERN

}  // namespace aarch64
}  // namespace dnn
