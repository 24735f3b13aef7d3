// Sign-in and sign-out.

#include "api/auth.hpp"
#include "api/service_fixture.hpp"

namespace kasmo {
namespace {

using testing::FakeMeetingService;
using testing::quoted;
using testing::ScopedEnv;
using testing::ScriptedReply;

class SignIn : public testing::ServiceTest {
 protected:
  // The argument keys are listed in the order lang, password, email. The reader must not depend on
  // key order.
  testing::Answer login(const std::string& email, const std::string& password, const std::string& lang = "tr") {
    return call("login", to_json_text(Json(JsonObject{{"lang", lang}, {"password", password}, {"email", email}})));
  }
  // The expected reply: the fixture's user written with write_json.
  static std::string user_json() {
    JsonWriter w;
    write_json(w, FakeMeetingService::user());
    return w.take();
  }
};

TEST_F(SignIn, StoresTheNewTokenAndSendsNoOldOne) {
  (void)store_->write("eski-token");
  set_workspace_id("ws-1");
  // An empty lang still sends an Accept-Language header, with an empty value.
  auto a = login(std::string(FakeMeetingService::kEmail), std::string(FakeMeetingService::kPassword), "");
  EXPECT_EQ(a.json, R"({"id":"u1","name":"Ada Yılmaz","email":"ada@example.com"})");
  EXPECT_EQ(stored_token(), std::string(FakeMeetingService::kToken));

  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/auth/token");
  // The body's keys come in alphabetical order. The device name is a fixed prefix followed by the
  // fixture's host name.
  EXPECT_EQ(r.body, R"({"deviceName":"Kasmo · ofis-bilgisayarı","email":"ada@example.com",)"
                    R"("password":"doğru parola","platform":"windows"})");
  // Sign-in sends neither the stored old token nor the workspace set just above.
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_FALSE(r.header("X-Kasmo-Workspace"));
  ASSERT_TRUE(r.header("Accept-Language"));
  EXPECT_EQ(*r.header("Accept-Language"), "");
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  EXPECT_EQ(*r.header("User-Agent"), "KasmoDesktop/0.3.1");
}

TEST_F(SignIn, FailuresStoreNothing) {
  struct Case {
    std::optional<ScriptedReply> reply;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  const std::string user = user_json();
  // Without a script, the fake service answers the wrong password with its own 401. An expected
  // text ending in "…" is compared as a prefix only.
  const Case cases[] = {
      {std::nullopt, "E-posta veya şifre hatalı"},  // the service's 401 for a wrong password
      {ScriptedReply::json(401, R"({"error":"e","message":"Hesap kilitli"})"), "Hesap kilitli"},
      {ScriptedReply::json(503, "<html>"), "HTTP 503 Service Unavailable"},
      {ScriptedReply::json(200, R"({"token":"t","user":{"id":5,"name":"A","email":"a@b"}})"),
       "error decoding response body: invalid type: integer `5`, expected a string…"},
      {ScriptedReply::json(200, R"({"token":"t","token":"u","user":)" + user + "}"),
       "error decoding response body: duplicate field `token`…"},
      {ScriptedReply::json(200, R"({"token":"t","user":{"id":"1","name":"A","email":"a@b","id":"2"}})"),
       "error decoding response body: duplicate field `id`…"},
      {ScriptedReply::json(200, R"({"token":"t","user":)" + user + "} x"), "error decoding response body: …"},
      {ScriptedReply::json(200, R"({"user":)" + user + "}"), "error decoding response body: missing field `token`…"},
      {ScriptedReply::json(200, R"(["t"])"),
       "error decoding response body: invalid length 1, expected struct Resp with 2 elements…"},
      {ScriptedReply::json(200, R"(["t",["1","A"]])"),
       "error decoding response body: invalid length 2, expected struct User with 3 elements…"},
      {ScriptedReply::json(200, R"({"token":"t","user":"u1"})"),
       "error decoding response body: invalid type: string \"u1\", expected struct User…"},
      {ScriptedReply::json(200, "null"), "error decoding response body: invalid type: null, expected struct Resp…"},
      {ScriptedReply::empty(200), "error decoding response body: …"},
      {ScriptedReply::broken_off(R"({"token":"t","user":)" + user + "}"), "…"},
  };
  for (const auto& c : cases) {
    (void)store_->write("eski-token");
    service_.clear_scripts();
    if (c.reply) service_.script("POST", "/api/v1/auth/token", *c.reply);
    auto a = login(std::string(FakeMeetingService::kEmail), "yanlış");
    ASSERT_FALSE(a.ok) << a.json;
    const std::string text = parse_json(a.json)->as_string();
    // substr drops three bytes because "…" takes three bytes in UTF-8.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    else
      EXPECT_EQ(text, c.error);
    // Every failure keeps the old token.
    EXPECT_EQ(stored_token(), "eski-token") << text;
  }
  {
    ScopedEnv refused("KASMO_API", std::string("http://127.0.0.1:1"));
    auto a = login(std::string(FakeMeetingService::kEmail), std::string(FakeMeetingService::kPassword));
    EXPECT_TRUE(a.json.starts_with("\"Sunucuya bağlanılamadı: ")) << a.json;
  }
  // A store that cannot be written: its error, and no user.
  app_.manage<CredentialStore>(std::make_shared<testing::ReadOnlyCredentialStore>("eski-token"));
  service_.clear_scripts();
  EXPECT_EQ(login(std::string(FakeMeetingService::kEmail), std::string(FakeMeetingService::kPassword)).json,
            quoted("the keyring is locked"));
}

TEST_F(SignIn, RepliesWithExtrasOrInArrayFormAreAccepted) {
  const std::string user = user_json();
  // These cases check two reply forms: an object with extra keys in any order and trailing
  // whitespace, and the positional array form. Both give the same user and store the new token.
  for (const std::string& body :
       {std::string(R"({"expires":3600,"user":{"email":"ada@example.com","role":"admin","name":"Ada )"
                    R"(Yılmaz","id":"u1"},"token":"yeni"} )"),
        std::string(R"(["yeni",["u1","Ada Yılmaz","ada@example.com"]])")}) {
    service_.script("POST", "/api/v1/auth/token", ScriptedReply::json(200, body));
    EXPECT_EQ(login("a", "b").json, user) << body;
    EXPECT_EQ(stored_token(), "yeni");
  }
}

