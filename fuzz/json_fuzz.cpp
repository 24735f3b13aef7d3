// The JSON reader and writer. Properties: the skipping reader accepts exactly
// what the reading one does; a value read is written as valid UTF-8 that reads
// back as the same value, and writing that again gives the same text.

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"

using namespace kasmo;
using kasmo::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto value = parse_json(text);
  JsonCursor cursor(text);
  auto skipped = cursor.skip_value();
  const bool skip_ok = skipped && cursor.finish();
  require(skip_ok == value.has_value(), "skip_value accepts what parse_json accepts",
          value ? "parse_json accepted" : value.error().text());
  if (!value) {
    require(value.error().text().find(" at line ") != std::string::npos, "errors name their place",
            value.error().text());
    return 0;
  }

  const std::string written = to_json_text(*value);
  require(is_valid_utf8(written), "the writer writes UTF-8", written);
  auto again = parse_json(written);
  require(again.has_value(), "written text reads back", again ? written : again.error().text() + ": " + written);
  require(*again == *value, "read -> write -> read gives the same value", written);
  require(to_json_text(*again) == written, "writing is stable", written);

  // The typed readers take any value: each answers a value or an error.
  (void)describe_unexpected(*value);
  (void)read_text(*value);
  (void)read_flag(*value);
  (void)read_number(*value);
  (void)read_index(*value);
  (void)read_text_list(*value);
  return 0;
}
