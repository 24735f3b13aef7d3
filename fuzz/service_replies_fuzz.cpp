// The readers of the meeting service's replies, each given the same bytes: the
// sign-in reply record, an error reply's message, the web link's address and
// the audio download's content type. (Meeting records reach the page as the
// JSON values read by the JSON reader, fuzzed on its own.)
// Properties: a sign-in reply that reads is JSON, and its record written as an
// object or as an array reads back the same; an error reply's text is its
// "message", else its "error", else the status line; a link that is taken is an
// http(s) address with a host and no blanks or controls; every content type
// names one of the cache's extensions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/audio_cache.hpp"
#include "api/auth.hpp"
#include "api/service.hpp"
#include "api/web_link.hpp"
#include "core/json.hpp"
#include "fuzz_support.hpp"

using namespace kasmo;
using kasmo::fuzz::require;

namespace {

bool operator==(const SignInReply& a, const SignInReply& b) { return a.token == b.token && a.user == b.user; }

void check_sign_in_reply(std::string_view text) {
  auto reply = read_sign_in_reply(text);
  if (!reply) return;
  require(parse_json(text).has_value(), "a sign-in reply that reads is JSON");

  JsonWriter object;
  object.begin_object().field("token", reply->token).key("user");
  write_json(object, reply->user);
  object.end_object();
  auto from_object = read_sign_in_reply(object.str());
  require(from_object.has_value() && *from_object == *reply, "the reply written as an object reads back", object.str());

  JsonWriter array;
  array.begin_array().string(reply->token).begin_array();
  array.string(reply->user.id).string(reply->user.name).string(reply->user.email).end_array().end_array();
  auto from_array = read_sign_in_reply(array.str());
  require(from_array.has_value() && *from_array == *reply, "the reply written as an array reads back", array.str());
}

void check_error_reply(std::string_view text) {
  auto value = parse_json(text);
  for (long status : {400L, 401L, 404L, 422L, 500L, 503L, 599L}) {
    const std::string error = server_error(status, text).text();
    std::optional<std::string> expected;
    if (value && value->is_object()) {
      if (const Json* m = value->find("message"); m && m->is_string())
        expected = m->as_string();
      else if (const Json* e = value->find("error"); e && e->is_string())
        expected = e->as_string();
    }
    if (expected)
      require(error == *expected, "an error reply's text is its message or error", error);
    else
      require(error.starts_with("HTTP " + std::to_string(status) + " "), "otherwise the status line", error);
    (void)server_error(status, std::nullopt);
  }
}

bool starts_no_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void check_web_link(std::string_view text) {
  auto check = [](std::string_view url) {
    if (!is_web_url(url)) return;
    const std::size_t rest = starts_no_case(url, "https://") ? 8 : starts_no_case(url, "http://") ? 7 : 0;
    require(rest > 0, "a taken link is http or https", url);
    require(rest < url.size() && url[rest] != '/' && url[rest] != '?' && url[rest] != '#', "a taken link has a host",
            url);
    for (unsigned char c : url) require(c > 0x20 && c != 0x7f, "a taken link has no blanks or controls", url);
  };
  check(text);
  if (auto value = parse_json(text))
    if (const Json* url = value->find("url"); url && url->is_string()) check(url->as_string());
}

void check_content_type(std::string_view text) {
  const std::string type(text);
  const std::string_view ext = audio_extension(&type);
  for (std::string_view known : {"mp3", "webm", "m4a", "ogg", "wav", "flac"})
    if (ext == known) return;
  require(false, "a content type names a known extension", ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_sign_in_reply(text);
  check_error_reply(text);
  check_web_link(text);
  check_content_type(text);
  return 0;
}
