#include "store/embedding_index.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace kovra {

namespace {

void on_row_change(void* index, std::string_view table, int64_t rowid) {
  if (table == "embeddings") static_cast<EmbeddingIndex*>(index)->note_change(rowid);
}

void on_commit(void* index) { static_cast<EmbeddingIndex*>(index)->note_commit(); }

// Ends a read transaction of one's own on every way out (it wrote nothing:
// rolling back only ends it).
struct EndReadTransaction {
  Connection& conn;
  bool open;
  ~EndReadTransaction() {
    if (open) rollback_if_open(conn);
  }
};

}  // namespace

void attach(Connection& conn, EmbeddingIndex& index) {
  conn.set_row_change_hook(on_row_change, &index);
  conn.set_commit_hook(on_commit, &index);
}

void detach(Connection& conn) {
  conn.set_row_change_hook(nullptr, nullptr);
  conn.set_commit_hook(nullptr, nullptr);
}

void EmbeddingIndex::note_commit() noexcept {
  if (!embeddings_changed_) return;
  embeddings_changed_ = false;
  // After the commit, not before: a process saving its copy meanwhile reads
  // the generation again after renaming its file into place, and removes it
  // when it has moved; one of the two removals comes last.
  if (!saved_copy_path_.empty()) remove_vector_cache(saved_copy_path_);
  saved_stamp_.reset();
}

void EmbeddingIndex::note_change(int64_t rowid) noexcept {
  embeddings_changed_ = true;
  embeddings_written_ = true;
  if (!loaded_ || changes_lost_) return;  // the next search reads everything anyway
  try {
    changed_rowids_.insert(rowid);
  } catch (...) {
    changes_lost_ = true;
  }
}

Status EmbeddingIndex::reload(Connection& conn) {
  index_.clear();
  loaded_ = false;
  changes_lost_ = false;
  // A copy read inside a transaction is read again at every search until the
  // transaction has ended: a rollback, whole or to a savepoint, is reported
  // by no hook and may bring back rows the copy no longer has.
  reload_every_search_ = conn.in_transaction();
  if (!reload_every_search_) changed_rowids_.clear();
  if (!reload_every_search_ && !saved_copy_path_.empty()) {
    if (Result<std::optional<VectorCacheStamp>> stamp = read_vector_cache_stamp(conn); stamp && *stamp) {
      if (load_vector_cache(saved_copy_path_, **stamp, index_)) {
        ++saved_copy_loads_;
        saved_stamp_ = **stamp;
        loaded_ = true;
        return {};
      }
    }
  }
  KOVRA_ASSIGN(const std::optional<VectorCacheStamp> stamp, read_table(conn));
  loaded_ = true;
  if (stamp) save_copy_as(conn, *stamp);
  return {};
}

Result<std::optional<VectorCacheStamp>> EmbeddingIndex::read_table(Connection& conn) {
  const bool own_transaction = !conn.in_transaction() && !saved_copy_path_.empty();
  // One snapshot for the rows and the stamp they are saved under.
  if (own_transaction) KOVRA_TRY(conn.execute_batch("BEGIN"));
  const EndReadTransaction end{conn, own_transaction};
  KOVRA_ASSIGN(const EmbeddingTotals totals, embedding_totals(conn));
  index_.clear(static_cast<size_t>(std::max<int64_t>(totals.rows, 0)),
               static_cast<size_t>(std::max<int64_t>(totals.floats, 0)));
  KOVRA_TRY(for_each_embedding_row(
      conn, [&](EmbeddingRow&& row) { index_.append(row.rowid, row.node, row.vector); }));
  if (!own_transaction) return std::optional<VectorCacheStamp>();
  return read_vector_cache_stamp(conn);
}

void EmbeddingIndex::save_copy_as(Connection& conn, const VectorCacheStamp& stamp) noexcept {
  if (saved_copy_path_.empty() || saved_stamp_ == stamp) return;
  if (index_.vector_bytes() / sizeof(float) < saved_copy_min_floats_) return;
  try {
    if (!save_vector_cache(saved_copy_path_, stamp, index_)) return;
    // Another process may have committed a change to the vectors between
    // reading them and the rename; its removal may have come first.
    Result<std::optional<VectorCacheStamp>> now = read_vector_cache_stamp(conn);
    if (!now || !*now || **now != stamp) {
      remove_vector_cache(saved_copy_path_);
      return;
    }
    saved_stamp_ = stamp;
  } catch (...) {
    remove_vector_cache(saved_copy_path_);  // out of memory part-way: no half-saved state is kept
  }
}

