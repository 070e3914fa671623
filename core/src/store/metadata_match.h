// Matching stored metadata in SQL, the way `metadata_matches` compares in
// C++: a wanted text equals only a text, a boolean only a boolean, and an
// integer or a real any number of the same value. Shared by every table that
// keeps metadata as a JSON object (the episodes' contexts, the scopes of
// knowledge), so that a scope means the same thing everywhere.
#pragma once

#include <string>
#include <string_view>

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

// A condition that holds when the JSON object `json_each` reaches through
// `json_each_args` (the arguments of a json_each call, for instance
// "s.metadata_json" or "e.context_json, '$.metadata'") holds every pair of
// `wanted`. Empty for an empty `wanted`; else it starts with " AND " and uses
// two parameters per pair, numbered from `first_index`, which
// `bind_metadata_condition` binds.
std::string metadata_condition(std::string_view json_each_args, const Metadata& wanted, int first_index);

Status bind_metadata_condition(Statement& stmt, const Metadata& wanted, int first_index);

}  // namespace kovra
