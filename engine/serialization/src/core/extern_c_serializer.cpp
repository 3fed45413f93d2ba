// The registry records of the extern-C operator runner.
#include "registration.h"

namespace engine {
namespace serialization {

void register_steps_1_2() {}

}  // namespace serialization
}  // namespace engine
