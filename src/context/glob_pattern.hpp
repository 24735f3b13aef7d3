#pragma once
// Glob patterns for window labels and the opener's URL scope: "*" matches any
// run of characters ("/" included), "?" one character, "[...]" one character
// of a class ("[!...]" negates, "a-z" is a range). Matching covers the whole
// text, case-sensitively, character by character (UTF-8 code points).

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kasmo {

class GlobPattern {
 public:
  // Fails on an unclosed class or a reversed range ("[z-a]").
  static Result<GlobPattern> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum class Kind { Literal, AnyChar, AnyRun, Class } kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  bool matches_one(const Token& token, char32_t c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace kasmo
