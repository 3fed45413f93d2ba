/*
 * Provides log filtering, counted allocations and a table of host buffers that stands behind
 * CHIBufferManager. A buffer is registered under a handle, GetCPUAddress then resolves that handle
 * to its address, and PutCPUAddress ends the mapping; both leave a record that TakeMappingRecords
 * collects. Logging and allocation state is atomic, while the buffer state shares one mutex.
 */
#include <android/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chi/chi_common.h"
#include "chi/chi_host.h"
#include "chi/chi_stream.h"

namespace {

std::atomic<uint32_t> g_logMask{0};
std::atomic<int> g_failAfter{-1};
std::atomic<long> g_allocations{0};

struct HostBuffer {
    // Not owned: unregistering drops the table entry and does not free the memory.
    void* data;
    size_t size;
};

std::mutex g_bufferMutex;  // guards g_buffers, g_mappings and g_outstanding
std::map<void*, HostBuffer> g_buffers;
std::vector<chihost::MappingRecord> g_mappings;
size_t g_outstanding = 0;

int android_priority(ChiLogLevel level) {
    switch (level) {
        case ChiLogLevel::Error: return ANDROID_LOG_ERROR;
        case ChiLogLevel::Warn: return ANDROID_LOG_WARN;
        case ChiLogLevel::Info: return ANDROID_LOG_INFO;
        case ChiLogLevel::Debug: return ANDROID_LOG_DEBUG;
        case ChiLogLevel::Verbose:
        // Both levels share one Android priority; they differ only in the mask bit that enables
        // them.
        case ChiLogLevel::Full: return ANDROID_LOG_VERBOSE;
    }
    return ANDROID_LOG_INFO;
}

bool allowed(ChiLogLevel level) {
    // The mask starts at 0, so Verbose and Full stay silent until their bits are set. The other
    // levels ignore the mask.
    uint32_t mask = g_logMask.load();
    if (level == ChiLogLevel::Verbose) return (mask & ChiLogMaskVerbose) != 0;
    if (level == ChiLogLevel::Full) return (mask & ChiLogMaskFull) != 0;
    return true;
}

}  // namespace

void ChiLogWrite(ChiLogLevel level, const char* tag, const char* fmt, ...) {
    if (!allowed(level)) return;
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(android_priority(level), tag, fmt, ap);
    va_end(ap);
}

uint32_t ChiLogGetMask() { return g_logMask.load(); }
void ChiLogSetMask(uint32_t mask) { g_logMask.store(mask); }

namespace ChxUtils {

void* Calloc(size_t size) {
    int left = g_failAfter.load();
    while (left >= 0) {
        // A failed exchange reloads left, so concurrent callers each consume their own step. With
        // a start value of 2, two calls pass, the third sees 0 and returns null, and the counter
        // rests at -1, which turns the countdown off.
        if (g_failAfter.compare_exchange_weak(left, left - 1)) {
            if (left == 0) return nullptr;
            break;
        }
    }
    // A zero size still requests one byte, so null means failure and not an empty request.
    void* p = std::calloc(1, size ? size : 1);
    if (p) ++g_allocations;
    return p;
}

void Free(void* p) {
    if (!p) return;
    // Pairs with the increment in Calloc, so memory from elsewhere must not be passed here or the
    // outstanding count goes wrong.
    --g_allocations;
    std::free(p);
}

}  // namespace ChxUtils

void* CHIBufferManager::GetCPUAddress(const ChiBufferInfo* pBufferInfo, size_t size) {
    std::lock_guard<std::mutex> lock(g_bufferMutex);
    void* handle = pBufferInfo ? pBufferInfo->phBuffer : nullptr;
    void* address = nullptr;
    auto it = g_buffers.find(handle);
    // A null handle, another buffer type, an unregistered handle or a size beyond the registered
    // one leaves the address null.
    if (handle && pBufferInfo->bufferType == ChiBufferTypeGralloc && it != g_buffers.end() &&
        size <= it->second.size) {
        address = it->second.data;
        ++g_outstanding;
    }
    // Failed attempts are recorded too, with a null address, but do not raise g_outstanding.
    g_mappings.push_back({false, handle, size, address});
    return address;
}

void CHIBufferManager::PutCPUAddress(const ChiBufferInfo* pBufferInfo, size_t size, void* pAddress) {
    std::lock_guard<std::mutex> lock(g_bufferMutex);
    g_mappings.push_back({true, pBufferInfo ? pBufferInfo->phBuffer : nullptr, size, pAddress});
    // A null address matches a failed GetCPUAddress and is not counted. The zero test keeps the
    // unsigned counter from wrapping.
    if (pAddress && g_outstanding > 0) --g_outstanding;
}

namespace chihost {

void RegisterHostBuffer(void* handle, void* data, size_t size) {
    std::lock_guard<std::mutex> lock(g_bufferMutex);
    g_buffers[handle] = {data, size};
}

void UnregisterHostBuffer(void* handle) {
    std::lock_guard<std::mutex> lock(g_bufferMutex);
    g_buffers.erase(handle);
}

std::vector<MappingRecord> TakeMappingRecords() {
    std::lock_guard<std::mutex> lock(g_bufferMutex);
    // Moving out leaves the list empty, so each record is returned once. The lock is still held
    // while the result is built.
    return std::move(g_mappings);
}

size_t OutstandingMappings() {
    std::lock_guard<std::mutex> lock(g_bufferMutex);
    return g_outstanding;
}

// Makes one later Calloc fail after skip successful passes; a negative value turns this off.
void FailAllocationAfter(int skip) { g_failAfter.store(skip < 0 ? -1 : skip); }

long OutstandingAllocations() { return g_allocations.load(); }

}  // namespace chihost
