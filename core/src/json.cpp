/*
 * Writes episode contexts, metadata and id lists as JSON text by hand and reads them back with
 * nlohmann::json. Writing escapes strings itself and gives reals a form that reads back as reals.
 * Reading first scans the raw text for nesting depth, then parses without exceptions, and turns
 * any shape it does not expect into nullopt or an empty default rather than an error.
 * check_metadata_bounds measures metadata with the same entry writer that output uses, so its
 * count matches what to_json writes.
 */
#include "json.h"

#include "tuning.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <iterator>

#include <nlohmann/json.hpp>

namespace kovra {

// ----------------------------------------------------------------- writing

namespace {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_string(out, items[i]);
  }
  out += ']';
}

// A real as the shortest text that reads back as the same double, always
// with a fractional part or an exponent so that it reads back as a real.
std::string double_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // Example: 3.0 comes out of to_chars as "3" and becomes "3.0"; 1e+20 already has an exponent and
  // stays. Callers pass only finite values.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// "key":value of one metadata entry.
void append_metadata_entry(std::string& out, const std::string& key, const MetadataValue& value) {
  append_string(out, key);
  out += ':';
  if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    out += std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    // JSON has no NaN or infinity; the null written instead is skipped by metadata_from, so that
    // key is gone after a round trip.
    out += std::isfinite(*d) ? double_text(*d) : "null";
  } else {
    append_string(out, std::get<std::string>(value));
  }
}

// {"key":value,...} in key order; a non-finite real is written as null
// (which reads back as no value for that key).
void append_metadata(std::string& out, const Metadata& metadata) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out += ',';
    first = false;
    append_metadata_entry(out, key, value);
  }
  out += '}';
}

}  // namespace

Status check_metadata_bounds(const Metadata& metadata, std::string_view what) {
  // Measures the text append_metadata would write without building it: each entry is written into
  // one reused buffer and its length added.
  size_t bytes = 2;  // the braces
  std::string entry;
  for (const auto& [key, value] : metadata) {
    // The limit applies to the raw key; the total below counts the escaped bytes.
    if (key.size() > kMaxMetadataKeyBytes) {
      return KovraError::invalid_input(std::string(what) + " key exceeds " + std::to_string(kMaxMetadataKeyBytes) +
                                       "-byte limit (" + std::to_string(key.size()) + " bytes)");
    }
    entry.clear();
    append_metadata_entry(entry, key, value);
    // bytes exceeds 2 from the second entry on, since every entry holds at least its quotes and
    // colon. Example: entries of 7 and 9 bytes give 2 + 7 + (9 + 1) = 19.
    bytes += entry.size() + (bytes > 2 ? 1 : 0);  // and a comma after the first
  }
  if (bytes > kMaxMetadataBytes) {
    // The limit is shown in KB by integer division; the actual size in bytes.
    return KovraError::invalid_input(std::string(what) + " exceeds " + std::to_string(kMaxMetadataBytes / 1024) +
                                     "KB limit (" + std::to_string(bytes) + " bytes)");
  }
  return {};
}

// A lexical scan, not a parse: it counts brackets outside strings so that deeply nested text is
// refused before it is parsed. It validates nothing else, and a closer at depth 0 is ignored.
bool json_nested_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return true;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string float_text(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // Unlike double_text, a non-finite value is kept as to_chars writes it; to_json below calls it
  // only for a finite sentiment.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Result<std::string> to_json(const EpisodeContext& context) {
  std::string out = "{\"topics\":";
  append_string_array(out, context.topics);
  out += ",\"sentiment\":";
  out += std::isfinite(context.sentiment) ? float_text(context.sentiment) : "null";
  out += ",\"conversation_turn\":";
  out += std::to_string(context.conversation_turn);
  out += ",\"mentioned_entities\":";
  append_string_array(out, context.mentioned_entities);
  out += ",\"preceding_episode\":";
  out += context.preceding_episode ? std::to_string(context.preceding_episode->value) : "null";
  // Leaving the key out for empty metadata keeps the text of a default context fixed, which
  // context_from_json_or_default compares against.
  if (!context.metadata.empty()) {
    // A sixth key, after the five: readers that know only those ignore it.
    out += ",\"metadata\":";
    append_metadata(out, context.metadata);
  }
  out += '}';
  return out;
}

std::string to_json(const Metadata& metadata) {
  std::string out;
  append_metadata(out, metadata);
  return out;
}

Result<std::string> to_json(const std::vector<EpisodeId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i].value);
  }
  out += ']';
  return out;
}

// ----------------------------------------------------------------- reading

namespace {

using json = nlohmann::json;

// A key's index here is its bit in parse_noting_duplicate_keys, so the list must stay shorter than
// the bits of unsigned.
constexpr std::string_view kContextKeys[] = {"topics", "sentiment", "conversation_turn", "mentioned_entities",
                                             "preceding_episode"};

// The document, parsed in one pass that also notes whether a known key of
// the top-level object occurs twice (the parsed object would keep only one
// of them). Anything that is not JSON is discarded.
json parse_noting_duplicate_keys(std::string_view text, bool& duplicate) {
  unsigned seen = 0;  // one bit per known key
  // Only keys of the top-level object (depth 1) that are in kContextKeys are checked, so a
  // repeated "metadata" key or a repeat inside a nested object is not flagged. Returning true
  // keeps every element.
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key || depth != 1 || !parsed.is_string()) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    for (size_t k = 0; k < std::size(kContextKeys); ++k) {
      if (key != kContextKeys[k]) continue;
      if (seen & (1u << k)) duplicate = true;
      seen |= 1u << k;
    }
    return true;
  };
  // With exceptions off, invalid text yields a discarded value, which the callers' type checks
  // reject.
  return json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
}

