/*
 * Runs a liveness network on a batch of faces and gives one score per face. The constructor reads
 * the model header, loads the network, binds the output by name and compiles. run then checks the
 * batch, fills the image inputs and the landmark inputs, executes the network and takes the first
 * value of each face's output row. Both kinds of list are indexed by face and then by input, and
 * face 0 supplies the name and shape of each input, so all faces must list their inputs in the
 * same order.
 */
#include "sdk/liveness/liveness_classifier.h"

#include <string>

#include "engine/log.h"
#include "sdk/family.h"
#include "sdk/image/landmark.h"
#include "sdk/image/pack.h"
#include "sdk/liveness/liveness_points.h"
#include "sdk/log.h"

namespace sdk {

// Compares every face with face 0, input by input, so two inputs of one face may differ in size
// while one input may not vary between faces. An empty batch and a null image give false.
bool uniform_liveness_batch(const LivenessImageLists& images) {
    if (images.empty()) return false;
    const std::vector<LivenessInputImage>& first = images[0];
    for (const std::vector<LivenessInputImage>& face : images) {
        // Must come before the loop, which indexes first with the positions of face.
        if (face.size() != first.size()) return false;
        for (size_t k = 0; k < face.size(); ++k) {
            const Image* image = face[k].image;
            if (!image || !first[k].image) return false;
            if (image->height() != first[k].image->height() ||
                image->width() != first[k].image->width())
                return false;
            // a depth copy writes the plane's own size into a view of face 0's
            if (first[k].color_space != Image::DEPTH) continue;
            // plane16 throws when an image has no depth plane; catching that here lets the caller
            // refuse the batch with a status.
            const ImageBuffer<uint16_t>* depth = nullptr;
            try {
                depth = &image->plane16(Image::DEPTH);
            } catch (const SdkError&) {
                return false;  // the image logged its own text ("no depth data")
            }
            // The depth plane carries its own size, which can differ from the image's: a 480 x 640
            // image with a 240 x 320 plane is refused, as write_images reads it by the image's
            // height and width, one value per pixel.
            if (depth->rows != image->height() || depth->cols != image->width() ||
                depth->channels != 1)
                return false;
        }
    }
    return true;
}

// Shapes for a batch of one face: with height 128 and width 96, "data" gives {1, 128, 96, 1}, and
// "landmark" gives {1, 81, 2}. Other names, such as "data_rgb", get {0}.
dnn::TensorShape liveness_input_shape(const std::string& name, uint64_t height, uint64_t width) {
    if (name == "data") return dnn::TensorShape({1, size_t(height), size_t(width), 1});
    if (name == "landmark") return dnn::TensorShape({1, kContourPoints, 2});
    return dnn::TensorShape({0});
}

LivenessClassifierDriver::LivenessClassifierDriver(InputStream& stream, LoadContext& context,
                                                   const DeviceOption& device,
                                                   uint64_t input_height, uint64_t input_width,
                                                   bool fixed_input_shape, std::string output_name)
        : ModelDriver("LivenessClassifierDriver"), m_output_name(std::move(output_name)) {
    // The reads follow the stream's layout: this word, then the name, then what load takes.
    m_header_word = read_value<int32_t>(stream);
    engine::set_log_level(2);
    m_name = read_string(stream);
    DriverLoad how;
    // Otherwise how keeps its defaults and the two input sizes go unused.
    if (fixed_input_shape) {
        how.single_face_mode = 2;
        // Captures the sizes by value, so the hook does not depend on the constructor's parameters
        // staying alive.
        how.input_shape_hook = [input_height, input_width](const std::string& name) {
            return liveness_input_shape(name, input_height, input_width);
        };
    }
    load(stream, context, device, how);
    m_output = bind_output(m_output_name.c_str());
    compile();
}

std::vector<float> LivenessClassifierDriver::run(const LivenessImageLists& images,
                                                 const LivenessLandmarkLists& landmarks) {
    const size_t n = images.size();
    // Both lists are indexed by the same face number, so their lengths must agree.
    if (n == 0 || landmarks.size() != n) sdk_fail("LivenessClassifierDriver: a batch without faces");
    // write_images relies on this for its reads and for the shape it takes from face 0.
    if (!uniform_liveness_batch(images))
        sdk_error(10, "LivenessClassifierDriver: the faces' images differ in size");
    write_images(images);
    write_landmarks(landmarks);
    ModelDriver::run();
    const engine::HostTensor& out = *m_output;
    const size_t rows = out.shape(0);
    const size_t total = out.layout().total_nr_elems();
    // n is at least 1, so rows < n also catches zero rows before the remainder divides by it. More
    // rows than faces are accepted; the surplus is ignored.
    if (rows < n || total < rows || total % rows)
        sdk_fail("LivenessClassifierDriver: the output \"" + m_output_name + "\" has " +
                 std::to_string(rows) + " rows for " + std::to_string(n) + " faces");
    const float* values = out.ptr<float>();
    // Values per face: an output of 4 x 2 has total 8 and row 2, so three faces read values 0, 2
    // and 4.
    const size_t row = total / rows;
    m_results.resize(n);
    for (size_t i = 0; i < n; ++i) m_results[i] = values[i * row];
    return m_results;
}

// Fills one tensor per input, with the faces stacked along the first axis.
void LivenessClassifierDriver::write_images(const LivenessImageLists& images) {
    const size_t n = images.size();
    for (size_t k = 0; k < images[0].size(); ++k) {
        const LivenessInputImage& item = images[0][k];
        const uint64_t h = item.image->height(), w = item.image->width();
        const uint64_t c = item.color_space == Image::BGR ? 3 : 1;
        uint64_t elems = 0;
        // Only the overflow test matters, elems is not used afterwards. Three BGR faces of 128 x
        // 96 come to 442368 with the factor 4, the bytes of a float.
        if (!checked_product({n, h, w, c, 4}, elems))
            sdk_error(10, "LivenessClassifierDriver: the batch does not fit");
        engine::HostTensor& t = input(item.name.c_str(), {n, size_t(h), size_t(w), size_t(c)});
        for (size_t j = 0; j < n; ++j) {
            const LivenessInputImage& face = images[j][k];
            engine::HostTensor view = t.batch_view(j);
            if (face.color_space != Image::DEPTH) {
                image_to_hwc_tensor(face.image->plane(face.color_space), view, 0, 0);
                continue;
            }
            // its size was checked with the batch
            const ImageBuffer<uint16_t>& depth = face.image->plane16(Image::DEPTH);
            float* dst = view.ptr<float>();
            // Each source row is looked up by itself, so its stride may exceed its width, while
            // dst runs on without gaps. The depth values are converted to float unscaled.
            for (uint64_t r = 0; r < h; ++r) {
                const uint16_t* src = depth.ptr(r);
                for (uint64_t x = 0; x < w; ++x) *dst++ = float(src[x]);
            }
        }
    }
}

// Takes the input names from face 0; every face must carry at least as many records as face 0.
void LivenessClassifierDriver::write_landmarks(const LivenessLandmarkLists& landmarks) {
    const size_t n = landmarks.size();
    for (size_t k = 0; k < landmarks[0].size(); ++k) {
        engine::HostTensor& t = input(landmarks[0][k].name.c_str(), {n, kContourPoints, 2});
        for (size_t j = 0; j < n; ++j) {
            const LandmarkMap map = landmark_map_of(landmarks[j][k].record);
            write_contour_points(map, t.batch_view(j).ptr<float>());
        }
    }
}

}  // namespace sdk
