// Serializers of the Subtensor family, the shape and layout operators and
// their older stored forms.
#include "registration.h"

namespace engine {
namespace serialization {

void register_steps_178_193() {}

void register_step_196() {}

}  // namespace serialization
}  // namespace engine
