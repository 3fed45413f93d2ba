// The detector context: "ctx/detector" (a flag word chooses the landmark
// stages) and "ctx/detector/v2" (a decimal code chooses a rect-score stage
// and one refiner).
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector_context_parts.h"
#include "sdk/context_maker.h"
#include "sdk/detect/boxes.h"
#include "sdk/detect/detector_context.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/device_option.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

namespace {

using detect_detail::Candidate;
using detect_detail::DetectorSettings;

// Parts both versions have: the detector, the device, the faces handed out.
class DetectorContextBase : public DetectingContext {
public:
    // The text is built on the first call and not changed afterwards, so the returned pointer
    // stays good for as long as the context lives. It holds at least the detector and threshold
    // lines, so an empty string can stand for "not built yet".
    const char* describe() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_description.empty()) m_description = build_description();
        return m_description.c_str();
    }

protected:
    // Reads the two leading config values in stream order. The derived constructors depend on
    // them: the word selects their stages, and make_detector passes the threshold on.
    DetectorContextBase(FileConfigReader& reader, const DetectorContextOption* option)
    {
        InputStream& config = *reader.config_stream();
        m_config_word = read_value<int32_t>(config);
        m_nms_threshold = read_value<float>(config);
        m_device_option = detect_detail::hold_device(option);
        m_settings = DetectorSettings::of(option);
    }

    // describe calls this with m_mutex held, so an implementation must not lock it again.
    virtual std::string build_description() const = 0;

    std::string detector_line() const { return "detector: " + m_detector->name() + "\n"; }
    std::string nms_line() const {
        return "NMS threshold: " + std::to_string(m_nms_threshold) + "\n";
    }

    void make_detector(FileConfigReader& reader, bool fixed_input_shape) {
        m_detector = make_detector_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                          device(), m_settings.det_height, m_settings.det_width,
                                          fixed_input_shape);
        // The config's threshold replaces the driver's built-in default. What it means is up to
        // the driver: densebox uses it as the score a grid row must exceed, while retina stores it
        // without using it.
        m_detector->set_nms_threshold(m_nms_threshold);
    }

    DeviceOption device() const { return m_device_option.value(); }

    // Steps 1 to 3 of detect: the settings, the boxes, their orientations.
    std::vector<Candidate> detect_candidates(const Image& image, const DetectParams* params,
                                             float& floor) {
        // The parameters go in before detect, which copies the driver's settings at its start; set
        // afterwards, they would only take effect on the next call.
        floor = detect_detail::apply_params(*m_detector, params);
        return detect_detail::candidates_of(m_detector->detect(image));
    }

    // The rect-score stage: scores and maps, then the floor.
    void rect_score_stage(RectScoreLandmarkDriver& driver, std::vector<Candidate>& faces,
                          const Image& image, float floor) {
        // Results are matched to faces by index, so out[k] belongs to faces[k] and the list must
        // not change between building the input and the end of the loop.
        std::vector<ScoredLandmarkMap> out =
                driver.run(pair_rects_with_image(detect_detail::boxes_of(faces), &image));
        for (size_t k = 0; k < faces.size(); ++k) {
            faces[k].score = out[k].score;
            faces[k].map = std::move(out[k].map);
        }
        // The floor comes after the loop so that it works on the new scores, not on the
        // detector's.
        detect_detail::apply_floor(faces, floor);
    }

    // A call changes the members only once nothing can fail any more, so
    // a failed call leaves the previous faces and their tails as they were.
    void suppress(std::vector<FaceRecord>& faces) const {
        // With face NMS off the list keeps its order and its overlaps. With it on, the faces come
        // back sorted by falling score.
        if (m_detector->face_nms()) suppress_overlapping_faces(faces);
    }
    // The list belongs to the context: the returned pointer is the same on each call, and the next
    // successful detect replaces the faces behind it. m_result is set after the move because it
    // points into the storage of m_faces.
    const ResultList* hand_out(std::vector<FaceRecord>&& faces) noexcept {
        m_faces = std::move(faces);
        m_result = {m_faces.data(), m_faces.size()};
        return &m_result;
    }

    DeviceOptionHolder m_device_option{true};
    std::unique_ptr<DetectorDriver> m_detector;
    std::vector<FaceRecord> m_faces;
    ResultList m_result{};
    std::mutex m_mutex;  // guards every member a call changes
    std::string m_description;
    DetectorSettings m_settings;
    float m_nms_threshold = 0.f;
    int32_t m_config_word = 0;
};

