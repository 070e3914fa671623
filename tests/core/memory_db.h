// A test fixture over a fresh, private in-memory database with the schema,
// and the two helpers most store tests need.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db.h"
#include "schema.h"

namespace kovra {

class MemoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Starts over on a new, empty database (for table-driven cases).
  void reopen() {
    auto opened = open_memory_db();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    conn_.emplace(std::move(opened).value());
  }

  Connection& conn() { return *conn_; }

  // Runs statements that must succeed.
  void exec(const std::string& sql) {
    auto status = conn().execute_batch(sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.error().message();
  }

  // The integer the query returns, or -1 when it fails.
  int64_t int_of(const std::string& sql) {
    auto value = conn().query_int64(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }

 private:
  std::optional<Connection> conn_;
};

}  // namespace kovra
