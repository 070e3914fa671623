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

}  // namespace

void attach(Connection& conn, EmbeddingIndex& index) { conn.set_row_change_hook(on_row_change, &index); }

void detach(Connection& conn) { conn.set_row_change_hook(nullptr, nullptr); }

void EmbeddingIndex::note_change(int64_t rowid) noexcept {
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
  KOVRA_ASSIGN(const EmbeddingTotals totals, embedding_totals(conn));
  index_.clear(static_cast<size_t>(std::max<int64_t>(totals.rows, 0)),
               static_cast<size_t>(std::max<int64_t>(totals.floats, 0)));
  KOVRA_TRY(for_each_embedding_row(
      conn, [&](EmbeddingRow&& row) { index_.append(row.rowid, row.node, row.vector); }));
  loaded_ = true;
  return {};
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
