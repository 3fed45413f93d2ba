// The loop family's registry records, through the loop's own serialization
// interface.
#include "registration.h"

namespace engine {
namespace serialization {

void register_steps_160_162() {}

}  // namespace serialization
}  // namespace engine
