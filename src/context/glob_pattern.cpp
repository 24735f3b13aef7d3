/*
 * Compiles a glob into a list of tokens and matches whole texts against it. Pattern and text both
 * go through the same `decode` into code points first, so a class or "?" takes one character
 * however many bytes it has. `compile` does all the parsing and reports malformed classes;
 * `matches` then walks the tokens with one backtrack point, and `matches_one` checks a single
 * non-star token against a single character.
 */
#include "context/glob_pattern.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kasmo {
namespace {

// Bytes that are not well-formed UTF-8 become values above the code point
// range, so they only ever match themselves (or "?" and "*").
std::vector<char32_t> decode(std::string_view s) {
  // A reserve of one slot per byte is enough, since every decoded value uses at least one byte.
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s.substr(i));
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      out.push_back(0x110000 + b0);
      ++i;
      continue;
    }
    // The lead byte keeps 7, 5, 4 or 3 payload bits by length, then each continuation byte adds
    // six; "é" (C3 A9) gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. A lone 0xFF byte becomes
    // 0x1100FF.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace

// The pattern text is kept alongside the tokens. Inside a class, "a-z" is a range only when the
// character after "-" is not "]": "[a-]" holds 'a' and '-', "[]a]" holds ']' and 'a', and "[!a-c]"
// is one negated range. On success `i` is left on the closing "]", so the outer loop resumes after
// it.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.text_ = std::string(pattern);
  const std::vector<char32_t> p = decode(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    Token t{};
    if (p[i] == U'*') {
      t.kind = Token::Kind::AnyRun;
    } else if (p[i] == U'?') {
      t.kind = Token::Kind::AnyChar;
    } else if (p[i] == U'[') {
      t.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        t.negated = true;
        ++j;
      }
      // A "]" right at the start is a member, not the end of the class.
      const std::size_t first = j;
      while (j < p.size() && (p[j] != U']' || j == first)) {
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          if (p[j] > p[j + 2]) return fail(fmt::format("invalid glob pattern \"{}\": reversed range", pattern));
          t.ranges.push_back({p[j], p[j + 2]});
          j += 3;
        } else {
          t.ranges.push_back({p[j], p[j]});
          ++j;
        }
      }
      if (j >= p.size()) return fail(fmt::format("invalid glob pattern \"{}\": unclosed character class", pattern));
      i = j;
    } else {
      t.kind = Token::Kind::Literal;
      t.ch = p[i];
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

// Never called with a star token by `matches`, which handles stars itself; that case returns
// false.
bool GlobPattern::matches_one(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.ch == c;
    case Token::Kind::AnyChar:
      return true;
    case Token::Kind::Class: {
      const bool in =
          std::any_of(token.ranges.begin(), token.ranges.end(), [c](const Range& r) { return r.lo <= c && c <= r.hi; });
      return in != token.negated;
    }
    case Token::Kind::AnyRun:
      break;
  }
  return false;
}

// For "a*c" against "abc": 'a' matches, the star is recorded at text position 1, 'c' fails on 'b',
// so the star takes 'b' and 'c' then matches. Stars left over once the text runs out match
// nothing, so "a*" matches "a". An empty pattern matches only empty text.
bool GlobPattern::matches(std::string_view text) const {
  const std::vector<char32_t> s = decode(text);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Greedy scan that falls back to the last "*" on a mismatch: every other
  // token takes exactly one character, so this is complete.
  std::size_t p = 0, t = 0, star = kNone, star_t = 0;
  while (t < s.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
      star = p++;
      star_t = t;
    } else if (p < tokens_.size() && matches_one(tokens_[p], s[t])) {
      ++p;
      ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  return p == tokens_.size();
}

}  // namespace kasmo
