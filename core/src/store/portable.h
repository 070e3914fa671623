// The portable form of a store: every row of the memory tables as one JSON
// object per line (JSON Lines), and the way back in.
//
// The first line is a header:
//   {"format":"kovra-export","version":1,"schema_version":6,"embeddings":true}
// then one line per row, tables in the order episode, semantic_node,
// category, impression, preference, embedding, link, strength. Each object
// names its table in "record" and holds the row's columns under their own
// names, ids included, so that an import keeps every id and every reference
// between rows. Integers and texts are written as they are stored; reals as
// the shortest text that reads back as the same double (weights,
// confidences and strengths, stored as widened 32-bit floats, come back
// bit for bit); vectors (embeddings, category centroids) as arrays of
// numbers, one per 32-bit float, a NaN as null. Tombstones and the conflicts
// table are not part of it.
//
// Without embeddings, the embedding rows are left out and every category
// centroid is written as null; an import then has nothing for the vector
// channel of queries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

// Receives one line (without its line end); an error stops the export.
using LineSink = std::function<Status(std::string_view line)>;
// Gives the next line (without its line end), or nothing at the end.
using LineSource = std::function<Result<std::optional<std::string>>()>;

// What an export wrote or an import read, counted like the store's status.
struct PortableCounts {
  MemoryStatus records;
  uint64_t strengths = 0;
};

// Writes the header and every row to `sink` from one read snapshot of the
// database (a read transaction, or the caller's transaction when one is
// open). Returns the counts of the rows written.
Result<PortableCounts> export_rows(Connection& conn, bool embeddings, const LineSink& sink);

// Whether every memory table is empty (tombstones are not counted).
Result<bool> memory_tables_empty(Connection& conn);

// Inserts the rows read from `source` (header first) with their ids. Run it
// inside the caller's transaction on an empty store: foreign keys are
// checked when that transaction commits, so rows may refer forward. A line
// that is not a JSON object, an unknown record or column, a value of the
// wrong kind or a missing required column is InvalidInput naming the line
// ("line 7: ..."); a header of another format or a later version too. Blank
// lines are skipped.
Result<PortableCounts> import_rows(Connection& conn, const LineSource& source);

}  // namespace kovra
