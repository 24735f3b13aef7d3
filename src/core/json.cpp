/*
 * Serializes and parses JSON: numbers get a shortest round-trip text, strings are escaped,
 * `JsonWriter` appends compact text and `JsonCursor` reads text step by step, with typed readers
 * on top that turn wrong shapes into error text. The writer keeps one flag, `need_comma_`, that
 * every emitting method consults so that separators land only between siblings. The cursor keeps a
 * byte position and a stack `first_` with one entry per open container: `begin_object` must be
 * followed by `next_key` calls until one returns empty, and `begin_array` by `has_next_element`
 * calls until one returns false, each value being read or skipped in between. `parse_json` builds
 * a whole tree through the same cursor and then requires that only whitespace remains.
 */
#include "core/json.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/utf8.hpp"

namespace kasmo {

// Integers are widened to double, so a magnitude above 2^53 may lose its lowest digits.
double Json::to_f64() const {
  if (is_u64()) return static_cast<double>(as_u64());
  if (is_i64()) return static_cast<double>(as_i64());
  return as_double();
}

// The pointer refers into this object's storage; null both for a non-object and for a missing key.
const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// --- number form ----------------------------------------------------------

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value either
// positionally (when min_exp <= decimal exponent < max_exp) or in exponent form.
template <class F>
void append_float(std::string& out, F v, int min_exp, int max_exp) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero keeps its sign and a ".0", so it reads back as a float and not as an integer.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same value;
  // 1234.5 gives "1.2345e+03", so digits becomes "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  // Traces: 1234.5 (n 5, exp 3) prints "1234.5"; 100.0 (digits "1", exp 2) gets two zeros and
  // prints "100.0"; 0.00012 (digits "12", exp -4) prints "0.00012"; with the f64 bounds 1e20 has
  // exp 20 past 16 and prints "1e+20".
  if (exp >= min_exp && exp < max_exp) {
    if (exp >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
      out += ".0";
    } else if (exp >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // Exponent form keeps one digit before the point and no point when only one digit exists, e.g.
  // 1.2e-7 prints "1.2e-7".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
}

}  // namespace

// Positional form runs from 1e-5 up to below 1e16 for doubles, and from 1e-6 up to below 1e13 for
// floats.
void append_f64(std::string& out, double v) { append_float(out, v, -5, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, -6, 13); }

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// --- writer ---------------------------------------------------------------

void JsonWriter::separate() {
  // `need_comma_` is set after each value and cleared by an opening bracket or a key, so neither
  // the first member of a container nor the value after a key gets a comma.
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  separate();
  append_f64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  separate();
  append_f32(out_, v);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
  return *this;
}

// Recurses through arrays and objects; object members are written in the container's iteration
// order.
JsonWriter& JsonWriter::value(const Json& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          u64(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          i64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          begin_array();
          for (const auto& e : x) value(e);
          end_array();
        } else {
          begin_object();
          for (const auto& [k, e] : x) {
            key(k);
            value(e);
          }
          end_object();
        }
      },
      v.storage());
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

// Closing does not call separate, since no comma may come before a bracket; setting the flag makes
// the next sibling get one.
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

// The comma goes before the key; clearing the flag afterwards lets the value follow the colon
// directly.
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

// Produces compact text with no whitespace between tokens.
std::string to_json_text(const Json& v) { return JsonWriter().value(v).take(); }

std::string to_json_text(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// --- reader ---------------------------------------------------------------

// The position is that of the offending byte (1-based column); at the end of
// the input, that of the last byte.
AppError JsonCursor::error_here(std::string message) const {
  // Example: in "{\n x" with pos_ at the x (index 3), line is 2, line_start 2 and column 2; for
  // "[1," with pos_ at the end, column is 3, the last byte.
  std::size_t line = 1, line_start = 0;
  const std::size_t end = std::min(pos_, s_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = end - line_start + (pos_ < s_.size() ? 1 : 0);
  return AppError(fmt::format("{} at line {} column {}", message, line, column));
}

// Only the four JSON whitespace bytes are skipped.
void JsonCursor::skip_ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      ++pos_;
    else
      break;
  }
}

