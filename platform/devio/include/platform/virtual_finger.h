// The finger on the simulated sensor. It drives the fake interrupt lines of
// platform/devio_fakes.h, and the simulated trusted applications answer from
// the same finger, so one test script moves every part of a stack at once.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

class VirtualFinger {
public:
    void down();
    void up();
    void set_force(int force);

    bool is_down() const;
    int force() const;
    std::uint64_t touches() const;  // finger-down moves so far

    // The listener runs on the thread that moved the finger, after the fakes
    // have seen the move, with no lock held. Returns an id for remove_listener.
    int add_listener(std::function<void(bool down, int force)> listener);
    void remove_listener(int id);

    // Finger up, force 0, no touches, no listeners.
    void reset();
};

// The process-wide finger.
VirtualFinger& virtual_finger();

}  // namespace platform
