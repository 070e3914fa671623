// The pluggable collaborators: the consolidation provider (knowledge
// extraction, supplied by the host), the embedder, and the provider that
// extracts nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "types.h"

namespace kovra {

class ConsolidationProvider {
 public:
  virtual ~ConsolidationProvider() = default;
  // The knowledge found in `episodes`; called by consolidation.
  virtual Result<std::vector<NewSemanticNode>> extract_knowledge(const std::vector<Episode>& episodes) = 0;
  // The impressions left by one exchange; called by perfuming.
  virtual Result<std::vector<NewImpression>> extract_impressions(const Interaction& interaction) = 0;
  // Whether two nodes contradict each other; called by consolidation when it
  // resolves contradictions.
  virtual Result<bool> detect_contradiction(const SemanticNode& a, const SemanticNode& b) = 0;
  // False only for the stand-in used while the host has supplied no provider:
  // consolidation then counts the episodes and leaves them unconsolidated, so
  // that a provider installed later still sees them.
  virtual bool extracts_knowledge() const { return true; }
};

// Extracts nothing and never fails.
class NoOpProvider final : public ConsolidationProvider {
 public:
  Result<std::vector<NewSemanticNode>> extract_knowledge(const std::vector<Episode>&) override { return std::vector<NewSemanticNode>{}; }
  Result<std::vector<NewImpression>> extract_impressions(const Interaction&) override { return std::vector<NewImpression>{}; }
  Result<bool> detect_contradiction(const SemanticNode&, const SemanticNode&) override { return false; }
  bool extracts_knowledge() const override { return false; }
};

// Turns text into a vector when a caller supplies none.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual Result<Embedding> embed(std::string_view text) = 0;
  // One vector per text, in order. The default embeds them one at a time;
  // an embedder that can do better in one call overrides it.
  virtual Result<std::vector<Embedding>> embed_batch(const std::vector<std::string>& texts) {
    std::vector<Embedding> vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) {
      KOVRA_ASSIGN(Embedding vector, embed(text));
      vectors.push_back(std::move(vector));
    }
    return vectors;
  }
  // Recorded in the `model` column of the embeddings it produces.
  virtual std::string model_name() const { return {}; }
};

}  // namespace kovra
