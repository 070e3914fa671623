/*
 * Finds and settles contradictions between a batch of new semantic nodes and the store.
 * judge_contradictions runs before storing: for each new node it gathers stored candidates by
 * vector and by words, then asks the provider about each candidate and each earlier new node,
 * recording every contradicting pair ordered by age_key. resolve_contradictions runs once the
 * nodes are stored, turning batch indexes into ids, superseding each loser once by its oldest
 * winner and logging every pair as a resolved conflict.
 */
#include "lifecycle/contradictions.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "query_text.h"
#include "store/categories.h"
#include "store/deletion.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/links.h"
#include "store/semantic.h"
#include "store/word_index.h"
#include "tuning.h"
#include "vectors/vector_math.h"

namespace kovra {

namespace {

// Orders the sides of a pair: older evidence first; on equal evidence a
// stored node before a new one, and lower ids or indexes first.
std::tuple<int64_t, bool, int64_t> age_key(const PairSide& side) {
  // Tuples compare evidence first, then false (stored) before true (new), then id or index: with
  // equal evidence 100, stored node 7 against new index 0 gives (100,false,7) < (100,true,0), so
  // the stored node counts as older and loses.
  return {side.evidence, !side.stored.has_value(),
          side.stored ? side.stored->value : static_cast<int64_t>(side.index)};
}

// The current stored nodes most like `node`: the best by embedding and the
// best by words in turn, each once, at most kContradictionCandidates.
Result<std::vector<NodeId>> candidates_for(Connection& conn, const NewSemanticNode& node) {
  std::vector<NodeId> by_vector;
  if (node.embedding && !node.embedding->empty()) {
    // Superseded nodes keep their vectors: ask for more and drop them.
    KOVRA_ASSIGN(const std::vector<VectorHit> hits,
                 search_by_vector(conn, *node.embedding, to_str(NodeKind::Semantic), kContradictionCandidates * 4));
    std::vector<int64_t> ids;
    for (const VectorHit& hit : hits) ids.push_back(hit.node.id);
    // Hits that come back as superseded are dropped, and the rest keep the search's order.
    KOVRA_ASSIGN(const std::vector<int64_t> superseded, superseded_among(conn, ids));
    for (const int64_t id : ids) {
      if (std::find(superseded.begin(), superseded.end(), id) == superseded.end()) by_vector.emplace_back(id);
    }
  }
  std::vector<NodeId> by_words;
  const std::string expression = any_word_expression(query_words(node.content));
  // Content that yields no query words skips the word search, leaving only vector candidates.
  if (!expression.empty()) {
    KOVRA_ASSIGN(const WordHits hits, search_semantic_words(conn, expression, kContradictionCandidates));
    for (const auto& hit : hits) by_words.emplace_back(hit.first.id);
  }
  std::vector<NodeId> chosen;
  // Interleaves the two lists rank by rank, vector first: with vector [5,9] and words [9,3] the
  // picks are 5, 9, then 3, since the second 9 is a duplicate.
  for (size_t i = 0; chosen.size() < kContradictionCandidates && (i < by_vector.size() || i < by_words.size()); ++i) {
    for (const std::vector<NodeId>* list : {&by_vector, &by_words}) {
      if (i >= list->size() || chosen.size() >= kContradictionCandidates) continue;
      const NodeId id = (*list)[i];
      if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
    }
  }
  return chosen;
}

// A node about to be stored, as the provider sees it: id 0, stored now.
SemanticNode unsaved(const NewSemanticNode& node, std::optional<int64_t> observed_at, int64_t now) {
  SemanticNode out;
  out.content = node.content;
  out.node_type = node.node_type;
  out.confidence = node.confidence;
  out.source_episodes = node.source_episodes;
  out.created_at = now;
  out.last_corroborated = now;
  out.observed_at = observed_at;
  return out;
}

float similarity_of(const std::optional<Embedding>& a, const std::optional<Embedding>& b) {
  if (!a || !b || a->empty() || b->empty()) return 0.0f;
  return cosine_similarity(*a, *b);
}

// The category `left` after `node` went: a new prototype if the node led it
// (dissolved when no member remains to lead it), and a centroid over the
// members that remain.
Status mend_category(Connection& conn, CategoryId left, NodeId node) {
  KOVRA_ASSIGN(const Category category, get_category(conn, left));
  // A new prototype is elected only when the departing node led the category; when none can be
  // elected the category is dissolved and the centroid step is skipped.
  if (category.prototype_node == node) {
    KOVRA_ASSIGN(const bool elected, elect_prototype(conn, left));
    if (!elected) {
      KOVRA_ASSIGN(const DeletedRows dissolved, dissolve_category(conn, left));
      (void)dissolved;
      return {};
    }
  }
  // A category without a centroid keeps none, and one whose remaining members have no embeddings
  // keeps its old centroid.
  if (!category.centroid_embedding) return {};
  KOVRA_ASSIGN(const std::vector<Embedding> vectors, member_embeddings(conn, left));
  if (vectors.empty()) return {};
  const std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  return update_centroid(conn, left, mean_vector(views));
}

}  // namespace

Result<ContradictionJudgement> judge_contradictions(Connection& conn, ConsolidationProvider& provider,
                                                    const std::vector<NewSemanticNode>& nodes) {
  ContradictionJudgement judgement;
  const int64_t now = now_unix();
  std::vector<SemanticNode> shown;  // the new nodes as the provider sees them
  std::vector<PairSide> sides;
  for (size_t i = 0; i < nodes.size(); ++i) {
    KOVRA_ASSIGN(const std::optional<int64_t> observed, latest_timestamp(conn, nodes[i].source_episodes));
    shown.push_back(unsaved(nodes[i], observed, now));
    // A new node's evidence is its latest source timestamp, or the shared now when none is found.
    sides.push_back(PairSide{std::nullopt, i, observed.value_or(now)});
  }

  const auto record = [&](const PairSide& a, const PairSide& b, float similarity) {
    // Orienting by age_key puts the losing side first whatever order the arguments came in.
    const bool a_older = age_key(a) < age_key(b);
    judgement.contradictions.push_back(Contradiction{a_older ? a : b, a_older ? b : a, similarity});
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    KOVRA_TRY(conn.check_interrupt());
    KOVRA_ASSIGN(const std::vector<NodeId> candidates, candidates_for(conn, nodes[i]));
    for (const NodeId id : candidates) {
      KOVRA_ASSIGN(const SemanticNode existing, get_semantic_node(conn, id));
      ++judgement.questions;
      KOVRA_ASSIGN(const bool contradicts, provider.detect_contradiction(existing, shown[i]));
      if (!contradicts) continue;
      KOVRA_ASSIGN(const std::optional<Embedding> vector, get_embedding(conn, to_str(NodeKind::Semantic), id.value));
      // A stored node's evidence is its observed time, else its creation time; its index is
      // unused.
      record(PairSide{id, 0, existing.observed_at.value_or(existing.created_at)}, sides[i],
             similarity_of(vector, nodes[i].embedding));
    }
    // Each earlier new node is judged against this one once, as (earlier, current), so a pair
    // within the batch is asked only one way.
    for (size_t j = 0; j < i; ++j) {
      ++judgement.questions;
      KOVRA_ASSIGN(const bool contradicts, provider.detect_contradiction(shown[j], shown[i]));
      if (contradicts) record(sides[j], sides[i], similarity_of(nodes[j].embedding, nodes[i].embedding));
    }
  }
  return judgement;
}

Status supersede(Connection& conn, NodeId loser, NodeId winner) {
  KOVRA_ASSIGN(const std::vector<NodeId> loser_versions, versions_from(conn, loser));
  KOVRA_ASSIGN(const std::vector<NodeId> winner_versions, versions_from(conn, winner));
  // The back of the loser's chain is its current version, the one that actually gets superseded.
  const NodeId current = loser_versions.back();
  const auto holds = [](const std::vector<NodeId>& chain, NodeId id) {
    return std::find(chain.begin(), chain.end(), id) != chain.end();
  };
  // Returns success with no change when the winner already lies in the loser's chain, or the
  // loser's current version already lies in the winner's chain, since linking either would repeat
  // or loop the chain.
  if (holds(loser_versions, winner) || holds(winner_versions, current)) return {};
  loser = current;
  KOVRA_TRY(supersede_node(conn, loser, winner));
  KOVRA_TRY(create_link(conn, NodeRef::semantic(winner), NodeRef::semantic(loser), kSupersedesLinkWeight,
                        LinkType::Supersedes));
  KOVRA_ASSIGN(const std::optional<CategoryId> left, leave_category(conn, loser));
  if (left) KOVRA_TRY(mend_category(conn, *left, loser));
  return {};
}

Result<uint32_t> resolve_contradictions(Connection& conn, const ContradictionJudgement& judgement,
                                        std::span<const NodeId> ids) {
  const auto id_of = [&](const PairSide& side) { return side.stored ? *side.stored : ids[side.index]; };
  // Each loser's successor: the oldest of the nodes that beat it.
  std::map<int64_t, const PairSide*> successor;
  for (const Contradiction& c : judgement.contradictions) {
    // A new loser enters with a null entry; the chosen winner is replaced whenever a pair's winner
    // sorts older. For example, loser 4 beaten by new nodes with evidence 200 and 150 keeps the
    // one with 150.
    const PairSide*& chosen = successor[id_of(c.older).value];
    if (chosen == nullptr || age_key(c.newer) < age_key(*chosen)) chosen = &c.newer;
  }
  // The map visits losers in ascending id order, and each loser once however many pairs named it.
  for (const auto& [loser, winner] : successor) KOVRA_TRY(supersede(conn, NodeId(loser), id_of(*winner)));
  for (const Contradiction& c : judgement.contradictions) {
    const NodeId older = id_of(c.older);
    const NodeId newer = id_of(c.newer);
    // The conflict row names the pair lower id first, with the winning id given separately.
    KOVRA_TRY(record_resolved_conflict(conn, older.value < newer.value ? older : newer,
                                       older.value < newer.value ? newer : older, c.similarity, newer));
  }
  return static_cast<uint32_t>(successor.size());
}

}  // namespace kovra
