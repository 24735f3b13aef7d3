#pragma once
// Readers that turn JSON into the native records.
//
// A record is read from an object (each key matched exactly against the field
// names, unknown keys skipped, absent fields keep their defaults) or from an
// array (elements in declaration order; a short array leaves the remaining
// fields at their defaults, a long one is an error). Anything else fails with
// "invalid type: ..., expected struct <Name>".
//
// Two sources, as the callers need them:
// - `read_record` reads an already parsed value (its object members come in
//   byte order of keys, a repeated key already reduced to its last value);
// - `read_record_text` reads JSON text in document order: a repeated field is
//   "duplicate field `key`", skipped values must still be valid JSON, and only
//   JSON white space may surround the value.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"

namespace kasmo {

// Typed reading of one value, by the target type.
template <class T>
Result<T> read_as(const Json& v);
template <>
inline Result<std::string> read_as<std::string>(const Json& v) {
  return read_text(v);
}
template <>
inline Result<bool> read_as<bool>(const Json& v) {
  return read_flag(v);
}
template <>
inline Result<double> read_as<double>(const Json& v) {
  return read_number(v);
}
template <>
inline Result<std::uint32_t> read_as<std::uint32_t>(const Json& v) {
  return read_index(v);
}
template <>
inline Result<std::vector<std::string>> read_as<std::vector<std::string>>(const Json& v) {
  return read_text_list(v);
}
template <>
inline Result<Json> read_as<Json>(const Json& v) {
  return v;
}

template <class R>
struct FieldSpec {
  std::string_view key;
  Result<void> (*read)(const Json&, R&);
  bool required = false;
  // Reads the field straight from text, for nested records that keep the
  // document-order rules; when absent the field's value is parsed and `read`.
  Result<void> (*read_text)(JsonCursor&, R&) = nullptr;
};

template <class R>
struct RecordSpec {
  std::string_view name;  // as in "struct Settings"
  std::span<const FieldSpec<R>> fields;
};

namespace detail {
template <class>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};
}  // namespace detail

// A field reader that stores the value into the member `M`.
template <auto M>
Result<void> read_member(const Json& v, typename detail::member_traits<decltype(M)>::record& r) {
  using T = typename detail::member_traits<decltype(M)>::type;
  auto x = read_as<T>(v);
  if (!x) return fail(x.error());
  r.*M = std::move(*x);
  return {};
}

namespace detail {

template <class R>
Result<void> check_required(const RecordSpec<R>& spec, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", spec.fields[i].key));
  return {};
}

template <class R>
Result<void> check_short_array(const RecordSpec<R>& spec, std::size_t count) {
  for (std::size_t i = count; i < spec.fields.size(); ++i)
    if (spec.fields[i].required)
      return fail(
          fmt::format("invalid length {}, expected struct {} with {} elements", count, spec.name, spec.fields.size()));
  return {};
}

inline AppError too_long(std::size_t count) {
  return AppError(fmt::format("invalid length {}, expected fewer elements in array", count));
}

template <class R>
int field_index(const RecordSpec<R>& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].key == key) return static_cast<int>(i);
  return -1;
}

}  // namespace detail

template <class R>
Result<R> read_record(const Json& v, const RecordSpec<R>& spec, R record = R{}) {
  std::vector<bool> seen(spec.fields.size(), false);
  if (v.is_object()) {
    for (const auto& [key, value] : v.as_object()) {
      int i = detail::field_index(spec, key);
      if (i < 0) continue;
      auto r = spec.fields[static_cast<std::size_t>(i)].read(value, record);
      if (!r) return fail(r.error());
      seen[static_cast<std::size_t>(i)] = true;
    }
    auto req = detail::check_required(spec, seen);
    if (!req) return fail(req.error());
    return record;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() > spec.fields.size()) return fail(detail::too_long(a.size()));
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto r = spec.fields[i].read(a[i], record);
      if (!r) return fail(r.error());
    }
    auto s = detail::check_short_array(spec, a.size());
    if (!s) return fail(s.error());
    return record;
  }
  return fail(invalid_type(v, fmt::format("struct {}", spec.name)));
}

// Reads one record at the cursor, in document order; the caller decides what may follow.
template <class R>
Result<R> read_record_at(JsonCursor& c, const RecordSpec<R>& spec, R record = R{}) {
  auto kind = c.peek_kind();
  if (!kind) return fail(kind.error());
  auto read_field = [&](std::size_t idx) -> Result<void> {
    const auto& field = spec.fields[idx];
    if (field.read_text) return field.read_text(c, record);
    auto value = c.read_value();
    if (!value) return fail(value.error());
    if (auto r = field.read(*value, record); !r) return fail(c.error_here(r.error().text()));
    return {};
  };
  std::vector<bool> seen(spec.fields.size(), false);
  if (*kind == JsonCursor::Kind::Object) {
    if (auto b = c.begin_object(); !b) return fail(b.error());
    while (true) {
      auto key = c.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      int i = detail::field_index(spec, **key);
      if (i < 0) {
        if (auto s = c.skip_value(); !s) return fail(s.error());
        continue;
      }
      auto idx = static_cast<std::size_t>(i);
      if (seen[idx]) return fail(c.error_here(fmt::format("duplicate field `{}`", **key)));
      if (auto r = read_field(idx); !r) return fail(r.error());
      seen[idx] = true;
    }
    if (auto req = detail::check_required(spec, seen); !req) return fail(c.error_here(req.error().text()));
  } else if (*kind == JsonCursor::Kind::Array) {
    if (auto b = c.begin_array(); !b) return fail(b.error());
    std::size_t count = 0;
    while (true) {
      auto more = c.has_next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (count >= spec.fields.size()) {
        // Count the rest so the message names the whole length.
        if (auto s = c.skip_value(); !s) return fail(s.error());
      } else if (auto r = read_field(count); !r) {
        return fail(r.error());
      }
      ++count;
    }
    if (count > spec.fields.size()) return fail(c.error_here(detail::too_long(count).text()));
    if (auto s = detail::check_short_array(spec, count); !s) return fail(c.error_here(s.error().text()));
  } else {
    auto value = c.read_value();
    if (!value) return fail(value.error());
    return fail(c.error_here(invalid_type(*value, fmt::format("struct {}", spec.name)).text()));
  }
  return record;
}

template <class R>
Result<R> read_record_text(std::string_view text, const RecordSpec<R>& spec, R record = R{}) {
  JsonCursor c(text);
  auto r = read_record_at(c, spec, std::move(record));
  if (!r) return r;
  if (auto f = c.finish(); !f) return fail(f.error());
  return r;
}

// A field that holds a nested record `Spec`, read by the same rules as its parent.
template <auto M, const auto& Spec>
Result<void> read_nested(const Json& v, typename detail::member_traits<decltype(M)>::record& r) {
  auto x = read_record(v, Spec);
  if (!x) return fail(x.error());
  r.*M = std::move(*x);
  return {};
}

template <auto M, const auto& Spec>
Result<void> read_nested_text(JsonCursor& c, typename detail::member_traits<decltype(M)>::record& r) {
  auto x = read_record_at(c, Spec);
  if (!x) return fail(x.error());
  r.*M = std::move(*x);
  return {};
}

}  // namespace kasmo
