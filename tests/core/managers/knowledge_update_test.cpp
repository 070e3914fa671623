// Correcting a semantic node: its content, its confidence and its vector,
// given or re-embedded, and the corrections refused without a change.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/lifecycle_fixture.h"
#include "managers/knowledge.h"
#include "store/semantic.h"

namespace kovra {
namespace {

using testing::LifecycleTest;

// Answers every text with its vector (or fails), and remembers the texts.
class ScriptedEmbedder final : public EmbeddingProvider {
 public:
  // With nullopt every call fails with a provider error; in both cases the text is recorded first.
  explicit ScriptedEmbedder(std::optional<Embedding> vector) : vector_(std::move(vector)) {}
  Result<Embedding> embed(std::string_view text) override {
    texts.emplace_back(text);
    if (!vector_) return KovraError::provider("embedder down");
    return *vector_;
  }
  // Lets tests tell a vector the embedder made from one passed in: the expectations show given
  // vectors stored with an empty model.
  std::string model_name() const override { return "scripted-1"; }
  std::vector<std::string> texts;

 private:
  std::optional<Embedding> vector_;
};

// What a node holds: its content, confidence, vector and the vector's model.
struct Held {
  std::string content;
  float confidence = 0.0f;
  std::optional<Embedding> vector;
  std::string model;
  // Compared whole, so each expectation covers content, confidence, vector and model at once.
  bool operator==(const Held&) const = default;
};

// Lets gtest print a Held when an equality check fails.
std::ostream& operator<<(std::ostream& out, const Held& h) {
  out << '"' << h.content << "\" " << h.confidence << " [";
  if (h.vector) {
    for (float v : *h.vector) out << v << ' ';
  }
  return out << "] " << h.model;
}

// Node 1's starting vector. Every vector in the store is three-dimensional, which sets the size
// later corrections must match.
const Embedding kOld{1.0f, 0.0f, 0.0f};

class KnowledgeUpdateTest : public LifecycleTest {
 protected:
  // Node 1 "likes espresso" (0.5, old vector); node 2 holds the store's other vector.
  void SetUp() override {
    LifecycleTest::SetUp();
    node = add_node("likes espresso", kOld);
    add_node("plays piano", Embedding{0.0f, 1.0f, 0.0f});
  }

  // Reads the node through the semantic store and then its embeddings row directly; model stays
  // empty if no row is found.
  Held held() {
    Held h;
    auto n = get_semantic_node(conn(), node);
    EXPECT_TRUE(n.ok());
    if (n.ok()) h.content = n->content, h.confidence = n->confidence;
    auto row = conn().prepare("SELECT model FROM embeddings WHERE node_type = 'semantic' AND node_id = ?1");
    EXPECT_TRUE(row.ok() && row->bind_all(node.value).ok());
    if (auto step = row->step(); step.ok() && *step) h.model = row->column_text(0);
    auto vector = get_embedding(conn(), "semantic", node.value);
    EXPECT_TRUE(vector.ok());
    if (vector.ok()) h.vector = *vector;
    return h;
  }

  // Counts full-text matches for a literal word spliced into the query, showing whether the word
  // index follows a content change.
  int64_t word_hits(const char* word) {
    return query(std::string("SELECT count(*) FROM semantic_words_fts WHERE semantic_words_fts MATCH '") + word + "'");
  }

