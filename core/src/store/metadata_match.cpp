/*
 * Builds SQL conditions requiring a JSON object to hold each wanted metadata pair, and binds their
 * parameters. The condition and the binding must be given the same `wanted` and `first_index`,
 * since both walk the pairs in one order, giving each pair its key parameter and then its value
 * parameter.
 */
#include "store/metadata_match.h"

namespace kovra {

namespace {

// The json_each types a wanted value may equal.
const char* json_types_equal_to(const MetadataValue& value) {
  if (std::holds_alternative<bool>(value)) return "('true','false')";
  if (std::holds_alternative<std::string>(value)) return "('text')";
  // Any other value is a number, so an integer also matches a real atom and the reverse.
  return "('integer','real')";
}

}  // namespace

std::string metadata_condition(std::string_view json_each_args, const Metadata& wanted, int first_index) {
  std::string sql;
  int index = first_index;
  for (const auto& [key, value] : wanted) {
    // For example, `first_index` 3 with two pairs uses ?3 and ?4, then ?5 and ?6.
    const std::string key_param = "?" + std::to_string(index++);
    const std::string value_param = "?" + std::to_string(index++);
    sql += " AND EXISTS (SELECT 1 FROM json_each(" + std::string(json_each_args) + ") m WHERE m.key = " +
           key_param + " AND m.type IN " + json_types_equal_to(value) + " AND m.atom = " + value_param + ")";
  }
  return sql;
}

Status bind_metadata_condition(Statement& stmt, const Metadata& wanted, int first_index) {
  int index = first_index;
  for (const auto& [key, value] : wanted) {
    KOVRA_TRY(stmt.bind(index++, key));
    // A boolean's atom is 1 or 0.
    if (const auto* b = std::get_if<bool>(&value)) {
      KOVRA_TRY(stmt.bind(index++, int64_t{*b ? 1 : 0}));
    } else {
      // Text and numbers are bound as their own types.
      KOVRA_TRY(std::visit([&](const auto& v) { return stmt.bind(index++, v); }, value));
    }
  }
  return {};
}

}  // namespace kovra
