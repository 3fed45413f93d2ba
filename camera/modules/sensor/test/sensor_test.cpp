// Sensor exposure libraries through their entry tables: the worked cases, a
// gain sweep against the hand-written formulas of the writer, and register
// lists compared byte for byte.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include "platform/log_capture.h"
#include "sensor_support.h"

using namespace kst_sensor;
using kst_test::Sensor;

namespace {

// Copies the bits unchanged, so the sweep can use gains stored as hex bit patterns without decimal
// rounding.
float bits_to_float(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Runs one calculation with fixed line counts, 1234 and 77, that the tests look for in the result.
// The short gain defaults to 1, and a return value other than 1 fails the calling test.
ExposureResult calc(const Sensor& s, float gain, float short_gain = 1.0f) {
    ExposureRequest req;
    std::memset(&req, 0, sizeof(req));
    req.real_gain = gain;
    req.line_count = 1234;
    req.short_real_gain = short_gain;
    req.short_line_count = 77;
    ExposureResult res;
    // The 0xA5 fill marks fields the library does not write; WorkedCases relies on it for the
    // short-exposure and reserved fields.
    std::memset(&res, 0xA5, sizeof(res));
    EXPECT_EQ(s.table.CalculateExposure(&res, &req), 1);
    return res;
}

TEST(SensorTable, VersionAndSlotsByOffset) {
    for (const char* name : {"hi1634q", "ov02b10", "ov02d10"}) {
        SCOPED_TRACE(name);
        Sensor s(name);
        const auto* b = reinterpret_cast<const uint8_t*>(&s.table);
        EXPECT_EQ(s.table.major_version, 1u);
        EXPECT_EQ(s.table.minor_version, 0u);
        // These are the bytes of reserved0 and reserved1, which must still hold the 0x5A that
        // Sensor put there before the call.
        for (int i : {0, 1, 2, 3, 12, 13, 14, 15}) EXPECT_EQ(b[i], 0x5A) << i;
        EXPECT_NE(s.table.CalculateExposure, nullptr);
        EXPECT_NE(s.table.FillExposureSettings, nullptr);
    }
}

TEST(SensorExposure, WorkedCases) {
    struct Row {
        const char* sensor;
        float gain;
        uint32_t code;
        float analog;
        float remaining;
    };
    // The first two rows lie outside the hi1634q range of 1 to 16, so the clamped part shows up in
    // remaining: 20 / 16 = 1.25 and 0.5 / 1 = 0.5. The ov rows lose gain by truncation instead:
    // both sensors work in steps there, 1/8 for 3.3 and 1/4 for 5.3.
    const Row rows[] = {{"hi1634q", 20.0f, 240, 16.0f, 1.25f},
                        {"hi1634q", 0.5f, 0, 1.0f, 0.5f},
                        {"ov02b10", 3.3f, 52, 3.25f, 3.3f / 3.25f},
                        {"ov02d10", 5.3f, 0x54, 5.25f, 5.3f / 5.25f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.sensor) + " " + std::to_string(r.gain));
        Sensor s(r.sensor);
        ExposureResult res = calc(s, r.gain, r.gain);
        EXPECT_EQ(res.analog_reg_gain, r.code);
        EXPECT_EQ(res.real_analog_gain, r.analog);
        // Exact comparison works because the expected value comes from the same single-precision
        // division as the library's.
        EXPECT_EQ(res.remaining_gain, r.remaining);
        EXPECT_EQ(res.line_count, 1234u);
        EXPECT_EQ(res.real_digital_gain, 1.0f);
        const bool hi = std::string(r.sensor) == "hi1634q";
        EXPECT_EQ(res.digital_reg_gain, hi ? 0x200u : 64u);
        if (hi) {
            EXPECT_EQ(res.short_analog_reg_gain, r.code);
            EXPECT_EQ(res.short_line_count, 77u);
        } else {
            // Only the hi1634q writes the short-exposure fields.
            EXPECT_EQ(res.short_analog_reg_gain, 0xA5A5A5A5u);
            EXPECT_EQ(res.short_line_count, 0xA5A5A5A5u);
        }
        for (uint8_t byte : res.reserved1) EXPECT_EQ(byte, 0xA5);
    }
}

// The short exposure's code comes from its own gain (clamped to 1 ... 16);
// the long exposure's fields do not depend on it.
TEST(SensorExposure, Hi1634qShortExposureHasItsOwnGain) {
    Sensor s("hi1634q");
    struct Row {
        float gain, short_gain;
        uint32_t code, short_code;
        float analog;
    };
    // Short codes are (gain - 1) * 16 after clamping: 2.5 gives 24, 20 is cut to 16 and gives 240,
    // 0.5 is raised to 1 and gives 0, and 1.0625 gives 1, the smallest step.
    for (Row r : {Row{4.0f, 2.5f, 48, 24, 4.0f}, Row{2.0f, 20.0f, 16, 240, 2.0f}, Row{8.0f, 0.5f, 112, 0, 8.0f},
                  Row{1.0f, 1.0625f, 0, 1, 1.0f}}) {
        SCOPED_TRACE(std::to_string(r.gain) + " / " + std::to_string(r.short_gain));
        ExposureResult res = calc(s, r.gain, r.short_gain);
        EXPECT_EQ(res.analog_reg_gain, r.code);
        EXPECT_EQ(res.real_analog_gain, r.analog);
        // The long gains in these rows are whole numbers the code can express exactly, so nothing
        // remains.
        EXPECT_EQ(res.remaining_gain, 1.0f);
        EXPECT_EQ(res.short_analog_reg_gain, r.short_code);
        EXPECT_EQ(res.short_line_count, 77u);
    }
}

// Compares floats by their bits, so a change in the order or precision of the arithmetic fails
// here even when the value looks the same in decimal.
TEST(SensorExposure, GainSweepEqualsTheFormulas) {
    for (const char* name : {"hi1634q", "ov02b10", "ov02d10"}) {
        SCOPED_TRACE(name);
        Sensor s(name);
        std::ifstream in(std::string(KST_SENSOR_DATA_DIR) + "/gain_" + name + ".txt");
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            uint32_t g, a, dreal, rem, code, dcode;
            // A data line holds the gain bits, analog code, analog gain bits, digital code,
            // digital gain bits and remaining gain bits. The codes are decimal and the bit
            // patterns hex, hence the switching of the base.
            ls >> std::hex >> g >> std::dec >> code >> std::hex >> a >> std::dec >> dcode >> std::hex >> dreal >> rem;
            ExposureResult res = calc(s, bits_to_float(g), bits_to_float(g));
            ASSERT_EQ(res.analog_reg_gain, code) << line;
            ASSERT_EQ(float_bits(res.real_analog_gain), a) << line;
            ASSERT_EQ(res.digital_reg_gain, dcode) << line;
            ASSERT_EQ(float_bits(res.real_digital_gain), dreal) << line;
            ASSERT_EQ(float_bits(res.remaining_gain), rem) << line;
            if (std::string(name) == "hi1634q") {
                ASSERT_EQ(res.short_analog_reg_gain, code) << line;
            }
            ++n;
        }
        // If the data file is absent or empty the loop does not run and nothing is compared; this
        // count makes that a failure.
        EXPECT_GT(n, 4000);
    }
}

