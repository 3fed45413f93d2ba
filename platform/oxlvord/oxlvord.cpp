/*
 * Answers the engine's C calls in-process. Each entry point first copies its arguments into a
 * record, then picks its result from the scripted values and the set of live handles. The
 * functions in platform::oxlvord set those values and return copies of the records, so a caller
 * can read them while other threads go on. Both sides share one State under one mutex; only the
 * two rendezvous counters stand outside it. Init issues the handle that the other calls need, and
 * calls with an unknown handle are recorded as well.
 */
#include "oxlvord/oxlvord.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/oxlvord_stub.h"

namespace platform {
namespace oxlvord {

const char* const kVersionText = "VORD-stub-1.0";
const char* const kBuildDateText = "2026-01-01";

}  // namespace oxlvord
}  // namespace platform

namespace {

using platform::oxlvord::InitCall;
using platform::oxlvord::ProcessCall;

struct State {
    std::mutex mutex;  // guards every field below
    int initResult = 0;
    int processResult = 0;
    uint32_t nextHandle = 1;
    std::set<uint32_t> live;
    std::vector<InitCall> inits;
    std::vector<ProcessCall> processes;
    std::vector<uint32_t> versions;
    std::vector<uint32_t> uninits;
    OxlVersion version{};
};

// A function-local static is built once, at first use, even when several threads get here
// together.
State& state() {
    static State s;
    return s;
}

std::atomic<uint32_t> g_rendezvous{0};  // calls that meet; 0: off
std::atomic<uint32_t> g_arrived{0};

// Calls are grouped by arrival. With n = 3, arrivals 0 to 2 get ticket 0 and wait for a count of
// 3, arrivals 3 to 5 get ticket 1 and wait for 6. A group that does not fill keeps spinning.
void meet() {
    uint32_t n = g_rendezvous.load();
    if (n == 0) return;
    uint32_t ticket = g_arrived.fetch_add(1) / n;  // the group this call belongs to
    while (g_arrived.load() < (ticket + 1) * n) std::this_thread::yield();
}

std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    if (!p) return {};
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Chroma rows are as wide as luma rows for the interleaved formats 0 and 1,
// half as wide otherwise.
uint32_t chroma_row_bytes(const OxlImageDesc& d) {
    return d.format == 0 || d.format == 1 ? d.width : d.width / 2;
}

// Calls row(plane index, row number, byte count) for each row and skips a null plane. Halving
// rounds down, so a height of 5 gives 2 chroma rows.
template <typename Row>
void for_each_row(const OxlImageDesc& d, Row row) {
    for (uint32_t y = 0; y < d.height && d.plane[0]; ++y) row(0, y, d.width);
    for (uint32_t y = 0; y < d.height / 2 && d.plane[1]; ++y) row(1, y, chroma_row_bytes(d));
}

// Padding between width and stride is dropped: a 4x4 NV12 image gives 16 luma and 8 chroma bytes,
// whatever its strides.
std::vector<uint8_t> frame_of(const OxlImageDesc& d) {
    std::vector<uint8_t> out;
    for_each_row(d, [&](int p, uint32_t y, uint32_t n) {
        const uint8_t* src = d.plane[p] + static_cast<size_t>(y) * static_cast<size_t>(d.stride[p]);
        out.insert(out.end(), src, src + n);
    });
    return out;
}

// Each side steps by its own stride and padding is not written. When the sizes differ the output
// stays as it was.
void write_transform(const OxlImageDesc& in, const OxlImageDesc& out) {
    if (in.width != out.width || in.height != out.height) return;
    for_each_row(in, [&](int p, uint32_t y, uint32_t n) {
        if (!out.plane[p]) return;
        const uint8_t* src = in.plane[p] + static_cast<size_t>(y) * static_cast<size_t>(in.stride[p]);
        uint8_t* dst = out.plane[p] + static_cast<size_t>(y) * static_cast<size_t>(out.stride[p]);
        for (uint32_t x = 0; x < n; ++x) dst[x] = static_cast<uint8_t>(255 - src[x]);
    });
}

}  // namespace

