// The words of a user's query, as the full-text indexes are asked for them:
// the match text FTS5 is handed, the distinct words without English stop
// words, and an expression matching any of them. Text alone, below every
// reader of the indexes (retrieval, contradiction candidates).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// The text handed to FTS5 for a user's query: every character that is not
// Unicode Alphabetic, numeric (general category Nd, Nl or No) or White_Space
// becomes a space, so quotes, asterisks, parentheses, colons, hyphens and the
// like never reach the query parser; every remaining whitespace character is
// written as an ASCII space (FTS5 separates words only at ASCII spaces, tabs
// and line ends); bytes that are not valid UTF-8 count as "other". The result
// is trimmed at both ends. Words pass unchanged, so FTS5 requires all of them,
// and a bare upper-case AND, OR or NOT is read as an operator.
std::string fts_match_text(std::string_view query);

// The distinct words of `query` in Unicode lower case, in order of first
// appearance. Punctuation separates words as in the "all words" match text
// (fts_match_text); English stop words ("what", "does", "the", "my", ...)
// are dropped unless nothing else is left.
std::vector<std::string> query_words(std::string_view query);

// An FTS5 expression matching any of `words`: each quoted, joined by OR
// ("\"dog\" OR \"name\""); empty for no words. Quoting keeps a word such as
// "not" or "and" from being read as an operator.
std::string any_word_expression(const std::vector<std::string>& words);

// True for an English stop word (lower case).
bool is_stop_word(std::string_view word);

}  // namespace kovra
