// Serializers of Copy, the sorting, random, generator and utility operators
// and their older stored forms.
#include "registration.h"

namespace engine {
namespace serialization {

void register_step_157() {}

void register_steps_163_177() {}

void register_steps_197_200() {}

void register_step_203() {}

}  // namespace serialization
}  // namespace engine
