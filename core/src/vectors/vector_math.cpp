/*
 * Converts vectors to and from their byte blobs, computes cosine similarity in double precision,
 * gives the error bound for single-precision screens of that similarity, and averages equal-length
 * vectors into a centroid. The functions share no state and can be called in any order.
 */
#include "vectors/vector_math.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace kovra {

std::vector<unsigned char> encode_embedding(std::span<const float> vector) {
  std::vector<unsigned char> blob;
  blob.reserve(vector.size() * 4);
  for (float value : vector) {
    const auto bits = std::bit_cast<uint32_t>(value);
    // Shifts 0, 8, 16 and 24 emit the low byte first whatever the host byte order, so 1.0f (bits
    // 0x3F800000) becomes 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<unsigned char>(bits >> shift));
  }
  return blob;
}

float screening_margin(size_t dims) {
  // Worked out in double and then narrowed: for dims 4 it is 2 * 8 * 2^-24 + 1e-6, about 1.95e-6.
  return static_cast<float>(2.0 * (static_cast<double>(dims) + 4.0) * std::ldexp(1.0, -24) + 1e-6);
}

Embedding decode_embedding(std::span<const unsigned char> blob) {
  Embedding vector;
  vector.reserve(blob.size() / 4);
  // The loop stops before any partial group, so a 10-byte blob gives 2 floats.
  for (size_t i = 0; i + 4 <= blob.size(); i += 4) {
    const uint32_t bits = static_cast<uint32_t>(blob[i]) | static_cast<uint32_t>(blob[i + 1]) << 8 |
                          static_cast<uint32_t>(blob[i + 2]) << 16 | static_cast<uint32_t>(blob[i + 3]) << 24;
    vector.push_back(std::bit_cast<float>(bits));
  }
  return vector;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  double dot = 0.0;
  double norm_a = 0.0;
  double norm_b = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  const double denominator = std::sqrt(norm_b) * std::sqrt(norm_a);
  // This catches a vector whose elements are all zero before 0/0 can produce NaN.
  if (denominator == 0.0) return 0.0f;
  return static_cast<float>(dot / denominator);
}

Embedding mean_vector(std::span<const std::span<const float>> vectors) {
  if (vectors.empty()) return {};
  Embedding sum(vectors.front().size(), 0.0f);
  size_t added = 0;
  for (const auto& v : vectors) {
    // A skipped vector counts toward neither the sum nor the divisor, so {1,2}, {3,4}, {5,6,7}
    // gives {2,3}.
    if (v.size() != sum.size()) continue;
    for (size_t e = 0; e < sum.size(); ++e) sum[e] += v[e];
    ++added;
  }
  // The first vector always matches its own length, so added is at least 1 and the divisor is
  // never zero.
  const float divisor = static_cast<float>(added);
  for (float& e : sum) e /= divisor;
  return sum;
}

}  // namespace kovra
