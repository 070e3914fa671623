#include "repr.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace kovra::py {

namespace {

// The next code point of `text` at `i` (advanced past it); an invalid or
// truncated sequence yields U+FFFD and skips one byte.
char32_t next_code_point(std::string_view text, size_t& i) {
  // Reads bytes as unsigned so the masks and shifts below see 0x80–0xFF, not negative chars.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte sets the sequence length, its own payload bits, and the smallest code point that
  // length may encode. For example, C3 A9 gives cp = 3, then (3 << 6) | 0x29 = 0xE9, which is at
  // least 0x80 and is kept.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  // A sequence cut off by the end of the text yields U+FFFD and moves past the lead byte only.
  if (i + len > text.size()) { ++i; return 0xFFFD; }
  for (size_t k = 1; k < len; ++k) {
    // A missing continuation byte consumes only the lead byte, so the next loop pass decodes the
    // following byte afresh.
    if ((byte(i + k) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 gives 0, below 0x80), values above U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

// Encodes one code point as UTF-8. next_code_point never returns a surrogate or anything above
// U+10FFFF, so the four branches cover every input.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Printable: visible characters and the plain space. Controls, format
// characters, private-use and unassigned code points, and every separator
// other than U+0020 (which would be invisible or ambiguous) are not.
bool is_printable(char32_t cp) {
  // ASCII takes a quick path: 0x20 through 0x7E are printable, and C0 controls and DEL are not.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Used only for non-finite values, which are named "NaN", "inf" or "-inf".
const char* non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

// Optional values are shown as Some(...) or None, for example Some("fact") or Some(0.5).
std::string opt_text(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }
std::string opt_float(const std::optional<float>& v) { return v ? "Some(" + shortest_float(*v) + ")" : "None"; }
std::string opt_int(const std::optional<uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// One overload per integer width, so each field's type selects a matching overload.
std::string num(int64_t v) { return std::to_string(v); }
std::string num(uint64_t v) { return std::to_string(v); }
std::string num(uint32_t v) { return std::to_string(v); }

}  // namespace

// Wraps the text in double quotes. Malformed UTF-8 shows up as U+FFFD, which is printable, instead
// of stopping the output.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      // These six characters get short escapes; `continue` skips the printable check for them.
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_printable(cp)) {
      append_utf8(out, cp);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned digit = (cp >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    out += '}';
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// Writes exactly `digits` places after the decimal point; for example, 0.5 with 3 gives "0.500".
// Non-finite values become NaN or inf.
std::string fixed_point(double value, int digits) {
  if (!std::isfinite(value)) return non_finite_text(value);
  char buf[400];  // the largest double has 309 integer digits
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  if (ec != std::errc()) return non_finite_text(value);  // cannot happen with this buffer
  return std::string(buf, end);
}

std::string shortest_float(float value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // The shortest round-trip digits come from the scientific form ("-1.5e-05");
  // the fixed form is laid out from them, since a fixed to_chars would keep
  // every digit of a large integer value (999999986991104 for 1e15f).
  char buf[64];
  // Scientific to_chars with no precision gives the shortest digits that round-trip; for example,
  // 0.25f gives "2.5e-01".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return non_finite_text(value);
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars does not accept a leading '+', so it is stripped; "-01" parses as -1.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  const float magnitude = std::fabs(value);
  // Values below 1e-4 or at least 1e16 stay in scientific form, with the exponent from to_string
  // (1.5e-05f gives "1.5e-5"). Zero is excluded so it prints "0.0".
  if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
    out += mantissa;
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Worked cases: "2.5e-01" gives digits "25" and point 0, so "0.25"; "1e+02" gives digits "1" and
  // point 3, so "100.0"; "1.5e+00" gives point 1, so "1.5".
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Python dict style: True or False, plain integers, and strings quoted by append_quoted. Keys
// appear in the map's own iteration order.
std::string metadata_text(const Metadata& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    if (const auto* b = std::get_if<bool>(&value)) {
      out += *b ? "True" : "False";
    } else if (const auto* i = std::get_if<int64_t>(&value)) {
      out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      char buf[64];
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
      std::string text = ec == std::errc() ? std::string(buf, end) : non_finite_text(*d);
      // Gives whole doubles a ".0", so 2.0 shows as "2.0". Text with an exponent ("1e+300") or a
      // non-finite word ("inf", "nan", both of which contain 'n') is left as it is.
      if (text.find_first_of(".en") == std::string::npos) text += ".0";
      out += text;
    } else {
      append_quoted(out, std::get<std::string>(value));
    }
  }
  return out + "}";
}

namespace {

// The keyword-only members are shown only when set, so that an object built
// with the positional arguments alone prints as it always has.
std::string vector_summary(const std::vector<float>& v) { return "<" + num(v.size()) + " floats>"; }

// Quotes each word, for example ["a", "b"]; an empty vector gives [].
std::string quoted_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += ", ";
    append_quoted(out, words[i]);
  }
  return out + "]";
}

// Each value is shown in shortest_float form.
std::string float_list(const std::vector<float>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += shortest_float(values[i]);
  }
  return out + "]";
}

// ", metadata={...}" when there is metadata: records without any keep the
// representation they always had.
std::string metadata_field(const Metadata& metadata) {
  return metadata.empty() ? std::string() : ", metadata=" + metadata_text(metadata);
}

}  // namespace

// text and max_results are always shown. match is shown only when it is not "all", reinforce only
// when it is false, and include_superseded only when it is true. For example: Query(text="hi",
// max_results=5, match="any").
std::string repr(const QueryInput& q) {
  std::string out = "Query(text=" + debug_quoted(q.text) + ", max_results=" + num(q.max_results) + metadata_field(q.metadata);
  if (q.embedding) out += ", embedding=" + vector_summary(*q.embedding);
  if (q.match != "all") out += ", match=" + debug_quoted(q.match);
  if (q.session_id) out += ", session_id=" + debug_quoted(*q.session_id);
  if (q.since) out += ", since=" + num(*q.since);
  if (q.until) out += ", until=" + num(*q.until);
  if (q.exclude) out += ", exclude=" + quoted_list(*q.exclude);
  if (q.now) out += ", now=" + num(*q.now);
  if (q.weights) out += ", weights=" + float_list(*q.weights);
  if (q.kinds) out += ", kinds=" + quoted_list(*q.kinds);
  if (!q.reinforce) out += ", reinforce=False";
  if (q.topics) out += ", topics=" + quoted_list(*q.topics);
  if (q.entities) out += ", entities=" + quoted_list(*q.entities);
  if (q.sentiment) out += ", sentiment=" + shortest_float(*q.sentiment);
  if (q.include_superseded) out += ", include_superseded=True";
  return out + ")";
}

// role and session_id always appear; each optional member is appended only when set.
std::string repr(const NewEpisodeInput& e) {
  std::string out = "NewEpisode(role=" + debug_quoted(e.role) + ", session_id=" + debug_quoted(e.session_id) + metadata_field(e.metadata);
  if (e.embedding) out += ", embedding=" + vector_summary(*e.embedding);
  if (e.topics) out += ", topics=" + quoted_list(*e.topics);
  if (e.entities) out += ", entities=" + quoted_list(*e.entities);
  if (e.sentiment) out += ", sentiment=" + shortest_float(*e.sentiment);
  if (e.preceding_episode) out += ", preceding_episode=" + num(*e.preceding_episode);
  return out + ")";
}

// Shows only role and session_id.
std::string repr(const InteractionInput& i) {
  return "Interaction(role=" + debug_quoted(i.role) + ", session_id=" + debug_quoted(i.session_id) + ")";
}

// Unlike Query, every optional member is always shown, as None when unset, and only metadata
// follows the non-empty rule.
std::string repr(const KnowledgeFilterInput& f) {
  return "KnowledgeFilter(node_type=" + opt_text(f.node_type) + ", min_confidence=" + opt_float(f.min_confidence) +
         ", limit=" + opt_int(f.limit) + metadata_field(f.metadata) + ")";
}

// The role is shown as its to_str word, in quotes.
std::string repr(const Episode& e) {
  return "Episode(id=" + num(e.id.value) + ", role=" + debug_quoted(to_str(e.role)) + ", session_id=" +
         debug_quoted(e.session_id) + metadata_field(e.context.metadata) + ")";
}

// superseded_by appears only for replaced knowledge. Confidence is shown with three decimals, so
// 0.9 prints as 0.900.
std::string repr(const SemanticNode& n) {
  std::string superseded;
  if (n.superseded_by) superseded = ", superseded_by=" + num(n.superseded_by->value);
  return "SemanticNode(id=" + num(n.id.value) + ", node_type=" + debug_quoted(to_str(n.node_type)) +
         ", confidence=" + fixed_point(n.confidence, 3) + superseded + ")";
}

// The score has four decimals, so 0.5 prints as 0.5000.
std::string repr(const ScoredMemory& m) {
  return "ScoredMemory(score=" + fixed_point(m.score, 4) + ", node_type=" + debug_quoted(m.node.type_str()) +
         ", node_id=" + num(m.node.id) + ")";
}

std::string repr(const Category& c) {
  return "Category(id=" + num(c.id) + ", label=" + debug_quoted(c.label) + ", member_count=" + num(c.member_count) + ")";
}

std::string repr(const Preference& p) {
  return "Preference(id=" + num(p.id) + ", domain=" + debug_quoted(p.domain) + ", confidence=" +
         fixed_point(p.confidence, 3) + ")";
}

std::string repr(const Impression& i) {
  return "Impression(id=" + num(i.id) + ", domain=" + debug_quoted(i.domain) + ", valence=" + fixed_point(i.valence, 3) +
         ")";
}

// Printed as an arrow, for example Link(id=7, episode:3 -[kind]-> semantic:9), where kind is the
// to_str word of the link type.
std::string repr(const Link& l) {
  return "Link(id=" + num(l.id) + ", " + std::string(l.source.type_str()) + ":" + num(l.source.id) + " -[" +
         std::string(to_str(l.link_type)) + "]-> " + std::string(l.target.type_str()) + ":" + num(l.target.id) + ")";
}

std::string repr(const MemoryStatus& s) {
  return "MemoryStatus(episodes=" + num(s.episode_count) + ", semantic_nodes=" + num(s.semantic_node_count) +
         ", preferences=" + num(s.preference_count) + ", impressions=" + num(s.impression_count) +
         ", links=" + num(s.link_count) + ", embeddings=" + num(s.embedding_count) +
         ", categories=" + num(s.category_count) + ")";
}

std::string repr(const PurgeReport& r) {
  return "PurgeReport(episodes_deleted=" + num(r.episodes_deleted) + ", nodes_deleted=" + num(r.nodes_deleted) +
         ", links_deleted=" + num(r.links_deleted) + ", embeddings_deleted=" + num(r.embeddings_deleted) + ")";
}

// contradictions_resolved is added only when it is nonzero.
std::string repr(const ConsolidationReport& r) {
  return "ConsolidationReport(episodes_processed=" + num(r.episodes_processed) +
         ", nodes_created=" + num(r.nodes_created) + ", links_created=" + num(r.links_created) +
         ", categories_assigned=" + num(r.categories_assigned) +
         (r.contradictions_resolved != 0 ? ", contradictions_resolved=" + num(r.contradictions_resolved) : "") + ")";
}

std::string repr(const PerfumingReport& r) {
  return "PerfumingReport(impressions_stored=" + num(r.impressions_stored) +
         ", preferences_crystallized=" + num(r.preferences_crystallized) +
         ", preferences_reinforced=" + num(r.preferences_reinforced) + ")";
}

// Only the link and merge counts are printed; the preference, impression and category counts can
// be read only as attributes.
std::string repr(const TransformationReport& r) {
  return "TransformationReport(duplicates_merged=" + num(r.duplicates_merged) +
         ", links_decayed=" + num(r.links_decayed) + ", links_pruned=" + num(r.links_pruned) + ")";
}

// The retention counts show only when a policy expired something, so that a
// store without a policy reprs its reports as before.
std::string repr(const ForgettingReport& r) {
  std::string text = "ForgettingReport(nodes_decayed=" + num(r.nodes_decayed) +
                     ", nodes_archived=" + num(r.nodes_archived);
  if (r.episodes_expired != 0) text += ", episodes_expired=" + num(r.episodes_expired);
  if (r.nodes_expired != 0) text += ", nodes_expired=" + num(r.nodes_expired);
  if (r.tombstones_expired != 0) text += ", tombstones_expired=" + num(r.tombstones_expired);
  return text + ")";
}

// Nested reports appear as quoted strings of their own reprs, so their inner quotes are escaped.
// Perfuming shows as "..." when present and None when absent.
std::string repr(const DreamReport& r) {
  return "DreamReport(consolidation=" + debug_quoted(repr(r.consolidation)) +
         ", perfuming=" + (r.perfuming ? "..." : "None") + ", transformation=" + debug_quoted(repr(r.transformation)) +
         ", forgetting=" + debug_quoted(repr(r.forgetting)) + ")";
}

}  // namespace kovra::py
