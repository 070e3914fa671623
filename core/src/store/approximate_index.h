// The approximate vector index of a store that chose one: an HNSW graph over
// the rows of `embeddings`, kept in the store file (store/vector_graph.h)
// and in step with it, in this process and across processes.
//
// Keeping in step: the graph takes in the changed rows the file's log names
// past the last change it took in, before every search outside a
// transaction (a search inside one, with changes the graph lacks, is left to
// the exact scan, since a rollback could undo them). The choice itself is
// read again whenever another connection has committed (PRAGMA
// data_version). The graph is loaded from the file at the first search;
// when the file holds none, or one the log can no longer bring up to date,
// it is built from the table. A log long beside the table (an import, a
// purge) is taken in by building the graph again, on several threads. The
// graph is stored again after enough changes, and after any removal.
//
// A search asks the graph for candidates and ranks them by their cosine
// similarity to the query, computed in double precision from the graph's
// own copy of each vector (HnswGraph::candidates): the similarities are the
// scan's, up to the rounding of a vector's normalisation; the set of results
// is approximate. Which node a row holds comes from a map kept beside the
// graph (read from the node index, not the table), so that a search reads
// nothing from the file. Stores with fewer vectors than the chosen
// threshold are left to the exact scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "error.h"
#include "store/embeddings.h"
#include "store/vector_graph.h"
#include "tuning.h"
#include "vectors/hnsw_graph.h"

namespace kovra {

// Which index the store's vector searches use.
struct VectorIndexChoice {
  bool approximate = false;  // false: the exact scan
  HnswParams params{kHnswDefaultM, kHnswDefaultEfConstruction, kHnswDefaultEf};
  size_t exact_below = kHnswExactBelow;
  // Set when the file's settings were damaged (outside their ranges): why
  // the defaults stand in for them and the graph is built again.
  std::string repaired;
  bool operator==(const VectorIndexChoice&) const = default;
};

// A choice as the host asks for it: a setting left out keeps the value the
// store holds (the default when it holds none).
struct VectorIndexRequest {
  bool approximate = false;
  std::optional<int64_t> m;
  std::optional<int64_t> ef_construction;
  std::optional<int64_t> ef;
  std::optional<int64_t> exact_below;
};

// InvalidInput naming the first setting outside its range, as
// "m must be between 2 and 4096, not 1"; the ranges: m 2..kHnswMaxM,
// ef_construction and ef 1..kHnswMaxBreadth, exact_below 0..kHnswMaxExactBelow.
Status check_hnsw_settings(int64_t m, int64_t ef_construction, int64_t ef, int64_t exact_below);

class ApproximateIndex {
 public:
  ApproximateIndex() = default;
  ApproximateIndex(const ApproximateIndex&) = delete;
  ApproximateIndex& operator=(const ApproximateIndex&) = delete;

  // The answer of the graph, as VectorIndex::search would give it up to the
  // set of rows found; nullopt when the exact scan must answer (the store
  // chose it, is too small, or the query or a transaction rules the graph
  // out).
  Result<std::optional<std::vector<VectorHit>>> search(Connection& conn, std::span<const float> query, size_t limit);

  // Records the choice in the file and, for the approximate index, builds
  // and stores its graph (on several threads), all in one transaction.
  // Changing only the search settings (ef, exact_below) rebuilds nothing.
  // InvalidInput (check_hnsw_settings) for a setting outside its range.
  Status choose(Connection& conn, const VectorIndexChoice& choice);
  // The same, with the settings left out taken from the store's choice.
  Status choose(Connection& conn, const VectorIndexRequest& request);
  // Whether the store chose the approximate index.
  Result<bool> chosen(Connection& conn);
  // The store's choice as the file holds it.
  Result<VectorIndexChoice> current(Connection& conn);

  // Rows in this process's graph (0 when none is loaded), and its bytes.
  size_t graph_rows() const { return graph_ ? graph_->size() : 0; }
  // Its slots, those of removed rows included.
  size_t graph_slots() const { return graph_ ? graph_->slots() : 0; }
  size_t memory_bytes() const {
    // The map's nodes: a key and value, a link, and a bucket each.
    const size_t map = node_of_row_.size() * (sizeof(std::pair<const int64_t, NodeRef>) + 2 * sizeof(void*));
    return (graph_ ? graph_->memory_bytes() : 0) + map;
  }

 private:
  Status read_choice(Connection& conn);
  // The file's choice; settings outside their ranges (only a damaged file
  // holds them) are replaced by the defaults, and the graph is then built
  // again and the settings written again at its next save.
  Result<std::optional<StoredVectorIndex>> read_stored(Connection& conn);
  // Loads the stored graph (unless `rebuild`), or builds one from the table.
  Status load_or_build(Connection& conn, bool rebuild);
  Status build(Connection& conn);
  Status take_in(Connection& conn);
  // Whether a log of `changes` rows is better taken in by building the graph again.
  static Result<bool> rebuilding_pays(Connection& conn, size_t changes);
  Status apply(Connection& conn, const std::vector<int64_t>& rows);
  Status save(Connection& conn);
  void save_if_due(Connection& conn);
  void drop_graph();
  // Takes a row into the graph (or out of it), and its node into the map.
  Status take_row(int64_t rowid, const std::optional<EmbeddingRow>& row);
  void remove_row(int64_t rowid);
  Status read_nodes(Connection& conn);

  std::optional<StoredVectorIndex> stored_;
  bool choice_read_ = false;
  int64_t data_version_ = 0;
  std::unique_ptr<HnswGraph> graph_;  // null until loaded, or while no row fits one
  std::unordered_map<int64_t, NodeRef> node_of_row_;  // the node of each row in the graph (and maybe others)
  bool graph_loaded_ = false;
  int64_t applied_through_ = 0;       // the last logged change the graph took in
  size_t removed_since_save_ = 0;
  bool settings_damaged_ = false;     // the file's settings await their rewrite
  std::string repaired_;              // why they were replaced, once they were
};

}  // namespace kovra
