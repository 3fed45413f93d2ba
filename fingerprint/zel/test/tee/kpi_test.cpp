// KPI measurements and their report rows.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/fake_clock.h"
#include "platform/property_store.h"
#include "tee_fixture.h"
#include "zel_tee_kpi.h"

namespace {

using namespace zel_sim;

// Most defaults equal the byte offset of their field in the record (capture 44, progress 56, tmpl
// 76). A client that reads the wrong offset therefore prints a number that names the place it
// read.
struct RecordSpec {
    int16_t fq = 0, fallback = 2;
    std::vector<int16_t> fsd, sub;
    int16_t capture = 44, enrol_identify = 46, identify_at_enrol = 48, total = 50;
    char usecase = 'E', selected = 'S';
    int32_t progress = 56, decision = 60, coverage = 64, quality = 68, templates = 72, tmpl = 76;
    // These give the timing columns of a default row: searches 150 - 100 = 50 and 300 - 200 = 100,
    // and one capture 200 - 150 = 50. A zero ends the list.
    uint32_t t0 = 100, s[3] = {150, 300, 0}, c[3] = {200, 0, 0};
};

Bytes record(const RecordSpec& r) {
    // The record has a fixed size of 116 bytes. Bytes that no field covers, such as 54 and 55 or
    // 80 to 87, stay zero.
    Bytes b(116, 0);
    auto p16 = [&](size_t off, int16_t v) { memcpy(b.data() + off, &v, 2); };
    auto p32 = [&](size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); };
    p16(0, r.fq);
    p16(2, r.fallback);
    for (int i = 0; i < 10; ++i) {
        // Both lists have ten 16-bit slots, at offsets 4 and 24. Slots without a value hold -1,
        // which the report leaves out of the list and the sum.
        p16(4 + 2 * size_t(i), i < int(r.fsd.size()) ? r.fsd[size_t(i)] : int16_t(-1));
        p16(24 + 2 * size_t(i), i < int(r.sub.size()) ? r.sub[size_t(i)] : int16_t(-1));
    }
    p16(44, r.capture);
    p16(46, r.enrol_identify);
    p16(48, r.identify_at_enrol);
    p16(50, r.total);
    b[52] = uint8_t(r.usecase);
    b[53] = uint8_t(r.selected);
    p32(56, uint32_t(r.progress));
    p32(60, uint32_t(r.decision));
    p32(64, uint32_t(r.coverage));
    p32(68, uint32_t(r.quality));
    p32(72, uint32_t(r.templates));
    p32(76, uint32_t(r.tmpl));
    p32(88, r.t0);
    for (int i = 0; i < 3; ++i) {
        p32(92 + 4 * size_t(i), r.s[i]);
        p32(104 + 4 * size_t(i), r.c[i]);
    }
    return b;
}

Bytes blob(const std::vector<Bytes>& records, size_t cut = 0) {
    // The two leading bytes are the hardware id with the low byte first, printed as 0x0721 in each
    // row. The records follow without padding, and cut takes bytes off the end to break the last
    // one.
    Bytes b = {0x21, 0x07};
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    b.resize(b.size() - cut);
    return b;
}

// Reports are compared as whole strings, so this has to match the client's header to the byte,
// including the order of columns, which is not the order of fields in the record.
const char kHeader[] =
        "hwid\tplatform\thardware\tbuildtype\tusecase\tselected\tcoverage\tquality\tdecision\ttemplates\ttemplate\timgid\t"
        "cac-fsd\tcac-sub\tfallback\tfsd_total\tcac_total\tcapture\tenrol_identify\tidentify_at_enrol\ttotal\tfq\t"
        "fasttap_search\tfasttap_capture\tprogress\tseq_num\tcpu_id\tcpu_freq\n";

