// The store handle: owns the one database connection and the optional
// embedder, and hands out the five managers as short-lived views.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db.h"
#include "managers/admin.h"
#include "managers/episodes.h"
#include "managers/graph.h"
#include "managers/knowledge.h"
#include "managers/lifecycle.h"
#include "provider.h"
#include "store/embedding_index.h"

namespace kovra {

// How a store is opened. The defaults open it for reading and writing, with
// secure delete on.
struct OpenOptions {
  // Opens an existing store of the current schema version for reading only
  // (a read-only file or file system will do): queries skip the writes of
  // being retrieved, and every write fails.
  bool read_only = false;
  // Deleted content is overwritten in the file's pages and removed from the
  // full-text indexes' blocks (store/secure_delete.h). Off, the connection
  // and the file's full-text indexes delete the ordinary way: faster, but
  // what was deleted may linger in free space until it is reused.
  bool secure_delete = true;
};

class Kovra {
 public:
  // Opens (or creates) the database file as `options` say. A path that is
  // not valid UTF-8 opens "kovra.db" in the current directory instead.
  static Result<Kovra> open(std::string_view path, const OpenOptions& options = {});
  // A fresh, private in-memory store.
  static Result<Kovra> open_in_memory();
  // Opens (or creates) a file encrypted under `key`, as `options` say. The
  // key is not kept.
  static Result<Kovra> open_encrypted(const std::string& path, std::string_view key,
                                      const OpenOptions& options = {});

  Kovra(Kovra&&) noexcept = default;
  Kovra& operator=(Kovra&&) noexcept = default;
  // Closes the database, first saving the vector copy beside a plain store
  // for the next process (see EmbeddingIndex).
  ~Kovra();

  // Changes the passphrase of the open database. Database error "the store
  // is not encrypted: ..." for a store opened without a key; InvalidInput
  // for an empty key (refused by `open_encrypted` too, before the file is
  // touched).
  Status rekey(std::string_view new_key);

  Episodes episodes() { return Episodes(conn_, embedder_.get()); }
  Knowledge knowledge() { return Knowledge(conn_, embedder_.get(), vectors_.get()); }
  Graph graph() { return Graph(conn_); }
  Lifecycle lifecycle() {
    return Lifecycle(conn_, embedder_.get(), &consolidation_cursor_, consolidation_claims_.get());
  }
  Admin admin() { return Admin(conn_); }

  // Collaborators; the constructors leave both empty. The embedder (null
  // removes it) serves episodes stored and queries made without a vector,
  // and nodes a consolidation provider proposes without one.
  void set_embedder(std::unique_ptr<EmbeddingProvider> embedder) { embedder_ = std::move(embedder); }
  EmbeddingProvider* embedder() const { return embedder_.get(); }
  std::unique_ptr<EmbeddingProvider> take_embedder() { return std::move(embedder_); }

  // The check long calls make between their steps (see
  // Connection::set_interrupt_check); when it asks to stop, the call fails
  // with an Interrupted error and rolls back what it had begun.
  void set_interrupt_check(Connection::InterruptCheck check) { conn_.set_interrupt_check(std::move(check)); }

  Connection& connection() { return conn_; }
  // The in-memory copy of the stored vectors that queries search.
  EmbeddingIndex& vector_index() { return *vectors_; }
  // Chooses the exact scan or the approximate index for every process that
  // opens the file (see ApproximateIndex::choose), and reads the choice.
  Status set_vector_index(const VectorIndexChoice& choice) { return vectors_->approximate().choose(conn_, choice); }
  // The same, a setting left out keeping the store's value.
  Status set_vector_index(const VectorIndexRequest& request) {
    return vectors_->approximate().choose(conn_, request);
  }
  Result<VectorIndexChoice> vector_index_choice() { return vectors_->approximate().current(conn_); }

 private:
  explicit Kovra(Connection conn);

  // Declared before the connection, whose update hook points at it, so that it
  // outlives the connection.
  std::unique_ptr<EmbeddingIndex> vectors_;
  Connection conn_;
  std::unique_ptr<EmbeddingProvider> embedder_;
  bool encrypted_ = false;  // opened with a key
  // Where this handle's next consolidation batch starts (see BatchCursor).
  std::optional<BatchCursor> consolidation_cursor_;
  // The batches this handle's consolidations in flight are asking about (a
  // pointer: the handle moves, the claims' lock cannot).
  std::unique_ptr<ConsolidationClaims> consolidation_claims_ = std::make_unique<ConsolidationClaims>();
};

}  // namespace kovra
