// The main road on the HAL core: group, enrolment, authentication, removal,
// enumeration and cancel, with the exact callbacks.
#include <sys/stat.h>

#include "hal_fixture.h"

namespace zel_test {
namespace {

std::vector<std::string> of(const Recorder& r) { return r.texts(); }

TEST_F(HalTest, EnrolAuthenticateRemoveEnumerate) {
    open_group();
    const uint32_t fid = enroll_finger();
    ASSERT_NE(fid, 0u);
    // The first field is the finger, still 0 until the last callback names the new one, and the
    // third counts the captures left: 2, 1, 0.
    EXPECT_EQ(of(m_rec), (std::vector<std::string>{"enroll 0 0 2", "acquired 0", "enroll 0 0 1", "acquired 0",
                                                   "enroll " + std::to_string(fid) + " 0 0"}));
    struct stat st;
    ASSERT_EQ(stat(m_world->db_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    m_rec.clear();
    // The challenge needs more than 32 bits, so a cut to 32 anywhere would show when it is read
    // back from the token.
    ASSERT_EQ(zel_authenticate(m_dev, 0xABCDEF0123ull, 0), 0);
    m_rec.wait_for([](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == "auth"; });
    wait_idle();
    const std::vector<Event> ev = m_rec.events();
    ASSERT_EQ(of(m_rec), (std::vector<std::string>{"acquired 2000", "acquired 0",
                                                   "auth " + std::to_string(fid) + " 0 69"}));
    EXPECT_TRUE(token_verifies(key(), ev.back().token));
    EXPECT_EQ(token_challenge(ev.back().token), 0xABCDEF0123ull);

    m_rec.clear();
    ASSERT_EQ(zel_enumerate(m_dev), 0);
    wait_idle();
    EXPECT_EQ(of(m_rec), (std::vector<std::string>{"enumerate " + std::to_string(fid) + " 0 0"}));

    m_rec.clear();
    // Finger 0 asks for all of them: one callback per removed finger, then a closing one with
    // finger 0.
    ASSERT_EQ(zel_remove(m_dev, 0, 0), 0);
    wait_idle();
    EXPECT_EQ(of(m_rec), (std::vector<std::string>{"removed " + std::to_string(fid) + " 0 0", "removed 0 0 0"}));

    m_rec.clear();
    ASSERT_EQ(zel_enumerate(m_dev), 0);
    wait_idle();
    // An empty store still answers, with finger 0, so a caller is not left waiting.
    EXPECT_EQ(of(m_rec), (std::vector<std::string>{"enumerate 0 0 0"}));
}

}  // namespace
}  // namespace zel_test
