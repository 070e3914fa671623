// Small stand-ins for the host's collaborators, shared by the lifecycle tests:
// a provider that hands back planted results (or a planted error) and records
// what it was asked, and an observer that records every notification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "hooks.h"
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

// Every notification, in order.
struct HookLog {
  std::vector<std::string> events;  // "episode", "consolidated", "forgotten"
  std::vector<EpisodeId> stored;
  std::vector<ConsolidationReport> consolidated;
  std::vector<ForgettingReport> forgotten;
  std::vector<bool> inside_transaction;  // per notification, when a connection is watched
};

class RecordingHooks final : public MemoryHooks {
 public:
  // With `watched`, each notification also records whether that connection
  // was still inside a transaction when it came.
  explicit RecordingHooks(std::shared_ptr<HookLog> log, Connection* watched = nullptr)
      : log_(std::move(log)), watched_(watched) {}
  void on_episode_stored(EpisodeId id) override {
    log_->events.push_back("episode");
    log_->stored.push_back(id);
  }
  void on_consolidated(const ConsolidationReport& report) override {
    note();
    log_->events.push_back("consolidated");
    log_->consolidated.push_back(report);
  }
  void on_forgotten(const ForgettingReport& report) override {
    note();
    log_->events.push_back("forgotten");
    log_->forgotten.push_back(report);
  }

 private:
  void note() {
    if (watched_ != nullptr) log_->inside_transaction.push_back(watched_->in_transaction());
  }

  std::shared_ptr<HookLog> log_;
  Connection* watched_;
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