extern "C" int oxlVORDInit(const OxlPathDesc* paramList, const OxlPathDesc* aiModel,
                           const OxlCalibDesc* calib, int32_t mode, int32_t reserved,
                           uint32_t* handle) {
    InitCall call;
    call.paramListDesc = bytes_of(paramList, sizeof(OxlPathDesc));
    call.aiModelDesc = bytes_of(aiModel, sizeof(OxlPathDesc));
    call.calibDesc = bytes_of(calib, sizeof(OxlCalibDesc));
    if (paramList && paramList->path) call.paramListPath = paramList->path;
    if (aiModel && aiModel->path) call.aiModelPath = aiModel->path;
    // The size test comes before the cast, which would turn a negative count into a huge one.
    if (calib && calib->data && calib->size > 0) call.calibBytes = bytes_of(calib->data, static_cast<size_t>(calib->size));
    call.mode = mode;
    call.reserved = reserved;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded ahead of the checks, so refused calls show up too.
    s.inits.push_back(std::move(call));
    if (!handle) return -2;
    if (s.initResult != 0) return s.initResult;
    // Only a successful call uses up a number; the first one after reset() gets 1.
    uint32_t h = s.nextHandle++;
    s.live.insert(h);
    *handle = h;
    return 0;
}

extern "C" const OxlVersion* oxlVORDGetVersion(uint32_t handle) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.versions.push_back(handle);
    if (!s.live.count(handle)) return nullptr;
    s.version.version = platform::oxlvord::kVersionText;
    s.version.buildDate = platform::oxlvord::kBuildDateText;
    // The record lives in the shared State, so the caller must not free it.
    return &s.version;
}

extern "C" int oxlVORDProcess(float zoomRatio, float one, uint32_t handle, const OxlImageDesc* input,
                              const OxlImageDesc* output, int32_t rotation, const OxlFaceList* faces,
                              int32_t faceFlag) {
    ProcessCall call;
    call.zoomRatio = zoomRatio;
    call.one = one;
    call.handle = handle;
    call.inputDesc = bytes_of(input, sizeof(OxlImageDesc));
    call.outputDesc = bytes_of(output, sizeof(OxlImageDesc));
    call.rotation = rotation;
    call.hasFaces = faces != nullptr;
    call.faceList = bytes_of(faces, sizeof(OxlFaceList));
    call.faceFlag = faceFlag;
    // Taken before the transform, so the record holds the original bytes even when input and
    // output share planes.
    if (input) call.inputFrame = frame_of(*input);
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // An unknown handle gives -3 whatever result was scripted.
    int result = s.live.count(handle) ? s.processResult : -3;
    s.processes.push_back(std::move(call));
    // Meeting with the mutex held would keep the other calls of the group from ever arriving.
    lock.unlock();
    if (result == 0 && input && output) write_transform(*input, *output);
    meet();
    return result;
}

extern "C" int oxlVORDUninit(uint32_t handle) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.uninits.push_back(handle);
    // erase returns how many entries it removed, so a second release of a handle gives -3.
    return s.live.erase(handle) ? 0 : -3;
}

namespace platform {
namespace oxlvord {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initResult = 0;
    s.processResult = 0;
    s.nextHandle = 1;
    s.live.clear();
    s.inits.clear();
    s.processes.clear();
    s.versions.clear();
    s.uninits.clear();
    g_rendezvous.store(0);
    g_arrived.store(0);
}

void set_init_result(int result) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().initResult = result;
}

void set_process_result(int result) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().processResult = result;
}

// To be called while no process call is running: clearing the count would take away arrivals that
// waiting calls rely on.
void set_process_rendezvous(uint32_t calls) {
    g_arrived.store(0);
    g_rendezvous.store(calls);
}

std::vector<InitCall> init_calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().inits;
}

std::vector<ProcessCall> process_calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().processes;
}

std::vector<uint32_t> version_queries() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().versions;
}

std::vector<uint32_t> uninit_calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().uninits;
}

uint32_t live_handles() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return static_cast<uint32_t>(state().live.size());
}

}  // namespace oxlvord
}  // namespace platform
