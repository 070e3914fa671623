/*
 * Checks the exact text forms of the enumerations, NodeRef construction, equality and hashing, the
 * error message formats, and how KOVRA_ASSIGN returns the first error from a chain of Result
 * calls.
 */
#include <gtest/gtest.h>

#include "error.h"
#include "types.h"

namespace kovra {
namespace {

// Parsing is exact: a case change, a leading space, a plural or a hyphen instead of an underscore
// all give nullopt.
TEST(Enumerations, ParseOnlyExactLowerCaseTexts) {
  EXPECT_EQ(role_from_str("assistant"), Role::Assistant);
  EXPECT_EQ(role_from_str("User"), std::nullopt);
  EXPECT_EQ(role_from_str(" user"), std::nullopt);
  EXPECT_EQ(semantic_type_from_str("concept"), SemanticType::Concept);
  EXPECT_EQ(semantic_type_from_str("facts"), std::nullopt);
  EXPECT_EQ(link_type_from_str("co_retrieval"), LinkType::CoRetrieval);
  EXPECT_EQ(link_type_from_str("member_of"), LinkType::MemberOf);
  EXPECT_EQ(link_type_from_str("co-retrieval"), std::nullopt);
}

TEST(Enumerations, TextFormsRoundTrip) {
  for (auto l : {LinkType::Temporal, LinkType::Topical, LinkType::Entity, LinkType::Causal, LinkType::CoRetrieval,
                 LinkType::MemberOf, LinkType::Supersedes}) {
    EXPECT_EQ(link_type_from_str(to_str(l)), l);
  }
  EXPECT_EQ(to_str(Role::System), "system");
  EXPECT_EQ(to_str(SemanticType::Relationship), "relationship");
}

// from_parts rejects unknown kind texts. Equal ids under different kinds compare unequal and, for
// this pair, hash differently.
TEST(NodeRefs, FromPartsAndEquality) {
  EXPECT_EQ(NodeRef::from_parts("semantic", 5), NodeRef::semantic(NodeId(5)));
  EXPECT_EQ(NodeRef::from_parts("node", 5), std::nullopt);
  EXPECT_EQ(NodeRef::from_parts("category", 2)->type_str(), "category");
  EXPECT_NE(NodeRef::episode(EpisodeId(5)), NodeRef::semantic(NodeId(5)));
  EXPECT_NE(std::hash<NodeRef>{}(NodeRef::episode(EpisodeId(5))), std::hash<NodeRef>{}(NodeRef::semantic(NodeId(5))));
}

// Each message is the kind's prefix and the detail. The optional second argument to database names
// the operation.
TEST(Errors, DisplayTexts) {
  EXPECT_EQ(KovraError::database("disk I/O error").message(), "database error: disk I/O error");
  EXPECT_EQ(KovraError::database("database is locked", "commit").message(),
            "database error in commit: database is locked");
  EXPECT_EQ(KovraError::not_found("episode 42").message(), "not found: episode 42");
  EXPECT_EQ(KovraError::invalid_input("query text must not be empty").message(),
            "invalid input: query text must not be empty");
  EXPECT_EQ(KovraError::serialization("bad").message(), "serialization error: bad");
  EXPECT_EQ(KovraError::provider("ValueError: x").message(), "provider error: ValueError: x");
}

Result<int> half(int x) {
  if (x % 2) return KovraError::invalid_input("odd");
  return x / 2;
}

// KOVRA_ASSIGN returns early with a failed call's error. 8 halves to 4 and then to 2, while 6
// halves to 3 and the second half fails with "odd".
Result<int> quarter(int x) {
  KOVRA_ASSIGN(int h, half(x));
  KOVRA_ASSIGN(int q, half(h));
  return q;
}

TEST(Results, PropagateTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid input: odd");
}

}  // namespace
}  // namespace kovra
