/*
 * Tests the JSON written for and read back from EpisodeContext, lists of EpisodeId and Metadata
 * maps, and the metadata_matches comparison. Writing is checked against exact text: a fixed key
 * order, escaped control characters, float text that keeps a fraction, null for a non-finite
 * sentiment, and metadata after the five context keys. Reading is checked through the
 * "_or_default" functions, where each rejected input yields the whole default value and never a
 * partial one. Unknown keys are skipped whatever they hold, and unreadable metadata entries are
 * dropped without losing the rest of the context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json.h"

namespace kovra {
namespace {

TEST(ContextJson, DefaultContextIsExact) {
  // Every key is written even when empty, with 0.0 for the sentiment and null for a missing
  // preceding episode.
  EXPECT_EQ(*to_json(EpisodeContext{}),
            R"({"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],"preceding_episode":null})");
}

TEST(ContextJson, WritesEscapesFloatsAndIds) {
  EpisodeContext c;
  c.topics = {"a\"b\\c", "tab\tnl\n\x01", "caf\xC3\xA9"};
  c.sentiment = 0.9f;
  // The largest uint32_t value is written as a plain integer, not in exponent form.
  c.conversation_turn = 4294967295u;
  c.mentioned_entities = {"Ada"};
  c.preceding_episode = EpisodeId(17);
  EXPECT_EQ(*to_json(c),
            "{\"topics\":[\"a\\\"b\\\\c\",\"tab\\tnl\\n\\u0001\",\"caf\xC3\xA9\"],\"sentiment\":0.9,"
            "\"conversation_turn\":4294967295,\"mentioned_entities\":[\"Ada\"],\"preceding_episode\":17}");
}

TEST(ContextJson, FloatTextIsShortestWithFraction) {
  // Whole values keep ".0" so they read back as reals, 0.9f prints as 0.9 rather than its longer
  // exact decimal, and very large or small values switch to exponent form with a sign and two
  // exponent digits.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"}, {1.0f, "1.0"}, {-2.0f, "-2.0"}, {0.9f, "0.9"}, {0.1f, "0.1"}, {1e20f, "1e+20"}, {1.5e-7f, "1.5e-07"}};
  for (auto [value, text] : cases) EXPECT_EQ(float_text(value), text) << value;
}

TEST(ContextJson, RoundTrips) {
  EpisodeContext c;
  c.topics = {"x", "\xE2\x82\xAC \x1f"};
  c.sentiment = -0.25f;
  c.conversation_turn = 3;
  c.preceding_episode = EpisodeId(9);
  // The whole struct is compared, so the fields left at their defaults must survive the round trip
  // too.
  EXPECT_EQ(context_from_json_or_default(*to_json(c)), c);
}

TEST(ContextJson, NonFiniteSentimentWritesNullAndReadsAsDefault) {
  EpisodeContext c;
  c.topics = {"lost"};
  // NaN has no JSON number form, so it is written as null; because reading rejects a null
  // sentiment, the topics are lost and the default comes back.
  c.sentiment = std::numeric_limits<float>::quiet_NaN();
  const std::string text = *to_json(c);
  EXPECT_NE(text.find("\"sentiment\":null"), std::string::npos);
  EXPECT_EQ(context_from_json_or_default(text), EpisodeContext{});
}

TEST(ContextJson, StrictReading) {
  EpisodeContext topics_only;
  topics_only.topics = {"x"};
  // Any rejection gives EpisodeContext{}, which is why cases whose "topics" alone would be valid
  // still expect {}. A null is accepted for preceding_episode but not for sentiment.
  const std::pair<const char*, EpisodeContext> cases[] = {
      {"{}", {}},
      {"  {}  ", {}},
      {R"({"topics":["x"],"other":{"deep":[1,{"a":null}]}})", topics_only},
      {R"({"topics":["x"],"other":1,"other":2})", topics_only},  // unknown keys may repeat
      {R"({"topics":["x"],"topics":["y"]})", {}},                // a known key twice
      {R"({"x":{"topics":1,"topics":2},"topics":["x"]})", topics_only},  // twice, but in an inner object
      {R"({"topics":["x"]} {})", {}},                            // two values
      {R"({"topics":"x"})", {}},
      {R"({"topics":[1]})", {}},
      {R"({"topics":null})", {}},
      {R"({"topics":["x"],"sentiment":null})", {}},
      {R"({"topics":["x"],"conversation_turn":-1})", {}},
      {R"({"topics":["x"],"conversation_turn":4294967296})", {}},
      {R"({"topics":["x"],"conversation_turn":1.5})", {}},
      {R"({"topics":["x"],"preceding_episode":"3"})", {}},
      {R"({"topics":["x"],"preceding_episode":null})", topics_only},
      {"[]", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(context_from_json_or_default(text), expected) << text;

  // Absent keys keep their defaults, the integer 1 is accepted as a float sentiment, and a
  // negative episode id is allowed.
  EpisodeContext full = context_from_json_or_default(R"({"sentiment":1,"conversation_turn":7,"preceding_episode":-4})");
  EXPECT_EQ(full.sentiment, 1.0f);
  EXPECT_EQ(full.conversation_turn, 7u);
  EXPECT_EQ(full.preceding_episode, EpisodeId(-4));
}

TEST(EpisodeIdsJson, WritesCompactAndReadsStrictly) {
  // Written without spaces; reading accepts white space between elements.
  EXPECT_EQ(*to_json(std::vector<EpisodeId>{EpisodeId(3), EpisodeId(7)}), "[3,7]");
  EXPECT_EQ(*to_json(std::vector<EpisodeId>{}), "[]");
  EXPECT_EQ(episode_ids_from_json_or_default("[3, 7]"), (std::vector<EpisodeId>{EpisodeId(3), EpisodeId(7)}));
  // A string element, an object, a fraction, an integer beyond the int64 range and two arrays in a
  // row are each rejected as a whole.
  for (const char* bad : {"not json", "[1,\"2\"]", "{}", "[1.5]", "[18446744073709551615]", "[1] [2]"}) {
    EXPECT_TRUE(episode_ids_from_json_or_default(bad).empty()) << bad;
  }
}

TEST(ContextJson, MetadataFollowsTheFiveKeysAndRoundTrips) {
  EpisodeContext c;
  // The "big" value is odd and larger in magnitude than 2^53, so a double cannot hold it exactly
  // and it has to stay an integer to round-trip.
  c.metadata = {{"user", std::string("maya")}, {"turn", int64_t{3}}, {"score", 0.5}, {"pinned", true},
                {"big", int64_t{-9007199254740993}}, {"q\"k", std::string("v\n")}};
  const std::string text = *to_json(c);
  // Metadata keys come out in sorted order and each value keeps its type, whether integer,
  // boolean, text or real.
  EXPECT_EQ(text,
            R"({"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],"preceding_episode":null,)"
            R"("metadata":{"big":-9007199254740993,"pinned":true,"q\"k":"v\n","score":0.5,"turn":3,"user":"maya"}})");
  EXPECT_EQ(context_from_json_or_default(text), c);
  // A real that happens to be whole stays a real.
  c.metadata = {{"w", 2.0}};
  EXPECT_EQ(context_from_json_or_default(*to_json(c)).metadata, c.metadata);
}

TEST(ContextJson, UnreadableMetadataNeverSpoilsTheContext) {
  const std::pair<const char*, Metadata> cases[] = {
      {R"({"topics":["t"],"metadata":["a"]})", {}},
      {R"({"topics":["t"],"metadata":"x"})", {}},
      {R"({"topics":["t"],"metadata":{"a":[1],"b":null,"c":{"d":1},"e":18446744073709551615,"f":"ok"}})",
       {{"f", std::string("ok")}}},
  };
  for (const auto& [text, metadata] : cases) {
    const EpisodeContext read = context_from_json_or_default(text);
    EXPECT_EQ(read.topics, std::vector<std::string>{"t"}) << text;
    EXPECT_EQ(read.metadata, metadata) << text;
  }
}

TEST(Metadata, MatchesByEqualityOfEveryWantedPair) {
  const Metadata held = {{"user", std::string("maya")}, {"turn", int64_t{3}}, {"pinned", true}, {"score", 0.5}};
  // An empty wanted map matches anything. Numbers compare by value across integer and real, text
  // never equals a number, a boolean never equals a number, and a wanted key that is absent fails
  // the match.
  const std::pair<Metadata, bool> cases[] = {
      {{}, true},
      {{{"user", std::string("maya")}}, true},
      {{{"user", std::string("maya")}, {"turn", int64_t{3}}}, true},
      {{{"turn", 3.0}}, true},           // numbers compare as numbers
      {{{"score", 0.5}}, true},
      {{{"user", std::string("ben")}}, false},
      {{{"turn", std::string("3")}}, false},  // a text never equals a number
      {{{"pinned", int64_t{1}}}, false},      // nor a boolean a number
      {{{"pinned", true}}, true},
      {{{"missing", true}}, false},
  };
  for (const auto& [wanted, expected] : cases) EXPECT_EQ(metadata_matches(held, wanted), expected);
}

}  // namespace
}  // namespace kovra
