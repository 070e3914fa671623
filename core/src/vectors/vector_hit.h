// One hit of a vector search: what every vector search (the exact scan, the
// approximate graph) answers with, and what the channels above them read.
#pragma once

#include "types.h"

namespace kovra {

struct VectorHit {
  NodeRef node;
  float similarity = 0.0f;
  bool operator==(const VectorHit&) const = default;
};

}  // namespace kovra