// Decides by the first byte alone and consumes nothing; the literal or number is checked by
// whoever reads it.
Result<JsonCursor::Kind> JsonCursor::peek_kind() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing a value"));
  switch (s_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Kind::Number;
      return fail(error_here("expected value"));
  }
}

// "nul" ends in an EOF error and "nulx" in "expected ident"; bytes after a complete word are left
// for the caller to reject.
Result<void> JsonCursor::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    if (s_[pos_] != c) return fail(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

namespace {

// Gives -1 for anything that is not a hex digit, which the caller reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Callers pass at most 0x10FFFF: one escape gives at most 0xFFFF and a surrogate pair at most
// 0x10FFFF. For 0xE9 the bytes are 0xC3 and 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a well-formed number that does not fit a double is too large rather
// than too small. The value lies between 10^(m-1) and 10^m, m being the digits
// before the point counted from the first non-zero one (negative for zeros
// after the point) plus the exponent; a number out of range has m hundreds
// away from zero, so its sign decides. The exponent and the digit counts may be
// as large as the input is long, so m is never computed: its sign comes from
// comparing unsigned counts, and the exponent saturates at a value no count can
// reach.
bool out_of_range_is_overflow(std::string_view text) {
  // Traces: "1e400" has one digit before the point and a positive exponent, so overflow; "1e-400"
  // has exp 400 not below 1, so underflow; "0.001e400" has two zeros after the point and exp 400
  // above 2, so overflow. A leading '-' is skipped by the search for the first non-zero digit.
  std::string_view mant = text;
  std::string_view exp_text;
  if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mant = text.substr(0, e);
    exp_text = text.substr(e + 1);
  }
  auto first = mant.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero
  auto point = mant.find('.');
  if (point == std::string_view::npos) point = mant.size();

  bool exp_negative = false;
  if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
    exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t exp = 0;
  for (char c : exp_text) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Saturating at the largest value keeps the comparisons below right however many exponent
    // digits there are.
    exp = exp > (kMax - d) / 10 ? kMax : exp * 10 + d;
  }

  if (first < point) {  // digits before the point: m = (point - first) ± exp
    std::uint64_t before = point - first;
    return !exp_negative || exp < before;
  }
  std::uint64_t zeros = first - point - 1;  // m = -zeros ± exp
  return !exp_negative && exp > zeros;
}

}  // namespace

