/*
 * Sends requests through a node and checks which way each frame went: through the engine, through
 * a plain copy, or nowhere. The stub engine inverts the bytes and records its calls, and the host
 * records metadata writes and cache operations, so the routes can be told apart from outside.
 * Camera configuration, node flags, system properties and request tags choose the route. Some of
 * what a request sets, such as professional mode and the crop region, stays with the node for
 * later requests, so the order of requests within a test matters.
 */
#include <cstring>

#include "node_fixture.h"
#include "oxlvord/oxlvord.h"
#include "platform/oxlvord_stub.h"

namespace dcp_test {
namespace {

namespace stub = platform::oxlvord;

// Reads a value out of a raw engine record. The copy through memcpy avoids an unaligned read, and
// at + sizeof(T) must not go past the end of bytes.
template <typename T>
T field(const std::vector<uint8_t>& bytes, size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof(T));
    return v;
}

// The engine's output: every byte 255 minus the input's.
::testing::AssertionResult engine_frame(Image& input, Image& output, uint32_t width, uint32_t height) {
    for (uint32_t p = 0; p < 2; ++p) {
        // Chroma has half the rows but as many bytes per row, because its two components are
        // interleaved: a 32 by 8 frame has 8 luma rows and 4 chroma rows of 32 bytes. Stride
        // padding is not compared.
        for (uint32_t y = 0; y < (p ? height / 2 : height); ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // An input byte of 10 must come out as 245. A plain copy can never pass, since no
                // byte equals 255 minus itself.
                if (output.at(static_cast<int>(p), x, y) != 255 - input.at(static_cast<int>(p), x, y)) {
                    return ::testing::AssertionFailure() << "plane " << p << " at " << x << "," << y;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Both images are 32 by 8 with no padding. The output starts out filled with 0xA5, and a test that
// sends several frames must refill it if an earlier result could hide a later failure.
class NodeRequestTest : public NodeTest {
protected:
    Image in{ChiFormatYUV420NV12, 32, 8, 32, 8};
    Image out{ChiFormatYUV420NV12, 32, 8, 32, 8};
    void SetUp() override {
        NodeTest::SetUp();
        in.fill_pattern(1);
        out.fill(0xA5);
    }
    bool untouched() {
        for (uint32_t p = 0; p < out.planes(); ++p) {
            for (uint8_t b : out.plane(static_cast<int>(p))) {
                if (b != 0xA5) return false;
            }
        }
        return true;
    }
};

// With two linked cameras the node accepts the request but does no work at all: no pixels, no
// metadata, no cache operations and no engine.
TEST_F(NodeRequestTest, TwoLinkedCamerasLeaveTheOutputUntouched) {
    CHIHANDLE node = make_node({wide_camera(0), wide_camera(1)});
    host->clear_records();
    for (uint64_t req = 1; req <= 2; ++req) EXPECT_EQ(CDKResultSuccess, host->process(node, req, in, out));
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(host->writes().empty());
    EXPECT_TRUE(host->cache_ops().empty());
    EXPECT_TRUE(stub::init_calls().empty());
}

TEST_F(NodeRequestTest, BypassMarksEveryRequestAndNeverMakesTheEngine) {
    set_property("debug.undistort.log.enable", "1");
    CHIHANDLE node = make_node({wide_camera()}, 1u << 3);
    for (uint64_t req = 1; req <= 3; ++req) {
        // The starting values 0 and 9 both differ from the expected 1 and 0, so the node has to
        // write both fields on each request.
        CHINODEBYPASSINFO bypass{0, 9};
        auto texts = logged([&] { EXPECT_EQ(CDKResultSuccess, host->process(node, req, in, out, &bypass)); });
        EXPECT_EQ(1u, bypass.isBypassNeeded);
        EXPECT_EQ(0u, bypass.selectedInputPortIndex);
        EXPECT_TRUE(has(texts, "[ProcessRequestSc] Bypass algo process"));
    }
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(stub::init_calls().empty());
    EXPECT_TRUE(stub::process_calls().empty());
    // Three requests with four tags each: metadata is written even though no pixels are processed.
    EXPECT_EQ(12u, host->writes().size());
}

TEST_F(NodeRequestTest, ProfessionalModePersistsUntilARequestClearsIt) {
    CHIHANDLE node = make_node({wide_camera()});
    host->set_request(1, kProModeTag, i32_bytes({1}));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));
    EXPECT_TRUE(same_frame(in, out, 32, 8));
    // A cleared output and a new pattern keep request 2 from passing on the frame that request 1
    // left behind.
    out.fill(0xA5);
    in.fill_pattern(2);
    ASSERT_EQ(CDKResultSuccess, host->process(node, 2, in, out));  // tag absent: still professional
    EXPECT_TRUE(same_frame(in, out, 32, 8));
    EXPECT_TRUE(stub::process_calls().empty());
    host->set_request(3, kProModeTag, i32_bytes({0}));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 3, in, out));
    EXPECT_EQ(1u, stub::process_calls().size());
    EXPECT_TRUE(engine_frame(in, out, 32, 8));
}

// When the camera does not ask for undistortion the frame is copied and the engine is not even
// initialised.
TEST_F(NodeRequestTest, CameraThatDoesNotCallForUndistortionIsCopied) {
    CameraSpec c = wide_camera();
    c.wanted = 0;
    CHIHANDLE node = make_node({c});
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));
    EXPECT_TRUE(same_frame(in, out, 32, 8));
    EXPECT_TRUE(stub::init_calls().empty());
}

