// The meeting and account commands: thin adapters over the request core that
// pass the service's replies through as they came.

#include "api/commands.hpp"

#include <fmt/format.h>

#include "api/meetings.hpp"
#include "api/service.hpp"
#include "api/session.hpp"

namespace kasmo {

// Accepts only ASCII letters, digits, "-" and "_", so an id put straight into a path cannot add a
// "/" or a query. For example, "a/b" fails, and an empty id passes unless refuse_empty is set.
Result<void> check_meeting_id(std::string_view id, bool refuse_empty) {
  if (refuse_empty && id.empty()) return fail("invalid id");
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!ok) return fail("invalid id");
  }
  return {};
}

// Percent-encodes every byte except the unreserved ASCII letters, digits and "-._~", each as "%"
// and two upper-case hex digits. A space becomes "%20", and an "é" in UTF-8 becomes "%C3%A9".
std::string encode_search_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // This is only a lower bound, since each encoded byte takes three characters.
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// A JSON object holding just `key`, which is the body shape the single-value PATCH and POST
// commands send.
Json one_member(std::string_view key, Json value) {
  JsonObject o;
  o.emplace(std::string(key), std::move(value));
  return o;
}

}  // namespace

Task<Result<Json>> me(AppHandle& app, std::string lang) { return api_get(app, "/api/v1/me", std::move(lang)); }

Task<Result<Json>> list_meetings(AppHandle& app, std::string lang) {
  // At most 30 meetings are asked for; the limit is fixed in the path.
  return api_get(app, "/api/v1/meetings?limit=30", std::move(lang));
}

Task<Result<Json>> search_meetings(AppHandle& app, std::string q, std::string lang) {
  return api_get(app, "/api/v1/search?q=" + encode_search_text(q), std::move(lang));
}

Task<Result<Json>> get_meeting(AppHandle& app, std::string id, std::string lang) {
  // An empty id is refused here, unlike in set_action and reprocess, which pass refuse_empty as
  // false.
  if (auto ok = check_meeting_id(id, true); !ok) co_return fail(ok.error());
  co_return co_await api_get(app, "/api/v1/meetings/" + id + "?transcript=1", std::move(lang));
}

Task<Result<Json>> update_meeting(AppHandle& app, std::string id, Json body, std::string lang) {
  if (auto ok = check_meeting_id(id, true); !ok) co_return fail(ok.error());
  co_return co_await api_request(app, "PATCH", "/api/v1/meetings/" + id, std::move(body), std::move(lang));
}

Task<Result<Json>> set_action(AppHandle& app, std::string id, std::uint32_t index, bool done, std::string lang) {
  if (auto ok = check_meeting_id(id, false); !ok) co_return fail(ok.error());
  // For id "m1" and index 2, this patches "/api/v1/meetings/m1/actions/2" with {"done": true}.
  co_return co_await api_request(app, "PATCH", fmt::format("/api/v1/meetings/{}/actions/{}", id, index),
                                 one_member("done", done), std::move(lang));
}

Task<Result<Json>> ask(AppHandle& app, std::string question, std::string lang) {
  return api_request(app, "POST", "/api/v1/ask", one_member("question", std::move(question)), std::move(lang));
}

Task<Result<Json>> reprocess(AppHandle& app, std::string id, std::string lang) {
  if (auto ok = check_meeting_id(id, false); !ok) co_return fail(ok.error());
  // Sent as a POST with a default-constructed Json as its body.
  co_return co_await api_request(app, "POST", "/api/v1/meetings/" + id + "/process", Json(), std::move(lang));
}

Task<Result<Json>> members(AppHandle& app, std::string lang) {
  return api_get(app, "/api/v1/workspace/members", std::move(lang));
}

Task<Result<Json>> set_server_locale(AppHandle& app, std::string locale, std::string lang) {
  return api_request(app, "PATCH", "/api/v1/me", one_member("locale", std::move(locale)), std::move(lang));
}

Task<Result<void>> delete_account(AppHandle& app, std::string password, std::string lang) {
  auto reply =
      co_await api_request(app, "DELETE", "/api/v1/me", one_member("password", std::move(password)), std::move(lang));
  // The token is cleared only when the service accepted the deletion; any failure leaves the
  // session as it was.
  if (!reply) co_return fail(reply.error());
  clear_token(app);
  co_return {};
}

}  // namespace kasmo
