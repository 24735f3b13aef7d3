/*
 * Serves scheme requests: positional reads from an opened asset file, and parsing of "range"
 * header values into inclusive byte ranges cut to the file's length. `read_into` loops on `pread`
 * until the buffer is full, and `read` allocates the string and fills it that way.
 * `parse_byte_ranges` splits the value on commas and accepts suffix, open-ended and closed ranges.
 * Any unsatisfiable item fails the whole header.
 */
#include "platform/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/fs.hpp"

namespace kasmo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The projections lowercase both sides, ASCII letters only, so "BYTES=" matches "bytes=".
  return s.size() >= prefix.size() && std::ranges::equal(s.substr(0, prefix.size()), prefix, {}, lower, lower);
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects empty text, trailing characters, signs and values too large for 64 bits, since
  // `from_chars` stops early or reports an error in each of these cases.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<void> AssetFile::read_into(std::uint64_t offset, std::span<char> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // `pread` leaves the descriptor's file offset alone, which is why this method can be const. It
    // may return fewer bytes than asked, so the loop continues from `done`.
    ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // A file that shrank after opening returns 0 here; this ends the loop with an error instead of
    // spinning.
    if (n == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> AssetFile::read(std::uint64_t offset, std::uint64_t length) const {
  std::string out(length, '\0');
  if (auto r = read_into(offset, out); !r) return std::unexpected(r.error());
  return out;
}

std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, std::uint64_t length) {
  value = trim(value);
  constexpr std::string_view unit = "bytes=";
  if (!starts_with_ignoring_case(value, unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  std::vector<ByteRange> ranges;
  std::size_t start = 0;
  // Using `<=` lets the text after the last comma be read. Empty items, as in "0-1,", are skipped.
  while (start <= value.size()) {
    std::size_t end = std::min(value.find(',', start), value.size());
    std::string_view item = trim(value.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first_text = trim(item.substr(0, dash));
    auto last_text = trim(item.substr(dash + 1));
    if (first_text.empty()) {  // the last N bytes
      auto n = parse_number(last_text);
      if (!n || *n == 0 || length == 0) return std::nullopt;
      // For a length of 100, "-30" gives {70, 99}, and "-500" is clipped to {0, 99}. "-0" or an
      // empty file cannot be satisfied.
      ranges.push_back({length - std::min(*n, length), length - 1});
      continue;
    }
    auto first = parse_number(first_text);
    if (!first || *first >= length) return std::nullopt;
    std::uint64_t last = length - 1;
    if (!last_text.empty()) {
      auto l = parse_number(last_text);
      if (!l || *l < *first) return std::nullopt;
      // For a length of 100, "90-200" gives {90, 99}, and "50-" gives {50, 99} through the default
      // above.
      last = std::min(*l, last);
    }
    ranges.push_back({*first, last});
  }
  // "bytes=" alone, or only commas, gives no ranges and counts as no valid header.
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

}  // namespace kasmo
