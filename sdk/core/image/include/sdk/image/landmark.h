#pragma once
// Landmarks inside the SDK: points (and scores) addressed by tag, the 81-
// point set and the alignment templates, the fits onto them, the crop
// builders that read landmarks, and the driver input lists made from the
// records of the exported interface.
#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "sdk/image/affine.h"
#include "vynbase_fd.h"

namespace sdk {

class Image;

// Slots for tags 0..153 (grown up to 0..385), each present or not; entry t
// holds tag t. A value of an absent tag (or of a tag beyond the slots) fails
// with "Error[14] Missing landmark tag: <tag>".
template <typename V>
class TagSlots {
public:
    static constexpr uint64_t kSlotCount = 154;
    static constexpr uint64_t kMaxSlotCount = 386;
    struct Entry {
        uint32_t tag;
        V value;
    };

    uint64_t slot_count() const { return m_slot_count; }
    bool has(uint32_t tag) const { return tag < m_slot_count && m_present[tag]; }
    // tag must be below the slot count (else the Error[14] failure).
    void set(uint32_t tag, const V& value);
    // At least n slots (at most kMaxSlotCount); new slots are absent.
    void grow(uint64_t n);

protected:
    V& at(uint32_t tag);
    const V& at(uint32_t tag) const;

private:
    uint64_t m_slot_count = kSlotCount;
    std::bitset<kMaxSlotCount> m_present;
    std::array<Entry, kMaxSlotCount> m_entries{};
};

class LandmarkScoreMap : public TagSlots<float> {
public:
    float& score(uint32_t tag) { return at(tag); }
    const float& score(uint32_t tag) const { return at(tag); }
};

class LandmarkMap : public TagSlots<LandmarkPoint> {
public:
    LandmarkPoint& point(uint32_t tag) { return at(tag); }
    const LandmarkPoint& point(uint32_t tag) const { return at(tag); }

    // Tags 36, 52 and 98: the means of 32..35, of 48..51 and of 80, 81, added
    // in that order (a missing source fails after the earlier ones were
    // added).
    void add_center_points();
    // The same, and the mean scores of the same tags.
    void add_center_points(LandmarkScoreMap& scores);
};

struct RectInput {
    DetectRect rect;
    const Image* image;  // not owned
};

struct LandmarkInput {
    LandmarkMap map;
    const Image* image;  // not owned
};

// The 81-point landmark set, in model output order.
extern const std::array<uint32_t, 81> landmark81_tags;
// Point i for tag i of landmark81_tags: centred, y downwards.
extern const std::array<LandmarkPoint, 81> mean_shape81;
extern const std::array<LandmarkPoint, 3> three_point_template;  // tags 36, 52, 98
extern const std::array<LandmarkPoint, 2> two_point_template;    // tags 36, 52
extern const std::array<LandmarkPoint, 5> five_point_template;
// Key-point index lists of the hand analysis.
extern const std::array<int32_t, 6> hand_tip_indices;
extern const std::array<int32_t, 21> hand_keypoint_indices;

// Image -> template square. The 81 points onto mean_shape81 (a similarity
// fit about (0.5, 0.5)); tags 36, 52, 98 and 36, 52 by least squares; five
// points (variant 0: 36, 52, 66, 80, 81; 1: 37, 53, 66, 80, 81; another
// variant fails with "Error[10] unknown option value") by a similarity fit.
// Degenerate points give non-finite values.
AffineTransform align_to_mean_shape(const LandmarkMap& map);
// The least-squares similarity (rotation, uniform scale, shift) taking the
// points p onto the targets t; coincident points give non-finite values.
AffineTransform similarity_fit(const std::array<LandmarkPoint, 5>& p,
                               const std::array<LandmarkPoint, 5>& t);
AffineTransform align_three_points(const LandmarkMap& map);
AffineTransform align_two_points(const LandmarkMap& map);
AffineTransform align_five_points(const LandmarkMap& map, int variant);

// The bounding box of the 81-point set (square: the narrower extent widened
// about the centre; extend_up: 20 percent of the height added above, not
// above row 0).
AffineTransform landmark_box_transform(const LandmarkMap& map, bool square, bool extend_up);
// A square aligned with the line from tag_a to tag_b that encloses the
// listed landmarks.
AffineTransform two_point_box_transform(const LandmarkMap& map, uint32_t tag_a, uint32_t tag_b,
                                        const std::vector<uint32_t>& tags);

// Entries 0..count-1 of a record by tag, a later equal tag replacing an
// earlier one; tags of 154 or more do not fit the map and are skipped; a
// count above 386 fails with Error[10].
LandmarkMap landmark_map_of(const LandmarkRecord& record);

// Item i pairs record i with images[i] (handles of the exported interface).
std::vector<RectInput> pair_rects_with_images(const DetectRect* rects, const ::Image* const* images,
                                              uint64_t count);
std::vector<RectInput> pair_rects_with_image(const std::vector<DetectRect>& rects,
                                             const Image* image);
// Entries 0..count-1 of each record by tag; tags of 154 or more do not fit
// the map and are skipped; a count above 386 fails with Error[10].
std::vector<LandmarkInput> pair_landmarks_with_images(const LandmarkRecord* records,
                                                      const ::Image* const* images, uint64_t count);
void pair_landmark_maps_with_images(const LandmarkMap* maps, const ::Image* const* images,
                                    uint64_t count, std::vector<LandmarkInput>& out);

}  // namespace sdk
