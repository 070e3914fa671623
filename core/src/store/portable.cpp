#include "store/portable.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.h"
#include "store/embedding_space.h"
#include "store/embeddings.h"
#include "store/knowledge_scopes.h"
#include "store/rows.h"
#include "text.h"
#include "tuning.h"

namespace kovra {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kFormat = "kovra-export";
// Version 2 ends with an end record that counts the records of each kind,
// and carries the tombstones, the consolidation record and the id counters.
constexpr int64_t kFormatVersion = 2;
constexpr std::string_view kEndRecord = "end";

// What a column holds in the portable form. The optional kinds may be null
// or missing (NULL in the row).
enum class Kind { Int, OptInt, Real, Text, OptText, Vector, OptVector };

// What a value must also be for the store to use it, as the writes through
// the API ensure.
enum class Check {
  None,
  EpisodeContent,  // not blank, at most kMaxContentBytes
  NodeContent,     // the same, for knowledge
  NotBlank,
  Role,
  SemanticType,
  NodeKind,
  LinkType,
  Unit,        // a real in [0, 1]
  Context,     // a readable episode context
  EpisodeIds,  // a JSON array of episode ids
  Counter,     // the name of a table whose id counter is carried
  Scope,       // a JSON object of metadata
};

// A row the value names, which the export must hold too.
enum class Ref {
  None,
  Episode,
  Node,      // a semantic node
  Category,
  ByKind,    // of the kind named by the column before this one
};

struct Column {
  const char* name;
  Kind kind;
  Check check = Check::None;
  Ref ref = Ref::None;
};

struct Table {
  const char* record;  // the "record" value of its lines
  const char* name;    // the table
  const char* plural;  // in messages: "expected 62 links, read 4"
  std::vector<Column> columns;
  uint64_t MemoryStatus::*count;  // null for the rows the status does not count
  // Whether its records and count are left out when it has none to carry:
  // a kind that came after readers that refuse unknown records, written
  // only when there is something to carry, so that such readers still read
  // the other exports. A missing count reads as 0.
  bool only_when_present = false;
  // The scopes: only those their nodes' sources do not give (see below).
  bool only_stated_scopes = false;
};

// The tables whose rows are carried in the portable form, in the order an
// export writes them (rows that others refer to come first, so a reader
// finds most references already read). The id counters are the rows of
// sqlite_sequence for these tables: they go last, and an import raises the
// counters to them, so that ids used before the export are not given again.
const std::vector<Table>& portable_tables() {
  static const std::vector<Table> tables = {
      {"episode", "episodes", "episodes",
       {{"id", Kind::Int}, {"content", Kind::Text, Check::EpisodeContent}, {"role", Kind::Text, Check::Role},
        {"session_id", Kind::Text, Check::NotBlank}, {"timestamp", Kind::Int},
        {"context_json", Kind::Text, Check::Context}},
       &MemoryStatus::episode_count},
      {"semantic_node", "semantic_nodes", "semantic nodes",
       {{"id", Kind::Int}, {"content", Kind::Text, Check::NodeContent},
        {"node_type", Kind::Text, Check::SemanticType}, {"confidence", Kind::Real, Check::Unit},
        {"source_episodes_json", Kind::Text, Check::EpisodeIds}, {"created_at", Kind::Int},
        {"last_corroborated", Kind::Int}, {"corroboration_count", Kind::Int},
        {"category_id", Kind::OptInt, Check::None, Ref::Category},
        {"superseded_by", Kind::OptInt, Check::None, Ref::Node}},
       &MemoryStatus::semantic_node_count},
      // The scopes of knowledge that the exported sources do not give: an
      // import gives every node without a record the pairs its sources
      // share, as opening an older store does. A store whose knowledge holds
      // only such scopes exports as before scopes were kept.
      {"knowledge_scope", "knowledge_scopes", "knowledge scopes",
       {{"node_id", Kind::Int, Check::None, Ref::Node}, {"metadata_json", Kind::Text, Check::Scope}},
       nullptr, true, true},
      {"category", "categories", "categories",
       {{"id", Kind::Int}, {"label", Kind::Text}, {"prototype_node_id", Kind::OptInt, Check::None, Ref::Node},
        {"member_count", Kind::Int}, {"centroid_embedding", Kind::OptVector}, {"created_at", Kind::Int},
        {"last_updated", Kind::Int}, {"stability", Kind::Real},
        {"parent_id", Kind::OptInt, Check::None, Ref::Category}},
       &MemoryStatus::category_count},
      {"impression", "impressions", "impressions",
       {{"id", Kind::Int}, {"domain", Kind::Text}, {"observation", Kind::Text}, {"valence", Kind::Real},
        {"timestamp", Kind::Int}},
       &MemoryStatus::impression_count},
      {"preference", "preferences", "preferences",
       {{"id", Kind::Int}, {"domain", Kind::Text}, {"preference", Kind::Text}, {"confidence", Kind::Real},
        {"evidence_count", Kind::Int}, {"first_observed", Kind::Int}, {"last_reinforced", Kind::Int}},
       &MemoryStatus::preference_count},
      {"embedding", "embeddings", "embeddings",
       {{"id", Kind::Int}, {"node_type", Kind::Text, Check::NodeKind}, {"node_id", Kind::Int, Check::None, Ref::ByKind},
        {"embedding", Kind::Vector}, {"model", Kind::Text}, {"created_at", Kind::Int}},
       &MemoryStatus::embedding_count},
      {"link", "links", "links",
       {{"id", Kind::Int}, {"source_type", Kind::Text, Check::NodeKind},
        {"source_id", Kind::Int, Check::None, Ref::ByKind}, {"target_type", Kind::Text, Check::NodeKind},
        {"target_id", Kind::Int, Check::None, Ref::ByKind}, {"forward_weight", Kind::Real},
        {"backward_weight", Kind::Real}, {"link_type", Kind::Text, Check::LinkType}, {"created_at", Kind::Int},
        {"last_activated", Kind::Int}, {"activation_count", Kind::Int}},
       &MemoryStatus::link_count},
      {"strength", "node_strengths", "strengths",
       {{"node_type", Kind::Text, Check::NodeKind}, {"node_id", Kind::Int, Check::None, Ref::ByKind},
        {"storage_strength", Kind::Real}, {"retrieval_strength", Kind::Real}, {"access_count", Kind::Int},
        {"last_accessed", Kind::Int}},
       nullptr},
      // Tombstones get new ids: nothing refers to them, and a store emptied
      // for the import may hold tombstones of its own.
      {"tombstone", "tombstones", "tombstones",
       {{"node_type", Kind::Text, Check::NodeKind}, {"node_id", Kind::Int}, {"deleted_at", Kind::Int},
        {"reason", Kind::OptText}},
       nullptr},
      {"consolidated_episode", "consolidated_episodes", "consolidated episodes",
       {{"episode_id", Kind::Int, Check::None, Ref::Episode}, {"consolidated_at", Kind::Int}},
       nullptr},
      {"id_counter", "sqlite_sequence", "id counters",
       {{"name", Kind::Text, Check::Counter}, {"seq", Kind::Int}},
       nullptr},
  };
  return tables;
}

bool is_counter_table(const Table& table) { return std::string_view(table.record) == "id_counter"; }

// The tables whose id counters the portable form carries.
bool carries_counter(std::string_view name) {
  for (const Table& table : portable_tables()) {
    if (!is_counter_table(table) && name == table.name && std::string_view(table.columns[0].name) == "id") {
      return true;
    }
  }
  return name == "tombstones";
}

// The table that holds the rows of a node kind.
const char* table_of(NodeKind kind) {
  switch (kind) {
    case NodeKind::Episode: return "episodes";
    case NodeKind::Semantic: return "semantic_nodes";
    case NodeKind::Preference: return "preferences";
    case NodeKind::Category: return "categories";
  }
  return "episodes";
}

bool is_vector(Kind kind) { return kind == Kind::Vector || kind == Kind::OptVector; }
bool is_optional(Kind kind) { return kind == Kind::OptInt || kind == Kind::OptText || kind == Kind::OptVector; }

std::string select_sql(const Table& table) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < table.columns.size(); ++i) sql += std::string(i ? ", " : "") + table.columns[i].name;
  // The counters' rows follow the order the tables were first written to,
  // which an import does not keep: they go by name.
  sql += " FROM " + std::string(table.name);
  if (table.only_stated_scopes) sql += " WHERE node_id IN (SELECT value FROM json_each(?1))";
  return sql + (is_counter_table(table) ? " ORDER BY name" : " ORDER BY rowid");
}

