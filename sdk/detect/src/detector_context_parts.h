#pragma once
// What the detector contexts share inside the library: one detection with
// its score, orientation and landmarks while it goes through the stages.
#include <cstdint>
#include <vector>

#include "sdk/detect/detector_context.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/device_option.h"

namespace sdk {
namespace detect_detail {

struct Candidate {
    DetectRect box;
    float score = 0.f;
    int32_t orientation = 0;
    LandmarkMap map;
    int32_t index = 0;  // of the detection in the detector's output
};

// The option's sizes and flag (0 and false without one).
struct DetectorSettings {
    uint64_t det_height = 0, det_width = 0, refine_height = 0, refine_width = 0;
    bool fixed_input_shape = false;
    static DetectorSettings of(const DetectorContextOption* option);
};

// No option, or dev_id and stream_id both -1: the pool's default device.
DeviceOptionHolder hold_device(const DetectorContextOption* option);

// The region, minimum face and orientation of params into the detector;
// returns the score floor (0 without params).
float apply_params(DetectorDriver& detector, const DetectParams* params);

// Score 0, orientation from the angle, no landmarks, index k.
std::vector<Candidate> candidates_of(const std::vector<DetectRect>& boxes);
std::vector<DetectRect> boxes_of(const std::vector<Candidate>& faces);
std::vector<LandmarkMap> maps_of(const std::vector<Candidate>& faces);
void set_maps(std::vector<Candidate>& faces, std::vector<LandmarkMap> maps);
// With floor > 0, drops the faces scoring below it (the rest keep order).
void apply_floor(std::vector<Candidate>& faces, float floor);

// Score, orientation, the square of its landmarks and the landmarks; the
// tail zero.
FaceRecord face_of(const Candidate& c);

// The faces of the extend refiner's results (one per result, its map into
// the candidate) with their attribute tails. The tails point into the
// other vectors, whose storage moves along when they are moved.
struct ExtendedFaces {
    std::vector<FaceRecord> faces;
    std::vector<FaceAttributeSummary> summaries;
    std::vector<FaceAttributeValues> records;
    std::vector<ImageBuffer<float>> segmentation;  // kept only when asked for
};
ExtendedFaces extended_faces(std::vector<Candidate>& faces, std::vector<ExtendedFace> out,
                             bool keep_segmentation);

}  // namespace detect_detail
}  // namespace sdk
