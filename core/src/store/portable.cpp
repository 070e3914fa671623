#include "store/portable.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/embeddings.h"

namespace kovra {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kFormat = "kovra-export";
constexpr int64_t kFormatVersion = 1;

// What a column holds in the portable form. The optional kinds may be null
// or missing (NULL in the row).
enum class Kind { Int, OptInt, Real, Text, OptText, Vector, OptVector };

struct Column {
  const char* name;
  Kind kind;
};

struct Table {
  const char* record;  // the "record" value of its lines
  const char* name;    // the table
  std::vector<Column> columns;
  uint64_t MemoryStatus::*count;  // null for the strengths
};

// The memory tables in the order an export writes them (rows that others
// refer to come first, so a reader can follow references on one pass).
const std::vector<Table>& portable_tables() {
  static const std::vector<Table> tables = {
      {"episode", "episodes",
       {{"id", Kind::Int}, {"content", Kind::Text}, {"role", Kind::Text}, {"session_id", Kind::Text},
        {"timestamp", Kind::Int}, {"context_json", Kind::Text}},
       &MemoryStatus::episode_count},
      {"semantic_node", "semantic_nodes",
       {{"id", Kind::Int}, {"content", Kind::Text}, {"node_type", Kind::Text}, {"confidence", Kind::Real},
        {"source_episodes_json", Kind::Text}, {"created_at", Kind::Int}, {"last_corroborated", Kind::Int},
        {"corroboration_count", Kind::Int}, {"category_id", Kind::OptInt}, {"superseded_by", Kind::OptInt}},
       &MemoryStatus::semantic_node_count},
      {"category", "categories",
       {{"id", Kind::Int}, {"label", Kind::Text}, {"prototype_node_id", Kind::OptInt}, {"member_count", Kind::Int},
        {"centroid_embedding", Kind::OptVector}, {"created_at", Kind::Int}, {"last_updated", Kind::Int},
        {"stability", Kind::Real}, {"parent_id", Kind::OptInt}},
       &MemoryStatus::category_count},
      {"impression", "impressions",
       {{"id", Kind::Int}, {"domain", Kind::Text}, {"observation", Kind::Text}, {"valence", Kind::Real},
        {"timestamp", Kind::Int}},
       &MemoryStatus::impression_count},
      {"preference", "preferences",
       {{"id", Kind::Int}, {"domain", Kind::Text}, {"preference", Kind::Text}, {"confidence", Kind::Real},
        {"evidence_count", Kind::Int}, {"first_observed", Kind::Int}, {"last_reinforced", Kind::Int}},
       &MemoryStatus::preference_count},
      {"embedding", "embeddings",
       {{"id", Kind::Int}, {"node_type", Kind::Text}, {"node_id", Kind::Int}, {"embedding", Kind::Vector},
        {"model", Kind::Text}, {"created_at", Kind::Int}},
       &MemoryStatus::embedding_count},
      {"link", "links",
       {{"id", Kind::Int}, {"source_type", Kind::Text}, {"source_id", Kind::Int}, {"target_type", Kind::Text},
        {"target_id", Kind::Int}, {"forward_weight", Kind::Real}, {"backward_weight", Kind::Real},
        {"link_type", Kind::Text}, {"created_at", Kind::Int}, {"last_activated", Kind::Int},
        {"activation_count", Kind::Int}},
       &MemoryStatus::link_count},
      {"strength", "node_strengths",
       {{"node_type", Kind::Text}, {"node_id", Kind::Int}, {"storage_strength", Kind::Real},
        {"retrieval_strength", Kind::Real}, {"access_count", Kind::Int}, {"last_accessed", Kind::Int}},
       nullptr},
  };
  return tables;
}

bool is_vector(Kind kind) { return kind == Kind::Vector || kind == Kind::OptVector; }
bool is_optional(Kind kind) { return kind == Kind::OptInt || kind == Kind::OptText || kind == Kind::OptVector; }

std::string select_sql(const Table& table) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < table.columns.size(); ++i) sql += std::string(i ? ", " : "") + table.columns[i].name;
  return sql + " FROM " + table.name + " ORDER BY rowid";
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
        // A NaN has no JSON number: it is written as null.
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
  for (;;) {
    KOVRA_ASSIGN(bool row, stmt.step());
    if (!row) break;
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
  for (const Table& table : portable_tables()) {
    if (!embeddings && std::string_view(table.record) == "embedding") continue;
    uint64_t& count = table.count != nullptr ? counts.records.*table.count : counts.strengths;
    KOVRA_TRY(export_table(conn, table, embeddings, sink, count));
  }
  return counts;
}

