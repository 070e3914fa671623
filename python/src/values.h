// What the four input classes hold: the values as the caller set them, not
// yet validated (a role or node-type word is checked only when the object is
// converted into a core record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Metadata, the core's type of episode labels.
#include "kovra.h"

namespace kovra::py {

// The keyword-only members after max_results are checked (words, ranges,
// lengths) when the object is built and again when it is queried with.
struct QueryInput {
  std::string text;
  uint64_t max_results = 5;
  Metadata metadata{};  // the scope of the query; empty: everything
  std::optional<std::vector<float>> embedding{};
  std::string match = "all";
  std::optional<std::string> session_id{};
  std::optional<int64_t> since{};
  std::optional<int64_t> until{};
  std::optional<std::vector<std::string>> exclude{};
  std::optional<int64_t> now{};
  std::optional<std::vector<float>> weights{};  // full text, vector, graph
  std::optional<std::vector<std::string>> kinds{};
  bool reinforce = true;  // false: the query changes nothing in the store
  // The query's context, matched by the rerank against each memory's.
  std::optional<std::vector<std::string>> topics{};
  std::optional<std::vector<std::string>> entities{};
  std::optional<float> sentiment{};
  bool include_superseded = false;  // also knowledge that newer knowledge replaced
};

struct NewEpisodeInput {
  std::string content;
  std::string role;
  std::string session_id;
  int64_t timestamp = 0;
  Metadata metadata{};
  std::optional<std::vector<float>> embedding{};
  // The episode's context; a preceding episode gets a temporal link to it.
  std::optional<std::vector<std::string>> topics{};
  std::optional<std::vector<std::string>> entities{};
  std::optional<float> sentiment{};
  std::optional<int64_t> preceding_episode{};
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
  Metadata metadata{};  // the scope listed; empty: every scope
};

}  // namespace kovra::py