TEST(SensorExposure, NullArgumentsGiveZero) {
    for (const char* name : {"hi1634q", "ov02b10", "ov02d10"}) {
        Sensor s(name);
        ExposureRequest req{};
        ExposureResult res{};
        RegList list{};
        FillRequest fill{};
        SensorDescription desc{};
        EXPECT_EQ(s.table.CalculateExposure(nullptr, &req), 0);
        EXPECT_EQ(s.table.CalculateExposure(&res, nullptr), 0);
        EXPECT_EQ(s.table.FillExposureSettings(nullptr, &fill), 0);
        EXPECT_EQ(s.table.FillExposureSettings(&list, nullptr), 0);
        fill.description = nullptr;
        EXPECT_EQ(s.table.FillExposureSettings(&list, &fill), 0);
        fill.description = &desc;
        // A zeroed request with a zeroed description is valid: both counts are 0 and the list has
        // room for the sensor's own entries.
        EXPECT_EQ(s.table.FillExposureSettings(&list, &fill), 1);
    }
}

// ------------------------------------------------------------ register lists

using Reg = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;  // address, widths, operation, data

// Builds a description entry with its gaps set to 0x3C. A library that copied the whole struct
// would carry those bytes into the list, where the comparison expects 0xA5.
RegEntry entry(const Reg& r) {
    RegEntry e;
    std::memset(&e, 0x3C, sizeof(e));  // reserved bytes of the description are never copied
    std::tie(e.address, e.address_width, e.data_width, e.operation, e.data) = r;
    return e;
}

