/*
 * Drives the node through its C entry point and the callback table that the entry fills. Callbacks
 * are called with null, short and full-size records, then nodes are created, queried, run and
 * destroyed through them. Outcomes are judged by status codes together with captured log text,
 * since several refusals share one status. The last test swaps the host interface the node uses
 * and must put the whole one back when it is done.
 */
#include <android/log.h>

#include <cstddef>
#include <cstring>

#include "node_fixture.h"
#include "platform/oxlvord_stub.h"

namespace dcp_test {
namespace {

using NodeEntryTest = NodeTest;

// True if even one of the eight pointers is set, so a false result shows that a refused record was
// not partly filled.
bool any_entry(const CHINODECALLBACKS& c) {
    return c.pGetCapabilities || c.pQueryVendorTag || c.pCreate || c.pDestroy || c.pQueryBufferInfo ||
           c.pSetBufferInfo || c.pProcessRequest || c.pChiNodeSetNodeInterface;
}

TEST_F(NodeEntryTest, ShortOrNewerCallbacksRecordIsNotFilled) {
    struct Case {
        uint32_t size;
        uint16_t major;
        uint16_t minor;
        const char* text;
    };
    // A record needs at least 160 bytes and major version 0. A size that is too small is reported
    // with the version text as well, which is why 159 bytes with matching versions logs (0:0) vs
    // (0:0).
    const Case cases[] = {
            {159, 0, 0, "Chi API major version doesn't match (0:0) vs (0:0)"},
            {160, 1, 3, "Chi API major version doesn't match (1:3) vs (0:0)"},
            {0, 0, 0, "Chi API major version doesn't match (0:0) vs (0:0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CHINODECALLBACKS cb{};
        cb.size = c.size;
        cb.majorVersion = c.major;
        cb.minorVersion = c.minor;
        auto texts = logged([&] { NodeHost::entry()(&cb); });
        EXPECT_FALSE(any_entry(cb));
        // A refused record keeps the caller's version numbers; an accepted one has them
        // overwritten with zero.
        EXPECT_EQ(c.major, cb.majorVersion);
        EXPECT_TRUE(has(texts, c.text));
    }
    // Errors go to the node's log tag and through the framework's system log.
    platform::log_capture_start();
    NodeHost::entry()(nullptr);
    auto records = platform::log_capture_stop();
    // One failure gives two records, first under the node's own tag and then under the
    // framework's.
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("OXL_DC_PREVIEW", records[0].tag);
    EXPECT_EQ("CHI", records[1].tag);
    for (const auto& r : records) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(0u, r.text.rfind("Invalid Argument: ", 0)) << r.text;
        EXPECT_EQ(ANDROID_LOG_ERROR, r.priority);
    }
}

TEST_F(NodeEntryTest, EntryFillsEightCallbacksAndVersionZero) {
    CHINODECALLBACKS cb{};
    std::memset(&cb, 0, sizeof(cb));
    cb.size = 200;  // a larger record is fine
    // A differing minor version does not cause a refusal. The entry replaces the 7 with 0.
    cb.minorVersion = 7;
    void* marker = &cb;
    // Any non-null address will do as a marker; it shows that the entry leaves this reserved slot
    // as the caller set it.
    cb.reserved[0] = marker;
    NodeHost::entry()(&cb);
    EXPECT_EQ(0, cb.majorVersion);
    EXPECT_EQ(0, cb.minorVersion);
    EXPECT_TRUE(cb.pGetCapabilities && cb.pQueryVendorTag && cb.pCreate && cb.pDestroy && cb.pQueryBufferInfo &&
                cb.pSetBufferInfo && cb.pProcessRequest && cb.pChiNodeSetNodeInterface);
    EXPECT_EQ(marker, cb.reserved[0]);
}

// Every callback checks its record and the record's size first.
TEST_F(NodeEntryTest, CallbacksRefuseNullAndShortRecords) {
    CHINODECALLBACKS& cb = host->callbacks();
    // One row per callback. The fullSize value is the smallest record size accepted, so the test
    // passes fullSize - 1 to land just below the limit.
    struct Check {
        const char* what;
        CDKResult nullStatus;
        const char* nullText;
        // The lambdas capture nothing and so convert to plain function pointers. Each one builds
        // its own zeroed record, which keeps the rows independent of each other.
        CDKResult (*call)(CHINODECALLBACKS&, uint32_t size, bool null);
        uint32_t fullSize;
        const char* shortText;
    };
    const Check checks[] = {
            {"create", 5, "Invalid argument: pTagTypeInfo is NULL",
             [](CHINODECALLBACKS& c, uint32_t size, bool null) {
                 CHINODECREATEINFO info{};
                 CHIHANDLE node = nullptr;
                 info.size = size;
                 // The handle slot is supplied so that the short size is what this record gets
                 // refused for.
                 info.phNodeSession = &node;
                 return c.pCreate(null ? nullptr : &info);
             },
             72, "CHINODECREATEINFO is smaller than expected"},
            {"destroy", 5, "Invalid argument: pDestroyInfo is NULL",
             [](CHINODECALLBACKS& c, uint32_t size, bool null) {
                 CHINODEDESTROYINFO info{};
                 info.size = size;
                 return c.pDestroy(null ? nullptr : &info);
             },
             16, "CHINODEDESTROYINFO is smaller than expected"},
            {"query buffer", 5, "Invalid argument",
             [](CHINODECALLBACKS& c, uint32_t size, bool null) {
                 CHINODEQUERYBUFFERINFO info{};
                 info.size = size;
                 return c.pQueryBufferInfo(null ? nullptr : &info);
             },
             48, "CHINODEQUERYBUFFERINFO is smaller than expected"},
            {"set buffer", 5, "Invalid argument",
             [](CHINODECALLBACKS& c, uint32_t size, bool null) {
                 CHINODESETBUFFERPROPERTIESINFO info{};
                 info.size = size;
                 return c.pSetBufferInfo(null ? nullptr : &info);
             },
             40, "CHINODESETBUFFERPROPERTIESINFO is smaller than expected"},
            {"process request", 5, "Invalid argument",
             [](CHINODECALLBACKS& c, uint32_t size, bool null) {
                 CHINODEPROCESSREQUESTINFO info{};
                 info.size = size;
                 return c.pProcessRequest(null ? nullptr : &info);
             },
             104, "CHINODEPROCESSREQUESTINFO is smaller than expected"},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.what);
        CDKResult r = 0;
        auto texts = logged([&] { r = c.call(cb, c.fullSize, true); });
        EXPECT_EQ(c.nullStatus, r);
        EXPECT_TRUE(has(texts, c.nullText));
        texts = logged([&] { r = c.call(cb, c.fullSize - 1, false); });
        EXPECT_EQ(CDKResultEFailed, r);
        EXPECT_TRUE(has(texts, c.shortText));
        // Full size, but no node: refused, never dereferenced.
        if (std::string(c.what) != "create") {
            EXPECT_EQ(CDKResultEInvalidPointer, c.call(cb, c.fullSize, false));
        }
    }
    CDKResult r = 0;
    auto texts = logged([&] { r = cb.pGetCapabilities(nullptr); });
    EXPECT_EQ(CDKResultEFailed, r);
    EXPECT_TRUE(has(texts, "Invalid argument: pCapsInfo is NULL"));
    CHINODECAPSINFO caps{sizeof(CHINODECAPSINFO), 0};
    EXPECT_EQ(CDKResultSuccess, cb.pGetCapabilities(&caps));
    EXPECT_EQ(0u, caps.nodeCapsMask);
}

TEST_F(NodeEntryTest, VendorTagSectionListsTheFourTags) {
    CHIQUERYVENDORTAG query{};
    query.size = sizeof(query);
    ASSERT_EQ(CDKResultSuccess, host->callbacks().pQueryVendorTag(&query));
    ASSERT_NE(nullptr, query.pVendorTagInfo);
    ASSERT_EQ(1u, query.pVendorTagInfo->numSections);
    const CHIVENDORTAGSECTIONDATA& s = query.pVendorTagInfo->pVendorTagDataArray[0];
    EXPECT_STREQ("com.qti.node.memcpy", s.pVendorTagSectionName);
    ASSERT_EQ(4u, s.numTags);
    // The order is part of the contract: a tag's id is the section base plus its index here, so
    // FrameDimension is base + 3. The types and counts must also match the bytes written per
    // request: one int32, one byte, one int64 and two int32.
    const struct {
        const char* name;
        uint32_t type;
        uint32_t count;
    } expected[] = {{"SupportedFeature", ChiTagTypeInt32, 1},
                    {"CurrentMode", ChiTagTypeByte, 1},
                    {"ProcessedFrameNumber", ChiTagTypeInt64, 1},
                    {"FrameDimension", ChiTagTypeInt32, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(expected[i].name, s.pVendorTagaData[i].pVendorTagName);
        EXPECT_EQ(expected[i].type, s.pVendorTagaData[i].vendorTagType);
        EXPECT_EQ(expected[i].count, s.pVendorTagaData[i].numUnits);
    }
    EXPECT_EQ(0xFFFFFFFFu, s.visbility);
}

TEST_F(NodeEntryTest, CreationFailsWithoutAUsableConfiguration) {
    struct Case {
        const char* what;
        bool present;
        std::vector<uint8_t> payload;
        const char* text;
    };
    // At most four cameras are accepted, and the payload must hold 3340 bytes even when it lists a
    // single camera, so 3339 is one short. Three bytes cannot hold the 32-bit camera count at the
    // front and are reported like an absent configuration.
    const Case cases[] = {
            {"missing", false, {}, "[ConfigureCameraInfo] camera configuration is missing"},
            {"no camera", true, camera_config({}, 0), "[ConfigureCameraInfo] camera configuration lists no camera"},
            {"five cameras", true, camera_config({CameraSpec{}, CameraSpec{}, CameraSpec{}, CameraSpec{}, CameraSpec{}}, 0),
             "[ConfigureCameraInfo] Number of linked cameras 5, exceeds max supported linked cameras 4 "},
            {"short payload", true, camera_config({CameraSpec{}}, 0, 3339),
             "[ConfigureCameraInfo] camera configuration holds 3339 bytes, needs 3340"},
            {"three bytes", true, std::vector<uint8_t>(3, 1), "[ConfigureCameraInfo] camera configuration is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An absent tag and a tag with too small a payload are different inputs, so the first case
        // removes the tag instead of storing an empty payload.
        if (c.present) {
            host->set_static(kConfigTag, c.payload);
        } else {
            host->clear_static(kConfigTag);
        }
        CHIHANDLE node = nullptr;
        CDKResult r = 0;
        auto texts = logged([&] { r = host->create(&node); });
        EXPECT_EQ(CDKResultEFailed, r);
        // A failed creation must leave the handle null, which also means there is no node here to
        // hand to the fixture.
        EXPECT_EQ(nullptr, node);
        EXPECT_TRUE(has(texts, c.text));
    }
}

TEST_F(NodeEntryTest, ConfigurationLogsCountAndPrimaryCamera) {
    // The switch is set before creation because the lines expected below are logged while the node
    // is being created.
    set_property("debug.undistort.log.enable", "1");
    host->set_static(kConfigTag, camera_config({wide_camera(3)}, 3));
    CHIHANDLE node = nullptr;
    auto texts = logged([&] { ASSERT_EQ(CDKResultSuccess, host->create(&node)); });
    nodes.push_back(node);
    EXPECT_TRUE(has(texts, "[ConfigureCameraInfo] Number of linked cameras 1, primary camera id 3 "));
    // The widest camera is reported by its id, 3, not by its position in the list, which is 0.
    EXPECT_TRUE(has(texts, "[ConfigureCameraInfo] ConfigureCameraInfo m_camIdUltraWide:3"));
    EXPECT_TRUE(has(texts, "[calculateEachCameraFov] activeArray(0,0,3264,2448)"));
}

TEST_F(NodeEntryTest, QueryBufferInfoRefusesModesTwoAndFour) {
    for (uint32_t mode : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(mode);
        CHIHANDLE node = make_node({wide_camera()}, 0, 32, 8, mode);
        // Two consumers with different needs are merged into one answer: the larger minimum (16
        // and 32 give 32), the smaller maximum (1920 and 1280 give 1280) and the larger optimum
        // (640 and 800 give 800).
        ChiNodeBufferRequirement wants[2] = {{16, 8, 1920, 1080, 640, 480}, {32, 4, 1280, 720, 800, 600}};
        ChiOutputPortQueryBufferInfo out{};
        out.numConnectedInputPorts = 2;
        out.pBufferRequirement = wants;
        ChiInputPortQueryBufferInfo in{};
        CHINODEQUERYBUFFERINFO q{};
        q.size = sizeof(q);
        q.hNodeSession = node;
        q.numOutputPorts = 1;
        q.pOutputPortQueryInfo = &out;
        q.numInputPorts = 1;
        q.pInputOptions = &in;
        CDKResult r = host->callbacks().pQueryBufferInfo(&q);
        if (mode == 2 || mode == 4) {
            EXPECT_EQ(CDKResultEUnsupported, r);
            // A refused query leaves the input option at its initial zero.
            EXPECT_EQ(0u, in.inputBufferOption.optimalW);
            continue;
        }
        EXPECT_EQ(CDKResultSuccess, r);
        EXPECT_EQ(32u, out.outputBufferOption.minW);
        EXPECT_EQ(1280u, out.outputBufferOption.maxW);
        EXPECT_EQ(800u, out.outputBufferOption.optimalW);
        EXPECT_EQ(600u, out.outputBufferOption.optimalH);
        // The input port is asked for the same optimal width that was settled for the output.
        EXPECT_EQ(800u, in.inputBufferOption.optimalW);
    }
}

TEST_F(NodeEntryTest, DestroyClearsTheHandleAndReleasesTheEngine) {
    CHIHANDLE node = make_node({wide_camera()});
    Image in(ChiFormatYUV420NV12, 32, 8, 32, 8), out(ChiFormatYUV420NV12, 32, 8, 32, 8);
    // The engine is made by the first request that needs it, so one frame must run before there is
    // a handle to release.
    ASSERT_EQ(CDKResultSuccess, host->process(node, 1, in, out));
    EXPECT_EQ(1u, platform::oxlvord::live_handles());
    // The fixture's list must give up the node before it is destroyed by hand; otherwise the same
    // handle would be destroyed twice.
    nodes.clear();
    EXPECT_EQ(CDKResultSuccess, host->destroy(&node));
    EXPECT_EQ(nullptr, node);
    EXPECT_EQ(0u, platform::oxlvord::live_handles());
    EXPECT_EQ(1u, platform::oxlvord::uninit_calls().size());
}

// A host record whose size ends inside an entry hands the node no half
// pointer: that entry and the ones after it stay empty.
TEST_F(NodeEntryTest, HostInterfaceCutInsideAnEntryLeavesTheEntryOut) {
    struct Case {
        const char* what;
        uint32_t size;
        CDKResult create;
        bool cacheOps;
    };
    // Adding 4 to an entry's offset ends the record halfway through an 8-byte pointer. Without the
    // vendor-tag query creation fails. Without the cache operation frames are still processed, but
    // no cache calls are made. Losing the flush query changes neither result.
    const Case cases[] = {
            {"whole record", sizeof(ChiNodeInterface), CDKResultSuccess, true},
            {"ends inside the vendor-tag query", offsetof(ChiNodeInterface, pGetVendorTagBase) + 4, CDKResultEFailed,
             false},
            {"ends inside the cache operation", offsetof(ChiNodeInterface, pCacheOps) + 4, CDKResultSuccess, false},
            {"ends inside the flush query", offsetof(ChiNodeInterface, pGetFlushInfo) + 4, CDKResultSuccess, true},
            {"ends before the flush query", offsetof(ChiNodeInterface, pGetFlushInfo), CDKResultSuccess, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is cut on a copy, so the host's own record stays whole for the restore at the
        // end.
        ChiNodeInterface cut = host->node_interface();
        cut.size = c.size;
        host->callbacks().pChiNodeSetNodeInterface(&cut);
        host->set_config({wide_camera()});
        host->set_flush(0, 3);
        CHIHANDLE node = nullptr;
        ASSERT_EQ(c.create, host->create(&node));
        if (!node) continue;
        nodes.push_back(node);
        ASSERT_EQ(CDKResultSuccess, host->set_buffer(node, 32, 8));
        Image in(ChiFormatYUV420NV12, 32, 8, 32, 8), out(ChiFormatYUV420NV12, 32, 8, 32, 8);
        in.fill_pattern(3);
        // Clearing the records here limits the checks below to what this one request does.
        host->clear_records();
        EXPECT_EQ(CDKResultSuccess, host->process(node, 1, in, out));
        EXPECT_EQ(c.cacheOps, !host->cache_ops().empty());
        // Four writes are the four vendor tags of a single request, and they are made whether or
        // not cache operations are available.
        EXPECT_EQ(4u, host->writes().size());
    }
    // The node goes on using the interface it was given last, so the whole record is set again
    // before the fixture tears down the nodes made above.
    ChiNodeInterface whole = host->node_interface();
    host->callbacks().pChiNodeSetNodeInterface(&whole);
}

}  // namespace
}  // namespace dcp_test