void EmbeddingIndex::save_copy(Connection& conn) noexcept {
  if (!loaded_ && embeddings_written_ && !saved_copy_path_.empty() && !conn.in_transaction()) {
    // Reading the table saves the copy when it is large enough.
    try {
      (void)reload(conn);
    } catch (...) {
      // out of memory: nothing saved
    }
    return;
  }
  if (!loaded_ || saved_copy_path_.empty() || changes_lost_ || reload_every_search_ || conn.in_transaction()) return;
  std::optional<VectorCacheStamp> stamp;
  try {
    // The stamp, the check that no other process changed the table since
    // this copy was read, and this process's own changes, from one snapshot.
    if (!conn.execute_batch("BEGIN")) return;
    const EndReadTransaction end{conn, true};
    Result<std::optional<VectorCacheStamp>> read = read_vector_cache_stamp(conn);
    Result<int64_t> version = data_version(conn);
    if (!read || !*read || !version || *version != data_version_) return;
    if (!apply_changes(conn) || !loaded_ || reload_every_search_) return;
    stamp = **read;
  } catch (...) {
    return;  // out of memory: nothing saved
  }
  save_copy_as(conn, *stamp);
}

Status EmbeddingIndex::apply_changes(Connection& conn) {
  if (changed_rowids_.empty()) return {};
  // Many changed rows (a purge, a large import): reading everything is cheaper.
  if (changed_rowids_.size() > index_.rows() / 4 + 64) return reload(conn);
  std::vector<int64_t> changed(changed_rowids_.begin(), changed_rowids_.end());
  std::sort(changed.begin(), changed.end());
  std::vector<int64_t> displaced;
  for (int64_t rowid : changed) {
    KOVRA_ASSIGN(std::optional<EmbeddingRow> row, get_embedding_row(conn, rowid));
    if (!row) {
      index_.remove(rowid);
      continue;
    }
    // A node has one vector: a row that replaced another (INSERT OR REPLACE
    // deletes the old row without reporting it) displaces the old copy.
    if (const auto holder = index_.rowid_of(row->node); holder && *holder != rowid) {
      displaced.push_back(*holder);
      index_.remove(*holder);
    }
    if (index_.contains(rowid)) {
      // Rewritten in place: it keeps its place in the order (or, with another
      // length, everything is read again).
      if (!index_.rewrite(rowid, row->node, row->vector)) return reload(conn);
      continue;
    }
    // New rowids come after every earlier one; anything else means the order
    // must be read afresh.
    if (!index_.appends_in_order(rowid)) return reload(conn);
    index_.append(rowid, row->node, row->vector);
  }
  if (conn.in_transaction()) {
    // Read again at every search until the transaction ends, the displaced
    // rows too, since a rollback brings them back.
    changed_rowids_.insert(displaced.begin(), displaced.end());
  } else {
    changed_rowids_.clear();
  }
  index_.compact();
  return {};
}

Status EmbeddingIndex::refresh(Connection& conn) {
  KOVRA_ASSIGN(const int64_t version, data_version(conn));
  if (!loaded_ || changes_lost_ || reload_every_search_ || version != data_version_) {
    KOVRA_TRY(reload(conn));
    data_version_ = version;
    return {};
  }
  return apply_changes(conn);
}

Result<std::vector<VectorHit>> EmbeddingIndex::search(Connection& conn, std::span<const float> query, size_t limit) {
  // A failing approximate index leaves the answer to the copy.
  if (Result<std::optional<std::vector<VectorHit>>> approximate = approximate_.search(conn, query, limit);
      approximate && *approximate) {
    // The copy is freed; the next search that needs it reads it again.
    if (loaded_) {
      loaded_ = false;
      index_.clear();
    }
    return std::move(**approximate);
  }
  if (auto status = refresh(conn); !status) {
    loaded_ = false;
    index_.clear();
    return search_by_vector(conn, query, std::nullopt, limit);
  }
  return index_.search(query, limit);
}

Result<std::vector<std::vector<VectorHit>>> EmbeddingIndex::search_many(Connection& conn,
                                                                        std::span<const std::span<const float>> queries,
                                                                        std::span<const size_t> limits) {
  // The approximate index, or a copy that cannot be read, answers one query
  // at a time (each as search() would).
  const auto one_by_one = [&]() -> Result<std::vector<std::vector<VectorHit>>> {
    std::vector<std::vector<VectorHit>> answers;
    answers.reserve(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
      KOVRA_ASSIGN(std::vector<VectorHit> hits, search(conn, queries[i], limits[i]));
      answers.push_back(std::move(hits));
    }
    return answers;
  };
  if (queries.empty()) return one_by_one();
  KOVRA_ASSIGN(const bool approximate, approximate_.chosen(conn));
  if (approximate) return one_by_one();
  if (auto status = refresh(conn); !status) {
    loaded_ = false;
    index_.clear();
    return one_by_one();
  }
  return index_.search_many(queries, limits);
}

}  // namespace kovra
