/*
 * Tests parse_json on text it must accept or refuse, the line and column in its errors, its
 * nesting limit, how it types numbers, and the typed readers read_text, read_flag, read_number,
 * read_index and read_text_list. Accepted input is checked through to_json_text, so each case also
 * fixes the compact text the writer gives back: no white space, escapes resolved, object keys
 * sorted and a repeated key holding its last value.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kasmo {
namespace {

// Wraps inner in depth levels; nested(2, '{', '}', "1") gives {"k":{"k":1}} and nested(2, '[',
// ']', "1") gives [[1]].
std::string nested(int depth, char open, char close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, AcceptsOneValueWithJsonWhiteSpaceAround) {
  struct Case {
    std::string in;
    std::string compact;
  };
  // Spaces, tabs, CR and LF around the value are dropped, escapes are resolved, and the result is
  // written compactly.
  const Case cases[] = {
      {" {\"a\" : 1 } ", "{\"a\":1}"},
      {"\t[1, 2]\r\n", "[1,2]"},
      {"\"\\u00e9\\/\\\"\"", "\"é/\\\"\""},
      {"\"\\ud83c\\udf99\"", "\"🎙\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},  // a repeated key keeps its last value
      {"[]", "[]"},
      {"{}", "{}"},
      {"true", "true"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text();
    EXPECT_EQ(to_json_text(*v), c.compact) << c.in;
  }
}

TEST(JsonReader, RefusesAnythingElse) {
  // Covers empty input, text after the value, number forms outside JSON's grammar, bad escapes and
  // surrogates, raw control characters, invalid UTF-8 and exponents too large for a double.
  const std::string cases[] = {
      "",
      "   ",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "nul",
      "tru",
      "NaN",
      "\x0b 1",                  // vertical tab is not JSON white space
      "\xEF\xBB\xBF{}",          // byte-order mark
      "\"\\x\"",                 // unknown escape
      "\"\\u12g4\"",             // bad hex digit
      "\"\\ud800\"",             // lone high surrogate
      "\"\\ud800\\u0041\"",      // high surrogate with a non-surrogate
      "\"\\udc00\"",             // lone low surrogate
      std::string("\"a\x01\""),  // raw control character
      "\"a\tb\"",                // raw tab
      "\"\xC0\xAF\"",            // overlong UTF-8
      "\"\xED\xA0\x80\"",        // UTF-8 surrogate
      "\"\xF4\x90\x80\x80\"",    // above U+10FFFF
      "\"\xE2\x82\"",            // truncated sequence
      "\"\xFF\"",                // never valid
      "\"unterminated",
      // out of range, however large the exponent
      "1e400",
      "-1e400",
      "1e9223372036854775807",
      "-1e9223372036854775807",
      "1e99999999999999999999999",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_json(c).has_value()) << c;
}

TEST(JsonReader, ErrorsNameTheirPlace) {
  auto v = parse_json("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "expected ident at line 2 column 11");
  // The x is the fifth character.
  EXPECT_EQ(parse_json("[1] x").error().text(), "trailing characters at line 1 column 5");
  auto huge = parse_json("1e9223372036854775807");
  ASSERT_FALSE(huge.has_value());
  // The text is 21 characters long, so the error points at its last digit.
  EXPECT_EQ(huge.error().text(), "number out of range at line 1 column 21");
}

TEST(JsonReader, NestingStopsAt128Levels) {
  for (char open : {'[', '{'}) {
    char close = open == '[' ? ']' : '}';
    // 128 levels parse; one more fails with a message that includes "recursion limit exceeded".
    EXPECT_TRUE(parse_json(nested(128, open, close, "1")).has_value()) << open;
    auto deep = parse_json(nested(129, open, close, "1"));
    ASSERT_FALSE(deep.has_value()) << open;
    EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos);
  }
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());
}

// A non-negative integer that fits 64 unsigned bits is u, a negative one that fits 64 signed bits
// is i, and anything else is a double: 18446744073709551616 is 2^64, one past the unsigned
// maximum.
TEST(JsonReader, TypesNumbersAsUnsignedSignedOrDouble) {
  struct Case {
    const char* in;
    char kind;  // u, i, d
    const char* compact;
  };
  // -0 is a double, which keeps the sign an integer would lose.
  const Case cases[] = {
      {"0", 'u', "0"},
      {"18446744073709551615", 'u', "18446744073709551615"},
      {"18446744073709551616", 'd', "1.8446744073709552e+19"},
      {"-1", 'i', "-1"},
      {"-9223372036854775808", 'i', "-9223372036854775808"},
      {"-9223372036854775809", 'd', "-9.223372036854776e+18"},
      {"-0", 'd', "-0.0"},
      {"1.0", 'd', "1.0"},
      {"1e2", 'd', "100.0"},
      {"1E-7", 'd', "1e-7"},
      // too small for a double: zero with the mantissa's sign, however small the exponent
      {"1e-400", 'd', "0.0"},
      {"-1e-400", 'd', "-0.0"},
      {"0.001e-9223372036854775808", 'd', "0.0"},
      {"-0.001e-9223372036854775808", 'd', "-0.0"},
      {"123.456e-9223372036854775808", 'd', "0.0"},
      {"1e-99999999999999999999999", 'd', "0.0"},
      // a zero mantissa stays zero, however large the exponent
      {"0e99999999999999999999", 'd', "0.0"},
      {"0.0000e9223372036854775807", 'd', "0.0"},
      {"2.5e+3", 'd', "2500.0"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    // is_u64 is checked first, so a value for which both integer tests hold is reported as 'u'.
    char kind = v->is_u64() ? 'u' : v->is_i64() ? 'i' : v->is_double() ? 'd' : '?';
    EXPECT_EQ(kind, c.kind) << c.in;
    EXPECT_EQ(to_json_text(*v), c.compact) << c.in;
  }
}

// index reads as u32: -1 and 4294967296 are integers outside its range and give "invalid value",
// while 1.5 and true are of the wrong kind and give "invalid type".
TEST(JsonTypedReading, MismatchesNameTheKindFoundAndExpected) {
  struct Case {
    const char* json;
    char reader;  // t text, f flag, n number, i index, l list
    const char* error;
  };
  const Case cases[] = {
      {"5", 't', "invalid type: integer `5`, expected a string"},
      {"null", 'f', "invalid type: null, expected a boolean"},
      {"\"yes\"", 'f', "invalid type: string \"yes\", expected a boolean"},
      {"\"1\"", 'n', "invalid type: string \"1\", expected f64"},
      {"-1", 'i', "invalid value: integer `-1`, expected u32"},
      {"1.5", 'i', "invalid type: floating point `1.5`, expected u32"},
      {"4294967296", 'i', "invalid value: integer `4294967296`, expected u32"},
      {"true", 'i', "invalid type: boolean `true`, expected u32"},
      {"{}", 'l', "invalid type: map, expected a sequence"},
      {"[\"a\",1]", 'l', "invalid type: integer `1`, expected a string"},
      {"[[]]", 't', "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    // Every case's text is valid JSON; only the reader is meant to fail.
    Json v = *parse_json(c.json);
    std::string err;
    switch (c.reader) {
      case 't':
        err = read_text(v).error().text();
        break;
      case 'f':
        err = read_flag(v).error().text();
        break;
      case 'n':
        err = read_number(v).error().text();
        break;
      case 'i':
        err = read_index(v).error().text();
        break;
      case 'l':
        err = read_text_list(v).error().text();
        break;
    }
    EXPECT_EQ(err, c.error) << c.json;
  }
  // 4294967295 is the largest u32; read_number also takes integers, signed or not, as doubles.
  EXPECT_EQ(*read_index(*parse_json("4294967295")), 4294967295u);
  EXPECT_EQ(*read_number(*parse_json("7")), 7.0);
  EXPECT_EQ(*read_number(*parse_json("-7")), -7.0);
}

}  // namespace
}  // namespace kasmo