// Version 1: bit 0 rect-score (else rect) landmarks, bit 1 a fine stage
// from model 2 (bit 2: the fine-score driver), bit 3 a second fine stage,
// bit 4 a score post-filter.
class DetectorContextV1 final : public DetectorContextBase {
public:
    DetectorContextV1(FileConfigReader& reader, const DetectorContextOption* option,
                      const StageMakers& makers)
            : DetectorContextBase(reader, option) {
        const DeviceOption dev = device();
        const bool fixed = m_settings.fixed_input_shape;
        make_detector(reader, fixed);
        // Exactly one of the two rect drivers is made, and detect relies on it: without
        // m_rect_score it uses m_rect unchecked.
        if (bit(0))
            m_rect_score = make_rect_score_landmark_driver(
                    *reader.model_stream(1), *reader.load_context(1, 0), dev, fixed, 0);
        else
            m_rect = make_rect_landmark_driver(*reader.model_stream(1), *reader.load_context(1, 0),
                                               dev);
        // Index of the next model in the pack; optional stages that are switched off take no
        // index. Word 25 (bits 0, 3 and 4) puts the second fine stage at model 2 and the
        // post-filter at 3, while word 31 puts them at 3 and 4.
        int next = 2;
        if (bit(1)) {
            // Bit 2 only chooses between the two kinds of fine driver, so it has no effect while
            // bit 1 is clear.
            if (bit(2))
                m_fine_score = make_score_landmark_driver(
                        *reader.model_stream(2), *reader.load_context(2, 0), dev, fixed);
            else
                m_fine = makers.fine(*reader.model_stream(2), *reader.load_context(2, 0), dev);
            next = 3;
        }
        if (bit(3)) {
            m_coarse_to_fine =
                    makers.fine(*reader.model_stream(next), *reader.load_context(next, 0), dev);
            ++next;
        }
        if (bit(4))
            m_score = makers.score(*reader.model_stream(next), *reader.load_context(next, 0), dev);
    }

    // Joins the masks of the detector and of each stage present: a stage reporting 1 and another
    // reporting 2 give 3. No lock is taken, because the drivers are made in the constructor and
    // not replaced later.
    int color_spaces() override {
        int cs = m_detector->color_spaces();
        for (const Driver* d : drivers()) cs |= d->color_spaces();
        return cs;
    }

    const ResultList* detect(const Image& image, const DetectParams* params) override {
        // Held for the whole call, because the detector driver is not reentrant and the result
        // members are replaced at the end.
        std::lock_guard<std::mutex> lock(m_mutex);
        float floor = 0.f;
        std::vector<Candidate> faces = detect_candidates(image, params, floor);
        // From here on each stage starts from the maps that the one before it left in faces, so
        // the order of the blocks matters.
        if (m_rect_score) {
            rect_score_stage(*m_rect_score, faces, image, floor);
        } else {
            // This driver returns maps without scores, so the detector's scores stay until a later
            // stage replaces them.
            std::vector<LandmarkMap> maps =
                    m_rect->run(pair_rects_with_image(detect_detail::boxes_of(faces), &image));
            detect_detail::set_maps(faces, maps);
        }
        if (m_fine_score) {
            std::vector<ScoredLandmarkMap> out = m_fine_score->run(inputs(faces, image));
            for (size_t k = 0; k < faces.size(); ++k) {
                faces[k].map = std::move(out[k].map);
                // When the rect-score stage ran, its score is kept and only the map is refined.
                // Otherwise this is the first landmark score and it replaces the detector's.
                if (!bit(0)) faces[k].score = out[k].score;
            }
            detect_detail::apply_floor(faces, floor);
        } else if (m_fine) {
            detect_detail::set_maps(faces, m_fine.run(inputs(faces, image)));
        }
        // Starts from the maps of the fine stage if there was one, else directly from those of the
        // rect stage.
        if (m_coarse_to_fine) detect_detail::set_maps(faces, m_coarse_to_fine.run(inputs(faces, image)));
        if (m_score) {
            std::vector<float> scores = m_score.run(inputs(faces, image));
            // The post-filter overrides the scores of all earlier stages, and no floor is applied
            // after it.
            for (size_t k = 0; k < faces.size(); ++k) faces[k].score = scores[k];
        }
        std::vector<FaceRecord> out;
        out.reserve(faces.size());
        for (const Candidate& c : faces) out.push_back(detect_detail::face_of(c));
        // Runs on the finished records, after the last stage that can change a score, since the
        // score decides which of two overlapping faces remains.
        suppress(out);
        return hand_out(std::move(out));
    }

private:
    bool bit(int b) const { return (m_config_word >> b) & 1; }