TEST_F(NodeRequestTest, ZoomRatioFollowsTheCropRegion) {
    CHIHANDLE node = make_node({wide_camera()});
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));  // no crop yet
    // The zoom ratio is the active array width divided by the crop width, here 3264 / 1632 = 2.
    host->set_request(2, kCropRegionTag, i32_bytes({816, 612, 1632, 1224}));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 2, in, out));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 3, in, out));  // the crop is kept
    // A crop of zero width cannot be divided by; the ratio goes back to 1. It also replaces the
    // kept crop, so the 2 from request 2 does not return.
    host->set_request(4, kCropRegionTag, i32_bytes({0, 0, 0, 0}));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 4, in, out));
    auto calls = stub::process_calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(1.0f, calls[0].zoomRatio);
    EXPECT_EQ(2.0f, calls[1].zoomRatio);
    EXPECT_EQ(2.0f, calls[2].zoomRatio);
    EXPECT_EQ(1.0f, calls[3].zoomRatio);
}

TEST_F(NodeRequestTest, RecordsCarryFormatsSizesPlanesAndRotation) {
    // The input and output strides differ, 32 and 40, so that mixing up the two records would
    // show.
    Image nv21in(ChiFormatYUV420NV21, 24, 6, 32, 8), nv21out(ChiFormatYUV420NV21, 24, 6, 40, 6);
    nv21in.fill_pattern(3);
    CHIHANDLE node = make_node({wide_camera()}, 0, 24, 6);
    host->set_request(1, kJpegOrientationTag, i32_bytes({90}));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, nv21in, nv21out));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 2, in, out));  // NV12, no orientation
    auto calls = stub::process_calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(90, calls[0].rotation);
    // Unlike the crop region and professional mode, the orientation is not carried over: request 2
    // has no such tag and gets 0.
    EXPECT_EQ(0, calls[1].rotation);
    const std::vector<uint8_t>& d = calls[0].inputDesc;
    EXPECT_EQ(1u, field<uint32_t>(d, 0));  // NV21
    EXPECT_EQ(24u, field<uint32_t>(d, 4));
    EXPECT_EQ(6u, field<uint32_t>(d, 8));
    EXPECT_EQ(nv21in.plane(0).data(), field<uint8_t*>(d, 16));
    EXPECT_EQ(nv21in.plane(1).data(), field<uint8_t*>(d, 24));
    EXPECT_EQ(32, field<int32_t>(d, 48));
    EXPECT_EQ(50, field<int32_t>(d, 88));
    EXPECT_EQ(40, field<int32_t>(calls[0].outputDesc, 48));
    EXPECT_EQ(0u, field<uint32_t>(calls[1].inputDesc, 0));  // NV12
    EXPECT_EQ(24u, field<uint32_t>(calls[1].inputDesc, 4));  // the node's buffer width, not the image's
    EXPECT_TRUE(engine_frame(nv21in, nv21out, 24, 6));
    // One engine, made lazily in live mode with the node's instance id.
    auto inits = stub::init_calls();
    // Two requests share a single initialisation, even though their pixel formats differ.
    ASSERT_EQ(1u, inits.size());
    EXPECT_EQ(1, inits[0].mode);
}

TEST_F(NodeRequestTest, RefusedEngineInitMakesEveryRequestCopy) {
    // This property keeps the engine from being initialised at all, so no stub call is expected,
    // and the refusal is logged again on each request.
    set_property("debug.undistort.algo.live.disable", "1");
    CHIHANDLE node = make_node({wide_camera()});
    for (uint64_t req = 1; req <= 3; ++req) {
        out.fill(0xA5);
        in.fill_pattern(static_cast<uint32_t>(req));
        auto texts = logged([&] { ASSERT_EQ(CDKResultSuccess, host->process(node, req, in, out)); });
        EXPECT_TRUE(same_frame(in, out, 32, 8));
        EXPECT_TRUE(has(texts, "[run] undistort not inited! live mode"));
    }
    EXPECT_TRUE(stub::init_calls().empty());
    EXPECT_TRUE(stub::process_calls().empty());
}