// Holds the three records of a fill call plus the leading and trailing entries in comparable form.
// The request points to desc, so the fixture must outlive the call.
struct Fixture {
    std::unique_ptr<SensorDescription> desc = std::make_unique<SensorDescription>();
    std::unique_ptr<FillRequest> req = std::make_unique<FillRequest>();
    std::unique_ptr<RegList> list = std::make_unique<RegList>();
    std::vector<Reg> leading, trailing;

    // Both counts must be at most 10, since the loops write straight into the description's
    // arrays. Larger counts are tested by overwriting the count fields afterwards.
    Fixture(int n_leading, int n_trailing) {
        std::memset(desc.get(), 0, sizeof(*desc));
        // The two widths differ and the operation is not 0, unlike the entries a library makes
        // itself, so a copy that swaps the widths or resets the operation is caught.
        for (int i = 0; i < n_leading; ++i) leading.emplace_back(0x1000 + i, 2, 1, 3, 0x10 + i);
        for (int i = 0; i < n_trailing; ++i) trailing.emplace_back(0x2000 + i, 1, 2, 4, 0x20 + i);
        desc->leading_count = static_cast<uint32_t>(n_leading);
        desc->trailing_count = static_cast<uint32_t>(n_trailing);
        for (int i = 0; i < n_leading; ++i) desc->leading[i] = entry(leading[i]);
        for (int i = 0; i < n_trailing; ++i) desc->trailing[i] = entry(trailing[i]);
        desc->frame_length_addr = 0x0340;
        desc->coarse_integration_addr = 0x0202;
        desc->analog_gain_addr = 0x0204;
        desc->digital_gain_addr[0] = 0x020E;
        desc->digital_gain_addr[1] = 0x0210;
        desc->digital_gain_addr[2] = 0x0212;
        desc->digital_gain_addr[3] = 0x0214;
        std::memset(req.get(), 0, sizeof(*req));
        req->description = desc.get();
        // This and the next three values are wider than the register fields they feed, so the
        // masks show: the analog code 0x1F7 must come out as 0xF7, and the digital code 0x1A05 as
        // 0xA05 on the hi1634q and 0x05 on the ov02d10.
        req->analog_reg_gain = 0x1F7;
        req->digital_reg_gain = 0x1A05;
        req->line_count = 0x0123456;
        req->frame_length_lines = 0x0ABCDEF;
        std::memset(list.get(), 0xA5, sizeof(*list));
    }

    // The whole list as bytes: 0xA5 wherever an entry's field is not written.
    std::vector<uint8_t> expect(const std::vector<Reg>& regs) const {
        std::vector<uint8_t> bytes(sizeof(RegList), 0xA5);
        uint32_t count = static_cast<uint32_t>(regs.size());
        std::memcpy(bytes.data(), &count, 4);
        for (size_t i = 0; i < regs.size(); ++i) {
            // Entries start after the 8-byte list header and are 40 bytes apart. The offsets are
            // written out by hand, so the check does not lean on the struct under test; regs may
            // hold at most 50 entries.
            uint8_t* e = bytes.data() + 8 + 40 * i;
            uint32_t v[5];
            std::tie(v[0], v[1], v[2], v[3], v[4]) = regs[i];
            std::memcpy(e + 0, &v[0], 4);
            std::memcpy(e + 4, &v[1], 4);
            std::memcpy(e + 8, &v[2], 4);
            std::memcpy(e + 16, &v[3], 4);
            std::memcpy(e + 24, &v[4], 4);
        }
        return bytes;
    }

