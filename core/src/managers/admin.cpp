/*
 * Admin runs the reading and clearing operations on one borrowed Connection. Each deletion and
 * write runs inside transact. The single-record deletions look the record up first, so a missing
 * id yields NotFound with nothing written. Purge dispatches on the filter's alternative through
 * PurgeWork. Row counts from the deletion cascade are narrowed into a PurgeReport by report_of.
 * Lookups, listings and export pass straight to the store functions.
 */
#include "managers/admin.h"

#include "store/links.h"
#include "store/categories.h"
#include "store/deletion.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/implicit.h"
#include "store/knowledge_scopes.h"
#include "store/retention.h"
#include "store/semantic.h"
#include "text.h"

namespace kovra {

// Seven separate count queries fill the status; the first failing one returns its error.
Result<MemoryStatus> Admin::status() {
  MemoryStatus status;
  KOVRA_ASSIGN(status.episode_count, count_episodes(conn_));
  KOVRA_ASSIGN(status.semantic_node_count, count_nodes(conn_));
  KOVRA_ASSIGN(status.preference_count, count_preferences(conn_));
  KOVRA_ASSIGN(status.impression_count, count_impressions(conn_));
  KOVRA_ASSIGN(status.link_count, count_links(conn_));
  KOVRA_ASSIGN(status.embedding_count, count_embeddings(conn_));
  KOVRA_ASSIGN(status.category_count, count_categories(conn_));
  return status;
}

namespace {

// The report's counts: rows really deleted, narrowed to 32 bits. A preference
// deleted by id is a node of the memory as a semantic node is (the purges,
// which count no preferences, leave `deleted.preferences` at 0).
PurgeReport report_of(const DeletedRows& deleted) {
  // Keeps the low 32 bits through an unsigned cast, so a count of 2^32 + 5 reports 5.
  const auto low32 = [](int64_t n) { return static_cast<uint32_t>(static_cast<uint64_t>(n)); };
  PurgeReport report;
  report.episodes_deleted = low32(deleted.episodes);
  report.nodes_deleted = low32(deleted.nodes + deleted.preferences);
  report.links_deleted = low32(deleted.links);
  report.embeddings_deleted = low32(deleted.embeddings);
  return report;
}

// Visitor for PurgeFilter, with one call operator per alternative. Each operator acts on the
// transaction's connection that the visitor holds.
struct PurgeWork {
  Connection& conn;

