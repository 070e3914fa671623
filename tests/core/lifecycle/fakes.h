// Small stand-ins for the host's collaborators, shared by the lifecycle tests:
// a provider that hands back planted results (or a planted error) and records
// what it was asked, and an observer that records every notification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "provider.h"

namespace kovra::testing {

class PlantedProvider final : public ConsolidationProvider {
 public:
  // What the provider returns; an error, when set, is returned instead.
  std::vector<NewSemanticNode> nodes;
  std::vector<NewImpression> impressions;
  std::optional<KovraError> knowledge_error;
  std::optional<KovraError> impressions_error;

  // What it was asked.
  std::vector<std::vector<Episode>> knowledge_calls;
  std::vector<Interaction> impression_calls;

  Result<std::vector<NewSemanticNode>> extract_knowledge(const std::vector<Episode>& episodes) override {
    knowledge_calls.push_back(episodes);
    if (knowledge_error) return *knowledge_error;
    return nodes;
  }
  Result<std::vector<NewImpression>> extract_impressions(const Interaction& interaction) override {
    impression_calls.push_back(interaction);
    if (impressions_error) return *impressions_error;
    return impressions;
  }
  Result<bool> detect_contradiction(const SemanticNode&, const SemanticNode&) override { return false; }
};

inline NewSemanticNode planted_node(std::string content, std::vector<EpisodeId> sources,
                                    std::optional<Embedding> embedding = std::nullopt) {
  NewSemanticNode node;
  node.content = std::move(content);
  node.node_type = SemanticType::Fact;
  node.confidence = 0.8f;
  node.source_episodes = std::move(sources);
  node.embedding = std::move(embedding);
  return node;
}

}  // namespace kovra::testing
