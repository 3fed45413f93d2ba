// Loaders of older stored forms of the dnn and image operators: each reads
// the older record, turns it into the current one and builds the operator.
#include "registration.h"

namespace engine {
namespace serialization {

void register_steps_118_128() {}

}  // namespace serialization
}  // namespace engine