    ::testing::AssertionResult matches(const std::vector<Reg>& regs) const {
        auto want = expect(regs);
        const auto* got = reinterpret_cast<const uint8_t*>(list.get());
        // Covers the full 2008 bytes, including the entries past count and the gaps, so a stray
        // write fails too. Entry -1 in the message means the header.
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != got[i])
                return ::testing::AssertionFailure() << "byte " << i << " (entry " << (i < 8 ? -1 : long(i - 8) / 40)
                                                     << "): expected " << int(want[i]) << ", got " << int(got[i]);
        return ::testing::AssertionSuccess();
    }
};

std::vector<Reg> concat(std::vector<Reg> a, const std::vector<Reg>& b, const std::vector<Reg>& c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

TEST(SensorRegisters, Hi1634qFrameByteForByte) {
    Sensor s("hi1634q");
    Fixture f(2, 1);
    ASSERT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 1);
    // Frame length 0xABCDEF splits into 0xCDEF and 0xAB, and line count 0x123456 into 0x3456 and
    // 0x12. Address 0x0204 appears twice because the fixture gives the analog gain the same
    // address as the upper line count word. The digital gain addresses follow the library's order
    // 2, 3, 1, 0.
    const std::vector<Reg> own = {{0x0340, 2, 2, 0, 0xCDEF}, {0x0342, 2, 2, 0, 0xAB},  {0x0202, 2, 2, 0, 0x3456},
                                  {0x0204, 2, 2, 0, 0x12},   {0x0204, 2, 2, 0, 0xF7},  {0x0212, 2, 2, 0, 0xA05},
                                  {0x0214, 2, 2, 0, 0xA05},  {0x0210, 2, 2, 0, 0xA05}, {0x020E, 2, 2, 0, 0xA05}};
    EXPECT_TRUE(f.matches(concat(f.leading, own, f.trailing)));
}

TEST(SensorRegisters, Hi1634qLongExposureCappedAt32s) {
    Sensor s("hi1634q");
    // Ten entries on both sides give the longest list this library builds: 10 + 9 + 4 + 10 = 33.
    Fixture f(10, 10);
    f.req->long_exposure = 1;
    f.req->exposure_time_ns = 40000000000ull;
    platform::log_capture_start();
    ASSERT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 1);
    auto logs = platform::log_capture_stop();
    EXPECT_EQ(f.req->exposure_time_ns, 32000000000ull);
    EXPECT_EQ(f.list->count, 33u);
    // 32 s * 80e6 / 710 = 3605633.8, truncated to 3605633; the frame length is 4 lines more.
    const uint32_t coarse = 3605633, frame_length = 3605637;
    const std::vector<Reg> own = {{0x0340, 2, 2, 0, 0xCDEF}, {0x0342, 2, 2, 0, 0xAB},  {0x0202, 2, 2, 0, 0x3456},
                                  {0x0204, 2, 2, 0, 0x12},   {0x0204, 2, 2, 0, 0xF7},  {0x0212, 2, 2, 0, 0xA05},
                                  {0x0214, 2, 2, 0, 0xA05},  {0x0210, 2, 2, 0, 0xA05}, {0x020E, 2, 2, 0, 0xA05},
                                  {0x0340, 2, 2, 0, frame_length & 0xFFFF}, {0x0342, 2, 2, 0, frame_length >> 16},
                                  {0x0202, 2, 2, 0, coarse & 0xFFFF},       {0x0204, 2, 2, 0, coarse >> 16}};
    EXPECT_TRUE(f.matches(concat(f.leading, own, f.trailing)));
    // The error about the cap comes first, then the info line with the values in use.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].tag, "KST_SENSOR");
    EXPECT_EQ(logs[0].priority, ANDROID_LOG_ERROR);
    EXPECT_NE(logs[0].text.find(":"), std::string::npos);
    // Cuts off the "function:line" head, which changes whenever the library source moves.
    EXPECT_EQ(logs[0].text.substr(logs[0].text.find(' ') + 1),
              "[HI1634Q][KST_LONG_EXPOSURE] exposure=40000000000ns is not supported, capping at 32s\n");
    EXPECT_EQ(logs[1].text.substr(logs[1].text.find(' ') + 1),
              "[HI1634Q] currentExposure=32000000000ns, frameLengthLines = 0x370485, coarseIntgTime = 0x370481\n");

    // Without the long exposure: 29 entries.
    Fixture g(10, 10);
    ASSERT_EQ(s.table.FillExposureSettings(g.list.get(), g.req.get()), 1);
    EXPECT_EQ(g.list->count, 29u);
}

