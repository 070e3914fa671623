// Graph look-ups: a node's associates and the strongest link.
#pragma once

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "db.h"

namespace kovra {

class Graph {
 public:
  explicit Graph(Connection& conn) : conn_(conn) {}

  // The nodes activated from `node` in `depth` passes, most activated first,
  // without the node itself.
  Result<std::vector<std::pair<NodeRef, float>>> neighbors(const NodeRef& node, uint32_t depth);
  // (source, target, forward weight) of the strongest link, if any.
  Result<std::optional<std::tuple<NodeRef, NodeRef, float>>> strongest_link();

 private:
  Connection& conn_;
};

}  // namespace kovra
