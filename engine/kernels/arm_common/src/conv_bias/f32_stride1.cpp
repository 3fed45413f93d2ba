// The plane kernels of F32STRD1 and F32STRD2.
#include "arm_common/f32_direct_kern.h"

namespace dnn {
namespace arm_common {

// Pasting F into both the name and the template argument keeps the two in step:
// VYN_STRIDE1_KERN(3) defines f32_stride1_conv_3x3 as a call of f32_direct_plane_kern<3, 1>. The
// stride is the second template argument, so it is fixed at compile time.
#define VYN_STRIDE1_KERN(F)                                                                     \
    void f32_stride1_conv_##F##x##F(const float* src, const float* filter, float* dst,          \
                                    size_t IH2, size_t IW2, size_t OH, size_t OW, size_t IC) {  \
        f32_direct_plane_kern<F, 1>(src, filter, dst, IH2, IW2, OH, OW, IC);                    \
    }
// A size without a line here has no definition, so a call to it fails at link time.
VYN_STRIDE1_KERN(2)
VYN_STRIDE1_KERN(3)
VYN_STRIDE1_KERN(5)
VYN_STRIDE1_KERN(7)
#undef VYN_STRIDE1_KERN

#define VYN_STRIDE2_KERN(F)                                                                     \
    void f32_stride2_conv_##F##x##F(const float* src, const float* filter, float* dst,          \
                                    size_t IH2, size_t IW2, size_t OH, size_t OW, size_t IC) {  \
        f32_direct_plane_kern<F, 2>(src, filter, dst, IH2, IW2, OH, OW, IC);                    \
    }
VYN_STRIDE2_KERN(2)
VYN_STRIDE2_KERN(3)
VYN_STRIDE2_KERN(5)
VYN_STRIDE2_KERN(7)
#undef VYN_STRIDE2_KERN

}  // namespace arm_common
}  // namespace dnn
