/*
 * Tests BM25 full-text search over episodes. It checks how free text becomes an FTS5 match string,
 * how FTS5 ranks become scores from 1 down to 0, and how search_bm25 applies limits and time and
 * session filters. The fixture opens a fresh in-memory database with the schema, inserts episodes
 * directly with SQL and reads back hit ids in result order. The pure functions are checked with
 * tables of cases, and the search itself is checked against rows whose matches are known.
 */
#include "retrieval/bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "db.h"
#include "schema.h"

namespace kovra {
namespace {

class Bm25Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_memory_db();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    conn_.emplace(std::move(opened).value());
  }

  // Inserts an episode row straight into the table and returns its rowid, which search hits report
  // as their id. The tests rely on the schema keeping episodes_fts in step with these inserts.
  int64_t add(const std::string& content, const std::string& session = "s1", int64_t timestamp = 1000) {
    auto status = conn_->execute(
        "INSERT INTO episodes (content, role, session_id, timestamp, context_json) VALUES (?1, 'user', ?2, ?3, '{}')",
        content, session, timestamp);
    EXPECT_TRUE(status.ok()) << status.error().message();
    return conn_->last_insert_rowid();
  }

  // Returns hit ids in the order search_bm25 gives them, best first. A failed search yields an
  // empty list after the failure is reported.
  std::vector<int64_t> ids(std::string_view query, size_t limit = 10, const QueryContext& context = {}) {
    auto hits = search_bm25(*conn_, query, limit, context);
    EXPECT_TRUE(hits.ok()) << hits.error().message();
    std::vector<int64_t> out;
    if (hits.ok()) {
      for (const auto& [id, score] : *hits) out.push_back(id.value);
    }
    return out;
  }

  std::optional<Connection> conn_;
};

// Every character that is not a letter, digit or space becomes one space, counted per character
// rather than per byte: the three-byte em dash gives one space. Leading and trailing spaces are
// dropped, while inner runs of spaces stay.
TEST(FtsMatchText, KeepsLettersDigitsAndSpacesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"cats & dogs?", "cats   dogs"},  // one space per character, not collapsed
      {"café—menu", "café menu"},
      {"  \"quoted\" (group) col:val pre* a-b ^x +y {z} ,", "quoted   group  col val pre  a b  x  y  z"},
      {"   ", ""},
      {"?!*&", ""},
      {"½ Ⅻ 42 ٣", "½ Ⅻ 42 ٣"},                   // No, Nl, Nd (ASCII and Arabic-Indic)
      {"日本語 テキスト", "日本語 テキスト"},
      {"a\tb\nc\x0b" "d\x0c" "e", "a b c d e"},     // every whitespace becomes an ASCII space
      {"a\xc2\xa0" "b\xe3\x80\x80" "c", "a b c"},   // no-break and ideographic spaces
      {"ok\xff\xfe" "go", "ok  go"},                // ill-formed bytes are replaced
      {std::string("x\0y", 3), "x y"},
      {"NOT cats", "NOT cats"},                     // operators pass through unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_text(c.in), c.out) << c.in;
}

// Ranks are FTS5's, where lower is better. Each score is 1 minus the rank's distance from the best
// rank over the spread, so -3, -2, -1 give 1, 0.5, 0. A single rank, or a spread as small as
// 1e-11, scores 1. A NaN rank leaves the best and worst scores unchanged.
TEST(Bm25Scores, NormalisesOverTheSpreadOfRanks) {
  EXPECT_EQ(bm25_scores_from_ranks({-3.0, -2.0, -1.0}), (std::vector<double>{1.0, 0.5, 0.0}));
  EXPECT_EQ(bm25_scores_from_ranks({-1.5}), std::vector<double>{1.0});
  EXPECT_EQ(bm25_scores_from_ranks({-2.0, -2.0 + 1e-11}), (std::vector<double>{1.0, 1.0}));
  const auto with_nan = bm25_scores_from_ranks({-4.0, std::nan(""), 0.0});
  EXPECT_EQ(with_nan[0], 1.0);
  EXPECT_EQ(with_nan[2], 0.0);
}

// The bare connection has no FTS table, so the search for cats must fail. The empty successes
// before it show that those queries reduced to no words and returned without running SQL.
TEST_F(Bm25Test, EmptyOrPunctuationQueriesNeverTouchTheDatabase) {
  // A connection without any schema: any statement would fail.
  auto bare = Connection::open(":memory:");
  ASSERT_TRUE(bare.ok());
  for (std::string_view q : {"", "   ", "\u3000\t", "?!.,;:", "\"*()\""}) {
    auto hits = search_bm25(*bare, q, 5, {});
    ASSERT_TRUE(hits.ok()) << q;
    EXPECT_TRUE(hits->empty());
  }
  auto failing = search_bm25(*bare, "cats", 5, {});
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().kind(), ErrorKind::Database);
}

// Words are joined by FTS5's implicit AND, so only the two rows holding both cats and dogs match.
// Syntax characters become spaces, so cat* finds no token cat, and content:dogs searches two words
// rather than a column.
TEST_F(Bm25Test, RequiresEveryWordAndDefusesQuerySyntax) {
  const int64_t both = add("the cats and the dogs played");
  add("only cats here");
  const int64_t catalog = add("a catalog of things");
  const int64_t column = add("cats said content:dogs in a column");

  EXPECT_EQ(ids("cats & dogs?").size(), 2u);
  EXPECT_EQ(ids("dogs played")[0], both);
  // A prefix query would match "catalog"; the asterisk is dropped instead.
  EXPECT_EQ(ids("cat*"), std::vector<int64_t>{});
  EXPECT_EQ(ids("catalog*"), std::vector<int64_t>{catalog});
  // Quotes, parentheses and column filters become plain words.
  EXPECT_EQ(ids("\"played\" (dogs)").size(), 1u);
  EXPECT_EQ(ids("content:dogs"), std::vector<int64_t>{column});
  // Tab, form feed and a no-break space separate words like a space does.
  EXPECT_EQ(ids("dogs\x0c" "cats").size(), 2u);
  EXPECT_EQ(ids("dogs\xc2\xa0" "cats").size(), 2u);
}

