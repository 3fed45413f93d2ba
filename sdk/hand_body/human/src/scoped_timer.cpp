/*
 * Times labelled stretches on a steady clock: report prints each mark's distance from the one
 * before, then the total from construction up to the report call, all in milliseconds.
 */
#include "sdk/human/scoped_timer.h"

#include <string>

namespace sdk {

namespace {

double milliseconds(std::chrono::steady_clock::duration d) {
    // Counted in nanoseconds first so that fractions survive: 1500000 ns gives 1.5.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) * 1e-6;
}

}  // namespace

ScopedTimer::ScopedTimer() : m_start(Clock::now()) {}

void ScopedTimer::mark(std::string label) { m_marks.emplace_back(std::move(label), Clock::now()); }

void ScopedTimer::report(std::ostream& out) const {
    Clock::time_point previous = m_start;
    for (const auto& m : m_marks) {
        out << m.first << " " << milliseconds(m.second - previous) << std::endl;
        previous = m.second;
    }
    out << "scoped timer finished, total time: " << milliseconds(Clock::now() - m_start)
        << std::endl;
    out << std::string(56, '-') << std::endl;
}

}  // namespace sdk
