#include "db.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
