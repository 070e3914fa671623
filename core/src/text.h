// UTF-8 helpers shared by the stores and the binding.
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

}  // namespace kovra
