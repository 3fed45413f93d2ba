#pragma once
// The panorama (FMP) liveness driver: it builds each face's picture itself
// (crop and letterbox, the panorama square from the eye centres, the
// five-point alignment beside a letterboxed copy, or the image and contour
// landmarks as they are, by the model's flag) and reads a score and three
// optional per-type scores.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "sdk/image/buffer.h"
#include "sdk/image/image.h"
#include "sdk/image/landmark.h"
#include "sdk/liveness/perspective.h"
#include "sdk/model/driver.h"
#include "vynbase_fd.h"

namespace sdk {

// Type scores after the score's rule: at most 0.5 scales all three by it;
// above, the first strict maximum takes the score and the earlier running
// maxima become 0.
void apply_type_scores(float score, float type_scores[3]);

// Element (i, k) of a Float32 output of at least min_cols values per row
// (axis 1); rows of several values per column read the column's first.
float output_element(const engine::HostTensor& t, size_t i, size_t k, size_t min_cols,
                     const char* name);

// The crop box of flags 0 and 2, in plane pixels (left, top, width, height).
struct CropParameters {
    float scale = 0.f, aspect = 0.f, reference_area = 0.f, minimum_enlargement = 0.f;
};
struct PixelBox {
    uint64_t left, top, width, height;
};
// Error[10] for a record without (finite) points or an empty box.
PixelBox crop_around_landmarks(const LandmarkRecord& record, const CropParameters& p,
                               uint64_t rows, uint64_t cols);

// The source letterboxed into out (zero elsewhere): rows R by
// max(1, (row_scale / r) c) columns when c / r <= ratio, else
// max(1, (col_scale / c) r) rows by C columns; centred.
struct Letterbox {
    float ratio, row_scale, col_scale;
};
Letterbox plain_letterbox(uint64_t rows, uint64_t cols);
void letterbox_into(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& out,
                    const Letterbox& how);

// The destination corners of the panorama square for an H x W input, in the
// order top-left, top-right, bottom-left, bottom-right.
std::array<LandmarkPoint, 4> panorama_square(int64_t height, int64_t width);
// The image-to-picture map of flag 1 (tags 36 and 52).
Matrix3f panorama_transform(const LandmarkMap& map, int64_t height, int64_t width);
// The five template points the five-point half aligns the face on, in the
// 224-pixel picture.
std::array<LandmarkPoint, 5> five_point_targets();
// The image-to-picture map of the five-point half of flags 4 and 5.
Matrix3f five_point_transform(const LandmarkMap& map, int flag);

class FmpLivenessDriver final : public ModelDriver {
public:
    // The stream is positioned after the model kind.
    FmpLivenessDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    const std::string& name() const override { return m_name; }
    int color_spaces() const override { return 2; }
    int result_flags() const { return m_has_type_scores ? 7 : 0; }
    int flag() const { return m_flag; }

    // count records in input order, valid until the next run.
    const LivenessResult* run(const LandmarkRecord* landmarks, const Image* const* images,
                              uint64_t count);

    // The network picture of one face (flags 0 to 2, 4 and 5).
    ImageBuffer<uint8_t> picture(const LandmarkRecord& record, const Image& image) const;

private:
    void run_batch(const std::vector<uint64_t>& faces, const LandmarkRecord* landmarks,
                   const Image* const* images);
    void read_results(const std::vector<uint64_t>& faces);

    int32_t m_flag = 0;
    bool m_has_crop_parameters = false;
    CropParameters m_crop;
    int64_t m_dest_height = 0;
    int64_t m_dest_width = 0;
    bool m_has_type_scores = false;
    std::string m_name;
    std::shared_ptr<engine::HostTensor> m_scores;
    std::shared_ptr<engine::HostTensor> m_types;
    std::vector<LivenessResult> m_results;
};

}  // namespace sdk
