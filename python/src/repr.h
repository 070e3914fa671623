// One-line representations of the value classes, and the text formats they
// use. Plain C++: nothing here touches the interpreter.
#pragma once

#include <string>
#include <string_view>

// The core records. (This directory has a types.h of its own, the value
// classes, which shadows the core header of that name here.)
#include "kovra.h"
#include "values.h"

namespace kovra::py {

// Debug quoting: the text in double quotes, with backslash, double quote, tab,
// carriage return, line feed and NUL escaped as \\ \" \t \r \n \0 and any
// other non-printable character as \u{hex}; printable non-ASCII characters
// are kept. Bytes that are not valid UTF-8 are read as U+FFFD.
void append_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// Fixed point with exactly `digits` digits after the point: the decimal
// nearest to the exact binary value, ties to even ("0.900" for 0.9f at 3).
std::string fixed_point(double value, int digits);

// The shortest decimal that reads back as the same 32-bit float, with at
// least one digit after the point ("0.5", "1.0"); exponent form below 0.0001
// and from 1e16 up ("1e-5", "1.5e16").
std::string shortest_float(float value);

// Metadata as a dict display in key order: {"user": "maya", "turn": 3,
// "score": 0.5, "pinned": True}.
std::string metadata_text(const Metadata& metadata);

std::string repr(const QueryInput& q);
std::string repr(const NewEpisodeInput& e);
std::string repr(const InteractionInput& i);
std::string repr(const KnowledgeFilterInput& f);
std::string repr(const Episode& e);
std::string repr(const SemanticNode& n);
std::string repr(const ScoredMemory& m);
std::string repr(const Category& c);
std::string repr(const Preference& p);
std::string repr(const Impression& i);
std::string repr(const Link& l);
std::string repr(const MemoryStatus& s);
std::string repr(const PurgeReport& r);
std::string repr(const ConsolidationReport& r);
std::string repr(const PerfumingReport& r);
std::string repr(const TransformationReport& r);
std::string repr(const ForgettingReport& r);
std::string repr(const DreamReport& r);

}  // namespace kovra::py
