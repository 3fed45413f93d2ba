#pragma once
// The construction timing report of the hair segmentation and human detect
// contexts: labelled marks on the monotonic clock, printed to standard
// output in milliseconds.
#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace sdk {

class ScopedTimer {
public:
    ScopedTimer();
    void mark(std::string label);
    // Each mark's label, a blank and the milliseconds since the previous
    // mark; "scoped timer finished, total time: " and the milliseconds since
    // the start; 56 dashes. Each line ends with a newline and a flush.
    void report(std::ostream& out) const;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_start;
    std::vector<std::pair<std::string, Clock::time_point>> m_marks;
};

// A context's timer, made before the context's other parts (a base listed
// first), reported to standard output once the constructor is through.
struct ConstructionTimer {
    ScopedTimer m_timer;
};

}  // namespace sdk
