// Serializers of the convolution, pooling, normalisation and other dnn
// operators.
#include "registration.h"

namespace engine {
namespace serialization {

void register_steps_22_102() {}

}  // namespace serialization
}  // namespace engine
