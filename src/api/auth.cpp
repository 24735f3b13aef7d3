// Sign-in and sign-out of this device.

#include <array>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/commands.hpp"
#include "api/service.hpp"
#include "api/session.hpp"
#include "api/text.hpp"
#include "context/identity.hpp"
#include "platform/host_name.hpp"

namespace kasmo {

namespace {

// Records are read in document order so that a member named twice is an
// error, in the nested user as well as at the top.
template <class R>
struct DocField {
  std::string_view key;
  Result<void> (*read)(JsonCursor&, R&);
};

template <class R, std::size_t N>
Result<R> read_struct(JsonCursor& c, std::string_view name, const std::array<DocField<R>, N>& fields) {
  auto kind = c.peek_kind();
  if (!kind) return fail(kind.error());
  R record{};
  if (*kind == JsonCursor::Kind::Object) {
    std::array<bool, N> seen{};
    if (auto b = c.begin_object(); !b) return fail(b.error());
    while (true) {
      auto key = c.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      std::size_t i = 0;
      while (i < N && fields[i].key != **key) ++i;
      if (i == N) {
        if (auto s = c.skip_value(); !s) return fail(s.error());
        continue;
      }
      if (seen[i]) return fail(c.error_here(fmt::format("duplicate field `{}`", **key)));
      if (auto r = fields[i].read(c, record); !r) return fail(r.error());
      seen[i] = true;
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i]) return fail(c.error_here(fmt::format("missing field `{}`", fields[i].key)));
    return record;
  }
  if (*kind == JsonCursor::Kind::Array) {
    if (auto b = c.begin_array(); !b) return fail(b.error());
    std::size_t count = 0;
    while (true) {
      auto more = c.has_next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (count < N) {
        if (auto r = fields[count].read(c, record); !r) return fail(r.error());
      } else if (auto s = c.skip_value(); !s) {
        return fail(s.error());
      }
      ++count;
    }
    if (count > N) return fail(c.error_here(fmt::format("invalid length {}, expected fewer elements in array", count)));
    if (count < N)
      return fail(c.error_here(fmt::format("invalid length {}, expected struct {} with {} elements", count, name, N)));
    return record;
  }
  auto value = c.read_value();
  if (!value) return fail(value.error());
  return fail(c.error_here(invalid_type(*value, fmt::format("struct {}", name)).text()));
}

template <std::string User::*M>
Result<void> user_text(JsonCursor& c, User& u) {
  auto v = c.read_value();
  if (!v) return fail(v.error());
  auto t = read_text(*v);
  if (!t) return fail(c.error_here(t.error().text()));
  u.*M = std::move(*t);
  return {};
}

constexpr std::array<DocField<User>, 3> kUserFields{{
    {"id", user_text<&User::id>},
    {"name", user_text<&User::name>},
    {"email", user_text<&User::email>},
}};

constexpr std::array<DocField<SignInReply>, 2> kReplyFields{{
    {"token",
     [](JsonCursor& c, SignInReply& r) -> Result<void> {
       auto v = c.read_value();
       if (!v) return fail(v.error());
       auto t = read_text(*v);
       if (!t) return fail(c.error_here(t.error().text()));
       r.token = std::move(*t);
       return {};
     }},
    {"user",
     [](JsonCursor& c, SignInReply& r) -> Result<void> {
       auto u = read_struct(c, "User", kUserFields);
       if (!u) return fail(u.error());
       r.user = std::move(*u);
       return {};
     }},
}};

std::string device_name(AppHandle& app) {
  std::string host;
  if (auto* source = app.try_state<HostName>())
    if (auto name = source->get()) host = utf8_lossy(*name);
  return fmt::format("{} \u00B7 {}", kProductName, host);
}

}  // namespace

Result<SignInReply> read_sign_in_reply(std::string_view text) {
  JsonCursor c(text);
  auto reply = read_struct(c, "Resp", kReplyFields);
  if (!reply) return fail(reply.error());
  if (auto f = c.finish(); !f) return fail(f.error());
  return reply;
}

Result<User> login(AppHandle& app, const std::string& email, const std::string& password, const std::string& lang) {
  const std::string device = device_name(app);
  auto client = http_client();
  if (!client) return fail(client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = api_base() + "/api/v1/auth/token";
  request.header("Accept-Language", lang);
  request.header("Content-Type", "application/json");
  request.body = to_json_text(Json(JsonObject{
      {"deviceName", device},
      {"email", email},
      {"password", password},
      {"platform", "windows"},
  }));

  auto reply = send_and_read(*client, request);
  if (!reply) return fail(AppError::wrap(std::string(kCannotConnect), reply.error()));
  const long status = reply->head.status;
  if (status < 200 || status > 299) {
    std::optional<std::string_view> text;
    if (reply->body) text = *reply->body;
    return fail(server_error(status, text));
  }
  if (!reply->body) return fail(reply->body.error());
  auto signed_in = read_sign_in_reply(*reply->body);
  if (!signed_in) return fail(decoding_error(signed_in.error()));
  if (auto stored = store_token(app, signed_in->token); !stored) return fail(stored.error());
  return std::move(signed_in->user);
}

Result<void> logout(AppHandle& app) {
  if (auto token = load_token(app)) {
    if (auto client = http_client()) {
      HttpRequest request;
      request.method = "DELETE";
      request.url = api_base() + "/api/v1/auth/token";
      request.header("Authorization", "Bearer " + *token);
      HttpHandlers drop;
      drop.on_head = [](const HttpHead&) -> Result<bool> { return false; };
      // Whatever the service answers, or fails to, the device signs out.
      (void)client->send(request, drop);
    }
  }
  clear_token(app);
  return {};
}

}  // namespace kasmo
