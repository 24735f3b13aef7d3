/*
 * Validates and repairs UTF-8 by walking a string_view one sequence at a time.
 * utf8_sequence_length measures each well-formed sequence. is_valid_utf8 stops at the first zero
 * it returns, and utf8_lossy copies good sequences while invalid_stretch decides how many bytes
 * one replacement character covers.
 */
#include "core/utf8.hpp"

#include <string>

namespace kasmo {

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test makes a sequence cut off at the end count as ill-formed instead of reading
  // past the view.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Length of the ill-formed stretch at the start of `s` that stands for one
// replacement character: the lead byte with the continuation bytes that could
// still have belonged to it.
namespace {

std::size_t invalid_stretch(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t n = 1;
  // For "\xE0\x80" the second byte is below 0xA0, so only the lead is dropped; the lone 0x80 then
  // gets a replacement of its own, giving two.
  if (need == 0 || n >= s.size() || b(n) < lo || b(n) > hi) return 1;
  // The loop stops at the first non-continuation byte, so for "\xE2\x82A" it returns 2 and the 'A'
  // is kept.
  for (++n; n <= need && n < s.size() && (b(n) & 0xC0) == 0x80; ++n) {
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n == 0) {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      s.remove_prefix(invalid_stretch(s));
    } else {
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace kasmo
