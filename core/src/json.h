// The two JSON forms stored inside rows: an episode context and a list of
// source episode ids. Writing is exact and compact; reading is strict and
// never fails (anything unreadable gives the default).
#pragma once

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

EpisodeContext context_from_json_or_default(std::string_view text);
std::vector<EpisodeId> episode_ids_from_json_or_default(std::string_view text);

// Shortest decimal text that reads back as the same 32-bit float, always with
// a fractional part or an exponent ("0.0", "0.9", "1e+20").
std::string float_text(float value);

}  // namespace kovra
