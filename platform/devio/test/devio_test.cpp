/*
 * Runs the device-call functions of platform/devio.h against the fakes and the virtual finger, and
 * once against plain files. Each test starts from an empty temporary path root and a reset device
 * seam, installs the fake it needs, and opens a descriptor through the seam as a fingerprint stack
 * would. It then changes state from the other side (line, finger or datagram) and compares return
 * values, errno and what the fake recorded. Fakes, finger and path root are process-wide, so tests
 * of this fixture cannot run at the same time in one process.
 */
#include "platform/devio.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/devio_fakes.h"
#include "platform/virtual_finger.h"

namespace {

using platform::DevCall;

// The fake tells uinput writes apart by length, so these sizes must hold where the tests are
// built. 1116 is an 80-byte name, an 8-byte id, a 4-byte effect count and four arrays of 64 ints
// (1024 bytes).
static_assert(sizeof(uinput_user_dev) == 1116, "setup record of <linux/uinput.h>");
// 24 bytes holds with 8-byte time fields: 16 for the time, 2 each for type and code, 4 for the
// value.
static_assert(sizeof(input_event) == 24, "event record of <linux/input.h>");

// Gives each test its own root directory. The root is set before any fake is installed, because
// sysfs_add_fingerprint_device makes its files below it.
class Devio : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vyn_devio_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
        platform::devio_reset();
    }
    void TearDown() override {
        platform::devio_reset();
        unsetenv("VYN_PATH_ROOT");
        std::string cmd = "rm -rf '" + m_root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string m_root;
};

// Returns the reported events of one descriptor, 0 when the time limit passed, or -1 when poll
// itself failed. Callers that test for a value above 0 therefore treat a failure like a timeout.
short poll_one(int fd, short events, int timeout) {
    pollfd p{fd, events, 0};
    int r = vyn_dev_poll(&p, 1, timeout);
    return r < 0 ? -1 : p.revents;
}

