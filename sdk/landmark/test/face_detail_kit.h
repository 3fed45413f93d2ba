#pragma once
// Face-detail drivers over the kit's part models: crops of 48 rows and 64
// columns, points normalised by the crop's height.
#include <string>
#include <vector>

#include "refine_kit.h"
#include "sdk/landmark/face_detail_driver.h"

namespace refine_test {

inline std::unique_ptr<sdk::FaceDetailPartDriver> part_driver(sdk_test::DriverModel& m,
                                                              int32_t part, bool multi = false,
                                                              uint64_t count = 0) {
    return sdk::make_face_detail_part_driver(*m.stream, *m.context, sdk_test::cpu_device(), part,
                                             multi, count);
}

inline void expect_same_points(const std::vector<LandmarkPoint>& want,
                               const std::vector<LandmarkPoint>& got, const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(want[k].x, got[k].x) << what << " point " << k;
        EXPECT_EQ(want[k].y, got[k].y) << what << " point " << k;
    }
}

}  // namespace refine_test
