// Opening a store: the connection's pragmas, the schema batch and the
// migrations of older files, the schema version, the word indexes and the
// full-text ranking of repeated words. Every way to a store's connection
// (file, encrypted file, memory) comes through here.
#pragma once

#include <string>
#include <string_view>

#include "db.h"
#include "error.h"

namespace kovra {

// The schema version this build writes into user_version.
inline constexpr int kSchemaVersion = 6;

// Opens the file at `path`, runs init_db and registers the full-text ranking
// of repeated words (store/repeated_words.h). With `read_only`, opens an
// existing store for reading only (see init_db).
Result<Connection> open_db(const std::string& path, bool read_only = false);
// A fresh, private in-memory database with the schema.
Result<Connection> open_memory_db();
// Opens (or creates) a database encrypted under `key`, then as open_db.
// Any failure to read it under the key: InvalidInput
// "wrong encryption key or not an encrypted database".
// A key holding a NUL character is InvalidInput and nothing is opened or
// created. With `read_only`, as for open_db.
Result<Connection> open_encrypted_db(const std::string& path, std::string_view key, bool read_only = false);
// Changes the passphrase of an open database.
Status rekey_db(Connection& conn, std::string_view new_key);

// Pragmas, schema or migrations, and the version stamp. A store whose schema
// is current is opened without writing anything. Refused with InvalidInput:
// a file stamped with a newer schema version than this build knows (the
// message names both), and a non-empty database without this store's tables.
// A read-only connection is only checked: it must hold a store of the current
// version (an older one needs one read-write open to be upgraded).
Status init_db(Connection& conn);
Status run_migrations(Connection& conn, int version);


// The whole schema, run as one batch on a fresh database (user_version 0).
// Every statement uses IF NOT EXISTS.
inline constexpr const char* kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS episodes (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    content      TEXT    NOT NULL,
    role         TEXT    NOT NULL,
    session_id   TEXT    NOT NULL,
    timestamp    INTEGER NOT NULL,
    context_json TEXT    NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_episodes_session ON episodes(session_id);
CREATE INDEX IF NOT EXISTS idx_episodes_timestamp ON episodes(timestamp);
CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts
    USING fts5(content, content=episodes, content_rowid=id);
CREATE TRIGGER IF NOT EXISTS episodes_ai AFTER INSERT ON episodes
BEGIN
    INSERT INTO episodes_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS episodes_ad AFTER DELETE ON episodes
BEGIN
    INSERT INTO episodes_fts(episodes_fts, rowid, content)
        VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS episodes_au AFTER UPDATE OF content ON episodes
BEGIN
    INSERT INTO episodes_fts(episodes_fts, rowid, content)
        VALUES ('delete', old.id, old.content);
    INSERT INTO episodes_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TABLE IF NOT EXISTS semantic_nodes (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    content              TEXT    NOT NULL,
    node_type            TEXT    NOT NULL,
    confidence           REAL    NOT NULL DEFAULT 0.5,
    source_episodes_json TEXT    NOT NULL DEFAULT '[]',
    created_at           INTEGER NOT NULL,
    last_corroborated    INTEGER NOT NULL,
    corroboration_count  INTEGER NOT NULL DEFAULT 1,
    category_id          INTEGER REFERENCES categories(id),
    superseded_by        INTEGER REFERENCES semantic_nodes(id)
);
CREATE INDEX IF NOT EXISTS idx_semantic_type ON semantic_nodes(node_type);
CREATE INDEX IF NOT EXISTS idx_semantic_category ON semantic_nodes(category_id);
CREATE TABLE IF NOT EXISTS impressions (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    domain      TEXT    NOT NULL,
    observation TEXT    NOT NULL,
    valence     REAL    NOT NULL DEFAULT 0.0,
    timestamp   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_impressions_domain ON impressions(domain);
CREATE INDEX IF NOT EXISTS idx_impressions_timestamp ON impressions(timestamp);
CREATE TABLE IF NOT EXISTS preferences (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    domain          TEXT    NOT NULL,
    preference      TEXT    NOT NULL,
    confidence      REAL    NOT NULL DEFAULT 0.5,
    evidence_count  INTEGER NOT NULL DEFAULT 1,
    first_observed  INTEGER NOT NULL,
    last_reinforced INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_preferences_domain ON preferences(domain);
CREATE TABLE IF NOT EXISTS embeddings (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    node_type  TEXT    NOT NULL,
    node_id    INTEGER NOT NULL,
    embedding  BLOB    NOT NULL,
    model      TEXT    NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_embeddings_node ON embeddings(node_type, node_id);
CREATE TABLE IF NOT EXISTS links (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    source_type      TEXT    NOT NULL,
    source_id        INTEGER NOT NULL,
    target_type      TEXT    NOT NULL,
    target_id        INTEGER NOT NULL,
    forward_weight   REAL    NOT NULL DEFAULT 0.5,
    backward_weight  REAL    NOT NULL DEFAULT 0.5,
    link_type        TEXT    NOT NULL,
    created_at       INTEGER NOT NULL,
    last_activated   INTEGER NOT NULL,
    activation_count INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_links_source ON links(source_type, source_id);
CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_type, target_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_links_pair
    ON links(source_type, source_id, target_type, target_id, link_type);
CREATE TABLE IF NOT EXISTS node_strengths (
    node_type          TEXT    NOT NULL,
    node_id            INTEGER NOT NULL,
    storage_strength   REAL    NOT NULL DEFAULT 0.5,
    retrieval_strength REAL    NOT NULL DEFAULT 1.0,
    access_count       INTEGER NOT NULL DEFAULT 1,
    last_accessed      INTEGER NOT NULL,
    PRIMARY KEY (node_type, node_id)
);
CREATE TABLE IF NOT EXISTS categories (
    id                 INTEGER PRIMARY KEY AUTOINCREMENT,
    label              TEXT    NOT NULL,
    prototype_node_id  INTEGER REFERENCES semantic_nodes(id),
    member_count       INTEGER NOT NULL DEFAULT 0,
    centroid_embedding BLOB,
    created_at         INTEGER NOT NULL,
    last_updated       INTEGER NOT NULL,
    stability          REAL    NOT NULL DEFAULT 0.0,
    parent_id          INTEGER REFERENCES categories(id)
);
CREATE INDEX IF NOT EXISTS idx_categories_stability ON categories(stability);
CREATE TABLE IF NOT EXISTS tombstones (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    node_type   TEXT NOT NULL,
    node_id     INTEGER NOT NULL,
    deleted_at  INTEGER NOT NULL,
    reason      TEXT
);
CREATE INDEX IF NOT EXISTS idx_tombstones_type_id ON tombstones(node_type, node_id);
CREATE TABLE IF NOT EXISTS conflicts (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    node_a_id   INTEGER NOT NULL REFERENCES semantic_nodes(id),
    node_b_id   INTEGER NOT NULL REFERENCES semantic_nodes(id),
    similarity  REAL    NOT NULL,
    status      TEXT    NOT NULL DEFAULT 'detected',
    resolution  TEXT,
    winner_id   INTEGER REFERENCES semantic_nodes(id),
    detected_at INTEGER NOT NULL,
    resolved_at INTEGER,
    UNIQUE(node_a_id, node_b_id)
);
CREATE INDEX IF NOT EXISTS idx_conflicts_status ON conflicts(status);
)sql";

// Episodes a successful consolidation has offered to its provider: they are
// not offered again, whether or not a node cites them. Kept apart from the
// designed tables so that a reader of the same schema version still opens
// the file (it ignores this table), and created on open in older files.
inline constexpr const char* kConsolidatedEpisodesSql = R"sql(
CREATE TABLE IF NOT EXISTS consolidated_episodes (
    episode_id      INTEGER PRIMARY KEY REFERENCES episodes(id) ON DELETE CASCADE,
    consolidated_at INTEGER NOT NULL
);
)sql";

// When the user said what a semantic node holds (the latest timestamp among
// its source episodes), for the nodes that have one. A side table for the
// same reason as the one above; a node without a row here (written by such a
// reader, or before this table) is dated from its sources when read. Goes
// with its node.
inline constexpr const char* kSemanticObservationsSql = R"sql(
CREATE TABLE IF NOT EXISTS semantic_observations (
    node_id     INTEGER PRIMARY KEY REFERENCES semantic_nodes(id) ON DELETE CASCADE,
    observed_at INTEGER NOT NULL
);
)sql";

// An empty stand-in for the table above, in the connection's temporary
// schema, for a file opened read-only that lacks it: every node is then dated
// from its sources. Nothing reaches the file.
inline constexpr const char* kSemanticObservationsStandInSql =
    "CREATE TEMP TABLE IF NOT EXISTS semantic_observations (node_id INTEGER PRIMARY KEY, observed_at INTEGER NOT NULL);";

// The tables this store creates, for telling its files from other databases.
inline constexpr const char* kStoreTables[] = {
    "episodes", "episodes_fts", "episodes_fts_data", "episodes_fts_idx", "episodes_fts_docsize",
    "episodes_fts_config", "semantic_nodes", "impressions", "preferences", "embeddings", "links",
    "node_strengths", "categories", "tombstones", "conflicts", "consolidated_episodes", "retention_policy",
    "semantic_observations", "embedding_generation", "knowledge_scopes",
    // The word indexes (store/word_index.h) and their FTS5 shadow tables.
    "episodes_words_fts", "episodes_words_fts_data", "episodes_words_fts_idx", "episodes_words_fts_docsize",
    "episodes_words_fts_config", "semantic_words_fts", "semantic_words_fts_data", "semantic_words_fts_idx",
    "semantic_words_fts_docsize", "semantic_words_fts_config", "preferences_words_fts",
    "preferences_words_fts_data", "preferences_words_fts_idx", "preferences_words_fts_docsize",
    "preferences_words_fts_config"};

// Migrations from versions below 2 (negative included).
inline constexpr const char* kMigrateCategoryColumnSql =
    "ALTER TABLE semantic_nodes ADD COLUMN category_id INTEGER REFERENCES categories(id);"
    "CREATE INDEX IF NOT EXISTS idx_semantic_category ON semantic_nodes(category_id);";
// Migration for versions up to 4.
inline constexpr const char* kMigrateSupersededColumnSql =
    "ALTER TABLE semantic_nodes ADD COLUMN superseded_by INTEGER REFERENCES semantic_nodes(id);";

}  // namespace kovra