    // Called anew before each stage, because the maps in faces have changed since the previous
    // one.
    static std::vector<LandmarkInput> inputs(const std::vector<Candidate>& faces,
                                             const Image& image) {
        return pair_landmark_maps_with_image(detect_detail::maps_of(faces), &image);
    }

    // The stages that were configured, without the detector; the pointers of the others are null
    // and are left out.
    std::vector<const Driver*> drivers() const {
        const std::initializer_list<const Driver*> all = {
                m_rect.get(),           m_rect_score.get(),   m_fine.driver.get(),
                m_coarse_to_fine.driver.get(), m_fine_score.get(), m_score.driver.get()};
        std::vector<const Driver*> out;
        for (const Driver* d : all)
            if (d) out.push_back(d);
        return out;
    }

    // Lists the stages in the order detect runs them, one line each, and ends with the threshold.
    std::string build_description() const override {
        std::string s = detector_line();
        if (m_rect_score) s += "rect score landmark: " + m_rect_score->name() + "\n";
        if (m_rect) s += "rect landmark: " + m_rect->name() + "\n";
        if (m_fine_score) s += "fine score landmark: " + m_fine_score->name() + "\n";
        if (m_fine) s += "fine landmark: " + m_fine.driver->name() + "\n";
        if (m_coarse_to_fine) s += "coarse to fine: " + m_coarse_to_fine.driver->name() + "\n";
        if (m_score) s += "score postfilter: " + m_score.driver->name() + "\n";
        return s + nms_line();
    }

    std::unique_ptr<RectLandmarkDriver> m_rect;
    std::unique_ptr<RectScoreLandmarkDriver> m_rect_score;
    // At most one of m_fine and m_fine_score is set, as bit 2 chooses between them.
    LandmarkStage m_fine;
    LandmarkStage m_coarse_to_fine;
    std::unique_ptr<ScoreLandmarkDriver> m_fine_score;
    ScoreStage m_score;
};

// Version 2: a rect-score stage (score type 0) and one refiner: 0 score,
// 1 extend (faces carry attributes), 2 dense landmarks.
class DetectorContextV2 final : public DetectorContextBase {
public:
    DetectorContextV2(FileConfigReader& reader, const DetectorContextOption* option,
                      const StageMakers& makers)
            : DetectorContextBase(reader, option) {
        const DeviceOption dev = device();
        const bool fixed = m_settings.fixed_input_shape;
        // The detector gets no fixed input shape here, whatever the option says; the setting only
        // reaches the rect-score, score and extend makers. The detector sizes are still passed on
        // and can serve the warm-up.
        make_detector(reader, false);
        m_code = decode_config_code(m_config_word);
        // Another score type leaves this stage out, but the refiner still comes from model 2:
        // unlike in version 1, the indices do not move up.
        if (m_code.lmk_score_type == 0)
            m_rect_score = make_rect_score_landmark_driver(
                    *reader.model_stream(1), *reader.load_context(1, 0), dev, fixed, 0);
        // Model 2 is only asked for when the code names a refiner; a negative type means there is
        // none. The cases below may dereference both pointers because they start at 0.
        InputStream* refiner = m_code.refiner_type >= 0 ? reader.model_stream(2) : nullptr;
        LoadContext* context = refiner ? reader.load_context(2, 0) : nullptr;
        switch (m_code.refiner_type) {
        case 0:
            m_score_landmark = make_score_landmark_driver(*refiner, *context, dev, fixed);
            break;
        case 1:
            m_extend = makers.extend(*refiner, *context, dev, m_settings.refine_height,
                                     m_settings.refine_width, fixed);
            break;
        case 2:
            m_dense = makers.dense(*refiner, *context, dev);
            break;
        default:
            break;
        }
    }

    int color_spaces() override {
        int cs = m_detector->color_spaces();
        if (m_rect_score) cs |= m_rect_score->color_spaces();
        if (m_score_landmark) cs |= m_score_landmark->color_spaces();
        if (m_extend) cs |= m_extend.driver->color_spaces();
        if (m_dense) cs |= m_dense.driver->color_spaces();
        return cs;
    }

