/*
 * Tests the event callback, the general and datastore request handlers, and a few file helpers,
 * using real files below a temporary folder. A datastore test packs the object's pointer and the
 * fields into bytes, finds the handler by id in the table, and reads the result from the first
 * word of the response. The datastore object keeps the root, the open file and the open directory
 * between calls, so a root must be opened before names are used, and a file before it is read or
 * written. Tests of interrupted or failing writes fork a child and let the parent inspect the
 * files.
 */
#include "ree_callback_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ree_util.h"
#include "sim_zor_ta.h"

namespace {

using zor_test::Bytes;
using zor_test::get32;
using zor_test::put32;

std::atomic<int> g_events{0};
uint32_t g_last_event = 0;
zor_event_record_t g_last_record{};

// The record is copied out so the test can look at it after the callback has returned. Data of
// another size updates only the id and leaves the older record in place.
void on_event(uint32_t id, const void* data, uint32_t size) {
    g_last_event = id;
    if (size == sizeof g_last_record) memcpy(&g_last_record, data, size);
    ++g_events;
}

TEST(CallbackManager, SetPropAndForwarding) {
    zor_event_proc_t proc = on_event;
    // Three refusals with different codes: no value gives 3, a value of the wrong size 1, an
    // unknown property 2.
    EXPECT_EQ(ree_callback_set_prop(1, nullptr, 8), 3u);
    EXPECT_EQ(ree_callback_set_prop(1, &proc, 4), 1u);
    EXPECT_EQ(ree_callback_set_prop(2, &proc, 8), 2u);
    zor_event_proc_t none = nullptr;
    // A null procedure is a valid value and switches forwarding off; the callback then answers 1,
    // as it also does below when its first argument is 0.
    ASSERT_EQ(ree_callback_set_prop(1, &none, 8), 0u);
    EXPECT_EQ(androidusb__io_callback(1, 5, 1, 2, nullptr, 0), 1u);
    ASSERT_EQ(ree_callback_set_prop(1, &proc, 8), 0u);
    EXPECT_EQ(androidusb__io_callback(0, 5, 1, 2, nullptr, 0), 1u);
    int data = 0;
    // The arguments 7, 8, the pointer and 4 come out as fid, remaining, pointer and length of the
    // record, with gid left at 0.
    EXPECT_EQ(androidusb__io_callback(1, 1234, 7, 8, &data, 4), 0u);
    EXPECT_EQ(g_last_event, 1234u);
    EXPECT_EQ(g_last_record.gid, 0u);
    EXPECT_EQ(g_last_record.fid, 7u);
    EXPECT_EQ(g_last_record.remaining, 8u);
    EXPECT_EQ(g_last_record.length, 4u);
    EXPECT_EQ(g_last_record.pointer, &data);
    // The procedure is kept outside this test, so it is taken out again; later tests would
    // otherwise still call on_event.
    ASSERT_EQ(ree_callback_set_prop(1, &none, 8), 0u);
}

TEST(CallbackManager, GeneralHandlersByType) {
    uint8_t out[32] = {};
    uint32_t len = 0;
    Bytes req;
    // The word 2 counts the two bytes after it, which makes the request 6 bytes long.
    put32(req, 2);
    req.push_back(0x00);
    req.push_back(0x0F);
    EXPECT_EQ(ree_callback_handler(1, req.data(), 6, out, sizeof out, &len), 0u);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(get32(out), 0x1EFu);
    // One byte less than the 10 needed: the handler refuses instead of cutting the answer.
    EXPECT_EQ(ree_callback_handler(1, req.data(), 6, out, 9, &len), 1u);  // no room for the answer
    // Three bytes cannot even hold the count word.
    EXPECT_EQ(ree_callback_handler(1, req.data(), 3, out, sizeof out, &len), 1u);
    EXPECT_EQ(ree_callback_handler(2, req.data(), 6, out, sizeof out, &len), 2u);
    EXPECT_EQ(ree_callback_handler(9, req.data(), 6, out, sizeof out, &len), 1u);
    // This type needs no request. Its answer is the word 8 followed by "Android" with its NUL, 4 +
    // 8 = 12 bytes.
    EXPECT_EQ(ree_callback_handler(3, nullptr, 0, out, sizeof out, &len), 0u);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(get32(out), 8u);
    EXPECT_EQ(memcmp(out + 4, "Android", 8), 0);
}

// Datastore requests as the dispatcher hands them over: the object pointer
// first, then the request's own fields.
class Datastore : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zor_ds_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        base = tmpl;
        // The root is a folder inside base, so the canary written to base is just outside it and
        // shows whether a name has escaped.
        root = base + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        std::ofstream(base + "/canary") << "keep";
        ds = ree_callback_datastore_create();
        ASSERT_NE(ds, nullptr);
    }
    void TearDown() override {
        // The datastore goes first, because destroying it also drops a rewrite still in progress;
        // after that the tree can be removed.
        ree_callback_datastore_destory(ds);
        zor_test::remove_tree(base);
    }
    // Starts a request with the pointer value in 8 bytes. It reads ds on each call, so requests
    // built after ds has been replaced refer to the new object.
    Bytes head() {
        Bytes b(8);
        memcpy(b.data(), &ds, sizeof ds);
        return b;
    }
    // The closing NUL is part of the request; the handlers refuse a text without it.
    static void text(Bytes& b, const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // Calls the handler of id; returns the response (length as answered).
    Bytes call(uint32_t id, const Bytes& req, uint32_t cap = 512) {
        // The table ends at the entry with a null handler. The handler's own return value is
        // expected to be 0 even for a refused request; the outcome a test cares about is in the
        // first word of the response.
        for (const zor_callback_entry_t* e = g_datastore_callback_handler_table; e->handler; ++e) {
            if (e->id != id) continue;
            Bytes out(cap);
            uint32_t len = 0;
            // The handler takes a pointer it may write through, so it gets a copy and the caller
            // can send the same request twice.
            Bytes copy = req;
            EXPECT_EQ(e->handler(copy.data(), static_cast<uint32_t>(copy.size()), out.data(), cap, &len), 0u);
            // Cut to the answered length, so that a test can check how many bytes came back.
            out.resize(len);
            return out;
        }
        ADD_FAILURE() << "no handler " << id;
        return {};
    }
    // Opens a root: two zero words, then the text. A second call replaces the root, which several
    // tests rely on.
    uint32_t open(const std::string& root_text) {
        Bytes r = head();
        put32(r, 0);
        put32(r, 0);
        text(r, root_text);
        return get32(call(0x20001, r).data());
    }
    // Mode 0 starts a new version and creates the file if there is none. Mode 1 opens an existing
    // file in place and answers 1 when it is missing.
    uint32_t open_file(const std::string& name, uint32_t mode) {
        Bytes r = head();
        put32(r, mode);
        put32(r, 0);
        text(r, name);
        return get32(call(0x20003, r).data());
    }
    // For requests whose one field is a text: 0x20005 removes a file, 0x20009 makes the folders
    // for an entry, 0x2000A removes a folder and 0x2000B opens a directory for reading.
    uint32_t named(uint32_t id, const std::string& name) {
        Bytes r = head();
        text(r, name);
        return get32(call(id, r).data());
    }
    // The response is 8 bytes, the result and then the count written.
    Bytes write(const Bytes& data) {
        Bytes r = head();
        put32(r, static_cast<uint32_t>(data.size()));
        r.insert(r.end(), data.begin(), data.end());
        return call(0x20008, r);
    }
    // The response holds result, count and then the data, so cap must be at least size + 8 for a
    // read to be accepted.
    Bytes read(uint32_t size, uint32_t cap = 512) {
        Bytes r = head();
        put32(r, size);
        return call(0x20007, r, cap);
    }
    std::string base, root;
    ree_callback_datastore_t* ds = nullptr;
};