// Makes a single read of at most 64 bytes, enough for the short texts used here. "<error>" keeps a
// failed read distinct from an empty file, which gives "".
std::string read_all(int fd) {
    char buf[64];
    ssize_t n = vyn_dev_read(fd, buf, sizeof buf);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// ---- paths

TEST_F(Devio, OtherPathsGoToTheSystemUnderTheRoot) {
    // Set up with direct system calls and the full path, while the seam is given "/data/x" and has
    // to add the root itself.
    mkdir((m_root + "/data").c_str(), 0755);
    std::ofstream(m_root + "/data/x") << "hello";
    int fd = vyn_dev_open("/data/x", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "hello");
    EXPECT_EQ(vyn_dev_close(fd), 0);
    EXPECT_EQ(vyn_dev_access("/data/x", R_OK), 0);
    // The mode travels as a variadic argument; the stat below, again on the full path, shows that
    // it reached the system.
    fd = vyn_dev_open("/data/y", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    vyn_dev_close(fd);
    struct stat st;
    ASSERT_EQ(stat((m_root + "/data/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DIR* dir = vyn_dev_opendir("/data");
    ASSERT_NE(dir, nullptr);
    closedir(dir);
    // Without a fake, device paths are plain paths under the root too.
    EXPECT_EQ(vyn_dev_open("/dev/zrfp0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- sysfs interrupt attribute

TEST_F(Devio, IrqAttributeReadsTheLevelAndPollsChangesSinceOpen) {
    auto line = platform::sysfs_add_fingerprint_device("fp0", "zel2120", true);
    // The entry is a symbolic link here, so both the directory and the attribute must be found
    // through it.
    int dir = vyn_dev_open("/sys/class/fingerprint/fp0/", O_RDONLY);
    ASSERT_GE(dir, 0);
    // Only the name "irq" is passed, so the fake has to be recognised from the directory
    // descriptor and the relative name together.
    int fd = vyn_dev_openat(dir, "irq", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "0\n");
    EXPECT_EQ(poll_one(fd, POLLPRI | POLLERR, 0), 0);

    line->set_level(1);
    EXPECT_EQ(poll_one(fd, POLLPRI | POLLERR, 0), POLLPRI | POLLERR);
    // Polling does not use up the change: the comparison is with the moment of opening, so a
    // caller must close and open again before it can wait for the next one.
    EXPECT_EQ(poll_one(fd, POLLPRI | POLLERR, 0), POLLPRI | POLLERR);  // until reopened
    vyn_dev_close(fd);

    // This descriptor is opened after the move to level 1, so that move is already old for it and
    // poll stays quiet.
    fd = vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY);  // by path as well
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "1\n");
    EXPECT_EQ(poll_one(fd, POLLPRI | POLLERR, 0), 0);
    line->set_level(1);  // no change, no event
    EXPECT_EQ(poll_one(fd, POLLPRI | POLLERR, 0), 0);
    line->notify();
    EXPECT_EQ(poll_one(fd, POLLPRI | POLLERR, 0), POLLPRI | POLLERR);
    vyn_dev_close(fd);
    vyn_dev_close(dir);
    EXPECT_EQ(line->open_files(), 0);
    std::ifstream modalias(m_root + "/sys/class/fingerprint/fp0/modalias");
    std::string text;
    modalias >> text;
    EXPECT_EQ(text, "zel2120");
}

TEST_F(Devio, IrqTextCanBeEmptyOrALetter) {
    auto line = platform::sysfs_add_fingerprint_device("fp0", "x");
    line->set_text("");
    int fd = vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY);
    EXPECT_EQ(read_all(fd), "");
    EXPECT_EQ(line->level(), -1);
    vyn_dev_close(fd);
    line->set_text("z\n");
    fd = vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY);
    // Single-byte reads show that the descriptor keeps its position: two bytes for "z\n", then 0
    // for the end.
    char c = 0;
    EXPECT_EQ(vyn_dev_read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'z');
    EXPECT_EQ(vyn_dev_read(fd, &c, 1), 1);
    EXPECT_EQ(c, '\n');
    EXPECT_EQ(vyn_dev_read(fd, &c, 1), 0);
    vyn_dev_close(fd);
}

TEST_F(Devio, IrqCallsFailOnRequest) {
    auto line = platform::sysfs_add_fingerprint_device("fp0", "x");
    // With the defaults after = 0 and times = 1 the rule is spent on one call, so the second open
    // succeeds without clearing anything.
    line->fail(DevCall::Open, EACCES);
    EXPECT_EQ(vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    int fd = vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY);
    ASSERT_GE(fd, 0);
    line->fail(DevCall::Read, EIO, 1);  // the second read fails
    char c;
    EXPECT_EQ(vyn_dev_read(fd, &c, 1), 1);
    EXPECT_EQ(vyn_dev_read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EIO);
    line->fail(DevCall::Poll, EINTR);
    EXPECT_EQ(poll_one(fd, POLLPRI, 0), -1);
    EXPECT_EQ(errno, EINTR);
    vyn_dev_close(fd);
    auto calls = line->calls();
    // Failed calls are recorded too, which is why the refused open is the first record and the
    // close is the last.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0].call, DevCall::Open);
    EXPECT_EQ(calls[0].error, EACCES);
    EXPECT_EQ(calls.back().call, DevCall::Close);
}

TEST_F(Devio, FingerWakesABlockedPollAmongRealDescriptors) {
    auto line = platform::sysfs_add_fingerprint_device("fp0", "x");
    int fd = vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY | O_NONBLOCK);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pollfd fds[2] = {{fd, POLLPRI | POLLERR, 0}, {pipefd[0], POLLIN, 0}};
    std::thread mover([] {
        // The pause gives the main thread time to block in poll. The outcome doesn't depend on it:
        // if the finger moved first, poll would return at once, as the line changed since fd was
        // opened.
        usleep(20000);
        platform::virtual_finger().down();
    });
    EXPECT_EQ(vyn_dev_poll(fds, 2, -1), 1);
    mover.join();
    EXPECT_EQ(fds[0].revents, POLLPRI | POLLERR);
    EXPECT_EQ(fds[1].revents, 0);
    EXPECT_EQ(line->level(), 1);

    // A real descriptor wakes it as well, the fake reporting nothing.
    vyn_dev_close(fd);
    // A fresh descriptor is needed, since the old one would go on reporting the finger-down change
    // and poll would return before the pipe was written.
    fd = vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY | O_NONBLOCK);
    fds[0] = {fd, POLLPRI | POLLERR, 0};
    std::thread writer([&] {
        usleep(20000);
        char b = 1;
        EXPECT_EQ(write(pipefd[1], &b, 1), 1);
    });
    EXPECT_EQ(vyn_dev_poll(fds, 2, -1), 1);
    writer.join();
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLIN);

    // And a time limit still ends it.
    char b;
    // Empties the pipe; with the byte left in it, the next poll would return 1 at once instead of
    // running into its 30 ms limit.
    ASSERT_EQ(read(pipefd[0], &b, 1), 1);
    EXPECT_EQ(vyn_dev_poll(fds, 2, 30), 0);
    // With following off, lifting the finger no longer drives the line, so the level stays at the
    // 1 set by the earlier touch.
    line->set_follow_finger(false);
    platform::virtual_finger().up();
    EXPECT_EQ(line->level(), 1);
    vyn_dev_close(fd);
    close(pipefd[0]);
    close(pipefd[1]);
}

// ---- uinput

TEST_F(Devio, UinputRecordsTheSetupAndEvents) {
    auto uinput = platform::install_fake_uinput();
    int fd = vyn_dev_open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The fake keeps the order of calls: bits and the setup record first, then UI_DEV_CREATE, then
    // events. Creating too early gives EINVAL.
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_DEV_CREATE, 0), -1);  // no setup yet
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_EVBIT, EV_KEY), 0);
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_KEYBIT, 622), 0);
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_EVBIT, EV_ABS), 0);
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_ABSBIT, ABS_Z), 0);
    uinput_user_dev dev{};
    strcpy(dev.name, "uinput-zel");
    dev.id.bustype = BUS_VIRTUAL;
    dev.absmax[ABS_Z] = 255;
    EXPECT_EQ(vyn_dev_write(fd, &dev, 100), -1);  // only the whole record is a setup
    EXPECT_EQ(vyn_dev_write(fd, &dev, sizeof dev), static_cast<ssize_t>(sizeof dev));
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_DEV_CREATE, 0), 0);
    EXPECT_TRUE(uinput->created());
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_KEYBIT, 1), -1);  // too late
    // The second event stays all zero, which is the EV_SYN/SYN_REPORT pair that ends a group of
    // events.
    input_event ev[2]{};
    ev[0].type = EV_KEY;
    ev[0].code = 622;
    ev[0].value = 1;
    EXPECT_EQ(vyn_dev_write(fd, &ev[0], sizeof ev[0]), 24);
    EXPECT_EQ(vyn_dev_write(fd, &ev[1], sizeof ev[1]), 24);
    // 30 bytes is neither one event nor two (24 or 48), so the write is refused and adds nothing
    // to events().
    EXPECT_EQ(vyn_dev_write(fd, ev, 30), -1);
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_DEV_DESTROY, 0), 0);
    EXPECT_FALSE(uinput->created());
    vyn_dev_close(fd);

    // Bits, setup and events stay readable after the device is destroyed and the descriptor
    // closed. Key 1, refused after creation, is not among the key bits.
    EXPECT_EQ(uinput->ev_bits(), (std::vector<int>{EV_KEY, EV_ABS}));
    EXPECT_EQ(uinput->key_bits(), (std::vector<int>{622}));
    EXPECT_EQ(uinput->abs_bits(), (std::vector<int>{ABS_Z}));
    ASSERT_TRUE(uinput->has_setup());
    EXPECT_STREQ(uinput->setup().name, "uinput-zel");
    EXPECT_EQ(uinput->setup().absmax[ABS_Z], 255);
    auto events = uinput->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 622);
    EXPECT_EQ(events[0].value, 1);
    EXPECT_EQ(events[1].type, 0);
    auto calls = uinput->calls();
    // Refused calls count as well: open, early create, four bit requests, two setup writes,
    // create, late key bit, three event writes, destroy and close make 15. Index 2 is thus the
    // first UI_SET_EVBIT and index 7 the full setup write.
    ASSERT_EQ(calls.size(), 15u);
    EXPECT_EQ(calls[2].call, DevCall::Ioctl);
    EXPECT_EQ(calls[2].request, static_cast<unsigned long>(UI_SET_EVBIT));
    EXPECT_EQ(calls[2].arg, static_cast<unsigned long>(EV_KEY));
    EXPECT_EQ(calls[7].data.size(), 1116u);
}

