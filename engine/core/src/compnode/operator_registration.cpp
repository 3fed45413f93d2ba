/*
 * Fills the dnn library's operator tables by calling one creator function after another from the
 * portable, ARM-common and AArch64 kernel libraries. register_dnn_operators() is the single entry
 * point, and a function-local once flag makes later calls return without registering again. The
 * sequence of calls carries meaning: a later registration can take over the slot of an earlier
 * one, so optimized kernels come after the portable ones they replace.
 */
#include "engine/operator_registration.h"

#include <mutex>

#include "arm_common/elemwise.h"
#include "arm_common/elemwise_multi_type.h"
#include "arm_common/image.h"
#include "arm_common/pooling.h"
#include "arm_common/reduce.h"
#include "arm_common/relayout.h"
#include "arm_common/rotate.h"
#include "arm_common/type_cvt.h"
#include "arm_common/warp_perspective.h"
#include "aarch64/conv_bias.h"
#include "aarch64/matrix_mul.h"
#include "dnn/fallback/convolution.h"
#include "fallback/checksum.h"
#include "fallback/elemwise.h"
#include "fallback/elemwise_multi_type.h"
#include "fallback/flip.h"
#include "fallback/indexing_one_hot.h"
#include "fallback/linspace.h"
#include "fallback/pooling.h"
#include "fallback/reduce.h"
#include "fallback/relayout.h"
#include "fallback/resize.h"
#include "fallback/roi_copy.h"
#include "fallback/rotate.h"
#include "fallback/type_cvt.h"
#include "fallback/warp_affine.h"
#include "fallback/warp_perspective.h"
#include "kernels/fallback/conv_bias.h"
#include "kernels/fallback/matrix_mul.h"

namespace engine {

void register_dnn_operators() {
    // Callers that arrive while the first one is still registering wait in call_once until it is
    // done, so the list is complete when they return. If a creator throws, the flag stays unset
    // and the next call runs the list again from the top.
    static std::once_flag once;
    std::call_once(once, [] {
        // Kernel libraries add their registrations here, in this order:
        // portable, quantized, ARM, AArch64.
        dnn::fallback::register_convolution_creator();
        dnn::fallback::register_elemwise_creator();
        dnn::fallback::register_elemwise_multi_type_creator();
        dnn::fallback::register_type_cvt_creator();
        dnn::fallback::register_matrix_mul_creators();
        dnn::fallback::register_conv_bias_creator();
        dnn::fallback::register_relayout_creator();
        dnn::fallback::register_flip_creator();
        // Holds the slot only until the ARM-common rotate creator runs further down.
        dnn::fallback::register_rotate_creator();
        dnn::fallback::register_roi_copy_creator();
        dnn::fallback::register_indexing_one_hot_creator();
        dnn::fallback::register_linspace_creator();
        dnn::fallback::register_resize_creator();
        dnn::fallback::register_warp_perspective_creator();
        dnn::fallback::register_warp_affine_creator();
        dnn::fallback::register_checksum_creator();
        dnn::arm_common::register_elemwise_creator();
        dnn::arm_common::register_elemwise_multi_type_creator();
        dnn::arm_common::register_relayout_creator();
        dnn::arm_common::register_type_cvt_creator();
        dnn::arm_common::register_image_creators();
        // the AArch64 perspective warp replaces the ARM-common one
        dnn::aarch64::register_warp_perspective_creator();
        // reduce, argmax, pooling; the NEON reduce, pooling and rotate
        // replace the portable ones in their slots
        dnn::fallback::register_reduce_creators();
        dnn::fallback::register_pooling_creator();
        // Has to come after register_reduce_creators(): the other way round, the portable reduce
        // would end up in the slot.
        dnn::arm_common::register_reduce_creator();
        dnn::arm_common::register_pooling_creator();
        dnn::arm_common::register_rotate_creator();
        dnn::aarch64::register_matrix_mul_creator();
        dnn::aarch64::register_conv_bias_creator();
    });
}

}  // namespace engine