std::string insert_sql(const Table& table) {
  std::string sql = "INSERT INTO " + std::string(table.name) + " (";
  std::string values;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    sql += std::string(i ? ", " : "") + table.columns[i].name;
    values += (i ? ",?" : "?") + std::to_string(i + 1);
  }
  return sql + ") VALUES (" + values + ")";
}

// The stored value of one column as JSON, by its storage class. A blob is
// read as a vector; in a column that holds no vectors it is an error.
Result<ordered_json> column_json(const Statement& row, int index, const Table& table, const Column& column) {
  switch (row.column_type(index)) {
    case Statement::Type::Integer:
      return ordered_json(row.column_int64(index));
    case Statement::Type::Float:
      return ordered_json(row.column_double(index));
    case Statement::Type::Text:
      return ordered_json(row.column_text(index));
    case Statement::Type::Null:
      return ordered_json(nullptr);
    case Statement::Type::Blob: {
      if (!is_vector(column.kind)) {
        return KovraError::database(std::string("unexpected blob in ") + table.name + "." + column.name);
      }
      ordered_json values = ordered_json::array();
      for (float value : decode_embedding(row.column_blob(index))) {
        // A NaN has no JSON number: it is written as null (and an import
        // refuses it, as a write through the API would).
        if (std::isnan(value)) {
          values.push_back(nullptr);
        } else {
          values.push_back(static_cast<double>(value));
        }
      }
      return values;
    }
  }
  return ordered_json(nullptr);
}

