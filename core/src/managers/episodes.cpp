#include "managers/episodes.h"

#include <cmath>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "store/links.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/strengths.h"
#include "text.h"

namespace kovra {
namespace {

constexpr size_t kMaxContentBytes = 102400;
constexpr float kTemporalLinkWeight = 0.5f;

// True when the text is empty once Unicode whitespace (White_Space property)
// is trimmed from both ends, i.e. it holds nothing but whitespace. Bytes that
// are not valid UTF-8 count as content.
bool is_blank(std::string_view text) {
  // ICU walks int32 offsets: scan in windows that end on a character boundary.
  constexpr size_t kWindow = size_t{1} << 30;
  while (!text.empty()) {
    std::string_view window = utf8_prefix_bytes(text, kWindow);
    if (window.empty()) window = text.substr(0, kWindow);
    const auto* s = reinterpret_cast<const uint8_t*>(window.data());
    const auto length = static_cast<int32_t>(window.size());
    int32_t i = 0;
    while (i < length) {
      UChar32 c;
      U8_NEXT(s, i, length, c);
      if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    text.remove_prefix(window.size());
  }
  return true;
}

}  // namespace

Status validate_new_episode(const NewEpisode& episode) {
  if (is_blank(episode.content)) return KovraError::invalid_input("episode content must not be empty");
  if (is_blank(episode.session_id)) return KovraError::invalid_input("session_id must not be empty");
  if (episode.content.size() > kMaxContentBytes) {
    return KovraError::invalid_input("episode content exceeds 100KB limit (" + std::to_string(episode.content.size()) +
                                     " bytes)");
  }
  if (episode.embedding) {
    for (float value : *episode.embedding) {
      if (!std::isfinite(value)) return KovraError::invalid_input("embedding contains NaN or infinity values");
    }
  }
  return {};
}

Result<EpisodeId> Episodes::store(const NewEpisode& episode) {
  KOVRA_TRY(validate_new_episode(episode));
  KOVRA_ASSIGN(EpisodeId id, transact(conn_, [&](Connection& conn) -> Result<EpisodeId> {
    KOVRA_ASSIGN(EpisodeId new_id, store_episode(conn, episode));
    const std::string_view kind = to_str(NodeKind::Episode);
    if (episode.embedding) {
      KOVRA_TRY(store_embedding(conn, kind, new_id.value, *episode.embedding, episode.embedding_model));
    } else if (embedder_ != nullptr) {
      // An embedder failure is not an ingestion failure: the episode is
      // stored without a vector.
      auto produced = embedder_->embed(episode.content);
      if (produced) KOVRA_TRY(store_embedding(conn, kind, new_id.value, *produced, embedder_->model_name()));
    }
    KOVRA_TRY(init_strength(conn, NodeRef::episode(new_id)));
    if (episode.context.preceding_episode) {
      KOVRA_TRY(create_link(conn, NodeRef::episode(*episode.context.preceding_episode), NodeRef::episode(new_id),
                            kTemporalLinkWeight, LinkType::Temporal));
    }
    return new_id;
  }));
  if (hooks_ != nullptr) hooks_->on_episode_stored(id);
  return id;
}

Result<Episode> Episodes::get(EpisodeId id) { return get_episode(conn_, id); }

Result<std::vector<Episode>> Episodes::by_session(std::string_view session_id) {
  return get_episodes_by_session(conn_, session_id);
}

Result<std::vector<Episode>> Episodes::unconsolidated(uint32_t limit) {
  return get_unconsolidated_episodes(conn_, limit);
}

}  // namespace kovra
