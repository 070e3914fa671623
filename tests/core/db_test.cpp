#include "db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// A fresh directory for database files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("kovra_db_test_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::string first_bytes(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

const std::string kPlainHeader("SQLite format 3\0", 16);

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

TEST(Encryption, KeyedFileHasNoPlainHeaderAndReopensOnlyUnderItsKey) {
  TempDir dir;
  const std::string keyed = dir.file("keyed.db");
  const std::string plain = dir.file("plain.db");
  {
    auto conn = open_encrypted_db(keyed, "it's a secret");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE(conn->execute("INSERT INTO episodes (content, role, session_id, timestamp) VALUES (?1, ?2, ?3, ?4)",
                              "plain words", "user", "s", int64_t{1})
                    .ok());
  }
  ASSERT_TRUE(open_db(plain).ok());

  EXPECT_EQ(first_bytes(plain, 16), kPlainHeader);
  const std::string header = first_bytes(keyed, 16);
  ASSERT_EQ(header.size(), 16u);
  EXPECT_NE(header, kPlainHeader);

  auto reopened = open_encrypted_db(keyed, "it's a secret");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto count = reopened->query_int64("SELECT count(*) FROM episodes");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);

  auto wrong = open_encrypted_db(keyed, "its a secret");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "invalid input: wrong encryption key or not an encrypted database");
}

}  // namespace
}  // namespace kovra
