// Serializers of the image operators, the one-hot and remap indexing operators and their older stored forms.
#include "registration.h"

namespace engine {
namespace serialization {

void register_steps_105_128() {}

void register_steps_144_147() {}

}  // namespace serialization
}  // namespace engine