TEST_F(NodeRequestTest, EngineFailureFallsBackToACopy) {
    stub::set_process_result(-1);
    CHIHANDLE node = make_node({wide_camera()});
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));
    // The engine was really called and reported failure, so the matching frame below comes from
    // the fallback copy that followed it.
    EXPECT_EQ(1u, stub::process_calls().size());
    EXPECT_TRUE(same_frame(in, out, 32, 8));
}

// A luma-only frame has no chroma plane for the engine: it is copied.
TEST_F(NodeRequestTest, LumaOnlyFrameIsCopied) {
    Image y8in(ChiFormatY8, 32, 8, 32, 8), y8out(ChiFormatY8, 32, 8, 32, 8);
    y8in.fill_pattern(5);
    CHIHANDLE node = make_node({wide_camera()});
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, y8in, y8out));
    EXPECT_TRUE(stub::process_calls().empty());
    EXPECT_EQ(y8in.plane(0), y8out.plane(0));
}

// A focal length of zero in the first camera makes it count as the widest, whatever the second
// would give. The width of 4000 differs from the usual 3264, so the zoom check at the end shows
// whose active array was used.
TEST_F(NodeRequestTest, FocalLengthZeroFirstMakesTheFirstCameraTheWidest) {
    CameraSpec first = wide_camera(4);
    first.focal = 0.0f;
    first.active[2] = 4000;
    CameraSpec second = wide_camera(5);
    second.focal = 1.0f;  // would be much wider
    // This node has one camera because a node with two leaves requests unprocessed, and the zoom
    // check below needs the engine to run.
    CHIHANDLE node = make_node({first}, 0);
    // A second configuration with both cameras, over a fresh node.
    host->set_config({first, second});
    CHIHANDLE two = nullptr;
    set_property("debug.undistort.log.enable", "1");
    auto texts = logged([&] { ASSERT_EQ(CDKResultSuccess, host->create(&two)); });
    nodes.push_back(two);
    EXPECT_TRUE(has(texts, "[calculateEachCameraFov] cc.lensCaps.focalLengthcc.lens 0"));
    EXPECT_TRUE(has(texts, "[ConfigureCameraInfo] ConfigureCameraInfo m_camIdUltraWide:4"));
    // The single-camera node takes the first camera's active width for zoom.
    host->set_request(1, kCropRegionTag, i32_bytes({0, 0, 1000, 750}));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));
    auto calls = stub::process_calls();
    ASSERT_EQ(1u, calls.size());
    // 4000 / 1000 = 4.
    EXPECT_EQ(4.0f, calls[0].zoomRatio);
}

TEST_F(NodeRequestTest, FourTagsCarryTheProcessedCountPerRequest) {
    CHIHANDLE node = make_node({wide_camera()}, 0, 32, 8, 3);
    host->clear_records();
    // Request ids start at 10 so that they cannot be confused with the processed count, which runs
    // 1, 2, 3.
    for (uint64_t req = 10; req < 13; ++req) ASSERT_EQ(CDKResultSuccess, host->process(node, req, in, out));
    auto writes = host->writes();
    ASSERT_EQ(12u, writes.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Each request writes its four tags together and in order, so request 12 owns writes 8 to
        // 11.
        const MetaWrite* w = &writes[4 * i];
        for (uint32_t t = 0; t < 4; ++t) {
            EXPECT_EQ(10 + i, w[t].request);
            EXPECT_EQ(kNodeSectionBase + t, w[t].tag);
        }
        EXPECT_EQ(i32_bytes({1}), w[0].bytes);
        // This is the mode the node was created with, stored as a single byte.
        EXPECT_EQ(std::vector<uint8_t>{3}, w[1].bytes);
        // The size is asserted first because field() goes on to read eight bytes.
        ASSERT_EQ(8u, w[2].bytes.size());
        EXPECT_EQ(static_cast<int64_t>(i + 1), field<int64_t>(w[2].bytes, 0));
        EXPECT_EQ(i32_bytes({32, 8}), w[3].bytes);
    }
}