TEST_F(Devio, UinputCallsFailOnRequest) {
    auto uinput = platform::install_fake_uinput();
    uinput->fail(DevCall::Open, EACCES);
    EXPECT_EQ(vyn_dev_open("/dev/uinput", O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    int fd = vyn_dev_open("/dev/uinput", O_WRONLY);
    ASSERT_GE(fd, 0);
    // The rule is tied to one request, so the UI_SET_EVBIT call neither fails nor uses it up.
    uinput->fail(DevCall::Ioctl, EPERM, 0, 1, UI_SET_KEYBIT);
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_EVBIT, EV_KEY), 0);  // another request passes
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_KEYBIT, 622), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(vyn_dev_ioctl(fd, UI_SET_KEYBIT, 622), 0);
    uinput_user_dev dev{};
    // A short write returns its count and sets no error; a caller that checks only for a negative
    // result would miss that no setup was stored.
    uinput->short_write(1000);
    EXPECT_EQ(vyn_dev_write(fd, &dev, sizeof dev), 1000);
    EXPECT_FALSE(uinput->has_setup());
    // times = -1 keeps the rule in force, so every further write fails.
    uinput->fail(DevCall::Write, ENOSPC, 0, -1);
    EXPECT_EQ(vyn_dev_write(fd, &dev, sizeof dev), -1);
    EXPECT_EQ(vyn_dev_write(fd, &dev, sizeof dev), -1);
    EXPECT_EQ(errno, ENOSPC);
    uinput->fail(DevCall::Close, EIO);
    EXPECT_EQ(vyn_dev_close(fd), -1);
    // The descriptor is released even though close reported EIO, so a caller must not close it a
    // second time.
    EXPECT_EQ(uinput->open_files(), 0);
}

