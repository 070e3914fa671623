// Looking at the memory and clearing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "text.h"  // truncate_label, the display texts
#include "store/portable.h"

namespace kovra {

class Admin {
 public:
  explicit Admin(Connection& conn) : conn_(conn) {}

  Result<MemoryStatus> status();
  Result<PurgeReport> purge(const PurgeFilter& filter);
  // Deletes one episode, semantic node or preference with everything that
  // hangs off it (the one deletion cascade of store/deletion.h) and writes its
  // tombstone (reason "delete"), in one transaction. NotFound "episode {id}"
  // / "semantic node {id}" / "preference {id}" when there is none; nothing is
  // written then. A deleted preference counts as the node deleted.
  Result<PurgeReport> delete_episode(EpisodeId id);
  Result<PurgeReport> delete_node(NodeId id);
  Result<PurgeReport> delete_preference(PreferenceId id);
  // Deletes, in one transaction and through the same cascade, every episode
  // whose metadata holds every pair of `scope` and every semantic node,
  // superseded or not, whose scope does (store/knowledge_scopes.h), with
  // tombstones (reason "purge"). Preferences hold no scope and stay.
  // InvalidInput "scope must not be empty" for an empty scope (it would
  // name the whole memory); nothing is written then.
  Result<PurgeReport> forget_scope(const Metadata& scope);
  // The stored retention policy (the empty one when none is set).
  Result<RetentionPolicy> retention();
  // Stores the retention policy, in one transaction; the empty policy removes
  // it. InvalidInput when a limit is negative.
  Status set_retention(const RetentionPolicy& policy);
  // A short display text of the node (at most 30 characters, then "..."), or none.
  Result<std::optional<std::string>> node_content(const NodeRef& node);
  Result<std::optional<Category>> node_category(NodeId node);
  Result<std::vector<Category>> subcategories(CategoryId parent);
  Result<std::vector<Category>> categories(std::optional<float> min_stability);
  Result<std::vector<Preference>> preferences(const std::optional<std::string>& domain);
  // NotFound "preference {id}" when there is none.
  Result<Preference> preference(PreferenceId id);
  // Writes the portable form of the whole memory to `sink` from one read
  // snapshot; vectors only with `embeddings`.
  Result<PortableCounts> export_to(bool embeddings, const LineSink& sink);
  // Rebuilds the memory from a portable form, ids included, in one
  // transaction; InvalidInput "import needs an empty store" unless every
  // memory table is empty. On any failure nothing is stored.
  Result<PortableCounts> import_from(const LineSource& source, const ImportOptions& options = {});

 private:
  Connection& conn_;
};

}  // namespace kovra
