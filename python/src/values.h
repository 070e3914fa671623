// What the four input classes hold: the values as the caller set them, not
// yet validated (a role or node-type word is checked only when the object is
// converted into a core record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Metadata, the core's type of episode labels.
#include "kovra.h"

namespace kovra::py {

struct QueryInput {
  std::string text;
  uint64_t max_results = 5;
  Metadata metadata;  // the scope of the query; empty: everything
};

struct NewEpisodeInput {
  std::string content;
  std::string role;
  std::string session_id;
  int64_t timestamp = 0;
  Metadata metadata;
};

struct InteractionInput {
  std::string text;
  std::string role;
  std::string session_id;
  int64_t timestamp = 0;
};

struct KnowledgeFilterInput {
  std::optional<std::string> node_type;
  std::optional<float> min_confidence;
  std::optional<uint64_t> limit;
  std::optional<std::string> category;
};

}  // namespace kovra::py
