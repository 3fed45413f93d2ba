#include <cstring>
#include <memory>

#include "dewarp_fixture.h"
#include "oxlvord/oxlvord.h"
#include "platform/oxlvord_stub.h"

namespace dewarp_test {
namespace {

namespace stub = platform::oxlvord;

// Instances go back through destoryInstance rather than delete, and unique_ptr does this even when
// an ASSERT leaves the test early.
struct Deleter {
    void operator()(IUndistortImpl* p) const { p->destoryInstance(); }
};
using Instance = std::unique_ptr<IUndistortImpl, Deleter>;

Instance make(int mode) { return Instance(IUndistortImpl::createInstance(mode)); }

// Reads a value out of raw descriptor bytes. memcpy keeps this valid at offsets that are not
// aligned for T. There is no bounds check, so callers first assert the size of the vector.
template <typename T>
T field(const std::vector<uint8_t>& bytes, size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof(T));
    return v;
}

// Every byte of [from, to) is zero.
bool zero_between(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (bytes[i]) return false;
    }
    return true;
}

using UndistortImplTest = WrapperTest;

TEST_F(UndistortImplTest, ConstructedRecordHoldsTheDocumentedValues) {
    UndistortOneData d;
    EXPECT_EQ(0u, d.cameraId);
    EXPECT_EQ(0u, d.format);
    EXPECT_EQ(0, d.planeCount);
    EXPECT_EQ(nullptr, d.plane[0]);
    EXPECT_EQ(0u, d.faceCount);
    EXPECT_EQ(1.0f, d.zoomRatio);
    EXPECT_EQ(3264u, d.activeWidth);
    EXPECT_EQ(2448u, d.activeHeight);
    EXPECT_EQ(0, d.cropWidth);
    EXPECT_EQ(0, d.faces[7].bottom);
}

// modeText is the word the run error uses: mode 0 says still, while modes 1 and 2 say live.
struct SwitchCase {
    const char* property;
    int mode;
    bool refused;
    const char* modeText;
};

// WrapperTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second copy of that base.
class SwitchTest : public WrapperTest, public ::testing::WithParamInterface<SwitchCase> {};

// A switched-off mode refuses init before the calibration file is looked at
// (it is missing here, and no "Cannot open" line appears), and every run fails.
TEST_P(SwitchTest, DisableSwitchRefusesOnlyItsMode) {
    const SwitchCase& c = GetParam();
    set(c.property, "1");
    Instance inst = make(c.mode);
    if (c.refused) root->remove_calibration();
    auto texts = logged([&] { EXPECT_EQ(c.refused ? -1 : 0, inst->init(0)); });
    EXPECT_FALSE(has(texts, "[init] Cannot open calib filen"));
    EXPECT_EQ(c.refused ? 0u : 1u, stub::init_calls().size());
    Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
    for (int i = 0; i < 2; ++i) {
        texts = logged([&] { EXPECT_EQ(c.refused ? -1 : 0, inst->run(&in.record, &out.record)); });
        EXPECT_EQ(c.refused, has(texts, std::string("[run] undistort not inited! ") + c.modeText + " mode"));
    }
}

// The last three rows pair a switch with a mode it must leave alone; mode 2 is not stopped by the
// still switch.
INSTANTIATE_TEST_SUITE_P(Switches, SwitchTest,
                         ::testing::Values(SwitchCase{"debug.undistort.algo.live.disable", 1, true, "live"},
                                           SwitchCase{"debug.undistort.algo.still.disable", 0, true, "still"},
                                           SwitchCase{"debug.undistort.algo.live.disable", 0, false, "still"},
                                           SwitchCase{"debug.undistort.algo.still.disable", 1, false, "live"},
                                           SwitchCase{"debug.undistort.algo.still.disable", 2, false, "live"}));

TEST_F(UndistortImplTest, MissingCalibrationFileFails) {
    root->remove_calibration();
    Instance inst = make(1);
    auto texts = logged([&] { EXPECT_EQ(-1, inst->init(0)); });
    EXPECT_TRUE(has(texts, "[init] Cannot open calib filen"));
    EXPECT_TRUE(stub::init_calls().empty());
}

