#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace dcp_test {
namespace {

struct FovCamera {
    uint32_t id;
    float pixelSize;
    int32_t width;
    int32_t height;
    float focal;
};

struct FovExpected {
    double p;    // pixel size in millimetres
    double fov;  // degrees; -1 when the camera is not computed
};

struct FovCase {
    const char* name;
    std::vector<FovCamera> cameras;
    std::vector<FovExpected> expected;
    uint32_t widest;
};

// Computed with Python's math, each single precision step rounded to float32.
const FovCase kCases[] = {
#include "fov_table.inc"
};

class NodeFovTest : public NodeTest, public ::testing::WithParamInterface<FovCase> {};

TEST_P(NodeFovTest, FieldOfViewAndWidestCameraMatchTheOracle) {
    const FovCase& c = GetParam();
    set_property("debug.undistort.log.enable", "1");
    std::vector<CameraSpec> specs;
    for (const FovCamera& cam : c.cameras) {
        CameraSpec s;
        s.id = cam.id;
        s.pixelSize = cam.pixelSize;
        s.active[2] = cam.width;
        s.active[3] = cam.height;
        s.focal = cam.focal;
        specs.push_back(s);
    }
    host->set_config(specs);
    CHIHANDLE node = nullptr;
    auto texts = logged([&] { ASSERT_EQ(CDKResultSuccess, host->create(&node)); });
    nodes.push_back(node);

    std::vector<std::pair<double, double>> logged;
    for (const std::string& t : texts) {
        double p = 0, fov = 0;
        if (std::sscanf(t.c_str(), "[calculateEachCameraFov] pixelSize = %lf millimeter fovAngle = %lf", &p, &fov) == 2) {
            logged.emplace_back(p, fov);
        }
    }
    size_t computed = 0;
    for (const FovExpected& e : c.expected) computed += e.fov >= 0;
    ASSERT_EQ(computed, logged.size());
    for (size_t i = 0; i < computed; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(c.expected[i].p, logged[i].first, 1e-6);
        // Within the six printed decimals: the same float and double steps,
        // not only a close value (all in double lands a float ulp or two off).
        EXPECT_NEAR(c.expected[i].fov, logged[i].second, 1e-6);
    }
    EXPECT_TRUE(has(texts, "[ConfigureCameraInfo] ConfigureCameraInfo m_camIdUltraWide:" + std::to_string(c.widest)));
}

INSTANTIATE_TEST_SUITE_P(Configurations, NodeFovTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FovCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcp_test