// Upper-case OR and NOT keep their FTS5 meaning. Queries that are then invalid, such as a leading
// NOT or a trailing AND, return an empty successful result, not an error.
TEST_F(Bm25Test, UpperCaseOperatorsWorkAndTheirSyntaxErrorsGiveNothing) {
  add("cats only");
  add("dogs only");
  add("cats and dogs");
  EXPECT_EQ(ids("cats OR dogs").size(), 3u);
  EXPECT_EQ(ids("cats NOT dogs").size(), 1u);
  EXPECT_EQ(ids("NOT cats"), std::vector<int64_t>{});
  EXPECT_EQ(ids("cats AND"), std::vector<int64_t>{});
  EXPECT_EQ(ids("cats or dogs"), std::vector<int64_t>{});  // lower case is a word, and no row has "or"
}

// FTS5's own ranks are read first as the reference; the pears row does not match, which leaves
// five.
TEST_F(Bm25Test, ScoresRunFromOneToZeroAcrossAllRowsRead) {
  add("apple");
  add("apple apple apple apple");
  add("apple pie with cream and sugar on a plate at the table");
  add("apple apple pie");
  add("a long sentence that mentions an apple once among many other words here");
  add("pears");

  // The ranks FTS5 gives, best first.
  auto stmt = conn_->prepare("SELECT rowid, rank FROM episodes_fts WHERE episodes_fts MATCH 'apple' ORDER BY rank");
  ASSERT_TRUE(stmt.ok());
  std::vector<int64_t> want_ids;
  std::vector<double> ranks;
  while (*stmt->step()) {
    want_ids.push_back(stmt->column_int64(0));
    ranks.push_back(stmt->column_double(1));
  }
  ASSERT_EQ(ranks.size(), 5u);
  ASSERT_LT(ranks.front(), ranks.back());

  auto all = search_bm25(*conn_, "apple", 5, {});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->front().second, 1.0);
  EXPECT_EQ(all->back().second, 0.0);

  // Limit 2: six rows asked for, five read, two returned, scored against all five.
  auto two = search_bm25(*conn_, "apple", 2, {});
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].first.value, want_ids[0]);
  EXPECT_EQ((*two)[1].first.value, want_ids[1]);
  EXPECT_EQ((*two)[0].second, 1.0);
  // The second hit's score is measured against the worst of all five rows read, not against the
  // two returned.
  EXPECT_DOUBLE_EQ((*two)[1].second, 1.0 - (ranks[1] - ranks[0]) / (ranks[4] - ranks[0]));
}

// With one match, or with equal ranks, the spread is zero, so each score is 1.
TEST_F(Bm25Test, SingleOrEquallyRankedMatchesScoreOne) {
  add("unique zebra");
  auto one = search_bm25(*conn_, "zebra", 10, {});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].second, 1.0);

  add("same words");
  add("same words");
  auto same = search_bm25(*conn_, "same", 10, {});
  ASSERT_TRUE(same.ok());
  ASSERT_EQ(same->size(), 2u);
  for (const auto& [id, score] : *same) EXPECT_EQ(score, 1.0);
}

// Bounds are inclusive at both ends: since 200 keeps b, and until 300 keeps c. The session must
// match exactly, including case, and all the filters given apply together.
TEST_F(Bm25Test, TimeAndSessionFiltersCombine) {
  const int64_t a = add("meeting notes", "s1", 100);
  const int64_t b = add("meeting notes", "s1", 200);
  const int64_t c = add("meeting notes", "s2", 300);
  const int64_t d = add("meeting notes", "s2", 400);
  struct Case {
    std::optional<int64_t> since, until;
    std::optional<std::string> session;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {a, b, c, d}},
      {200, {}, {}, {b, c, d}},
      {{}, 300, {}, {a, b, c}},
      {200, 300, {}, {b, c}},
      {{}, {}, "s2", {c, d}},
      {{}, 200, "s1", {a, b}},
      {150, {}, "s1", {b}},
      {100, 350, "s2", {c}},
      {{}, {}, "S1", {}},
      {500, {}, {}, {}},
  };
  for (const auto& c : cases) {
    QueryContext context;
    context.since = c.since;
    context.until = c.until;
    context.session_id = c.session;
    auto got = ids("meeting", 10, context);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.since.value_or(-1) << " " << c.until.value_or(-1) << " "
                           << c.session.value_or("-");
  }
}

TEST_F(Bm25Test, HugeLimitIsNotWrapped) {
  add("kiwi");
  add("kiwi kiwi");
  // 3 × 0x55555556 wraps to 2 in 32 bits; every row must still come back.
  for (size_t limit : {size_t{0x55555556}, SIZE_MAX}) EXPECT_EQ(ids("kiwi", limit).size(), 2u);
  // A limit of 0 returns nothing.
  EXPECT_TRUE(ids("kiwi", 0).empty());
}

}  // namespace
}  // namespace kovra
