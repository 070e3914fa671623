// Opening stores: schema creation, migrations, encryption, transactions, tombstones.
// (That the engine has FTS5 and SQLCipher at all is db_test's.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "db.h"
#include "schema.h"
#include "kovra.h"
#include "store/deletion.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Each test gets a directory named by process id and test name, cleared before and after, so runs
// and tests never see each other's files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kovra-schema-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Lists schema objects of one type, leaving out SQLite's own sqlite_ tables.
std::set<std::string> names(Connection& conn, const char* type) {
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind_all(type).ok());
  std::set<std::string> out;
  while (*stmt->step()) out.insert(stmt->column_text(0));
  return out;
}

std::set<std::string> columns(Connection& conn, const char* table) {
  // The table name is spliced into the SQL text; callers pass only fixed names.
  auto stmt = conn.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
  std::set<std::string> out;
  while (*stmt->step()) out.insert(stmt->column_text(0));
  return out;
}

int64_t user_version(Connection& conn) { return *conn.query_int64("PRAGMA user_version"); }

// A fresh file gets version 6, every designed table including the full-text one, the fifteen
// triggers listed, foreign keys on and WAL journaling.
TEST_F(TempDir, NewFileGetsTheWholeSchema) {
  auto conn = open_db(path("new.db"));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(user_version(*conn), 6);
  std::set<std::string> tables = names(*conn, "table");
  for (const char* t : {"episodes", "semantic_nodes", "impressions", "preferences", "embeddings", "links",
                        "node_strengths", "categories", "tombstones", "conflicts", "episodes_fts"}) {
    EXPECT_TRUE(tables.count(t)) << t;
  }
  // The three of the episode index, those of the word indexes, then those
  // that count the changes of the vectors.
  EXPECT_EQ(names(*conn, "trigger"),
            (std::set<std::string>{"episodes_ai", "episodes_ad", "episodes_au", "episodes_words_ai",
                                   "episodes_words_ad", "episodes_words_au", "semantic_words_ai", "semantic_words_ad",
                                   "semantic_words_au", "preferences_words_ai", "preferences_words_ad",
                                   "preferences_words_au", "embedding_generation_inserted",
                                   "embedding_generation_updated", "embedding_generation_deleted"}));
  EXPECT_EQ(conn->query_int64("PRAGMA foreign_keys").value(), 1);
  auto mode = conn->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

// Each case builds a bare semantic_nodes table stamped with a version, then opens it and checks
// which columns the migration added. A negative version is treated like version 1, and a version 5
// table already has both columns, so nothing is added.
TEST_F(TempDir, MigratesOlderVersionsAndStampsSix) {
  struct Case {
    int version;
    bool category_column_before;
    std::set<std::string> expected_new;
  };
  const Case cases[] = {
      {1, false, {"category_id", "superseded_by"}},
      {-3, false, {"category_id", "superseded_by"}},
      {3, true, {"superseded_by"}},
      {4, true, {"superseded_by"}},
      {5, true, {}},
  };
  for (const Case& c : cases) {
    const std::string file = path(("v" + std::to_string(c.version) + ".db").c_str());
    {
      auto raw = Connection::open(file);
      ASSERT_TRUE(raw.ok());
      std::string ddl = "CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY, content TEXT";
      ddl += c.category_column_before ? ", category_id INTEGER)" : ")";
      if (c.version == 5) ddl = "CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY, content TEXT, category_id INTEGER, superseded_by INTEGER)";
      ASSERT_TRUE(raw->execute_batch(ddl + "; PRAGMA user_version = " + std::to_string(c.version)).ok());
    }
    std::set<std::string> before;
    {
      auto raw = Connection::open(file);
      before = columns(*raw, "semantic_nodes");
    }
    auto conn = open_db(file);
    ASSERT_TRUE(conn.ok()) << c.version << ": " << conn.error().message();
    EXPECT_EQ(user_version(*conn), 6) << c.version;
    std::set<std::string> added;
    for (const auto& col : columns(*conn, "semantic_nodes")) {
      if (!before.count(col)) added.insert(col);
    }
    EXPECT_EQ(added, c.expected_new) << c.version;
    // Migrations create no other designed table, only the record of consolidated
    // episodes, the retention policy, the observed times, the scopes of knowledge and the word index of
    // the table there is.
    std::set<std::string> tables = names(*conn, "table");
    // The word index is an FTS5 table whose shadow tables share its name as a prefix, so all are
    // removed before the comparison.
    std::erase_if(tables, [](const std::string& t) { return t.starts_with("semantic_words_fts"); });
    EXPECT_EQ(tables, (std::set<std::string>{"semantic_nodes", "consolidated_episodes", "retention_policy",
                                                      "semantic_observations", "knowledge_scopes"}))
        << c.version;
  }
}

// Dropping a table and reopening shows that a store already at version 6 skips the schema batch
// rather than recreating what is missing.
TEST_F(TempDir, CurrentVersionRunsNoDdl) {
  const std::string file = path("current.db");
  {
    auto conn = open_db(file);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch("DROP TABLE conflicts").ok());
  }
  auto conn = open_db(file);
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(names(*conn, "table").count("conflicts")) << "schema batch ran again";
  EXPECT_EQ(user_version(*conn), 6);
}

