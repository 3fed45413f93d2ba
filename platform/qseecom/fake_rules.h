// Failure rules shared by the two halves of the stand-in.
#pragma once

#include <vector>

namespace platform {
namespace detail {

template <typename Call>
struct FailRule {
    Call call;
    int result;
    int after;
    int times;  // -1: without end
};

// Returns true and sets result when a rule takes this call.
template <typename Call>
bool take_failure(std::vector<FailRule<Call>>& rules, Call call, int& result) {
    for (auto& r : rules) {
        if (r.call != call || r.times == 0) continue;
        if (r.after > 0) {
            --r.after;
            continue;
        }
        if (r.times > 0) --r.times;
        result = r.result;
        return true;
    }
    return false;
}

void ion_reset();

}  // namespace detail
}  // namespace platform
