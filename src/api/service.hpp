#pragma once
// The request core of the meeting-service client: where requests go, the
// client and headers they are sent with, and how replies become JSON values or
// errors.

#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "core/json.hpp"
#include "platform/app_handle.hpp"

namespace kasmo {

inline constexpr std::string_view kDefaultServiceBase = "https://kasmo.io";

// Texts of the errors the client reports.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kCannotConnect = "Sunucuya bağlanılamadı";

// `KASMO_API` when it is set and valid UTF-8 (unchanged, even empty), else the
// built-in address. Read on every call.
std::string api_base();

// A new client for one request; failing to get one is the fault "http istemcisi".
Result<HttpClient> http_client();

// Adds "Accept-Language" (always, even empty) and "X-Kasmo-Workspace" when a
// workspace is chosen.
void add_context_headers(HttpRequest& request, const std::string& lang);

// The reason phrase of a status code; "<unknown status code>" for the others.
std::string_view reason_phrase(long status);

// The error of a reply outside 200..299: the body's top-level text "message",
// else its text "error", else "HTTP <code> <reason>". `body` is nothing when it
// could not be read.
AppError server_error(long status, const std::optional<std::string_view>& body);
// The body of a reply with a status from 200 to 299; otherwise the service's
// error for the status, or the error of reading the body.
Result<std::string> success_body(const HttpTextReply& reply);

// The error of a 2xx body that is not JSON.
AppError decoding_error(const AppError& reader_error);

// Authorised GET: the reply's JSON value. Without a stored token nothing is
// sent; a 401 deletes the token.
Task<Result<Json>> api_get(AppHandle& app, std::string path, std::string lang);

// Authorised request with a JSON body; a 2xx body that is not JSON gives null.
Task<Result<Json>> api_request(AppHandle& app, std::string method, std::string path, Json body, std::string lang);

}  // namespace kasmo
