// Contradiction resolution: new knowledge that contradicts what the store
// holds replaces it instead of standing beside it.
//
// Each new node is compared with the few current nodes most like it (by
// embedding and by words, at most kContradictionCandidates of them) and with
// the new nodes before it in the same batch; the provider's
// `detect_contradiction(existing, new)` judges each pair. Of a contradicting
// pair, the node with the older evidence is superseded: evidence is the
// node's observed time (the latest timestamp among its source episodes), or
// its storage time when it has no sources, so that history replayed out of
// order never overturns newer knowledge. Equal evidence goes to the newer node.
//
// Judging happens before the transaction that stores the nodes (a model call
// may take seconds), so a node not yet stored reaches the provider with id 0.
// Any failure of the provider, a non-bool answer included, fails the whole
// judging and nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "db.h"
#include "error.h"
#include "provider.h"
#include "types.h"

namespace kovra {

// One side of a contradicting pair: a stored node, or the new node at an
// index of the batch.
struct PairSide {
  std::optional<NodeId> stored;
  size_t index = 0;  // when not stored
  int64_t evidence = 0;
};

struct Contradiction {
  PairSide older;  // loses
  PairSide newer;  // wins
  float similarity = 0.0f;
};

struct ContradictionJudgement {
  std::vector<Contradiction> contradictions;
  uint32_t questions = 0;  // pairs the provider judged
};

// Finds the candidates of every node of `nodes` (not yet stored) and asks
// `provider` about each pair; a node without sources counts as observed now.
Result<ContradictionJudgement> judge_contradictions(Connection& conn, ConsolidationProvider& provider,
                                                    const std::vector<NewSemanticNode>& nodes);

// In the transaction that stored `nodes` as `ids` (same order): for each node
// that lost, its `superseded_by` names the oldest of the nodes that beat it
// (so that versions form a chain), a `supersedes` link runs from that winner
// to it, it leaves its category (the category's centroid and prototype are
// mended; a category left empty is dissolved), and every contradicting pair
// gets a resolved `conflicts` row naming its winner. Returns the number of
// nodes superseded.
Result<uint32_t> resolve_contradictions(Connection& conn, const ContradictionJudgement& judgement,
                                        std::span<const NodeId> ids);

// Supersedes `loser` by `winner`: the same steps for one pair, without a
// conflicts row (the caller said so; nothing was detected). A loser that
// already has a successor keeps it: the later statement wins, so `winner`
// supersedes the current version of the loser's chain, and every version
// stays in the winner's history. Nothing changes when `winner` is already a
// newer version of `loser`, or an older one (that would close a loop).
Status supersede(Connection& conn, NodeId loser, NodeId winner);

}  // namespace kovra