TEST(SensorRegisters, Hi1634qLongExposureUnderTheCap) {
    Sensor s("hi1634q");
    Fixture f(0, 0);
    f.req->long_exposure = 1;
    f.req->exposure_time_ns = 1000000000ull;  // 1 s: 80e6 / 710 = 112676.05
    platform::log_capture_start();
    ASSERT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 1);
    auto logs = platform::log_capture_stop();
    EXPECT_EQ(f.req->exposure_time_ns, 1000000000ull);
    ASSERT_EQ(f.list->count, 13u);
    // With no leading entries the nine normal ones fill indexes 0 to 8, so the long-exposure
    // values start at 9.
    EXPECT_EQ(f.list->entry[9].data, (112676u + 4) & 0xFFFF);
    EXPECT_EQ(f.list->entry[10].data, (112676u + 4) >> 16);
    EXPECT_EQ(f.list->entry[11].data, 112676u & 0xFFFF);
    EXPECT_EQ(f.list->entry[12].data, 112676u >> 16);
    // Below the cap just the info line is logged.
    EXPECT_EQ(logs.size(), 1u);
}

TEST(SensorRegisters, Hi1634qLongExposureRoundingSteps) {
    // Exposures that are exact multiples of one line (8875 ns), where the
    // seconds-first double steps end just below the whole line count.
    struct Row {
        uint64_t exposure_ns;
        uint32_t coarse;
    };
    // 204125 ns is 23 lines and 1000390000 ns is 112720, yet the expected counts are one lower;
    // 8875 ns does reach 1. Rearranging the formula, for instance to integer arithmetic, would
    // change the first two. An exposure of 0 still gives a frame length of 4.
    for (Row r : {Row{204125, 22}, Row{1000390000, 112719}, Row{8875, 1}, Row{0, 0}}) {
        SCOPED_TRACE(r.exposure_ns);
        Sensor s("hi1634q");
        Fixture f(0, 0);
        f.req->long_exposure = 1;
        f.req->exposure_time_ns = r.exposure_ns;
        platform::log_capture_start();
        ASSERT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 1);
        platform::log_capture_stop();
        ASSERT_EQ(f.list->count, 13u);
        EXPECT_EQ(f.list->entry[9].data, (r.coarse + 4) & 0xFFFF);
        EXPECT_EQ(f.list->entry[10].data, (r.coarse + 4) >> 16);
        EXPECT_EQ(f.list->entry[11].data, r.coarse & 0xFFFF);
        EXPECT_EQ(f.list->entry[12].data, r.coarse >> 16);
    }
}

