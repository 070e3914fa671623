// An observer of completed operations. Called only on success, after the
// operation's transaction committed; it cannot fail the operation.
#pragma once

#include "types.h"

namespace kovra {

class MemoryHooks {
 public:
  virtual ~MemoryHooks() = default;
  virtual void on_episode_stored(EpisodeId id) = 0;
  virtual void on_consolidated(const ConsolidationReport& report) = 0;
  virtual void on_forgotten(const ForgettingReport& report) = 0;
};

}  // namespace kovra
