// Opening a page of the service's web site: the sign-in link or the plain address.

#include "api/web_link.hpp"
#include "api/service_fixture.hpp"

namespace kasmo {
namespace {

using testing::quoted;
using testing::ScriptedReply;

class OpenWeb : public testing::ServiceTest {
 protected:
  // Every call passes lang "tr"; the answer's json is "null" once a page has been opened.
  testing::Answer open(const std::string& path) {
    return call("open_web", to_json_text(Json(JsonObject{{"path", path}, {"lang", "tr"}})));
  }
};

TEST_F(OpenWeb, OpensTheServicesLinkOrElseThePlainAddress) {
  const std::string base = service_.base_url();
  struct Case {
    std::optional<ScriptedReply> reply;  // nothing: the service's own link
    std::string path;
    std::string opened;
  };
  // With no script the fake service returns its own sign-in link. Otherwise the url is used only
  // from a successful JSON object whose url is a non-empty web address; any other reply, a 500
  // carrying a valid url included, opens the base address followed by the path.
  const Case cases[] = {
      {std::nullopt, "/meetings/m1", base + "/signin?next=/meetings/m1"},
      {ScriptedReply::json(200, R"({"url":"HTTPS://app.example/x?y=1#z","other":1})"), "/p",
       "HTTPS://app.example/x?y=1#z"},
      {ScriptedReply::json(500, R"({"url":"https://app.example/"})"), "/settings", base + "/settings"},
      {ScriptedReply::empty(200), "/settings", base + "/settings"},
      {ScriptedReply::json(200, "null"), "/settings", base + "/settings"},
      {ScriptedReply::json(200, R"({"url":5})"), "/settings", base + "/settings"},
      {ScriptedReply::json(200, R"(["https://app.example/"])"), "/settings", base + "/settings"},
      {ScriptedReply::json(200, R"({"url":""})"), "/a", base + "/a"},
      // Only web addresses from the service are handed to the desktop.
      {ScriptedReply::json(200, R"j({"url":"javascript:alert(1)"})j"), "/a", base + "/a"},
      {ScriptedReply::json(200, R"({"url":"file:///etc/passwd"})"), "/a", base + "/a"},
      {ScriptedReply::json(200, R"({"url":"/usr/bin/xterm"})"), "/a", base + "/a"},
      {ScriptedReply::json(200, R"({"url":"--help"})"), "/a", base + "/a"},
      {ScriptedReply::json(200, R"({"url":"https://"})"), "/a", base + "/a"},
      {ScriptedReply::json(200, R"({"url":"https://app.example/a b"})"), "/a", base + "/a"},
      {ScriptedReply::json(200, R"({"url":"https://app.example/\nx"})"), "/a", base + "/a"},
      // An empty path, and a fragment, stay as they are.
      {ScriptedReply::json(404, ""), "", base},
      {ScriptedReply::json(404, ""), "/meetings/m1#t=65", base + "/meetings/m1#t=65"},
  };
  for (const auto& c : cases) {
    service_.clear_scripts();
    service_.clear_requests();
    // Scripts and requests are cleared each round, so each case sees only its own reply and
    // exactly one request.
    if (c.reply) service_.script("POST", "/api/v1/auth/web-link", *c.reply);
    const auto before = opener_->opened().size();
    auto a = open(c.path);
    EXPECT_EQ(a.json, "null");
    auto opened = opener_->opened();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back(), c.opened) << c.path;
    auto sent = service_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/v1/auth/web-link");
    // The requested path goes to the service as the next field, fragment included.
    EXPECT_EQ(sent[0].body, to_json_text(Json(JsonObject{{"next", c.path}})));
  }
  EXPECT_TRUE(signed_in());
}

TEST_F(OpenWeb, SignedOutOr401OpensThePlainPage) {
  // A 401 opens the plain page and also signs the device out, unlike the upload's 401.
  service_.script("POST", "/api/v1/auth/web-link", ScriptedReply::json(401, R"({"url":"https://app.example/"})"));
  EXPECT_EQ(open("/m").json, "null");
  EXPECT_EQ(opener_->opened().back(), service_.base_url() + "/m");
  EXPECT_FALSE(signed_in());

  service_.clear_requests();
  EXPECT_EQ(open("/n").json, "null");
  EXPECT_EQ(opener_->opened().back(), service_.base_url() + "/n");
  // With no token left, the plain address opens without asking the service.
  EXPECT_TRUE(service_.requests().empty()) << "no link is asked for without a token";
}

TEST_F(OpenWeb, TheOpenersFailureIsTheAnswer) {
  opener_->fail_with("no browser");
  // An error from the opener becomes the command's answer, as a JSON string.
  EXPECT_EQ(open("/m").json, quoted("no browser"));
}

TEST(WebUrl, OnlyHttpAndHttpsWithAHost) {
  for (const char* yes : {"http://a", "https://a.example/x?y#z", "HTTPS://A/", "http://127.0.0.1:8080/"})
    EXPECT_TRUE(is_web_url(yes)) << yes;
  // Refused: no host, an empty host before the path, other schemes, a missing colon, a leading
  // space, control characters such as tab or DEL, and "https:" without slashes.
  for (const char* no : {"", "http://", "https:///x", "ftp://a/", "javascript:x", "https//a", "mailto:a@b",
                         " https://a/", "https://a/\t", "https://a/\x7f", "data:text/html,x", "https:?x"})
    EXPECT_FALSE(is_web_url(no)) << no;
}

}  // namespace
}  // namespace kasmo
