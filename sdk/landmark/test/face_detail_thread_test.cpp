// The contour on copies of its network run by the worker pool: every
// schedule gives the single-network result, and a piece that fails on a
// worker reaches the caller through its future.
#include <string>
#include <thread>
#include <vector>

#include "face_detail_kit.h"

namespace {

using namespace sdk;
using namespace refine_test;
using sdk_test::DriverModel;
using sdk_test::failure_of;

TEST(FaceDetailThreadTest, EveryScheduleGivesTheSingleNetworkResult) {
    Picture p = picture({{100, 80, 30}, {60, 60, 8}});
    std::vector<LandmarkInput> faces;
    for (int k = 0; k < 3; ++k)
        faces.push_back({face_map(90 + 5.f * float(k), 80, 70 + 5.f * float(k), 0.1f * float(k)),
                         p.image.get()});
    DriverModel one("fd_contour");
    const std::vector<std::vector<LandmarkPoint>> want = part_driver(one, 256)->run(faces);
    for (uint64_t count : {1, 2, 3, 4, 6}) {
        DriverModel m("fd_contour");
        auto d = part_driver(m, 256, true, count);
        ASSERT_TRUE(d->multi_network());
        EXPECT_EQ(count, d->network_count());
        // twice: the copies are reused
        for (int round = 0; round < 2; ++round) {
            const std::vector<std::vector<LandmarkPoint>> got = d->run(faces);
            ASSERT_EQ(want.size(), got.size());
            for (size_t i = 0; i < want.size(); ++i)
                expect_same_points(want[i], got[i],
                                   std::to_string(count) + " copies, face " + std::to_string(i));
        }
    }
}

TEST(FaceDetailThreadTest, DriversOnSeveralThreads) {
    // each driver has its own pool and copies; several run at once
    Picture p = picture({{100, 80, 30}});
    const std::vector<LandmarkInput> faces = {{face_map(100, 80, 80), p.image.get()}};
    DriverModel one("fd_contour");
    const std::vector<LandmarkPoint> want = part_driver(one, 256)->run(faces)[0];
    std::vector<std::vector<LandmarkPoint>> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            DriverModel m("fd_contour");
            auto d = part_driver(m, 256, true, 2 + t);
            for (int round = 0; round < 3; ++round) got[t] = d->run(faces)[0];
        });
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < got.size(); ++t)
        expect_same_points(want, got[t], "thread " + std::to_string(t));
}

TEST(FaceDetailThreadTest, FailedPiecesReachTheCaller) {
    // every piece's run fails on its worker (a ConvBias node); the run
    // fails, the process goes on, and the driver runs (and fails) again
    Picture p = picture({});
    const std::vector<LandmarkInput> faces = {{face_map(100, 80, 80), p.image.get()}};
    for (uint64_t count : {1, 2, 4}) {
        DriverModel m("fd_fails");
        auto d = part_driver(m, 256, true, count);
        for (int round = 0; round < 2; ++round) {
            auto f = failure_of([&] { d->run(faces); });
            EXPECT_EQ(VYN_STATUS_FAILED, f.first) << count;
            EXPECT_NE(std::string::npos, f.second.find("ConvBias")) << f.second;
        }
    }
}

}  // namespace
