/*
 * Trims Unicode white space from both ends of a UTF-8 view without copying, decoding one code
 * point at a time at the front and then at the back.
 */
#include "api/text.hpp"

#include "core/utf8.hpp"

namespace kasmo {

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `seq` must be one whole sequence as measured by utf8_sequence_length, and its byte count picks
// the lead-byte mask. Example: bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0.
char32_t decode(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    // An invalid sequence (length 0) stops trimming at the front, so malformed bytes are kept.
    if (n == 0 || !is_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    // At most three continuation bytes are stepped back over. If the suffix found is not exactly
    // one valid sequence, trimming at the back stops.
    if (utf8_sequence_length(last) != last.size() || !is_space(decode(last))) break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace kasmo