TEST_F(UndistortImplTest, UnknownModeFails) {
    // An instance can be created with mode 3; init is the step that rejects it, before the engine
    // is called. The run error then names live mode, although the mode is neither 1 nor 2.
    Instance inst = make(3);
    auto texts = logged([&] { EXPECT_EQ(-1, inst->init(0)); });
    EXPECT_TRUE(has(texts, "[init] invalid mode 3"));
    EXPECT_TRUE(stub::init_calls().empty());
    Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
    texts = logged([&] { EXPECT_EQ(-1, inst->run(&in.record, &out.record)); });
    EXPECT_TRUE(has(texts, "[run] undistort not inited! live mode"));
}

TEST_F(UndistortImplTest, InitPassesPathsCalibrationAndModeByteForByte) {
    set("debug.undistort.log.enable", "1");
    Instance inst = make(2);
    auto texts = logged([&] { EXPECT_EQ(0, inst->init(4)); });
    auto calls = stub::init_calls();
    ASSERT_EQ(1u, calls.size());
    const stub::InitCall& c = calls[0];
    EXPECT_EQ(root->path() + "/vendor/etc/camera/VordParamList.txt", c.paramListPath);
    EXPECT_EQ(root->path() + "/vendor/etc/camera/VordAIMod.bin", c.aiModelPath);
    ASSERT_EQ(24u, c.paramListDesc.size());
    EXPECT_TRUE(zero_between(c.paramListDesc, 8, 24));
    EXPECT_TRUE(zero_between(c.aiModelDesc, 8, 24));
    ASSERT_EQ(24u, c.calibDesc.size());
    EXPECT_EQ(std::vector<uint8_t>(kCalibBytes, kCalibBytes + kCalibSize), c.calibBytes);
    // The length excludes the string's terminator: 20 bytes for this file.
    EXPECT_EQ(static_cast<int32_t>(kCalibSize), field<int32_t>(c.calibDesc, 8));
    EXPECT_EQ(0, field<int32_t>(c.calibDesc, 12));
    EXPECT_EQ(1, field<int32_t>(c.calibDesc, 16));
    EXPECT_EQ(0, field<int32_t>(c.calibDesc, 20));
    // Mode 2 reaches the engine unchanged instead of being folded into 1, even though the run
    // error calls it live.
    EXPECT_EQ(2, c.mode);
    EXPECT_EQ(0, c.reserved);
    // Exactly one version query after the engine accepts init; the refusal test below sees none.
    EXPECT_EQ(std::vector<uint32_t>{1}, stub::version_queries());
    EXPECT_TRUE(has(texts, std::string("[init] VORD Version: ") + stub::kVersionText + "\n"));
    EXPECT_TRUE(has(texts, std::string("[init] Build Date: ") + stub::kBuildDateText + "\n"));
    EXPECT_TRUE(has(texts, "[init] X Mode 2"));
}

TEST_F(UndistortImplTest, EngineRefusalLeavesInstanceUninitialised) {
    stub::set_init_result(9);
    Instance inst = make(1);
    // The engine's own code 9 goes into the log; the caller sees -1.
    auto texts = logged([&] { EXPECT_EQ(-1, inst->init(0)); });
    EXPECT_TRUE(has(texts, "[init] Init failed ret 9"));
    EXPECT_TRUE(stub::version_queries().empty());
    Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
    EXPECT_EQ(-1, inst->run(&in.record, &out.record));
    EXPECT_TRUE(stub::process_calls().empty());
    // uninit succeeds on an instance whose init failed, and makes no engine call.
    EXPECT_EQ(0, inst->uninit());
    EXPECT_TRUE(stub::uninit_calls().empty());
}

