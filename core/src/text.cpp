/*
 * UTF-8 helpers for validating, measuring, cutting and lower-casing text, and the label builders
 * that use them. Cuts by bytes back off to the start of a character, and cuts by characters count
 * lead bytes, so neither splits a multi-byte sequence. The whitespace tests and lower-casing go
 * through ICU.
 */
#include "text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "tuning.h"

namespace kovra {

namespace {

// Continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut short by the end of the text is invalid.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if (!is_continuation(s[i + k])) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  // Counts lead bytes, so a stray continuation byte in invalid input is not counted.
  for (unsigned char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

std::string_view utf8_prefix_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Backs off from max_bytes until text[end] starts a character: with a 2-byte 'é' at bytes 3 and
  // 4 and max_bytes 4, end falls to 3. text[end] is in range because text is longer than
  // max_bytes.
  size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string_view utf8_prefix_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Returns at the lead byte of character count+1, so the prefix holds exactly count
      // characters; text with fewer characters is returned whole.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

bool is_blank(std::string_view text) {
  // ICU walks int32 offsets: scan in windows that end on a character boundary.
  constexpr size_t kWindow = size_t{1} << 30;
  while (!text.empty()) {
    std::string_view window = utf8_prefix_bytes(text, kWindow);
    // When the back-off reaches nothing (a window of continuation bytes only), the raw window is
    // taken so that the loop still advances.
    if (window.empty()) window = text.substr(0, kWindow);
    const auto* s = reinterpret_cast<const uint8_t*>(window.data());
    const auto length = static_cast<int32_t>(window.size());
    int32_t i = 0;
    while (i < length) {
      UChar32 c;
      U8_NEXT(s, i, length, c);
      // An ill-formed sequence gives c < 0 and counts as not blank; empty text is blank.
      if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    text.remove_prefix(window.size());
  }
  return true;
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX))));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string first_words(std::string_view text, size_t count) {
  std::string out;
  size_t words = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  bool in_word = false;
  size_t word_start = 0;
  auto close_word = [&](size_t end) {
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(word_start, end - word_start));
    ++words;
    in_word = false;
  };
  // Stops once count words are closed; a word still open at the end of the input is closed at i.
  while (i < length && words < count) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Bytes that are not valid UTF-8 are kept as part of a word.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (in_word) close_word(static_cast<size_t>(start));
    } else if (!in_word) {
      in_word = true;
      word_start = static_cast<size_t>(start);
    }
  }
  if (in_word && words < count) close_word(static_cast<size_t>(i));
  return out;
}

std::string category_label(std::string_view prototype_content, bool subcategory) {
  // A subcategory label is a byte prefix ending on a character boundary; other labels keep the
  // first kLabelWords words.
  if (subcategory) return std::string(utf8_prefix_bytes(prototype_content, kSubcategoryLabelBytes));
  return first_words(prototype_content, kLabelWords);
}

std::string truncate_label(std::string_view text) {
  // The "..." is added after kDisplayLabelChars characters, so a cut label is three characters
  // longer than that limit.
  if (utf8_length(text) <= kDisplayLabelChars) return std::string(text);
  return std::string(utf8_prefix_chars(text, kDisplayLabelChars)) + "...";
}

}  // namespace kovra