  // Placeholder until SetUp stores node 1.
  NodeId node{0};
};

struct UpdateCase {
  const char* name;
  std::optional<std::string> content;
  std::optional<float> confidence;
  std::optional<Embedding> embedding;
  Held expected;
};

TEST_F(KnowledgeUpdateTest, ChangesWhatIsGivenAndKeepsTheRest) {
  const UpdateCase cases[] = {
      {"content", "likes flat whites", std::nullopt, std::nullopt, {"likes flat whites", 0.5f, kOld, ""}},
      {"confidence", std::nullopt, 0.9f, std::nullopt, {"likes espresso", 0.9f, kOld, ""}},
      {"both, at the bounds", "likes flat whites", 0.0f, std::nullopt, {"likes flat whites", 0.0f, kOld, ""}},
      {"vector", std::nullopt, std::nullopt, Embedding{0.0f, 0.0f, 1.0f},
       {"likes espresso", 0.5f, Embedding{0.0f, 0.0f, 1.0f}, ""}},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, {"likes espresso", 0.5f, kOld, ""}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh store for each case
    // Without an embedder, new content keeps the old vector rather than failing, and a confidence
    // of 0.0 is accepted, so the lower bound is inclusive.
    auto updated = Knowledge(conn(), nullptr).update(node, c.content, c.confidence, c.embedding);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    EXPECT_EQ(held(), c.expected);
    // The word index follows the content.
    EXPECT_EQ(word_hits("espresso"), c.content ? 0 : 1);
    EXPECT_EQ(word_hits("flat"), c.content ? 1 : 0);
    // Still two embeddings: a vector correction replaces the node's row instead of adding one.
    EXPECT_EQ(query("SELECT count(*) FROM embeddings"), 2);
  }
}

TEST_F(KnowledgeUpdateTest, NewContentIsReEmbeddedByTheStoresEmbedder) {
  ScriptedEmbedder embedder(Embedding{0.0f, 0.6f, 0.8f});
  // New content with no vector given is sent to the embedder, and the vector it returns is stored
  // with the embedder's model name.
  ASSERT_TRUE(Knowledge(conn(), &embedder).update(node, "likes flat whites", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(held(), (Held{"likes flat whites", 0.5f, Embedding{0.0f, 0.6f, 0.8f}, "scripted-1"}));
  EXPECT_EQ(embedder.texts, std::vector<std::string>{"likes flat whites"});

  // A confidence alone, or a vector given, does not call it.
  ASSERT_TRUE(Knowledge(conn(), &embedder).update(node, std::nullopt, 0.7f, std::nullopt).ok());
  // A given vector takes the place of re-embedding and is stored with an empty model, replacing
  // scripted-1.
  ASSERT_TRUE(Knowledge(conn(), &embedder).update(node, "likes cortados", std::nullopt, kOld).ok());
  EXPECT_EQ(embedder.texts.size(), 1u);
  EXPECT_EQ(held(), (Held{"likes cortados", 0.7f, kOld, ""}));
}

TEST_F(KnowledgeUpdateTest, AFailingEmbedderLeavesTheOldVector) {
  ScriptedEmbedder embedder(std::nullopt);
  // A provider error is tolerated: the content still changes and the old vector stays, so the call
  // succeeds.
  ASSERT_TRUE(Knowledge(conn(), &embedder).update(node, "likes flat whites", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(held(), (Held{"likes flat whites", 0.5f, kOld, ""}));
}

// Fails every call with an interrupt that carries the host's own failure.
class InterruptedEmbedder final : public EmbeddingProvider {
 public:
  // Unlike a provider error, an interrupt aborts the whole correction; the shared cause lets the
  // test check it arrives as the same object.
  struct HostFailure final : ErrorCause {};
  Result<Embedding> embed(std::string_view) override {
    return KovraError::interrupted().with_cause(cause);
  }
  std::shared_ptr<const ErrorCause> cause = std::make_shared<const HostFailure>();
};

TEST_F(KnowledgeUpdateTest, AnInterruptInTheEmbedderFailsTheCorrectionWithItsCause) {
  InterruptedEmbedder embedder;
  const Held before = held();
  auto updated = Knowledge(conn(), &embedder).update(node, "likes flat whites", 0.9f, std::nullopt);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().kind(), ErrorKind::Interrupted);
  // Content and confidence given alongside the failing re-embed are not applied either.
  EXPECT_EQ(updated.error().cause(), embedder.cause);
  EXPECT_EQ(held(), before);
  // A longer content than an episode may hold is refused before the embedder is asked.
  auto oversized = Knowledge(conn(), &embedder).update(node, std::string(102401, 'a'), std::nullopt, std::nullopt);
  ASSERT_FALSE(oversized.ok());
  // text() holds the message without the kind label that message() puts in front.
  EXPECT_EQ(oversized.error().text(), "node content exceeds 100KB limit (102401 bytes)");
  EXPECT_EQ(held(), before);
}

TEST_F(KnowledgeUpdateTest, RefusedCorrectionsChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Refused {
    const char* name;
    std::optional<std::string> content;
    std::optional<float> confidence;
    std::optional<Embedding> embedding;
    std::optional<Embedding> embedded;  // what the store's embedder answers
    ErrorKind kind;
    const char* text;
  };
  // Each case pairs the broken rule with values that would otherwise pass, so its message names
  // that rule alone. Blank content is refused beside a valid confidence, and NaN falls outside the
  // 0 to 1 range. A vector of the wrong size is refused whether it is given or returned by the
  // embedder, measured against the store's three dimensions.
  const Refused cases[] = {
      {"blank content", " \t\n", 0.9f, std::nullopt, std::nullopt, ErrorKind::InvalidInput,
       "node content must not be empty"},
      {"confidence above 1", "x", 1.5f, std::nullopt, std::nullopt, ErrorKind::InvalidInput,
       "confidence must be between 0.0 and 1.0"},
      {"confidence below 0", std::nullopt, -0.01f, std::nullopt, std::nullopt, ErrorKind::InvalidInput,
       "confidence must be between 0.0 and 1.0"},
      {"NaN confidence", std::nullopt, nan, std::nullopt, std::nullopt, ErrorKind::InvalidInput,
       "confidence must be between 0.0 and 1.0"},
      {"infinite vector value", "x", std::nullopt, Embedding{inf, 0.0f, 0.0f}, std::nullopt,
       ErrorKind::InvalidInput, "embedding contains NaN or infinity values"},
      {"vector of another dimension", "x", 0.9f, Embedding{1.0f, 0.0f}, std::nullopt, ErrorKind::InvalidInput,
       "embedding has 2 dimensions but the store holds 3-dimensional embeddings"},
      {"empty vector", std::nullopt, std::nullopt, Embedding{}, std::nullopt, ErrorKind::InvalidInput,
       "embedding must not be empty"},
      {"embedder's vector of another dimension", "x", 0.9f, std::nullopt, Embedding{1.0f, 0.0f, 0.0f, 0.0f},
       ErrorKind::InvalidInput, "embedding has 4 dimensions but the store holds 3-dimensional embeddings"},
  };
  const Held before = held();
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEmbedder embedder(c.embedded);
    // An embedder is installed only for the case that needs its answer; the others run with none.
    auto updated = Knowledge(conn(), c.embedded ? &embedder : nullptr).update(node, c.content, c.confidence, c.embedding);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().kind(), c.kind);
    EXPECT_EQ(updated.error().text(), c.text);
    // Nothing changed: the node, its vector and its word index are as before, and no transaction
    // is left open.
    EXPECT_EQ(held(), before);
    EXPECT_EQ(word_hits("espresso"), 1);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(KnowledgeUpdateTest, AMissingNodeIsNotFoundAndNothingIsStored) {
  ScriptedEmbedder embedder(Embedding{0.0f, 0.6f, 0.8f});
  for (const std::optional<Embedding>& vector : {std::optional<Embedding>(), std::optional<Embedding>(kOld)}) {
    // Id 99 does not exist, and the call is refused as not found with or without a given vector.
    auto updated = Knowledge(conn(), &embedder).update(NodeId(99), "new", 0.5f, vector);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(updated.error().text(), "semantic node 99");
  }
  // No embeddings row was written for the missing node, and the two existing ones remain.
  EXPECT_EQ(query("SELECT count(*) FROM embeddings"), 2);
  EXPECT_EQ(query("SELECT count(*) FROM embeddings WHERE node_id = 99"), 0);
}

}  // namespace
}  // namespace kovra
