/*
 * Gives node tests a clean process-wide state, builds nodes through the host and compares frames
 * byte by byte. Stores are cleared first, then the path root and the host come up, and tear-down
 * runs the other way round. Nodes made here are collected so that tear-down can destroy them
 * through the host.
 */
#include "node_fixture.h"

#include <cutils/properties.h>

#include <algorithm>

#include "platform/oxlvord_stub.h"
#include "platform/property_store.h"

namespace dcp_test {

void NodeTest::SetUp() {
    platform::property_store_clear();
    platform::oxlvord::reset();
    root = std::make_unique<PathRoot>();
    host = std::make_unique<NodeHost>();
}

void NodeTest::TearDown() {
    // Destruction goes through the host's callbacks, so it has to happen before host.reset().
    for (CHIHANDLE& n : nodes) {
        if (n) host->destroy(&n);
    }
    nodes.clear();
    host.reset();
    root.reset();
    platform::property_store_clear();
}

void NodeTest::set_property(const char* key, const char* value) { ASSERT_EQ(0, property_set(key, value)); }

CameraSpec NodeTest::wide_camera(uint32_t id) {
    CameraSpec c;
    c.id = id;
    return c;
}

CHIHANDLE NodeTest::make_node(const std::vector<CameraSpec>& cameras, uint32_t flags, uint32_t width,
                              uint32_t height, uint32_t mode, uint32_t instance) {
    // Stored before create, so that the node can already read the camera list while it is being
    // created.
    host->set_config(cameras);
    CHIHANDLE node = nullptr;
    EXPECT_EQ(CDKResultSuccess, host->create(&node, flags, mode, instance));
    EXPECT_NE(nullptr, node);
    if (node) {
        nodes.push_back(node);
        EXPECT_EQ(CDKResultSuccess, host->set_buffer(node, width, height));
    }
    return node;
}

bool NodeTest::has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

::testing::AssertionResult same_frame(Image& input, Image& output, uint32_t width, uint32_t height) {
    uint32_t planes = std::min(input.planes(), output.planes());
    for (uint32_t p = 0; p < planes; ++p) {
        uint32_t rows = p == 0 ? height : height / 2;
        for (uint32_t y = 0; y < rows; ++y) {
            // Chroma rows also span width bytes: interleaved pairs at half the horizontal
            // resolution fill a full row.
            for (uint32_t x = 0; x < width; ++x) {
                if (input.at(static_cast<int>(p), x, y) != output.at(static_cast<int>(p), x, y)) {
                    return ::testing::AssertionFailure() << "plane " << p << " differs at " << x << "," << y;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace dcp_test