// Ends a read snapshot opened by the export, whatever way it leaves.
struct ReadSnapshot {
  Connection& conn;
  bool opened = false;
  ~ReadSnapshot() {
    if (opened) rollback_if_open(conn);
  }
};

Status export_table(Connection& conn, const Table& table, bool embeddings, const LineSink& sink, uint64_t& count) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(select_sql(table)));
  if (table.only_stated_scopes) {
    KOVRA_ASSIGN(const std::vector<int64_t> stated, scopes_not_from_sources(conn));
    KOVRA_TRY(stmt.bind_all(json_id_list(stated)));
  }
  for (;;) {
    KOVRA_ASSIGN(bool row, stmt.step());
    if (!row) break;
    if (is_counter_table(table) && !carries_counter(stmt.column_text(0))) continue;
    ordered_json line = ordered_json::object();
    line["record"] = table.record;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const Column& column = table.columns[i];
      if (!embeddings && is_vector(column.kind)) {
        line[column.name] = nullptr;
        continue;
      }
      KOVRA_ASSIGN(line[column.name], column_json(stmt, static_cast<int>(i), table, column));
    }
    KOVRA_TRY(sink(line.dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
    ++count;
  }
  return {};
}

}  // namespace

Result<PortableCounts> export_rows(Connection& conn, bool embeddings, const LineSink& sink) {
  ReadSnapshot snapshot{conn};
  if (!conn.in_transaction()) {
    KOVRA_TRY(conn.execute_batch("BEGIN"));
    snapshot.opened = true;
  }
  ordered_json header = ordered_json::object();
  header["format"] = kFormat;
  header["version"] = kFormatVersion;
  KOVRA_ASSIGN(header["schema_version"], conn.query_int64("PRAGMA user_version"));
  header["embeddings"] = embeddings;
  KOVRA_TRY(sink(header.dump()));

  PortableCounts counts;
  ordered_json written = ordered_json::object();
  for (const Table& table : portable_tables()) {
    uint64_t count = 0;
    if (embeddings || std::string_view(table.record) != "embedding") {
      KOVRA_TRY(export_table(conn, table, embeddings, sink, count));
    }
    if (count > 0 || !table.only_when_present) written[table.record] = count;
    if (table.count != nullptr) counts.records.*table.count = count;
    if (std::string_view(table.record) == "strength") counts.strengths = count;
  }
  ordered_json end = ordered_json::object();
  end["record"] = kEndRecord;
  end["counts"] = std::move(written);
  KOVRA_TRY(sink(end.dump()));
  return counts;
}

