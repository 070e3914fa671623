// The two JSON forms stored inside rows: an episode context and a list of
// source episode ids. Writing is exact and compact; reading is strict and
// never fails (anything unreadable gives the default).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "types.h"

namespace kovra {

// {"topics":[...],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[...],"preceding_episode":null}
// followed by ,"metadata":{...} when the context carries metadata.
Result<std::string> to_json(const EpisodeContext& context);
// [3,7]
Result<std::string> to_json(const std::vector<EpisodeId>& ids);

// {"key":value,...}: metadata alone, as a knowledge node's scope keeps it.
std::string to_json(const Metadata& metadata);
// The readable pairs of a JSON object (as an episode context's metadata is
// read), or nullopt when the text is not a JSON object.
std::optional<Metadata> metadata_from_json(std::string_view text);
// Whether metadata (an episode's, or a knowledge node's scope) keeps within
// its bounds: every key at most kMaxMetadataKeyBytes, the JSON form at most
// kMaxMetadataBytes. InvalidInput naming `what` and the bound otherwise.
Status check_metadata_bounds(const Metadata& metadata, std::string_view what = "episode metadata");

EpisodeContext context_from_json_or_default(std::string_view text);
// The context the text holds, or nullopt when it is not a readable context
// (what context_from_json_or_default reads as the default).
std::optional<EpisodeContext> context_from_json(std::string_view text);
// The id list the text holds, or nullopt when it is not a JSON array of
// 64-bit integers.
std::optional<std::vector<EpisodeId>> episode_ids_from_json(std::string_view text);
std::vector<EpisodeId> episode_ids_from_json_or_default(std::string_view text);

// Whether the JSON text nests arrays and objects more than `limit` deep (at
// any depth of brackets outside strings; the text need not be valid JSON).
// Checked before a parse, so that no reader copies or walks a value deeper
// than the stack can hold.
bool json_nested_deeper_than(std::string_view text, size_t limit);

// Shortest decimal text that reads back as the same 32-bit float, always with
// a fractional part or an exponent ("0.0", "0.9", "1e+20").
std::string float_text(float value);

}  // namespace kovra
