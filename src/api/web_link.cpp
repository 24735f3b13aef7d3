// Opens a page of the service's web site, signed in through a link when the
// service gives one.

#include "api/web_link.hpp"

#include "api/commands.hpp"
#include "api/service.hpp"
#include "platform/opener.hpp"

namespace kasmo {

bool is_web_url(std::string_view url) {
  auto starts_no_case = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  std::size_t rest = 0;
  if (starts_no_case("http://"))
    rest = 7;
  else if (starts_no_case("https://"))
    rest = 8;
  else
    return false;
  if (rest == url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

Task<Result<void>> open_web(AppHandle& app, std::string path, std::string lang) {
  Json body = JsonObject{{"next", path}};
  auto link = co_await api_request(app, "POST", "/api/v1/auth/web-link", std::move(body), std::move(lang));
  std::string address;
  if (link) {
    if (const Json* url = link->find("url"); url && url->is_string() && is_web_url(url->as_string()))
      address = url->as_string();
  }
  // No usable link, for whatever reason: the plain page, which asks for a sign-in itself.
  if (address.empty()) address = api_base() + path;
  auto* opener = app.try_state<Opener>();
  if (!opener) co_return fail("no opener");
  // The opener waits for the desktop's handler: not on the runtime's workers.
  auto opened = co_await on_blocking_pool([&] { return opener->open_url(address); });
  if (!opened) co_return fail("background task failed");
  co_return std::move(*opened);
}

}  // namespace kasmo