// All or nothing: one item that is not a string rejects the whole list.
std::optional<std::vector<std::string>> string_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

// The readable pairs of a metadata object: scalar values only (null, lists
// and objects are left out, as is an integer beyond 64 bits); anything but
// an object gives no metadata. It never makes the context unreadable.
Metadata metadata_from(const json& value) {
  Metadata metadata;
  if (!value.is_object()) return metadata;
  for (const auto& [key, item] : value.items()) {
    if (item.is_boolean()) {
      metadata.emplace(key, item.get<bool>());
    } else if (item.is_number_unsigned()) {
      // Example: 2^63 is dropped rather than wrapped to a negative value.
      if (item.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        metadata.emplace(key, static_cast<int64_t>(item.get<uint64_t>()));
      }
    } else if (item.is_number_integer()) {
      metadata.emplace(key, item.get<int64_t>());
    } else if (item.is_number_float()) {
      metadata.emplace(key, item.get<double>());
    } else if (item.is_string()) {
      metadata.emplace(key, item.get<std::string>());
    }
  }
  return metadata;
}

// Every known key is optional and keeps the EpisodeContext default when absent, but a present key
// of the wrong type makes the whole context unreadable; metadata alone is read leniently.
std::optional<EpisodeContext> parse_context(std::string_view text) {
  if (json_nested_deeper_than(text, kMaxJsonDepth)) return std::nullopt;
  bool duplicate = false;
  const json doc = parse_noting_duplicate_keys(text, duplicate);
  if (duplicate || !doc.is_object()) return std::nullopt;

  EpisodeContext context;
  if (auto it = doc.find("topics"); it != doc.end()) {
    auto items = string_list(*it);
    if (!items) return std::nullopt;
    context.topics = std::move(*items);
  }
  if (auto it = doc.find("sentiment"); it != doc.end()) {
    if (!it->is_number()) return std::nullopt;
    // Any number is accepted, an integer included, and narrowed to float, losing precision beyond
    // a float's.
    context.sentiment = static_cast<float>(it->get<double>());
  }
  if (auto it = doc.find("conversation_turn"); it != doc.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    // Example: -1 and 4294967296 are both refused, the first below zero, the second beyond
    // uint32_t.
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      context.conversation_turn = static_cast<uint32_t>(v);
    } else {
      const auto v = it->get<int64_t>();
      if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      context.conversation_turn = static_cast<uint32_t>(v);
    }
  }
  if (auto it = doc.find("mentioned_entities"); it != doc.end()) {
    auto items = string_list(*it);
    if (!items) return std::nullopt;
    context.mentioned_entities = std::move(*items);
  }
  // An explicit null means no preceding episode, as to_json writes it.
  if (auto it = doc.find("preceding_episode"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // Checked first so that a value above INT64_MAX is refused instead of being read as a wrong
    // id.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    context.preceding_episode = EpisodeId(it->get<int64_t>());
  }
  if (auto it = doc.find("metadata"); it != doc.end()) context.metadata = metadata_from(*it);
  return context;
}

}  // namespace

std::optional<Metadata> metadata_from_json(std::string_view text) {
  if (json_nested_deeper_than(text, kMaxJsonDepth)) return std::nullopt;
  // Unlike parse_context, a repeated key is not noticed here; the parsed object keeps only one of
  // them.
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return metadata_from(doc);
}

EpisodeContext context_from_json_or_default(std::string_view text) {
  // Most turns are stored without a context, and a query reads up to 30 of
  // them: their text is recognised without a parse.
  static const std::string kDefaultText = to_json(EpisodeContext{}).value();
  // An exact byte comparison; the default text is built once, on the first call. A default context
  // written with other spacing misses this path and is parsed to the same result.
  if (text == kDefaultText) return EpisodeContext{};
  // Any unreadable text falls back to the default context.
  return parse_context(text).value_or(EpisodeContext{});
}

std::optional<EpisodeContext> context_from_json(std::string_view text) { return parse_context(text); }

std::vector<EpisodeId> episode_ids_from_json_or_default(std::string_view text) {
  // Any nullopt from the strict reader, whether too deep, not an array or a bad item, becomes an
  // empty list.
  return episode_ids_from_json(text).value_or(std::vector<EpisodeId>{});
}

std::optional<std::vector<EpisodeId>> episode_ids_from_json(std::string_view text) {
  if (json_nested_deeper_than(text, kMaxJsonDepth)) return std::nullopt;
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Here {} is an empty optional, so text that is not an array is reported unreadable, not as an
  // empty list.
  if (!doc.is_array()) return {};
  std::vector<EpisodeId> ids;
  ids.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_number_integer()) return {};
    // Refused rather than read as a wrong id, as in parse_context.
    if (item.is_number_unsigned() && item.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return {};
    }
    ids.emplace_back(item.get<int64_t>());
  }
  return ids;
}

}  // namespace kovra
