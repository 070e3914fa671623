// Vector helpers shared by the stores and the lifecycle: the on-disk encoding
// of a vector, the cosine similarity every comparison in the system uses, the
// bound within which a single-precision screen of it stays, and the
// element-wise mean that makes centroids.
//
// On disk a vector is its elements in order, each an IEEE-754 single in 4
// little-endian bytes, nothing before or after (an n-element vector is a
// 4n-byte blob; the empty vector is a zero-length blob).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "types.h"

namespace kovra {

// The blob of a vector: 4 little-endian bytes per element.
std::vector<unsigned char> encode_embedding(std::span<const float> vector);
// Consecutive 4-byte groups from the start; 1 to 3 trailing bytes are ignored.
Embedding decode_embedding(std::span<const unsigned char> blob);

// Cosine of the angle between two vectors. Dot product and sums of squares
// are accumulated in 64-bit floats in index order (each element widened
// before multiplying); the quotient dot / (|b| * |a|) is narrowed to 32 bits.
// 0 when the lengths differ, a vector is empty, or a norm is zero.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// How far a similarity screened in single precision may lie from
// `cosine_similarity` for vectors of `dims` elements, whether it is a 32-bit
// dot product scaled by the norms or a product of unit-length 32-bit copies:
// rounding each element (twice 2^-24 per product) and summing `dims`
// products in any order (dims times 2^-24 relative to |a| |b|), plus the
// final narrowing; doubled, and a fixed slack on top. A screen keeps every
// pair within this margin of its cut and decides it with cosine_similarity.
float screening_margin(size_t dims);

// Element-wise mean of `vectors` in 32-bit arithmetic: 32-bit zeros as long
// as the first vector, each vector added in order, every element divided by
// the number of vectors added (as a 32-bit float). Vectors whose length
// differs from the first are left out. No vectors gives the empty vector.
Embedding mean_vector(std::span<const std::span<const float>> vectors);

}  // namespace kovra
