// Single-precision dot product with the widest instructions the processor
// running the module offers (AVX2 with FMA when present, plain scalar code
// otherwise), chosen once at the first call.
#pragma once

#include <cstddef>

namespace kovra {

// Sum of a[e] * b[e] for e < n, accumulated in 32-bit floats in an order of
// the kernel's choosing. Its error is within n * 2^-24 * sum |a[e] * b[e]|
// whatever the order, unless a product overflows or falls below the normal
// range.
float dot_f32(const float* a, const float* b, size_t n);

// The kernel dot_f32 uses: "avx2+fma" or "scalar".
const char* dot_f32_kernel();

}  // namespace kovra
