/*
 * Turns accelerator text into a Shortcut and back. parse_shortcut splits on '+', reads every part
 * but the last as a modifier and the last as the key, and Shortcut::text writes the set modifiers
 * in a fixed order before the key.
 */
#include "platform/global_shortcut.hpp"

#include <vector>

namespace kasmo {

namespace {

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Shortcut::text() const {
  std::string out;
  // Modifiers come out in this order whatever order they were parsed in, so equal shortcuts give
  // equal text.
  for (auto [on, name] : {std::pair{ctrl, "Control"}, {shift, "Shift"}, {alt, "Alt"}, {super, "Super"}}) {
    if (!on) continue;
    out += name;
    out += '+';
  }
  return out + key;
}

Result<Shortcut> parse_shortcut(std::string_view accelerator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = accelerator.find('+', start);
    // Empty parts are kept, so "Ctrl++R" yields an empty modifier and fails below, and a trailing
    // '+' leaves an empty key.
    parts.push_back(accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut s;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view m = parts[i];
    bool* flag = nullptr;
    if (equal_no_case(m, "CmdOrCtrl") || equal_no_case(m, "CommandOrControl") || equal_no_case(m, "Ctrl") ||
        equal_no_case(m, "Control"))
      flag = &s.ctrl;
    else if (equal_no_case(m, "Shift"))
      flag = &s.shift;
    else if (equal_no_case(m, "Alt") || equal_no_case(m, "Option"))
      flag = &s.alt;
    else if (equal_no_case(m, "Super") || equal_no_case(m, "Meta"))
      flag = &s.super;
    // An unknown modifier, or one named twice such as "Ctrl+Control+R", is refused.
    if (!flag || *flag) return fail("invalid accelerator: " + std::string(accelerator));
    *flag = true;
  }
  std::string_view key = parts.back();
  if (key.empty()) return fail("invalid accelerator: " + std::string(accelerator));
  // One letter or digit is kept upper-case; a named key as written.
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return fail("invalid key: " + std::string(key));
    s.key = std::string(1, c);
  } else {
    s.key = std::string(key);
  }
  return s;
}

}  // namespace kasmo