TEST_F(UndistortImplTest, LiveRunPassesDescriptorsByteForByte) {
    Instance inst = make(1);
    ASSERT_EQ(0, inst->init(0));
    // Four different strides, all wider than the 20-byte rows, so a mixed-up plane or a swapped
    // input and output would show.
    Frame in(1, 20, 6, {24, 28}, 3), out(1, 20, 6, {32, 36}, 4);
    in.record.zoomRatio = 1.75f;
    in.record.rotation = 90;
    in.record.faceCount = 2;  // ignored in live mode
    EXPECT_EQ(0, inst->run(&in.record, &out.record));
    auto calls = stub::process_calls();
    ASSERT_EQ(1u, calls.size());
    const stub::ProcessCall& c = calls[0];
    EXPECT_EQ(1.75f, c.zoomRatio);
    EXPECT_EQ(1.0f, c.one);
    EXPECT_EQ(1u, c.handle);
    EXPECT_EQ(90, c.rotation);
    EXPECT_FALSE(c.hasFaces);
    EXPECT_EQ(0, c.faceFlag);

    struct Expect {
        const std::vector<uint8_t>& desc;
        const Frame& frame;
        bool input;
    };
    for (const Expect& e : {Expect{c.inputDesc, in, true}, Expect{c.outputDesc, out, false}}) {
        SCOPED_TRACE(e.input ? "input" : "output");
        ASSERT_EQ(152u, e.desc.size());
        EXPECT_EQ(1u, field<uint32_t>(e.desc, 0));
        EXPECT_EQ(20u, field<uint32_t>(e.desc, 4));
        EXPECT_EQ(6u, field<uint32_t>(e.desc, 8));
        EXPECT_TRUE(zero_between(e.desc, 12, 16));
        // Plane pointers sit at 16 and 24, eight bytes each, so these offsets hold for a 64-bit
        // build. They must equal the frame's own buffers, which shows that the wrapper hands over
        // the planes without copying.
        EXPECT_EQ(e.frame.planes[0].data(), field<uint8_t*>(e.desc, 16));
        EXPECT_EQ(e.frame.planes[1].data(), field<uint8_t*>(e.desc, 24));
        EXPECT_TRUE(zero_between(e.desc, 32, 48));
        EXPECT_EQ(e.frame.record.stride[0], field<int32_t>(e.desc, 48));
        EXPECT_EQ(e.frame.record.stride[1], field<int32_t>(e.desc, 52));
        EXPECT_TRUE(zero_between(e.desc, 56, 88));
        // Besides pointers and strides, bytes 88 to 95 are where the two descriptors differ: 50
        // and 70 for the input, zeros for the output.
        EXPECT_EQ(e.input ? 50 : 0, field<int32_t>(e.desc, 88));
        EXPECT_EQ(e.input ? 70 : 0, field<int32_t>(e.desc, 92));
        EXPECT_TRUE(zero_between(e.desc, 96, 152));
    }
    // The engine's output, not a copy: each byte is 255 minus the input.
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 20; ++x) {
            // Rows start at different places: pixel (0, 1) is byte 24 of the input and byte 32 of
            // the output. With seed 3 the first input byte is 21, so the first output byte is 234.
            ASSERT_EQ(255 - in.planes[0][y * 24 + x], out.planes[0][y * 32 + x]) << x << "," << y;
        }
    }
}

TEST_F(UndistortImplTest, StillModeHandsTheEngineTheFaceList) {
    Instance inst = make(0);
    ASSERT_EQ(0, inst->init(0));
    Frame in(0, 32, 16, {32, 32}, 1), out(0, 32, 16, {32, 32}, 2);
    in.record.rotation = 270;
    in.record.faceCount = 2;
    in.record.faces[0] = UndistortFace{1, 2, 10, 12};
    // A box partly outside the 32 by 16 image must arrive as given: no clipping on the way to the
    // engine.
    in.record.faces[1] = UndistortFace{-4, 5, 40, 30};
    auto texts = logged([&] { EXPECT_EQ(0, inst->run(&in.record, &out.record)); });
    // Logged with the log switch off.
    EXPECT_TRUE(has(texts, "[run] still mode enable portrait protect on. fd num 2 Rotation 270"));
    auto calls = stub::process_calls();
    ASSERT_EQ(1u, calls.size());
    ASSERT_TRUE(calls[0].hasFaces);
    EXPECT_EQ(1, calls[0].faceFlag);
    const std::vector<uint8_t>& list = calls[0].faceList;
    // Eight boxes of four 32-bit values take 128 bytes, and the count follows in the last 4.
    ASSERT_EQ(132u, list.size());
    const int32_t expected[8] = {1, 2, 10, 12, -4, 5, 40, 30};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], field<int32_t>(list, 4 * i));
    EXPECT_TRUE(zero_between(list, 32, 128));
    EXPECT_EQ(2u, field<uint32_t>(list, 128));
}

