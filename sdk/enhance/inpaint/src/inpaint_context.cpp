/*
 * Corrects faces in a picture with a set of models and offers this through C entry points. The
 * constructor creates the locks, the worker pool and, for each model slot, one driver per
 * instance. predict turns the picture upright in m_working_image, corrects the faces there one
 * after another, turns it back and returns a pointer into that buffer. For each face, correct_face
 * gives the pipeline callbacks that queue jobs on the pool and lend out a locked model instance.
 */
#include "sdk/enhance/inpaint/inpaint_context.h"

#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <string>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "sdk/context_maker.h"
#include "sdk/enhance/inpaint/face_pipeline.h"
#include "sdk/enhance/inpaint/patch_geometry.h"
#include "sdk/family.h"
#include "sdk/image/image.h"
#include "sdk/log.h"
#include "sdk/model/load_context.h"

namespace sdk {

namespace {

constexpr uint64_t kModelCount = 7;

// Every instance reads the same model bytes: the stream goes back to where
// the first one started.
template <typename Driver, typename Make>
void load_slot(FileConfigReader& reader, int slot, uint64_t instances, const DeviceOption& device,
               std::vector<std::unique_ptr<Driver>>& drivers, Make make) {
    drivers.resize(instances);
    // The slot picks the model in the config, and drivers[k] belongs to instance k. The position
    // is restored after the last copy too, so the stream leaves as it came in.
    InputStream& stream = *reader.model_stream(slot);
    for (uint64_t k = 0; k < instances; ++k) {
        auto start = stream.save_position();
        drivers[k] = make(stream, *reader.load_context(slot, 0), device);
        stream.restore_position(*start);
    }
}

std::unique_ptr<GeneralDriver> make_general(InputStream& s, LoadContext& c, const DeviceOption& d) {
    return std::make_unique<GeneralDriver>(s, c, d);
}

// A pool task whose outcome the caller waits for.
class FutureTask final : public PoolTask {
public:
    // An exception from the job is kept in the task's future, so it does not escape through run
    // into the worker thread; run_batch collects it with get.
    explicit FutureTask(std::packaged_task<void()> task) : m_task(std::move(task)) {}
    void run() override { m_task(); }

private:
    std::packaged_task<void()> m_task;
};

void check_faces(const InpaintPPLInput& input) {
    if (input.face_count < 0 || input.face_count > VYN_MAX_CLIENT_COUNT)
        sdk_error(10, "Inpaint_PPL_Context: bad face count " + std::to_string(input.face_count));
    for (int f = 0; f < input.face_count; ++f) {
        const InpaintPPLFace& face = input.faces[f];
        if (face.point_count < 0 || !inpaint::point_count_ok(face.point_count))
            sdk_error(10, "Inpaint_PPL_Context: face " + std::to_string(f) + " has " +
                                  std::to_string(face.point_count) + " points, at least " +
                                  std::to_string(inpaint::kMinPointCount) +
                                  " (or 71) needed");
        // Widened to 64 bits before doubling, since 2 * point_count can exceed int. NaN and
        // infinity have to stop here because face_geometry turns values derived from these
        // coordinates into integers.
        for (int64_t k = 0; k < 2 * int64_t(face.point_count); ++k)
            if (!std::isfinite(face.points[k]))
                sdk_error(10, "Inpaint_PPL_Context: face " + std::to_string(f) +
                                      " has a non-finite point");
    }
}

// Turns the image upright (forward) or back.
void orient(cv::Mat& image, int orientation, bool forward) {
    // Value 0 leaves the image as it is. A half turn is its own inverse, so forward matters only
    // for 1 and 3, which also swap rows and cols.
    if (orientation == 2) {
        cv::flip(image, image, -1);
    } else if (orientation == 1) {
        cv::rotate(image, image, forward ? cv::ROTATE_90_COUNTERCLOCKWISE : cv::ROTATE_90_CLOCKWISE);
    } else if (orientation == 3) {
        cv::rotate(image, image, forward ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_90_COUNTERCLOCKWISE);
    }
}

// Points of the image as passed into the upright image of rows x cols.
std::vector<float> upright_points(const InpaintPPLFace& face, int orientation, int rows, int cols) {
    std::vector<float> p(face.points, face.points + 2 * size_t(face.point_count));
    const float r1 = float(rows - 1), c1 = float(cols - 1);
    for (size_t k = 0; k < p.size(); k += 2) {
        const float x = p[k], y = p[k + 1];
        // Mirrors the turns of orient, so rows and cols must be those after it has run. For
        // orientation 1, an image 4 wide and 3 high becomes 4 rows by 3 cols; r1 is 3, and the top
        // right pixel (3, 0) lands at (0, 3 - 3) = (0, 0), the new top left.
        if (orientation == 1) {
            p[k] = y;
            p[k + 1] = r1 - x;
        } else if (orientation == 2) {
            p[k] = c1 - x;
            p[k + 1] = r1 - y;
        } else if (orientation == 3) {
            p[k] = c1 - y;
            p[k + 1] = x;
        }
    }
    return p;
}

}  // namespace

Inpaint_PPL_Context::Inpaint_PPL_Context(FileConfigReader& reader, const DeviceOption* option,
                                         uint64_t thread_count, uint64_t instance_count)
        : m_instance_count(instance_count) {
    // 0 threads would leave every task queued and the caller waiting; 0
    // instances leave no driver to run.
    if (!client_count_ok(thread_count) || !client_count_ok(instance_count))
        sdk_error(10, "Inpaint_PPL_Context: thread_count and instance_count must be 1 to " +
                              std::to_string(VYN_MAX_CLIENT_COUNT));
    m_instance_locks = std::make_unique<std::mutex[]>(instance_count);
    m_pool = std::make_unique<WorkerPool>(thread_count);
    // The slots below are read by fixed number, so this count and the load_slot calls have to
    // change together.
    if (reader.model_count() != kModelCount)
        sdk_error(4, "Inpaint_PPL_Context unexpected number of models: " +
                             std::to_string(reader.model_count()));
    m_device_option = hold_device_option(option);
    const DeviceOption device = m_device_option.value();
    const uint64_t n = instance_count;
    load_slot(reader, 0, n, device, m_inpainting, make_general);
    load_slot(reader, 1, n, device, m_glass_glare, make_general);
    load_slot(reader, 2, n, device, m_unused_general, make_general);
    load_slot(reader, 3, n, device, m_occlusion, make_detect_occ_driver);
    load_slot(reader, 4, n, device, m_contour, make_general);
    load_slot(reader, 5, n, device, m_transparency, make_detect_transparency_driver);
    load_slot(reader, 6, n, device, m_discriminator, make_deglare_dis_driver);
}

Inpaint_PPL_Context::~Inpaint_PPL_Context() {
    m_working_image.release();
    // Reset by hand so that the pool is gone before the members are destroyed, while the drivers
    // and mutexes its tasks use still exist.
    m_pool.reset();
}

// Blocks until the jobs have ended, so call it from outside the pool: a worker waiting here would
// occupy a thread that its own jobs may need.
void Inpaint_PPL_Context::run_batch(std::vector<std::function<void()>> jobs) {
    std::vector<std::future<void>> futures;
    futures.reserve(jobs.size());
    for (auto& job : jobs) {
        std::packaged_task<void()> task(std::move(job));
        futures.push_back(task.get_future());
        m_pool->push(std::make_unique<FutureTask>(std::move(task)));
    }
    // every task reads the caller's lists: all must end before a failure leaves
    std::exception_ptr first;
    // Futures stand in job order. If jobs 1 and 3 fail, the exception of job 1 is the one that
    // leaves, even when job 3 failed earlier; the later one is dropped.
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

bool Inpaint_PPL_Context::correct_face(size_t face, const std::vector<float>& points) {
    // Faces share the instances in turn: with 2 instances, faces 0 and 2 use instance 0 and face 1
    // uses instance 1.
    const uint64_t k = face % m_instance_count;
    inpaint::FaceRunner runner;
    runner.segmenter = m_glass_glare[k].get();
    runner.transparency = m_transparency[k].get();
    runner.batch = [this](std::vector<std::function<void()>> jobs) { run_batch(std::move(jobs)); };
    runner.with_models = [this](size_t i,
                                const std::function<void(const inpaint::RegionModels&)>& body) {
        // The lock lasts for the whole body, so regions that map to the same j take turns with its
        // three drivers. With 3 instances, regions 0 and 3 exclude each other while 1 and 2 can
        // run beside them.
        const uint64_t j = i % m_instance_count;
        std::lock_guard<std::mutex> lock(m_instance_locks[j]);
        body({m_inpainting[j].get(), m_contour[j].get(), m_discriminator[j].get()});
    };
    runner.region_mutex = &m_region_mutex;
    runner.output_mutex = &m_output_mutex;
    return inpaint::correct_face(m_working_image, points, runner);
}

bool Inpaint_PPL_Context::predict(const Image& image, const InpaintPPLInput& input,
                                  InpaintPPLResult& result) {
    check_faces(input);
    image.to_mat(0, m_working_image);
    if (input.orientation < 0 || input.orientation > 3) sdk_error(10, "unknown orientation");
    // Taken before the turn, which changes the shape but not the number of bytes. The limit exists
    // because result.size is an int32_t.
    const uint64_t bytes = uint64_t(m_working_image.total()) * m_working_image.elemSize();
    if (bytes > uint64_t(std::numeric_limits<int32_t>::max()))
        sdk_error(10, "Inpaint_PPL_Context: the image is too large");
    orient(m_working_image, input.orientation, true);
    std::vector<std::vector<float>> points;
    for (int f = 0; f < input.face_count; ++f)
        points.push_back(upright_points(input.faces[f], input.orientation, m_working_image.rows,
                                        m_working_image.cols));
    // every face's patch is checked before the first one is corrected
    for (const auto& p : points)
        inpaint::face_geometry(p.data(), int(p.size() / 2), m_working_image.rows,
                               m_working_image.cols);
    bool ok = true;
    // The first face that returns false ends the loop. The picture is still turned back and the
    // result still filled; the return value reports the failure.
    for (size_t f = 0; f < points.size() && ok; ++f) ok = correct_face(f, points[f]);
    orient(m_working_image, input.orientation, false);
    // Read after the turn back, because a rotation by 90 degrees can give m_working_image a new
    // buffer. The result owns nothing, so the caller has to use or copy the pixels before the next
    // predict or the end of the context.
    result.data = m_working_image.data;
    result.size = int32_t(bytes);
    return ok;
}

}  // namespace sdk

namespace {

// ContextMaker carries a single options pointer through to make, so the three settings travel
// together.
struct InpaintMakeArgs {
    const DeviceOption* option;
    uint64_t thread_count;
    uint64_t instance_count;
};

struct InpaintFamily : sdk::DefaultKeyPack {
    using Option = InpaintMakeArgs;
    static constexpr const char* kOutName = "ctx";
    static std::unique_ptr<sdk::Inpaint_PPL_Context> make(sdk::FileConfigReader& reader,
                                                          const InpaintMakeArgs* args) {
        return std::make_unique<sdk::Inpaint_PPL_Context>(reader, args->option, args->thread_count,
                                                          args->instance_count);
    }
};

}  // namespace

int VYN_make_Inpaint_PPL_context_from_file(const char* config_path, const DeviceOption* option,
                                           void** ctx, uint64_t thread_count,
                                           uint64_t instance_count) {
    const InpaintMakeArgs args{option, thread_count, instance_count};
    return sdk::ContextMaker<InpaintFamily>::from_file(config_path, &args, ctx);
}

int VYN_make_Inpaint_PPL_context_from_memory(const void* config_data, const DeviceOption* option,
                                             void** ctx, uint64_t thread_count,
                                             uint64_t instance_count) {
    const InpaintMakeArgs args{option, thread_count, instance_count};
    return sdk::ContextMaker<InpaintFamily>::from_memory(config_data, &args, ctx);
}

int VYN_Inpaint_PPL_predict(void* ctx, const InpaintPPLInput* input, InpaintPPLResult* result) {
    return sdk::context_entry<sdk::Inpaint_PPL_Context>(
            ctx, {{input, "input"}, {result, "result"}}, [&](sdk::Inpaint_PPL_Context& c) {
                sdk::pin_current_thread(0xF0);
                if (!input->image) return int(VYN_STATUS_BAD_IMAGE_BATCH);
                if (input->face_count > 0 && !input->faces) return sdk::null_argument("faces");
                // face_count has not been range checked yet, so the loop stops at
                // VYN_MAX_CLIENT_COUNT; predict refuses a larger count before it reads a face.
                for (int f = 0; f < input->face_count && f < VYN_MAX_CLIENT_COUNT; ++f)
                    if (input->faces[f].point_count > 0 && !input->faces[f].points)
                        return sdk::null_argument("points");
                const sdk::Image* im = sdk::image_as(input->image);
                if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
                // A face that could not be corrected gives the same status as a missing image.
                return c.predict(*im, *input, *result) ? int(VYN_STATUS_OK)
                                                       : int(VYN_STATUS_BAD_IMAGE_BATCH);
            });
}
