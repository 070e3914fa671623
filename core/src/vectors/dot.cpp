/*
 * Computes a float dot product with one of two kernels: a scalar loop, or an AVX2/FMA loop. The
 * choice is made once per process from a processor feature check and kept in a function-local
 * static. dot_f32 and dot_f32_kernel both read that same choice, so the name reported is always
 * the kernel in use.
 */
#include "vectors/dot.h"

#include <immintrin.h>

namespace kovra {

namespace {

float dot_scalar(const float* a, const float* b, size_t n) {
  // Four independent sums let the compiler keep the multiply-adds in flight.
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  size_t e = 0;
  // Whole groups of four go through the four sums, and the second loop adds the last n % 4
  // products into s0. For example, n = 10 runs two groups and then adds e = 8 and 9 alone.
  for (; e + 4 <= n; e += 4) {
    s0 += a[e] * b[e];
    s1 += a[e + 1] * b[e + 1];
    s2 += a[e + 2] * b[e + 2];
    s3 += a[e + 3] * b[e + 3];
  }
  for (; e < n; ++e) s0 += a[e] * b[e];
  return (s0 + s1) + (s2 + s3);
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  size_t e = 0;
  // Each step takes 32 floats into four 8-lane accumulators, then steps of 8 follow, then scalar
  // code for the last n % 8. For example, n = 45 gives one 32-step, one 8-step ending at e = 40,
  // then five scalar products.
  for (; e + 32 <= n; e += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e), _mm256_loadu_ps(b + e), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e + 8), _mm256_loadu_ps(b + e + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e + 16), _mm256_loadu_ps(b + e + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e + 24), _mm256_loadu_ps(b + e + 24), s3);
  }
  for (; e + 8 <= n; e += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e), _mm256_loadu_ps(b + e), s0);
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  // Folds the eight lanes down to one: the upper half is added to the lower half, then the upper
  // pair to the lower pair, then lane 1 to lane 0.
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_movehdup_ps(half));
  float total = _mm_cvtss_f32(half);
  for (; e < n; ++e) total += a[e] * b[e];
  return total;
}

using Kernel = float (*)(const float*, const float*, size_t);

bool has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

Kernel chosen_kernel() {
  // The local static is initialised once, safely across threads, so the feature check runs only at
  // the first call.
  static const Kernel kernel = has_avx2_fma() ? dot_avx2 : dot_scalar;
  return kernel;
}

}  // namespace

float dot_f32(const float* a, const float* b, size_t n) { return chosen_kernel()(a, b, n); }

const char* dot_f32_kernel() { return chosen_kernel() == dot_avx2 ? "avx2+fma" : "scalar"; }

}  // namespace kovra
