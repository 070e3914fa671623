// A fresh in-memory store (foreign keys on) with helpers that plant semantic
// nodes, embeddings and categories and read rows back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "schema.h"
#include "store/categories.h"
#include "store/embeddings.h"

namespace kovra::testing {

// Unit vector in the plane of axes `x` and `y` (of `dims` dimensions) at
// `degrees` from axis `x`: two such vectors at angle t have similarity cos t.
inline Embedding unit_at(double degrees, size_t dims = 3, size_t x = 0, size_t y = 1) {
  Embedding v(dims, 0.0f);
  const double r = degrees * 3.14159265358979323846 / 180.0;
  v[x] = static_cast<float>(std::cos(r));
  v[y] = static_cast<float>(std::sin(r));
  return v;
}

// The angle, in degrees, whose cosine is `similarity`.
inline double angle_for(double similarity) { return std::acos(similarity) * 180.0 / 3.14159265358979323846; }

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_store(); }

  // Replaces the store with a fresh, empty one (for table-driven cases).
  void reset_store() {
    auto opened = open_memory_db();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    conn_.emplace(std::move(opened).value());
    ASSERT_EQ(query("PRAGMA foreign_keys"), 1);
  }

  Connection& conn() { return *conn_; }

  int64_t query(const std::string& sql) {
    auto value = conn().query_int64(sql);
    EXPECT_TRUE(value.ok()) << sql << ": " << (value.ok() ? "" : value.error().message());
    return value.ok() ? *value : -1;
  }

  void exec(const std::string& sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
  }

  // A semantic node with a strength row, and an embedding when one is given.
  NodeId add_node(const std::string& content, std::optional<Embedding> embedding, int64_t corroboration = 1) {
    auto inserted = conn().execute(
        "INSERT INTO semantic_nodes (content, node_type, confidence, source_episodes_json, created_at, "
        "last_corroborated, corroboration_count) VALUES (?1, 'fact', 0.5, '[]', 100, 100, ?2)",
        content, corroboration);
    EXPECT_TRUE(inserted.ok()) << inserted.error().message();
    const NodeId id(conn().last_insert_rowid());
    EXPECT_TRUE(conn()
                    .execute("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('semantic', ?1, 100)",
                             id.value)
                    .ok());
    if (embedding) {
      auto stored = store_embedding(conn(), "semantic", id.value, *embedding, "");
      EXPECT_TRUE(stored.ok()) << stored.error().message();
    }
    return id;
  }

  // A category with `members` (assigned in order); stability and centroid as given.
  CategoryId add_category(const std::string& label, const std::vector<NodeId>& members,
                          std::optional<Embedding> centroid, double stability = 0.0) {
    // An empty category takes a node of its own, without embedding, as prototype.
    const NodeId prototype = members.empty() ? add_node("prototype of " + label, std::nullopt) : members.front();
    auto id = store_category(conn(), label, prototype, centroid, std::nullopt);
    EXPECT_TRUE(id.ok()) << id.error().message();
    for (NodeId m : members) {
      auto assigned = assign_node_to_category(conn(), m, *id);
      EXPECT_TRUE(assigned.ok()) << assigned.error().message();
    }
    EXPECT_TRUE(conn().execute("UPDATE categories SET stability = ?1 WHERE id = ?2", stability, *id).ok());
    return *id;
  }

  std::optional<CategoryId> category_of(NodeId node) {
    auto stmt = conn().prepare("SELECT category_id FROM semantic_nodes WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(node.value).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row) << "no node " << node.value;
    if (!row.ok() || !*row || stmt->column_is_null(0)) return std::nullopt;
    return stmt->column_int64(0);
  }

  Category category(CategoryId id) {
    auto c = get_category(conn(), id);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : Category{};
  }

  bool category_exists(CategoryId id) {
    return query("SELECT count(*) FROM categories WHERE id = " + std::to_string(id)) == 1;
  }

  int64_t member_of_links(CategoryId id) {
    const std::string c = std::to_string(id);
    return query("SELECT count(*) FROM links WHERE link_type = 'member_of' AND ((source_type = 'category' AND "
                 "source_id = " + c + ") OR (target_type = 'category' AND target_id = " + c + "))");
  }

  // No row names a missing parent, prototype, category or node.
  void expect_foreign_keys_hold() {
    auto stmt = conn().prepare("PRAGMA foreign_key_check");
    ASSERT_TRUE(stmt.ok());
    auto row = stmt->step();
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(*row) << "dangling reference in " << stmt->column_text(0);
  }

 private:
  std::optional<Connection> conn_;
};

}  // namespace kovra::testing