    const ResultList* detect(const Image& image, const DetectParams* params) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        float floor = 0.f;
        std::vector<Candidate> faces = detect_candidates(image, params, floor);
        // The stage may change scores, maps and the list itself, so the refiner's input is built
        // after it.
        if (m_rect_score) rect_score_stage(*m_rect_score, faces, image, floor);
        std::vector<LandmarkInput> in =
                pair_landmark_maps_with_image(detect_detail::maps_of(faces), &image);
        std::vector<FaceRecord> records;
        if (m_score_landmark) {
            std::vector<ScoredLandmarkMap> out = m_score_landmark->run(in);
            for (size_t k = 0; k < out.size(); ++k) {
                // Only the refined map is taken over. The refiner's own score is not used, so the
                // face keeps the score it had.
                faces[k].map = std::move(out[k].map);
                records.push_back(detect_detail::face_of(faces[k]));
            }
        } else if (m_extend) {
            detect_detail::ExtendedFaces e =
                    detect_detail::extended_faces(faces, m_extend.run(in), true);
            // This comes before the members change, as it may still fail. It reorders and drops
            // face records only; the summaries, values and segmentation buffers stay in place, so
            // the tails of the remaining faces still point to their own entries.
            suppress(e.faces);
            // the tails point into these vectors' storage, which moves along
            m_summaries = std::move(e.summaries);
            // These assignments give up the storage of the previous call, so tails from an earlier
            // result end here together with its faces.
            m_attribute_records = std::move(e.records);
            m_segmentation_buffers = std::move(e.segmentation);
            return hand_out(std::move(e.faces));
        } else if (m_dense) {
            std::vector<LandmarkMap> out = m_dense.run(in);
            for (size_t k = 0; k < out.size(); ++k) {
                FaceRecord f = detect_detail::face_of(faces[k]);
                // face_of has already filled the landmarks from the candidate's map. They are
                // cleared so that no old point remains where the dense copy writes nothing.
                std::memset(&f.landmarks, 0, sizeof f.landmarks);
                copy_landmarks(out[k], f.landmarks);
                records.push_back(f);
            }
        }
        suppress(records);
        // Reached with plain faces only; the extend branch returns earlier because its side
        // vectors must move along with the faces.
        return hand_out(std::move(records));
    }

private:
    std::string build_description() const override {
        std::string s = detector_line();
        if (m_rect_score) s += "rect score landmark: " + m_rect_score->name() + "\n";
        if (m_score_landmark) s += "score landmark: " + m_score_landmark->name() + "\n";
        if (m_extend) s += "extend landmark: " + m_extend.driver->name() + "\n";
        if (m_dense) s += "dense landmark: " + m_dense.driver->name() + "\n";
        return s + nms_line();
    }

    std::unique_ptr<RectScoreLandmarkDriver> m_rect_score;
    // The switch in the constructor sets at most one of m_extend, m_score_landmark and m_dense.
    ExtendStage m_extend;
    std::unique_ptr<ScoreLandmarkDriver> m_score_landmark;
    LandmarkStage m_dense;
    // This vector and the next two hold the storage that the tails in m_faces point into, so they
    // must be replaced together with m_faces and live as long.
    std::vector<FaceAttributeSummary> m_summaries;
    std::vector<FaceAttributeValues> m_attribute_records;
    std::vector<ImageBuffer<float>> m_segmentation_buffers;
    ConfigCode m_code{};
};

// Gives ContextMaker the option type and the factory for this family. make passes no stage makers,
// so the default ones are used.
struct DetectorFamily : DefaultKeyPack {
    using Option = DetectorContextOption;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const Option* option) {
        return make_detector_context(reader, option);
    }
};

}  // namespace

// The kind must match exactly; anything else ends in error 4. makers is used only while the
// context is being constructed and is not kept, so it need not outlive this call.
std::unique_ptr<ContextBase> make_detector_context(FileConfigReader& reader,
                                                   const DetectorContextOption* option,
                                                   const StageMakers& makers) {
    const std::string& kind = reader.kind();
    if (kind == "ctx/detector") return std::make_unique<DetectorContextV1>(reader, option, makers);
    if (kind == "ctx/detector/v2")
        return std::make_unique<DetectorContextV2>(reader, option, makers);
    sdk_error(4, "DetectorContext unknown config " + kind);
}

}  // namespace sdk

// Both C entry points hand their arguments to the same ContextMaker and return its status
// unchanged; they differ only in where the config is read from.
int VYN_make_detector_context_from_file(const char* config_path,
                                        const DetectorContextOption* option, void** result) {
    return sdk::ContextMaker<sdk::DetectorFamily>::from_file(config_path, option, result);
}

int VYN_make_detector_context_from_memory(const void* config_data,
                                          const DetectorContextOption* option, void** result) {
    return sdk::ContextMaker<sdk::DetectorFamily>::from_memory(config_data, option, result);
}
