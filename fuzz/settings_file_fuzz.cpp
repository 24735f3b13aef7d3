// The settings file reader. Properties: a file that reads as settings reads
// the same as a parsed value (the `settings` argument's reader); its record
// written in the file's layout reads back as the same record, and writing
// that again gives the same text; the commands' compact form reads back too.

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "settings/settings.hpp"

using namespace kasmo;
using kasmo::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto settings = read_settings_file_text(text);
  auto value = parse_json(text);
  if (!settings) {
    // A repeated key fails the file's reader but not the value's: only no crash here.
    if (value) (void)read_settings_value(*value);
    return 0;
  }

  require(value.has_value(), "a settings file is JSON");
  auto from_value = read_settings_value(*value);
  require(from_value.has_value() && *from_value == *settings, "the file and the argument read alike",
          from_value ? serialize_settings(*from_value) : from_value.error().text());

  const std::string file = settings_file_text(*settings);
  auto back = read_settings_file_text(file);
  require(back.has_value() && *back == *settings, "read -> write -> read gives the same settings", file);
  require(settings_file_text(*back) == file, "writing the file is stable", file);

  const std::string compact = serialize_settings(*settings);
  auto compact_value = parse_json(compact);
  require(compact_value.has_value(), "the compact form is JSON", compact);
  auto from_compact = read_settings_value(*compact_value);
  require(from_compact.has_value() && *from_compact == *settings, "the compact form reads back", compact);
  return 0;
}
