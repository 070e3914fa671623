/*
 * Keeps the help text of every value class in one constant table, keyed by the class's qualified
 * Python name, and hands a text out by name. value_class_doc walks the table in order, compares
 * the caller's name against each entry by content, and returns the first match. A name that is not
 * in the table gets an empty string, never null, so the caller can append the result without
 * checking it. The texts are string literals, so every returned pointer stays valid for the life
 * of the process and nobody frees it.
 */
#include "class_docs.h"

#include <string_view>

namespace kovra::py {

namespace {

// One table row. The name is a string_view, so the comparison in value_class_doc converts the
// caller's const char* and compares characters; two different pointers that hold the same name
// still match.
struct ClassDoc {
  // The fully qualified name exactly as the class is created, module prefix included:
  // input_classes.cpp creates "kovra.PyQuery", which matches the row spelled the same way here.
  std::string_view name;
  // A string literal handed back unchanged, so the row owns nothing and needs no cleanup.
  const char* doc;
};

// Eighteen rows, one per value class. Adjacent literals are joined by the compiler, so each text
// is a single string, and the explicit \n breaks are the line breaks help() shows. A class whose
// name is missing here gets no extra text at all. If a name appeared twice, only the earlier row
// would ever be returned; row order has no other effect.
constexpr ClassDoc kDocs[] = {
    {"kovra.PyConsolidationReport",
     "What one consolidation did (Kovra.consolidate, PyDreamReport.consolidation):\n"
     "episodes_processed (0 when there was nothing to do), nodes_created,\n"
     "links_created, categories_assigned. Read-only. Also contradictions_resolved:\n"
     "the nodes newer knowledge superseded (0 unless the provider was installed\n"
     "with resolve_contradictions=True)."},
    {"kovra.PyPerfumingReport",
     "What perfuming an interaction did (PyDreamReport.perfuming):\n"
     "impressions_stored, preferences_crystallized, preferences_reinforced.\n"
     "Read-only."},
    {"kovra.PyTransformationReport",
     "What one transformation did (Kovra.transform, PyDreamReport.transformation):\n"
     "duplicates merged, links decayed and pruned, preferences decayed,\n"
     "impressions pruned, categories discovered, merged, dissolved and split.\n"
     "Read-only."},
    {"kovra.PyForgettingReport",
     "What one forgetting run did (Kovra.forget, PyDreamReport.forgetting):\n"
     "nodes_decayed, nodes_archived, and what the retention policy removed:\n"
     "episodes_expired, nodes_expired, tombstones_expired. Read-only."},
    {"kovra.PyDreamReport",
     "What one dream cycle did (Kovra.dream): the report of each stage;\n"
     "perfuming is None when the cycle was given no interaction. Read-only."},
    {"kovra.PyPurgeReport",
     "What a purge deleted (Kovra.purge_by_age, Kovra.purge_by_weakness):\n"
     "episodes, nodes, links and embeddings. Read-only."},
    {"kovra.PyMemoryStatus",
     "Counts of everything a store holds (Kovra.status). Read-only."},
    {"kovra.PyEpisode",
     "One stored turn of a conversation: id, content, role (\"user\",\n"
     "\"assistant\" or \"system\"), session_id and timestamp (Unix seconds),\n"
     "and metadata (a new dict on every read; {} when it has none).\n"
     "A copy: it stays valid after the store is gone. Read-only."},
    {"kovra.PyScoredMemory",
     "One query result (Kovra.query): content, score (comparable within one\n"
     "result list only), the node it came from as (node_type, node_id), role\n"
     "(episodes only, else None) and timestamp; channels, the channels that\n"
     "found it (\"full_text\", \"vector\", \"graph\"), with bm25_score and\n"
     "similarity, those channels' own scores (None where one did not find it).\n"
     "Read-only. Also stale, True for superseded knowledge and for a turn all of\n"
     "whose knowledge has since been superseded (it ranks below current\n"
     "evidence); and what loading it read: session_id (episodes), confidence\n"
     "(knowledge, preferences) and knowledge_type (knowledge), else None."},
    {"kovra.PySemanticNode",
     "A piece of knowledge distilled by consolidation: id, content, node_type\n"
     "(\"fact\", \"relationship\", \"event\" or \"concept\"), confidence, the\n"
     "source_episodes it was drawn from, created_at, last_corroborated and\n"
     "corroboration_count. Read-only. Also observed_at, when the user said it\n"
     "(the latest timestamp of its source episodes; None without them), and\n"
     "superseded_by, the id of the node that replaced it (None while current)."},
    {"kovra.PyPreference",
     "A preference crystallised from impressions: id, domain, preference,\n"
     "confidence, evidence_count, first_observed, last_reinforced. Read-only."},
    {"kovra.PyImpression",
     "An observation about the user: id, domain, observation, valence,\n"
     "timestamp. Read-only."},
    {"kovra.PyCategory",
     "A category emerged over knowledge: id, label, prototype_node,\n"
     "member_count, created_at, last_updated, stability, parent_id (None for a\n"
     "top-level category). Read-only."},
    {"kovra.PyLink",
     "A weighted link between two nodes: the source and target as (type, id),\n"
     "link_type, forward and backward weights, created_at, last_activated,\n"
     "activation_count. Read-only."},
    {"kovra.PyNewEpisode",
     "An episode to store with Kovra.store_episode: content, role (\"user\",\n"
     "\"assistant\" or \"system\", checked when stored), session_id and\n"
     "timestamp (Unix seconds), and optionally metadata: a dict of str keys to\n"
     "str, int, float or bool values, kept with the episode and matched by\n"
     "PyQuery(metadata=...); embedding, its vector if given (else the store's\n"
     "embedder makes one, if installed). The attributes may be changed.\n"
     "Keyword-only context: topics and entities (lists of str) and sentiment\n"
     "(a finite float), which the rerank matches against a query's; and\n"
     "preceding_episode, the id of the turn before this one, which gets a\n"
     "temporal link to it. The timestamp may also be given as a float (whole\n"
     "seconds, rounded down) or an aware datetime; it reads back as an int."},
    {"kovra.PyQuery",
     "A query for Kovra.query: the text and the most results to return. The\n"
     "attributes may be changed. Keyword-only: metadata (a scope of key/value\n"
     "pairs that every returned episode's metadata holds, and every returned\n"
     "node's own scope: see Kovra.add_knowledge; preferences are left out),\n"
     "embedding (the\n"
     "query's vector), match (\"all\" words, the default, or \"any\" word),\n"
     "session_id, since and until (bounds of every channel), exclude\n"
     "(terms whose results are removed), now (Unix seconds), weights (full\n"
     "text, vector, graph) and kinds (\"episode\", \"semantic\", \"preference\").\n"
     "Its context, matched against each memory's by the rerank: topics,\n"
     "entities and sentiment.\n"
     "A channel of weight 0 is not run; with an embedding the text may be\n"
     "empty (a query by the vector alone). reinforce=False makes a query that\n"
     "changes nothing in the store (no strengthening, links or suppression).\n"
     "include_superseded=True also finds knowledge that newer knowledge replaced."},
    {"kovra.PyInteraction",
     "One exchange handed to a provider's extract_impressions: text, role,\n"
     "session_id, timestamp. The attributes may be changed."},
    {"kovra.PyKnowledgeFilter",
     "What Kovra.knowledge lists: node_type, min_confidence, limit and category\n"
     "(a label); None leaves a criterion out. Keyword-only: metadata, a scope\n"
     "(a dict like an episode's metadata): only knowledge whose own scope holds\n"
     "every pair. The attributes may be changed."},
};

}  // namespace

// Linear search over the eighteen rows, which is cheap for a table this size. The argument must
// not be null, because building a string_view from a null pointer is undefined.
const char* value_class_doc(const char* qualified_name) {
  for (const ClassDoc& entry : kDocs) {
    // Compares by content: for "kovra.PyQuery" the loop passes fifteen rows and returns the
    // sixteenth.
    if (entry.name == qualified_name) return entry.doc;
  }
  // An empty text rather than nullptr, so appending it to a docstring adds nothing.
  return "";
}

}  // namespace kovra::py
