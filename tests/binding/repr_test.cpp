/*
 * Checks the debug text that repr.h produces: quoting of strings, fixed-point rounding, the
 * shortest float text, and the repr of the input classes, records and reports. Each test is a
 * table of inputs and expected text compared with EXPECT_EQ, with the input streamed into the
 * failure message.
 */
#include "repr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kovra::py {
namespace {

TEST(Quoted, EscapesWhatCannotBeReadAndKeepsPrintableText) {
  // The nul case is built with an explicit length of 7, since a plain literal would end at the
  // zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},                       // a combining accent is printable
      {"\xC2\xA0|\xE2\x80\x8B|\xE2\x80\xA8", R"("\u{a0}|\u{200b}|\u{2028}")"},  // nbsp, zero-width space, line separator
      {"\xC2\x85", R"("\u{85}")"},                          // a C1 control
      {"\xEE\x80\x80", R"("\u{e000}")"},                    // private use
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},                 // invalid UTF-8 reads as U+FFFD
      {"\xE6\x97", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},         // truncated sequence
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_quoted(text), expected) << text;
}

// Float literals are widened to double here, so rounding acts on the float's exact binary value
// and not on the decimal written.
TEST(FixedPoint, RoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double value;
    int digits;
    const char* expected;
  };
  // digits is the count after the point, padded with zeros as in "0.0000"; NaN and infinities
  // ignore it.
  const Case cases[] = {
      {0.9f, 3, "0.900"},
      {0.123456, 4, "0.1235"},
      {0.1234567f, 4, "0.1235"},
      {1.0005f, 3, "1.000"},   // 1.00049996...: the decimal 1.0005 would round up
      {0.0005f, 3, "0.001"},   // 0.000500000023...
      {0.0625, 3, "0.062"},    // an exact tie goes to the even digit
      {0.1875, 3, "0.188"},
      {-0.5f, 3, "-0.500"},
      {0.0, 4, "0.0000"},
      {1e10, 3, "10000000000.000"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "NaN"},
      {std::numeric_limits<double>::infinity(), 4, "inf"},
      {-std::numeric_limits<double>::infinity(), 3, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed_point(c.value, c.digits), c.expected) << c.value;
}

// From the cases: plain decimal for magnitudes from 1e-4 up to below 1e16, exponent form outside
// that range, a whole number gets ".0", and negative zero keeps its sign.
TEST(ShortestFloat, ShortestRoundTripTextWithAPointOrAnExponent) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.5f, "0.5"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.9f, "0.9"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.25f, "-2.25"},
      {123456.0f, "123456.0"},
      {1e15f, "1000000000000000.0"},
      {9.999999e15f, "9999999000000000.0"},
      {1e16f, "1e16"},
      {1.5e20f, "1.5e20"},
      {-3e38f, "-3e38"},
      {1e-4f, "0.0001"},
      {0.00012f, "0.00012"},
      {9.9999e-5f, "9.9999e-5"},
      {1e-5f, "1e-5"},
      {-1.25e-7f, "-1.25e-7"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  // The expected text is streamed rather than the float, since the float's own printing may be
  // ambiguous.
  for (const auto& [value, expected] : cases) EXPECT_EQ(shortest_float(value), expected) << expected;
}

TEST(Repr, InputClasses) {
  // Aggregate order is text, max_results, metadata; an empty metadata leaves the repr at text and
  // max_results.
  EXPECT_EQ(repr(QueryInput{"coffee", 5, {}}), R"(Query(text="coffee", max_results=5))");
  // The content and timestamp stay out of the repr; the quote inside the session id comes out
  // escaped.
  EXPECT_EQ(repr(NewEpisodeInput{"hidden content", "bot", "s\"1", 7, {}}),
            R"(NewEpisode(role="bot", session_id="s\"1"))");
  // Metadata shows only when there is some, so the plain forms above stay as they were.
  EXPECT_EQ(repr(QueryInput{"tea", 3, {{"user", std::string("maya")}}}),
            R"(Query(text="tea", max_results=3, metadata={"user": "maya"}))");
  // Metadata values print in Python style: False for a bool, 3.0 keeps its point.
  EXPECT_EQ(repr(NewEpisodeInput{"c", "user", "s", 1, {{"n", int64_t{2}}, {"ok", false}, {"x", 0.25}, {"y", 3.0}}}),
            R"(NewEpisode(role="user", session_id="s", metadata={"n": 2, "ok": False, "x": 0.25, "y": 3.0}))");
  EXPECT_EQ(repr(InteractionInput{"hidden", "user", "s1", 7}), R"(Interaction(role="user", session_id="s1"))");
  // node_type, min_confidence and limit always show, as None or Some(...); category never does.
  EXPECT_EQ(repr(KnowledgeFilterInput{}), "KnowledgeFilter(node_type=None, min_confidence=None, limit=None)");
  EXPECT_EQ(repr(KnowledgeFilterInput{"fact", 0.5f, 10, "food"}),
            R"(KnowledgeFilter(node_type=Some("fact"), min_confidence=Some(0.5), limit=Some(10)))");
  // The largest uint64 prints in full and the confidence in shortest form, not fixed-point.
  EXPECT_EQ(repr(KnowledgeFilterInput{"a\nb", 1e-5f, 18446744073709551615u, std::nullopt}),
            R"(KnowledgeFilter(node_type=Some("a\nb"), min_confidence=Some(1e-5), limit=Some(18446744073709551615)))");
}