TEST_F(Datastore, RootTexts) {
    struct Case {
        const char* text;
        uint32_t result;
        const char* root;
    };
    // The prefix matches in either case, a missing final slash is added, and an empty path becomes
    // "./". Another prefix is refused, so there is no root to compare.
    const Case cases[] = {
        {"PATH:/data/fp/", 0, "/data/fp/"},
        {"path:/data/fp", 0, "/data/fp/"},
        {"PATH:", 0, "./"},
        {"FILE:/data/fp", 1, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open(c.text), c.result) << c.text;
        if (c.root) {
            EXPECT_STREQ(ds->sz_root, c.root) << c.text;
        }
    }
    // The request ends right after the two words. That is answered with 3, apart from the 1 given
    // for a text with a wrong prefix.
    Bytes r = head();
    put32(r, 0);
    put32(r, 0);
    EXPECT_EQ(get32(call(0x20001, r).data()), 3u);  // no root text
}

TEST_F(Datastore, FilesAreWrittenReadAndRemoved) {
    ASSERT_EQ(open("PATH:" + root), 0u);
    // Only the folders are made, not the entry "file" itself.
    ASSERT_EQ(named(0x20009, "a/b/file"), 0u);  // makes a/b
    struct stat st;
    ASSERT_EQ(stat((root + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(open_file("a/b/file", 0), 0u);
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    Bytes w = write(data);
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(get32(w.data() + 4), 40u);
    // The write left the position at 40, so a read from there would find nothing; going back to 0
    // lets the next read return the whole file.
    Bytes seek = head();
    put32(seek, 0);
    EXPECT_EQ(get32(call(0x20006, seek).data()), 0u);
    // Asks for more than the file holds and gets a success with the true count: 8 + 40 = 48 bytes.
    Bytes rd = read(100);
    ASSERT_EQ(rd.size(), 48u);
    EXPECT_EQ(get32(rd.data()), 0u);
    EXPECT_EQ(get32(rd.data() + 4), 40u);
    EXPECT_EQ(Bytes(rd.begin() + 8, rd.end()), data);
    // Here 600 + 8 exceeds the 512 bytes of response room, and the whole read is refused with a
    // bare 8-byte answer, not shortened.
    Bytes over = read(600);  // more than the response holds
    ASSERT_EQ(over.size(), 8u);
    EXPECT_EQ(get32(over.data()), 1u);
    EXPECT_EQ(get32(call(0x20004, head()).data()), 0u);
    ASSERT_EQ(stat((root + "/a/b/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 40);
    EXPECT_EQ(get32(read(10).data()), 1u);  // no open file
    EXPECT_EQ(named(0x20005, "a/b/file"), 0u);
    EXPECT_NE(access((root + "/a/b/file").c_str(), F_OK), 0);
    // The file is already gone, so removing it again is a failure.
    EXPECT_EQ(named(0x20005, "a/b/file"), 1u);
}

TEST_F(Datastore, ReadDirSkipsBackupsAndEnds) {
    ASSERT_EQ(open("PATH:" + root), 0u);
    std::ofstream(root + "/x-bk") << "old";
    std::ofstream(root + "/tpl") << "12345";
    ASSERT_EQ(named(0x2000B, ""), 0u);
    std::vector<std::string> names;
    // Directory order is not fixed, so names are collected first and searched afterwards. The
    // bound of ten stops the loop if the end is never answered.
    for (int i = 0; i < 10; ++i) {
        Bytes r = head();
        put32(r, 0);
        Bytes out = call(0x2000D, r);
        // The end shows as a nonzero result with just the three leading words, 12 bytes and no
        // name.
        if (get32(out.data()) != 0) {
            EXPECT_EQ(out.size(), 12u);
            break;
        }
        std::string name(reinterpret_cast<const char*>(out.data() + 12));
        // The length counts the NUL. For "tpl" it is 4, the size word is 5, and the response is 12
        // + 4 = 16 bytes.
        EXPECT_EQ(get32(out.data() + 4), name.size() + 1);
        EXPECT_EQ(out.size(), name.size() + 13);
        if (name == "tpl") {
            EXPECT_EQ(static_cast<int32_t>(get32(out.data() + 8)), 5);
        }
        names.push_back(name);
    }
    for (const auto& n : names) EXPECT_EQ(n.find("-bk"), std::string::npos);
    EXPECT_NE(std::find(names.begin(), names.end(), "tpl"), names.end());
    EXPECT_EQ(get32(call(0x2000C, head()).data()), 0u);
}

TEST_F(Datastore, NamesLeavingTheRootAreRefused) {
    ASSERT_EQ(open("PATH:" + root), 0u);
    // Covers a direct climb, a climb hidden behind a folder, the absolute path of the canary, the
    // parent itself, and a name of 300 characters, longer than common file systems allow.
    const std::string escape[] = {"../canary", "a/../../canary", "/" + base.substr(1) + "/canary", "..",
                                  std::string(300, 'n')};
    for (const auto& name : escape) {
        EXPECT_EQ(open_file(name, 0), 1u) << name;
        EXPECT_EQ(named(0x20005, name), 1u) << name;
        EXPECT_EQ(named(0x2000A, name), 1u) << name;
        // This request makes the folder that holds the entry, so "/x" is added to turn the refused
        // name into the folder that would be made.
        EXPECT_EQ(named(0x20009, name + "/x"), 1u) << name;
    }
    std::ifstream in(base + "/canary");
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    // Short requests and texts without their NUL.
    Bytes bad = head();
    // The text is one letter with no NUL behind it. The next two requests lack the offset word
    // and, with 4 bytes, even a full pointer.
    bad.push_back('a');
    EXPECT_EQ(get32(call(0x20005, bad).data()), 1u);
    EXPECT_EQ(get32(call(0x20006, head()).data()), 1u);
    Bytes tiny(4);
    EXPECT_EQ(get32(call(0x20002, tiny).data()), 1u);
}

TEST_F(Datastore, CreateDirMakesTheFolderThatHoldsTheEntry) {
    struct Case {
        const char* name;
        const char* folder;  // under the fresh root
    };
    // "file" asks only for the root, which does not exist yet. In "c/" the part after the last
    // slash is empty, so c itself is the folder to make.
    const Case cases[] = {{"file", ""}, {"a/b/file", "a/b"}, {"c/", "c"}};
    for (const auto& c : cases) {
        const std::string fresh = base + "/fresh";
        // Cleared on each turn, so a folder made for one case cannot satisfy the next. Opening a
        // root that does not exist is still a success.
        zor_test::remove_tree(fresh);
        ASSERT_EQ(open("PATH:" + fresh), 0u);
        EXPECT_EQ(named(0x20009, c.name), 0u) << c.name;
        struct stat st;
        ASSERT_EQ(stat((fresh + "/" + c.folder).c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    }
}

TEST_F(Datastore, RemoveDirAnswersEightBytes) {
    ASSERT_EQ(open("PATH:" + root), 0u);
    ASSERT_EQ(mkdir((root + "/d").c_str(), 0700), 0);
    Bytes r = head();
    text(r, "d");
    Bytes out = call(0x2000A, r);
    EXPECT_EQ(out.size(), 8u);
    EXPECT_EQ(get32(out.data()), 0u);
    // The same request again: the folder has gone, so the answer changes to 1.
    out = call(0x2000A, r);
    EXPECT_EQ(get32(out.data()), 1u);
}

// Reads the file directly, without the datastore, so a check does not depend on the code under
// test. A file that cannot be opened reads as an empty string.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A write or a close that does not reach the file is answered as a failure:
// /dev/full takes the bytes into the stream and refuses them at the flush; a
// rewrite that cannot replace its file (a folder of that name) fails at the
// close and leaves the folder.
TEST_F(Datastore, FailedWritesAndClosesAreFailures) {
    ASSERT_EQ(open("PATH:/dev/"), 0u);
    // Mode 1 is needed here: it writes to the device itself, while mode 0 would put its data in a
    // file beside it.
    ASSERT_EQ(open_file("full", 1), 0u);
    Bytes w = write(Bytes(40, 0x5A));
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(get32(w.data()), 1u);
    // None of the 40 bytes may be counted as written when the flush fails.
    EXPECT_EQ(get32(w.data() + 4), 0u);
    call(0x20004, head());

    ASSERT_EQ(open("PATH:" + root), 0u);
    ASSERT_EQ(mkdir((root + "/tpl").c_str(), 0700), 0);
    ASSERT_EQ(open_file("tpl", 0), 0u);
    // The write succeeds because it goes to the file beside the folder; the name clash matters
    // only when the close tries to put that file in place.
    EXPECT_EQ(get32(write(Bytes(8, 1)).data()), 0u);
    EXPECT_EQ(get32(call(0x20004, head()).data()), 1u);
    struct stat st;
    ASSERT_EQ(stat((root + "/tpl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(access((root + "/tpl-bk.tmp").c_str(), F_OK), 0);  // nothing left beside it
}

// A rewrite goes to a file beside the old one until it is closed: a process
// killed between the open and the last write leaves the old version whole,
// the close puts the new one in its place, and directory reads never show
// the file in the making.
TEST_F(Datastore, ARewriteKilledHalfwayLeavesTheOldVersion) {
    ASSERT_EQ(open("PATH:" + root), 0u);
    // The temporary stream is closed at the end of the statement, so the old version is on disk
    // before the fork.
    std::ofstream(root + "/tpl") << "old version";
    // A fork copies unflushed output buffers too; emptying them first leaves the child nothing to
    // print a second time.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child has its own copy of ds but shares the folder. Exit codes 2 and 3 mean it never
        // reached the kill or lived past it, and the signal check in the parent rejects both.
        if (open_file("tpl", 0) != 0) _exit(2);
        Bytes half(4, 'n');
        write(half);
        // SIGKILL cannot be caught, so no destructor, exit handler or stream flush gets to tidy up
        // in the child.
        kill(getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(contents(root + "/tpl"), "old version");

    // Whatever the killed child left beside the file must not stop the next rewrite.
    ASSERT_EQ(open_file("tpl", 0), 0u);
    const std::string fresh = "the new version";
    EXPECT_EQ(get32(write(Bytes(fresh.begin(), fresh.end())).data()), 0u);
    // The write has been answered as a success, yet a reader by name still sees the old text until
    // the close.
    EXPECT_EQ(contents(root + "/tpl"), "old version");
    ASSERT_EQ(named(0x2000B, ""), 0u);
    std::vector<std::string> names;
    for (;;) {
        Bytes r = head();
        put32(r, 0);
        Bytes out = call(0x2000D, r);
        if (get32(out.data()) != 0) break;
        names.emplace_back(reinterpret_cast<const char*>(out.data() + 12));
    }
    call(0x2000C, head());
    for (const auto& n : names) EXPECT_TRUE(n == "tpl" || n == "." || n == "..") << n;
    // Written data reads back before the close.
    Bytes seek = head();
    // Offset 4 of "the new version" is just past "the ", so three bytes from there read "new".
    put32(seek, 4);
    EXPECT_EQ(get32(call(0x20006, seek).data()), 0u);
    Bytes rd = read(3);
    EXPECT_EQ(std::string(rd.begin() + 8, rd.end()), "new");
    EXPECT_EQ(get32(call(0x20004, head()).data()), 0u);
    EXPECT_EQ(contents(root + "/tpl"), fresh);
    EXPECT_NE(access((root + "/tpl-bk.tmp").c_str(), F_OK), 0);
    // A rewrite the application never closed is dropped with the datastore.
    ASSERT_EQ(open_file("tpl", 0), 0u);
    write(Bytes(3, 'x'));
    ree_callback_datastore_destory(ds);
    // TearDown destroys ds again, so it needs a live object in place of the one just destroyed.
    ds = ree_callback_datastore_create();
    EXPECT_EQ(contents(root + "/tpl"), fresh);
    EXPECT_NE(access((root + "/tpl-bk.tmp").c_str(), F_OK), 0);
}

// The tests of failed writes: version 1 of "tpl" (3,000 bytes), and
// children whose files may not grow past a limit (the limit is the
// process's).
class DatastoreWriteLimit : public Datastore {
protected:
    // Writes version 1 through the handlers themselves and checks it on disk, so each test starts
    // from a file the datastore made and closed.
    void SetUp() override {
        Datastore::SetUp();
        ASSERT_EQ(open("PATH:" + root), 0u);
        ASSERT_EQ(open_file("tpl", 0), 0u);
        ASSERT_EQ(get32(write(Bytes(v1.begin(), v1.end())).data()), 0u);
        ASSERT_EQ(get32(call(0x20004, head()).data()), 0u);
        ASSERT_EQ(contents(root + "/tpl"), v1);
    }
    // Runs fn in a child under the limit; fn answers the child's exit
    // status, expected 0. Version 1 must then be whole, with nothing beside.
    void in_limited_child(rlim_t limit, const std::function<int()>& fn) {
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Passing the file-size limit raises SIGXFSZ, which ends the process by default. With
            // the signal ignored, the write fails with an error the datastore can report.
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit lim = {limit, limit};
            // _exit keeps the child from running the parent's test clean-up. Only the exit status
            // gets back, so fn has to answer a code and not rely on EXPECT; 10 means the limit
            // could not be set, and the callers number their own from 11.
            _exit(setrlimit(RLIMIT_FSIZE, &lim) != 0 ? 10 : fn());
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(contents(root + "/tpl"), v1);
        EXPECT_NE(access((root + "/tpl-bk.tmp").c_str(), F_OK), 0);
    }
    const std::string v1 = std::string(3000, '1');
};

// A rewrite whose write failed part-way (the file-size limit cuts it after
// 100 bytes) answers failure for the write and again at the close, and the
// old version stays whole; so does a file opened in place.
TEST_F(DatastoreWriteLimit, ARewriteWhoseWriteFailedNeverReplacesTheFile) {
    in_limited_child(100, [&] {
        // a rewrite, then the same file opened in place (past the limit)
        for (uint32_t mode : {0u, 1u}) {
            if (open_file("tpl", mode) != 0) return 11;
            if (mode == 1) {
                Bytes seek = head();
                // Offset 2900 lies inside the 3000-byte file but past the limit of 100, so the
                // in-place write can change nothing and version 1 stays whole in this mode too.
                put32(seek, 2900);
                if (get32(call(0x20006, seek).data()) != 0) return 12;
            }
            const Bytes w = write(Bytes(300, '2'));
            if (get32(w.data()) != 1) return 13;
            // The close has to repeat the failure, because a caller that checks only the close
            // would otherwise believe the new version is in place.
            if (get32(call(0x20004, head()).data()) != 1) return 14;
        }
        return 0;
    });
    // the next handle starts clean
    ASSERT_EQ(open_file("tpl", 0), 0u);
    EXPECT_EQ(get32(write(Bytes(5, '3')).data()), 0u);
    EXPECT_EQ(get32(call(0x20004, head()).data()), 0u);
    // Five bytes are left of the former 3000: the rewrite replaces the file and does not write
    // over its beginning.
    EXPECT_EQ(contents(root + "/tpl"), "33333");
}

// Whatever follows a write cut by the file-size limit (more writes, a seek
// back and a write that succeeds, the next open closing the handle, the
// datastore going), the old version stays whole and reads back.
TEST_F(DatastoreWriteLimit, AFailedWriteNeverReplacesTheFileWhateverFollows) {
    enum Then { CLOSE, SEEK_WRITE_CLOSE, NEXT_OPEN, DROPPED };
    // Each child writes 5 times 60 = 300 bytes, so every limit here must cut some write. 59 cuts
    // the first one byte short, 60 lets just the first through, 61 also lets in one byte of the
    // second, and 299 stops only the last byte.
    for (rlim_t limit : {0, 59, 60, 61, 299}) {
        for (Then then : {CLOSE, SEEK_WRITE_CLOSE, NEXT_OPEN, DROPPED}) {
            SCOPED_TRACE(std::to_string(limit) + " " + std::to_string(then));
            in_limited_child(limit, [&] {
                if (open_file("tpl", 0) != 0) return 11;
                bool failed = false;
                // Collects failures without stopping, so further writes are sent after the first
                // one has failed.
                for (int i = 0; i < 5; ++i) failed |= get32(write(Bytes(60, '2')).data()) != 0;
                // With no failed write the case would test nothing, so that is an error of its
                // own.
                if (!failed) return 12;
                switch (then) {
                    case SEEK_WRITE_CLOSE: {
                        Bytes seek = head();
                        put32(seek, 0);
                        if (get32(call(0x20006, seek).data()) != 0) return 0;  // the seek may fail too
                        // One byte at offset 0 fits any limit above 0. Its success must not wipe
                        // out the earlier failure: the close after it still has to answer 1.
                        if (limit > 0 && get32(write(Bytes(1, '3')).data()) != 0) return 13;
                        return get32(call(0x20004, head()).data()) == 1 ? 0 : 14;
                    }
                    case NEXT_OPEN:
                        // The open fails because there is no "other", but it closes the handle of
                        // tpl on the way, and that close must not put the cut version in place.
                        return open_file("other", 1) == 1 ? 0 : 15;  // no such file; tpl is closed
                    case DROPPED:
                        ree_callback_datastore_destory(ds);
                        ds = ree_callback_datastore_create();
                        return 0;
                    default:
                        return get32(call(0x20004, head()).data()) == 1 ? 0 : 16;
                }
            });
            // Back in the parent, which has no limit. Mode 1 is used because mode 0 would begin a
            // rewrite instead of reading version 1.
            ASSERT_EQ(open_file("tpl", 1), 0u);
            const Bytes rd = read(400);
            EXPECT_EQ(get32(rd.data()), 0u);
            EXPECT_EQ(std::string(rd.begin() + 8, rd.end()), v1.substr(0, 400));
            EXPECT_EQ(get32(call(0x20004, head()).data()), 0u);
        }
    }
}

// A rewrite killed after any of its steps (the open, each write, a seek)
// leaves the old version whole.
TEST_F(Datastore, ARewriteKilledAfterAnyStepLeavesTheOldVersion) {
    ASSERT_EQ(open("PATH:" + root), 0u);
    std::ofstream(root + "/tpl") << "old version";
    // Steps 0, 1, 2 and 4 are writes and step 3 is a seek. A count of 0 kills right after the
    // open, 4 right after the seek, and 5 after a write that follows it. Each child also starts
    // with whatever the one before it left behind.
    for (int steps = 0; steps < 6; ++steps) {
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (open_file("tpl", 0) != 0) _exit(2);
            for (int s = 0; s < steps; ++s) {
                if (s == 3) {
                    Bytes seek = head();
                    put32(seek, 1);
                    call(0x20006, seek);
                } else {
                    write(Bytes(7, 'n'));
                }
            }
            kill(getpid(), SIGKILL);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << steps;
        EXPECT_EQ(contents(root + "/tpl"), "old version") << steps;
    }
}

// Relative roots lie under the datastore's base folder (below the path root
// here), never under the working directory; one that climbs out is refused.
TEST_F(Datastore, RelativeRootsLieUnderTheBaseFolder) {
    // Two separate folders show which one a relative root lands in; if both were the same, a file
    // in the working directory could pass for a correct one.
    const std::string cwd = base + "/cwd", rooted = base + "/rooted";
    ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(rooted.c_str(), 0700), 0);
    // The working directory belongs to the whole process and cwd is removed in TearDown, so the
    // old one is saved and restored at the end.
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // Set after SetUp created the datastore, so the variable has to be looked up later than that.
    setenv("VYN_PATH_ROOT", rooted.c_str(), 1);
    const std::string under = rooted + REE_DATASTORE_BASE_DIR;

    ASSERT_EQ(open("PATH:rel/dir"), 0u);
    // The stored root stays relative, with only the slash added; the base folder is put in front
    // when a path is used.
    EXPECT_STREQ(ds->sz_root, "rel/dir/");
    EXPECT_EQ(named(0x20009, "x/file"), 0u);
    struct stat st;
    EXPECT_EQ(stat((under + "rel/dir/x").c_str(), &st), 0);
    EXPECT_NE(access((cwd + "/rel").c_str(), F_OK), 0);

    ASSERT_EQ(open("PATH:"), 0u);
    EXPECT_STREQ(ds->sz_root, "./");
    EXPECT_EQ(open_file("f", 0), 0u);
    EXPECT_EQ(get32(write(Bytes(5, 'f')).data()), 0u);
    EXPECT_EQ(get32(call(0x20004, head()).data()), 0u);
    EXPECT_EQ(contents(under + "f"), "fffff");
    EXPECT_NE(access((cwd + "/f").c_str(), F_OK), 0);
    ASSERT_EQ(named(0x2000B, ""), 0u);
    // dir_path shows the base folder without the path root from the environment variable, although
    // the files do lie below that root.
    EXPECT_STREQ(ds->dir_path, REE_DATASTORE_BASE_DIR);
    call(0x2000C, head());

    // The last text goes down one level and up two, so it leaves the base folder although it does
    // not begin with "..".
    for (const char* climbing : {"PATH:..", "PATH:../up", "PATH:a/../../up"}) EXPECT_EQ(open(climbing), 1u) << climbing;
    unsetenv("VYN_PATH_ROOT");
    ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(Util, MkdirsMakesEveryLevel) {
    char tmpl[] = "/tmp/zor_util_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string base = tmpl;
    // None of the three levels exists yet, so the one call has to make all of them, each with mode
    // 0700.
    EXPECT_EQ(ree_mkdirs((base + "/a/b/c").c_str()), 0);
    for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat((base + p).c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A null path is answered as a success.
    EXPECT_EQ(ree_mkdirs(nullptr), 0);
    const uint8_t data[3] = {1, 2, 3};
    ree_dump_file((base + "/dump").c_str(), data, 3);
    struct stat st;
    ASSERT_EQ(stat((base + "/dump").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(symlink((base + "/dump").c_str(), (base + "/link").c_str()), 0);
    // Following the link would cut the target from 3 bytes to 1, so the size shows that it was
    // left alone.
    ree_dump_file((base + "/link").c_str(), data, 1);  // never through a link
    ASSERT_EQ(stat((base + "/dump").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    zor_test::remove_tree(base);
}

TEST(Util, TimestampMilliseconds) {
    // The expected text is in UTC while the formatting follows the process's time zone; tzset
    // makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    char text[32] = "unchanged";
    // With the last argument 0 the buffer is not touched.
    ree_format_timestamp_ex(1767225600ull * 1000000 + 1500, text, 0);
    EXPECT_STREQ(text, "unchanged");
    // The time is in microseconds: 1767225600 seconds is midnight on 1 January 2026 in UTC, and
    // the extra 1500 give 1.5 ms, cut down to 001.
    ree_format_timestamp_ex(1767225600ull * 1000000 + 1500, text, 1);
    EXPECT_STREQ(text, "20260101_00h_00m_00s_001ms");
}

}  // namespace