class Kpi : public TeeFixture {
protected:
    void SetUp() override {
        TeeFixture::SetUp();
        platform::property_store_clear();
        property_set("vendor.zel.kpi.enable", "1");
        property_set("ro.boot.serialno", "SER1");
        property_set("ro.board.platform", "plat");
        property_set("ro.boot.hardware", "hw1");
        property_set("ro.build.type", "user");
        ASSERT_EQ(system(("mkdir -p " + m_root + "/data/zel/diag_logs").c_str()), 0);
        // The process runs on processor 12 at 1804800 kHz.
        const std::string proc = m_root + "/proc/" + std::to_string(getpid());
        ASSERT_EQ(system(("mkdir -p " + proc + " " + m_root + "/sys/devices/system/cpu/cpu12/cpufreq").c_str()), 0);
        std::ostringstream stat;
        // The process name contains a space on purpose: a reader that splits the line at blanks
        // without skipping the parentheses would be one field off.
        stat << getpid() << " (fp service) S";
        // Field 39 is the processor in the stat format. The other fields hold their own number, so
        // reading field 38 would show 38 in the cpu_id column.
        for (int field = 4; field <= 52; ++field) stat << ' ' << (field == 39 ? 12 : field);
        stat << '\n';
        std::ofstream(proc + "/stat") << stat.str();
        std::ofstream(m_root + "/sys/devices/system/cpu/cpu12/cpufreq/scaling_cur_freq") << "1804800\n";
        ASSERT_NE(open_tee(), nullptr);
        // The name joins the serial number, the fake clock's time, the platform and the build tag
        // of the simulated application. A change to any of them makes report() look at the wrong
        // file.
        m_report = m_root + "/data/zel/diag_logs/duva_DEBUG_SER1_20260101000000_plat_#sim-tag-01#.csv";
    }
    void TearDown() override {
        property_set("vendor.zel.kpi.enable", "0");
        zel_tee_kpi_start(m_tee);  // clears the report path for the next test
        platform::property_store_clear();
        TeeFixture::TearDown();
    }
    std::string report() const {
        const Bytes b = read_file(m_report);
        return std::string(b.begin(), b.end());
    }
    platform::FakeClock m_clock;
    std::string m_report;
};

// Only the lists, their sums, the sequence number and the timings vary. The rest is fixed to the
// RecordSpec defaults, so a test that changes another field cannot use this helper as it stands.
std::string row(const char* fsd, int fsd_total, const char* sub, int sub_total, int seq, const char* search = "50;100",
                const char* capture = "50") {
    std::ostringstream o;
    o << "0x0721\tplat\thw1\tuser\tE\tS\t64\t68\t60\t72\t76\timg.id\t" << fsd << '\t' << sub << "\t2\t" << fsd_total
      << '\t' << sub_total << "\t44\t46\t48\t50\t0\t" << search << '\t' << capture << "\t56\t" << seq
      << "\t12\t1804800\n";
    return o.str();
}

