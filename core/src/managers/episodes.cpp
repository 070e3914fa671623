#include "managers/episodes.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "json.h"
#include "store/embedding_space.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/links.h"
#include "store/strengths.h"
#include "text.h"
#include "tuning.h"

namespace kovra {

Status validate_new_episode(const NewEpisode& episode) {
  if (is_blank(episode.content)) return KovraError::invalid_input("episode content must not be empty");
  if (is_blank(episode.session_id)) return KovraError::invalid_input("session_id must not be empty");
  if (episode.content.size() > kMaxContentBytes) {
    return KovraError::invalid_input("episode content exceeds 100KB limit (" + std::to_string(episode.content.size()) +
                                     " bytes)");
  }
  KOVRA_TRY(check_metadata_bounds(episode.context.metadata));
  return validate_episode_values(episode.embedding, episode.context.sentiment);
}

Status validate_episode_values(const std::optional<Embedding>& embedding, float sentiment) {
  if (embedding) KOVRA_TRY(check_vector_values(*embedding));
  if (!std::isfinite(sentiment)) return KovraError::invalid_input("sentiment must be a finite number");
  return {};
}

namespace {

// Episodes of a batch inserted by one statement (five parameters each, well
// inside SQLite's limit on parameters): the full-text indexes write out what
// they hold once per statement.
constexpr size_t kEpisodesPerStatement = 200;

// The same error with the episode's position in front of its text.
KovraError at_position(const KovraError& error, size_t position) {
  return error.prefixed("episodes[" + std::to_string(position) + "]: ");
}

// The rows of one episode after its own: embedding, strengths, temporal link.
Status write_episode_rows(Connection& conn, const NewEpisode& episode, EpisodeId id,
                          const std::optional<Embedding>& vector, std::string_view model) {
  if (vector) KOVRA_TRY(store_embedding(conn, to_str(NodeKind::Episode), id.value, *vector, model));
  KOVRA_TRY(init_strength(conn, NodeRef::episode(id)));
  if (episode.context.preceding_episode) {
    KOVRA_TRY(create_link(conn, NodeRef::episode(*episode.context.preceding_episode), NodeRef::episode(id),
                          kTemporalLinkWeight, LinkType::Temporal));
  }
  return {};
}

}  // namespace

Result<EpisodeId> Episodes::store(const NewEpisode& episode) {
  KOVRA_TRY(validate_new_episode(episode));
  std::optional<Embedding> vector = episode.embedding;
  std::string model = episode.embedding_model;
  if (!vector && embedder_ != nullptr) {
    // Before the transaction: the embedder may be slow, and may use the store.
    KOVRA_ASSIGN(std::vector<Embedding> produced, embed_each(*embedder_, {episode.content}));
    vector = std::move(produced.front());
    model = embedder_->model_name();
  }
  if (vector) {
    KOVRA_ASSIGN(const std::optional<size_t> dimension, stored_embedding_dimension(conn_));
    KOVRA_TRY(check_embedding(*vector, dimension));
  }
  return transact(conn_, [&](Connection& conn) -> Result<EpisodeId> {
    KOVRA_ASSIGN(EpisodeId new_id, store_episode(conn, episode));
    KOVRA_TRY(write_episode_rows(conn, episode, new_id, vector, model));
    return new_id;
  });
}

Result<std::vector<EpisodeId>> Episodes::store_all(std::span<const NewEpisode> episodes) {
  // Each vector's values are checked once, a given one before the embedder
  // is asked, an embedded one when it comes; the dimensions then in order.
  for (size_t k = 0; k < episodes.size(); ++k) {
    if (auto valid = validate_new_episode(episodes[k]); !valid) return at_position(valid.error(), k);
    if (const auto& vector = episodes[k].embedding) {
      if (auto fits = check_vector_values(*vector); !fits) return at_position(fits.error(), k);
    }
  }
  // One call of the embedder for every episode that brings no vector.
  std::vector<std::optional<Embedding>> vectors(episodes.size());
  std::vector<std::string> models(episodes.size());
  std::vector<std::string> texts;
  std::vector<size_t> positions;
  for (size_t k = 0; k < episodes.size(); ++k) {
    if (episodes[k].embedding) {
      vectors[k] = episodes[k].embedding;
      models[k] = episodes[k].embedding_model;
    } else if (embedder_ != nullptr) {
      texts.push_back(episodes[k].content);
      positions.push_back(k);
    }
  }
  if (!texts.empty()) {
    KOVRA_ASSIGN(std::vector<Embedding> produced, embed_each(*embedder_, texts));
    for (size_t t = 0; t < texts.size(); ++t) {
      if (auto fits = check_vector_values(produced[t]); !fits) return at_position(fits.error(), positions[t]);
      vectors[positions[t]] = std::move(produced[t]);
      models[positions[t]] = embedder_->model_name();
    }
  }
  // A batch joins one embedding space: that of the store, else of its first vector.
  KOVRA_ASSIGN(std::optional<size_t> dimension, stored_embedding_dimension(conn_));
  for (size_t k = 0; k < episodes.size(); ++k) {
    if (!vectors[k]) continue;
    if (auto fits = check_dimension(*vectors[k], dimension); !fits) return at_position(fits.error(), k);
    dimension = vectors[k]->size();
  }
  KOVRA_ASSIGN(std::vector<EpisodeId> ids, transact(conn_, [&](Connection& conn) -> Result<std::vector<EpisodeId>> {
    std::vector<EpisodeId> stored;
    stored.reserve(episodes.size());
    for (size_t first = 0; first < episodes.size(); first += kEpisodesPerStatement) {
      const auto part = episodes.subspan(first, std::min(kEpisodesPerStatement, episodes.size() - first));
      auto inserted = store_episodes(conn, part);
      if (!inserted) {
        // The statement changed nothing: one episode at a time, to name the one that fails.
        if (!conn.in_transaction()) return std::move(inserted).error();
        inserted = std::vector<EpisodeId>{};
        for (size_t k = 0; k < part.size(); ++k) {
          auto id = store_episode(conn, part[k]);
          if (!id) return at_position(id.error(), first + k);
          inserted->push_back(*id);
        }
      }
      for (size_t k = 0; k < part.size(); ++k) {
        if (auto rows = write_episode_rows(conn, part[k], (*inserted)[k], vectors[first + k], models[first + k]);
            !rows) {
          return at_position(rows.error(), first + k);
        }
        stored.push_back((*inserted)[k]);
      }
    }
    return stored;
  }));
  return ids;
}

Result<Episode> Episodes::get(EpisodeId id) { return get_episode(conn_, id); }

Result<std::vector<Episode>> Episodes::by_session(std::string_view session_id) {
  return get_episodes_by_session(conn_, session_id);
}

Result<std::vector<Episode>> Episodes::unconsolidated(uint32_t limit) {
  return get_unconsolidated_episodes(conn_, limit);
}

}  // namespace kovra
