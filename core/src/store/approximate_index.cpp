/*
 * Keeps an in-memory HNSW graph of the embedding rows in step with the store's vector-index choice
 * and answers nearest-neighbour searches from it, or returns no answer so that the exact scan
 * answers instead. The choice is read from the store and cached against the data version. A graph
 * is loaded from its stored chunks or built from the embeddings table, then brought up to date
 * from the change log, and is written back from time to time under the write lock. The members
 * stored_, graph_, node_of_row_ and applied_through_ describe one state together, so stored_ must
 * be read (read_choice or load_or_build) before any graph work. Every failure path calls
 * drop_graph to put them back to a consistent empty state.
 */
#include "store/approximate_index.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "vectors/vector_index.h"  // default_screening_threads
#include "vectors/ranking.h"

namespace kovra {

namespace {

// The only stored kind this class serves; any other kind, or none, leaves stored_ empty and no
// graph.
constexpr std::string_view kApproximateKind = "hnsw";

// Runs `work` inside one read transaction, so that everything it reads comes
// from the same state of the file.
template <class Work>
Status in_read_transaction(Connection& conn, Work&& work) {
  // Inside the caller's transaction the reads already share one state, and a second BEGIN would be
  // refused.
  if (conn.in_transaction()) return work();
  KOVRA_TRY(conn.execute_batch("BEGIN"));
  // The guard ends the read transaction on every return from work, the early returns of its KOVRA
  // macros included; nothing was written, so rolling back only releases the snapshot.
  struct EndRead {
    Connection& conn;
    ~EndRead() { rollback_if_open(conn); }
  } end{conn};
  return work();
}

// Carries only the graph and search settings; installed, saved_through and pruned_through keep the
// struct's defaults, which choose fills in afterwards.
StoredVectorIndex stored_form(const VectorIndexChoice& choice) {
  StoredVectorIndex stored;
  stored.kind = std::string(kApproximateKind);
  stored.m = static_cast<int64_t>(choice.params.m);
  stored.ef_construction = static_cast<int64_t>(choice.params.ef_construction);
  stored.ef = static_cast<int64_t>(choice.params.ef);
  stored.exact_below = static_cast<int64_t>(choice.exact_below);
  return stored;
}

// Raises too-small stored values to what a graph accepts (m 0 gives 2, ef -5 gives 1); large
// values are not capped here but bounded by check_hnsw_settings on the way in and by read_stored
// on the way out.
HnswParams params_of(const StoredVectorIndex& stored) {
  return HnswParams{static_cast<size_t>(std::max<int64_t>(stored.m, 2)),
                    static_cast<size_t>(std::max<int64_t>(stored.ef_construction, 1)),
                    static_cast<size_t>(std::max<int64_t>(stored.ef, 1))};
}

Status out_of_range(std::string_view name, int64_t low, int64_t high, int64_t value) {
  return KovraError::invalid_input(std::string(name) + " must be between " + std::to_string(low) + " and " +
                                   std::to_string(high) + ", not " + std::to_string(value));
}

}  // namespace

// Checked in this order and stopping at the first bad field, so m = 1 with ef = 0 reports only m.
Status check_hnsw_settings(int64_t m, int64_t ef_construction, int64_t ef, int64_t exact_below) {
  if (m < 2 || m > kHnswMaxM) return out_of_range("m", 2, kHnswMaxM, m);
  if (ef_construction < 1 || ef_construction > kHnswMaxBreadth) {
    return out_of_range("ef_construction", 1, kHnswMaxBreadth, ef_construction);
  }
  if (ef < 1 || ef > kHnswMaxBreadth) return out_of_range("ef", 1, kHnswMaxBreadth, ef);
  if (exact_below < 0 || exact_below > kHnswMaxExactBelow) {
    return out_of_range("exact_below", 0, kHnswMaxExactBelow, exact_below);
  }
  return {};
}

// Other kinds pass unchecked. For this kind, out-of-range settings are replaced in place by the
// defaults; repaired_ keeps the reason for current(), and settings_damaged_ both forces a rebuild
// and makes save write the settings back.
Result<std::optional<StoredVectorIndex>> ApproximateIndex::read_stored(Connection& conn) {
  KOVRA_ASSIGN(std::optional<StoredVectorIndex> stored, read_vector_index(conn));
  if (!stored || stored->kind != kApproximateKind) return stored;
  const Status valid = check_hnsw_settings(stored->m, stored->ef_construction, stored->ef, stored->exact_below);
  if (valid) return stored;
  repaired_ = "the stored settings of the vector index were damaged (" + valid.error().text() +
              "): the defaults are used and the graph is built again";
  settings_damaged_ = true;
  stored->m = static_cast<int64_t>(kHnswDefaultM);
  stored->ef_construction = static_cast<int64_t>(kHnswDefaultEfConstruction);
  stored->ef = static_cast<int64_t>(kHnswDefaultEf);
  stored->exact_below = static_cast<int64_t>(kHnswExactBelow);
  return stored;
}

// applied_through_ back to 0 and graph_loaded_ false make the next search load or build the graph
// again.
void ApproximateIndex::drop_graph() {
  graph_.reset();
  node_of_row_.clear();
  graph_loaded_ = false;
  applied_through_ = 0;
  removed_since_save_ = 0;
}

Status ApproximateIndex::read_choice(Connection& conn) {
  KOVRA_ASSIGN(const int64_t version, data_version(conn));
  // While the data version is unchanged nothing another connection could commit has changed, so
  // the cached choice stands.
  if (choice_read_ && version == data_version_) return {};
  const bool damaged_before = settings_damaged_;
  KOVRA_ASSIGN(std::optional<StoredVectorIndex> stored, read_stored(conn));
  // Only the first sight of damage drops the graph; on later reads it was already dropped and
  // rebuilt with the defaults.
  if (settings_damaged_ && !damaged_before) drop_graph();  // built again, with the defaults
  data_version_ = version;
  choice_read_ = true;
  if (!stored || stored->kind != kApproximateKind) {
    stored_.reset();
    drop_graph();
    return {};
  }
  // Chosen again since, or with other links: the graph held is another one.
  if (stored_ && (stored_->installed != stored->installed || stored_->m != stored->m ||
                  stored_->ef_construction != stored->ef_construction)) {
    drop_graph();
  }
  stored_ = std::move(stored);
  if (graph_) graph_->set_ef(params_of(*stored_).ef);
  return {};
}

Result<VectorIndexChoice> ApproximateIndex::current(Connection& conn) {
  KOVRA_TRY(read_choice(conn));
  VectorIndexChoice choice;
  if (!stored_) return choice;
  choice.approximate = true;
  choice.params = params_of(*stored_);
  // A negative stored exact_below reads as 0: the graph answers at any size.
  choice.exact_below = static_cast<size_t>(std::max<int64_t>(stored_->exact_below, 0));
  choice.repaired = repaired_;
  return choice;
}

void ApproximateIndex::remove_row(int64_t rowid) {
  node_of_row_.erase(rowid);
  if (graph_ && graph_->contains(rowid)) {
    graph_->remove(rowid);
    // Counting removals lets save_if_due store the graph soon after any removal, even below the
    // change threshold.
    ++removed_since_save_;
  }
}

Status ApproximateIndex::take_row(int64_t rowid, const std::optional<EmbeddingRow>& row) {
  // A deleted row (no row), a vector with no direction, or one the graph does not accept (such as
  // another dimension) is treated as a removal; the first vector taken in fixes the graph's
  // dimension.
  if (!row || !HnswGraph::has_direction(row->vector)) {
    remove_row(rowid);
    return {};
  }
  if (!graph_) graph_ = std::make_unique<HnswGraph>(row->vector.size(), params_of(*stored_));
  if (!graph_->accepts(row->vector)) {
    remove_row(rowid);
    return {};
  }
  KOVRA_TRY(graph_->upsert(rowid, row->vector));
  node_of_row_[rowid] = row->node;
  return {};
}

Status ApproximateIndex::apply(Connection& conn, const std::vector<int64_t>& rows) {
  // Each rowid is read again from the table, so a row changed several times in the log ends in its
  // current state, and a deleted one is removed.
  for (int64_t rowid : rows) {
    KOVRA_ASSIGN(const std::optional<EmbeddingRow> row, get_embedding_row(conn, rowid));
    KOVRA_TRY(take_row(rowid, row));
  }
  return {};
}

Status ApproximateIndex::read_nodes(Connection& conn) {
  // Maps only the rows the loaded graph holds; table rows missing from it stay unmapped until the
  // log applies them.
  node_of_row_.clear();
  if (!graph_) return {};
  node_of_row_.reserve(graph_->size());
  return for_each_embedding_node(conn, [&](int64_t rowid, NodeRef node) {
    if (graph_->contains(rowid)) node_of_row_.emplace(rowid, node);
  });
}

Status ApproximateIndex::build(Connection& conn) {
  graph_.reset();
  // Rows are streamed into batches inserted together; 20000 rows go in as 8192, 8192 and finally
  // 3616 by the call after the loop.
  constexpr size_t kBatch = 8192;
  std::vector<int64_t> labels;
  std::vector<Embedding> vectors;
  Status added;
  node_of_row_.clear();
  // The row callback cannot return a status, so the first failure is kept in added and every later
  // row and batch is skipped.
  const auto add_batch = [&] {
    if (!added || labels.empty()) return;
    std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
    added = graph_->insert_many(labels, views, default_screening_threads());
    labels.clear();
    vectors.clear();
    // Building takes minutes at a million rows: the host may ask to stop.
    if (added) added = conn.check_interrupt();
  };
  KOVRA_TRY(for_each_embedding_row(conn, [&](EmbeddingRow&& row) {
    if (!added || !HnswGraph::has_direction(row.vector)) return;
    // Creating the graph or testing a vector may throw; the exception becomes a database error
    // instead of leaving the scan.
    try {
      if (!graph_) graph_ = std::make_unique<HnswGraph>(row.vector.size(), params_of(*stored_));
      if (!graph_->accepts(row.vector)) return;
      node_of_row_.emplace(row.rowid, row.node);
      labels.push_back(row.rowid);
      vectors.push_back(std::move(row.vector));
    } catch (const std::exception& error) {
      added = KovraError::database(std::string("vector graph: ") + error.what());
      return;
    }
    if (labels.size() == kBatch) add_batch();
  }));
  add_batch();
  return added;
}

Status ApproximateIndex::load_or_build(Connection& conn, bool rebuild) {
  drop_graph();
  bool loaded = false;
  // The first transaction reads the choice and tries the stored graph; the second builds from the
  // table, noting the last log entry in the same snapshot so later changes are applied and none
  // counted twice.
  KOVRA_TRY(in_read_transaction(conn, [&]() -> Status {
    // The choice, the stored graph and the change it reflects, as of one state.
    KOVRA_ASSIGN(std::optional<StoredVectorIndex> stored, read_stored(conn));
    if (!stored || stored->kind != kApproximateKind) {
      stored_.reset();
      return {};
    }
    stored_ = std::move(stored);
    if (rebuild || settings_damaged_) return {};
    KOVRA_ASSIGN(VectorGraphChunks chunks, VectorGraphChunks::open(conn));
    Result<std::unique_ptr<HnswGraph>> graph = HnswGraph::load([&] { return chunks.next(); });
    // No graph stored, or one this build cannot read: built again below.
    if (!graph || (*graph)->params().m != params_of(*stored_).m) return {};
    graph_ = std::move(*graph);
    graph_->set_ef(params_of(*stored_).ef);
    // The log entries after saved_through are taken in next by take_in.
    applied_through_ = stored_->saved_through;
    loaded = true;
    // The rows the log names are read again as it is taken in; the others
    // hold the node they held when the graph was stored.
    return read_nodes(conn);
  }));
  if (!stored_) return {};
  if (!loaded) {
    KOVRA_TRY(in_read_transaction(conn, [&]() -> Status {
      KOVRA_ASSIGN(applied_through_, last_vector_change(conn));
      return build(conn);
    }));
    // Stored at the next chance, so that the next process loads it.
    removed_since_save_ = 1;
  }
  graph_loaded_ = true;
  return {};
}

Result<bool> ApproximateIndex::rebuilding_pays(Connection& conn, size_t changes) {
  // Both limits must hold: a few changes never trigger a rebuild, even when they are most of a
  // small table.
  if (changes < kHnswRebuildAfterChanges) return false;
  KOVRA_ASSIGN(const int64_t rows, count_embeddings(conn));
  return static_cast<double>(changes) >= kHnswRebuildShare * static_cast<double>(rows);
}

Status ApproximateIndex::take_in(Connection& conn) {
  // The log holds every change after the graph's: the graph takes them in.
  // Otherwise it goes back to the stored graph, which the log is kept for;
  // when the log cannot bring that one up to date either (the changes were
  // lost), the graph is built from the table.
  for (bool rebuild : {false, true}) {
    // pruned_through beyond applied_through_ means entries the graph needs are gone. Changes not
    // starting right after applied_through_, or an empty log whose last entry differs, also leave
    // a gap: the first pass reloads the stored graph, the second builds from the table.
    if (stored_->pruned_through <= applied_through_) {
      KOVRA_ASSIGN(VectorChanges changes, vector_changes_after(conn, applied_through_));
      if (changes.rows.empty()) {
        KOVRA_ASSIGN(const int64_t last, last_vector_change(conn));
        if (last == applied_through_) return {};
      } else if (changes.first == applied_through_ + 1) {
        KOVRA_ASSIGN(const bool rebuild_pays, rebuilding_pays(conn, changes.rows.size()));
        if (rebuild_pays) return load_or_build(conn, /*rebuild=*/true);
        KOVRA_TRY(apply(conn, changes.rows));
        applied_through_ = changes.through;
        return {};
      }
    }
    KOVRA_TRY(load_or_build(conn, rebuild));
    // The reload may find the choice removed; then there is nothing to bring up to date.
    if (!stored_) return {};
  }
  return {};
}

Status ApproximateIndex::save(Connection& conn) {
  // Must run inside a write transaction: save_if_due and choose both open one first. Chunks are
  // numbered from 0, and finish_vector_graph records the log position the graph reflects.
  int64_t chunk = 0;
  KOVRA_TRY(begin_vector_graph(conn));
  if (graph_) {
    KOVRA_TRY(graph_->save(kHnswChunkBytes, [&](std::span<const unsigned char> bytes) {
      return append_vector_graph_chunk(conn, chunk++, bytes);
    }));
  }
  KOVRA_TRY(finish_vector_graph(conn, applied_through_));
  if (settings_damaged_) KOVRA_TRY(rewrite_vector_index_settings(conn, *stored_));
  settings_damaged_ = false;
  // The in-memory choice now treats the log as saved and pruned through the graph's position, so
  // take_in starts from there.
  stored_->saved_through = applied_through_;
  stored_->pruned_through = applied_through_;
  removed_since_save_ = 0;
  return {};
}

// Stores the graph again when enough has changed since it was stored, or a
// row was removed. Best effort: skipped when the write lock is busy.
void ApproximateIndex::save_if_due(Connection& conn) {
  const int64_t unsaved = applied_through_ - stored_->saved_through;
  // Due after kHnswSaveAfterChanges changes or a kHnswSaveAfterShare-th of the graph's rows,
  // whichever is larger.
  const int64_t due = std::max<int64_t>(kHnswSaveAfterChanges,
                                        static_cast<int64_t>(graph_rows() / kHnswSaveAfterShare));
  if (removed_since_save_ == 0 && unsaved < due) return;
  // A read-only connection cannot write, and inside the caller's transaction a commit here would
  // commit the caller's work too.
  if (conn.read_only() || conn.in_transaction()) return;
  if (!try_begin_immediate(conn, kRetrievalLockWaitMs)) return;
  const Status saved = [&]() -> Status {
    // Under the write lock, the choice and the log as they are now.
    KOVRA_ASSIGN(std::optional<StoredVectorIndex> stored, read_stored(conn));
    // Another connection chose again since this graph was built: the graph is abandoned and the
    // choice read afresh.
    if (!stored || stored->installed != stored_->installed) return KovraError::invalid_input("chosen again");
    stored_ = std::move(stored);
    KOVRA_TRY(take_in(conn));
    if (!stored_) return KovraError::invalid_input("chosen again");
    return save(conn);
  }();
  if (!saved) {
    rollback_if_open(conn);
    drop_graph();  // read again, with the choice, at the next search
    choice_read_ = false;
    return;
  }
  if (!commit_or_rollback(conn)) drop_graph();  // the file's graph is what it was: start from it
}

Result<std::optional<std::vector<VectorHit>>> ApproximateIndex::search(Connection& conn, std::span<const float> query,
                                                                       size_t limit) {
  using Answer = std::optional<std::vector<VectorHit>>;
  KOVRA_TRY(read_choice(conn));
  if (!stored_) return Answer();
  if (conn.in_transaction()) {
    // Changes the graph lacks may yet be rolled back: the scan answers.
    if (!graph_loaded_) return Answer();
    KOVRA_ASSIGN(const int64_t last, last_vector_change(conn));
    if (last != applied_through_) return Answer();
  } else {
    if (!graph_loaded_) KOVRA_TRY(load_or_build(conn, false));
    if (!stored_) return Answer();
    KOVRA_TRY(take_in(conn));
    if (!stored_) return Answer();
    save_if_due(conn);
  }
  // Too few rows for the graph to pay, or a query it cannot take: no answer, so the exact scan
  // answers.
  if (!graph_ || graph_->size() < static_cast<size_t>(std::max<int64_t>(stored_->exact_below, 0)) ||
      !graph_->accepts(query)) {
    return Answer();
  }
  KOVRA_ASSIGN(const std::vector<HnswGraph::Candidate> candidates, graph_->candidates(query, limit));
  std::vector<std::pair<int64_t, VectorHit>> ranked;  // rowid, hit
  ranked.reserve(candidates.size());
  for (const HnswGraph::Candidate& candidate : candidates) {
    const auto node = node_of_row_.find(candidate.label);
    // Candidates without a mapped node, or with a similarity not above zero (NaN included), are
    // left out.
    if (node == node_of_row_.end() || !(candidate.similarity > 0.0f)) continue;
    ranked.push_back({candidate.label, VectorHit{node->second, candidate.similarity}});
  }
  return Answer(best_hits(std::move(ranked), limit));
}

Result<bool> ApproximateIndex::chosen(Connection& conn) {
  KOVRA_TRY(read_choice(conn));
  return stored_.has_value();
}

Status ApproximateIndex::choose(Connection& conn, const VectorIndexRequest& request) {
  KOVRA_TRY(read_choice(conn));
  VectorIndexChoice choice;
  choice.approximate = request.approximate;
  if (!request.approximate) return choose(conn, choice);
  // Fields the request leaves unset keep the stored choice, or the defaults when none is stored.
  StoredVectorIndex held = stored_form(choice);  // the defaults, unless the store holds a choice
  if (stored_) held = *stored_;
  const int64_t m = request.m.value_or(held.m);
  const int64_t ef_construction = request.ef_construction.value_or(held.ef_construction);
  const int64_t ef = request.ef.value_or(held.ef);
  const int64_t exact_below = request.exact_below.value_or(held.exact_below);
  KOVRA_TRY(check_hnsw_settings(m, ef_construction, ef, exact_below));
  choice.params = {static_cast<size_t>(m), static_cast<size_t>(ef_construction), static_cast<size_t>(ef)};
  choice.exact_below = static_cast<size_t>(exact_below);
  return choose(conn, choice);
}

Status ApproximateIndex::choose(Connection& conn, const VectorIndexChoice& choice) {
  KOVRA_TRY(read_choice(conn));
  if (choice.approximate) {
    // Saturates, so a size_t too large for int64_t fails the range check instead of wrapping to a
    // negative value.
    const auto as_int = [](size_t value) {
      return static_cast<int64_t>(std::min<size_t>(value, static_cast<size_t>(INT64_MAX)));
    };
    KOVRA_TRY(check_hnsw_settings(as_int(choice.params.m), as_int(choice.params.ef_construction),
                                  as_int(choice.params.ef), as_int(choice.exact_below)));
  }
  const bool damaged = settings_damaged_;  // then the graph is built again, and the settings written whole
  settings_damaged_ = false;
  repaired_.clear();
  if (!choice.approximate) {
    KOVRA_TRY(transact(conn, [&](Connection& c) { return remove_vector_index(c); }));
    stored_.reset();
    drop_graph();
    return {};
  }
  StoredVectorIndex wanted = stored_form(choice);
  // Same m and ef_construction and undamaged settings: the graph stays, and only ef and
  // exact_below are written.
  if (stored_ && !damaged && stored_->m == wanted.m && stored_->ef_construction == wanted.ef_construction) {
    // The same graph: only how it is searched changes.
    KOVRA_TRY(transact(conn, [&](Connection& c) { return update_vector_index_search(c, wanted.ef, wanted.exact_below); }));
    stored_->ef = wanted.ef;
    stored_->exact_below = wanted.exact_below;
    if (graph_) graph_->set_ef(choice.params.ef);
    return {};
  }
  drop_graph();
  // Installing, building and saving share one transaction; on failure stored_ is cleared and
  // choice_read_ reset so the next call reads the file as it still is.
  const Status chosen = transact(conn, [&](Connection& c) -> Status {
    KOVRA_ASSIGN(wanted.saved_through, last_vector_change(c));
    KOVRA_ASSIGN(wanted.installed, install_vector_index(c, wanted));
    // install_vector_index left the log empty and its numbering where it was.
    KOVRA_ASSIGN(wanted.saved_through, last_vector_change(c));
    wanted.pruned_through = wanted.saved_through;
    stored_ = wanted;
    applied_through_ = wanted.saved_through;
    KOVRA_TRY(build(c));
    return save(c);
  });
  if (!chosen) {
    stored_.reset();
    drop_graph();
    choice_read_ = false;
    return chosen;
  }
  graph_loaded_ = true;
  return {};
}

}  // namespace kovra
