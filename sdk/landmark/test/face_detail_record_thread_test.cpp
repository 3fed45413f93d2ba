// The contour asked for network copies at record level 2 (global option 7),
// in a process of its own: the option holds for every graph loaded meanwhile.
#include <string>
#include <vector>

#include "face_detail_kit.h"
#include "sdk/options.h"

namespace {

using namespace sdk;
using namespace refine_test;
using sdk_test::DriverModel;
using sdk_test::failure_of;

TEST(FaceDetailThreadTest, RecordedCopiesRunLikeOneNetwork) {
    // option 7 at 2 (and 2 set, no first-run check): recorded executables,
    // which cannot record on one comp node from several threads; the copies
    // give way to the single network and its results
    Picture p = picture({{100, 80, 30}});
    const std::vector<LandmarkInput> faces = {{face_map(100, 80, 80), p.image.get()}};
    const int level = global_option(7), unchecked = global_option(2);
    set_global_option(7, 2);
    set_global_option(2, 1);
    DriverModel one("fd_contour");
    std::vector<LandmarkPoint> want;
    auto f = failure_of([&] { want = part_driver(one, 256)->run(faces)[0]; });
    for (uint64_t count : {1, 2, 4}) {
        DriverModel m("fd_contour");
        std::vector<LandmarkPoint> got;
        auto g = failure_of([&] {
            auto d = part_driver(m, 256, true, count);
            EXPECT_FALSE(d->multi_network()) << count;
            for (int round = 0; round < 2; ++round) got = d->run(faces)[0];
        });
        EXPECT_EQ(f.first, g.first) << count << ": " << g.second;
        expect_same_points(want, got, std::to_string(count) + " recorded copies");
    }
    set_global_option(7, level);
    set_global_option(2, unchecked);
    EXPECT_EQ(0, f.first) << f.second;
}

}  // namespace