TEST_F(NodeRequestTest, CacheOperationsComeInOrder) {
    CHIHANDLE node = make_node({wide_camera()});
    const CHINODEIMAGEBUFFERHANDLE* I = in.handle();
    const CHINODEIMAGEBUFFERHANDLE* O = out.handle();
    // Invalidating makes the CPU see what a device wrote to memory, and cleaning pushes CPU writes
    // out to it. The input is therefore invalidated before it is read, and the output cleaned
    // after it is written.
    struct Op {
        const CHINODEIMAGEBUFFERHANDLE* buffer;
        bool invalidate;
        bool clean;
    };
    auto check = [&](const std::vector<Op>& expected) {
        auto ops = host->cache_ops();
        ASSERT_EQ(expected.size(), ops.size());
        for (size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(expected[i].buffer, ops[i].buffer) << i;
            EXPECT_EQ(expected[i].invalidate, ops[i].invalidate) << i;
            EXPECT_EQ(expected[i].clean, ops[i].clean) << i;
        }
        // Clearing here lets the next check see the operations of its own request alone.
        host->clear_records();
    };
    host->clear_records();
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));  // engine
    check({{I, true, false}, {I, true, false}, {O, false, true}});
    host->set_request(2, kProModeTag, i32_bytes({1}));
    ASSERT_EQ(CDKResultSuccess, host->process(node, 2, in, out));  // copy
    check({{I, true, false}, {I, true, false}, {O, false, true}, {O, false, true}});
    // Professional mode would otherwise persist from request 2, and the frame would be copied
    // without trying the engine.
    host->set_request(3, kProModeTag, i32_bytes({0}));
    stub::set_process_result(-1);
    ASSERT_EQ(CDKResultSuccess, host->process(node, 3, in, out));  // engine fails, copy
    // The failed engine run costs one more invalidate of the input than a plain copy, and the
    // output is cleaned only after the fallback has filled it.
    check({{I, true, false}, {I, true, false}, {I, true, false}, {O, false, true}, {O, false, true}});
}

TEST_F(NodeRequestTest, FlushInformationIsReported) {
    set_property("debug.undistort.log.enable", "1");
    CHIHANDLE node = make_node({wide_camera()});
    struct Case {
        uint32_t inProgress;
        uint64_t last;
        uint64_t request;
        const char* text;  // null: neither line
    };
    // The last flushed id is reported when it is neither zero nor the id of the current request: 5
    // against 7 is logged, while 7 against 7 and 0 against 8 are not. A flush in progress is only
    // logged; the request still returns success.
    const Case cases[] = {
            {1, 0, 1, "[ProcessRequestSc] Flush is in Progress for the session, aborting"},
            {0, 5, 7, "Last Request Id flushed 5"},
            {0, 7, 7, nullptr},
            {0, 0, 8, nullptr},
    };
    for (const Case& c : cases) {
        host->set_flush(c.inProgress, c.last);
        auto texts = logged([&] { ASSERT_EQ(CDKResultSuccess, host->process(node, c.request, in, out)); });
        bool flushLine = has(texts, "[ProcessRequestSc] Flush is in Progress for the session, aborting");
        bool lastLine = false;
        for (const auto& t : texts) lastLine |= t.rfind("Last Request Id flushed", 0) == 0;
        // Works in both directions: an expected line must appear, and in the last two cases
        // neither line may.
        EXPECT_EQ(c.text != nullptr, flushLine || lastLine) << c.request;
        if (c.text) {
            EXPECT_TRUE(has(texts, c.text));
        }
    }
}

TEST_F(NodeRequestTest, LogSwitchGatesTheDebugLines) {
    for (const char* value : {"0", "1"}) {
        SCOPED_TRACE(value);
        set_property("debug.undistort.log.enable", value);
        std::vector<std::string> texts;
        CHIHANDLE node = nullptr;
        texts = logged([&] {
            // Each switch value gets a node of its own, made after the property is set.
            node = make_node({wide_camera()});
            host->set_request(1, kCropRegionTag, i32_bytes({8, 6, 1632, 1224}));
            ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));
        });
        bool on = value[0] == '1';
        // Comparing with on tests both settings at once: the line must be present for 1 and absent
        // for 0.
        EXPECT_EQ(on, has(texts, "[ProcessRequestSc] [TOV_DCC]: ProMode 0"));
        EXPECT_EQ(on, has(texts, "[ProcessDCAlgo] do undistort processing start"));
        EXPECT_EQ(on, has(texts, "[GetCameraInfo] single camera mode zoom in crop region (left, top, width, height) 8 6 1632 1224"));
        EXPECT_EQ(on, has(texts, "[ProcessDCAlgo] after run ret 0"));
    }
}

TEST_F(NodeRequestTest, RequestWithoutBuffersIsRefused) {
    CHIHANDLE node = make_node({wide_camera()});
    // The record has its full size and a valid node, so the missing buffers are what is left to
    // refuse.
    CHINODEPROCESSREQUESTINFO info{};
    info.size = sizeof(info);
    info.hNodeSession = node;
    info.inputNum = 1;
    info.outputNum = 0;
    EXPECT_EQ(CDKResultEInvalidPointer, host->callbacks().pProcessRequest(&info));
}

}  // namespace
}  // namespace dcp_test
