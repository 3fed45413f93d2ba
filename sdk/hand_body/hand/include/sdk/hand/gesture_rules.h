#pragma once
// The finger-state gesture of one hand from its 21 key points, without a
// network: each finger extended or folded from its bones' angles against
// the palm direction, the thumb's three states from tip distances, the five
// states matched against a fixed table. A hand seen from the other side is
// mirrored (x to 639 - x) before it is judged.
#include <array>
#include <cstdint>

#include "vynbase_fd.h"

namespace sdk {

// (thumb, index, middle, ring, little): fingers 0 extended, 1 folded; the
// thumb 0, 1 or 2.
std::array<int32_t, 5> finger_states(const std::array<LandmarkPoint, 21>& points);
// The table's gesture, 0..8, for those states.
int32_t gesture_of_states(const std::array<int32_t, 5>& states);
// Both steps.
int32_t hand_gesture(const std::array<LandmarkPoint, 21>& points);

}  // namespace sdk