Result<bool> memory_tables_empty(Connection& conn) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const Table& table : portable_tables()) {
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

// Checks `value` against the column's kind and binds it at `index`.
Status bind_value(Statement& stmt, int index, const Column& column, const json& value, uint64_t line,
                  const Table& table) {
  const auto wrong = [&](const char* expected) {
    return line_error(line, std::string(table.record) + " column \"" + column.name + "\" must be " + expected);
  };
  if (value.is_null()) {
    if (!is_optional(column.kind)) return wrong("present, not null");
    return stmt.bind_null(index);
  }
  switch (column.kind) {
    case Kind::Int:
    case Kind::OptInt:
      if (!is_int64(value)) return wrong("an integer");
      return stmt.bind(index, value.get<int64_t>());
    case Kind::Real:
      if (!value.is_number()) return wrong("a number");
      return stmt.bind(index, value.get<double>());
    case Kind::Text:
    case Kind::OptText:
      if (!value.is_string()) return wrong("a string");
      return stmt.bind(index, value.get_ref<const std::string&>());
    case Kind::Vector:
    case Kind::OptVector: {
      if (!value.is_array()) return wrong("an array of numbers");
      Embedding vector;
      vector.reserve(value.size());
      for (const json& item : value) {
        if (item.is_null()) {
          vector.push_back(std::numeric_limits<float>::quiet_NaN());
        } else if (item.is_number()) {
          vector.push_back(static_cast<float>(item.get<double>()));
        } else {
          return wrong("an array of numbers");
        }
      }
      return stmt.bind_blob(index, encode_embedding(vector));
    }
  }
  return {};
}

Status check_header(const json& header, uint64_t line) {
  const auto format = header.find("format");
  if (format == header.end() || !format->is_string() || format->get<std::string>() != kFormat) {
    return line_error(line, "not a kovra export (the first line has no \"format\": \"kovra-export\")");
  }
  const auto version = header.find("version");
  if (version == header.end() || !is_int64(*version) || version->get<int64_t>() < 1) {
    return line_error(line, "the header has no valid \"version\"");
  }
  if (version->get<int64_t>() > kFormatVersion) {
    return line_error(line, "export format version " + std::to_string(version->get<int64_t>()) +
                                " is newer than this build reads (" + std::to_string(kFormatVersion) + ")");
  }
  return {};
}

}  // namespace

Result<PortableCounts> import_rows(Connection& conn, const LineSource& source) {
  // Checked at COMMIT instead of per row: rows may name rows further on
  // (a node its category, a category its prototype node).
  KOVRA_TRY(conn.execute_batch("PRAGMA defer_foreign_keys = ON"));

  std::map<std::string_view, const Table*> by_record;
  for (const Table& table : portable_tables()) by_record.emplace(table.record, &table);
  std::map<const Table*, Statement> inserts;

  PortableCounts counts;
  uint64_t line_number = 0;
  bool header_seen = false;
  for (;;) {
    KOVRA_ASSIGN(std::optional<std::string> line, source());
    if (!line) break;
    ++line_number;
    if (line->find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const json doc = json::parse(line->begin(), line->end(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return line_error(line_number, "not a JSON object");
    if (!header_seen) {
      KOVRA_TRY(check_header(doc, line_number));
      header_seen = true;
      continue;
    }
    const auto record = doc.find("record");
    if (record == doc.end() || !record->is_string()) return line_error(line_number, "no \"record\" kind");
    const auto found = by_record.find(record->get_ref<const std::string&>());
    if (found == by_record.end()) {
      return line_error(line_number, "unknown record \"" + record->get<std::string>() + "\"");
    }
    const Table& table = *found->second;
    for (const auto& [key, value] : doc.items()) {
      if (key == "record") continue;
      bool known = false;
      for (const Column& column : table.columns) known = known || key == column.name;
      if (!known) return line_error(line_number, "unknown column \"" + key + "\" in a " + table.record + " record");
    }

    auto prepared = inserts.find(&table);
    if (prepared == inserts.end()) {
      KOVRA_ASSIGN(Statement stmt, conn.prepare(insert_sql(table)));
      prepared = inserts.emplace(&table, std::move(stmt)).first;
    }
    Statement& insert = prepared->second;
    KOVRA_TRY(insert.reset());
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const Column& column = table.columns[i];
      const auto value = doc.find(column.name);
      if (value == doc.end() && !is_optional(column.kind)) {
        return line_error(line_number, std::string(table.record) + " record without \"" + column.name + "\"");
      }
      KOVRA_TRY(bind_value(insert, static_cast<int>(i) + 1, column, value == doc.end() ? json(nullptr) : *value,
                           line_number, table));
    }
    if (Status inserted = insert.run(); !inserted) {
      return line_error(line_number, std::string(table.record) + " not stored: " + inserted.error().text());
    }
    ++(table.count != nullptr ? counts.records.*table.count : counts.strengths);
  }
  if (!header_seen) return KovraError::invalid_input("not a kovra export (no header line)");
  return counts;
}

}  // namespace kovra
