// Deleting without a trace: what a delete removes leaves no bytes in the
// file's pages.
//
// SQLite's `secure_delete` overwrites the space a deleted row or a freed page
// held with zeros (a per-connection setting). A full-text index keeps the
// words of its documents in blocks of its own; a delete normally only adds a
// delete marker beside them and the words stay until the segments happen to
// be merged. FTS5's 'secure-delete' option (kept in the index's own config
// table) removes a deleted document's entries from the blocks themselves.
//
// Turning the FTS5 option on raises the index's format number, so such a
// file's full-text indexes need an SQLite of 2023 or later (3.42) to be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"

namespace kovra {

// `PRAGMA secure_delete` on the connection, on or off.
Status set_secure_delete_pragma(Connection& conn, bool on);

// Sets FTS5's 'secure-delete' option of every full-text index of the file to
// `on`, writing only where it differs (so a store opened again is not
// written). Nothing is written on a read-only connection.
Status set_index_secure_delete(Connection& conn, bool on);

// Deleting many rows at once. The index's 'secure-delete' removes a deleted
// document's entries one (word, document) pair at a time, looking the word
// up in every segment of the index and walking its list of documents to the
// one deleted: for a large share of an index that costs far more than
// writing the whole index again. Such a deletion therefore runs with the
// option off, so that the index only notes which documents went, and then
// merges each index into one new segment ('optimize'), which leaves the
// deleted documents' entries and the notes out; the old segments' pages are
// freed and, under SQLite's `secure_delete`, zeroed. The option is on again
// afterwards. Both steps run inside the caller's transaction, so a failure
// in between undoes the option's change with the rest.

// A deletion of every row of a table.
inline constexpr int64_t kAllRows = INT64_MAX;

// The full-text indexes over `table` ("episodes", "semantic_nodes" or
// "preferences") that a deletion of `rows` of its rows (at most; kAllRows for
// all of them) is to rewrite whole:
// those that delete securely, when the deletion is large beside the table
// (kBulkWordRemovalMinRows, kBulkWordRemovalShare in tuning.h); none
// otherwise. Their secure-delete option is off when this returns: delete the
// rows, then call `finish_bulk_word_removal`.
Result<std::vector<std::string>> begin_bulk_word_removal(Connection& conn, std::string_view table, int64_t rows);

// Rewrites each index of `indexes` as one segment and turns its secure-delete
// option on again.
Status finish_bulk_word_removal(Connection& conn, const std::vector<std::string>& indexes);

}  // namespace kovra
