// Looking at the memory and clearing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "text.h"  // truncate_label, the display texts

namespace kovra {

class Admin {
 public:
  explicit Admin(Connection& conn) : conn_(conn) {}

  Result<MemoryStatus> status();
  Result<PurgeReport> purge(const PurgeFilter& filter);
  // A short display text of the node (at most 30 characters, then "..."), or none.
  Result<std::optional<std::string>> node_content(const NodeRef& node);
  Result<std::optional<Category>> node_category(NodeId node);
  Result<std::vector<Category>> subcategories(CategoryId parent);
  Result<std::vector<Category>> categories(std::optional<float> min_stability);
  Result<std::vector<Preference>> preferences(const std::optional<std::string>& domain);

 private:
  Connection& conn_;
};

}  // namespace kovra