Result<bool> memory_tables_empty(Connection& conn) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const Table& table : portable_tables()) {
    if (table.count == nullptr && std::string_view(table.record) != "strength") continue;
    sql += std::string(first ? "" : " OR ") + "EXISTS (SELECT 1 FROM " + table.name + ")";
    first = false;
  }
  KOVRA_ASSIGN(int64_t any, conn.query_int64(sql));
  return any == 0;
}

namespace {

KovraError line_error(uint64_t line, const std::string& text) {
  return KovraError::invalid_input("line " + std::to_string(line) + ": " + text);
}

// Whether `value` is an integer that fits 64 signed bits.
bool is_int64(const json& value) {
  if (!value.is_number_integer()) return false;
  return !value.is_number_unsigned() ||
         value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

// A reference read from a line, checked once every record is read when the
// row it names was not read before it.
struct PendingRef {
  uint64_t line;
  const Table* table;
  const Column* column;
  NodeKind kind;
  int64_t id;
};

// The state of one import: statements, what was read, what is still to check.
class Importer {
 public:
  Importer(Connection& conn, const ImportOptions& options) : conn_(conn), options_(options) {}

  Result<PortableCounts> run(const LineSource& source);

 private:
  Status read_line(const std::string& line);
  Status check_header(const json& header);
  Status check_end(const json& end);
  Status read_record(const Table& table, const json& doc);
  Status check_value(const Table& table, const Column& column, const json& value, const json& doc);
  static Status bind_value(Statement& stmt, int index, const Column& column, const json& value);
  Status check_reference(const Table& table, const Column& column, NodeKind kind, int64_t id, bool final_pass);
  Result<bool> row_exists(NodeKind kind, int64_t id);
  Status raise_counter(const std::string& name, int64_t seq);
  KovraError column_error(const Table& table, const Column& column, const std::string& text) const {
    return line_error(line_, std::string(table.record) + " column \"" + column.name + "\" " + text);
  }

  Connection& conn_;
  const ImportOptions& options_;
  std::map<std::string_view, const Table*> by_record_;
  std::map<const Table*, Statement> inserts_;
  std::map<NodeKind, Statement> lookups_;
  std::map<const Table*, uint64_t> read_;
  std::vector<PendingRef> pending_;
  std::vector<std::pair<std::string, int64_t>> counters_;
  std::optional<size_t> dimension_;  // of the vectors read so far
  uint64_t line_ = 0;
  int64_t version_ = 0;
  bool header_seen_ = false;
  bool end_seen_ = false;
};

Result<PortableCounts> Importer::run(const LineSource& source) {
  // Checked at COMMIT as well as here: rows may name rows further on (a node
  // its category), which the checks below follow once everything is read.
  KOVRA_TRY(conn_.execute_batch("PRAGMA defer_foreign_keys = ON"));
  for (const Table& table : portable_tables()) by_record_.emplace(table.record, &table);
  for (;;) {
    KOVRA_ASSIGN(std::optional<std::string> line, source());
    if (!line) break;
    ++line_;
    if (line->find_first_not_of(" \t\r\n") == std::string::npos) continue;
    KOVRA_TRY(read_line(*line));
  }
  if (!header_seen_) return KovraError::invalid_input("not a kovra export (no header line)");
  if (!end_seen_ && version_ >= 2) {
    return KovraError::invalid_input("export is incomplete: the end record is missing after line " +
                                     std::to_string(line_) + " (the file was cut short)");
  }
  for (const PendingRef& ref : pending_) {
    line_ = ref.line;
    KOVRA_TRY(check_reference(*ref.table, *ref.column, ref.kind, ref.id, /*final_pass=*/true));
  }
  for (const auto& [name, seq] : counters_) KOVRA_TRY(raise_counter(name, seq));
  KOVRA_TRY(fill_missing_scopes(conn_));

  PortableCounts counts;
  for (const auto& [table, count] : read_) {
    if (table->count != nullptr) counts.records.*table->count = count;
    if (std::string_view(table->record) == "strength") counts.strengths = count;
  }
  return counts;
}

Status Importer::read_line(const std::string& line) {
  // The parse itself does not recurse, but copying or walking a parsed
  // value does: a deep line is refused before it is parsed.
  if (json_nested_deeper_than(line, kMaxJsonDepth)) {
    return line_error(line_, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  const json doc = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return line_error(line_, "not a JSON object");
  if (!header_seen_) {
    KOVRA_TRY(check_header(doc));
    header_seen_ = true;
    return {};
  }
  if (end_seen_) return line_error(line_, "a record after the end record");
  const auto record = doc.find("record");
  if (record == doc.end() || !record->is_string()) return line_error(line_, "no \"record\" kind");
  if (record->get_ref<const std::string&>() == kEndRecord) {
    end_seen_ = true;
    return check_end(doc);
  }
  const auto found = by_record_.find(record->get_ref<const std::string&>());
  if (found == by_record_.end()) return line_error(line_, "unknown record \"" + record->get<std::string>() + "\"");
  return read_record(*found->second, doc);
}

Status Importer::check_header(const json& header) {
  const auto format = header.find("format");
  if (format == header.end() || !format->is_string() || format->get<std::string>() != kFormat) {
    return line_error(line_, "not a kovra export (the first line has no \"format\": \"kovra-export\")");
  }
  const auto version = header.find("version");
  if (version == header.end() || !is_int64(*version) || version->get<int64_t>() < 1) {
    return line_error(line_, "the header has no valid \"version\"");
  }
  version_ = version->get<int64_t>();

  if (version_ > kFormatVersion) {
    return line_error(line_, "export format version " + std::to_string(version_) +
                                 " is newer than this build reads (" + std::to_string(kFormatVersion) + ")");
  }
  if (version_ == 1 && !options_.accept_version_1) {
    return line_error(line_,
                      "export format version 1 has no end record, so a file cut short cannot be told from a whole "
                      "one; import it with accept_version_1=True only if it is known to be whole");
  }
  return {};
}

Status Importer::check_end(const json& end) {
  const auto counts = end.find("counts");
  if (counts == end.end() || !counts->is_object()) return line_error(line_, "the end record has no \"counts\"");
  for (const auto& [key, value] : counts->items()) {
    if (by_record_.find(key) == by_record_.end()) return line_error(line_, "the end record counts unknown \"" + key + "\"");
    if (!is_int64(value) || value.get<int64_t>() < 0) {
      return line_error(line_, "the end record's count of \"" + key + "\" is not a count");
    }
  }
  for (const Table& table : portable_tables()) {
    const auto expected = counts->find(table.record);
    if (expected == counts->end() && table.only_when_present && read_[&table] == 0) continue;
    if (expected == counts->end()) {
      return line_error(line_, std::string("the end record has no count of ") + table.plural);
    }
    const uint64_t wanted = expected->get<uint64_t>();
    const uint64_t read = read_[&table];
    if (wanted == read) continue;
    const std::string figures =
        "expected " + std::to_string(wanted) + " " + table.plural + ", read " + std::to_string(read);
    if (read < wanted) return KovraError::invalid_input("export is incomplete: " + figures);
    return KovraError::invalid_input("export does not match its end record: " + figures);
  }
  return {};
}

Status Importer::read_record(const Table& table, const json& doc) {
  for (const auto& [key, value] : doc.items()) {
    if (key == "record") continue;
    bool known = false;
    for (const Column& column : table.columns) known = known || key == column.name;
    if (!known) return line_error(line_, "unknown column \"" + key + "\" in a " + table.record + " record");
  }
  static const json kNull;
  std::vector<const json*> values;
  for (const Column& column : table.columns) {
    const auto value = doc.find(column.name);
    if (value == doc.end() && !is_optional(column.kind)) {
      return line_error(line_, std::string(table.record) + " record without \"" + column.name + "\"");
    }
    values.push_back(value == doc.end() ? &kNull : &*value);
  }
  for (size_t i = 0; i < table.columns.size(); ++i) KOVRA_TRY(check_value(table, table.columns[i], *values[i], doc));
  ++read_[&table];

  if (is_counter_table(table)) {
    // Applied once every row is in: inserting rows moves the counters too.
    counters_.emplace_back(values[0]->get<std::string>(), values[1]->get<int64_t>());
    return {};
  }
  auto prepared = inserts_.find(&table);
  if (prepared == inserts_.end()) {
    KOVRA_ASSIGN(Statement stmt, conn_.prepare(insert_sql(table)));
    prepared = inserts_.emplace(&table, std::move(stmt)).first;
  }
  Statement& insert = prepared->second;
  KOVRA_TRY(insert.reset());
  for (size_t i = 0; i < table.columns.size(); ++i) {
    KOVRA_TRY(bind_value(insert, static_cast<int>(i) + 1, table.columns[i], *values[i]));
  }
  if (Status inserted = insert.run(); !inserted) {
    return line_error(line_, std::string(table.record) + " not stored: " + inserted.error().text());
  }
  return {};
}

// The first failure of the checks a write through the API makes, as text.
std::optional<std::string> text_fault(Check check, const std::string& text) {
  const auto content_fault = [&](const char* what) -> std::optional<std::string> {
    if (is_blank(text)) return std::string(what) + " content must not be empty";
    if (text.size() > kMaxContentBytes) {
      return std::string(what) + " content exceeds 100KB limit (" + std::to_string(text.size()) + " bytes)";
    }
    return std::nullopt;
  };
  // A text form that names nothing this store knows.
  const auto unknown = [&](bool known, const char* what) -> std::optional<std::string> {
    if (known) return std::nullopt;
    return std::string("is not a ") + what + ": \"" + truncate_label(text) + "\"";
  };
  const auto unreadable = [&](bool readable, const char* what) -> std::optional<std::string> {
    if (json_nested_deeper_than(text, kMaxJsonDepth)) {
      return "is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    }
    if (readable) return std::nullopt;
    return std::string("is not ") + what;
  };
  switch (check) {
    case Check::EpisodeContent: return content_fault("episode");
    case Check::NodeContent: return content_fault("node");
    case Check::NotBlank:
      if (is_blank(text)) return "must not be empty";
      break;
    case Check::Role: return unknown(role_from_str(text).has_value(), "role");
    case Check::SemanticType: return unknown(semantic_type_from_str(text).has_value(), "node type");
    case Check::NodeKind: return unknown(node_kind_from_str(text).has_value(), "node kind");
    case Check::LinkType: return unknown(link_type_from_str(text).has_value(), "link type");
    case Check::Context: {
      const std::optional<EpisodeContext> context =
          json_nested_deeper_than(text, kMaxJsonDepth) ? std::nullopt : context_from_json(text);
      if (auto fault = unreadable(context.has_value(), "a readable episode context")) return fault;
      if (Status bounded = check_metadata_bounds(context->metadata); !bounded) return bounded.error().text();
      break;
    }
    case Check::EpisodeIds: return unreadable(episode_ids_from_json(text).has_value(), "a JSON array of episode ids");
    case Check::Scope: return unreadable(metadata_from_json(text).has_value(), "a JSON object of metadata");
    case Check::Counter:
      if (!carries_counter(text)) return "names no table whose ids an export carries: \"" + truncate_label(text) + "\"";
      break;
    case Check::None:
    case Check::Unit:
      break;
  }
  return std::nullopt;
}

Status Importer::check_value(const Table& table, const Column& column, const json& value, const json& doc) {
  if (value.is_null()) {
    if (!is_optional(column.kind)) return column_error(table, column, "must be present, not null");
    return {};
  }
  switch (column.kind) {
    case Kind::Int:
    case Kind::OptInt:
      if (!is_int64(value)) return column_error(table, column, "must be an integer");
      break;
    case Kind::Real: {
      if (!value.is_number() || !std::isfinite(value.get<double>())) {
        return column_error(table, column, "must be a finite number");
      }
      const double real = value.get<double>();
      if (column.check == Check::Unit && !(real >= 0.0 && real <= 1.0)) {
        return column_error(table, column, "must be between 0.0 and 1.0");
      }
      break;
    }
    case Kind::Text:
    case Kind::OptText:
      if (!value.is_string()) return column_error(table, column, "must be a string");
      if (auto fault = text_fault(column.check, value.get_ref<const std::string&>())) {
        // The content checks speak as the API's do ("episode content must not be empty").
        const bool content = column.check == Check::EpisodeContent || column.check == Check::NodeContent;
        return content ? line_error(line_, *fault) : column_error(table, column, *fault);
      }
      break;
    case Kind::Vector:
    case Kind::OptVector: {
      if (!value.is_array()) return column_error(table, column, "must be an array of numbers");
      Embedding vector;
      vector.reserve(value.size());
      for (const json& item : value) {
        if (!item.is_number()) return column_error(table, column, "must be an array of finite numbers");
        vector.push_back(narrow_to_float(item.get<double>()));
      }
      if (Status fits = check_embedding(vector, dimension_); !fits) {
        return column_error(table, column, "cannot be stored: " + fits.error().text());
      }
      dimension_ = vector.size();
      break;
    }
  }
  if (column.ref == Ref::None) return {};
  NodeKind kind = NodeKind::Episode;
  switch (column.ref) {
    case Ref::Episode: kind = NodeKind::Episode; break;
    case Ref::Node: kind = NodeKind::Semantic; break;
    case Ref::Category: kind = NodeKind::Category; break;
    case Ref::ByKind: {
      // The kind is the column before this one, already checked.
      const Column* kind_column = &column - 1;
      kind = *node_kind_from_str(doc.find(kind_column->name)->get_ref<const std::string&>());
      break;
    }
    case Ref::None: break;
  }
  return check_reference(table, column, kind, value.get<int64_t>(), /*final_pass=*/false);
}

Status Importer::check_reference(const Table& table, const Column& column, NodeKind kind, int64_t id,
                                 bool final_pass) {
  KOVRA_ASSIGN(const bool exists, row_exists(kind, id));
  if (exists) return {};
  if (!final_pass) {
    pending_.push_back({line_, &table, &column, kind, id});
    return {};
  }
  return column_error(table, column,
                      "names " + std::string(to_str(kind)) + " " + std::to_string(id) + ", which the export does not hold");
}

Result<bool> Importer::row_exists(NodeKind kind, int64_t id) {
  auto lookup = lookups_.find(kind);
  if (lookup == lookups_.end()) {
    KOVRA_ASSIGN(Statement stmt, conn_.prepare(std::string("SELECT 1 FROM ") + table_of(kind) + " WHERE id = ?1"));
    lookup = lookups_.emplace(kind, std::move(stmt)).first;
  }
  Statement& stmt = lookup->second;
  KOVRA_TRY(stmt.reset());
  KOVRA_TRY(stmt.bind(1, id));
  return stmt.step();
}

Status Importer::bind_value(Statement& stmt, int index, const Column& column, const json& value) {
  if (value.is_null()) return stmt.bind_null(index);
  switch (column.kind) {
    case Kind::Int:
    case Kind::OptInt:
      return stmt.bind(index, value.get<int64_t>());
    case Kind::Real:
      return stmt.bind(index, value.get<double>());
    case Kind::Text:
    case Kind::OptText:
      return stmt.bind(index, value.get_ref<const std::string&>());
    case Kind::Vector:
    case Kind::OptVector: {
      Embedding vector;
      vector.reserve(value.size());
      for (const json& item : value) vector.push_back(narrow_to_float(item.get<double>()));
      return stmt.bind_blob(index, encode_embedding(vector));
    }
  }
  return {};
}

// Raises the id counter of `name` to `seq`, never lowering it: ids the
// exported store gave out are not given again, nor those this one gave.
Status Importer::raise_counter(const std::string& name, int64_t seq) {
  KOVRA_ASSIGN(Statement update, conn_.prepare("UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1"));
  KOVRA_TRY(update.bind_all(name, seq));
  KOVRA_TRY(update.run());
  if (conn_.changes() > 0) return {};
  KOVRA_ASSIGN(Statement insert, conn_.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)"));
  KOVRA_TRY(insert.bind_all(name, seq));
  return insert.run();
}

}  // namespace

Result<PortableCounts> import_rows(Connection& conn, const LineSource& source, const ImportOptions& options) {
  return Importer(conn, options).run(source);
}

}  // namespace kovra
