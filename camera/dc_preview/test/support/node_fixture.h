#pragma once
// Fixture of the node tests: a fresh host, property store, engine stand-in
// and path root per test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node_host.h"
#include "platform/log_capture.h"

namespace dcp_test {

class NodeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static void set_property(const char* key, const char* value);
    // One camera that calls for undistortion, active 3264 x 2448.
    static CameraSpec wide_camera(uint32_t id = 0);
    // Creates a node over `cameras` and sets its buffer size.
    CHIHANDLE make_node(const std::vector<CameraSpec>& cameras, uint32_t flags = 0, uint32_t width = 32,
                        uint32_t height = 8, uint32_t mode = 0, uint32_t instance = 0);

    template <typename F>
    std::vector<std::string> logged(F f) {
        platform::log_capture_start();
        f();
        std::vector<std::string> texts;
        for (const auto& r : platform::log_capture_stop()) texts.push_back(r.text);
        return texts;
    }
    static bool has(const std::vector<std::string>& texts, const std::string& text);

    std::unique_ptr<PathRoot> root;
    std::unique_ptr<NodeHost> host;
    std::vector<CHIHANDLE> nodes;  // destroyed at tear-down
};

// Whether the output holds the input's bytes row by row over width x height
// (chroma: height/2 rows).
::testing::AssertionResult same_frame(Image& input, Image& output, uint32_t width, uint32_t height);

}  // namespace dcp_test
