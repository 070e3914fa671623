/*
 * Turns a user's query into the forms the full-text indexes are searched with. fts_match_text
 * keeps alphabetic and numeric characters byte for byte and replaces everything else with a space.
 * query_words lowercases that text, splits it into words and drops repeats and stop words.
 * any_word_expression quotes each word and joins them with OR.
 */
#include "query_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "text.h"

namespace kovra {

namespace {

// Alphabetic or numeric (Nd, Nl, No): the characters a match text keeps as
// they are. Whitespace and everything else become an ASCII space.
bool is_word_char(UChar32 c) {
  // U8_NEXT yields a negative code point for an ill-formed sequence, so those bytes fall to the
  // space branch of fts_match_text.
  if (c < 0) return false;  // ill-formed UTF-8
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Function words of English questions and statements, with the pieces that
// contractions split into once the apostrophe is gone ("i'm" -> "i", "m").
// Sorted, for binary search.
constexpr std::string_view kStopWords[] = {
    "a",       "about",   "above",  "after",  "again",  "against", "all",     "am",     "an",     "and",
    "any",     "are",     "as",     "at",     "be",     "because", "been",    "before", "being",  "below",
    "between", "both",    "but",    "by",     "can",    "could",   "d",       "did",    "do",     "does",
    "doing",   "don",     "down",   "during", "each",   "few",     "for",     "from",   "further", "had",
    "has",     "have",    "having", "he",     "her",    "here",    "hers",    "herself", "him",   "himself",
    "his",     "how",     "i",      "if",     "in",     "into",    "is",      "it",     "its",    "itself",
    "just",    "ll",      "m",      "me",     "might",  "more",    "most",    "must",   "my",     "myself",
    "no",      "nor",     "not",    "now",    "of",     "off",     "on",      "once",   "only",   "or",
    "other",   "our",     "ours",   "ourselves", "out", "over",    "own",     "re",     "s",      "same",
    "shall",   "she",     "should", "so",     "some",   "such",    "t",       "than",   "that",   "the",
    "their",   "theirs",  "them",   "themselves", "then", "there", "these",   "they",   "this",   "those",
    "through", "to",      "too",    "under",  "until",  "up",      "us",      "ve",     "very",   "was",
    "we",      "were",    "what",   "when",   "where",  "which",   "while",   "who",    "whom",   "whose",
    "why",     "will",    "with",   "would",  "you",    "your",    "yours",   "yourself", "yourselves", "ain",
    "aren",    "couldn",  "didn",   "doesn",  "hadn",   "hasn",    "haven",   "isn",    "let",    "o",
    "shan",    "shouldn", "wasn",   "weren",  "won",    "wouldn",  "y",
};

}  // namespace

std::string fts_match_text(std::string_view query) {
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const int64_t length = static_cast<int64_t>(query.size());
  std::string out;
  out.reserve(query.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one whole code point, or past an ill-formed run, so start..i is exactly
    // the bytes to copy or to replace with a single space; "dog's?" becomes "dog s ".
    U8_NEXT(s, i, length, c);
    if (is_word_char(c)) {
      out.append(query.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      out.push_back(' ');
    }
  }
  // Only the ends are trimmed, so interior runs of spaces stay ("a -- b" gives "a    b"); a query
  // with no word character gives the empty string.
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

bool is_stop_word(std::string_view word) {
  // Sorted once, on the first call, into a function-local static, so the binary search holds
  // whatever order kStopWords is written in.
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> words(std::begin(kStopWords), std::end(kStopWords));
    std::sort(words.begin(), words.end());
    return words;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), word);
}

std::vector<std::string> query_words(std::string_view query) {
  // Lowercasing after fts_match_text makes both the repeat check and the stop-word lookup
  // case-blind; >> skips whole runs of whitespace, so interior space runs yield no empty words.
  std::istringstream stream(to_lower_unicode(fts_match_text(query)));
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;  // a search of `all` per word would be quadratic in a long text
  for (std::string word; stream >> word;) {
    if (seen.insert(word).second) all.push_back(word);
  }
  std::vector<std::string> content;
  std::copy_if(all.begin(), all.end(), std::back_inserter(content),
               [](const std::string& word) { return !is_stop_word(word); });
  // Falling back to every distinct word keeps a query made only of stop words searchable: "What is
  // it?" gives [what, is, it], while "What does my dog eat?" gives [dog, eat].
  return content.empty() ? all : content;
}

std::string any_word_expression(const std::vector<std::string>& words) {
  std::string expression;
  for (const std::string& word : words) {
    // The separator goes only between words, so an empty vector yields an empty expression.
    if (!expression.empty()) expression += " OR ";
    expression += '"' + word + '"';
  }
  return expression;
}

}  // namespace kovra