  Result<DeletedRows> operator()(const PurgeSession& session) const {
    // The ids are collected first, then passed to the cascade in one call with the purge reason.
    KOVRA_ASSIGN(const std::vector<EpisodeId> ids, episode_ids_in_session(conn, session.session_id));
    return delete_episodes(conn, ids, kPurgeTombstoneReason);
  }
  Result<DeletedRows> operator()(const PurgeOlderThan& older) const {
    KOVRA_ASSIGN(const std::vector<EpisodeId> ids, episode_ids_before(conn, older.timestamp));
    return delete_episodes(conn, ids, kPurgeTombstoneReason);
  }
  Result<DeletedRows> operator()(const PurgeAll&) const { return delete_everything(conn); }
};

}  // namespace

Result<PurgeReport> Admin::purge(const PurgeFilter& filter) {
  return transact(conn_, [&](Connection& conn) -> Result<PurgeReport> {
    // std::visit picks the overload for the filter's active alternative. Its error is returned
    // from the transaction body before any report is built.
    KOVRA_ASSIGN(const DeletedRows deleted, std::visit(PurgeWork{conn}, filter));
    return report_of(deleted);
  });
}

Result<PurgeReport> Admin::delete_episode(EpisodeId id) {
  return transact(conn_, [&](Connection& conn) -> Result<PurgeReport> {
    // The lookup runs first, so a missing id returns NotFound before any deletion. The one-element
    // array serves as the id list.
    KOVRA_TRY(get_episode(conn, id));
    const EpisodeId ids[] = {id};
    KOVRA_ASSIGN(const DeletedRows deleted, delete_episodes(conn, ids, kDeleteTombstoneReason));
    return report_of(deleted);
  });
}

Result<PurgeReport> Admin::delete_node(NodeId id) {
  return transact(conn_, [&](Connection& conn) -> Result<PurgeReport> {
    KOVRA_TRY(get_semantic_node(conn, id));
    // Qualified with kovra:: because the member delete_node would otherwise hide the free function
    // of the same name.
    KOVRA_ASSIGN(const DeletedRows deleted, kovra::delete_node(conn, id, kDeleteTombstoneReason));
    return report_of(deleted);
  });
}

Result<PurgeReport> Admin::delete_preference(PreferenceId id) {
  return transact(conn_, [&](Connection& conn) -> Result<PurgeReport> {
    KOVRA_TRY(get_preference(conn, id));
    const PreferenceId ids[] = {id};
    KOVRA_ASSIGN(const DeletedRows deleted, delete_preferences(conn, ids, kDeleteTombstoneReason));
    return report_of(deleted);
  });
}

Result<PurgeReport> Admin::forget_scope(const Metadata& scope) {
  // Checked before the transaction opens, so an empty scope writes nothing.
  if (scope.empty()) return KovraError::invalid_input("scope must not be empty");
  return transact(conn_, [&](Connection& conn) -> Result<PurgeReport> {
    // Nodes are found and deleted before episodes are looked up. The two DeletedRows are summed
    // with += so that one report covers both.
    KOVRA_ASSIGN(const std::vector<NodeId> nodes, nodes_in_scope(conn, scope));
    KOVRA_ASSIGN(DeletedRows deleted, delete_nodes(conn, nodes, kPurgeTombstoneReason));
    KOVRA_ASSIGN(const std::vector<EpisodeId> episodes, episode_ids_in_scope(conn, scope));
    KOVRA_ASSIGN(const DeletedRows episode_rows, delete_episodes(conn, episodes, kPurgeTombstoneReason));
    deleted += episode_rows;
    return report_of(deleted);
  });
}

Result<RetentionPolicy> Admin::retention() { return read_retention(conn_); }

Status Admin::set_retention(const RetentionPolicy& policy) {
  // Each of the five limits is checked in turn. An absent limit or zero passes, while -1 in any of
  // them returns InvalidInput before the transaction begins.
  for (const std::optional<int64_t>& limit :
       {policy.max_age, policy.max_episodes, policy.max_knowledge, policy.keep_retrieved_within,
        policy.max_tombstone_age}) {
    if (limit && *limit < 0) return KovraError::invalid_input("retention limits must not be negative");
  }
  return transact(conn_, [&](Connection& conn) { return write_retention(conn, policy); });
}

namespace {

// The display text of a looked-up record: absent when it does not exist.
template <class Record, class TextOf>
Result<std::optional<std::string>> display_text(Result<Record> looked_up, TextOf text_of) {
  // NotFound becomes an absent text; any other lookup error is passed on.
  if (!looked_up) {
    if (looked_up.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return std::move(looked_up).error();
  }
  return std::optional<std::string>(truncate_label(text_of(*looked_up)));
}

}  // namespace

Result<std::optional<std::string>> Admin::node_content(const NodeRef& node) {
  switch (node.kind) {
    case NodeKind::Episode:
      return display_text(get_episode(conn_, EpisodeId(node.id)), [](const Episode& e) { return e.content; });
    case NodeKind::Semantic:
      return display_text(get_semantic_node(conn_, NodeId(node.id)), [](const SemanticNode& n) { return n.content; });
    case NodeKind::Category:
      return display_text(get_category(conn_, node.id), [](const Category& c) { return c.label; });
    case NodeKind::Preference:
      // No lookup here: the text is built from the id alone, so id 7 gives preference#7 even when
      // no such preference exists.
      return std::optional<std::string>("preference#" + std::to_string(node.id));
  }
  // Reached only for a kind value outside the four cases, which gets no text.
  return std::optional<std::string>();
}

Result<std::optional<Category>> Admin::node_category(NodeId node) { return get_node_category(conn_, node); }

Result<std::vector<Category>> Admin::subcategories(CategoryId parent) { return get_subcategories(conn_, parent); }

Result<std::vector<Category>> Admin::categories(std::optional<float> min_stability) {
  return list_categories(conn_, min_stability);
}

Result<std::vector<Preference>> Admin::preferences(const std::optional<std::string>& domain) {
  // An absent domain is passed on as nullopt, and a present one as a view of the caller's string.
  return get_preferences(conn_, domain ? std::optional<std::string_view>(*domain) : std::nullopt);
}

Result<Preference> Admin::preference(PreferenceId id) { return get_preference(conn_, id); }

Result<PortableCounts> Admin::export_to(bool embeddings, const LineSink& sink) {
  return export_rows(conn_, embeddings, sink);
}

Result<PortableCounts> Admin::import_from(const LineSource& source, const ImportOptions& options) {
  return transact(conn_, [&](Connection& conn) -> Result<PortableCounts> {
    // The emptiness check runs inside the import's transaction, so the check and the rows written
    // form one unit.
    KOVRA_ASSIGN(const bool empty, memory_tables_empty(conn));
    if (!empty) return KovraError::invalid_input("import needs an empty store");
    return import_rows(conn, source, options);
  });
}

}  // namespace kovra
