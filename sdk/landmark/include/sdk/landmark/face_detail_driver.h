#pragma once
// The face-detail part drivers: a crop around two or three anchor landmarks
// of one part of the face, solved exactly from three point pairs, and the
// network's points mapped back into the image. The contour runs four
// overlapping pieces, optionally in parallel on copies of its network.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sdk/image/buffer.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/worker_pool.h"

namespace sdk {

// Copies of the contour network a driver holds at most.
constexpr uint64_t kMaxFaceDetailNetworks = 16;

struct CropLayout {
    float anchor_span, anchor_y, anchor_x;
};

// The affine map of src[k] onto dst[k] for k = 0, 1, 2; false when the
// source points are collinear.
bool solve_three_point_affine(const LandmarkPoint src[3], const LandmarkPoint dst[3],
                              AffineTransform& out);

// The contour outline from its four pieces of n points each (n >= 16).
std::vector<LandmarkPoint> merge_contour_pieces(const std::vector<LandmarkPoint> pieces[4]);

class FaceDetailPartDriver final : public ModelDriver {
public:
    // Multi-network mode only for part 256 with the flag set and a count
    // above 0 (at most kMaxFaceDetailNetworks), and not at record level 2.
    FaceDetailPartDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                         int32_t part_bit, bool multi_network, uint64_t network_count);
    ~FaceDetailPartDriver() override;

    // The colour-space field as stored.
    int color_spaces() const override { return m_color_space; }
    // A face whose anchor points coincide gets no points.
    std::vector<std::vector<LandmarkPoint>> run(const std::vector<LandmarkInput>& inputs);

    bool multi_network() const { return m_multi_network; }
    uint64_t network_count() const { return m_network_count; }
    const std::vector<uint32_t>& anchor_tags() const { return m_anchor_tags; }

    // One network copy of multi-network mode.
    struct Copy;

private:
    struct Piece {
        ImageBuffer<uint8_t> crop;
        AffineTransform t;
    };
    // The crop T maps (a, b, c) onto the destination triangle of layout.
    bool source_transform(const LandmarkPoint& a, const LandmarkPoint& b, const CropLayout& layout,
                          AffineTransform& t) const;
    bool face_transform(const LandmarkMap& map, AffineTransform& t) const;
    bool mouth_transform(const LandmarkMap& map, AffineTransform& t) const;
    bool contour_transform(const LandmarkMap& map, size_t j, AffineTransform& t) const;
    Piece cut(const Image& image, const AffineTransform& t) const;
    std::vector<LandmarkPoint> decode(const engine::HostTensor& pred,
                                      const AffineTransform& t) const;
    std::vector<LandmarkPoint> run_piece(const Piece& piece);
    std::vector<LandmarkPoint> run_contour(const LandmarkInput& face);
    void shape_input(engine::HostTensor& img) const;

    int32_t m_batch = 1;
    uint64_t m_channels = 1;
    int32_t m_crop_height = 0, m_crop_width = 0;
    CropLayout m_layout{};
    int32_t m_part_bit;
    int32_t m_color_space = 1;
    std::vector<uint32_t> m_anchor_tags;
    std::shared_ptr<engine::HostTensor> m_pred;
    bool m_multi_network = false;
    uint64_t m_network_count = 0;
    std::unique_ptr<WorkerPool> m_pool;
    std::vector<std::unique_ptr<Copy>> m_copies;
};

std::unique_ptr<FaceDetailPartDriver> make_face_detail_part_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device, int32_t part_bit,
        bool multi_network, uint64_t network_count);

}  // namespace sdk
