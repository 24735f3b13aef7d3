// Sign-in and sign-out of this device.

#include <array>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/commands.hpp"
#include "api/service.hpp"
#include "api/session.hpp"
#include "api/text.hpp"
#include "context/identity.hpp"
#include "core/record.hpp"
#include "platform/host_name.hpp"

namespace kasmo {

namespace {

// The user's fields, in the order an array form of the record must give them; from an object, each
// is read by its member name.
constexpr std::array<FieldSpec<User>, 3> kUserFields{{
    {"id", read_member<&User::id>, true},
    {"name", read_member<&User::name>, true},
    {"email", read_member<&User::email>, true},
}};
constexpr RecordSpec<User> kUserSpec{"User", kUserFields};

// The nested user is read from the text too, so that a member it names twice
// is an error as well.
constexpr std::array<FieldSpec<SignInReply>, 2> kReplyFields{{
    {"token", read_member<&SignInReply::token>, true},
    {"user", read_nested<&SignInReply::user, kUserSpec>, true, read_nested_text<&SignInReply::user, kUserSpec>},
}};
// The reply record is named "Resp", with the token first and the nested user second when the reply
// comes as an array.
constexpr RecordSpec<SignInReply> kReplySpec{"Resp", kReplyFields};

// The host comes from the HostName state only when the app holds one and it yields a name, made
// UTF-8 lossily. Otherwise the host is empty, and the result ends in the middle dot and a space.
std::string device_name(AppHandle& app) {
  std::string host;
  if (auto* source = app.try_state<HostName>())
    if (auto name = source->get()) host = utf8_lossy(*name);
  return fmt::format("{} \u00B7 {}", kProductName, host);
}

}  // namespace

Result<SignInReply> read_sign_in_reply(std::string_view text) { return read_record_text(text, kReplySpec); }

Task<Result<User>> login(AppHandle& app, std::string email, std::string password, std::string lang) {
  // Taken before the body is built, since email and password are moved into it.
  const std::string device = device_name(app);
  auto client = http_client();
  if (!client) co_return fail(client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = api_base() + "/api/v1/auth/token";
  request.header("Accept-Language", lang);
  request.header("Content-Type", "application/json");
  request.body = to_json_text(Json(JsonObject{
      {"deviceName", device},
      {"email", std::move(email)},
      {"password", std::move(password)},
      {"platform", "windows"},
  }));

  auto reply = co_await send_and_read(*client, std::move(request));
  if (!reply) co_return fail(AppError::wrap(std::string(kCannotConnect), reply.error()));
  auto body = success_body(*reply);
  if (!body) co_return fail(body.error());
  auto signed_in = read_sign_in_reply(*body);
  if (!signed_in) co_return fail(decoding_error(signed_in.error()));
  // The token is stored before the user is returned, so a failure to store it fails the whole
  // sign-in even though the service answered.
  if (auto stored = store_token(app, signed_in->token); !stored) co_return fail(stored.error());
  co_return std::move(signed_in->user);
}

Task<Result<void>> logout(AppHandle& app) {
  if (auto token = load_token(app)) {
    if (auto client = http_client()) {
      HttpRequest request;
      request.method = "DELETE";
      request.url = api_base() + "/api/v1/auth/token";
      request.header("Authorization", "Bearer " + *token);
      // Drops the local copy of the token once it is in the header, before the request is awaited.
      token.reset();
      // Whatever the service answers, or fails to, the device signs out; the
      // reply's body is not read.
      (void)co_await client->send(std::move(request));
    }
  }
  // Runs whether or not a token was found or a client was made, so logout always reports success.
  clear_token(app);
  co_return {};
}

}  // namespace kasmo
