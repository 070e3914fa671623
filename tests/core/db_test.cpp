#include "db.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "schema.h"
#include "tuning.h"

namespace kovra {
namespace {

// An empty text binds as an empty TEXT value, never as NULL, whatever view it
// comes from (a default view has no data pointer).
TEST(StatementBind, EmptyTextIsTextNotNull) {
  auto conn = open_memory_db();
  ASSERT_TRUE(conn.ok());
  for (std::string_view text : {std::string_view{}, std::string_view(""), std::string_view("x", 0)}) {
    auto stmt = conn->prepare("SELECT typeof(?1)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_all(text).ok());
    auto row = stmt->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(stmt->column_text(0), "text");
  }
}

// Reads the single value of the current row of `sql` with `bind` bound to ?1
// when given.
std::optional<std::string> single_text(Connection& conn, const std::string& sql,
                                       std::optional<std::string> bind = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) return std::nullopt;
  if (bind && !stmt->bind(1, *bind).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->column_is_null(0) ? std::string("NULL") : stmt->column_text(0);
}

// Statements are reused across calls: a reused one starts afresh, and what
// happened to earlier uses of the same text does not show through.
TEST(StatementReuse, EachUseStartsAfresh) {
  auto opened = open_memory_db();
  ASSERT_TRUE(opened.ok());
  Connection& conn = *opened;
  const std::string echo = "SELECT ?1";

  // An earlier use's binding is gone: an unbound parameter is NULL.
  EXPECT_EQ(single_text(conn, echo, "first"), "first");
  EXPECT_EQ(single_text(conn, echo), "NULL");

  // A use abandoned mid-rows does not leave the next one part-way through.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b'), ('c');").ok());
  const std::string ordered = "SELECT v FROM t ORDER BY v";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(single_text(conn, ordered), "a");

  // Two uses of one text at once are two statements, each with its own rows.
  {
    auto outer = conn.prepare(ordered);
    auto inner = conn.prepare(ordered);
    ASSERT_TRUE(outer.ok() && inner.ok());
    ASSERT_NE(outer->raw(), inner->raw());
    ASSERT_TRUE(outer->step().value());
    ASSERT_TRUE(outer->step().value());
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(outer->column_text(0), "b");
    EXPECT_EQ(inner->column_text(0), "a");
  }

  // A failed step does not poison the next use.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE u (v INTEGER NOT NULL);").ok());
  const std::string insert = "INSERT INTO u VALUES (?1)";
  {
    auto stmt = conn.prepare(insert);
    ASSERT_TRUE(stmt.ok());
    EXPECT_FALSE(stmt->run().ok());  // NULL into NOT NULL
  }
  ASSERT_TRUE(conn.execute(insert, 7).ok());
  EXPECT_EQ(conn.query_int64("SELECT sum(v) FROM u").value(), 7);

  // A reused statement follows the schema: the table dropped and made again
  // with other columns.
  const std::string all = "SELECT * FROM t";
  EXPECT_EQ(single_text(conn, all), "a");
  ASSERT_TRUE(conn.execute_batch("DROP TABLE t; CREATE TABLE t (n INTEGER, v TEXT); INSERT INTO t VALUES (1, 'z');")
                  .ok());
  EXPECT_EQ(single_text(conn, all), "1");

  // More distinct texts than are kept, then the first ones again.
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < kCachedStatements + 8; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(single_text(conn, "SELECT '" + n + "' || ?1", "x"), n + "x");
    }
  }
}

// Text after the first statement is ignored, as it always was, and a text
// with such a tail is not mistaken for the first statement alone.
TEST(StatementReuse, TailAfterFirstStatementIsIgnored) {
  auto opened = open_memory_db();
  ASSERT_TRUE(opened.ok());
  Connection& conn = *opened;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(single_text(conn, "SELECT 'one'; SELECT 'two'"), "one");
    EXPECT_EQ(single_text(conn, "SELECT 'one';"), "one");
  }
}

// A statement still held when its connection (moved once) closes is
// finalized when it is dropped, not handed to a cache that is gone (a
// sanitizer build shows any leak or use after free).
TEST(StatementReuse, StatementOutlivesItsConnection) {
  std::optional<Statement> kept;
  {
    auto opened = open_memory_db();
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(single_text(*opened, "SELECT 'cached'"), "cached");
    auto stmt = opened->prepare("SELECT 'cached'");
    ASSERT_TRUE(stmt.ok());
    kept.emplace(std::move(stmt).value());
    Connection moved = std::move(opened).value();
    ASSERT_EQ(single_text(moved, "SELECT 'cached'"), "cached");
    auto row = kept->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(kept->column_text(0), "cached");
  }
  kept.reset();
}

TEST(Engine, HasFts5AndSqlCipher) {
  auto conn = open_memory_db();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->execute_batch("CREATE VIRTUAL TABLE t USING fts5(body);"
                                  "INSERT INTO t(body) VALUES ('black coffee'), ('green tea');")
                  .ok());
  auto hits = conn->query_int64("SELECT count(*) FROM t WHERE t MATCH 'coffee'");
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(*hits, 1);

  auto stmt = conn->prepare("PRAGMA cipher_version");
  ASSERT_TRUE(stmt.ok());
  auto row = stmt->step();
  ASSERT_TRUE(row.ok() && *row);
  const auto version = stmt->read_text(0);
  ASSERT_TRUE(version.has_value());
  EXPECT_FALSE(version->empty());
}

}  // namespace
}  // namespace kovra
