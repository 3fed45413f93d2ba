/*
 * Checks the camera metadata calls, vendor tags, stream classification, buffer mapping, allocation
 * failures, target buffer handles, virtual slot order and sensor mode choice. Several tests work
 * on state shared across the process, such as registered tags, mapping records, allocation counts
 * and the ExtensionModule instance. They therefore drain records, compare against a starting count
 * or reset the module, so that earlier tests don't affect the result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chi/chi_host.h"
#include "chi/chifeature2.h"

namespace {

TEST(CameraMetadata, EntriesRespectCapacities) {
    // Room for 2 entries and 16 data bytes. The single mode byte fits inside its entry, while the
    // two int64 values take 2 * 8 = 16 bytes and fill the data area exactly.
    camera_metadata_t* m = allocate_camera_metadata(2, 16);
    ASSERT_NE(m, nullptr);
    uint8_t mode = 2;
    int64_t range[2] = {1000, 500000000};
    EXPECT_EQ(add_camera_metadata_entry(m, ANDROID_CONTROL_MODE, &mode, 1), 0);
    EXPECT_EQ(add_camera_metadata_entry(m, ANDROID_SENSOR_INFO_EXPOSURE_TIME_RANGE, range, 2), 0);
    EXPECT_EQ(get_camera_metadata_data_count(m), 16u);
    // No entry room left; unknown tags are refused as well.
    EXPECT_NE(add_camera_metadata_entry(m, ANDROID_CONTROL_SCENE_MODE, &mode, 1), 0);
    EXPECT_NE(add_camera_metadata_entry(m, 0x12345, &mode, 1), 0);

    camera_metadata_ro_entry_t e;
    ASSERT_EQ(find_camera_metadata_ro_entry(m, ANDROID_SENSOR_INFO_EXPOSURE_TIME_RANGE, &e), 0);
    EXPECT_EQ(e.type, TYPE_INT64);
    ASSERT_EQ(e.count, 2u);
    EXPECT_EQ(e.data.i64[1], 500000000);
    EXPECT_NE(find_camera_metadata_ro_entry(m, ANDROID_CONTROL_SCENE_MODE, &e), 0);

    // One spare entry but no spare data. The first append uses 2 of 3 entries and all 16 bytes; a
    // second would need 4 entries and 32 bytes, so it has to be refused.
    camera_metadata_t* copy = allocate_camera_metadata(get_camera_metadata_entry_count(m) + 1,
                                                       get_camera_metadata_data_count(m));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(append_camera_metadata(copy, m), 0);
    EXPECT_EQ(append_camera_metadata(copy, m), 1);  // no room for a second copy
    // The found entry points into the copy's memory, so its value must be read before the copy is
    // freed.
    ASSERT_EQ(find_camera_metadata_ro_entry(copy, ANDROID_CONTROL_MODE, &e), 0);
    EXPECT_EQ(e.data.u8[0], 2);
    free_camera_metadata(copy);
    free_camera_metadata(m);
}

TEST(ChiMetadata, VendorTagsKeepTheirTypes) {
    uint32_t id = ChiRegisterVendorTag("kit.test", "byte_tag", TYPE_BYTE);
    // Registering the same section and name again must give the same id, not a new one.
    EXPECT_EQ(ChiRegisterVendorTag("kit.test", "byte_tag", TYPE_BYTE), id);
    uint32_t found = 0;
    ASSERT_EQ(ChiQueryVendorTagLocation("kit.test", "byte_tag", &found), 0);
    EXPECT_EQ(found, id);
    EXPECT_NE(ChiQueryVendorTagLocation("kit.test", "missing", &found), 0);

    ChiMetadata* meta = ChiMetadata::Create();
    ASSERT_NE(meta, nullptr);
    uint8_t v = 7;
    EXPECT_EQ(meta->SetTag(id, &v, 1), 0);
    EXPECT_EQ(*static_cast<uint8_t*>(meta->GetTag(id)), 7);
    int32_t algo = 2;
    ASSERT_EQ(meta->SetTag(ChxUtils::GetVendorTagId(ChiVendorTagAnchorSelectionAlgorithm), &algo, 1), 0);
    void* p = nullptr;
    ASSERT_EQ(ChxUtils::GetVendorTagValue(meta, ChiVendorTagAnchorSelectionAlgorithm, &p), ChiResultSuccess);
    EXPECT_EQ(*static_cast<int32_t*>(p), 2);
    // The mode tag was never set on this object. p still points to the algorithm value from the
    // call before, so the null check below shows that a failed read clears it.
    EXPECT_NE(ChxUtils::GetVendorTagValue(meta, ChiVendorTagAnchorSelectionMode, &p), ChiResultSuccess);
    EXPECT_EQ(p, nullptr);
    meta->Destroy();
}

// A tag set without elements reads as absent: there is no value to point at.
TEST(ChiMetadata, TagsWithoutElementsHaveNoData) {
    ChiMetadata* meta = ChiMetadata::Create();
    ASSERT_NE(meta, nullptr);
    const uint32_t algorithm = ChxUtils::GetVendorTagId(ChiVendorTagAnchorSelectionAlgorithm);
    ASSERT_EQ(meta->SetTag(algorithm, nullptr, 0), 0);
    // The vendor tag and the framework tag are both set empty, so both kinds of id are covered.
    ASSERT_EQ(meta->SetTag(ANDROID_CONTROL_MODE, nullptr, 0), 0);
    EXPECT_EQ(meta->GetTag(algorithm), nullptr);
    // The cast makes this read go through a const object, unlike the one before.
    EXPECT_EQ(static_cast<const ChiMetadata*>(meta)->GetTag(ANDROID_CONTROL_MODE), nullptr);
    // Starts non-null so that the null check proves the call wrote to p.
    void* p = meta;
    EXPECT_EQ(ChxUtils::GetVendorTagValue(meta, ChiVendorTagAnchorSelectionAlgorithm, &p), ChiResultFailed);
    EXPECT_EQ(p, nullptr);
    // Setting the tag empty must not block a later real value under the same id.
    int32_t value = 2;
    ASSERT_EQ(meta->SetTag(algorithm, &value, 1), 0);
    ASSERT_EQ(ChxUtils::GetVendorTagValue(meta, ChiVendorTagAnchorSelectionAlgorithm, &p), ChiResultSuccess);
    EXPECT_EQ(*static_cast<int32_t*>(p), 2);
    meta->Destroy();
}

// The cases pin the order of the classifier's tests as well as its results: YCbCr420_888 appears
// with and without encoder usage and must give Video and YuvSnapshot.
TEST(StreamClassifier, KindsByFormatUsageAndDataspace) {
    struct Case {
        uint32_t format, usage, dataspace;
        ChiStreamKind kind;
    } cases[] = {
        {ChiStreamFormatImplDefined, ChiGrallocUsageHwTexture, 0, ChiStreamKind::Preview},
        {ChiStreamFormatImplDefined, ChiGrallocUsageVideoEncoder, 0, ChiStreamKind::Video},
        {ChiStreamFormatYCbCr420_888, ChiGrallocUsageVideoEncoder, 0, ChiStreamKind::Video},
        {ChiStreamFormatYCbCr420_888, 0, 0, ChiStreamKind::YuvSnapshot},
        {ChiStreamFormatBlob, 0, ChiDataspaceJFIF, ChiStreamKind::JpegSnapshot},
        {ChiStreamFormatBlob, 0, ChiDataspaceHeif, ChiStreamKind::HeicSnapshot},
        {ChiStreamFormatRaw10, 0, 0, ChiStreamKind::Other},
    };
    for (const auto& c : cases) {
        ChiStream s{ChiStreamTypeOutput, 640, 480, c.format, c.usage, 1, c.dataspace, 0, 0};
        // The format and usage are printed on failure, since the loop alone would not show which
        // case broke.
        EXPECT_EQ(ChiClassifyStream(s), c.kind) << c.format << " " << c.usage;
    }
}

TEST(BufferManager, MapsOnlyRegisteredBuffersOfEnoughSize) {
    std::vector<uint8_t> bytes(100);
    int handle = 0;
    chihost::RegisterHostBuffer(&handle, bytes.data(), bytes.size());
    // Drops records left from earlier calls, so that the count below covers this test alone.
    chihost::TakeMappingRecords();
    ChiBufferInfo info{ChiBufferTypeGralloc, &handle};
    void* p = CHIBufferManager::GetCPUAddress(&info, 100);
    EXPECT_EQ(p, bytes.data());
    EXPECT_EQ(chihost::OutstandingMappings(), 1u);
    CHIBufferManager::PutCPUAddress(&info, 100, p);
    // One byte more than the 100 registered must fail, and the failed call must not count as an
    // outstanding mapping.
    EXPECT_EQ(CHIBufferManager::GetCPUAddress(&info, 101), nullptr);
    ChiBufferInfo native{ChiBufferTypeNative, &handle};
    EXPECT_EQ(CHIBufferManager::GetCPUAddress(&native, 10), nullptr);
    EXPECT_EQ(chihost::OutstandingMappings(), 0u);
    auto records = chihost::TakeMappingRecords();
    // Four calls leave four records in call order: the get of 100 bytes, its put, the refused get
    // of 101 and the refused native get. Index 1 is thus the put and index 2 the first refusal.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(records[1].put);
    EXPECT_EQ(records[1].size, 100u);
    EXPECT_EQ(records[2].address, nullptr);
    chihost::UnregisterHostBuffer(&handle);
}

TEST(Allocator, FailsTheChosenAllocation) {
    // Counts are compared with this starting value because other code may hold allocations
    // already.
    long before = chihost::OutstandingAllocations();
    // An argument of 1 lets one allocation succeed and fails the next. The failure happens once,
    // so the third call succeeds and two allocations remain outstanding.
    chihost::FailAllocationAfter(1);
    void* a = ChxUtils::Calloc(8);
    void* b = ChxUtils::Calloc(8);
    void* c = ChxUtils::Calloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(chihost::OutstandingAllocations(), before + 2);
    ChxUtils::Free(a);
    ChxUtils::Free(c);
    EXPECT_EQ(chihost::OutstandingAllocations(), before);
}

TEST(TargetBufferManager, HandlesFindTheirManagerAndTargets) {
    int target = 0;
    // Declared outside the inner scope so the handle value outlives its manager; after that it
    // serves only as a lookup key and must not be dereferenced.
    CHITargetBufferHandle h = nullptr;
    {
        CHITargetBufferManager tbm;
        h = tbm.CreateTargetBuffer();
        tbm.AddTarget(h, 5, &target);
        EXPECT_EQ(CHITargetBufferManager::GetTargetBufferManager(h), &tbm);
        EXPECT_EQ(tbm.GetTarget(h, 5), &target);
        EXPECT_EQ(tbm.GetTarget(h, 6), nullptr);
        CHITargetBufferHandle imported = tbm.ImportExternalTargetBuffer(3, 9, &target);
        ASSERT_NE(imported, nullptr);
        EXPECT_EQ(tbm.SetupTargetBuffer(imported), ChiResultSuccess);
        // The update finds its import by the same sequence id, key and target pointer that were
        // passed at import.
        EXPECT_EQ(tbm.UpdateTarget(3, 9, &target, 1), ChiResultSuccess);
        auto imports = tbm.GetImports();
        // Only imports are logged; the buffer from CreateTargetBuffer adds no record.
        ASSERT_EQ(imports.size(), 1u);
        EXPECT_TRUE(imports[0].setup);
        EXPECT_EQ(imports[0].updateStatus, 1);
        tbm.SetRefuseImports(true);
        EXPECT_EQ(tbm.ImportExternalTargetBuffer(4, 9, &target), nullptr);
    }
    // The manager is destroyed at the end of the scope, which must have removed its handles from
    // the shared map.
    EXPECT_EQ(CHITargetBufferManager::GetTargetBufferManager(h), nullptr);
}

}  // namespace

namespace {

// Vtable slot of a virtual member function, read from its member pointer
// (Itanium C++ ABI; AArch64 keeps the virtual bit in the adjustment).
template <typename F>
long slot_of(F f) {
    struct Raw {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    static_assert(sizeof(F) == sizeof(Raw), "member pointers are two words");
    // Copies the bytes because a member pointer can't be cast to an integer.
    std::memcpy(&raw, &f, sizeof(raw));
#if defined(__aarch64__)
    // Here ptr is the plain byte offset in the vtable: with 8-byte pointers, 32 / 8 gives slot 4.
    return static_cast<long>(raw.ptr / sizeof(void*));
#else
    // Here ptr is the byte offset plus 1, the mark of a virtual function: 33 gives (33 - 1) / 8 =
    // slot 4.
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
#endif
}

// Slots follow declaration order, so adding, removing or moving a virtual function in
// ChiFeature2Base shifts those after it. Callers built against the old layout would then reach the
// wrong function.
TEST(FeatureBase, VirtualSlotsInFrameworkOrder) {
    EXPECT_EQ(slot_of(&ChiFeature2Base::Destroy), 0);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnQueryCaps), 4);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnPrepareRequest), 5);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnExecuteProcessRequest), 6);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnProcessMessage), 13);
    EXPECT_EQ(slot_of(&ChiFeature2Base::DoCleanupRequest), 14);
    EXPECT_EQ(slot_of(&ChiFeature2Base::DoFlush), 15);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnPopulateDependency), 16);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnProcessingDependenciesComplete), 18);
    // 19 and 20: the destructor and the deleting destructor.
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnInitialize), 21);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnPipelineCreate), 26);
    EXPECT_EQ(slot_of(&ChiFeature2Base::OnPortCreate), 27);
    EXPECT_EQ(slot_of(&ChiFeature2Base::CanRequestContinueWithError), 33);
}

}  // namespace

namespace {

TEST(SensorOutputDimension, ModeByInstanceFlagsAndStreamRatios) {
    ExtensionModule* ext = ExtensionModule::GetInstance();
    ext->Reset();
    // The largest mode sits in the middle of the list, so picking the first or last entry would
    // not pass.
    ext->SetPhysicalCameraSensorModes(3, {{2000, 1500}, {4000, 3000}, {1000, 750}});
    // Streams a and b are both 16:9, while c is 4:3 (1200 x 900). Mode 2000 x 1500 covers 1920 x
    // 1080, and 1000 x 750 does not.
    ChiStream a{ChiStreamTypeOutput, 1920, 1080, ChiStreamFormatBlob, 0, 1, 0, 0, 0};
    ChiStream b{ChiStreamTypeOutput, 1280, 720, ChiStreamFormatYCbCr420_888, 0, 1, 0, 0, 0};
    ChiStream c{ChiStreamTypeOutput, 1200, 900, ChiStreamFormatYCbCr420_888, 0, 1, 0, 0, 0};
    ChiStream* same[] = {&a, &b};
    ChiStream* mixed[] = {&a, &c};
    ChiStreamConfigInfo sameRatio{2, same, 0, nullptr};
    ChiStreamConfigInfo mixedRatio{2, mixed, 0, nullptr};
    struct Case {
        const ChiStreamConfigInfo* config;
        uint8_t flags;
        uint32_t w, h;
    } cases[] = {
        {&sameRatio, 0, 2000, 1500},   // smallest mode that covers the streams
        {&mixedRatio, 0, 4000, 3000},  // ratios differ: the largest mode
        {&sameRatio, 0x3, 4000, 3000},
        {&sameRatio, 0x5, 4000, 3000},
        {&sameRatio, 0x1, 2000, 1500},
        {&sameRatio, 0x6, 2000, 1500},
    };
    // The flag cases show that bit 0 selects the largest mode only together with bit 1 or bit 2:
    // 0x3 and 0x5 do, while 0x1 alone and 0x6 without bit 0 don't.
    for (const auto& t : cases) {
        ChiFeature2InstanceProps props{0, 0, t.flags};
        ChiDimension d{};
        ASSERT_EQ(GetSensorOutputDimension(3, t.config, &props, &d), ChiResultSuccess);
        EXPECT_EQ(d.width, t.w) << int(t.flags);
        EXPECT_EQ(d.height, t.h) << int(t.flags);
    }
    ChiDimension d{};
    // Only camera 3 was given modes, so a query for camera 4 has to fail.
    EXPECT_NE(GetSensorOutputDimension(4, &sameRatio, nullptr, &d), ChiResultSuccess);
    // The module is a shared instance; without this reset the modes would carry over into later
    // tests.
    ext->Reset();
}

}  // namespace
