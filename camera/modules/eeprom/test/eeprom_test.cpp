// Calibration parsers: the shared rules in-process, every library through
// dlopen in a fresh process per scenario, against the writer's memories and
// the records it computed itself.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "kst_cal/cal_common.h"
#include "lsc_convert.h"
#include "support/eeprom_harness.h"

using namespace kst_test;
using kst_cal::EEPROMLibraryApiTable;
using kst_cal::FormatFn;

namespace {

// Loads each calibration library, takes functions from its table, feeds them stored memories and
// compares records, status words, log lines and written files with expected ones. The slot, call
// and get_status helpers carry most scenarios, while the shared CRC, text and conversion code is
// called directly. Status words and page choices outlive a call, so library scenarios run inside
// in_child, and the order of calls within one child is often the very thing tested. A PathRoot is
// made before the child starts, so that both sides work on the same files. These sizes are exact
// record lengths in bytes.
const std::map<std::string, size_t> kRecordSize = {{"mnf", 400},   {"wb", 20},   {"af", 156},    {"lsc", 3568},
                                                    {"pdaf", 5168}, {"dual", 520}, {"stereo", 2053}};
// Exact memory length per library; the writer's cases check their input files against it before
// applying a size change.
const std::map<std::string, size_t> kMemorySize = {
        {"s5k4h7", 6027}, {"s5kjn1", 14791}, {"hi1634q", 4389}, {"ov02b10", 31}};

// An unknown name gives nullptr. A slot the library leaves alone still holds the 0x5A filling and
// is not null, so ask only for operations the module really provides.
FormatFn slot(const EEPROMLibraryApiTable& t, const std::string& op) {
    if (op == "mnf") return t.format_mnf;
    if (op == "wb") return t.format_wb;
    if (op == "af") return t.format_af;
    if (op == "lsc") return t.format_lsc;
    if (op == "pdaf") return t.format_pdaf;
    if (op == "dual") return t.format_dual;
    if (op == "stereo") return t.format_stereo;
    return nullptr;
}

struct Status {
    // Must have room for every word the library copies, because get_cal_status receives no length.
    int32_t w[11];
};

Status get_status(const Library& lib) {
    Status s;
    // Filled with a pattern first, so a word the library fails to write shows up as 0x5A5A5A5A and
    // not as a believable status.
    std::memset(s.w, 0x5A, sizeof(s.w));
    lib.table.get_cal_status(s.w);
    return s;
}

// Calls one operation on a buffer of exactly `size` bytes and a record
// pre-filled with 0xA5.
std::vector<uint8_t> call(const Library& lib, const std::string& op, const std::vector<uint8_t>& memory,
                          size_t size) {
    // A size above the memory's length is cut back to that length, so this helper can shorten an
    // input but not lengthen it. The copy has its own allocation, with no spare bytes of the
    // original behind it.
    std::vector<uint8_t> buffer(memory.begin(), memory.begin() + static_cast<long>(std::min(size, memory.size())));
    std::vector<uint8_t> record(kRecordSize.at(op), 0xA5);
    FormatFn f = slot(lib.table, op);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function must
    // return a record. The test on the next line therefore guards the call itself.
    EXPECT_NE(f, nullptr) << op;
    if (f) f(buffer.data(), static_cast<uint32_t>(buffer.size()), record.data());
    return record;
}

std::vector<uint8_t> memory(const std::string& name) { return read_file(data_path(name + ".bin")); }
std::vector<uint8_t> expected(const std::string& name) { return read_file(data_path("expected/" + name + ".rec")); }

// ------------------------------------------------------------ shared rules

TEST(CalCrc, CheckValuesOfBothOrders) {
    const auto* s = reinterpret_cast<const uint8_t*>("123456789");
    // The usual check values of CRC-16 with polynomial 0x8005 and start value 0, for the
    // unreflected and the reflected bit order.
    EXPECT_EQ(kst_cal::crc16_msb_first(s, 9), 0xFEE8);
    EXPECT_EQ(kst_cal::crc16_reflected(s, 9), 0xBB3D);
    platform::log_capture_start();
    // A stored CRC counts as good if it matches either order. 0x3DBB is 0xBB3D with its bytes
    // swapped and must be refused, so byte order still matters.
    EXPECT_EQ(kst_cal::check_crc16(s, 9, 0xFEE8), 1);
    EXPECT_EQ(kst_cal::check_crc16(s, 9, 0xBB3D), 1);
    EXPECT_EQ(kst_cal::check_crc16(s, 9, 0x3DBB), 0);
    auto logs = platform::log_capture_stop();
    // One line per call, for matches as well as mismatches.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].text.rfind("check_crc16:", 0), 0u) << logs[0].text;
    EXPECT_EQ(body_of(logs[0]), "REF_CRC 0xfee8 CALC CRC 0xfee8 CALC Reverse CRC 0xbb3d matches? 1\n");
    EXPECT_EQ(body_of(logs[2]), "REF_CRC 0x3dbb CALC CRC 0xfee8 CALC Reverse CRC 0xbb3d matches? 0\n");
    EXPECT_EQ(logs[0].tag, "KST_CAL");
    // No bytes leave the start value unchanged.
    EXPECT_EQ(kst_cal::crc16_msb_first(s, 0), 0);
}

TEST(CalText, OverflowEmptiesTheFieldAndSaysWhich) {
    char field[kst_cal::kTextField];
    platform::log_capture_start();
    // The field holds 40 bytes: 39 characters and the terminator just fit, and one character more
    // is the first length that fails.
    EXPECT_TRUE(KST_FILL_TEXT(field, "failed to fill lens id string", "%s", std::string(39, 'x').c_str()));
    EXPECT_EQ(std::string(field), std::string(39, 'x'));
    EXPECT_FALSE(KST_FILL_TEXT(field, "failed to fill lens id string", "%s", std::string(40, 'x').c_str()));
    auto logs = platform::log_capture_stop();
    // The field still held 39 letters from the call that succeeded. Comparing all 40 bytes with
    // zero shows that a text that is too long is neither cut short nor left mixed with the old
    // one.
    EXPECT_EQ(std::string(field, sizeof(field)), std::string(sizeof(field), '\0'));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(body_of(logs[0]), "failed to fill lens id string");
}

// ------------------------------------------------------------ entry table

struct SlotUse {
    const char* lib;
    // per slot offset 16..88 step 8: 'y' filled, 'n' null, '-' left as found
    const char* slots;
};

TEST(CalTable, VersionsAndSlotsByOffset) {
    // slots at 16 24 32 40 48 56 64 72 80 88
    const SlotUse uses[] = {{"s5k4h7", "yyny--y-yy"},
                            {"s5kjn1", "yyy----yyy"},
                            {"hi1634q", "yy------yy"},
                            {"ov02b10", "nynn--n-ny"}};
    for (const auto& u : uses) {
        SCOPED_TRACE(u.lib);
        in_child([&] {
            property_set("persist.vendor.camera.cal.debug", "2");
            Library lib;
            ASSERT_TRUE(lib.open(u.lib));
            EXPECT_EQ(lib.result, 2);
            // Reads the table as plain bytes, so the test pins the binary layout callers rely on
            // and would notice members being moved in the struct.
            const auto* b = reinterpret_cast<const uint8_t*>(&lib.table);
            uint32_t word;
            std::memcpy(&word, b + 4, 4);
            EXPECT_EQ(word, 1u);
            std::memcpy(&word, b + 8, 4);
            EXPECT_EQ(word, 0u);
            // Bytes 0 to 3 and 12 to 15 are not the library's to write, so they must keep the
            // filling they had before the call.
            for (int i : {0, 1, 2, 3, 12, 13, 14, 15}) EXPECT_EQ(b[i], 0x5A) << "byte " << i;
            // Slot s starts at byte 16 + 8 * s, so s = 9 is the pointer at 88. A null slot and an
            // untouched one are different results and are tested apart.
            for (int s = 0; s < 10; ++s) {
                uint64_t v;
                std::memcpy(&v, b + 16 + 8 * s, 8);
                char want = u.slots[s];
                if (want == 'y') {
                    EXPECT_NE(v, 0u) << "slot at " << 16 + 8 * s;
                } else if (want == 'n') {
                    EXPECT_EQ(v, 0u) << "slot at " << 16 + 8 * s;
                } else {
                    EXPECT_EQ(v, 0x5A5A5A5A5A5A5A5Aull) << "slot at " << 16 + 8 * s;
                }
            }
        });
    }
}

// ------------------------------------------------------------ writer's cases

struct Case {
    std::string lib, op, mem, sideset, record;
    // Added to the memory's length before the call: 0 passes the whole memory and -1 drops its
    // last byte.
    long size_delta;
    int32_t status[11];
};

// Reads one case per line: library, operation, memory, size change, side-file set, record name and
// status list, parted by blanks. Empty lines and lines starting with # are skipped.
std::vector<Case> load_cases() {
    std::vector<Case> cases;
    std::ifstream in(data_path("cases.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        Case c;
        std::string st;
        // The status list is read as one word, so it must not contain blanks.
        ls >> c.lib >> c.op >> c.mem >> c.size_delta >> c.sideset >> c.record >> st;
        std::istringstream ss(st);
        for (int i = 0; i < 11; ++i) {
            ss >> c.status[i];
            // Skips the single separator after each number. After the eleventh there is nothing
            // left to skip, which does no harm.
            ss.ignore(1);
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(CalCases, WriterMemoriesGiveTheWritersRecords) {
    auto cases = load_cases();
    // Without this a missing or shortened case file would give a loop with little or nothing in
    // it, and the test would pass.
    ASSERT_GT(cases.size(), 80u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        PathRoot root(c.sideset);
        in_child([&] {
            platform::log_capture_start();
            Library lib;
            ASSERT_TRUE(lib.open(c.lib));
            auto mem = memory(c.mem);
            ASSERT_EQ(mem.size(), kMemorySize.at(c.lib));
            // The change may be negative. Converted to size_t it wraps round, and the sum wraps
            // back: 14791 with -1 gives 14790.
            auto rec = call(lib, c.op, mem, mem.size() + static_cast<size_t>(c.size_delta));
            // Compares the whole record. Bytes the parser leaves alone still hold 0xA5, so the
            // expected file also fixes what must not be written.
            EXPECT_TRUE(same_bytes(expected(c.record), rec.data(), rec.size()));
            Status s = get_status(lib);
            for (int i = 0; i < 11; ++i) EXPECT_EQ(s.w[i], c.status[i]) << "status word " << i;
        });
    }
}

// ------------------------------------------------------------ failures and logs

TEST(CalSize, OneByteShortGivesStatus3AndItsLines) {
    struct Row {
        const char* lib;
        const char* op;
        // Index of the status word that belongs to the operation.
        int word;
        // True for modules that add their own length line after the shared one.
        bool length_line;
    };
    const Row rows[] = {{"s5kjn1", "pdaf", kst_cal::kPdafStatus, true}, {"hi1634q", "lsc", kst_cal::kLscStatus, true},
                        {"s5k4h7", "wb", kst_cal::kWbStatus, false}, {"ov02b10", "wb", kst_cal::kWbStatus, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.lib);
        PathRoot root;
        in_child([&] {
            Library lib;
            ASSERT_TRUE(lib.open(r.lib));
            // The ov02b10 memory used here is stored under "_worked", those of the other modules
            // under "_valid".
            auto mem = memory(std::string(r.lib) + (std::string(r.lib) == "ov02b10" ? "_worked" : "_valid"));
            // Started after the library is open, so that logs[0] is the first line of the call
            // itself.
            platform::log_capture_start();
            call(lib, r.op, mem, mem.size() - 1);
            auto logs = platform::log_capture_stop();
            // For s5kjn1 this gives "Invalid buffer size 14790. Expected 14791."
            const std::string want = "Invalid buffer size " + std::to_string(mem.size() - 1) + ". Expected " +
                                     std::to_string(mem.size()) + ".";
            ASSERT_FALSE(logs.empty());
            EXPECT_EQ(logs[0].text.rfind("is_buf_size_valid:", 0), 0u) << logs[0].text;
            EXPECT_EQ(body_of(logs[0]), want);
            EXPECT_EQ(has_line(logs, "OTP DATA LENGTH INVALID!!!"), r.length_line) << dump_logs(logs);
            // 3 is the value of kUnknownFailure, which the parsers use for a wrong size; a bad CRC
            // gives 1.
            EXPECT_EQ(get_status(lib).w[r.word], 3);
        });
    }
}

TEST(CalReport, LinesBeforeAndAfterCalls) {
    const std::string none = "NOT_AVAILABLE";
    struct Row {
        const char* lib;
        std::string before;
        std::string after;  // after a white-balance call on the valid memory
    };
    // The expected lines are compared character by character, including the uneven spacing after
    // the colons, so any change to the report's wording has to be made here too.
    const std::string head = "[FACTORY] [KST_CALIBRATION] mnfStatus: ";
    // The crosstalk word already reads OK before any call, unlike the others, so OK there does not
    // prove that the crosstalk blocks were checked.
    const Row rows[] = {
            {"s5kjn1",
             head + "NOT_AVAILABLE; wbStatus: NOT_AVAILABLE; afStatus: NOT_AVAILABLE; lsStatus: NOT_AVAILABLE; "
                    "pdafStatus: NOT_AVAILABLE; dualStatus:NOT_AVAILABLE; oisStatus:NOT_AVAILABLE; "
                    "stereoCalStatus:NOT_AVAILABLE; swremosaicCalStatus:OK;",
             head + "NOT_AVAILABLE; wbStatus: OK; afStatus: NOT_AVAILABLE; lsStatus: NOT_AVAILABLE; "
                    "pdafStatus: NOT_AVAILABLE; dualStatus:NOT_AVAILABLE; oisStatus:NOT_AVAILABLE; "
                    "stereoCalStatus:NOT_AVAILABLE; swremosaicCalStatus:OK;"},
            {"s5k4h7",
             head + "NOT_AVAILABLE; wbStatus: NOT_AVAILABLE; afStatus: NOT_AVAILABLE; lsStatus: NOT_AVAILABLE; "
                    "pdafStatus: NOT_AVAILABLE; dualStatus:NOT_AVAILABLE; oisStatus:NOT_AVAILABLE; "
                    "stereoCalStatus:NOT_AVAILABLE",
             head + "NOT_AVAILABLE; wbStatus: OK; afStatus: NOT_AVAILABLE; lsStatus: NOT_AVAILABLE; "
                    "pdafStatus: NOT_AVAILABLE; dualStatus:NOT_AVAILABLE; oisStatus:NOT_AVAILABLE; "
                    "stereoCalStatus:NOT_AVAILABLE"},
            {"ov02b10",
             head + "NOT_AVAILABLE; wbStatus: NOT_AVAILABLE; afStatus: NOT_AVAILABLE; lsStatus: NOT_AVAILABLE; "
                    "pdafStatus: NOT_AVAILABLE; dualStatus:NOT_AVAILABLE; oisStatus:NOT_AVAILABLE; "
                    "stereoCalStatus:NOT_AVAILABLE",
             head + "NOT_AVAILABLE; wbStatus: OK; afStatus: NOT_AVAILABLE; lsStatus: NOT_AVAILABLE; "
                    "pdafStatus: NOT_AVAILABLE; dualStatus:NOT_AVAILABLE; oisStatus:NOT_AVAILABLE; "
                    "stereoCalStatus:NOT_AVAILABLE"},
            {"hi1634q", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.lib);
        PathRoot root;
        in_child([&] {
            Library lib;
            ASSERT_TRUE(lib.open(r.lib));
            // Captures the status query alone, which keeps the lines of the white-balance call
            // between the two reports out of both.
            auto report = [&] {
                platform::log_capture_start();
                get_status(lib);
                auto logs = platform::log_capture_stop();
                return logs;
            };
            auto before = report();
            auto mem = memory(std::string(r.lib) + (std::string(r.lib) == "ov02b10" ? "_worked" : "_valid"));
            call(lib, "wb", mem, mem.size());
            auto after = report();
            // An empty expectation marks a module that logs no report at all. The return leaves
            // the child's lambda, not the loop over the rows.
            if (r.before.empty()) {
                EXPECT_TRUE(before.empty());
                EXPECT_TRUE(after.empty());
                return;
            }
            ASSERT_EQ(before.size(), 1u);
            EXPECT_EQ(before[0].priority, ANDROID_LOG_INFO);
            EXPECT_EQ(body_of(before[0]), r.before);
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(body_of(after[0]), r.after);
        });
    }
}

TEST(CalS5kjn1, CrosstalkFailureKeepsWhiteBalanceAndSaysWhich) {
    struct Row {
        const char* mem;
        const char* line;
    };
    const Row rows[] = {{"s5kjn1_badcrc_xtc", "Failed to check CRC16 for xtc calibration data"},
                        {"s5kjn1_badcrc_sxtc", "Failed to check CRC16 for sensor xtc calibration data"},
                        {"s5kjn1_badcrc_pdxtc", "Failed to check CRC16 for pd xtc calibration data"},
                        {"s5kjn1_badcrc_swggc", "Failed to check CRC16 for swggc calibration data"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mem);
        PathRoot root;
        in_child([&] {
            Library lib;
            ASSERT_TRUE(lib.open("s5kjn1"));
            auto mem = memory(r.mem);
            platform::log_capture_start();
            auto rec = call(lib, "wb", mem, mem.size());
            auto logs = platform::log_capture_stop();
            // Exactly one line, so the check of a damaged block must not be run or reported twice.
            EXPECT_EQ(count_lines(logs, r.line), 1) << dump_logs(logs);
            // The first byte of the record is the low byte of its valid word: white balance is
            // delivered although a crosstalk block is damaged.
            EXPECT_EQ(rec[0], 1);
            Status s = get_status(lib);
            EXPECT_EQ(s.w[kst_cal::kWbStatus], 0);
            // 1 is the CRC failure. It is kept in its own word, which is why the white-balance
            // word above can stay 0.
            EXPECT_EQ(s.w[kst_cal::kXtalkStatus], 1);
        });
    }
}

TEST(CalS5kjn1, SerialFileAndTexts) {
    PathRoot root;
    in_child([&] {
        Library lib;
        ASSERT_TRUE(lib.open("s5kjn1"));
        // A memory with a bad identity CRC is chosen on purpose: with a good one the test could
        // not tell whether the serial file is written before or after the check.
        auto mem = memory("s5kjn1_badcrc_mnf");
        platform::log_capture_start();
        call(lib, "mnf", mem, mem.size());
        auto logs = platform::log_capture_stop();
        // Written before the identity CRC is checked.
        auto serial = read_file(root.file("/data/vendor/camera/serial_number_main.bin"));
        // Bytes 21 to 36; the end iterator at 37 is not included.
        EXPECT_EQ(serial, std::vector<uint8_t>(mem.begin() + 21, mem.begin() + 37));
        struct stat st {};
        ASSERT_EQ(stat(root.file("/data/vendor/camera/serial_number_main.bin").c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_TRUE(has_line(logs, " start writing file")) << dump_logs(logs);
        EXPECT_TRUE(has_line(logs, " Writing to /data/vendor/camera/serial_number_main.bin"));
        EXPECT_TRUE(has_line(logs, " end writing file"));
        EXPECT_TRUE(has_line(logs, "Invalid CRC"));

        mem = memory("s5kjn1_unknown_ids");
        platform::log_capture_start();
        call(lib, "mnf", mem, mem.size());
        logs = platform::log_capture_stop();
        // The id is printed in hex without a prefix, so this 11 stands for 0x11, which is 17. The
        // lens id on the next line does carry its 0x.
        EXPECT_TRUE(has_line(logs, "unknown actuator_id: 11")) << dump_logs(logs);
        EXPECT_TRUE(has_line(logs, "unknown lens_id: 0x05"));
        EXPECT_TRUE(has_line(logs, "unknown manufacturer_id"));
        mem = memory("s5kjn1_valid");
        platform::log_capture_start();
        call(lib, "mnf", mem, mem.size());
        logs = platform::log_capture_stop();
        // Sixteen bytes from 0xa0 to 0xaf, two digits each, in the order in which they are stored.
        EXPECT_TRUE(has_line(logs, "serialNumber=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")) << dump_logs(logs);
    });
}

TEST(CalS5kjn1, LensShadingLogsOncePerMeshPosition) {
    PathRoot root;
    in_child([&] {
        Library lib;
        ASSERT_TRUE(lib.open("s5kjn1"));
        auto mem = memory("s5kjn1_valid");
        platform::log_capture_start();
        call(lib, "lsc", mem, mem.size());
        auto logs = platform::log_capture_stop();
        // 221 mesh points, which is 442 bytes per table at two bytes a point. The line is logged
        // once per point and not once for each of the four tables.
        EXPECT_EQ(count_lines(logs, "LSC data, MIRROR ON,  FLIP ON !!!"), 221);
    });
}

// ------------------------------------------------------------ page and group state

TEST(CalS5k4h7, AllPagesInvalidIsSticky) {
    PathRoot root;
    in_child([&] {
        Library lib;
        ASSERT_TRUE(lib.open("s5k4h7"));
        auto bad = memory("s5k4h7_all_bad");
        auto good = memory("s5k4h7_valid");
        // The good memory comes last: once no page was found, the same process does not search
        // again, so even a valid memory is refused with the same line and status.
        for (const auto& mem : {bad, bad, good}) {
            platform::log_capture_start();
            auto rec = call(lib, "wb", mem, mem.size());
            auto logs = platform::log_capture_stop();
            EXPECT_EQ(count_lines(logs, "All otp pages are invalid"), 1) << dump_logs(logs);
            EXPECT_EQ(get_status(lib).w[kst_cal::kWbStatus], 1);
            EXPECT_EQ(rec[0], 0);
        }
        // Lens shading keeps its own choice, so it has to be driven into the failed state by a bad
        // memory of its own before the good one is tried.
        for (const auto& mem : {bad, good}) {
            platform::log_capture_start();
            call(lib, "lsc", mem, mem.size());
            auto logs = platform::log_capture_stop();
            EXPECT_EQ(count_lines(logs, "All otp lsc pages are invalid"), 1) << dump_logs(logs);
            EXPECT_EQ(get_status(lib).w[kst_cal::kLscStatus], 1);
        }
    });
}

TEST(CalS5k4h7, LensShadingGroupLeavesThePageIndexAlone) {
    // White balance finds no page (index 3); lens shading then chooses its
    // group with its own index, and white balance stays without a page.
    PathRoot root;
    in_child([&] {
        Library lib;
        ASSERT_TRUE(lib.open("s5k4h7"));
        auto bad = memory("s5k4h7_all_bad");
        auto good = memory("s5k4h7_valid");
        call(lib, "wb", bad, bad.size());
        auto lsc = call(lib, "lsc", good, good.size());
        // Lens shading gives a complete record although white balance has already given up in this
        // process.
        EXPECT_TRUE(same_bytes(expected("s5k4h7_valid_lsc_full"), lsc.data(), lsc.size()));
        platform::log_capture_start();
        auto wb = call(lib, "wb", good, good.size());
        auto logs = platform::log_capture_stop();
        EXPECT_TRUE(has_line(logs, "All otp pages are invalid")) << dump_logs(logs);
        EXPECT_EQ(wb[0], 0);
        Status s = get_status(lib);
        // White balance still fails after lens shading has succeeded, so the two choices must not
        // share one variable.
        EXPECT_EQ(s.w[kst_cal::kWbStatus], 1);
        EXPECT_EQ(s.w[kst_cal::kLscStatus], 0);
    });
}

TEST(CalS5k4h7, IdentityAndWhiteBalanceChooseTheirOwnPages) {
    PathRoot root;
    in_child([&] {
        Library lib;
        ASSERT_TRUE(lib.open("s5k4h7"));
        // With page 0 unwritten, both operations have to move on to page 1, each by its own
        // search.
        auto mem = memory("s5k4h7_page0_unwritten");
        auto mnf = call(lib, "mnf", mem, mem.size());
        EXPECT_TRUE(same_bytes(expected("s5k4h7_page0_unwritten_mnf_full"), mnf.data(), mnf.size()));
        auto wb = call(lib, "wb", mem, mem.size());
        EXPECT_TRUE(same_bytes(expected("s5k4h7_page0_unwritten_wb_full"), wb.data(), wb.size()));
        // The wide serial file holds page 1's serial bytes.
        auto serial = read_file(root.file("/data/vendor/camera/serial_number_wide.bin"));
        // Page 1 starts at byte 238 and its serial takes bytes 22 to 29 of the page, so the file
        // must hold the eight bytes 260 to 267 of the memory.
        EXPECT_EQ(serial, std::vector<uint8_t>(mem.begin() + 238 + 22, mem.begin() + 238 + 30));
        Status s = get_status(lib);
        EXPECT_EQ(s.w[kst_cal::kMnfStatus], 0);
        EXPECT_EQ(s.w[kst_cal::kWbStatus], 0);
    });
}

TEST(CalS5k4h7, DualRecordsAfterBothParsersWroteTheirSerials) {
    // The phone's serials are written by the two parsers into the same root;
    // the factory data is taken only once both are there and match.
    for (bool write_serials : {true, false}) {
        SCOPED_TRACE(write_serials);
        PathRoot root("dualcal_only");
        in_child([&] {
            Library main_lib, wide_lib;
            // Both libraries are open in the same child and work on the same root, because the
            // serial files are how the two parsers pass on their identities.
            ASSERT_TRUE(main_lib.open("s5kjn1"));
            ASSERT_TRUE(wide_lib.open("s5k4h7"));
            if (write_serials) {
                auto m = memory("s5kjn1_valid");
                call(main_lib, "mnf", m, m.size());
                auto w = memory("s5k4h7_valid");
                call(wide_lib, "mnf", w, w.size());
            }
            // These two operations work from files and the serials, so they are called with no
            // memory and size 0.
            std::vector<uint8_t> none;
            platform::log_capture_start();
            auto aec = call(wide_lib, "dual", none, 0);
            auto stereo = call(wide_lib, "stereo", none, 0);
            auto logs = platform::log_capture_stop();
            if (write_serials) {
                EXPECT_TRUE(same_bytes(expected("s5k4h7_dual_after_serials"), aec.data(), aec.size()));
                EXPECT_TRUE(same_bytes(expected("s5k4h7_stereo_after_serials"), stereo.data(), stereo.size()));
                EXPECT_TRUE(has_line(logs, "Loading factory AEC calibration data...")) << dump_logs(logs);
                EXPECT_TRUE(has_line(logs, "using tovanik dual calibration data !!!"));
                // Twice, once for the dual call and once for the stereo call: each of them
                // compares the serials anew.
                EXPECT_EQ(count_lines(logs, "module_id_flag is 1 "), 2);
            } else {
                EXPECT_TRUE(same_bytes(expected("s5k4h7_dual_dualcal_only"), aec.data(), aec.size()));
                EXPECT_TRUE(same_bytes(expected("s5k4h7_stereo_dualcal_only"), stereo.data(), stereo.size()));
                EXPECT_TRUE(has_line(logs, "Loading golden AEC calibration data...")) << dump_logs(logs);
                EXPECT_TRUE(has_line(logs, "using golden calibration data !!!"));
                EXPECT_EQ(count_lines(logs, "module_id_flag is 0 "), 2);
            }
            Status s = get_status(wide_lib);
            // Both rounds end with status 0, so falling back to the golden data counts as a
            // success and only the log tells which data was used.
            EXPECT_EQ(s.w[kst_cal::kDualStatus], 0);
            EXPECT_EQ(s.w[kst_cal::kStereoStatus], 0);
        });
    }
}

TEST(CalS5k4h7, NoSideFilesAtAll) {
    PathRoot root("none");
    in_child([&] {
        Library lib;
        ASSERT_TRUE(lib.open("s5k4h7"));
        std::vector<uint8_t> none;
        platform::log_capture_start();
        // The order matters for the log check below: both calls fall into one capture, and their
        // messages differ by just the word AEC.
        call(lib, "dual", none, 0);
        call(lib, "stereo", none, 0);
        auto logs = platform::log_capture_stop();
        EXPECT_TRUE(has_line(logs, "CANNOT load AEC calibration data!!!")) << dump_logs(logs);
        EXPECT_TRUE(has_line(logs, "CANNOT load calibration data!!!"));
        EXPECT_TRUE(has_line(logs, "Failed, truncate or other error when reading a file, "
                                   "/vendor/etc/camera/aec_golden_wide.bin readSize = 0."));
        platform::log_capture_start();
        get_status(lib);
        logs = platform::log_capture_stop();
        ASSERT_EQ(logs.size(), 1u);
        // The two operations report the same lack of files differently: dual stays NOT_AVAILABLE
        // while stereo becomes UNKNOWN_FAILURE. A caller cannot treat the two words alike.
        EXPECT_NE(body_of(logs[0]).find("dualStatus:NOT_AVAILABLE; oisStatus:NOT_AVAILABLE; "
                                        "stereoCalStatus:UNKNOWN_FAILURE"),
                  std::string::npos)
                << logs[0].text;
    });
}

TEST(CalOv02b10, ChecksumRetestedUntilOnePasses) {
    PathRoot root;
    in_child([&] {
        Library lib;
        ASSERT_TRUE(lib.open("ov02b10"));
        auto bad = memory("ov02b10_badsum");
        platform::log_capture_start();
        call(lib, "wb", bad, bad.size());
        auto logs = platform::log_capture_stop();
        // The stored checksum and the computed one differ by one, the smallest possible error, and
        // that must be enough to refuse the group.
        EXPECT_TRUE(has_line(logs, "REF_CRC 0xf7, CALC CRC 0xf8, matches? 0\n")) << dump_logs(logs);
        EXPECT_TRUE(has_line(logs, "Invalid CRC"));
        EXPECT_TRUE(has_line(logs, "All otp pages are invalid"));
        EXPECT_EQ(get_status(lib).w[kst_cal::kWbStatus], 1);
        // Unlike the s5k4h7 page search, a failure here does not stick: the next memory is tested
        // afresh and accepted.
        auto good = memory("ov02b10_worked");
        auto rec = call(lib, "wb", good, good.size());
        EXPECT_TRUE(same_bytes(expected("ov02b10_worked_wb_full"), rec.data(), rec.size()));
        EXPECT_EQ(get_status(lib).w[kst_cal::kWbStatus], 0);
        // Once chosen, group 1 stays chosen: a bad checksum is no longer tested.
        rec = call(lib, "wb", bad, bad.size());
        EXPECT_EQ(rec[0], 1);
        EXPECT_EQ(get_status(lib).w[kst_cal::kWbStatus], 0);
    });
}

TEST(CalState, LaterCallsFollowTheChosenPageOrGroup) {
    // Two white-balance calls in one process on different memories. The
    // s5k4h7 page chosen by the first is tested again against the second; a
    // failed ov02b10 checksum leaves the group open for the next memory.
    struct Row {
        const char* lib;
        const char* first;
        const char* second;
        // An empty name selects the comparison in which just the first four bytes change.
        const char* record;  // expected record of the second call; "" for valid word cleared only
        int status;
        const char* line;  // logged by the second call
    };
    const Row rows[] = {
            {"s5k4h7", "s5k4h7_valid", "s5k4h7_page0_badcrc", "", 1, "Invalid CRC"},
            {"ov02b10", "ov02b10_badsum", "ov02b10_group2", "ov02b10_group2_wb_full", 0,
             "REF_CRC 0xd5, CALC CRC 0xd5, matches? 1\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.first) + " then " + r.second);
        PathRoot root;
        in_child([&] {
            Library lib;
            ASSERT_TRUE(lib.open(r.lib));
            auto first = memory(r.first);
            call(lib, "wb", first, first.size());
            auto second = memory(r.second);
            platform::log_capture_start();
            auto rec = call(lib, "wb", second, second.size());
            auto logs = platform::log_capture_stop();
            // Looks at the first character, so it asks whether the name is empty, not whether the
            // pointer is null.
            if (*r.record) {
                EXPECT_TRUE(same_bytes(expected(r.record), rec.data(), rec.size()));
            } else {
                // On this failure the s5k4h7 parser zeroes only the four-byte valid word, so the
                // other 16 bytes must keep the caller's 0xA5. The s5kjn1 parser, in contrast,
                // clears its whole record at the start.
                std::vector<uint8_t> want(20, 0xA5);
                std::fill(want.begin(), want.begin() + 4, 0);
                EXPECT_TRUE(same_bytes(want, rec.data(), rec.size()));
            }
            EXPECT_EQ(get_status(lib).w[kst_cal::kWbStatus], r.status);
            EXPECT_TRUE(has_line(logs, r.line)) << dump_logs(logs);
        });
    }
}

TEST(CalThreads, CallsFromSeveralThreadsGiveWholeRecords) {
    PathRoot root;
    in_child([&] {
        platform::log_capture_start();
        Library lib;
        ASSERT_TRUE(lib.open("s5kjn1"));
        const auto mem = memory("s5kjn1_valid");
        const char* ops[] = {"wb", "af", "lsc", "pdaf"};
        std::vector<std::vector<uint8_t>> want;
        for (const char* op : ops) want.push_back(expected(std::string("s5kjn1_valid_") + op + "_full"));
        // The threads only count, and the results are judged after all of them have been joined.
        std::atomic<int> mismatches{0}, bad_status{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < 25; ++n) {
                    // Shifts the operations between threads: at n = 0 the four threads start with
                    // wb, af, lsc and pdaf, at n = 1 with af, lsc, pdaf and wb. Each thread thus
                    // goes through all four while the others tend to be busy with different ones.
                    const int k = (t + n) % 4;
                    // Each call has its own buffer and record, so whatever the threads share lies
                    // inside the library.
                    std::vector<uint8_t> buffer(mem);
                    std::vector<uint8_t> rec(want[k].size(), 0xA5);
                    slot(lib.table, ops[k])(buffer.data(), static_cast<uint32_t>(buffer.size()), rec.data());
                    if (rec != want[k]) ++mismatches;
                    int32_t st[11];
                    lib.table.get_cal_status(st);
                    // White balance and autofocus may read zero or below, as a query can come
                    // before their first call has finished. The crosstalk word starts as OK and
                    // the memory is valid, so it must be 0 at every moment.
                    if (st[kst_cal::kWbStatus] > 0 || st[kst_cal::kAfStatus] > 0 || st[kst_cal::kXtalkStatus] != 0)
                        ++bad_status;
                }
            });
        }
        for (auto& th : threads) th.join();
        platform::log_capture_stop();
        EXPECT_EQ(mismatches.load(), 0);
        EXPECT_EQ(bad_status.load(), 0);
    });
}

// ------------------------------------------------------------ dumps

TEST(CalDump, DumpEqualsTheRawBuffer) {
    struct Row {
        const char* lib;
        const char* op;
        const char* mem;
        const char* file;
        // False where the test makes no demand on the file's permissions.
        bool mode_set;
        // Two modules log this line with a leading blank and two without, so the exact text is
        // part of the row.
        const char* start;
    };
    const Row rows[] = {
            {"s5kjn1", "mnf", "s5kjn1_valid", "kst_gt24p128e_s5kjn1_cali_dump.bin", true, " start writing file"},
            {"hi1634q", "mnf", "hi1634q_valid", "kst_gt24p64b_hi1634q_cali_dump.bin", true, " start writing file"},
            {"s5k4h7", "mnf", "s5k4h7_valid", "kst_s5k4h7_otp_cali_dump.bin", false, "start writing file"},
            {"ov02b10", "wb", "ov02b10_worked", "kst_ov02b10_otp_cali_dump.bin", false, "start writing file"},
    };
    for (const auto& r : rows) {
        // "2" must give a dump and "0" must give none.
        for (const char* value : {"2", "0"}) {
            SCOPED_TRACE(std::string(r.lib) + " debug=" + value);
            PathRoot root;
            const std::string path = root.file(std::string("/data/vendor/camera/") + r.file);
            in_child([&] {
                // Under this mask a newly created file would lose the read bits for group and
                // others. Finding 0644 below therefore shows that the mode was set explicitly.
                umask(0077);
                property_set("persist.vendor.camera.cal.debug", value);
                Library lib;
                ASSERT_TRUE(lib.open(r.lib));
                auto mem = memory(r.mem);
                platform::log_capture_start();
                call(lib, r.op, mem, mem.size());
                auto logs = platform::log_capture_stop();
                if (std::string(value) == "0") {
                    EXPECT_NE(access(path.c_str(), F_OK), 0);
                    return;
                }
                // The dump must be the complete memory, byte for byte, not a parsed or shortened
                // form.
                EXPECT_EQ(read_file(path), mem);
                struct stat st {};
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                if (r.mode_set) {
                    EXPECT_EQ(st.st_mode & 07777, 0644u);
                }
                EXPECT_TRUE(has_line(logs, r.start)) << dump_logs(logs);
                EXPECT_TRUE(has_line(logs, std::string(" Writing to /data/vendor/camera/") + r.file));
            });
        }
    }
}

TEST(CalDump, DumpBeforeOrAfterTheIdentityCheck) {
    // On a memory whose check fails, the dump is written only where it comes
    // before the check: before the identity CRC (s5kjn1) and before the group
    // checksum (ov02b10), but after the identity CRC (hi1634q) and after the
    // page choice (s5k4h7).
    struct Row {
        const char* lib;
        const char* op;
        const char* mem;
        const char* file;
        bool dumped;
    };
    const Row rows[] = {
            {"s5kjn1", "mnf", "s5kjn1_badcrc_mnf", "kst_gt24p128e_s5kjn1_cali_dump.bin", true},
            {"hi1634q", "mnf", "hi1634q_badcrc_mnf", "kst_gt24p64b_hi1634q_cali_dump.bin", false},
            {"s5k4h7", "mnf", "s5k4h7_all_bad", "kst_s5k4h7_otp_cali_dump.bin", false},
            {"ov02b10", "wb", "ov02b10_badsum", "kst_ov02b10_otp_cali_dump.bin", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mem);
        PathRoot root;
        const std::string path = root.file(std::string("/data/vendor/camera/") + r.file);
        in_child([&] {
            property_set("persist.vendor.camera.cal.debug", "1");
            Library lib;
            ASSERT_TRUE(lib.open(r.lib));
            auto mem = memory(r.mem);
            call(lib, r.op, mem, mem.size());
            // Makes sure the memory really failed its check; otherwise a dump that is present or
            // absent would say nothing about the order of the steps.
            EXPECT_NE(get_status(lib).w[std::string(r.op) == "wb" ? kst_cal::kWbStatus : kst_cal::kMnfStatus], 0);
            if (r.dumped) {
                EXPECT_EQ(read_file(path), mem);
            } else {
                // No file may be left behind, not even an empty one.
                EXPECT_NE(access(path.c_str(), F_OK), 0);
            }
        });
    }
}

TEST(CalDump, PlantedLinkIsNotFollowed) {
    PathRoot root;
    const std::string target = root.dir() + "/elsewhere.bin";
    { std::ofstream(target) << "keep"; }
    // The link takes the very name the dump would use, so opening that name in the ordinary way
    // would write into the target.
    ASSERT_EQ(symlink(target.c_str(), root.file("/data/vendor/camera/kst_ov02b10_otp_cali_dump.bin").c_str()), 0);
    in_child([&] {
        property_set("persist.vendor.camera.cal.debug", "1");
        Library lib;
        ASSERT_TRUE(lib.open("ov02b10"));
        auto mem = memory("ov02b10_worked");
        platform::log_capture_start();
        auto rec = call(lib, "wb", mem, mem.size());
        auto logs = platform::log_capture_stop();
        EXPECT_TRUE(has_line(logs, "Cannot open file name: /data/vendor/camera/kst_ov02b10_otp_cali_dump.bin"))
                << dump_logs(logs);
        EXPECT_EQ(rec[0], 1);  // the dump is a side matter; the record is still made
    });
    // Read after the child has ended, so a late write to the target would be seen too.
    auto kept = read_file(target);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

TEST(CalDump, FileThatCannotBeMadeStillEndsItsLines) {
    // The camera folder is missing, so no file can be made: every write still
    // logs its first line, the error and its last line, in that order.
    struct Row {
        const char* lib;
        const char* op;
        const char* mem;
        const char* start;
        // In the order in which the parser writes them: the dump first, then the serial file where
        // there is one.
        std::vector<std::string> files;
    };
    const Row rows[] = {
            {"s5kjn1", "mnf", "s5kjn1_valid", " start writing file",
             {"kst_gt24p128e_s5kjn1_cali_dump.bin", "serial_number_main.bin"}},
            {"hi1634q", "mnf", "hi1634q_valid", " start writing file", {"kst_gt24p64b_hi1634q_cali_dump.bin"}},
            {"s5k4h7", "mnf", "s5k4h7_valid", "start writing file",
             {"kst_s5k4h7_otp_cali_dump.bin", "serial_number_wide.bin"}},
            {"ov02b10", "wb", "ov02b10_worked", "start writing file", {"kst_ov02b10_otp_cali_dump.bin"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.lib);
        PathRoot root;
        // rmdir works only on an empty folder, so the assertion also shows that nothing had been
        // written there before.
        ASSERT_EQ(rmdir(root.file("/data/vendor/camera").c_str()), 0);
        in_child([&] {
            property_set("persist.vendor.camera.cal.debug", "1");
            Library lib;
            ASSERT_TRUE(lib.open(r.lib));
            auto mem = memory(r.mem);
            platform::log_capture_start();
            call(lib, r.op, mem, mem.size());
            auto logs = platform::log_capture_stop();
            std::vector<std::string> want, got;
            for (const auto& file : r.files) {
                // Three lines per file, so s5kjn1 with its two files must give six.
                want.push_back(r.start);
                want.push_back("Cannot open file name: /data/vendor/camera/" + file);
                want.push_back(" end writing file");
            }
            for (const auto& l : logs) {
                const std::string body = body_of(l);
                // Also collects " Writing to " lines, though none is expected: if a write went
                // ahead after a failed open, the extra line would make the comparison fail.
                if (body == r.start || body.rfind("Cannot open file name: ", 0) == 0 || body == " end writing file" ||
                    body.rfind(" Writing to ", 0) == 0)
                    got.push_back(body);
            }
            EXPECT_EQ(got, want) << dump_logs(logs);
        });
    }
}

// ------------------------------------------------------------ hi1634q conversion

TEST(CalLscConvert, VectorEqualsPerValueRule) {
    std::mt19937 rng(35);
    // Lengths just below, at and just above 8 and 16 try full groups as well as leftover values; 0
    // tries the empty input, and 221 is the length of one mesh table.
    for (size_t count : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 221, 1000}) {
        std::vector<uint8_t> src(2 * count);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        // Forces the largest word into every non-empty input: it must become 65535, and a
        // conversion that took words as signed would give -1.
        if (count) src[0] = 0xFF, src[1] = 0xFF;
        // One more place than needed, filled with NaN, which no 16-bit word can turn into.
        std::vector<float> want(count + 1, NAN), got(count + 1, NAN);
        kst_cal::lsc_words_to_float_scalar(src.data(), want.data(), count);
        kst_cal::lsc_words_to_float(src.data(), got.data(), count);
        for (size_t i = 0; i < count; ++i) {
            // The high byte comes first: bytes 0x01 and 0x02 give 258. A float holds every 16-bit
            // value exactly, so plain equality is right here.
            ASSERT_EQ(want[i], static_cast<float>(src[2 * i] * 256 + src[2 * i + 1])) << i;
            // Compares the bits, so the two versions must agree exactly and not just within a
            // tolerance.
            ASSERT_EQ(std::memcmp(&want[i], &got[i], 4), 0) << "count " << count << " index " << i;
        }
        // The spare place must still be NaN, which shows that the last group did not write beyond
        // the requested count.
        EXPECT_TRUE(std::isnan(got[count])) << "wrote past " << count;
    }
}

}  // namespace
