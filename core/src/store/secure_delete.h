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

#include "db.h"
#include "error.h"

namespace kovra {

// `PRAGMA secure_delete` on the connection, on or off.
Status set_secure_delete_pragma(Connection& conn, bool on);

// Sets FTS5's 'secure-delete' option of every full-text index of the file to
// `on`, writing only where it differs (so a store opened again is not
// written). Nothing is written on a read-only connection.
Status set_index_secure_delete(Connection& conn, bool on);

}  // namespace kovra
