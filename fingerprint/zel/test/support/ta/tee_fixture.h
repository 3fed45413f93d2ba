// Fixture of the TEE client tests: a private path root with the sensor's
// sysfs entry, the simulated applications and a TEE handle on them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/fake_clock.h"
#include "platform/log_capture.h"
#include "sim_ta.h"
#include "zel_tee.h"

namespace zel_sim {

class TeeFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the TEE handle and reads the build info.
    zel_tee_t* open_tee();
    std::string root_path(const std::string& path) const { return m_root + path; }
    void write_file(const std::string& path, const Bytes& bytes) const;
    Bytes read_file(const std::string& path) const;
    bool file_exists(const std::string& path) const;
    int open_descriptors() const;

    std::string m_root;
    SimApps m_apps;
    std::shared_ptr<SimZelTa> m_ta;
    std::shared_ptr<SimKeymaster> m_km;
    std::shared_ptr<platform::IrqLine> m_irq;
    zel_tee_t* m_tee = nullptr;
};

// Log lines captured while it lives.
class LogLines {
public:
    LogLines() { platform::log_capture_start(); }
    ~LogLines() {
        if (!m_done) platform::log_capture_stop();
    }
    std::vector<std::string> stop();

private:
    bool m_done = false;
};

bool contains(const std::vector<std::string>& lines, const std::string& text);
bool contains_part(const std::vector<std::string>& lines, const std::string& part);

}  // namespace zel_sim
