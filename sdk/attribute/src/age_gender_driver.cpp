/*
 * Crops each face to a BGR square, runs the network once for the whole batch and turns its "age"
 * and "gender" rows into one result a face. run_raw gives a flat array of three floats a face, and
 * run walks it with the same stride, so the two must agree on that layout. The model kind, settled
 * at construction, decides crop side, face frame and age scale together.
 */
#include <cmath>

#include "sdk/attribute/attribute_drivers.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"

namespace sdk {

// The strict comparison keeps the earliest of equal maxima: {1, 3, 3} gives 1. A NaN in front is
// never beaten and gives 0, as does n = 0, which reads nothing.
int32_t first_max_index(const float* values, size_t n) {
    int32_t best = 0;
    for (size_t k = 1; k < n; ++k)
        if (values[k] > values[best]) best = int32_t(k);
    return best;
}

AgeGenderDriver::AgeGenderDriver(InputStream& stream, LoadContext& context,
                                 const DeviceOption& device)
    : AttributeDriver(stream, "AgeGenderDriver", {"attr/age_gender", "attr/age_gender/2"}) {
    m_variant = kind() == "attr/age_gender" ? 1 : 2;
    load_attribute_network(stream, context, device, false);
    require_input("data");
    m_age = bind_required_output("age");
    m_gender = bind_required_output("gender");
    compile();
}

std::vector<float> AgeGenderDriver::run_raw(const std::vector<LandmarkInput>& inputs) {
    const size_t n = inputs.size();
    const int64_t side = m_variant == 1 ? 100 : 128;
    crop_faces_and_run("data", n, side, Image::BGR, [&](size_t i) {
        const LandmarkMap& map = inputs[i].map;
        const AffineTransform frame = m_variant == 1 ? enlarged(align_three_points(map),
                                                                kEnlarge125Scale, kEnlarge125Offset)
                                                     : align_five_points(map, 0);
        return FaceCrop{inputs[i].image, frame};
    });
    std::vector<float> out(3 * n);
    for (size_t i = 0; i < n; ++i) {
        const float age = output_row(*m_age, i, n, 1, "age")[0];
        const float* gender = output_row(*m_gender, i, n, 2, "gender");
        // The second kind's age is scaled by 100, so an output of 0.25 becomes 25; the first
        // kind's value passes unchanged.
        out[3 * i] = m_variant == 1 ? age : age * 100.f;
        out[3 * i + 1] = gender[0];
        out[3 * i + 2] = gender[1];
    }
    return out;
}

std::vector<AgeGenderResult> AgeGenderDriver::run(const std::vector<LandmarkInput>& inputs) {
    const std::vector<float> raw = run_raw(inputs);
    std::vector<AgeGenderResult> out(inputs.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const float* v = &raw[3 * i];
        // equal scores and NaN give 0
        out[i] = {v[0], v[1] < v[2] ? 1 : 0, {v[1], v[2]}};
    }
    return out;
}

std::unique_ptr<AgeGenderDriver> make_age_gender_driver(InputStream& stream, LoadContext& context,
                                                        const DeviceOption& device) {
    return std::make_unique<AgeGenderDriver>(stream, context, device);
}

}  // namespace sdk
