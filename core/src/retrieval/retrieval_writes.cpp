#include "retrieval/retrieval_writes.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "store/links.h"
#include "store/strengths.h"
#include "tuning.h"

namespace kovra {

namespace {

// The writes of being retrieved, a few statements in all: the strengthening
// of every result, the co-retrieval of every ordered pair, and the
// suppression of the returned episodes' sessions (whose sessions the
// loading noted in `sessions`). Every failure is ignored.
void record_retrieval_writes(Connection& conn, const std::vector<ScoredMemory>& results,
                             const std::unordered_map<int64_t, std::string>& sessions) {
  std::vector<NodeRef> nodes;
  nodes.reserve(results.size());
  for (const ScoredMemory& result : results) nodes.push_back(result.node);
  (void)on_access_all(conn, nodes);

  std::vector<std::pair<NodeRef, NodeRef>> pairs;
  pairs.reserve(results.size() * (results.size() - 1) / 2);
  for (size_t i = 0; i < results.size(); ++i) {
    for (size_t j = i + 1; j < results.size(); ++j) pairs.emplace_back(results[i].node, results[j].node);
  }
  (void)on_co_retrieval_all(conn, pairs);

  std::vector<int64_t> returned_episodes;
  std::vector<std::string_view> session_order;
  for (const ScoredMemory& result : results) {
    if (result.node.kind != NodeKind::Episode) continue;
    returned_episodes.push_back(result.node.id);
    const auto session = sessions.find(result.node.id);
    if (session == sessions.end()) continue;
    if (std::find(session_order.begin(), session_order.end(), session->second) == session_order.end()) {
      session_order.push_back(session->second);
    }
  }
  (void)suppress_sessions_retrieval(conn, session_order, returned_episodes, kSuppressFactor);
}

}  // namespace

// Runs the writes of being retrieved in one short transaction of their own,
// so that they commit once rather than once per statement (a query suppresses
// a whole session's other turns). They are best-effort: when another
// connection holds the write lock they wait for it once, briefly, and are
// skipped if it stays busy, rather than each waiting out the busy timeout; a
// read-only store skips them. Inside a caller's transaction (a query made
// while one is open) they run under a savepoint instead. The results are the
// same either way.
void record_retrieval(Connection& conn, const std::vector<ScoredMemory>& results,
                      const std::unordered_map<int64_t, std::string>& sessions) {
  if (results.empty() || conn.read_only()) return;
  if (conn.in_transaction()) {
    constexpr std::string_view kSavepoint = "retrieval_writes";
    if (!open_savepoint(conn, kSavepoint)) return;
    record_retrieval_writes(conn, results, sessions);
    if (!release_savepoint(conn, kSavepoint)) undo_savepoint(conn, kSavepoint);
    return;
  }
  if (!try_begin_immediate(conn, kRetrievalLockWaitMs)) return;
  record_retrieval_writes(conn, results, sessions);
  (void)commit_or_rollback(conn);
}

}  // namespace kovra