TEST(SensorRegisters, Ov02b10ByteForByte) {
    Sensor s("ov02b10");
    struct Row {
        uint32_t frame_length;
        uint32_t v;
    };
    // The value is frame length - 1220 with a floor of 1. Row 1222 is the first above the floor, 0
    // and 1000 would wrap in unsigned arithmetic, and the largest frame length shows that the
    // subtraction does not overflow.
    for (Row r : {Row{1000, 1}, Row{1221, 1}, Row{1222, 2}, Row{0xFFFFFFFFu, 0xFFFFFFFFu - 1220}, Row{0, 1}}) {
        SCOPED_TRACE(r.frame_length);
        Fixture f(3, 3);  // description lists are not used by this sensor
        f.req->frame_length_lines = r.frame_length;
        ASSERT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 1);
        const uint32_t lines = 0x0123456;
        // The list has exactly seven entries, so the three leading and three trailing ones of the
        // fixture must not appear.
        EXPECT_TRUE(f.matches({{0xFD, 1, 1, 0, 1},
                               {0x0340, 1, 1, 0, (r.v >> 8) & 0x7F},
                               {0x0341, 1, 1, 0, r.v & 0xFF},
                               {0x0202, 1, 1, 0, (lines >> 8) & 0xFF},
                               {0x0203, 1, 1, 0, lines & 0xFF},
                               {0x0204, 1, 1, 0, 0xF7},
                               {0xFE, 1, 1, 0, 2}}));
    }
}

TEST(SensorRegisters, Ov02d10ByteForByte) {
    Sensor s("ov02d10");
    // The two frame-length values are the low 15 bits of frame length - 1220,
    // split into 7 and 8 bits: register 0x15 keeps its top bit.
    struct Row {
        uint32_t frame_length;
        uint32_t high, low;  // registers 0x14 and 0x15
    };
    // 0xABCDEF - 1220 is 0xABC92B, whose low 15 bits are 0x492B. 1475 gives 255, the largest value
    // with an empty high part, and 33987 gives 32767, with all 15 bits set.
    for (Row r :
         {Row{0x0ABCDEF, 0x49, 0x2B}, Row{1400, 0x00, 0xB4}, Row{1475, 0x00, 0xFF}, Row{33987, 0x7F, 0xFF}}) {
        SCOPED_TRACE(r.frame_length);
        Fixture f(1, 2);
        f.req->frame_length_lines = r.frame_length;
        ASSERT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 1);
        // The register addresses are the library's own constants; the fixture's 0x0340, 0x0202 and
        // 0x0204 must not show up.
        const std::vector<Reg> own = {{0xFD, 1, 1, 0, 1},     {0x22, 1, 1, 0, 0xF7}, {0x14, 1, 1, 0, r.high},
                                      {0x15, 1, 1, 0, r.low}, {0x0F, 1, 1, 0, 0x56}, {0x0E, 1, 1, 0, 0x34},
                                      {0x9B, 1, 1, 0, 0x05},  {0xFE, 1, 1, 0, 2}};
        EXPECT_TRUE(f.matches(concat(f.leading, own, f.trailing)));
        // Checks the row itself against the formula, so a mistyped expectation is found too.
        EXPECT_EQ(r.high << 8 | r.low, (r.frame_length - 1220) & 0x7FFF);
    }
}

TEST(SensorRegisters, CountsAboveTenAreRefused) {
    struct Row {
        const char* sensor;
        uint32_t leading, trailing;
    };
    for (Row r : {Row{"hi1634q", 11, 0}, Row{"hi1634q", 0, 11}, Row{"ov02d10", 0xFFFFFFFFu, 0},
                  Row{"ov02d10", 10, 200}}) {
        SCOPED_TRACE(std::string(r.sensor) + " " + std::to_string(r.leading) + "/" + std::to_string(r.trailing));
        Sensor s(r.sensor);
        // Built with empty lists and given its counts afterwards, so the constructor does not
        // write past the arrays.
        Fixture f(0, 0);
        f.desc->leading_count = r.leading;
        f.desc->trailing_count = r.trailing;
        EXPECT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 0);
        // An empty expectation means count 0 and the other bytes still 0xA5: the refusal comes
        // before the first entry is written.
        EXPECT_TRUE(f.matches({}));
    }
    // Exactly ten on both sides is accepted.
    Sensor s("ov02d10");
    Fixture f(10, 10);
    EXPECT_EQ(s.table.FillExposureSettings(f.list.get(), f.req.get()), 1);
    // 10 leading, 8 of the sensor's own and 10 trailing.
    EXPECT_EQ(f.list->count, 28u);
}

}  // namespace
