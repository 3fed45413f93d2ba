// A HAL opened on the simulated world, with its callbacks recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "hal_world.h"
#include "zel_hal.h"

namespace zel_test {

// SetUp builds the world but leaves the device null, so a test can script the simulated
// application before it calls open or open_group.
class HalTest : public ::testing::Test {
protected:
    void SetUp() override { m_world = std::make_unique<SimWorld>(); }
    void TearDown() override {
        // The device goes before the world it talks to. A test that closed the device itself has
        // set m_dev to null, and this call then gets null.
        zel_hal_close(m_dev);
        m_dev = nullptr;
        m_world.reset();
    }

    void open() { ASSERT_EQ(zel_hal_open(&m_dev, recording_callbacks(), &m_rec), 0); }
    void open_group(uint32_t gid = 0) {
        open();
        ASSERT_EQ(zel_set_active_group(m_dev, gid, m_world->store_dir().c_str()), 0);
    }
    Bytes key() { return m_world->hmac_key(); }
    template <typename F>
    auto with_ta(F f) {
        return m_world->with_ta(f);
    }
    Bytes enrol_token(uint64_t challenge) { return sign_token(key(), challenge, 77, 0, 5); }
    // A whole enrolment of the default script; returns the new finger id.
    uint32_t enroll_finger(uint32_t gid = 0) {
        // Without this, the final event of an earlier enrolment would end the wait below at once
        // and return the old finger's id.
        m_rec.clear();
        const uint64_t challenge = zel_pre_enroll(m_dev);
        const Bytes token = enrol_token(challenge);
        EXPECT_EQ(zel_enroll(m_dev, token.data(), static_cast<uint32_t>(token.size()), gid, 60), 0);
        uint32_t fid = 0;
        // Progress events carry finger id 0, as in "enroll 0 0 2", so they do not end the wait. An
        // error ends it with fid 0.
        m_rec.wait_for([&](const std::vector<Event>& ev) {
            for (const Event& e : ev)
                if ((e.kind == "enroll" && e.a != 0 && e.c == 0) || e.kind == "error") {
                    fid = e.kind == "enroll" ? static_cast<uint32_t>(e.a) : 0;
                    return true;
                }
            return false;
        });
        // The event can arrive while the task is still finishing; joining lets the caller read
        // files and application state after it.
        zel_worker_join_task(m_dev->worker);
        return fid;
    }
    void wait_idle() { zel_worker_join_task(m_dev->worker); }

    std::unique_ptr<SimWorld> m_world;
    Recorder m_rec;
    zel_hal_context_t* m_dev = nullptr;
};

}  // namespace zel_test
