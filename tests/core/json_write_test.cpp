/*
 * Tests the JSON writer: number text from format_f64 and format_f32, string escaping, compact
 * output of Json values, and the streaming JsonWriter. The number cases fix the form: shortest
 * digits that read back to the same value, positional form within a magnitude range that differs
 * for doubles and floats, exponent form outside it with an explicit sign, ".0" on whole numbers,
 * and null for NaN and infinities.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kasmo {
namespace {

struct F64Case {
  double value;
  const char* text;
};

TEST(JsonNumberForm, DoublesUseShortestDigitsAndMagnitudeLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  // In exponent form a positive exponent carries "+" and a negative one "-".
  const F64Case cases[] = {
      // positional examples
      {0.00012, "0.00012"},
      {12.5, "12.5"},
      {3600.0, "3600.0"},
      {0.0, "0.0"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      // exponent examples
      {3e-7, "3e-7"},
      {1.25e-7, "1.25e-7"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      // boundaries of the positional range: 1e-5 <= |x| < 1e16
      {1e-5, "0.00001"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.0000000000000002e16, "1.0000000000000002e+16"},
      {-1e16, "-1e+16"},
      // not representable as JSON numbers
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // The expected text also serves as the failure label, since a double has no readable default
  // print.
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

struct F32Case {
  float value;
  const char* text;
};

// Floats switch to exponent form at 1e13 rather than 1e16, and their digits are the shortest that
// identify the float, not the double.
TEST(JsonNumberForm, FloatsUseDigitsOfTheirOwnWidth) {
  const F32Case cases[] = {
      {0.1f, "0.1"},  // not the digits of its 64-bit widening
      {0.0f, "0.0"},
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.70710677f, "0.70710677"},
      // boundaries of the positional range: 1e-6 <= |x| < 1e13
      {1e-6f, "0.000001"},
      {9.999999e-7f, "9.999999e-7"},
      {9.999999e12f, "9999999000000.0"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  // The same 0.1f widened to double needs 17 digits, which is why floats have their own formatter.
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(JsonNumberForm, ShortestDigitsReadBackExactly) {
  // A spread of values across the whole range must round-trip through the text.
  double v = 1e-300;
  // Each step multiplies by about √2, so 2000 steps grow by about 2^999.5 and run from 1e-300 up
  // to roughly 8.
  for (int i = 0; i < 2000; ++i, v *= 1.4142135623730951) {
    auto text = format_f64(v);
    auto back = parse_json(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->to_f64(), v) << text;
  }
}

TEST(JsonStrings, EscapeOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/é🎙", "\"\x7f/é🎙\""},  // DEL, solidus and non-ASCII stay as they are
      {"C:\\Users\\a b", "\"C:\\\\Users\\\\a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(std::string_view(c.in)), c.out);
}

TEST(JsonWriter, WritesCompactWithKeysOfFreeValuesInByteOrder) {
  // Given as b then a, it is written as a then b.
  JsonObject inner{{"b", Json(true)}, {"a", Json()}};
  JsonObject o{{"z", Json(std::uint64_t{18446744073709551615ull})},
               {"Z", Json(std::int64_t{-9223372036854775807LL - 1})},
               {"é", Json(1.5)},
               {"a", Json(JsonArray{Json("x"), Json(inner)})}};
  // Keys come out in byte order: "Z" (0x5A) before "a" (0x61) before "z", with "é", whose first
  // UTF-8 byte is above 0x7F, last.
  EXPECT_EQ(to_json_text(Json(o)),
            "{\"Z\":-9223372036854775808,\"a\":[\"x\",{\"a\":null,\"b\":true}],"
            "\"z\":18446744073709551615,\"é\":1.5}");
}

// The streaming writer does not sort, and field_f32 uses float digits, so 0.1f appears as 0.1.
TEST(JsonWriter, RecordEntriesKeepTheOrderWritten) {
  JsonWriter w;
  w.begin_object().field("recording", true).field_f64("seconds", 2.0).field_f32("micLevel", 0.1f);
  w.key("list").begin_array().string("a").u64(3).end_array().end_object();
  EXPECT_EQ(w.str(), "{\"recording\":true,\"seconds\":2.0,\"micLevel\":0.1,\"list\":[\"a\",3]}");
}

}  // namespace
}  // namespace kasmo
