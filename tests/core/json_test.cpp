#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json.h"

namespace kovra {
namespace {

TEST(ContextJson, DefaultContextIsExact) {
  EXPECT_EQ(*to_json(EpisodeContext{}),
            R"({"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],"preceding_episode":null})");
}

TEST(ContextJson, WritesEscapesFloatsAndIds) {
  EpisodeContext c;
  c.topics = {"a\"b\\c", "tab\tnl\n\x01", "caf\xC3\xA9"};
  c.sentiment = 0.9f;
  c.conversation_turn = 4294967295u;
  c.mentioned_entities = {"Ada"};
  c.preceding_episode = EpisodeId(17);
  EXPECT_EQ(*to_json(c),
            "{\"topics\":[\"a\\\"b\\\\c\",\"tab\\tnl\\n\\u0001\",\"caf\xC3\xA9\"],\"sentiment\":0.9,"
            "\"conversation_turn\":4294967295,\"mentioned_entities\":[\"Ada\"],\"preceding_episode\":17}");
}

TEST(ContextJson, FloatTextIsShortestWithFraction) {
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
  EXPECT_EQ(context_from_json_or_default(*to_json(c)), c);
}

TEST(ContextJson, NonFiniteSentimentWritesNullAndReadsAsDefault) {
  EpisodeContext c;
  c.topics = {"lost"};
  c.sentiment = std::numeric_limits<float>::quiet_NaN();
  const std::string text = *to_json(c);
  EXPECT_NE(text.find("\"sentiment\":null"), std::string::npos);
  EXPECT_EQ(context_from_json_or_default(text), EpisodeContext{});
}

TEST(ContextJson, StrictReading) {
  EpisodeContext topics_only;
  topics_only.topics = {"x"};
  const std::pair<const char*, EpisodeContext> cases[] = {
      {"{}", {}},
      {"  {}  ", {}},
      {R"({"topics":["x"],"other":{"deep":[1,{"a":null}]}})", topics_only},
      {R"({"topics":["x"],"other":1,"other":2})", topics_only},  // unknown keys may repeat
      {R"({"topics":["x"],"topics":["y"]})", {}},                // a known key twice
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

  EpisodeContext full = context_from_json_or_default(R"({"sentiment":1,"conversation_turn":7,"preceding_episode":-4})");
  EXPECT_EQ(full.sentiment, 1.0f);
  EXPECT_EQ(full.conversation_turn, 7u);
  EXPECT_EQ(full.preceding_episode, EpisodeId(-4));
}

TEST(EpisodeIdsJson, WritesCompactAndReadsStrictly) {
  EXPECT_EQ(*to_json(std::vector<EpisodeId>{EpisodeId(3), EpisodeId(7)}), "[3,7]");
  EXPECT_EQ(*to_json(std::vector<EpisodeId>{}), "[]");
  EXPECT_EQ(episode_ids_from_json_or_default("[3, 7]"), (std::vector<EpisodeId>{EpisodeId(3), EpisodeId(7)}));
  for (const char* bad : {"not json", "[1,\"2\"]", "{}", "[1.5]", "[18446744073709551615]", "[1] [2]"}) {
    EXPECT_TRUE(episode_ids_from_json_or_default(bad).empty()) << bad;
  }
}

}  // namespace
}  // namespace kovra
