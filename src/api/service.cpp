/*
 * Builds and sends the service's authorised requests and turns their replies into JSON values or
 * errors. Both api_get and api_request go through authorised. It reads the stored token, aims the
 * request at api_base() plus the path, and adds the bearer header and the context headers before
 * sending with send_and_read. A 401 deletes the stored token. Any other status outside 200..299
 * becomes a server_error text through success_body, which falls back to reason_phrase when the
 * body carries no message.
 */
#include "api/service.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "api/commands.hpp"
#include "api/http.hpp"
#include "api/session.hpp"
#include "core/utf8.hpp"
#include "settings/settings.hpp"

namespace kasmo {

// An empty but valid value is returned as it is. A value that is not valid UTF-8 falls back to the
// built-in base.
std::string api_base() {
  const char* v = std::getenv("KASMO_API");
  if (v && is_valid_utf8(v)) return v;
  return std::string(kDefaultServiceBase);
}

Result<HttpClient> http_client() { return HttpClient::create(); }

void add_context_headers(HttpRequest& request, const std::string& lang) {
  request.header("Accept-Language", lang);
  std::string workspace = current_workspace_id();
  if (!workspace.empty()) request.header("X-Kasmo-Workspace", std::move(workspace));
}

std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear scan of the table; a code it lacks, such as any 2xx, gives the fallback text.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

// Example: status 404 with body {"error":"gone"} gives "gone". With {"message":5,"error":"x"} the
// non-string message is skipped and "x" is used. A body that is not a JSON object gives "HTTP 404
// Not Found".
AppError server_error(long status, const std::optional<std::string_view>& body) {
  if (body) {
    if (auto value = parse_json(*body); value && value->is_object()) {
      if (const Json* m = value->find("message"); m && m->is_string()) return AppError(m->as_string());
      if (const Json* e = value->find("error"); e && e->is_string()) return AppError(e->as_string());
    }
  }
  return AppError(fmt::format("HTTP {} {}", status, reason_phrase(status)));
}

Result<std::string> success_body(const HttpTextReply& reply) {
  const long status = reply.head.status;
  // A status outside 200..299 wins over a failed body read: the read error only means no body text
  // reaches server_error, which then uses the status line.
  if (status < 200 || status > 299) {
    std::optional<std::string_view> text;
    if (reply.body) text = *reply.body;
    return fail(server_error(status, text));
  }
  // For a 2xx reply the body result is passed on whole, read error included.
  return reply.body;
}

AppError decoding_error(const AppError& reader_error) {
  return AppError::wrap("error decoding response body", reader_error);
}

namespace {

enum class EmptyBody { Fails, IsNull };

// `empty` picks what a 2xx reply gives when its body cannot be read or is not JSON: a null Json
// (IsNull) or an error (Fails).
Task<Result<Json>> authorised(AppHandle& app, std::string method, std::string path, std::optional<Json> body,
                              std::string lang, EmptyBody empty) {
  auto token = load_token(app);
  // Without a token nothing is sent, and the caller sees the same text as for a 401.
  if (!token) co_return fail(std::string(kUnauthorized));
  auto client = http_client();
  if (!client) co_return fail(client.error());
  HttpRequest request;
  request.method = std::move(method);
  request.url = api_base() + path;
  request.header("Authorization", "Bearer " + *token);
  // The local copy of the token is destroyed once it is in the header, so it is not held across
  // the suspension at the send.
  token.reset();
  add_context_headers(request, lang);
  if (body) {
    request.header("Content-Type", "application/json");
    request.body = to_json_text(*body);
  }

  // The body of a 401 is never used, so it is not read; every other status has its body read for
  // success_body and server_error.
  auto reply = co_await send_and_read(*client, std::move(request), [](long status) { return status != 401; });
  // A failure to send, or a missing reply head, is wrapped under the cannot-connect text with the
  // client's error as cause.
  if (!reply) co_return fail(AppError::wrap(std::string(kCannotConnect), reply.error()));
  const long status = reply->head.status;
  if (status == 401) {
    clear_token(app);
    co_return fail(std::string(kUnauthorized));
  }
  // The status is checked before the body, so a failed read of an error body still gives the
  // status-based error.
  if (status < 200 || status > 299) co_return fail(success_body(*reply).error());
  if (!reply->body) {
    // Under IsNull, a 2xx reply whose body failed to read gives null instead of the read error.
    if (empty == EmptyBody::IsNull) co_return Json();
    co_return fail(reply->body.error());
  }
  auto value = parse_json(*reply->body);
  if (!value) {
    if (empty == EmptyBody::IsNull) co_return Json();
    // Under Fails, body text that is not JSON becomes the decoding error, which wraps the parser's
    // error.
    co_return fail(decoding_error(value.error()));
  }
  co_return std::move(*value);
}

}  // namespace

// A GET carries no body, and a 2xx reply that is not JSON fails.
Task<Result<Json>> api_get(AppHandle& app, std::string path, std::string lang) {
  return authorised(app, "GET", std::move(path), std::nullopt, std::move(lang), EmptyBody::Fails);
}

// The body is always sent as JSON with a Content-Type, because it is not optional here.
Task<Result<Json>> api_request(AppHandle& app, std::string method, std::string path, Json body, std::string lang) {
  return authorised(app, std::move(method), std::move(path), std::move(body), std::move(lang), EmptyBody::IsNull);
}

}  // namespace kasmo