// Reads a string after its opening quote has been seen at pos_.
Result<std::string> JsonCursor::parse_string_body() {
  // Precondition: pos_ is on the opening quote; on success pos_ ends just past the closing one.
  ++pos_;  // opening quote
  std::string out;
  while (true) {
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw control bytes must be escaped in JSON strings.
    if (c < 0x20) return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      // Multi-byte UTF-8 sequences are copied whole; a zero length from utf8_sequence_length is
      // taken as invalid.
      std::size_t n = utf8_sequence_length(s_.substr(pos_));
      if (n == 0) return fail(error_here("invalid unicode code point"));
      out.append(s_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Consumes exactly four hex digits, whatever their case.
        auto read_hex4 = [this]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail(error_here("EOF while parsing a string"));
            int h = hex_value(s_[pos_++]);
            if (h < 0) return fail(error_here("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto cp = read_hex4();
        if (!cp) return fail(cp.error());
        std::uint32_t code = *cp;
        // A trailing surrogate with no leading one before it is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
            return fail(error_here("unexpected end of hex escape"));
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return fail(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
  }
}

// Follows the JSON grammar: no '+' sign, no leading zeros, and digits required after '.' and after
// 'e'. Integer text becomes u64 when non-negative and i64 when negative, each only if it fits;
// anything else is read as a double, so 18446744073709551616 becomes a float.
Result<Json> JsonCursor::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (s_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [this] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (!digit()) return fail(error_here("invalid number"));
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
  if (s_[pos_] == '0') {
    ++pos_;
    if (digit()) return fail(error_here("invalid number"));
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (!at_end() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) return fail(error_here("invalid number"));
    while (digit()) ++pos_;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return fail(error_here("invalid number"));
    while (digit()) ++pos_;
  }
  std::string_view text = s_.substr(start, pos_ - start);
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc()) return Json(u);
    } else {
      std::int64_t i = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      // "-0" is not a negative integer: it stays a float, as -0.0.
      if (r.ec == std::errc() && i != 0) return Json(i);
    }
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // to_chars and from_chars report a value beyond double's range this way, so the text itself
  // decides its direction.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    if (out_of_range_is_overflow(text)) return fail(error_here("number out of range"));
    return Json(negative ? -0.0 : 0.0);
  }
  if (r.ec != std::errc()) return fail(error_here("invalid number"));
  return Json(d);
}

// `depth` counts the containers already open; the limit is checked before a container is entered.
// Repeated object keys keep the last value, as insert_or_assign replaces.
Result<Json> JsonCursor::parse_value(int depth) {
  auto kind = peek_kind();
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case Kind::Null: {
      auto r = expect_literal("null");
      if (!r) return fail(r.error());
      return Json();
    }
    case Kind::Bool: {
      bool t = s_[pos_] == 't';
      auto r = expect_literal(t ? "true" : "false");
      if (!r) return fail(r.error());
      return Json(t);
    }
    case Kind::Number:
      return parse_number();
    case Kind::String: {
      auto s = parse_string_body();
      if (!s) return fail(s.error());
      return Json(std::move(*s));
    }
    case Kind::Array: {
      if (depth >= kJsonMaxDepth) return fail(error_here("recursion limit exceeded"));
      auto b = begin_array();
      if (!b) return fail(b.error());
      JsonArray arr;
      while (true) {
        auto more = has_next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto v = parse_value(depth + 1);
        if (!v) return fail(v.error());
        arr.push_back(std::move(*v));
      }
      return Json(std::move(arr));
    }
    case Kind::Object: {
      if (depth >= kJsonMaxDepth) return fail(error_here("recursion limit exceeded"));
      auto b = begin_object();
      if (!b) return fail(b.error());
      JsonObject obj;
      while (true) {
        auto k = next_key();
        if (!k) return fail(k.error());
        if (!*k) break;
        auto v = parse_value(depth + 1);
        if (!v) return fail(v.error());
        obj.insert_or_assign(std::move(**k), std::move(*v));
      }
      return Json(std::move(obj));
    }
  }
  return fail(error_here("expected value"));
}

// Scalars are checked by parsing them fully; containers are walked without building any values,
// under the same depth limit as parse_value.
Result<void> JsonCursor::skip(int depth) {
  auto kind = peek_kind();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::Array && *kind != Kind::Object) {
    auto v = parse_value(depth);
    if (!v) return fail(v.error());
    return {};
  }
  if (depth >= kJsonMaxDepth) return fail(error_here("recursion limit exceeded"));
  if (*kind == Kind::Array) {
    auto b = begin_array();
    if (!b) return b;
    while (true) {
      auto more = has_next_element();
      if (!more) return fail(more.error());
      if (!*more) return {};
      auto r = skip(depth + 1);
      if (!r) return r;
    }
  }
  auto b = begin_object();
  if (!b) return b;
  while (true) {
    auto k = next_key();
    if (!k) return fail(k.error());
    if (!*k) return {};
    auto r = skip(depth + 1);
    if (!r) return r;
  }
}

// Starting from the size of first_ makes containers opened by hand through begin_object or
// begin_array count toward the depth limit.
Result<Json> JsonCursor::read_value() { return parse_value(static_cast<int>(first_.size())); }
Result<void> JsonCursor::skip_value() { return skip(static_cast<int>(first_.size())); }

