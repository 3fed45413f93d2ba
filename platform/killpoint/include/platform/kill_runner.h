// Test support for kill points: runs a scenario in a child process under a
// fresh path root, lets it die at the armed point, then runs a check in a
// second child under the same root.
#pragma once

#include <functional>
#include <string>

namespace platform {

struct KillScenario {
    std::string point;  // kill point to arm (platform/kill_points.h)
    int pass = 1;       // which pass of the point kills
    // First child, under the fresh root, before the point is armed.
    std::function<void()> prepare;
    // First child, with the point armed.
    std::function<void()> run;
    // Second child, under the same root: "" when what is left is right,
    // otherwise a description of what is wrong.
    std::function<std::string()> check;
};

struct KillOutcome {
    bool killed = false;        // the first child died of SIGKILL
    std::string first_child;    // how the first child ended ("killed", "exit 0", "signal 11")
    std::string check_failure;  // the check's text, or how the second child ended badly
};

// Runs both children one after the other and removes the root afterwards.
KillOutcome run_kill_scenario(const KillScenario& scenario);

}  // namespace platform
