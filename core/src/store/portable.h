// The portable form of a store: every row of the memory tables as one JSON
// object per line (JSON Lines), and the way back in.
//
// The first line is a header:
//   {"format":"kovra-export","version":2,"schema_version":6,"embeddings":true}
// then one line per row, tables in the order episode, semantic_node,
// knowledge_scope (only for nodes whose scope their sources do not give, and
// only when there is one: see store/knowledge_scopes.h), category, impression, preference, embedding, link, strength, tombstone,
// consolidated_episode (the episodes consolidation has offered to its
// provider), id_counter (the last id each table gave out), and last an end
// record that counts the records of each kind:
//   {"record":"end","counts":{"episode":3,...,"id_counter":9}}
// Each object names its kind in "record" and holds the row's columns under
// their own names, ids included, so that an import keeps every id and every
// reference between rows. Integers and texts are written as they are
// stored; reals as the shortest text that reads back as the same double
// (weights, confidences and strengths, stored as widened 32-bit floats,
// come back bit for bit); vectors (embeddings, category centroids) as arrays
// of numbers, one per 32-bit float. The conflicts table is not part of it.
//
// Version 1 (written by earlier releases) has no end record, tombstones,
// consolidation record or id counters. An import gives a node without a
// knowledge_scope record the scope its sources share, as the opening of a
// store from before scopes does; so a store whose every scope is that one
// exports exactly as before scopes were kept, and readers that know no
// scopes read its export.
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

// What an export wrote or an import read, counted like the store's status
// (the bookkeeping records are not counted).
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

struct ImportOptions {
  // Read a version-1 file, which has no end record: a file cut short then
  // imports as far as it goes.
  bool accept_version_1 = false;
};

// Inserts the rows read from `source` (header first) with their ids, and
// raises the id counters to those read. Run it inside the caller's
// transaction on a store whose memory tables are empty; on an error, roll
// that transaction back.
//
// Every record is checked as a write through the API is, before anything is
// committed, and a fault is InvalidInput naming the line ("line 7: ..."): a
// line that is not a JSON object or nests deeper than kMaxJsonDepth, an
// unknown record or column, a value of the wrong kind, a missing required
// column, a role, node type, node kind or link type that does not exist,
// empty or oversized content, an unreadable context or id list, a vector
// with a non-number, a NaN or an infinity, or of a length other than the
// first vector's, and a reference to a row the file does not hold (checked
// once every line is read, so rows may refer forward). A header of another
// format or a later version is refused, and a version-1 header unless
// `options` accept it. A version-2 file without its end record, or whose
// records do not add up to its counts, is refused as incomplete ("export is
// incomplete: expected 62 links, read 4"). Blank lines are skipped.
Result<PortableCounts> import_rows(Connection& conn, const LineSource& source, const ImportOptions& options = {});

}  // namespace kovra