TEST(Repr, Records) {
  // The role prints as its lower-case word; content and timestamp are hidden.
  Episode episode{EpisodeId(42), "hidden", Role::Assistant, "sess", 1700000000, {}};
  EXPECT_EQ(repr(episode), R"(Episode(id=42, role="assistant", session_id="sess"))");

  SemanticNode node;
  node.id = NodeId(3);
  node.node_type = SemanticType::Relationship;
  node.confidence = 0.9f;
  // Confidence prints with three fixed digits.
  EXPECT_EQ(repr(node), R"(SemanticNode(id=3, node_type="relationship", confidence=0.900))");

  ScoredMemory memory{NodeRef::semantic(NodeId(8)), "hidden", 0.123456, std::nullopt, 0};
  // The score prints with four digits; node_type and node_id come from the NodeRef.
  EXPECT_EQ(repr(memory), R"(ScoredMemory(score=0.1235, node_type="semantic", node_id=8))");

  Category category;
  category.id = 5;
  category.label = "say \"hi\"";
  category.member_count = 4294967295u;
  EXPECT_EQ(repr(category), R"(Category(id=5, label="say \"hi\"", member_count=4294967295))");

  // 0.0005f rounds up to 0.001 as in FixedPoint; the negative id prints unchanged.
  Preference preference{-1, "food", "hidden", 0.0005f, 2, 0, 0};
  EXPECT_EQ(repr(preference), R"(Preference(id=-1, domain="food", confidence=0.001))");

  Impression impression{9, "tone", "hidden", -0.25f, 0};
  EXPECT_EQ(repr(impression), R"(Impression(id=9, domain="tone", valence=-0.250))");

  Link link;
  link.id = 11;
  link.source = NodeRef::episode(EpisodeId(1));
  link.target = NodeRef::category(2);
  link.link_type = LinkType::CoRetrieval;
  // A link prints as source -[type]-> target, each end as kind:id.
  EXPECT_EQ(repr(link), "Link(id=11, episode:1 -[co_retrieval]-> category:2)");
}

TEST(Repr, Reports) {
  // The largest uint64 count prints in full.
  EXPECT_EQ(repr(MemoryStatus{1, 2, 3, 4, 5, 6, 18446744073709551615u}),
            "MemoryStatus(episodes=1, semantic_nodes=2, preferences=3, impressions=4, links=5, embeddings=6, "
            "categories=18446744073709551615)");
  EXPECT_EQ(repr(PurgeReport{1, 2, 3, 4}),
            "PurgeReport(episodes_deleted=1, nodes_deleted=2, links_deleted=3, embeddings_deleted=4)");
  EXPECT_EQ(repr(PerfumingReport{1, 2, 3}),
            "PerfumingReport(impressions_stored=1, preferences_crystallized=2, preferences_reinforced=3)");
  // Only the first three of the nine counts appear.
  EXPECT_EQ(repr(TransformationReport{1, 2, 3, 4, 5, 6, 7, 8, 9}),
            "TransformationReport(duplicates_merged=1, links_decayed=2, links_pruned=3)");
  EXPECT_EQ(repr(ForgettingReport{7, 0}), "ForgettingReport(nodes_decayed=7, nodes_archived=0)");

  // Nested reports show as quoted repr strings; in this case the perfuming report shows as `...`.
  DreamReport dream{ConsolidationReport{3, 2, 4, 1}, PerfumingReport{}, TransformationReport{0, 5, 1},
                    ForgettingReport{7, 0}};
  EXPECT_EQ(repr(dream),
            "DreamReport(consolidation=\"ConsolidationReport(episodes_processed=3, nodes_created=2, links_created=4, "
            "categories_assigned=1)\", perfuming=..., transformation=\"TransformationReport(duplicates_merged=0, "
            "links_decayed=5, links_pruned=1)\", forgetting=\"ForgettingReport(nodes_decayed=7, nodes_archived=0)\")");
  // With the perfuming report absent the field reads None.
  dream.perfuming.reset();
  EXPECT_NE(repr(dream).find(", perfuming=None, "), std::string::npos);
}

}  // namespace
}  // namespace kovra::py