TEST_F(UndistortImplTest, FaceCountAboveCapacityIsCapped) {
    Instance inst = make(0);
    ASSERT_EQ(0, inst->init(0));
    Frame in(0, 32, 16, {32, 32}, 1), out(0, 32, 16, {32, 32}, 2);
    // 1000 is far beyond the eight boxes the engine's list has room for, so an uncapped copy would
    // run past its end.
    in.record.faceCount = 1000;
    auto texts = logged([&] { EXPECT_EQ(0, inst->run(&in.record, &out.record)); });
    auto calls = stub::process_calls();
    ASSERT_EQ(1u, calls.size());
    ASSERT_EQ(132u, calls[0].faceList.size());
    EXPECT_EQ(8u, field<uint32_t>(calls[0].faceList, 128));
    // The line still reports the count the caller gave.
    EXPECT_TRUE(has(texts, "[run] still mode enable portrait protect on. fd num 1000 Rotation 0"));
}

// A null protect leaves the property unset, which behaves as switched on. faces tells whether the
// engine should get the face list.
struct ProtectCase {
    const char* protect;
    int instance;
    bool faces;
};

class ProtectTest : public WrapperTest, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(ProtectTest, PortraitProtectionNeedsTheSwitchAndAnInstanceOtherThanSix) {
    const ProtectCase& c = GetParam();
    if (c.protect) set("persist.vendor.camera.undistort.portrait.protect", c.protect);
    Instance inst = make(0);
    ASSERT_EQ(0, inst->init(c.instance));
    Frame in(0, 32, 16, {32, 32}, 1), out(0, 32, 16, {32, 32}, 2);
    in.record.faceCount = 1;
    in.record.faces[0] = UndistortFace{1, 1, 8, 8};
    auto texts = logged([&] { EXPECT_EQ(0, inst->run(&in.record, &out.record)); });
    EXPECT_EQ(!c.faces, has(texts, "[run] still mode portrait protect off"));
    auto calls = stub::process_calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(c.faces, calls[0].hasFaces);
    EXPECT_EQ(c.faces ? 1 : 0, calls[0].faceFlag);
}

// Instance 6 goes without protection even with the default on, instance 5 keeps it, and "0" turns
// it off for instance 0.
INSTANTIATE_TEST_SUITE_P(Protection, ProtectTest,
                         ::testing::Values(ProtectCase{nullptr, 0, true}, ProtectCase{nullptr, 6, false},
                                           ProtectCase{"1", 5, true}, ProtectCase{"0", 0, false}));

TEST_F(UndistortImplTest, LogSwitchGatesTheDebugLines) {
    for (const char* value : {"0", "1"}) {
        SCOPED_TRACE(value);
        set("debug.undistort.log.enable", value);
        // A fresh instance per value, created after the property is set, so the test holds whether
        // the switch is read at creation, init or run.
        Instance inst = make(1);
        ASSERT_EQ(0, inst->init(0));
        Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
        auto texts = logged([&] { EXPECT_EQ(0, inst->run(&in.record, &out.record)); });
        bool on = value[0] == '1';
        EXPECT_EQ(on, has(texts, "[run] E Mode 1"));
        EXPECT_EQ(on, has(texts, "[run] rotation 0, mMode 1"));
        EXPECT_EQ(on, has(texts, "[run] process ret 0 "));
        EXPECT_EQ(on, has(texts, "[run] input zoomRatio 1.000000"));
    }
}