TEST_F(TempDir, ACurrentStoreOpensWithoutWriting) {
  // Another connection holds the write lock: an open that wrote anything
  // (the version stamp, say) would wait for it and then fail as locked.
  const std::string file = path("busy.db");
  auto holder = open_db(file);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(begin_immediate(*holder).ok());
  holder->set_busy_timeout_ms(0);
  auto opened = Connection::open(file);
  ASSERT_TRUE(opened.ok());
  opened->set_busy_timeout_ms(0);
  // With busy timeouts of zero, any write during init_db would fail at once against the held lock,
  // so success means the open only read.
  ASSERT_TRUE(init_db(*opened).ok()) << opened->last_error().message();
  ASSERT_TRUE(holder->execute_batch("ROLLBACK").ok());
}

TEST_F(TempDir, FilesThatAreNotCurrentStoresAreRefusedUntouched) {
  struct Case {
    const char* name;
    const char* setup;  // run on a fresh plain database
    const char* message;
  };
  const Case cases[] = {
      {"newer.db", "CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY); PRAGMA user_version = 9",
       "invalid input: the store's schema version 9 is newer than this build's 6; open it with a newer build"},
      {"foreign.db", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'x')",
       "invalid input: not a memory store: the database is not empty and lacks the store's tables"},
      {"foreign-versioned.db", "CREATE TABLE notes (id INTEGER PRIMARY KEY); PRAGMA user_version = 3",
       "invalid input: not a memory store: the database is not empty and lacks the store's tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    std::set<std::string> tables_before;
    int64_t version_before = 0;
    {
      auto raw = Connection::open(file);
      ASSERT_TRUE(raw->execute_batch(c.setup).ok());
      tables_before = names(*raw, "table");
      version_before = user_version(*raw);
    }
    // Each refusal must leave the tables, the version and the delete journal mode as they were
    // before the open.
    auto conn = open_db(file);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.message);
    auto raw = Connection::open(file);
    EXPECT_EQ(names(*raw, "table"), tables_before);
    EXPECT_EQ(user_version(*raw), version_before);
    auto mode = raw->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "delete");  // not switched to WAL either
  }
  // An empty database, or one whose first open stopped before the stamp, is completed.
  const std::string unfinished = path("unfinished.db");
  {
    auto raw = Connection::open(unfinished);
    ASSERT_TRUE(raw->execute_batch("CREATE TABLE episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, "
                                   "role TEXT NOT NULL, session_id TEXT NOT NULL, timestamp INTEGER NOT NULL, "
                                   "context_json TEXT NOT NULL DEFAULT '{}')").ok());
  }
  auto completed = open_db(unfinished);
  ASSERT_TRUE(completed.ok()) << completed.error().message();
  EXPECT_EQ(user_version(*completed), 6);
}

// The handle opens a store, plain or encrypted, as its options say: secure
// delete on the connection and in every full-text index, and read-only.
TEST_F(TempDir, TheHandleOpensAsItsOptionsSay) {
  struct Case {
    const char* name;
    OpenOptions options;
    bool secure;
  };
  const Case cases[] = {
      {"default", {}, true},
      {"without_secure_delete", {.secure_delete = false}, false},
      {"read_only", {.read_only = true}, true},
  };
  for (const bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? " encrypted" : " plain"));
      const std::string file = path((std::string(c.name) + (encrypted ? "-e.db" : ".db")).c_str());
      const auto open = [&](const OpenOptions& options) {
        return encrypted ? Kovra::open_encrypted(file, "k", options) : Kovra::open(file, options);
      };
      ASSERT_TRUE(open({}).ok());  // created, so that a read-only open finds it
      auto store = open(c.options);
      ASSERT_TRUE(store.ok()) << store.error().message();
      Connection& conn = store->connection();
      EXPECT_EQ(conn.read_only(), c.options.read_only);
      EXPECT_EQ(*conn.query_int64("PRAGMA secure_delete"), c.secure ? 1 : 0);
      for (const char* index : {"episodes_fts", "episodes_words_fts", "semantic_words_fts", "preferences_words_fts"}) {
        // coalesce turns a missing secure-delete row in the index's config table into 0, so an
        // index never configured reads as off.
        EXPECT_EQ(*conn.query_int64(std::string("SELECT coalesce((SELECT v FROM ") + index +
                                    "_config WHERE k = 'secure-delete'), 0)"),
                  c.secure ? 1 : 0)
            << index;
      }
    }
  }
}

