// Episode ingestion and listing.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "db.h"
#include "hooks.h"
#include "provider.h"

namespace kovra {

// The checks `Episodes::store` makes before writing anything: InvalidInput
// for blank content or session, content over 100KB, or a given embedding
// with a NaN or an infinity.
Status validate_new_episode(const NewEpisode& episode);

class Episodes {
 public:
  Episodes(Connection& conn, EmbeddingProvider* embedder, MemoryHooks* hooks)
      : conn_(conn), embedder_(embedder), hooks_(hooks) {}

  // Validates, then writes the row, its embedding, its starting strengths and
  // the temporal link from the preceding episode in one transaction.
  Result<EpisodeId> store(const NewEpisode& episode);
  // Stores every episode, in order, in one transaction, or none of them. All
  // are validated first, given vectors against the store's dimension and each
  // other: the first invalid one fails the call with its position in the
  // message ("episodes[2]: ..."). The embedder, if any, is called once,
  // before the transaction, for the episodes without a vector; if it fails,
  // or returns another number of vectors, they are stored without one, as
  // `store` does. Each is then written as `store` writes one. Returns the new
  // ids in order.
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
  MemoryHooks* hooks_;
};

}  // namespace kovra
