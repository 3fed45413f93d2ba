#pragma once
// Plain loops of the portable MAX rules (Float32: NaN elements ignored, +0
// above -0, from -FLT_MAX; 8-bit: strictly greater replaces, from -128), over
// `planes` NCHW planes, square window K, stride S, padding P on both sides.
#include <cstddef>
#include <cstdint>

void plain_max_pool_f32(const float* s, float* d, size_t planes, size_t IH, size_t IW, size_t OH,
                        size_t OW, size_t K, size_t S, size_t P);
void plain_max_pool_s8(const int8_t* s, int8_t* d, size_t planes, size_t IH, size_t IW, size_t OH,
                       size_t OW, size_t K, size_t S, size_t P);
