/*
 * Drives the anchor-pick feature through its plugin entry points and through a simulated host:
 * stream negotiation, creation, then bursts of frames whose sharpest FD image should leave first.
 * A host negotiates and creates the feature in Start, a burst feeds it frames in Run and releases
 * them in Cleanup, and the tests read back messages, imported buffers, mappings and log lines.
 * Failure tests arm an allocation failure, make the call, disarm it and compare the count of live
 * allocations. Log capture, allocation counters and extension defaults are process-wide, so the
 * order of arming, running and taking records matters.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "anchorpick/chifeature2anchorsync.h"
#include "chi/chi_host.h"
#include "platform/log_capture.h"
#include "support/feature_host.h"
#include "support/frame_gen.h"

namespace {

using anchorpick_test::Burst;
using anchorpick_test::FeatureHost;
using anchorpick_test::HostConfig;
using anchorpick_test::HostFrame;

// Matches the whole text of a record, ignoring tag and priority. The captured lines may hold
// unrelated messages, so callers ask for presence and not for an exact list.
bool logged(const std::vector<platform::LogRecord>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.text == text; });
}

// Searching backwards from position 0 can only match at the start, which makes rfind a prefix
// test. It serves messages that end in a pointer value, which differs from run to run.
bool logged_prefix(const std::vector<platform::LogRecord>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.text.rfind(prefix, 0) == 0; });
}

// Keeps the order of the list, so comparisons against the result check the order of the ports as
// well as the set.
std::vector<uint32_t> port_numbers(const std::vector<ChiFeature2Identifier>& ports) {
    std::vector<uint32_t> n;
    for (const auto& p : ports) n.push_back(p.port);
    return n;
}

// Relative order is preserved, which lets callers index the result by slot or by request even when
// other message types lie between.
std::vector<ChiFeature2MessageRecord> of_type(const std::vector<ChiFeature2MessageRecord>& all, uint32_t type) {
    std::vector<ChiFeature2MessageRecord> out;
    for (const auto& m : all) {
        if (m.messageType == type) out.push_back(m);
    }
    return out;
}

// FD images whose sharpness falls as 1, 2, 0: a saturated checkerboard, random
// bytes and a flat frame.
HostFrame fd_frame(uint32_t kind, uint32_t seed, uint32_t w = 640, uint32_t h = 480) {
    HostFrame f;
    // Kind 99 is handled here and not by the generator: a constant buffer has no detail to
    // measure. The size is a full 4:2:0 image, luma plus half as much chroma, so 640x480 needs
    // 460800 bytes.
    if (kind == 99) {
        f.fd.assign(size_t{w} * h * 3 / 2, 77);
    } else {
        f.fd = anchorpick_test::make_frame(seed, kind, w, h);
    }
    // The dimensions are filled in only when they differ from 640x480, so ordinary frames keep the
    // defaults of HostFrame.
    if (w != 640 || h != 480) {
        f.fdWidth = w;
        f.fdHeight = h;
    }
    return f;
}

// The plugin is loaded directly, with no host, to check the table of functions it hands out. The
// tests after this one reach the feature through those same function pointers.
TEST(AnchorSyncOps, RecordAndCapabilities) {
    anchorpick_test::PluginLibrary lib;
    ASSERT_TRUE(lib.loaded()) << lib.error();
    const ChiFeature2Ops& ops = lib.ops();
    EXPECT_EQ(ops.size, 56u);
    EXPECT_STREQ(ops.pVendorName, "QTI");
    EXPECT_EQ(ops.pReserved, nullptr);
    ASSERT_NE(ops.pCreate, nullptr);
    ASSERT_NE(ops.pQueryCaps, nullptr);
    ASSERT_NE(ops.pGetVendorTags, nullptr);
    ASSERT_NE(ops.pStreamNegotiation, nullptr);

    EXPECT_EQ(ops.pQueryCaps(nullptr, nullptr), ChiResultInvalidArg);
    ChiFeature2QueryInfo caps{};
    ASSERT_EQ(ops.pQueryCaps(nullptr, &caps), ChiResultSuccess);
    ASSERT_EQ(caps.numCaps, 1u);
    EXPECT_STREQ(caps.ppCapabilities[0], "AnchorSync");
    // The count starts at 5 so that reading 0 afterwards proves the call wrote it, and did not
    // just return success.
    ChiFeature2VendorTags tags{5, nullptr};
    EXPECT_EQ(ops.pGetVendorTags(&tags), ChiResultSuccess);
    EXPECT_EQ(tags.numTags, 0u);
}

// The anchor pick is the slot after the base's 34 (member pointers of the
// Itanium C++ ABI; AArch64 keeps the virtual bit in the adjustment).
TEST(AnchorSyncOps, AnchorPickIsTheLastSlot) {
    // A pointer to a virtual member holds a byte offset into the vtable, not an address, so its
    // raw words are copied out with memcpy. Slot 34 with 8-byte pointers is offset 272. AArch64
    // stores 272 itself; the other branch finds 273, as the low bit marks a virtual function
    // there, and subtracts 1 first.
    auto f = &ChiFeature2AnchorSync::DoAnchorPick;
    struct Raw {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    std::memcpy(&raw, &f, sizeof(raw));
#if defined(__aarch64__)
    EXPECT_EQ(raw.ptr / sizeof(void*), 34u);
#else
    EXPECT_EQ((raw.ptr - 1) / sizeof(void*), 34u);
#endif
}

// Each camera adds three streams in a fixed order: RDI input, FD input, RDI output. Camera index 1
// therefore starts at stream 3. The raw format follows the SoC id: 470 and 562 give Raw12 with an
// extra parameter of 12, 450 gives Raw10 with 0.
TEST(AnchorSyncNegotiation, StreamsAndPortMapsPerCamera) {
    struct Case {
        uint32_t soc;
        uint32_t format;
        uint32_t extra;
    } cases[] = {{470, ChiStreamFormatRaw12, 12}, {450, ChiStreamFormatRaw10, 0}, {562, ChiStreamFormatRaw12, 12}};
    for (const auto& c : cases) {
        HostConfig config;
        config.cameraIds = {0, 2};
        config.socId = c.soc;
        config.yuvInputWidth = 1920;
        config.yuvInputHeight = 1080;
        FeatureHost host(config);
        ASSERT_TRUE(host.Start()) << c.soc;
        const auto& n = host.negotiation();
        ASSERT_EQ(n.desired.size(), 6u);
        EXPECT_EQ(n.release.size(), 6u);
        EXPECT_EQ(n.config.numStreams, 6u);
        // The configuration borrows the storage of the desired vector. Growing or clearing that
        // vector after negotiation would leave pChiStreams dangling.
        EXPECT_EQ(n.config.pChiStreams, n.desired.data());
        EXPECT_EQ(n.config.operationMode, 0x8000u);
        EXPECT_EQ(n.config.pSessionSettings, nullptr);
        for (uint32_t cam = 0; cam < 2; ++cam) {
            const ChiStream& rdi = *n.desired[3 * cam];
            const ChiStream& fd = *n.desired[3 * cam + 1];
            const ChiStream& out = *n.desired[3 * cam + 2];
            EXPECT_EQ(rdi.streamType, ChiStreamTypeInput);
            EXPECT_EQ(out.streamType, ChiStreamTypeOutput);
            for (const ChiStream* s : {&rdi, &out}) {
                EXPECT_EQ(s->format, c.format) << c.soc;
                EXPECT_EQ(s->extraParam, c.extra) << c.soc;
                EXPECT_EQ(s->grallocUsage, 0x20022u);
                EXPECT_EQ(s->maxNumBuffers, 8u);
                // The framework streams differ in aspect ratio: the largest mode.
                EXPECT_EQ(s->width, 4000u);
                EXPECT_EQ(s->height, 3000u);
            }
            EXPECT_EQ(fd.streamType, ChiStreamTypeInput);
            EXPECT_EQ(fd.format, ChiStreamFormatYCbCr420_888);
            // With two cameras the FD stream takes the YUV input's ratio.
            EXPECT_EQ(fd.width, 640u);
            // 640 * 1080 / 1920 = 360, so the width is kept and the height follows the ratio of
            // the YUV input.
            EXPECT_EQ(fd.height, 360u);
        }
        // The maps are turned into pairs so that a whole map can be compared at once. Three input
        // ports and two output ports belong to each camera, hence inputs 3 to 5 and outputs 2 and
        // 3 for the second one. The camera value is the index 0 or 1, not the id 0 or 2.
        std::vector<std::pair<int, int>> in, out;
        for (auto m : n.inputMap) in.emplace_back(m.portIndex, m.cameraIndex);
        for (auto m : n.outputMap) out.emplace_back(m.portIndex, m.cameraIndex);
        EXPECT_EQ(in, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}}));
        EXPECT_EQ(out, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    }
}

// The YUV input is 16:9 here too, yet the FD stream stays at 640x480 because there is just one
// camera; with two it would shrink to 640x360. The RDI stream takes the full sensor width of 8000.
TEST(AnchorSyncNegotiation, SingleCameraKeepsTheFdStreamAndSensorFitsTheStreams) {
    HostConfig config;
    config.yuvInputWidth = 1920;
    config.yuvInputHeight = 1080;
    config.sensorWidth = 8000;
    config.sensorHeight = 6000;
    FeatureHost host(config);
    ASSERT_TRUE(host.Start());
    const auto& n = host.negotiation();
    ASSERT_EQ(n.desired.size(), 3u);
    EXPECT_EQ(n.desired[1]->width, 640u);
    EXPECT_EQ(n.desired[1]->height, 480u);
    EXPECT_EQ(n.desired[0]->width, 8000u);
}

// The desired streams are emptied; the port maps receive the feature's
// entries after whatever they held.
TEST(AnchorSyncNegotiation, PortMapsAreAppendedTo) {
    anchorpick_test::PluginLibrary lib;
    ASSERT_TRUE(lib.loaded());
    // No host is built in this test, so the singleton is reset by hand to drop settings that an
    // earlier test may have left in it.
    ExtensionModule::GetInstance()->Reset();
    const ChiPhysicalCameraInfo physical[] = {{4}};
    const ChiLogicalCameraInfo camera{9, 1, physical};
    ChiStream jpeg{ChiStreamTypeOutput, 4000, 3000, ChiStreamFormatBlob, 0, 2, ChiDataspaceJFIF, 0, 0};
    ChiStream* fwkStreams[] = {&jpeg};
    const ChiStreamConfigInfo fwk{1, fwkStreams, 0, nullptr};
    // Markers that tell the two behaviours apart: the address of this stream must vanish from the
    // desired list, while the pairs {9, 9} and {8, 8} must still stand first in the port maps.
    ChiStream earlier{};
    std::vector<ChiStream*> desired{&earlier}, release;
    std::vector<ChiFeature2PortCameraMap> inputMap{{9, 9}}, outputMap{{8, 8}};
    ChiFeature2StreamNegotiationInfo info{nullptr, &fwk, &camera, &desired, &release, &inputMap, &outputMap};
    ChiStreamConfigInfo config{};
    ASSERT_EQ(lib.ops().pStreamNegotiation(&info, &config), ChiResultSuccess);
    EXPECT_EQ(desired.size(), 3u);
    EXPECT_EQ(std::count(desired.begin(), desired.end(), &earlier), 0);
    std::vector<std::pair<int, int>> in, out;
    for (auto m : inputMap) in.emplace_back(m.portIndex, m.cameraIndex);
    for (auto m : outputMap) out.emplace_back(m.portIndex, m.cameraIndex);
    EXPECT_EQ(in, (std::vector<std::pair<int, int>>{{9, 9}, {0, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(out, (std::vector<std::pair<int, int>>{{8, 8}, {0, 0}, {1, 0}}));
    // Negotiation hands ownership of the cloned streams to the caller through the release list.
    // The desired list points to streams as well but is not the list to free from.
    for (ChiStream* s : release) ChxUtils::Free(s);
}

// The null call checks that both arguments are reported. The loop then lets 0, 1 and 2 allocations
// succeed before one fails, which hits the RDI, FD and output clones in turn, as the three texts
// show.
TEST(AnchorSyncNegotiation, ArgumentAndCloneFailures) {
    anchorpick_test::PluginLibrary lib;
    ASSERT_TRUE(lib.loaded());
    platform::log_capture_start();
    EXPECT_EQ(lib.ops().pStreamNegotiation(nullptr, nullptr), ChiResultInvalidArg);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "Invalid Arg! pNegotiation=(nil), pDesiredStreamConfig=(nil)"));

    const char* texts[] = {"Clone RDI stream failed!", "Clone FD stream failed!", "Clone RDI output stream failed!"};
    for (int skip = 0; skip < 3; ++skip) {
        FeatureHost host;
        // Counted after the host exists, so that the difference covers only what Start allocated
        // and did not give back.
        const long before = chihost::OutstandingAllocations();
        platform::log_capture_start();
        chihost::FailAllocationAfter(skip);
        EXPECT_FALSE(host.Start());
        // Disarmed straight after the call. Otherwise a failure still pending could strike an
        // unrelated allocation in the checks or in the next round.
        chihost::FailAllocationAfter(-1);
        lines = platform::log_capture_stop();
        EXPECT_EQ(host.negotiation().status, ChiResultNoMemory);
        EXPECT_TRUE(logged(lines, texts[skip])) << skip;
        // What was made is in the release list, which the framework frees.
        EXPECT_EQ(chihost::OutstandingAllocations() - before, static_cast<long>(host.negotiation().release.size()));
    }
}

// Creation reports an error by returning null, so the log is what separates the causes. A null
// input and an input without a descriptor each have their own text.
TEST(AnchorSyncCreate, Failures) {
    anchorpick_test::PluginLibrary lib;
    ASSERT_TRUE(lib.loaded());
    platform::log_capture_start();
    EXPECT_EQ(lib.ops().pCreate(nullptr), nullptr);
    ChiFeature2CreateInputInfo noDescriptor{};
    EXPECT_EQ(lib.ops().pCreate(&noDescriptor), nullptr);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "Invalid Arg! pCreateInputInfo is NULL!"));
    EXPECT_TRUE(logged(lines, "pFeature2Desc is NULL pointer"));
    EXPECT_TRUE(logged(lines, "Create Failed!"));

    // The first allocation fails this time. An unchanged count shows that a failed creation leaves
    // no memory behind.
    const long before = chihost::OutstandingAllocations();
    chihost::FailAllocationAfter(0);
    EXPECT_EQ(lib.ops().pCreate(&noDescriptor), nullptr);
    chihost::FailAllocationAfter(-1);
    EXPECT_EQ(chihost::OutstandingAllocations(), before);
}

TEST(AnchorSyncCreate, WrongStreamMappingFails) {
    FeatureHost host;
    ASSERT_TRUE(host.Start());
    // Input stream where the output image port expects an output stream.
    std::vector<ChiStream*> streams = host.negotiation().desired;
    // After the swap the order is RDI input, RDI output, FD input. Input port 1 now finds an
    // output stream and output port 0 finds an input stream, which accounts for the two log lines.
    // The work is done on a copy of the list, so the host's own negotiation result stays intact.
    std::swap(streams[1], streams[2]);
    ChiMetadataManager manager;
    ChiFeature2CreateInputInfo create{&host.descriptor(), &host.cameraInfo(), nullptr, &manager, &streams, nullptr,
                                      nullptr};
    platform::log_capture_start();
    EXPECT_EQ(host.plugin().ops().pCreate(&create), nullptr);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "Wrong stream mapping! portIdx=1"));
    EXPECT_TRUE(logged(lines, "Wrong stream mapping! portIdx=0"));
    EXPECT_TRUE(logged(lines, "Create Failed!"));
}

// Two cameras are used so that an index computed for camera 0 alone would show. Clients are
// registered in a fixed order, and the ids stored in the pipeline and port data must point back to
// that order.
TEST(AnchorSyncCreate, PortDataAndMetadataClients) {
    HostConfig config;
    config.cameraIds = {0, 1};
    FeatureHost host(config);
    ASSERT_TRUE(host.Start());
    auto clients = host.metadataManager().GetClients();
    // The pipeline, then each camera's metadata output.
    ASSERT_EQ(clients.size(), 3u);
    for (const auto& c : clients) {
        EXPECT_EQ(c.pClientId, nullptr);
        EXPECT_EQ(std::make_tuple(c.arg0, c.arg1, c.arg2, c.arg3), std::make_tuple(0u, 0u, 1u, 3u));
    }
    ChiFeature2Base* f = host.feature();
    EXPECT_EQ(f->GetPipelineData(0, 0)->metadataClientId, clients[0].id);
    EXPECT_EQ(f->GetPipelineData(0, 0)->isCreated, 1);
    for (uint32_t cam = 0; cam < 2; ++cam) {
        // Input ports come in threes per camera (RDI, FD, metadata) and output ports in twos
        // (image, metadata). For the second camera that means inputs 3, 4, 5 and outputs 2, 3. The
        // streams also come in threes, but their third element is the output stream, so output
        // port 2 uses desired[5].
        auto rdi = host.InputPort(3 * cam), fd = host.InputPort(3 * cam + 1), meta = host.InputPort(3 * cam + 2);
        EXPECT_EQ(f->GetPortData(&rdi)->pTarget, host.negotiation().desired[3 * cam]);
        EXPECT_EQ(f->GetPortData(&fd)->pTarget, host.negotiation().desired[3 * cam + 1]);
        EXPECT_EQ(f->GetPortData(&meta)->metadataFlag, 1);
        auto out = host.OutputPort(2 * cam), outMeta = host.OutputPort(2 * cam + 1);
        EXPECT_EQ(f->GetPortData(&out)->pTarget, host.negotiation().desired[3 * cam + 2]);
        EXPECT_EQ(f->GetPortData(&outMeta)->metadataClientId, clients[1 + cam].id);
        EXPECT_EQ(f->GetPortData(&outMeta)->metadataFlag, 1);
    }
}

TEST(AnchorSyncBurst, WithoutMultiFrameDataFramesLeaveInArrivalOrder) {
    FeatureHost host;
    ASSERT_TRUE(host.Start());
    // Taken after Start, so the feature's own memory is not counted. The inner scope destroys the
    // burst before the final comparison, which then covers everything a whole burst allocates.
    const long before = chihost::OutstandingAllocations();
    {
        Burst burst(host, 5);
        ASSERT_EQ(burst.Run(), ChiResultSuccess);
        auto messages = burst.Messages();
        // One anchor pick message, then one result per frame: 1 + 5 = 6. The pick has to come
        // first, and each result names its output slot and carries both ports of the camera.
        ASSERT_EQ(messages.size(), 6u);
        EXPECT_EQ(messages[0].messageType, ChiFeature2MessageTypeAnchorPick);
        EXPECT_EQ(messages[0].numFrames, 5);
        EXPECT_EQ(messages[0].anchorFrameIndex, 0);
        for (uint8_t g = 0; g < 5; ++g) {
            EXPECT_EQ(messages[1 + g].messageType, ChiFeature2MessageTypeResultNotification);
            EXPECT_EQ(messages[1 + g].outputSlot, g);
            EXPECT_EQ(port_numbers(messages[1 + g].ports), (std::vector<uint32_t>{0, 1}));
        }
        auto images = host.OutputManager(0)->GetImports();
        auto metas = host.OutputManager(1)->GetImports();
        ASSERT_EQ(images.size(), 5u);
        ASSERT_EQ(metas.size(), 5u);
        for (uint8_t g = 0; g < 5; ++g) {
            // Slot g holding the buffer of frame g is what arrival order means here. The key is
            // the address of the negotiated output stream, since desired[2] is the output of the
            // single camera.
            EXPECT_EQ(images[g].pTarget, burst.RdiHandle(0, g));
            EXPECT_EQ(images[g].key, reinterpret_cast<uintptr_t>(host.negotiation().desired[2]));
            EXPECT_EQ(images[g].sequenceId, 100 + g);
            EXPECT_TRUE(images[g].setup);
            EXPECT_EQ(images[g].updateStatus, 1);
            EXPECT_EQ(metas[g].pTarget, burst.Metadata(0, g));
        }
        // No multi-frame data: the FD port is neither a dependency nor read.
        const auto* request = burst.request();
        for (const auto& d : request->GetPortDescriptors()) {
            EXPECT_NE(d.port.port, 1u);
            EXPECT_EQ(d.kind, ChiFeature2OpsInputDependency);
            EXPECT_EQ(d.dependencyIndex, 0);
        }
        // Five frames times two ports, RDI and metadata, make 10. With the FD port included it
        // would be 15.
        EXPECT_EQ(request->GetPortDescriptors().size(), 10u);
        EXPECT_EQ(request->GetDependencySettings().size(), 5u);
        EXPECT_EQ(request->GetConfigInfo(), 2u);
        ASSERT_EQ(request->GetRequestStates().size(), 5u);
        EXPECT_EQ(request->GetRequestStates()[4].state, 7u);
        EXPECT_EQ(request->GetRequestStates()[4].requestIndex, 4);
        EXPECT_EQ(chihost::TakeMappingRecords().size(), 0u);

        ASSERT_EQ(burst.Cleanup(), ChiResultSuccess);
        // Cleanup drops the per-request context and sends one release message per request index.
        // Those messages must name the same ports that were asked for as dependencies, so port 1
        // does not appear.
        EXPECT_EQ(request->GetFeaturePrivContext(), nullptr);
        auto released = of_type(burst.Messages(), ChiFeature2MessageTypeReleaseInputDependency);
        ASSERT_EQ(released.size(), 5u);
        for (uint8_t r = 0; r < 5; ++r) {
            EXPECT_EQ(released[r].requestIndex, r);
            EXPECT_EQ(released[r].numBatches, 1);
            EXPECT_EQ(released[r].batchIndex, 0);
            EXPECT_EQ(port_numbers(released[r].ports), (std::vector<uint32_t>{0, 2}));
        }
    }
    EXPECT_EQ(chihost::OutstandingAllocations(), before);
}

// Valid indices of a five-frame burst are 0 to 4, so 5 is the first one out of range. The refusal
// must not harm the request: cleaning up afterwards still succeeds.
TEST(AnchorSyncBurst, RequestIndexPastTheBurstIsRefused) {
    FeatureHost host;
    ASSERT_TRUE(host.Start());
    Burst burst(host, 5);
    platform::log_capture_start();
    EXPECT_EQ(burst.Run(5), ChiResultInvalidArg);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "curRequestId=5,NumOfRequest=5"));
    EXPECT_EQ(burst.Cleanup(), ChiResultSuccess);
}

// No memory for the port list: status 8, the index still marked collected,
// and the burst sends nothing.
TEST(AnchorSyncBurst, NoMemoryForThePortListEndsTheIndex) {
    FeatureHost host;
    ASSERT_TRUE(host.Start());
    Burst burst(host, 2);
    ASSERT_EQ(burst.Run(0), ChiResultSuccess);
    ChiFeature2RequestObject* request = burst.request();
    // The second index is stepped by hand so that the failure can be armed between the two stages.
    // Dependencies are populated with memory available, and only the execute stage meets the
    // failing allocation.
    request->SetCurRequestId(1);
    request->SetNextStageInfo(0);
    ASSERT_EQ(host.feature()->OnPopulateDependency(request), ChiResultSuccess);
    request->MoveToNextStage();
    platform::log_capture_start();
    chihost::FailAllocationAfter(0);
    EXPECT_EQ(host.feature()->OnExecuteProcessRequest(request), ChiResultNoMemory);
    chihost::FailAllocationAfter(-1);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "No memory! Calloc failed!"));
    ASSERT_EQ(request->GetRequestStates().size(), 2u);
    EXPECT_EQ(request->GetRequestStates()[1].state, 7u);
    EXPECT_EQ(request->GetRequestStates()[1].requestIndex, 1);
    // Even the frame collected at index 0 is not announced, because the messages belong to the end
    // of the burst and that point was never reached successfully.
    EXPECT_TRUE(burst.Messages().empty());
    EXPECT_EQ(burst.Cleanup(), ChiResultSuccess);
}

// Runs the same burst twice, with the selection values 2 and 1 coming once from the extension
// defaults and once from the request's application settings. When the application supplies them
// the defaults are left alone, so the sharpness order can only come from the request.
TEST(AnchorSyncBurst, MultiFrameBurstLeavesInSharpnessOrder) {
    for (bool fromApp : {false, true}) {
        SCOPED_TRACE(fromApp ? "settings from the application" : "extension defaults");
        HostConfig config;
        config.externalOutputs = true;
        FeatureHost host(config);
        if (!fromApp) ExtensionModule::GetInstance()->SetAnchorSelectionDefaults(2, 1);
        ASSERT_TRUE(host.Start());
        Burst burst(host, 5);
        burst.SetMultiFrameCount(0, 5);
        if (fromApp) {
            burst.SetAppSetting(ChiVendorTagAnchorSelectionAlgorithm, 2);
            burst.SetAppSetting(ChiVendorTagAnchorSelectionMode, 1);
        }
        burst.SetFrame(0, 0, fd_frame(99, 0));  // flat: 0
        burst.SetFrame(0, 1, fd_frame(1, 11));  // saturated checkerboard
        burst.SetFrame(0, 2, fd_frame(0, 12));  // random bytes
        burst.SetFrame(0, 3, fd_frame(1, 13));  // not evaluated
        // Discards mapping records from earlier work, including the first pass of this loop, so
        // that the exact count below belongs to this burst.
        chihost::TakeMappingRecords();
        ASSERT_EQ(burst.Run(), ChiResultSuccess);

        // Only the first three frames are measured and sorted: 1 is sharpest, then 2, then the
        // flat 0. Frames 3 and 4 follow in arrival order, even though frame 3 is a checkerboard
        // like frame 1.
        const std::vector<uint8_t> order = {1, 2, 0, 3, 4};
        auto messages = burst.Messages();
        auto picks = of_type(messages, ChiFeature2MessageTypeAnchorPick);
        ASSERT_EQ(picks.size(), 1u);
        EXPECT_EQ(picks[0].numFrames, 5);
        EXPECT_EQ(picks[0].anchorFrameIndex, 1);
        auto results = of_type(messages, ChiFeature2MessageTypeResultNotification);
        ASSERT_EQ(results.size(), 5u);
        auto images = host.OutputManager(0)->GetImports();
        ASSERT_EQ(images.size(), 5u);
        for (uint8_t g = 0; g < 5; ++g) {
            // The slot is the position in the output and not the number of the frame: slot 0
            // carries frame 1. The final buffer recorded for a slot must be the imported handle of
            // that same slot, or later consumers would read another frame.
            EXPECT_EQ(results[g].outputSlot, g);
            EXPECT_EQ(images[g].pTarget, burst.RdiHandle(0, order[g])) << int(g);
            ChiFeature2BufferMetadataInfo* final = nullptr;
            ASSERT_EQ(burst.request()->GetFinalBufferMetadataInfo(host.OutputPort(0), &final, g), ChiResultSuccess);
            EXPECT_EQ(final->hBuffer, images[g].hTarget);
            EXPECT_EQ(final->key, images[g].key);
        }
        // Three FD frames measured, each mapped and given back with its size.
        auto maps = chihost::TakeMappingRecords();
        ASSERT_EQ(maps.size(), 6u);
        // Records alternate between map and give back, so odd positions are returns and i / 2 is
        // the frame: records 2 and 3 both belong to frame 1. This also shows that one frame is
        // returned before the next is mapped.
        for (size_t i = 0; i < maps.size(); ++i) {
            EXPECT_EQ(maps[i].put, i % 2 == 1);
            EXPECT_EQ(maps[i].handle, burst.FdHandle(0, static_cast<uint8_t>(i / 2)));
            EXPECT_EQ(maps[i].size, 640u * 480u * 3u / 2u);
            EXPECT_NE(maps[i].address, nullptr);
        }
        EXPECT_EQ(chihost::OutstandingMappings(), 0u);
        // The FD port is a dependency, is read and is released.
        size_t fdDeps = 0;
        // Adds 1 for each descriptor on port 1. The total is 5 although three frames are measured,
        // so the FD image is requested for the whole burst and must be released for the whole
        // burst too.
        for (const auto& d : burst.request()->GetPortDescriptors()) fdDeps += d.port.port == 1;
        EXPECT_EQ(fdDeps, 5u);
        ASSERT_EQ(burst.Cleanup(), ChiResultSuccess);
        auto released = of_type(burst.Messages(), ChiFeature2MessageTypeReleaseInputDependency);
        ASSERT_EQ(released.size(), 5u);
        EXPECT_EQ(port_numbers(released[0].ports), (std::vector<uint32_t>{0, 1, 2}));
    }
}

// Application settings that carry the tags without a value leave the
// extension defaults (identity order here) in place.
TEST(AnchorSyncBurst, TagsWithoutAValueKeepTheDefaults) {
    FeatureHost host;
    ASSERT_TRUE(host.Start());
    Burst burst(host, 3);
    burst.SetMultiFrameCount(0, 3);
    // The sharp image sits in frame 2, inside the measured range. If the empty tags switched
    // sharpness selection on, the anchor would be 2; staying at 0 shows that the defaults won.
    burst.SetFrame(0, 2, fd_frame(1, 51));
    ChiMetadata* settings = burst.request()->GetUsecaseRequestObject()->GetAppSettings();
    for (uint32_t tag : {ChiVendorTagAnchorSelectionAlgorithm, ChiVendorTagAnchorSelectionMode}) {
        // Null data with a count of 0 makes the tag present but empty, which is a different path
        // from a tag that was never set.
        ASSERT_EQ(settings->SetTag(ChxUtils::GetVendorTagId(tag), nullptr, 0), 0);
    }
    platform::log_capture_start();
    ASSERT_EQ(burst.Run(), ChiResultSuccess);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "App did not set any data for Selection Algorithm"));
    EXPECT_TRUE(logged(lines, "App did not set any data for Selection Mode"));
    auto picks = of_type(burst.Messages(), ChiFeature2MessageTypeAnchorPick);
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].anchorFrameIndex, 0);
}

// Frames 0 and 1 hold the checkerboard, the sharpest pattern, but one cannot be mapped and the
// other is too small. Frame 2 has only random bytes and still becomes the anchor, which proves
// that the first two were rated 0 and not measured. The burst as a whole succeeds.
TEST(AnchorSyncBurst, BadFdFramesRateZero) {
    HostConfig config;
    FeatureHost host(config);
    ExtensionModule::GetInstance()->SetAnchorSelectionDefaults(2, 1);
    ASSERT_TRUE(host.Start());
    Burst burst(host, 4);
    burst.SetMultiFrameCount(0, 4, ChiFeature2TypeMultiFrameAlt);
    HostFrame unmapped = fd_frame(1, 21);
    unmapped.fdMappable = false;
    burst.SetFrame(0, 0, unmapped);
    burst.SetFrame(0, 1, fd_frame(1, 22, 320, 240));  // smaller than the FD stream
    burst.SetFrame(0, 2, fd_frame(0, 23));
    chihost::TakeMappingRecords();
    platform::log_capture_start();
    ASSERT_EQ(burst.Run(), ChiResultSuccess);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged_prefix(lines, "Invalid ChiStreamBuffer Type=0, phBuffer="));
    EXPECT_TRUE(logged(lines, "FD frame 320x240 is smaller than the FD stream 640x480, sharpness 0"));
    auto picks = of_type(burst.Messages(), ChiFeature2MessageTypeAnchorPick);
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].anchorFrameIndex, 2);
    // The refused mapping is not given back; the other two are, with their sizes.
    auto maps = chihost::TakeMappingRecords();
    // One refused map for frame 0, then a map and a return each for frames 1 and 2: 1 + 2 + 2 = 5.
    // Record 2 is the return of the small frame, whose size is its own 115200 bytes and not the
    // 460800 of the FD stream.
    ASSERT_EQ(maps.size(), 5u);
    EXPECT_EQ(maps[0].address, nullptr);
    EXPECT_EQ(maps[2].size, 320u * 240u * 3u / 2u);
    EXPECT_EQ(chihost::OutstandingMappings(), 0u);
}

// The selection asks for sharpness and frame 2 is sharp, but the instance flag says there is no FD
// stream. The feature has to fall back to frame 0, map nothing, and keep port 1 out of both the
// dependencies and the releases.
TEST(AnchorSyncBurst, MissingFdStreamSkipsTheFdPort) {
    HostConfig config;
    config.instanceFlags = ChiFeature2InstanceFlagNoFDStream;
    FeatureHost host(config);
    ExtensionModule::GetInstance()->SetAnchorSelectionDefaults(2, 1);
    ASSERT_TRUE(host.Start());
    Burst burst(host, 5);
    burst.SetMultiFrameCount(0, 5);
    burst.SetFrame(0, 2, fd_frame(1, 31));
    chihost::TakeMappingRecords();
    platform::log_capture_start();
    ASSERT_EQ(burst.Run(), ChiResultSuccess);
    // Cleanup runs inside the capture because releasing the ports takes the FD skip path as well,
    // and its line must meet the same priority check.
    ASSERT_EQ(burst.Cleanup(), ChiResultSuccess);
    auto lines = platform::log_capture_stop();
    // Of the failure lines only the collection and release skip is info-level.
    struct Line {
        const char* text;
        int priority;
    } skips[] = {
        {"FD buffer is not available, skip input dependency on FD port", ANDROID_LOG_ERROR},
        {"FD buffer is not available, skip FD port", ANDROID_LOG_INFO},
        {"FD buffer is not available, skip sharpness based anchor pick", ANDROID_LOG_WARN},
    };
    for (const auto& skip : skips) {
        // Presence is checked first, since the loop below would pass without looking at anything
        // if the text never appeared. That loop then checks each occurrence, because the same text
        // can be logged more than once.
        EXPECT_TRUE(logged(lines, skip.text)) << skip.text;
        for (const auto& l : lines) {
            if (l.text == skip.text) {
                EXPECT_EQ(l.priority, skip.priority) << skip.text;
            }
        }
    }
    for (const auto& d : burst.request()->GetPortDescriptors()) EXPECT_NE(d.port.port, 1u);
    EXPECT_TRUE(chihost::TakeMappingRecords().empty());
    auto messages = burst.Messages();
    auto picks = of_type(messages, ChiFeature2MessageTypeAnchorPick);
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].anchorFrameIndex, 0);
    for (const auto& m : of_type(messages, ChiFeature2MessageTypeReleaseInputDependency)) {
        EXPECT_EQ(port_numbers(m.ports), (std::vector<uint32_t>{0, 2}));
    }
}

// Ports 6 and 7 repeat the master camera's image and metadata beside the ports of both cameras.
// The expected port list shows them last, after 0 to 3.
TEST(AnchorSyncBurst, MasterCameraFeedsPortsSixAndSeven) {
    HostConfig config;
    config.cameraIds = {0, 2};
    config.masterPorts = true;
    FeatureHost host(config);
    ASSERT_TRUE(host.Start());
    Burst burst(host, 3);
    burst.controller() = {2, 0x3, 1};  // camera 1 (id 2) is master, both active
    ASSERT_EQ(burst.Run(), ChiResultSuccess);
    auto results = of_type(burst.Messages(), ChiFeature2MessageTypeResultNotification);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& m : results) EXPECT_EQ(port_numbers(m.ports), (std::vector<uint32_t>{0, 1, 2, 3, 6, 7}));
    auto masterImages = host.OutputManager(6)->GetImports();
    auto masterMetas = host.OutputManager(7)->GetImports();
    auto camera1 = host.OutputManager(2)->GetImports();
    ASSERT_EQ(masterImages.size(), 3u);
    ASSERT_EQ(masterMetas.size(), 3u);
    ASSERT_EQ(camera1.size(), 3u);
    for (uint8_t g = 0; g < 3; ++g) {
        // The master ports import frame 0 of camera 1 for all three slots, while that camera's own
        // port 2 moves on with g. A change to the ordering code must keep the two sources apart.
        EXPECT_EQ(masterImages[g].pTarget, burst.RdiHandle(1, 0));
        EXPECT_EQ(masterMetas[g].pTarget, burst.Metadata(1, 0));
        EXPECT_EQ(camera1[g].pTarget, burst.RdiHandle(1, g));
    }
}

// The activity mask still has both bits set, but the last controller value is 0 here and 1 in the
// master port test. That alone limits the burst to the master, camera index 1: its inputs start at
// port 3 and its outputs are ports 2 and 3.
TEST(AnchorSyncBurst, OnlyTheMasterIsActiveOutsideMultiCameraMode) {
    HostConfig config;
    config.cameraIds = {0, 2};
    FeatureHost host(config);
    ASSERT_TRUE(host.Start());
    Burst burst(host, 2);
    burst.controller() = {2, 0x3, 0};
    ASSERT_EQ(burst.Run(), ChiResultSuccess);
    for (const auto& d : burst.request()->GetPortDescriptors()) EXPECT_GE(d.port.port, 3u);
    auto results = of_type(burst.Messages(), ChiFeature2MessageTypeResultNotification);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(port_numbers(results[0].ports), (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(host.OutputManager(0)->GetImports().empty());
}

// Only the metadata port refuses, while the image port would accept. A slot is announced with its
// complete set of ports or not at all, so neither slot sends a result, yet the run itself reports
// success.
TEST(AnchorSyncBurst, RefusedImportSkipsTheSlot) {
    FeatureHost host;
    ASSERT_TRUE(host.Start());
    host.OutputManager(1)->SetRefuseImports(true);
    Burst burst(host, 2);
    platform::log_capture_start();
    ASSERT_EQ(burst.Run(), ChiResultSuccess);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "Failed to get Buffer of Port = 1"));
    EXPECT_TRUE(of_type(burst.Messages(), ChiFeature2MessageTypeResultNotification).empty());
}

// Preparation makes at least two allocations and logs the same text when either fails. The second
// round is the telling one: the first block already exists by then and must be freed, and the
// request must not keep a pointer to it.
TEST(AnchorSyncPrepare, AllocationFailuresLeaveNothingBehind) {
    FeatureHost host;
    ASSERT_TRUE(host.Start());
    for (int skip = 0; skip < 2; ++skip) {
        Burst burst(host, 3);
        // Counted after the burst is built, because the burst may own allocations that are still
        // alive when the comparison is made.
        const long before = chihost::OutstandingAllocations();
        platform::log_capture_start();
        chihost::FailAllocationAfter(skip);
        EXPECT_EQ(host.feature()->OnPrepareRequest(burst.request()), ChiResultNoMemory);
        chihost::FailAllocationAfter(-1);
        auto lines = platform::log_capture_stop();
        EXPECT_TRUE(logged(lines, "NO memory to allocate for ppAnchorPickInputInfo"));
        EXPECT_EQ(burst.request()->GetFeaturePrivContext(), nullptr);
        EXPECT_EQ(chihost::OutstandingAllocations(), before);
    }
}

// Requests are independent: bursts on several threads through one feature
// each get their own order and messages.
TEST(AnchorSyncThreads, ConcurrentBursts) {
    // One host and one feature are shared by the threads, while each thread has its own burst and
    // its own status element. State kept in the feature across a burst would mix the frames and
    // show up as a wrong anchor.
    FeatureHost host;
    ExtensionModule::GetInstance()->SetAnchorSelectionDefaults(2, 1);
    ASSERT_TRUE(host.Start());
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<Burst>> bursts;
    for (int t = 0; t < kThreads; ++t) {
        bursts.push_back(std::make_unique<Burst>(host, 4));
        bursts[t]->SetMultiFrameCount(0, 4);
        // Frame t % 3 is the sharp one.
        bursts[t]->SetFrame(0, static_cast<uint8_t>(t % 3), fd_frame(1, 40 + t));
    }
    // Starts as failed, so a thread that never finished a round is reported. This is also why the
    // loop condition lets round 0 through without looking at the status.
    std::vector<CDKResult> status(kThreads, ChiResultFailed);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Three rounds reuse the same request, which checks that Cleanup leaves it ready to
            // run again. A thread stops at its first failure, so the status keeps that error and
            // is not overwritten by a later round.
            for (int round = 0; round < 3 && (round == 0 || status[t] == ChiResultSuccess); ++round) {
                status[t] = bursts[t]->Run();
                if (status[t] == ChiResultSuccess) status[t] = bursts[t]->Cleanup();
            }
        });
    }
    // The threads hold references to locals of this test, so they must be joined before the
    // results are read or the function ends.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(status[t], ChiResultSuccess);
        auto picks = of_type(bursts[t]->Messages(), ChiFeature2MessageTypeAnchorPick);
        ASSERT_EQ(picks.size(), 3u);
        for (const auto& p : picks) EXPECT_EQ(p.anchorFrameIndex, t % 3) << t;
        // Messages pile up over the rounds: 3 rounds of 4 frames give 12 results and 12 releases,
        // next to one pick per round.
        EXPECT_EQ(of_type(bursts[t]->Messages(), ChiFeature2MessageTypeResultNotification).size(), 12u);
        EXPECT_EQ(of_type(bursts[t]->Messages(), ChiFeature2MessageTypeReleaseInputDependency).size(), 12u);
    }
    EXPECT_EQ(chihost::OutstandingMappings(), 0u);
}

}  // namespace