TEST_F(SignIn, LogoutAlwaysSignsOut) {
  // With a token: DELETE with the token alone, no body.
  EXPECT_EQ(call("logout").json, "null");
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].path, "/api/v1/auth/token");
  EXPECT_EQ(*sent[0].header("Authorization"), "Bearer " + std::string(FakeMeetingService::kToken));
  // Only Authorization is sent: no language, workspace or body headers.
  for (const char* absent : {"Accept-Language", "X-Kasmo-Workspace", "Content-Type", "Content-Length"})
    EXPECT_FALSE(sent[0].header(absent)) << absent;
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_FALSE(signed_in());

  // Without one: nothing is sent.
  service_.clear_requests();
  EXPECT_EQ(call("logout").json, "null");
  EXPECT_TRUE(service_.requests().empty());

  // Whatever the service answers, or when it cannot be reached.
  service_.script("DELETE", "/api/v1/auth/token", ScriptedReply::json(500, R"({"message":"x"})"));
  (void)store_->write("t");
  EXPECT_EQ(call("logout").json, "null");
  EXPECT_FALSE(signed_in());
  // An unreachable service still removes the stored token.
  ScopedEnv refused("KASMO_API", std::string("http://127.0.0.1:1"));
  (void)store_->write("t");
  EXPECT_EQ(call("logout").json, "null");
  EXPECT_FALSE(signed_in());
}

TEST_F(SignIn, AHostNameThatIsNotUtf8IsMended) {
  // The first byte after the dash is not valid UTF-8 and becomes U+FFFD. The valid two-byte
  // sequence after it is kept.
  app_.manage<HostName>(std::make_shared<testing::FixedHostName>("pc-\xff\xc3\xa7"));
  (void)login("a", "b");
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parse_json(sent[0].body)->find("deviceName")->as_string(), "Kasmo · pc-\uFFFDç");
}

}  // namespace
}  // namespace kasmo
