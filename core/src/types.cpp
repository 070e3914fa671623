/*
 * Maps the domain enums to their stored text forms and back, reads the clock as whole Unix
 * seconds, and compares episode metadata. Each enum's text table is indexed by the enum's value:
 * `to_str` reads the table at that index, and parsing scans the table and casts the matching index
 * back to the enum. Both metadata functions use one value comparison that treats integers and
 * reals as numbers.
 */
#include "types.h"

#include <chrono>

namespace kovra {

// Clamps to 0 so that a clock set before the epoch never yields a negative timestamp.
int64_t now_unix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

namespace {

// Each table's order must match its enum's declaration order, because `to_str` and `parse` convert
// between enum value and array index directly.
constexpr std::array<std::string_view, 3> kRoleTexts = {"user", "assistant", "system"};
constexpr std::array<std::string_view, 4> kSemanticTypeTexts = {"fact", "relationship", "event", "concept"};
constexpr std::array<std::string_view, 7> kLinkTypeTexts = {
    "temporal", "topical", "entity", "causal", "co_retrieval", "member_of", "supersedes"};
constexpr std::array<std::string_view, 4> kNodeKindTexts = {"episode", "semantic", "preference", "category"};

// Linear, exact, case-sensitive scan; the first equal entry wins and no match yields nullopt.
template <class Enum, size_t N>
std::optional<Enum> parse(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_str(Role v) { return kRoleTexts[static_cast<size_t>(v)]; }
std::string_view to_str(SemanticType v) { return kSemanticTypeTexts[static_cast<size_t>(v)]; }
std::string_view to_str(LinkType v) { return kLinkTypeTexts[static_cast<size_t>(v)]; }
std::string_view to_str(NodeKind v) { return kNodeKindTexts[static_cast<size_t>(v)]; }

std::optional<Role> role_from_str(std::string_view t) { return parse<Role>(kRoleTexts, t); }
std::optional<SemanticType> semantic_type_from_str(std::string_view t) {
  return parse<SemanticType>(kSemanticTypeTexts, t);
}
std::optional<LinkType> link_type_from_str(std::string_view t) { return parse<LinkType>(kLinkTypeTexts, t); }
std::optional<NodeKind> node_kind_from_str(std::string_view t) { return parse<NodeKind>(kNodeKindTexts, t); }

std::optional<NodeRef> NodeRef::from_parts(std::string_view type_str, int64_t id) {
  auto kind = node_kind_from_str(type_str);
  if (!kind) return std::nullopt;
  return NodeRef{*kind, id};
}

}  // namespace kovra

namespace kovra {

namespace {

// Two integers compare exactly, so 2^53+1 never equals 2^53 through a double. An integer and a
// real compare as doubles (1 equals 1.0). A number against a non-number is false, and anything
// else uses variant equality, where bool and text never match each other.
bool metadata_value_equal(const MetadataValue& a, const MetadataValue& b) {
  const auto number = [](const MetadataValue& v) -> std::optional<double> {
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
    return std::get<int64_t>(a) == std::get<int64_t>(b);
  }
  const auto x = number(a), y = number(b);
  if (x || y) return x && y && *x == *y;
  return a == b;
}

}  // namespace

bool metadata_matches(const Metadata& held, const Metadata& wanted) {
  for (const auto& [key, value] : wanted) {
    const auto it = held.find(key);
    if (it == held.end() || !metadata_value_equal(it->second, value)) return false;
  }
  return true;
}

// Starts from the first map and erases every pair another map lacks or holds unequal. Surviving
// values stay as the first has them: {a:1} and {a:1.0} keep a:1.
Metadata shared_metadata(std::span<const Metadata> all) {
  if (all.empty()) return {};
  Metadata shared = all.front();
  for (const Metadata& other : all.subspan(1)) {
    std::erase_if(shared, [&](const auto& pair) {
      const auto it = other.find(pair.first);
      return it == other.end() || !metadata_value_equal(it->second, pair.second);
    });
  }
  return shared;
}

}  // namespace kovra
