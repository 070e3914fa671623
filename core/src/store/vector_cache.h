// A saved copy of the in-memory vectors beside a plain store's file
// (`<file>-vectors`), so that a process opening a large store reads its
// vectors with one sequential read instead of row by row through SQLite.
//
// The file is checked against the store before it is used: it carries the
// store's identity and the generation of its `embeddings` table, both kept
// in the store by the table and triggers below (so that every writer of the
// file moves the generation, whichever program it is), and a checksum of
// everything it holds. A file that does not match is removed as soon as it
// is seen. It is written under a temporary name with mode 0600, then
// renamed into place, and removed again when the generation has moved
// meanwhile.
//
// It holds vectors in plain form, so it is never written for an encrypted
// store (and one found beside it is removed), and a process removes it after
// every commit that changed `embeddings`, so that a deleted vector does not
// outlive its row in a second file (see EmbeddingIndex).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "db.h"
#include "error.h"
#include "vectors/vector_index.h"

namespace kovra {

// Kept apart from the designed tables: a reader of the same schema version
// ignores the table, and its writes still move the generation.
inline constexpr const char* kEmbeddingGenerationSql = R"sql(
CREATE TABLE IF NOT EXISTS embedding_generation (
    id          INTEGER PRIMARY KEY CHECK (id = 1),
    store_id    BLOB NOT NULL,
    generation  INTEGER NOT NULL
);
INSERT OR IGNORE INTO embedding_generation (id, store_id, generation) VALUES (1, randomblob(16), 0);
CREATE TRIGGER IF NOT EXISTS embedding_generation_inserted AFTER INSERT ON embeddings BEGIN
    UPDATE embedding_generation SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS embedding_generation_updated AFTER UPDATE ON embeddings BEGIN
    UPDATE embedding_generation SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS embedding_generation_deleted AFTER DELETE ON embeddings BEGIN
    UPDATE embedding_generation SET generation = generation + 1 WHERE id = 1;
END;
)sql";

// What a saved copy must match: the store it belongs to and the state of
// its vectors.
struct VectorCacheStamp {
  std::array<uint8_t, 16> store_id{};
  int64_t generation = 0;
  bool operator==(const VectorCacheStamp&) const = default;
};

// The store's stamp as the connection sees it now; nullopt when the file
// lacks the table (a file opened read-only before it was created).
Result<std::optional<VectorCacheStamp>> read_vector_cache_stamp(Connection& conn);

// Where the saved copy of a store opened from `database_file` lives.
std::string vector_cache_path(const std::string& database_file);

// Fills `index` from the saved copy at `path` when it matches `stamp`, and
// says whether it did. A copy that does not match, or cannot be read whole,
// is removed and `index` left empty.
bool load_vector_cache(const std::string& path, const VectorCacheStamp& stamp, VectorIndex& index);

// Saves the live rows of `index` as the copy of the store at `stamp`
// (temporary file, mode 0600, renamed into place).
Status save_vector_cache(const std::string& path, const VectorCacheStamp& stamp, const VectorIndex& index);

// Removes the saved copy, if there is one.
void remove_vector_cache(const std::string& path) noexcept;

}  // namespace kovra