// Pushes a first-member flag that the matching next_key pops at the closing brace.
Result<void> JsonCursor::begin_object() {
  skip_ws();
  if (at_end() || s_[pos_] != '{') return fail(error_here("expected `{`"));
  ++pos_;
  first_.push_back(true);
  return {};
}

// Must only be called inside an object opened by begin_object. An empty result means the brace was
// consumed and the level popped; otherwise the cursor is left at the member's value, which must be
// read or skipped before the next call. A comma is required between members and one before the
// brace is an error.
Result<std::optional<std::string>> JsonCursor::next_key() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing an object"));
  bool first = first_.back();
  if (s_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return std::optional<std::string>();
  }
  if (!first) {
    if (s_[pos_] != ',') return fail(error_here("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return fail(error_here("EOF while parsing an object"));
    if (s_[pos_] == '}') return fail(error_here("trailing comma"));
  }
  if (s_[pos_] != '"') return fail(error_here("key must be a string"));
  auto key = parse_string_body();
  if (!key) return fail(key.error());
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing an object"));
  if (s_[pos_] != ':') return fail(error_here("expected `:`"));
  ++pos_;
  first_.back() = false;
  return std::optional<std::string>(std::move(*key));
}

Result<void> JsonCursor::begin_array() {
  skip_ws();
  if (at_end() || s_[pos_] != '[') return fail(error_here("expected `[`"));
  ++pos_;
  first_.push_back(true);
  return {};
}

// The array counterpart of next_key: false means the bracket was consumed and the level popped;
// true leaves the cursor at an element that must be read or skipped next.
Result<bool> JsonCursor::has_next_element() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing a list"));
  if (s_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') return fail(error_here("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (at_end()) return fail(error_here("EOF while parsing a list"));
    if (s_[pos_] == ']') return fail(error_here("trailing comma"));
  }
  first_.back() = false;
  return true;
}

// Call after the top-level value: only whitespace may remain.
Result<void> JsonCursor::finish() {
  skip_ws();
  if (!at_end()) return fail(error_here("trailing characters"));
  return {};
}

// A complete document: one value followed only by whitespace, e.g. "1 2" fails with trailing
// characters.
Result<Json> parse_json(std::string_view text) {
  JsonCursor c(text);
  auto v = c.read_value();
  if (!v) return v;
  auto f = c.finish();
  if (!f) return fail(f.error());
  return v;
}

// --- typed reading --------------------------------------------------------

std::string describe_unexpected(const Json& v) {
  // Wording for type errors; a string is shown quoted and escaped, while arrays and objects are
  // named without their content.
  if (v.is_null()) return "null";
  if (v.is_bool()) return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
  if (v.is_u64()) return fmt::format("integer `{}`", v.as_u64());
  if (v.is_i64()) return fmt::format("integer `{}`", v.as_i64());
  if (v.is_double()) return fmt::format("floating point `{}`", format_f64(v.as_double()));
  if (v.is_string()) return "string " + to_json_text(v.as_string());
  if (v.is_array()) return "sequence";
  return "map";
}

AppError invalid_type(const Json& found, std::string_view expected) {
  return AppError(fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected));
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<bool> read_flag(const Json& v) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<double> read_number(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.to_f64();
}

// An i64 value, which the parser only makes for negative integers, is always refused, as is a u64
// above 0xFFFFFFFF; a float such as 1.0 is an invalid type even when whole.
Result<std::uint32_t> read_index(const Json& v) {
  if (v.is_u64()) {
    if (v.as_u64() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.as_u64());
    return fail(fmt::format("invalid value: integer `{}`, expected u32", v.as_u64()));
  }
  if (v.is_i64()) return fail(fmt::format("invalid value: integer `{}`, expected u32", v.as_i64()));
  return fail(invalid_type(v, "u32"));
}

// The first element that is not a string fails the whole list with that element's error.
Result<std::vector<std::string>> read_text_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    auto s = read_text(e);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace kasmo
