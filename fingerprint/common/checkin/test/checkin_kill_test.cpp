// Sudden death of the mover at each of its points: every pending line is
// afterwards in the data file or still in the temp file, and the data file
// holds only whole lines.
#include <string>
#include <vector>

#include "checkin_fixture.h"
#include "platform/kill_points.h"
#include "platform/kill_runner.h"

#ifdef CHECKIN_VARIANT_ZOR
#include "fps_checkin_zor.h"
// With 0 the call does not count as following a cancel, so the reject stamps cannot hold back the
// move.
static int run_mover() { return checkin_append_false_touch(0); }
#else
#include "fps_checkin.h"
static int run_mover() { return checkin_temp_data(); }
#endif

namespace {

using namespace checkin_test;

// Stands in the data file before the move and must still be its first line afterwards, whatever
// happens to the mover.
const std::string kOldData = "FPS_ENROLL=timestamp:1,f_id:1,result:0,immobile:0,bad_img:0,cap_time:1,enr_time:1,vendor:1\n";

// Short lines as the stacks write them, or lines of 280 characters of which
// twenty pass the size of one stdio buffer.
struct Pending {
    int count;
    bool long_lines;
};

std::string pending_line(const Pending& p, int i) {
    // The first two are old enough to be marked.
    std::string line = reject_line(kBaseSeconds * 1000LL - (i < 2 ? 20000 : 100) + i, i);
    if (p.long_lines) {
        line.pop_back();
        // The 6 stands for ",pad:" and the line end, which makes 280 characters in all, short
        // enough to be read back in one piece.
        line += ",pad:" + std::string(280 - line.size() - 6, 'p') + "\n";
    }
    return line;
}

// A line may stand in both files after a death, so repeats are accepted here and only a line found
// in neither counts as lost. The marked form is looked for in the data file alone, since the mover
// never rewrites the temp file.
std::string check_what_is_left(const Pending& p) {
    const std::vector<std::string> data = lines_of(FPS_CHECKIN_DATA_FILE);
    const std::vector<std::string> temp = lines_of(FPS_CHECKIN_TEMP_FILE);
    if (data.empty() || data[0] != kOldData) return "the old data line is gone";
    for (const auto& l : data) {
        if (l.rfind("FPS_", 0) != 0 || l.back() != '\n') return "a cut line in the data file: " + l;
    }
    for (int i = 0; i < p.count; ++i) {
        const std::string line = pending_line(p, i);
        std::string marked = line;
        marked.pop_back();
        marked += ",reason:1900\n";
        bool found = false;
        for (const auto& l : data) found = found || l == line || l == marked;
        for (const auto& l : temp) found = found || l == line;
        if (!found) return "line " + std::to_string(i) + " is lost";
    }
    return "";
}

struct KillCase {
    const char* point;
    int pass;
    bool dies;
    Pending pending = {5, false};
};

class CheckinKill : public CheckinFixture, public testing::WithParamInterface<KillCase> {};

TEST_P(CheckinKill, NoPendingLineIsLost) {
    const KillCase c = GetParam();
    platform::KillScenario s;
    s.point = c.point;
    s.pass = c.pass;
    s.prepare = [c] {
        make_data_folder();
        write_file(FPS_CHECKIN_DATA_FILE, kOldData);
        std::string temp;
        for (int i = 0; i < c.pending.count; ++i) temp += pending_line(c.pending, i);
        write_file(FPS_CHECKIN_TEMP_FILE, temp);
    };
    s.run = [] { run_mover(); };
    s.check = [c]() -> std::string {
        std::string failure = check_what_is_left(c.pending);
        // After a death the temp file may remain and lines may repeat, so the two stricter checks
        // apply only to a finished move: five pending lines must give exactly six data lines.
        if (!failure.empty() || c.dies) return failure;
        if (exists(FPS_CHECKIN_TEMP_FILE)) return "the temp file is still there";
        if (lines_of(FPS_CHECKIN_DATA_FILE).size() != 1u + static_cast<size_t>(c.pending.count)) return "lines repeated without a death";
        return "";
    };
    platform::KillOutcome out = platform::run_kill_scenario(s);
    EXPECT_EQ(out.killed, c.dies) << out.first_child;
    EXPECT_EQ(out.check_failure, "");
}

// The line point is reached once for each moved line, so passes 1, 3 and 5 are the first, middle
// and last of five. Sixteen long lines are at least 4480 bytes: with a 4096-byte buffer, part of
// them would already be in the file, ending in a cut line. The unknown point lets the move finish.
INSTANTIATE_TEST_SUITE_P(
    Points, CheckinKill,
    testing::Values(KillCase{KP_CHECKIN_MOVE_LINE, 1, true}, KillCase{KP_CHECKIN_MOVE_LINE, 3, true},
                    KillCase{KP_CHECKIN_MOVE_LINE, 5, true}, KillCase{KP_CHECKIN_MOVE_SYNCED, 1, true},
                    KillCase{KP_CHECKIN_MOVE_TEMP_DELETED, 1, true}, KillCase{"no_such_point", 1, false},
                    KillCase{KP_CHECKIN_MOVE_LINE, 16, true, {20, true}},
                    KillCase{KP_CHECKIN_MOVE_LINE, 20, true, {20, true}},
                    KillCase{"no_such_point", 1, false, {20, true}}));

}  // namespace
