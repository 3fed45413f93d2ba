#pragma once
// Target names of the multi-frame raw feature and a request-count check.
#include <vector>

#define TOVANIK_CHI_UTILS_API __attribute__((visibility("default")))

// 1: the twelve raw input targets; 2: the merged output target; otherwise
// null. The list belongs to the library: read it, never change or free it.
extern "C" TOVANIK_CHI_UTILS_API const std::vector<const char*>* customTarget(int kind);
// 1 when first >= second; otherwise prints an error line and returns 0.
extern "C" TOVANIK_CHI_UTILS_API int checkReq(unsigned first, unsigned second);
