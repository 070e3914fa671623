#include "store/repeated_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "schema.h"
#include "retrieval/bm25.h"

namespace kovra {
namespace {

using Ranked = std::vector<std::pair<int64_t, double>>;

class RepeatedWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_memory_db();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    conn_.emplace(std::move(opened).value());
    // Rows of different lengths, some repeating a word, with case and accent
    // variants, numbers, words of several tokens and ties.
    const std::vector<std::string> vocabulary = {
        "coffee", "Coffee", "tea", "morning", "café", "cafe", "CAFÉ", "don", "t", "42", "7", "नमस्ते", "rain",
        "walk", "dog", "notes", "the", "a", "espresso", "Espresso"};
    std::mt19937 random(15);
    for (int row = 0; row < 60; ++row) {
      std::string content;
      const int words = 1 + static_cast<int>(random() % 14);
      for (int w = 0; w < words; ++w) content += vocabulary[random() % vocabulary.size()] + " ";
      add(content);
    }
    add("coffee coffee coffee tea");
    add("tea coffee");
    add("tea coffee");  // a tie with the row before
  }

  void add(const std::string& content) {
    auto status = conn_->execute(
        "INSERT INTO episodes (content, role, session_id, timestamp, context_json) VALUES (?1, 'user', 's1', 1, '{}')",
        content);
    ASSERT_TRUE(status.ok()) << status.error().message();
  }

  // FTS5's own rows and ranks for a match text, with `rank` as given.
  Ranked ranked(const std::string& match, const std::optional<std::string>& rank = std::nullopt) {
    std::string sql = "SELECT rowid, rank FROM episodes_fts WHERE episodes_fts MATCH ?1";
    if (rank) sql += " AND rank MATCH ?2";
    sql += " ORDER BY rank";
    auto stmt = conn_->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().message();
    Ranked out;
    if (!stmt.ok()) return out;
    EXPECT_TRUE(stmt->bind(1, match).ok());
    if (rank) {
      EXPECT_TRUE(stmt->bind(2, *rank).ok());
    }
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok()) << row.error().message() << " for " << match;
      if (!row.ok() || !*row) break;
      out.emplace_back(*stmt->read_int64(0), *stmt->read_double(1));
    }
    return out;
  }

  std::optional<Connection> conn_;
};

TEST_F(RepeatedWordsTest, MergedTextsRankEveryRowExactlyAsTheOriginal) {
  struct Case {
    std::string text;
    bool merged;  // whether a phrase repeats, so the merged form is used
  };
  const std::vector<Case> cases = {
      {"coffee coffee coffee", true},
      {"coffee tea coffee morning tea coffee", true},   // repeats of different counts weigh differently
      {"Coffee coffee COFFEE", true},                   // the tokenizer folds case: one phrase
      {"café cafe CAFÉ coffee", true},                  // and accents
      {"espresso Espresso tea", true},
      {"don t don t", true},                            // "don't" twice, once apostrophes are spaces
      {"नमस्ते नमस्ते", true},                           // a word the tokenizer splits into several tokens
      {"42 7 42", true},
      {"coffee \xcd\x85 coffee", true},                 // a letter-like mark alone: a word without tokens
      {"unicorn unicorn coffee", true},                 // no row has it: no rows either way
      {"coffee tea", false},                            // nothing repeats
      {"coffee", false},
      {"coffee OR tea coffee", false},                  // operators keep their grouping
      {"NOT coffee coffee", false},
  };
  for (const Case& c : cases) {
    const std::string match = fts_match_text(c.text);
    auto merged = merge_repeated_words(*conn_, match);
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    ASSERT_EQ(merged->has_value(), c.merged) << c.text;
    if (!merged->has_value()) continue;
    const Ranked original = ranked(match);
    const Ranked fast = ranked((*merged)->match, (*merged)->rank);
    EXPECT_EQ(fast, original) << c.text << " -> " << (*merged)->match << " / " << (*merged)->rank;
  }
  // The cases above reach rows: the comparison is not between two empty lists.
  EXPECT_GT(ranked("coffee").size(), 10u);
}

TEST_F(RepeatedWordsTest, SearchKeepsItsResultsForALongRepeatedText) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 3 == 0 ? "tea " : "coffee ";
  auto merged = merge_repeated_words(*conn_, fts_match_text(text));
  ASSERT_TRUE(merged.ok() && merged->has_value());
  EXPECT_EQ((*merged)->match, "tea coffee");

  auto hits = search_bm25(*conn_, text, 5, {});
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  const Ranked original = ranked(fts_match_text(text));
  ASSERT_GE(original.size(), 5u);
  std::vector<double> ranks;
  for (size_t i = 0; i < std::min<size_t>(15, original.size()); ++i) ranks.push_back(original[i].second);
  const std::vector<double> scores = bm25_scores_from_ranks(ranks);
  ASSERT_EQ(hits->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*hits)[i].first.value, original[i].first);
    EXPECT_EQ((*hits)[i].second, scores[i]);
  }
}

TEST_F(RepeatedWordsTest, TheRankingRefusesASequenceThatDoesNotFitTheQuery) {
  for (const std::string rank :
       {"kovra_repeat_bm25('0,1')", "kovra_repeat_bm25('')", "kovra_repeat_bm25('0,x')", "kovra_repeat_bm25()"}) {
    auto stmt = conn_->prepare(
        "SELECT rowid, rank FROM episodes_fts WHERE episodes_fts MATCH 'coffee' AND rank MATCH ?1 ORDER BY rank");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, rank).ok());
    EXPECT_FALSE(stmt->step().ok()) << rank;
  }
}

}  // namespace
}  // namespace kovra
