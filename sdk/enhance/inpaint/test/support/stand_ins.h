/*
 * Replaces the region task's networks with canned answers: the pixels passed in are ignored, while
 * run counts and the last call's geometry are recorded for the tests to check.
 */
#pragma once
// Drivers of the region task that hand back chosen outputs and count
// their runs, for tests that need no network.
#include <map>
#include <string>
#include <vector>

#include "sdk/enhance/general.h"
#include "sdk/enhance/inpaint/drivers.h"

namespace inpaint_test {

class FixedGeneral final : public sdk::GeneralDriver {
public:
    explicit FixedGeneral(std::vector<float> pred) : m_pred(std::move(pred)) {}
    std::map<std::string, float*> run(const void*, int rows, int cols, int channels, int mode,
                                      const float* mask) override {
        ++runs;
        last = {rows, cols, channels, mode};
        // These modes need a mask; a caller that forgets it finds no "pred" in the empty map.
        if ((mode == 2 || mode == 4) && !mask) return {};
        // Points into m_pred, the same buffer on each run, valid while the driver lives.
        return {{"pred", m_pred.data()}, {"glass", nullptr}, {"glare", nullptr}};
    }
    // Counts floats, not bytes.
    uint64_t result_size(const std::string& name) const override {
        return name == "pred" ? m_pred.size() : 0;
    }
    int runs = 0;
    std::vector<int> last;

private:
    std::vector<float> m_pred;
};

class FixedDiscriminator final : public sdk::DeglareDisDriver {
public:
    explicit FixedDiscriminator(float score) : m_score(score) {}
    float run(const uint8_t*) override {
        ++runs;
        return m_score;
    }
    int runs = 0;

private:
    float m_score;
};

}  // namespace inpaint_test
