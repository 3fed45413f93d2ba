#pragma once
// Camera framework basics shared by the feature-graph kit and its plug-ins:
// status codes, log macros and the framework allocator.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

using CDKResult = int;

constexpr CDKResult ChiResultSuccess = 0;
constexpr CDKResult ChiResultFailed = 1;
constexpr CDKResult ChiResultUnsupported = 2;
constexpr CDKResult ChiResultInvalidArg = 4;
// Invalid argument, also the status of a failed buffer fetch.
constexpr CDKResult ChiResultInvalidPointer = 5;
constexpr CDKResult ChiResultNoMemory = 8;

enum class ChiLogLevel { Error, Warn, Info, Debug, Verbose, Full };

// Verbose and full lines are written only when the log mask allows them.
constexpr uint32_t ChiLogMaskVerbose = 1u << 0;
constexpr uint32_t ChiLogMaskFull = 1u << 1;

void ChiLogWrite(ChiLogLevel level, const char* tag, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
uint32_t ChiLogGetMask();
void ChiLogSetMask(uint32_t mask);

#ifndef CHI_LOG_TAG
#define CHI_LOG_TAG "CHIFEATURE2"
#endif

#define CHI_LOG_ERROR(...) ChiLogWrite(ChiLogLevel::Error, CHI_LOG_TAG, __VA_ARGS__)
#define CHI_LOG_WARN(...) ChiLogWrite(ChiLogLevel::Warn, CHI_LOG_TAG, __VA_ARGS__)
#define CHI_LOG_INFO(...) ChiLogWrite(ChiLogLevel::Info, CHI_LOG_TAG, __VA_ARGS__)
#define CHI_LOG_DEBUG(...) ChiLogWrite(ChiLogLevel::Debug, CHI_LOG_TAG, __VA_ARGS__)
#define CHI_LOG_VERBOSE(...) ChiLogWrite(ChiLogLevel::Verbose, CHI_LOG_TAG, __VA_ARGS__)
#define CHI_LOG_FULL(...) ChiLogWrite(ChiLogLevel::Full, CHI_LOG_TAG, __VA_ARGS__)

namespace ChxUtils {

// Zeroed memory from the framework heap; null when it is exhausted.
void* Calloc(size_t size);
void Free(void* p);

// Objects on the framework heap.
template <typename T, typename... Args>
T* New(Args&&... args) {
    void* p = Calloc(sizeof(T));
    if (!p) return nullptr;
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        Free(p);
        throw;
    }
}

template <typename T>
void Delete(T* p) {
    if (!p) return;
    p->~T();
    Free(p);
}

}  // namespace ChxUtils