TEST_F(UndistortImplTest, EngineFailureFailsTheRun) {
    stub::set_process_result(7);
    Instance inst = make(1);
    ASSERT_EQ(0, inst->init(0));
    Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
    auto texts = logged([&] { EXPECT_EQ(-1, inst->run(&in.record, &out.record)); });
    EXPECT_TRUE(has(texts, "[run] process failed ret 7"));
}

TEST_F(UndistortImplTest, RecordThatDoesNotFitItsPlanesIsRefused) {
    Instance inst = make(1);
    ASSERT_EQ(0, inst->init(0));
    struct Case {
        const char* what;
        void (*spoil)(UndistortOneData&);
    };
    // The planes hold 8 * 16 = 128 luma and 4 * 16 = 64 chroma bytes, so a luma size of 127 or a
    // chroma size of 48 falls short, and a height of 9 would need 144 luma bytes.
    const Case cases[] = {
            {"stride below width", [](UndistortOneData& d) { d.stride[0] = 15; }},
            {"luma plane short", [](UndistortOneData& d) { d.planeSize[0] -= 1; }},
            {"chroma plane short", [](UndistortOneData& d) { d.planeSize[1] = 16 * 3; }},
            {"height beyond the planes", [](UndistortOneData& d) { d.height = 9; }},
            {"no plane", [](UndistortOneData& d) { d.planeCount = 0; }},
            {"luma only", [](UndistortOneData& d) { d.planeCount = 1; }},
            {"four planes", [](UndistortOneData& d) { d.planeCount = 4; }},
            {"null plane", [](UndistortOneData& d) { d.plane[1] = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool spoilOutput : {false, true}) {
            // New frames each time, so the damage from one case never reaches the next.
            Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
            c.spoil(spoilOutput ? out.record : in.record);
            EXPECT_EQ(-1, inst->run(&in.record, &out.record));
        }
    }
    // Refusal comes before the engine: not one of the 16 runs may reach it.
    EXPECT_TRUE(stub::process_calls().empty());
}

TEST_F(UndistortImplTest, UninitReleasesTheEngineAndInitCanFollow) {
    Instance inst = make(1);
    ASSERT_EQ(0, inst->init(0));
    ASSERT_EQ(0, inst->init(0));  // a second init replaces the engine instance
    EXPECT_EQ(1u, stub::live_handles());
    EXPECT_EQ(0, inst->uninit());
    EXPECT_EQ(0u, stub::live_handles());
    EXPECT_EQ(0, inst->uninit());
    // One release came from the second init and one from the first uninit. The repeated uninit
    // returned 0 without calling the engine.
    EXPECT_EQ(2u, stub::uninit_calls().size());
    Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
    EXPECT_EQ(-1, inst->run(&in.record, &out.record));
    ASSERT_EQ(0, inst->init(0));
    EXPECT_EQ(0, inst->run(&in.record, &out.record));
}

// Dumps.

struct DumpName {
    std::string kind;  // "input" or "output"
    uint32_t camera;
    std::string mode;
    std::string size;
};

DumpName parse(const std::string& name) {
    // %010lu_undistort_%s_cameraid_%d_%s_%04dx%04d.yuv
    DumpName d;
    // The width of 15 in the format plus the terminator fills these 16 bytes; a larger width could
    // overflow them.
    char kind[16] = {0}, mode[16] = {0}, size[16] = {0};
    unsigned long ms = 0;
    unsigned camera = 0;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and parse has to return
    // one.
    EXPECT_EQ(5, std::sscanf(name.c_str(), "%10lu_undistort_%15[a-z]_cameraid_%u_%15[a-z]_%15[0-9x].yuv", &ms, kind,
                             &camera, mode, size))
            << name;
    // %10lu would accept fewer digits, so this pins the zero-padded number to ten characters. at
    // throws on a shorter name instead of reading past its end.
    EXPECT_EQ('_', name.at(10)) << name;
    d.kind = kind;
    d.camera = camera;
    d.mode = mode;
    d.size = size;
    return d;
}

TEST_F(UndistortImplTest, StillDumpsThenTheNextLiveFrameDumpsOnce) {
    set("debug.undistort.dump", "1");
    Instance still = make(0);
    ASSERT_EQ(0, still->init(0));
    Frame in(0, 24, 10, {32, 32}, 5), out(0, 24, 10, {32, 32}, 6);
    in.record.faceCount = 1;
    in.record.faces[0] = UndistortFace{2, 2, 12, 8};
    const std::vector<uint8_t> original = in.rows();
    ASSERT_EQ(0, still->run(&in.record, &out.record));
    // The still run armed the trigger; the live part below relies on it.
    EXPECT_TRUE(UndistortImpl::mCaptureTrig.load());

    // The engine saw the frame as given: boxes go only into the dump.
    auto calls = stub::process_calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(original, calls[0].inputFrame);
    EXPECT_EQ(original, in.rows());

    auto names = root->dumps();
    ASSERT_EQ(2u, names.size());
    std::vector<uint8_t> inputDump, outputDump;
    for (const std::string& n : names) {
        DumpName d = parse(n);
        EXPECT_EQ("still", d.mode);
        EXPECT_EQ("0024x0010", d.size);
        (d.kind == "input" ? inputDump : outputDump) = root->read_dump(n);
        EXPECT_EQ(d.kind == "input" ? 5u : 6u, d.camera);
    }
    EXPECT_EQ(out.rows(), outputDump);
    ASSERT_EQ(original.size(), inputDump.size());
    // Dump rows are packed to the width of 24, without the stride of 32, so pixel (2, 2) is byte 2
    // * 24 + 2 = 50.
    EXPECT_EQ(255, inputDump[2 * 24 + 2]);  // the box's corner
    EXPECT_EQ(original[0], inputDump[0]);
    for (size_t i = 0; i < original.size(); ++i) {
        // The pattern stays below 253, so 255 can come from a box alone; all other bytes, chroma
        // included, must be untouched.
        if (inputDump[i] != 255) {
            ASSERT_EQ(original[i], inputDump[i]) << i;
        }
    }

    root->clear_dumps();
    set("debug.undistort.dump", "0");
    // With the dump property off, the armed trigger is the one reason left for the live frame to
    // dump.
    Instance live = make(1);
    ASSERT_EQ(0, live->init(0));
    Frame lin(0, 16, 8, {16, 16}, 7), lout(0, 16, 8, {16, 16}, 8);
    ASSERT_EQ(0, live->run(&lin.record, &lout.record));
    EXPECT_FALSE(UndistortImpl::mCaptureTrig.load());
    names = root->dumps();
    ASSERT_EQ(2u, names.size());
    for (const std::string& n : names) {
        DumpName d = parse(n);
        EXPECT_EQ("preview", d.mode);
        EXPECT_EQ(d.kind == "input" ? lin.rows() : lout.rows(), root->read_dump(n));
    }
    root->clear_dumps();
    ASSERT_EQ(0, live->run(&lin.record, &lout.record));
    EXPECT_TRUE(root->dumps().empty());
}

TEST_F(UndistortImplTest, ContinuousDumpWritesEveryLiveFrame) {
    set("debug.undistort.continous.dump", "1");
    Instance live = make(1);
    ASSERT_EQ(0, live->init(0));
    Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
    ASSERT_EQ(0, live->run(&in.record, &out.record));
    EXPECT_EQ(2u, root->dumps().size());
    root->clear_dumps();
    ASSERT_EQ(0, live->run(&in.record, &out.record));
    EXPECT_EQ(2u, root->dumps().size());
}

// In live mode this property alone does nothing: a dump takes the trigger or the continuous
// switch.
TEST_F(UndistortImplTest, LiveModeDoesNotDumpWithoutTrigger) {
    set("debug.undistort.dump", "1");
    Instance live = make(1);
    ASSERT_EQ(0, live->init(0));
    Frame in(0, 16, 8, {16, 16}, 1), out(0, 16, 8, {16, 16}, 2);
    ASSERT_EQ(0, live->run(&in.record, &out.record));
    EXPECT_TRUE(root->dumps().empty());
}

struct RowsCase {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    std::vector<int32_t> strides;
    size_t expectedBytes;
};

class DumpRowsTest : public WrapperTest, public ::testing::WithParamInterface<RowsCase> {};

// Rows and widths per plane: luma height rows of width bytes; chroma half the
// rows, of width bytes for formats 0 and 1 and width/2 otherwise.
TEST_P(DumpRowsTest, DumpWritesRowsAndWidthsPerPlane) {
    const RowsCase& c = GetParam();
    set("debug.undistort.dump", "1");
    set("persist.vendor.camera.undistort.portrait.protect", "0");
    // Protection is off and no faces are set, so no box alters the bytes compared below.
    Instance still = make(0);
    ASSERT_EQ(0, still->init(0));
    Frame in(c.format, c.width, c.height, c.strides, 1), out(c.format, c.width, c.height, c.strides, 2);
    ASSERT_EQ(0, still->run(&in.record, &out.record));
    for (const std::string& n : root->dumps()) {
        if (parse(n).kind != "input") {
            continue;
        }
        std::vector<uint8_t> bytes = root->read_dump(n);
        ASSERT_EQ(c.expectedBytes, bytes.size());
        // Row by row against the planes at their strides.
        size_t at = 0;
        // Compared plane by plane rather than with Frame::rows, which stops after two planes and
        // would miss the third of format 2.
        for (size_t p = 0; p < c.strides.size(); ++p) {
            uint32_t rows = p == 0 ? c.height : c.height / 2;
            uint32_t w = (p == 0 || c.format <= 1) ? c.width : c.width / 2;
            for (uint32_t r = 0; r < rows; ++r, at += w) {
                ASSERT_EQ(0, std::memcmp(bytes.data() + at, in.planes[p].data() + r * c.strides[p], w))
                        << "plane " << p << " row " << r;
            }
        }
        return;
    }
    FAIL() << "no input dump";
}

// An odd height rounds down: 7 luma rows give 3 chroma rows, 210 + 90 = 300 bytes. Format 2 has
// two chroma planes of 5 rows by 20 bytes, so 400 + 200 = 600.
INSTANTIATE_TEST_SUITE_P(Rows, DumpRowsTest,
                         ::testing::Values(RowsCase{0, 40, 1080, {48, 48}, 40u * 1080 + 40u * 540},
                                           RowsCase{1, 30, 7, {30, 32}, 30u * 7 + 30u * 3},
                                           RowsCase{2, 40, 10, {40, 24, 24}, 40u * 10 + 2 * 20u * 5}));

// Contrasts the two ways to write a record: dump writes length bytes from plane zero, while
// dump_plane ignores length and writes the rows of both planes. No engine is needed, so the test
// makes its own root.
TEST(UndistortOneDataTest, DumpWritesLengthBytesOfPlaneZero) {
    TempRoot root;
    Frame f(0, 16, 4, {16, 16}, 3);
    f.record.length = 40;
    std::string path = root.dump_dir() + "/plain.yuv";
    ASSERT_EQ(0, f.record.dump(path.c_str()));
    std::vector<uint8_t> bytes = root.read_dump("plain.yuv");
    EXPECT_EQ(std::vector<uint8_t>(f.planes[0].begin(), f.planes[0].begin() + 40), bytes);
    // Plane zero holds 4 * 16 = 64 bytes, so 65 is refused.
    f.record.length = 65;  // more than the plane holds
    EXPECT_EQ(-1, f.record.dump(path.c_str()));
    ASSERT_EQ(0, f.record.dump_plane(path.c_str()));
    EXPECT_EQ(f.rows(), root.read_dump("plain.yuv"));
    EXPECT_EQ(-1, f.record.dump_plane((root.dump_dir() + "/missing/x.yuv").c_str()));
}

}  // namespace
}  // namespace dewarp_test
