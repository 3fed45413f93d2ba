#pragma once
// The glare inpainting pipeline: seven models in instance_count copies
// each, a worker pool for the per-region work of a face, and the corrected
// image the result points into.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/enhance/general.h"
#include "sdk/enhance/inpaint/drivers.h"
#include "sdk/model/pack_reader.h"
#include "sdk/worker_pool.h"
#include "vynbase_fd.h"

namespace sdk {

class Image;

// Outside ContextBase (no description, no colour spaces); counted live.
// One predict at a time per context: it takes no context-wide lock.
class Inpaint_PPL_Context final : public Releasable {
public:
    // thread_count and instance_count must be 1 to VYN_MAX_CLIENT_COUNT
    // (else Error[10]); the pack must hold 7 models (else Error[4]).
    Inpaint_PPL_Context(FileConfigReader& reader, const DeviceOption* option,
                        uint64_t thread_count, uint64_t instance_count);
    ~Inpaint_PPL_Context() override;

    // False when a face yields no glass region (the loop stops there; the
    // result is filled with the faces before it corrected). Bad faces and
    // orientations fail with Error[10] before any face is processed.
    bool predict(const Image& image, const InpaintPPLInput& input, InpaintPPLResult& result);

private:
    // Corrects one face of m_working_image; false when it has no region.
    bool correct_face(size_t face, const std::vector<float>& points);
    // Runs every job on the pool and waits for all of them; the first
    // failure is raised once all have ended.
    void run_batch(std::vector<std::function<void()>> jobs);

    LiveContextToken m_token;
    // The model slots, declared in the order 1, 2, 0, 3, 4, 5, 6.
    std::vector<std::unique_ptr<GeneralDriver>> m_glass_glare;    // slot 1
    std::vector<std::unique_ptr<GeneralDriver>> m_unused_general;  // slot 2
    std::vector<std::unique_ptr<GeneralDriver>> m_inpainting;     // slot 0
    std::vector<std::unique_ptr<DetectOCCDriver>> m_occlusion;    // slot 3
    std::vector<std::unique_ptr<GeneralDriver>> m_contour;        // slot 4
    std::vector<std::unique_ptr<DetectTransparencyDriver>> m_transparency;  // slot 5
    std::vector<std::unique_ptr<DeglareDisDriver>> m_discriminator;         // slot 6
    uint64_t m_instance_count;
    DeviceOptionHolder m_device_option{true};
    std::mutex m_region_mutex;  // guards a face's region lists
    std::mutex m_output_mutex;  // guards a face's output list
    // Lock k is held by the region task that runs instance k of slots 0, 4
    // and 6, for its whole run: tasks i and i + instance_count never share
    // a driver at once.
    std::unique_ptr<std::mutex[]> m_instance_locks;
    std::unique_ptr<WorkerPool> m_pool;
    cv::Mat m_working_image;
};

}  // namespace sdk
