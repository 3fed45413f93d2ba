// Serializers of the image operators and the one-hot and remap indexing
// operators.
#include "registration.h"

namespace engine {
namespace serialization {

void register_steps_105_117() {}

void register_steps_144_147() {}

}  // namespace serialization
}  // namespace engine