TEST_F(TempDir, ReadOnlyOpensReadAndRefuseEveryWrite) {
  const std::string file = path("store.db");
  {
    auto conn = open_db(file);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("INSERT INTO episodes (content, role, session_id, timestamp) VALUES ('x','user','s',1)").ok());
  }
  auto reader = open_db(file, /*read_only=*/true);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_TRUE(reader->read_only());
  EXPECT_EQ(*reader->query_int64("SELECT count(*) FROM episodes"), 1);
  // The write goes through transact and is refused with a database error; the row count afterwards
  // shows nothing was deleted.
  auto written = transact(*reader, [](Connection& c) { return c.execute("DELETE FROM episodes"); });
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "database error: attempt to write a store opened read-only");
  EXPECT_EQ(*reader->query_int64("SELECT count(*) FROM episodes"), 1);

  // Nothing is created, and an older store cannot be upgraded.
  EXPECT_FALSE(open_db(path("missing.db"), true).ok());
  EXPECT_FALSE(fs::exists(path("missing.db")));
  {
    auto raw = Connection::open(path("old.db"));
    ASSERT_TRUE(raw->execute_batch("CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY); PRAGMA user_version = 4").ok());
  }
  auto old = open_db(path("old.db"), true);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(),
            "invalid input: a store opened read-only must have schema version 6, not 4: open it once for writing "
            "to create or upgrade it");
}

TEST_F(TempDir, AVanishedWriteAheadLogStopsWritesLoudly) {
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const std::string file = path((std::string("store") + suffix + ".db").c_str());
    auto again = open_db(file);
    ASSERT_TRUE(again.ok());
    // The first write makes sure the -wal and -shm files exist before one of them is removed.
    ASSERT_TRUE(transact(*again, [](Connection& c) { return c.execute_batch("DELETE FROM episodes"); }).ok());
    ASSERT_TRUE(fs::remove(file + suffix));
    auto written = transact(*again, [](Connection& c) { return c.execute_batch("DELETE FROM episodes"); });
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().message().find("was deleted while the store was open"), std::string::npos)
        << written.error().message();
    // After the failed write no transaction is left open on the connection.
    EXPECT_FALSE(again->in_transaction());
  }
}

TEST_F(TempDir, AKeyWithANulCharacterIsRefusedBeforeAnythingIsCreated) {
  const std::string file = path("secret.db");
  // The string_view carries an explicit length of 3 so the embedded NUL reaches the open instead
  // of ending the key.
  auto store = Kovra::open_encrypted(file, std::string_view("a\0b", 3));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "invalid input: key contains a NUL character");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TempDir, BadPathsFailWithDatabaseErrors) {
  const std::string nul_path = std::string("a\0b.db", 6);
  // A path with an embedded NUL, a directory and a file under a missing directory all fail as
  // Database errors, not as invalid input.
  for (const std::string& bad : {nul_path, dir_.string(), path("missing-dir/x.db")}) {
    auto conn = open_db(bad);
    ASSERT_FALSE(conn.ok()) << bad;
    EXPECT_EQ(conn.error().kind(), ErrorKind::Database);
  }
  // 4096 bytes of 'x' carry no SQLite header, so the open fails as a database error.
  std::ofstream(path("garbage.db")) << std::string(4096, 'x');
  auto garbage = open_db(path("garbage.db"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), ErrorKind::Database);
}

TEST(Memory, TwoOpensShareNothing) {
  auto a = open_memory_db();
  auto b = open_memory_db();
  ASSERT_TRUE(a->execute("INSERT INTO episodes (content, role, session_id, timestamp) VALUES ('x','user','s',1)").ok());
  EXPECT_EQ(*a->query_int64("SELECT count(*) FROM episodes"), 1);
  EXPECT_EQ(*b->query_int64("SELECT count(*) FROM episodes"), 0);
}

std::string file_head(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the first 16 bytes, where a plain SQLite file holds its "SQLite format 3\0" header.
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return head;
}

