// The meeting and account commands: thin adapters over the request core that
// pass the service's replies through as they came.

#include "api/commands.hpp"

#include <fmt/format.h>

#include "api/meetings.hpp"
#include "api/service.hpp"
#include "api/session.hpp"

namespace kasmo {

Result<void> check_meeting_id(std::string_view id, bool refuse_empty) {
  if (refuse_empty && id.empty()) return fail("invalid id");
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!ok) return fail("invalid id");
  }
  return {};
}

std::string encode_search_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

Json one_member(std::string_view key, Json value) {
  JsonObject o;
  o.emplace(std::string(key), std::move(value));
  return o;
}

}  // namespace

Result<Json> me(AppHandle& app, const std::string& lang) { return api_get(app, "/api/v1/me", lang); }

Result<Json> list_meetings(AppHandle& app, const std::string& lang) {
  return api_get(app, "/api/v1/meetings?limit=30", lang);
}

Result<Json> search_meetings(AppHandle& app, const std::string& q, const std::string& lang) {
  return api_get(app, "/api/v1/search?q=" + encode_search_text(q), lang);
}

Result<Json> get_meeting(AppHandle& app, const std::string& id, const std::string& lang) {
  if (auto ok = check_meeting_id(id, true); !ok) return fail(ok.error());
  return api_get(app, "/api/v1/meetings/" + id + "?transcript=1", lang);
}

Result<Json> update_meeting(AppHandle& app, const std::string& id, const Json& body, const std::string& lang) {
  if (auto ok = check_meeting_id(id, true); !ok) return fail(ok.error());
  return api_request(app, "PATCH", "/api/v1/meetings/" + id, body, lang);
}

Result<Json> set_action(AppHandle& app, const std::string& id, std::uint32_t index, bool done,
                        const std::string& lang) {
  if (auto ok = check_meeting_id(id, false); !ok) return fail(ok.error());
  return api_request(app, "PATCH", fmt::format("/api/v1/meetings/{}/actions/{}", id, index), one_member("done", done),
                     lang);
}

Result<Json> ask(AppHandle& app, const std::string& question, const std::string& lang) {
  return api_request(app, "POST", "/api/v1/ask", one_member("question", question), lang);
}

Result<Json> reprocess(AppHandle& app, const std::string& id, const std::string& lang) {
  if (auto ok = check_meeting_id(id, false); !ok) return fail(ok.error());
  return api_request(app, "POST", "/api/v1/meetings/" + id + "/process", Json(), lang);
}

Result<Json> members(AppHandle& app, const std::string& lang) {
  return api_get(app, "/api/v1/workspace/members", lang);
}

Result<Json> set_server_locale(AppHandle& app, const std::string& locale, const std::string& lang) {
  return api_request(app, "PATCH", "/api/v1/me", one_member("locale", locale), lang);
}

Result<void> delete_account(AppHandle& app, const std::string& password, const std::string& lang) {
  auto reply = api_request(app, "DELETE", "/api/v1/me", one_member("password", password), lang);
  if (!reply) return fail(reply.error());
  clear_token(app);
  return {};
}

}  // namespace kasmo
