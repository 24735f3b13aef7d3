#include <array>

#include <gtest/gtest.h>

#include "core/record.hpp"

namespace kasmo {
namespace {

// A small record with one required field, to show the reader's rules.
struct Sample {
  std::string name;
  bool on = true;
  std::string token;
};

constexpr std::array<FieldSpec<Sample>, 3> kFields{{
    {"name", read_member<&Sample::name>},
    {"on", read_member<&Sample::on>},
    {"token", read_member<&Sample::token>, true},
}};
constexpr RecordSpec<Sample> kSpec{"Sample", kFields};

TEST(RecordReader, ObjectAndArrayForms) {
  auto a = read_record(*parse_json("{\"token\":\"t\",\"extra\":[1],\"name\":\"n\"}"), kSpec);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->name, "n");
  EXPECT_TRUE(a->on);  // absent: default
  EXPECT_EQ(a->token, "t");

  auto b = read_record_text("[\"n\", false, \"t\"]", kSpec);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_FALSE(b->on);
}

TEST(RecordReader, Errors) {
  struct Case {
    const char* json;
    const char* value_error;  // reading the parsed value
    const char* text_error;   // reading the text in document order (prefix)
  };
  const Case cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct Sample",
       "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample", "invalid type: null, expected struct Sample"},
      {"{\"name\":5,\"token\":\"t\"}", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {"{\"name\":\"n\"}", "missing field `token`", "missing field `token`"},
      {"[\"n\"]", "invalid length 1, expected struct Sample with 3 elements",
       "invalid length 1, expected struct Sample with 3 elements"},
      {"[\"n\",true,\"t\",1]", "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto v = read_record(*parse_json(c.json), kSpec);
    ASSERT_FALSE(v.has_value()) << c.json;
    EXPECT_EQ(v.error().text(), c.value_error) << c.json;
    auto t = read_record_text(c.json, kSpec);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_EQ(t.error().text().rfind(c.text_error, 0), 0u) << t.error().text();
  }
}

TEST(RecordReader, DocumentOrderRulesOfTheTextReader) {
  // A repeated field is an error in text; in a parsed value the last one wins.
  const char* dup = "{\"token\":\"a\",\"name\":\"x\",\"token\":\"b\"}";
  auto t = read_record_text(dup, kSpec);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text().rfind("duplicate field `token`", 0), 0u) << t.error().text();
  EXPECT_EQ(read_record(*parse_json(dup), kSpec)->token, "b");

  // The first bad field in document order decides the message.
  auto order = read_record_text("{\"on\":1,\"name\":2,\"token\":\"t\"}", kSpec);
  EXPECT_EQ(order.error().text().rfind("invalid type: integer `1`, expected a boolean", 0), 0u);
  // ...while a parsed value is read in byte order of its keys.
  auto sorted = read_record(*parse_json("{\"on\":1,\"name\":2,\"token\":\"t\"}"), kSpec);
  EXPECT_EQ(sorted.error().text(), "invalid type: integer `2`, expected a string");

  // A skipped key's value must still be valid JSON, and nothing may follow the value.
  EXPECT_FALSE(read_record_text("{\"x\":[1,,2],\"token\":\"t\"}", kSpec).has_value());
  EXPECT_FALSE(read_record_text("{\"token\":\"t\"} x", kSpec).has_value());
  EXPECT_TRUE(read_record_text(" \r\n\t{\"token\":\"t\"}\n ", kSpec).has_value());
}

}  // namespace
}  // namespace kasmo