TEST_F(Kpi, EnrolmentWritesOneRowPerRecord) {
    RecordSpec a;
    a.fsd = {3, 4};
    a.sub = {};
    RecordSpec b;
    b.fsd = {};
    b.sub = {10, 20, 30};
    RecordSpec c;
    // All ten slots are in use, so there is no -1 to end the list and the client has to stop at
    // the slot count.
    c.fsd = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Only -1 marks an empty slot. Another negative value is a real entry, printed and summed as
    // -2.
    c.sub = {-2};
    // With the first search and capture time at zero both timing columns become a dash, although
    // s[1] still holds 300.
    c.s[0] = 0;
    c.c[0] = 0;
    m_ta->kpi_blobs.push_back(blob({record(a), record(b), record(c)}));
    ASSERT_EQ(zel_tee_kpi_start(m_tee), 0);
    EXPECT_EQ(m_ta->kpi_starts, 1);
    ASSERT_EQ(zel_tee_kpi_stop(m_tee), 0);
    EXPECT_EQ(report(), std::string(kHeader) + row("3;4", 7, "-", 0, 0) + row("-", 0, "10;20;30", 60, 0) +
                                row("1;1;1;1;1;1;1;1;1;1", 10, "-2", -2, 0, "-", "-"));
    struct stat st;
    ASSERT_EQ(stat(m_report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // A second measurement appends without a second header.
    m_ta->kpi_blobs.push_back(blob({record(a)}));
    ASSERT_EQ(zel_tee_kpi_start(m_tee), 0);
    ASSERT_EQ(zel_tee_kpi_stop(m_tee), 0);
    const std::string text = report();
    EXPECT_EQ(text.find("hwid\t"), 0u);
    // The search starts at 1 to skip the header at position 0, so a hit would be a second header.
    EXPECT_EQ(text.find("hwid\t", 1), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - row("3;4", 7, "-", 0, 0).size()), row("3;4", 7, "-", 0, 0));
}

TEST_F(Kpi, AuthenticationQueuesBlocksInOrder) {
    RecordSpec a;
    a.fsd = {5};
    m_ta->kpi_blobs.push_back(blob({record(a)}));
    m_ta->kpi_blobs.push_back(blob({record(a), record(a)}));
    ASSERT_EQ(zel_tee_kpi_start_sequence(m_tee, 1), 0);
    // Starting the next step also fetches the block of the step before and keeps it in memory,
    // which is why no report exists yet.
    ASSERT_EQ(zel_tee_kpi_start_sequence(m_tee, 0), 0);
    EXPECT_FALSE(file_exists(m_report));
    ASSERT_EQ(zel_tee_kpi_stop_sequence(m_tee), 0);
    // The sequence number counts blocks, not records: the first block has one row with 0, the
    // second has two rows that both carry 1.
    EXPECT_EQ(report(), std::string(kHeader) + row("5", 5, "-", 0, 0) + row("5", 5, "-", 0, 1) + row("5", 5, "-", 0, 1));
    EXPECT_EQ(m_ta->kpi_starts, 2);
    // The measurement is over until the next start reads the switch.
    EXPECT_EQ(zel_tee_kpi_stop_sequence(m_tee), 0);
    EXPECT_EQ(m_ta->count_requests(9, 0), 2);
}

TEST_F(Kpi, MalformedBlobIsDropped) {
    RecordSpec a;
    // The size check leaves out the two leading bytes, so the log speaks of 115. The whole blob is
    // dropped, not only its last record.
    m_ta->kpi_blobs.push_back(blob({record(a)}, 1));  // 2 + 115 bytes
    ASSERT_EQ(zel_tee_kpi_start(m_tee), 0);
    LogLines logs;
    EXPECT_NE(zel_tee_kpi_stop(m_tee), 0);
    EXPECT_TRUE(contains(logs.stop(), "zel_tee_kpi_stop: size mismatch, expected multiple of 116, got 115"));
    EXPECT_FALSE(file_exists(m_report));
}

TEST_F(Kpi, CountsOutsideOneToFifty) {
    RecordSpec a;
    ASSERT_EQ(zel_tee_kpi_start(m_tee), 0);  // makes the report path
    Bytes many;
    // The buffer really holds 51 records, so the refusal is tested on the count alone and not on
    // memory that is too short.
    for (int i = 0; i < 51; ++i) {
        const Bytes r = record(a);
        many.insert(many.end(), r.begin(), r.end());
    }
    LogLines logs;
    kpi_print_all_results(many.data(), 51, 0);
    kpi_print_all_results(many.data(), -1, 0);
    kpi_print_all_results(many.data(), 0, 0);
    const auto lines = logs.stop();
    EXPECT_TRUE(contains(lines, "kpi_print_all_results: count too high "));
    EXPECT_TRUE(contains(lines, "kpi_print_all_results: count negative"));
    EXPECT_FALSE(file_exists(m_report));
    kpi_print_all_results(many.data(), 50, 3);
    const std::string text = report();
    // Fifty is the highest count accepted. It gives 50 rows and the header, 51 line ends in all.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);
}

TEST_F(Kpi, SwitchOffDoesNothing) {
    // The client was opened with the switch on, so this also shows that the property is read at
    // the start of a measurement and not when the client is opened.
    property_set("vendor.zel.kpi.enable", "0");
    EXPECT_EQ(zel_tee_kpi_start(m_tee), 0);
    EXPECT_EQ(zel_tee_kpi_start_sequence(m_tee, 1), 0);
    EXPECT_EQ(zel_tee_kpi_stop(m_tee), 0);
    EXPECT_EQ(m_ta->count_requests(9, 1), 0);
    EXPECT_EQ(m_ta->count_requests(9, 0), 0);
}

TEST_F(Kpi, FileNamePartsCannotLeaveTheFolder) {
    property_set("ro.boot.serialno", "../../x");
    m_ta->kpi_blobs.push_back(blob({record(RecordSpec{})}));
    ASSERT_EQ(zel_tee_kpi_start(m_tee), 0);
    ASSERT_EQ(zel_tee_kpi_stop(m_tee), 0);
    // The slashes turn into underscores while the dots stay. Without a slash the text is a plain
    // part of one file name and cannot climb out of the folder.
    EXPECT_TRUE(file_exists(m_root + "/data/zel/diag_logs/duva_DEBUG_.._.._x_20260101000000_plat_#sim-tag-01#.csv"));
}

}  // namespace