// ---- /dev/zrfp0

TEST_F(Devio, ZrfpRecordsTransfersAndFollowsRequests) {
    auto zrfp = platform::install_fake_zrfp();
    EXPECT_EQ(vyn_dev_access("/dev/zrfp0", F_OK), 0);
    int fd = vyn_dev_open("/dev/zrfp0", O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t xfer[4] = {0, 0, 0, 0};
    // The same array serves all the requests. The fake copies the four words at each call, so
    // io[0] below still shows {1, 0, 0, 1} after later changes.
    xfer[0] = xfer[3] = 1;
    EXPECT_EQ(vyn_dev_ioctl(fd, 5, xfer), 0);
    EXPECT_TRUE(zrfp->powered());
    EXPECT_EQ(vyn_dev_ioctl(fd, 0x11, xfer), 0);
    EXPECT_TRUE(zrfp->resources_held());
    EXPECT_EQ(vyn_dev_ioctl(fd, 0xAD, xfer), 0);
    EXPECT_EQ(zrfp->pin(), 1);
    EXPECT_EQ(vyn_dev_ioctl(fd, 0xAE, xfer), 0);
    EXPECT_EQ(zrfp->pin(), 0);
    xfer[0] = 28;
    EXPECT_EQ(vyn_dev_ioctl(fd, 0x31, xfer), 0);
    xfer[0] = 3; xfer[1] = 0; xfer[2] = 0;
    EXPECT_EQ(vyn_dev_ioctl(fd, 0xA4, xfer), 0);
    EXPECT_TRUE(zrfp->interrupt_configured());
    EXPECT_EQ(zrfp->trigger(), (std::array<std::uint32_t, 3>{3, 0, 0}));
    EXPECT_EQ(vyn_dev_ioctl(fd, 0xA5, xfer), 0);
    EXPECT_FALSE(zrfp->interrupt_configured());
    EXPECT_EQ(vyn_dev_ioctl(fd, 0x12, xfer), 0);
    EXPECT_FALSE(zrfp->resources_held());
    EXPECT_EQ(vyn_dev_ioctl(fd, 0x77, xfer), -1);
    EXPECT_EQ(errno, ENOTTY);
    vyn_dev_close(fd);

    EXPECT_EQ(zrfp->key_events(), (std::vector<std::uint32_t>{28}));
    EXPECT_EQ(zrfp->count(0xA4), 1u);
    auto io = zrfp->ioctls();
    // The refused code 0x77 is not listed, leaving the eight accepted requests in call order;
    // index 4 is the 0x31 call with 28.
    ASSERT_EQ(io.size(), 8u);
    EXPECT_EQ(io[0].code, 5u);
    EXPECT_EQ(io[0].xfer, (std::array<std::uint32_t, 4>{1, 0, 0, 1}));
    EXPECT_EQ(io[4].xfer[0], 28u);
}

TEST_F(Devio, ZrfpIsReadableWhileConfiguredAndTheFingerIsDown) {
    auto zrfp = platform::install_fake_zrfp();
    int fd = vyn_dev_open("/dev/zrfp0", O_RDWR);
    std::uint32_t xfer[4] = {3, 0, 0, 0};
    platform::virtual_finger().down();
    EXPECT_EQ(poll_one(fd, POLLIN, 0), 0);  // not configured
    // Readiness follows state, not a new touch: the finger is already down, so configuring the
    // interrupt is enough to make poll report POLLIN.
    vyn_dev_ioctl(fd, 0xA4, xfer);
    EXPECT_EQ(poll_one(fd, POLLIN, 0), POLLIN);
    zrfp->set_extra_revents(POLLERR);
    EXPECT_EQ(poll_one(fd, POLLIN, 0), POLLIN | POLLERR);
    zrfp->set_extra_revents(0);
    platform::virtual_finger().up();
    EXPECT_EQ(poll_one(fd, POLLIN, 20), 0);

    std::thread toucher([] {
        usleep(20000);
        platform::virtual_finger().down();
    });
    // Waits without a limit, so the finger move has to wake a poll that is already blocked.
    EXPECT_EQ(poll_one(fd, POLLIN, -1), POLLIN);
    toucher.join();
    vyn_dev_ioctl(fd, 0xA5, xfer);
    EXPECT_EQ(poll_one(fd, POLLIN, 0), 0);
    vyn_dev_close(fd);
}

TEST_F(Devio, ZrfpFailuresAndAMissingNode) {
    auto zrfp = platform::install_fake_zrfp();
    int fd = vyn_dev_open("/dev/zrfp0", O_RDWR);
    std::uint32_t xfer[4] = {1, 0, 0, 1};
    // Fails the next two requests with code 5. They change neither the power state nor count(5),
    // and the third passes without clearing the rule, as a retrying caller would need.
    zrfp->fail(DevCall::Ioctl, EIO, 0, 2, 5);
    EXPECT_EQ(vyn_dev_ioctl(fd, 5, xfer), -1);
    EXPECT_EQ(vyn_dev_ioctl(fd, 5, xfer), -1);
    EXPECT_FALSE(zrfp->powered());
    EXPECT_EQ(zrfp->count(5), 0u);
    EXPECT_EQ(vyn_dev_ioctl(fd, 5, xfer), 0);
    EXPECT_TRUE(zrfp->powered());
    vyn_dev_close(fd);

    // The fake stays installed but acts like an absent node, so access and open both give ENOENT.
    zrfp->set_present(false);
    EXPECT_EQ(vyn_dev_access("/dev/zrfp0", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vyn_dev_open("/dev/zrfp0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- uevent socket

TEST_F(Devio, UeventSocketCarriesTheTestsMessages) {
    auto uevent = platform::install_fake_uevent();
    // There is no socket to deliver to yet, so the message is dropped and not kept for a later
    // one.
    EXPECT_FALSE(uevent->send("early"));
    int fd = vyn_dev_socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(fd, 0);
    int size = 65536;
    EXPECT_EQ(vyn_dev_setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 4242;
    addr.nl_groups = 0xffffffff;
    EXPECT_EQ(vyn_dev_bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(uevent->receive_buffer(), 65536);
    EXPECT_TRUE(uevent->bound());
    EXPECT_EQ(uevent->bound_pid(), 4242u);
    EXPECT_EQ(uevent->bound_groups(), 0xffffffffu);

    // The length is given because the text holds NUL separators; without it the string would end
    // after "PANEL=1". The count is 8 bytes for the first field and 45 for the second, each with
    // its NUL.
    const std::string panel("PANEL=1\0DEVPATH=/devices/platform/soc/soc:orvalis_fp\0", 53);
    ASSERT_TRUE(uevent->send(panel));
    ASSERT_TRUE(uevent->send(""));
    ASSERT_TRUE(uevent->send(std::string(3000, 'a')));
    std::vector<char> buf(2048);
    EXPECT_EQ(vyn_dev_recv(fd, buf.data(), buf.size(), 0), 53);
    EXPECT_EQ(std::string(buf.data(), 53), panel);
    // An empty datagram also gives 0, so on this socket 0 does not mean that the other end has
    // closed.
    EXPECT_EQ(vyn_dev_recv(fd, buf.data(), buf.size(), 0), 0);
    EXPECT_EQ(vyn_dev_recv(fd, buf.data(), buf.size(), 0), 2048);  // the rest of the datagram is lost
    // Nothing is left to read: the 952 bytes of the 3000 that did not fit went with their
    // datagram.
    EXPECT_EQ(poll_one(fd, POLLIN, 0), 0);
    EXPECT_EQ(vyn_dev_close(fd), 0);
    EXPECT_FALSE(uevent->send("late"));
    EXPECT_EQ(uevent->sockets_opened(), 1);
}

TEST_F(Devio, UeventSocketCallsFailOnRequest) {
    auto uevent = platform::install_fake_uevent();
    uevent->fail(DevCall::Socket, EMFILE);
    EXPECT_EQ(vyn_dev_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT), -1);
    EXPECT_EQ(errno, EMFILE);
    int fd = vyn_dev_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(fd, 0);
    uevent->fail(DevCall::Bind, EADDRINUSE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    EXPECT_EQ(vyn_dev_bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_FALSE(uevent->bound());
    uevent->fail(DevCall::Recv, EINTR);
    char c;
    // No datagram is waiting and the socket is blocking, so this returns only because the forced
    // failure takes the place of a real receive.
    EXPECT_EQ(vyn_dev_recv(fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, EINTR);
    vyn_dev_close(fd);
}

// ---- virtual finger

TEST_F(Devio, FingerListenersSeeEveryMove) {
    auto& finger = platform::virtual_finger();
    std::vector<std::pair<bool, int>> seen;
    // The listener holds a reference to a local vector while the finger is process-wide, so it
    // must be removed before this test ends.
    int id = finger.add_listener([&](bool down, int force) { seen.emplace_back(down, force); });
    finger.down();
    finger.set_force(300);
    finger.down();  // already down: one touch
    finger.up();
    finger.remove_listener(id);
    finger.down();
    // Each call is reported, even a repeated down, and lifting the finger keeps the force. The
    // last down comes after removal, so it is missing here but makes the second touch.
    EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{true, 0}, {true, 300}, {true, 300}, {false, 300}}));
    EXPECT_EQ(finger.touches(), 2u);
    EXPECT_TRUE(finger.is_down());
    EXPECT_EQ(finger.force(), 300);
    finger.reset();
    EXPECT_FALSE(finger.is_down());
    EXPECT_EQ(finger.touches(), 0u);
}

// Stresses opening, reading, polling and closing on four threads while a fifth keeps notifying.
// Each round must see a change, giving 4 * 50 = 200 wakeups.
TEST_F(Devio, ManyPollersAndMoversAtOnce) {
    auto line = platform::sysfs_add_fingerprint_device("fp0", "x");
    constexpr int kPollers = 4, kRounds = 50;
    std::atomic<int> woken{0};
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p) {
        pollers.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                int fd = vyn_dev_open("/sys/class/fingerprint/fp0/irq", O_RDONLY | O_NONBLOCK);
                char c;
                vyn_dev_read(fd, &c, 1);
                // Taken after the open, so a notification that falls between the two is not lost:
                // poll still reports it for this descriptor.
                const std::uint64_t before = line->changes();
                while (line->changes() == before) {
                    // A timeout or a failed poll only goes round again; the round ends when poll
                    // reports an event or the change count has moved.
                    if (poll_one(fd, POLLPRI | POLLERR, 1000) > 0) break;
                }
                ++woken;
                vyn_dev_close(fd);
            }
        });
    }
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop) line->notify();
    });
    // The pollers are joined before the mover is stopped, as a poller still in a round would
    // otherwise wait for a notification that never comes.
    for (auto& t : pollers) t.join();
    stop = true;
    mover.join();
    EXPECT_EQ(woken.load(), kPollers * kRounds);
    EXPECT_EQ(line->open_files(), 0);
}

}  // namespace
