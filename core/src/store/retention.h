// The retention policy: one row, kept in the store so that every process that
// opens it forgets alike. Kept apart from the designed tables, so that a
// reader of the same schema version still opens the file (it ignores the
// table); created on open in older files. Its last column came later: a
// table without it is read as holding no tombstone limit, and gains it when
// a policy is next written (opening a store never writes for it).
#pragma once

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

inline constexpr const char* kRetentionPolicySql = R"sql(
CREATE TABLE IF NOT EXISTS retention_policy (
    id                    INTEGER PRIMARY KEY CHECK (id = 1),
    max_age               INTEGER,
    max_episodes          INTEGER,
    max_knowledge         INTEGER,
    keep_retrieved_within INTEGER,
    updated_at            INTEGER NOT NULL,
    max_tombstone_age     INTEGER
);
)sql";

// The stored policy; the empty policy when none is stored (or the table is
// missing, as in a file opened read-only before it was created).
Result<RetentionPolicy> read_retention(Connection& conn);

// Stores `policy`, replacing the previous one; the empty policy removes the row.
Status write_retention(Connection& conn, const RetentionPolicy& policy);

}  // namespace kovra
