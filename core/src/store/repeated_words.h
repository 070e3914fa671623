// Full-text ranking of a query text whose words repeat, in time linear in
// the text.
//
// FTS5 reads a text of words as one phrase per word, and bm25() sums a term
// per phrase. A text that repeats a word n times holds n identical phrases:
// FTS5 then opens n cursors on the same word and, for every matching row,
// merges the n identical position lists instance by instance, a cost that
// grows as n squared (some seconds for a few thousand repeats).
//
// Here the text is asked with each distinct phrase once, and the ranking
// function `kovra_repeat_bm25` adds the term of each phrase once per place it
// held in the original text, in that order. Identical phrases (the same
// tokens after the table's tokenizer folded case and diacritics) match the
// same rows with the same counts, so the rows, their ranks (bit for bit) and
// their order are those of the original text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db.h"

namespace kovra {

// A match text with each phrase once, and the rank expression that weighs
// each phrase as often as the original text held it.
struct MergedMatch {
  std::string match;  // the distinct words, in the order they first appear
  std::string rank;   // for `rank MATCH`: kovra_repeat_bm25('i,j,...'), one index per original phrase
};

// Makes `kovra_repeat_bm25` known to FTS5 on this connection. Called once
// for each connection opened.
Status register_repeat_ranking(Connection& conn);

// The merged form of `match` (words of letters and digits separated by
// spaces, as search_bm25 builds it), or nullopt when no phrase repeats or
// when the text holds an operator word (AND, OR, NOT), whose grouping a
// merge could change.
Result<std::optional<MergedMatch>> merge_repeated_words(Connection& conn, std::string_view match);

}  // namespace kovra
