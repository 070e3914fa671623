// Checked readers for the value types the stores keep in REAL and INTEGER
// columns: 32-bit floats (weights, confidences, valences, strengths) and
// unsigned 32-bit counts. Each returns nullopt on a value of the wrong SQL
// type or out of range, the conversion error that listings skip and single-
// row reads report.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"

namespace kovra {

// A double narrowed to a 32-bit float, rounding to nearest. Magnitudes beyond
// the float range give the infinity of their sign (plain conversion would be
// undefined there).
inline float narrow_to_float(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double max = static_cast<double>(FLT_MAX);
  const double magnitude = std::fabs(value);
  if (magnitude > max) {
    // Half an ulp above FLT_MAX and beyond rounds to infinity.
    const float big = magnitude >= max + std::ldexp(1.0, 103) ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -big : big;
  }
  return static_cast<float>(value);
}

// A REAL narrowed or an INTEGER converted to a 32-bit float.
inline std::optional<float> read_float(const Statement& row, int column) {
  auto value = row.read_double(column);
  if (!value) return std::nullopt;
  return narrow_to_float(*value);
}

// An INTEGER from 0 to 4294967295.
inline std::optional<uint32_t> read_uint32(const Statement& row, int column) {
  auto value = row.read_int64(column);
  if (!value || *value < 0 || *value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*value);
}

// The records of a listing, mapped row by row with `map` (a function from the
// current row to an optional record): rows that do not map (a malformed row)
// are skipped, but a failing step is returned as the error, never as a
// shorter list.
template <class Map>
auto collect_rows(Statement& stmt, Map map) -> Result<std::vector<typename decltype(map(stmt))::value_type>> {
  using Record = typename decltype(map(stmt))::value_type;
  std::vector<Record> records;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    if (auto record = map(stmt)) records.push_back(std::move(*record));
  }
  return records;
}

// The first column of every row, as ids (of a type made from an int64_t).
// Strict where collect_rows is lenient: a value of the wrong SQL type fails
// the whole read as a conversion error in a row of `table`, as a failing
// step does.
template <class Id>
Result<std::vector<Id>> collect_ids(Statement& stmt, std::string_view table) {
  std::vector<Id> ids;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    auto id = stmt.read_int64(0);
    if (!id) return KovraError::database("conversion error in a row of " + std::string(table));
    ids.emplace_back(*id);
  }
  return ids;
}

// The first column of every row, as ids; rows whose value is of the wrong
// SQL type are skipped, as collect_rows skips them.
template <class Id>
Result<std::vector<Id>> collect_readable_ids(Statement& stmt) {
  return collect_rows(stmt, [](const Statement& row) -> std::optional<Id> {
    if (auto id = row.read_int64(0)) return Id(*id);
    return std::nullopt;
  });
}

// An id list as a JSON array, bound as one parameter and read in SQL with
// `IN (SELECT value FROM json_each(?n))`: the number of ids is then not bounded
// by a statement's parameter limit, and the statement text never varies.
inline std::string json_id_list(std::span<const int64_t> ids) {
  std::string json = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) json.push_back(',');
    json += std::to_string(ids[i]);
  }
  json.push_back(']');
  return json;
}

}  // namespace kovra
