#include "engine/operator_registration.h"

#include <mutex>

#include "dnn/fallback/convolution.h"

namespace engine {

void register_dnn_operators() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kernel libraries add their registrations here, in this order:
        // portable, quantized, ARM, AArch64.
        dnn::fallback::register_convolution_creator();
    });
}

}  // namespace engine
