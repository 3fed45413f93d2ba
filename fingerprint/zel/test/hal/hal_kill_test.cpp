// Sudden death of the service during enrolment, removal, the database write
// and the checkin move: a new process lists every finger whose final result
// the client saw, none that it saw removed, loads the database without the
// unusable-database path, and keeps the earlier checkin lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "fps_checkin_files.h"
#include "hal_world.h"
#include "platform/kill_points.h"
#include "platform/kill_runner.h"

namespace zel_test {
namespace {

// prepare puts this line into the data file before the HAL opens, and check expects it unchanged
// as the first line, so a move of the pending line has to add behind it.
const char kEarlierLine[] =
        "FPS_ENROLL=timestamp:1,f_id:1,result:0,immobile:0,bad_img:0,cap_time:1,enr_time:1,vendor:1";

// What the client saw, appended at once to a file that outlives the process.
void seen(const std::string& line) {
    // VYN_PATH_ROOT must be set here, as a null result of getenv cannot become a std::string.
    // check reads the same file through rooted("/seen").
    const std::string path = std::string(getenv("VYN_PATH_ROOT")) + "/seen";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The newline is joined on first so that the line goes out in a single write, not as text and
    // newline that a kill could part.
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
    }
    close(fd);
}

// Writes four fields, such as "removed 5 0 0"; the sscanf in check counts on exactly this shape.
void note(const char* kind, int64_t a, int64_t b, int64_t c) {
    seen(std::string(kind) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
}

Recorder* rec_of(void* c) { return static_cast<Recorder*>(c); }

// Enrolment and removal results go to the file before the in-memory recorder, because check judges
// by them after this process has died. The other events stay in memory.
const zel_hal_callbacks_t kSeen = {
        [](void* c, uint32_t f, uint32_t g, uint32_t r) {
            note("enroll", f, g, r);
            rec_of(c)->add({"enroll", f, g, r, {}});
        },
        [](void* c, int32_t code) { rec_of(c)->add({"acquired", code, 0, 0, {}}); },
        [](void* c, uint32_t f, uint32_t g, const uint8_t*, uint32_t n) { rec_of(c)->add({"auth", f, g, n, {}}); },
        [](void* c, int32_t code) { rec_of(c)->add({"error", code, 0, 0, {}}); },
        [](void* c, uint32_t f, uint32_t g, uint32_t r) {
            note("removed", f, g, r);
            rec_of(c)->add({"removed", f, g, r, {}});
        },
        [](void* c, uint32_t f, uint32_t g, uint32_t r) { rec_of(c)->add({"enumerate", f, g, r, {}}); },
};

// The first child's world, from prepare to run.
struct Child {
    std::unique_ptr<SimWorld> world;
    Recorder rec;
    zel_hal_context_t* dev = nullptr;
    uint32_t first = 0;
};
// prepare and run take no arguments, so the state that run continues with is passed through this
// pointer.
Child* g_child = nullptr;

// Runs one enrolment to its end and returns the new finger's id. Progress events have id 0 and are
// passed over, so 0 means that no finger was finished.
uint32_t enroll(Child& c) {
    c.rec.clear();
    Bytes key;
    {
        // The key is copied out in a scope of its own, so the lock is released before the worker
        // starts to talk to the application.
        std::lock_guard<std::recursive_mutex> lock(c.world->ta().mutex());
        key = c.world->ta().hmac_key;
    }
    const Bytes t = sign_token(key, zel_pre_enroll(c.dev), 77, 0, 5);
    zel_enroll(c.dev, t.data(), 69, 0, 60);
    zel_worker_join_task(c.dev->worker);
    for (const Event& e : c.rec.events())
        if (e.kind == "enroll" && e.a != 0) return static_cast<uint32_t>(e.a);
    return 0;
}

void prepare() {
    g_child = new Child;
    Child& c = *g_child;
    c.world = std::make_unique<SimWorld>(false);
    write_text(c.world->rooted(FPS_CHECKIN_DATA_FILE), std::string(kEarlierLine) + "\n");
    // The exit codes 4, 5 and 6 differ so that a failed preparation shows which step it was: open,
    // group or enrolment.
    if (zel_hal_open(&c.dev, &kSeen, &c.rec) != 0) _exit(4);
    if (zel_set_active_group(c.dev, 0, c.world->store_dir().c_str()) != 0) _exit(5);
    c.first = enroll(c);
    // Two fingers are needed: run removes the first, while the second is not asked to go and must
    // still be listed afterwards.
    if (!c.first || !enroll(c)) _exit(6);
}

// Does a removal, a new enrolment and an authentication, with a join after each, so the work of
// one is over before the next begins and a kill falls into one known operation.
void run() {
    Child& c = *g_child;
    // Once asked for, a removal may be done before the client hears of it.
    note("asked", c.first, 0, 0);
    zel_remove(c.dev, 0, c.first);
    zel_worker_join_task(c.dev->worker);
    enroll(c);
    // A reject, then a match: the pending line moves to the data file.
    {
        std::lock_guard<std::recursive_mutex> lock(c.world->ta().mutex());
        c.world->ta().identify_answers = {{0, 60, 60, 0, 0}};
    }
    c.world->set_identify_ms(300);
    zel_authenticate(c.dev, 5, 0);
    zel_worker_join_task(c.dev->worker);
    zel_hal_close(c.dev);
}

// Judges what the dead process left behind: first the client's record, then the raw database file,
// then what a newly opened HAL lists, and last the checkin file. An empty string means success,
// other text names the first failure.
std::string check() {
    SimWorld world(false);
    std::set<uint32_t> enrolled, removed, asked;
    for (const std::string& l : file_lines(world.rooted("/seen"))) {
        unsigned long a = 0, b = 0, r = 0;
        char kind[16] = {};
        // The width of 15 leaves room for the terminator in kind. Fewer than four parsed fields
        // means that the line was not written whole.
        if (sscanf(l.c_str(), "%15s %lu %lu %lu", kind, &a, &b, &r) != 4) return "a cut line in the client's record";
        // A finger counts as enrolled when its id is set and nothing remains: "enroll 7 0 0"
        // counts, the progress event "enroll 0 0 2" does not.
        if (std::string(kind) == "enroll" && a != 0 && r == 0) enrolled.insert(static_cast<uint32_t>(a));
        if (std::string(kind) == "removed" && a != 0) removed.insert(static_cast<uint32_t>(a));
        if (std::string(kind) == "asked") asked.insert(static_cast<uint32_t>(a));
    }
    // The file is read before the HAL is opened, because loading the group can drop a database it
    // cannot use and so hide the state the kill left.
    const Bytes db = [&] {
        std::ifstream in(world.db_file(), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    if (db.empty()) return "the database file is gone";
    uint32_t group = 0;
    zel_sim::SimZelTa::Db parsed;
    if (!world.ta().deserialize(db, &group, &parsed)) return "the database file is not whole";

    Recorder rec;
    zel_hal_context_t* dev = nullptr;
    if (zel_hal_open(&dev, recording_callbacks(), &rec) != 0) return "the new process cannot open";
    std::string failure;
    if (zel_set_active_group(dev, 0, world.store_dir().c_str()) != 0) failure = "the group does not load";
    // The file was there before the load, so if it is gone now, the load took it for unusable.
    if (failure.empty() && access(world.db_file().c_str(), F_OK) != 0) failure = "the load dropped the database";
    // A failure found above is kept until the device is closed, so the close is reached on either
    // outcome.
    zel_enumerate(dev);
    zel_worker_join_task(dev->worker);
    zel_hal_close(dev);
    if (!failure.empty()) return failure;
    std::set<uint32_t> listed;
    for (const Event& e : rec.events())
        if (e.kind == "enumerate" && e.a != 0) listed.insert(static_cast<uint32_t>(e.a));
    // An id that was asked for may be listed or not, since the kill can fall on either side of the
    // removal. Other finished fingers must be there.
    for (uint32_t id : enrolled)
        if (!asked.count(id) && !listed.count(id)) return "finger " + std::to_string(id) + " was lost";
    for (uint32_t id : removed)
        if (listed.count(id)) return "removed finger " + std::to_string(id) + " came back";
    const std::vector<std::string> data = file_lines(world.rooted(FPS_CHECKIN_DATA_FILE));
    if (data.empty() || data[0] != kEarlierLine) return "the earlier checkin line is gone";
    // rfind with position 0 tests the start of the line, so a piece from the middle of a checkin
    // line fails here.
    for (const std::string& l : data)
        if (l.rfind("FPS_", 0) != 0) return "a cut checkin line: " + l;
    return "";
}

struct Point {
    const char* point;
    int pass;
};

class KillDuringWork : public ::testing::TestWithParam<Point> {};

TEST_P(KillDuringWork, NewProcessFindsWhatTheClientSaw) {
    platform::KillScenario s;
    s.point = GetParam().point;
    s.pass = GetParam().pass;
    s.prepare = prepare;
    s.run = run;
    s.check = check;
    const platform::KillOutcome out = platform::run_kill_scenario(s);
    // A run that ends without being killed would pass check without having tested anything, so the
    // kill itself is required too.
    EXPECT_TRUE(out.killed) << out.first_child;
    EXPECT_EQ(out.check_failure, "");
}

INSTANTIATE_TEST_SUITE_P(
        Points, KillDuringWork,
        ::testing::Values(Point{KP_ZEL_ENROLL_STEP, 1}, Point{KP_ZEL_ENROLL_STEP, 2}, Point{KP_ZEL_ENROLL_ENDED, 1},
                          Point{KP_ZEL_DB_TEMP_OPENED, 1}, Point{KP_ZEL_DB_TEMP_PIECE, 1},
                          Point{KP_ZEL_DB_TEMP_SYNCED, 1}, Point{KP_ZEL_DB_RENAMED, 1},
                          Point{KP_ZEL_DB_TEMP_OPENED, 2}, Point{KP_ZEL_DB_TEMP_PIECE, 2},
                          Point{KP_ZEL_DB_TEMP_SYNCED, 2}, Point{KP_ZEL_DB_RENAMED, 2},
                          Point{KP_CHECKIN_MOVE_LINE, 1}, Point{KP_CHECKIN_MOVE_SYNCED, 1},
                          Point{KP_CHECKIN_MOVE_TEMP_DELETED, 1}),
        [](const ::testing::TestParamInfo<Point>& i) {
            // The pass is part of the name because several points are listed with passes 1 and 2,
            // and gtest needs distinct names within a suite.
            return std::string(i.param.point) + "_" + std::to_string(i.param.pass);
        });

}  // namespace
}  // namespace zel_test
