/*
 * Hands out pointers to two constant name lists and compares two unsigned counts, keeping no state
 * that changes between calls.
 */
#include "tovanik_chi_utils.h"

#include <cstdio>

namespace {

// Built when the library is loaded, released when it is unloaded.
const std::vector<const char*> kRawInputs = {
        "TARGET_BUFFER_IRAW_IN0", "TARGET_BUFFER_IRAW_IN1", "TARGET_BUFFER_IRAW_IN2",  "TARGET_BUFFER_IRAW_IN3",
        "TARGET_BUFFER_IRAW_IN4", "TARGET_BUFFER_IRAW_IN5", "TARGET_BUFFER_IRAW_IN6",  "TARGET_BUFFER_IRAW_IN7",
        "TARGET_BUFFER_IRAW_IN8", "TARGET_BUFFER_IRAW_IN9", "TARGET_BUFFER_IRAW_IN10", "TARGET_BUFFER_IRAW_IN11"};
const std::vector<const char*> kMergedOutput = {"TARGET_BUFFER_IDEALRAW_OUT_MERGE"};

}  // namespace

extern "C" const std::vector<const char*>* customTarget(int kind) {
    switch (kind) {
        case 1: return &kRawInputs;
        case 2: return &kMergedOutput;
        default: return nullptr;
    }
}

extern "C" int checkReq(unsigned first, unsigned second) {
    if (first >= second) return 1;
    std::printf("error chitovutils req invalid!\n");
    // Without the flush the line could sit in the stdio buffer when stdout is a pipe or file, and
    // be lost if the process then died abnormally.
    std::fflush(stdout);
    return 0;
}
