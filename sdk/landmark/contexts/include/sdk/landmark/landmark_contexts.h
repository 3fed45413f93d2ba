#pragma once
// The landmark contexts: landmarks for detector boxes ("ctx/landmark",
// "ctx/landmark/2"), rc classes ("ctx/rc_lmk"), refined landmarks with a
// score or with the extend model's attributes ("ctx/landmark_refiner",
// "/v2", "ctx/landmark_attribute"), and the face-detail parts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/context.h"
#include "sdk/image/landmark.h"
#include "vynbase_fd.h"

namespace sdk {

class FileConfigReader;

// The factories; option may be null.
std::unique_ptr<ContextBase> make_landmark_context(FileConfigReader& reader,
                                                   const ContextOption* option);
std::unique_ptr<ContextBase> make_landmark_rc_context(FileConfigReader& reader,
                                                      const ContextOption* option);
std::unique_ptr<ContextBase> make_landmark_refiner_context(FileConfigReader& reader,
                                                           const ContextOption* option);
std::unique_ptr<ContextBase> make_face_detail_context(FileConfigReader& reader,
                                                      const ContextOption* option);

// The stream id of the next default device of the contexts that hold no
// device pair (CPU, dev_id 100): counter's value, then one more. Past 1022
// (1023 is reserved) "No suitable cpu device." and the counter stays.
int32_t take_default_stream(std::atomic<int32_t>& counter);
// The device such a context hands its drivers: the caller's as it is, or
// the next default one from the process-wide counter.
DeviceOption unheld_device(const ContextOption* option);

// What VYN_densify calls.
class FaceDetailContext : public ContextBase {
public:
    // image: the handle every face lies in. Error[10] for a type naming no
    // configured part or more than one part.
    virtual const ResultList* densify(uint32_t type, const ::Image* image,
                                      const LandmarkRecord* faces, uint64_t count) = 0;
    virtual uint64_t face_detail_number() const = 0;
    virtual int64_t face_detail_flag() const = 0;
};

// The record of one face's points of part type (extra values split off
// for the eye and contour types); points must outlive it.
FaceDetailResult face_detail_result(uint32_t type, const std::vector<LandmarkPoint>& points);

}  // namespace sdk
