// Text helpers shared by the whole library and the binding: UTF-8 checks and
// cuts, blank checks, lower-casing, word cuts and display labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

bool is_valid_utf8(std::string_view text);
// The number of Unicode scalar values in valid UTF-8 text.
size_t utf8_length(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix_bytes(std::string_view text, size_t max_bytes);
// The first `count` scalar values.
std::string_view utf8_prefix_chars(std::string_view text, size_t count);

// True when `text` holds nothing but Unicode White_Space characters (an
// empty text included). Bytes that are not valid UTF-8 count as content.
bool is_blank(std::string_view text);

// Unicode lower case of UTF-8 text (full case mapping, root locale).
std::string to_lower_unicode(std::string_view text);

// The first `count` words of `text`, split at runs of Unicode white space
// (no empty words), joined by single spaces.
std::string first_words(std::string_view text, size_t count);

// The label a category takes from its prototype's content: the first
// kLabelWords words for a top-level category, the first
// kSubcategoryLabelBytes bytes (cut on a character boundary) for a
// subcategory. Empty when the content gives nothing.
std::string category_label(std::string_view prototype_content, bool subcategory);

// The text itself when it has at most 30 characters (Unicode scalar values),
// else its first 30 characters followed by "...".
std::string truncate_label(std::string_view text);

}  // namespace kovra
