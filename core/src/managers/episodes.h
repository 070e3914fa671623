// Episode ingestion and listing.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "db.h"
#include "provider.h"

namespace kovra {

// The checks of an episode's text `Episodes::store` makes before anything
// else: InvalidInput for blank content or session, content over 100KB, or
// metadata past its bounds (check_metadata_bounds).
// Its vector is checked next, once, against the store's embedding space
// (`check_embedding`).
Status validate_new_episode(const NewEpisode& episode);

// The checks of an episode's values that hold whatever the store, made by
// validate_new_episode after those of its text, and by the binding when an
// episode is built: InvalidInput for a vector that is empty or holds NaN or
// an infinity (`check_vector_values`), or a sentiment that is not finite.
Status validate_episode_values(const std::optional<Embedding>& embedding, float sentiment);

class Episodes {
 public:
  Episodes(Connection& conn, EmbeddingProvider* embedder) : conn_(conn), embedder_(embedder) {}

  // Validates the episode and its vector; without a vector, asks the
  // embedder, if any, for one (before the transaction) and checks it. Any
  // failure, the embedder's included, fails the call before anything is
  // written. Then writes the row, its embedding, its starting strengths and
  // the temporal link from the preceding episode in one transaction.
  Result<EpisodeId> store(const NewEpisode& episode);
  // Stores every episode, in order, in one transaction, or none of them. All
  // are validated first, given vectors against the store's dimension and each
  // other: the first invalid one fails the call with its position in the
  // message ("episodes[2]: ..."). The embedder, if any, is called once,
  // before the transaction, for the episodes without a vector; its failure,
  // or a vector of its that cannot join the others, fails the call as in
  // `store`. Each is then written as `store` writes one. Returns the new ids
  // in order.
  Result<std::vector<EpisodeId>> store_all(std::span<const NewEpisode> episodes);
  // The episode with this id; NotFound "episode {id}" when there is none.
  Result<Episode> get(EpisodeId id);
  // The episodes of a session, oldest first.
  Result<std::vector<Episode>> by_session(std::string_view session_id);
  // Up to `limit` episodes not yet linked to any semantic node, oldest first.
  Result<std::vector<Episode>> unconsolidated(uint32_t limit);

 private:
  Connection& conn_;
  EmbeddingProvider* embedder_;
};

}  // namespace kovra
