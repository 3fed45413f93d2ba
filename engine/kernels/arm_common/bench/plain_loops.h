/*
 * Elementwise float32 sum, product and fused multiply-add over n elements, written to d.
 */
#pragma once
#include <cstddef>

void plain_add(const float* a, const float* b, float* d, size_t n);
void plain_mul(const float* a, const float* b, float* d, size_t n);
void plain_fma(const float* a, const float* b, const float* c, float* d, size_t n);
