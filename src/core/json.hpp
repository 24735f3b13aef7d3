#pragma once
// The JSON value, writer and reader of the native side.
//
// Writing rules: compact output; records write their keys in declaration
// order; free values (`Json`) hold object members in ascending byte order of
// their keys. Texts escape only the quotation mark, the reverse solidus and
// control characters. Floating-point values use the shortest digits that read
// back at the value's own width (64 or 32 bits), positional from 1e-5 (1e-6)
// up to below 1e16 (1e13), exponent form otherwise; NaN and infinities are
// null.
//
// Reading rules: exactly one value with only JSON white space around it,
// nesting at most 128 levels, strict UTF-8 and escapes. A repeated key keeps
// its last value. Numbers are typed as unsigned 64-bit (non-negative integer
// literal that fits), signed 64-bit (negative integer literal that fits) or
// double (everything else).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kasmo {

class Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json, std::less<>>;

class Json {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject>;

  Json() : v_(nullptr) {}
  Json(std::nullptr_t) : v_(nullptr) {}
  Json(bool b) : v_(b) {}
  Json(std::uint64_t u) : v_(u) {}
  Json(std::int64_t i) : v_(i) {}
  Json(int i) : v_(static_cast<std::int64_t>(i)) {}
  Json(double d) : v_(d) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(JsonArray a) : v_(std::move(a)) {}
  Json(JsonObject o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_u64() const { return std::holds_alternative<std::uint64_t>(v_); }
  bool is_i64() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_u64() || is_i64() || is_double(); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<JsonArray>(v_); }
  bool is_object() const { return std::holds_alternative<JsonObject>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Any number as a 64-bit float.
  double to_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Member lookup; nullptr when this is not an object or has no such key.
  const Json* find(std::string_view key) const;

  const Storage& storage() const { return v_; }
  bool operator==(const Json&) const = default;

 private:
  Storage v_;
};

// --- writing -------------------------------------------------------------

// Appends the JSON number form of a 64-bit or 32-bit float.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
std::string format_f64(double v);
std::string format_f32(float v);

// Appends `s` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view s);

// A compact streaming writer; commas are placed automatically.
class JsonWriter {
 public:
  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& f32(float v);
  JsonWriter& string(std::string_view s);
  JsonWriter& value(const Json& v);
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  // Entry writers: one `"key":value` member of an object.
  JsonWriter& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  JsonWriter& field(std::string_view k, const char* s) { return key(k).string(s); }
  JsonWriter& field(std::string_view k, bool b) { return key(k).boolean(b); }
  JsonWriter& field_u64(std::string_view k, std::uint64_t v) { return key(k).u64(v); }
  JsonWriter& field_f64(std::string_view k, double v) { return key(k).f64(v); }
  JsonWriter& field_f32(std::string_view k, float v) { return key(k).f32(v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

// Reply values by type; records add overloads of their own next to their type.
inline void write_json(JsonWriter& w, const Json& v) { w.value(v); }
inline void write_json(JsonWriter& w, const std::string& s) { w.string(s); }
inline void write_json(JsonWriter& w, bool b) { w.boolean(b); }
inline void write_json(JsonWriter& w, std::nullptr_t) { w.null(); }
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}

// The compact text of a free value.
std::string to_json_text(const Json& v);
// A text as a JSON string.
std::string to_json_text(std::string_view s);
inline std::string to_json_text(const std::string& s) { return to_json_text(std::string_view(s)); }
inline std::string to_json_text(const char* s) { return to_json_text(std::string_view(s)); }

// --- reading -------------------------------------------------------------

constexpr int kJsonMaxDepth = 128;

// A pull reader over one JSON text, for readers that need document order
// (record readers that report repeated keys). Errors carry "at line L column C".
class JsonCursor {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  explicit JsonCursor(std::string_view text) : s_(text) {}

  // The kind of the next value (after white space).
  Result<Kind> peek_kind();
  // Reads one whole value.
  Result<Json> read_value();
  // Reads and checks one value without keeping it.
  Result<void> skip_value();

  // Objects: begin_object, then next_key until it yields nothing; after each
  // key, read or skip its value.
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key();
  // Arrays: begin_array, then has_next_element before each element.
  Result<void> begin_array();
  Result<bool> has_next_element();

  // Only white space may remain.
  Result<void> finish();

  // Appends " at line L column C" for the current position.
  AppError error_here(std::string message) const;

 private:
  Result<Json> parse_value(int depth);
  Result<void> skip(int depth);
  Result<std::string> parse_string_body();
  Result<Json> parse_number();
  Result<void> expect_literal(std::string_view word);
  void skip_ws();
  bool at_end() const { return pos_ >= s_.size(); }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Per open container: whether an element has been read already.
  std::vector<bool> first_;
};

// Parses exactly one JSON value.
Result<Json> parse_json(std::string_view text);

// --- typed reading of values (argument and record fields) -----------------

// How a found value is named in type errors: "integer `5`", "string \"x\"", ...
std::string describe_unexpected(const Json& v);
// "invalid type: <found>, expected <what>"
AppError invalid_type(const Json& found, std::string_view expected);

Result<std::string> read_text(const Json& v);                    // expected "a string"
Result<bool> read_flag(const Json& v);                           // expected "a boolean"
Result<double> read_number(const Json& v);                       // expected "f64"
Result<std::uint32_t> read_index(const Json& v);                 // expected "u32"
Result<std::vector<std::string>> read_text_list(const Json& v);  // expected "a sequence"

}  // namespace kasmo
