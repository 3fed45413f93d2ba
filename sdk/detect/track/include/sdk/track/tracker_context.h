#pragma once
// The tracker contexts ("ctx/tracker/multidet", "/v2" over the
// multi-detector tracker, "ctx/iou_tracker" over the IoU tracker) and the
// factory that builds them from a pack and the caller's TrackerOptions.
#include <atomic>
#include <cstdint>
#include <memory>

#include "sdk/context.h"
#include "sdk/detect/detector_context.h"
#include "vynbase_fd.h"

namespace sdk {

class FileConfigReader;

// What the tracker entries call.
class TrackerContext : public ContextBase {
public:
    // The list and its records belong to the context until the next track.
    virtual const ResultList* track(const Image& frame) = 0;
    // Takes no context lock.
    virtual void wake_up() = 0;
    virtual void remove_track(uint64_t id) = 0;
    virtual void set_detector_options(int32_t detector_index,
                                      const TrackerDetectorOptions* options) = 0;
    virtual void reset() = 0;

    // Set once construction ends, cleared when destruction starts.
    bool ready() const { return m_ready.load(); }
    // The factory's last step.
    void mark_ready() { m_ready = true; }

protected:
    std::atomic<bool> m_ready{false};
};

// The engine settings of the options, by tracker_type; Error[8] "unknown
// tracker type: <type>" for a type other than 0, 1 and 2.
struct TrackerCoreOptions {
    DeviceOption device{};
    const DeviceOption* detector_devices = nullptr;  // detector_count entries
    int32_t detector_count = 1;
    int32_t max_misses = 3;
    int32_t ring_size = 0;
    int32_t max_faces = -1;
};
TrackerCoreOptions to_core_options(const TrackerOptions& options);

// The IoU kind's min_job_ms for a detector rate: 1000 / rate ms truncated;
// a rate of 0 (or a quotient past the u64 range, or no number) the largest
// value, a negative rate 0.
uint64_t iou_job_ms_of_rate(float rate);

// options may be null. The stages this build may lack come from makers.
std::unique_ptr<TrackerContext> make_tracker_context(
        FileConfigReader& reader, const TrackerOptions* options,
        const StageMakers& makers = default_stage_makers());

}  // namespace sdk