TEST_F(TempDir, EncryptedFilesOpenOnlyUnderTheirKey) {
  const std::string file = path("secret.db");
  // The key holds single and double quotes, so an open that spliced it into SQL without escaping
  // would break or change the key.
  const std::string key = "it's a \"key\"";
  {
    auto store = Kovra::open_encrypted(file, key);
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE(store->connection().execute("INSERT INTO impressions (domain, observation, timestamp) VALUES ('d','o',1)").ok());
  }
  // An encrypted file must not start with the plain SQLite header.
  EXPECT_NE(file_head(file), std::string("SQLite format 3\0", 16));

  auto wrong = Kovra::open_encrypted(file, "its a key");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "invalid input: wrong encryption key or not an encrypted database");

  auto plain_open = open_db(file);
  EXPECT_FALSE(plain_open.ok());

  {
    auto store = Kovra::open_encrypted(file, key);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(*store->connection().query_int64("SELECT count(*) FROM impressions"), 1);
    // After the rekey the old key is refused and the new one, itself containing a quote, opens the
    // same data.
    ASSERT_TRUE(store->rekey("new'key").ok());
  }
  EXPECT_FALSE(Kovra::open_encrypted(file, key).ok());
  auto rekeyed = Kovra::open_encrypted(file, "new'key");
  ASSERT_TRUE(rekeyed.ok());
  EXPECT_EQ(*rekeyed->connection().query_int64("SELECT count(*) FROM impressions"), 1);
}

TEST_F(TempDir, PlainFileIsRefusedByTheEncryptedOpen) {
  const std::string file = path("plain.db");
  ASSERT_TRUE(open_db(file).ok());
  EXPECT_EQ(file_head(file), std::string("SQLite format 3\0", 16));
  auto store = Kovra::open_encrypted(file, "k");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "invalid input: wrong encryption key or not an encrypted database");
}

TEST(Sql, StringLiteralDoublesQuotes) {
  // Each single quote is doubled and the whole is wrapped in quotes; an empty input gives two
  // quotes.
  EXPECT_EQ(sql_string_literal("a'b''c"), "'a''b''''c'");
  EXPECT_EQ(sql_string_literal(""), "''");
}

TEST(Transact, CommitsOrRollsBackEverything) {
  auto conn = open_memory_db();
  auto insert = [](Connection& c) {
    return c.execute("INSERT INTO impressions (domain, observation, timestamp) VALUES ('d','o',1)");
  };
  // On success transact returns the work's value, here 7.
  Result<int> committed = transact(*conn, [&](Connection& c) -> Result<int> {
    KOVRA_TRY(insert(c));
    return 7;
  });
  EXPECT_EQ(*committed, 7);
  Result<int> failed = transact(*conn, [&](Connection& c) -> Result<int> {
    KOVRA_TRY(insert(c));
    KOVRA_TRY(insert(c));
    return KovraError::not_found("episode 1");
  });
  EXPECT_EQ(failed.error().message(), "not found: episode 1");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM impressions"), 1);

  // transact does not nest.
  Status nested = transact(*conn, [](Connection& c) -> Status { return transact(c, [](Connection&) { return Status{}; }); });
  EXPECT_EQ(nested.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(conn->in_transaction());
}

TEST(Transact, AnExceptionFromTheWorkRollsBack) {
  auto conn = open_memory_db();
  // The exception passes out of transact, yet the insert made before it is rolled back.
  EXPECT_THROW((void)transact(*conn,
                              [](Connection& c) -> Status {
                                (void)c.execute("INSERT INTO impressions (domain, observation, timestamp) VALUES ('d','o',1)");
                                throw std::bad_alloc();
                              }),
               std::bad_alloc);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM impressions"), 0);
}

TEST(Transact, FailedCommitCarriesTheCommitContext) {
  auto conn = open_memory_db();
  ASSERT_TRUE(conn->execute_batch(
      "PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (p_id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)").ok());
  // The deferred foreign key is only checked at COMMIT, so the failure is reported with the
  // context "commit" and the insert is rolled back.
  Status s = transact(*conn, [](Connection& c) { return c.execute("INSERT INTO c VALUES (42)"); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Database);
  EXPECT_EQ(s.error().context(), "commit");
  EXPECT_EQ(s.error().message().rfind("database error in commit: ", 0), 0u);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM c"), 0);
}

TEST(Tombstones, RecordTypeIdTimeAndReason) {
  auto conn = open_memory_db();
  const int64_t ids[] = {6, 5};
  // Rows keep the order of the given ids (6, then 5), each with the given reason and a deletion
  // time after 1700000000.
  ASSERT_TRUE(record_tombstones(*conn, "episode", ids, "purge").ok());
  // A row without a reason, as a file from elsewhere may hold.
  ASSERT_TRUE(conn->execute("INSERT INTO tombstones (node_type, node_id, deleted_at) VALUES ('semantic', 7, 1)").ok());
  auto stmt = conn->prepare("SELECT node_type, node_id, deleted_at, reason FROM tombstones ORDER BY id");
  for (const int64_t id : ids) {
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "episode");
    EXPECT_EQ(stmt->column_int64(1), id);
    EXPECT_GT(stmt->column_int64(2), 1700000000);
    EXPECT_EQ(stmt->column_text(3), "purge");
  }
  // The reason column may be NULL, as in the row inserted directly above.
  ASSERT_TRUE(*stmt->step());
  EXPECT_TRUE(stmt->column_is_null(3));
}

}  // namespace
}  // namespace kovra
