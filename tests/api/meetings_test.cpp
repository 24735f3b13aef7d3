// The meeting and account commands: what each sends, and what stops it early.

#include "api/meetings.hpp"
#include "api/service_fixture.hpp"

namespace kasmo {
namespace {

using testing::quoted;
using testing::ScriptedReply;

// Each test gets the headless app, the in-memory token store and the test meeting service from
// ServiceTest.
class Meetings : public testing::ServiceTest {};

TEST_F(Meetings, EachCommandSendsItsMethodPathAndBody) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* method;
    const char* path;
    const char* query;  // nullptr: none
    const char* body;   // "" : none
  };
  // The query escapes everything but unreserved ASCII ('+' becomes %2B) and may be empty ("q="). A
  // body is re-encoded with sorted keys and 2.50 as 2.5. A null body and reprocess send the text
  // "null". Index 4294967295 (2^32−1) is accepted. An empty id for set_action and reprocess leaves
  // "//" in the path. "lang" never reaches the body.
  const Case cases[] = {
      {"me", R"({"lang":"tr"})", "GET", "/api/v1/me", nullptr, ""},
      {"list_meetings", R"({"lang":"tr"})", "GET", "/api/v1/meetings", "limit=30", ""},
      {"search_meetings", R"({"q":"a b/ç","lang":"tr"})", "GET", "/api/v1/search", "q=a%20b%2F%C3%A7", ""},
      {"search_meetings", R"({"q":"-._~+&=?#%","lang":"tr"})", "GET", "/api/v1/search", "q=-._~%2B%26%3D%3F%23%25", ""},
      {"search_meetings", R"({"q":"","lang":"tr"})", "GET", "/api/v1/search", "q=", ""},
      {"get_meeting", R"({"id":"m1","lang":"tr"})", "GET", "/api/v1/meetings/m1", "transcript=1", ""},
      {"update_meeting", R"({"id":"m1","body":{"title":"Yeni","a":[1,2.50]},"lang":"tr"})", "PATCH",
       "/api/v1/meetings/m1", nullptr, R"({"a":[1,2.5],"title":"Yeni"})"},
      {"update_meeting", R"({"id":"m1","body":null,"lang":"tr"})", "PATCH", "/api/v1/meetings/m1", nullptr, "null"},
      {"set_action", R"({"id":"m1","index":4294967295,"done":true,"lang":"tr"})", "PATCH",
       "/api/v1/meetings/m1/actions/4294967295", nullptr, R"({"done":true})"},
      {"set_action", R"({"id":"","index":2,"done":false,"lang":"tr"})", "PATCH", "/api/v1/meetings//actions/2", nullptr,
       R"({"done":false})"},
      {"ask", R"({"question":"Ne \"karar\" verdik?","lang":"tr"})", "POST", "/api/v1/ask", nullptr,
       R"({"question":"Ne \"karar\" verdik?"})"},
      {"reprocess", R"({"id":"m1","lang":"tr"})", "POST", "/api/v1/meetings/m1/process", nullptr, "null"},
      {"reprocess", R"({"id":"","lang":"tr"})", "POST", "/api/v1/meetings//process", nullptr, "null"},
      {"members", R"({"lang":"tr"})", "GET", "/api/v1/workspace/members", nullptr, ""},
      {"set_server_locale", R"({"locale":"tr-TR","lang":"tr"})", "PATCH", "/api/v1/me", nullptr,
       R"({"locale":"tr-TR"})"},
      {"delete_account", R"({"password":"p\u00e7","lang":"tr"})", "DELETE", "/api/v1/me", nullptr,
       R"({"password":"pç"})"},
  };
  // The token is written again every round because delete_account signs the device out. The
  // request log is cleared so only this command's request is counted.
  for (const auto& c : cases) {
    (void)store_->write(std::string(testing::FakeMeetingService::kToken));
    service_.clear_requests();
    auto a = call(c.cmd, c.args);
    auto sent = service_.requests();
    // Stops at the first command that sends no request or more than one; the trace below labels
    // the field checks after it.
    ASSERT_EQ(sent.size(), 1u) << c.cmd << " " << a.json;
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].path, c.path);
    // has_query tells a path with no '?' apart from one with an empty query.
    EXPECT_EQ(sent[0].has_query, c.query != nullptr);
    if (c.query) {
      EXPECT_EQ(sent[0].query, c.query);
    }
    EXPECT_EQ(sent[0].body, c.body);
  }
}

// Replies come back re-encoded with keys sorted, so "id" precedes "title"; an unknown meeting
// answers with the JSON string "not found".
TEST_F(Meetings, RepliesPassThroughAndDeleteAccountSignsOut) {
  EXPECT_EQ(call("me", R"({"lang":"tr"})").json, R"({"email":"ada@example.com","id":"u1","name":"Ada Yılmaz"})");
  EXPECT_EQ(call("get_meeting", R"({"id":"m2","lang":"tr"})").json, R"({"durationSec":600,"id":"m2","title":"Bütçe"})");
  EXPECT_EQ(call("search_meetings", R"({"q":"Bütçe","lang":"tr"})").json,
            R"({"data":[{"meetingId":"m2","snippet":"Bütçe","title":"Bütçe"}]})");
  EXPECT_EQ(call("update_meeting", R"({"id":"m2","body":{"title":"Plan"},"lang":"tr"})").json,
            R"({"durationSec":600,"id":"m2","title":"Plan"})");
  EXPECT_EQ(call("get_meeting", R"({"id":"nope","lang":"tr"})").json, quoted("not found"));

  struct Case {
    ScriptedReply reply;
    const char* answer;
    bool signed_in_after;
  };
  // A 204 or a 200 answers null and signs out. A 403 keeps the session and passes the server's
  // message on. A 401 answers "unauthorized" and also signs out.
  const Case cases[] = {
      {ScriptedReply::empty(204), "null", false},
      {ScriptedReply::json(200, R"({"deleted":true})"), "null", false},
      {ScriptedReply::json(403, R"({"message":"Şifre yanlış"})"), "\"Şifre yanlış\"", true},
      {ScriptedReply::json(401, R"({"message":"x"})"), "\"unauthorized\"", false},
  };
  for (const auto& c : cases) {
    (void)store_->write(std::string(testing::FakeMeetingService::kToken));
    // The DELETE route is scripted anew each round before the call.
    service_.script("DELETE", "/api/v1/me", c.reply);
    EXPECT_EQ(call("delete_account", R"({"password":"p","lang":"tr"})").json, c.answer);
    EXPECT_EQ(signed_in(), c.signed_in_after) << c.answer;
  }
}

TEST_F(Meetings, InvalidIdsAndArgumentsSendNothing) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error_prefix;
  };
  // An id may hold only ASCII letters, digits, '-' and '_'; dots, spaces, slashes, '%', '?' and
  // non-ASCII letters are refused. The index must be a JSON integer from 0 to 2^32−1. "done" must
  // be a boolean, and "body" and "lang" must be present. Only prefixes are compared, since the
  // error text may go on.
  const Case cases[] = {
      {"get_meeting", R"({"id":"","lang":"tr"})", "\"invalid id\""},
      {"update_meeting", R"({"id":"","body":{},"lang":"tr"})", "\"invalid id\""},
      {"get_meeting", R"({"id":"m.1","lang":"tr"})", "\"invalid id\""},
      {"get_meeting", R"({"id":"m 1","lang":"tr"})", "\"invalid id\""},
      {"update_meeting", R"({"id":"../me","body":{},"lang":"tr"})", "\"invalid id\""},
      {"reprocess", R"({"id":"m%2F1","lang":"tr"})", "\"invalid id\""},
      {"set_action", R"({"id":"toplantı","index":0,"done":true,"lang":"tr"})", "\"invalid id\""},
      {"reprocess", R"({"id":"m1?x=1","lang":"tr"})", "\"invalid id\""},
      {"set_action", R"({"id":"m1","index":-1,"done":true,"lang":"tr"})", "\"invalid args `index`"},
      {"set_action", R"({"id":"m1","index":1.5,"done":true,"lang":"tr"})", "\"invalid args `index`"},
      {"set_action", R"({"id":"m1","index":4294967296,"done":true,"lang":"tr"})", "\"invalid args `index`"},
      {"set_action", R"({"id":"m1","index":"3","done":true,"lang":"tr"})", "\"invalid args `index`"},
      {"set_action", R"({"id":"m1","index":3,"done":1,"lang":"tr"})", "\"invalid args `done`"},
      {"set_action", R"({"id":"m1","index":3,"done":"true","lang":"tr"})", "\"invalid args `done`"},
      {"update_meeting", R"({"id":"m1","lang":"tr"})", "\"invalid args `body`"},
      {"get_meeting", R"({"id":"m.1"})", "\"invalid args `lang`"},
      {"ask", R"({"question":"q"})", "\"invalid args `lang`"},
  };
  // The id check comes before the token: with no token the answer is the same.
  for (bool with_token : {true, false}) {
    // The second pass runs without a token and must give the same errors, so these checks run
    // before the token is looked up.
    if (!with_token) (void)store_->remove();
    for (const auto& c : cases) {
      auto a = call(c.cmd, c.args);
      EXPECT_FALSE(a.ok);
      EXPECT_TRUE(a.json.starts_with(c.error_prefix)) << c.cmd << " " << c.args << " -> " << a.json;
    }
  }
  // Neither pass reached the service.
  EXPECT_TRUE(service_.requests().empty());

  (void)store_->write(std::string(testing::FakeMeetingService::kToken));
  // Upper and lower letters, digits, '-' and '_' together pass the id rule and the meeting is
  // fetched.
  service_.set_meeting("Az-09_zZ", JsonObject{{"id", "Az-09_zZ"}});
  EXPECT_EQ(call("get_meeting", R"({"id":"Az-09_zZ","lang":"tr"})").json, R"({"id":"Az-09_zZ"})");
}

// Unreserved ASCII stays as it is. NUL, DEL and '+' become uppercase %XX. The second argument of
// check_meeting_id decides whether an empty id is refused. An id holding a NUL is refused.
TEST(MeetingRules, SearchEncodingAndIdRule) {
  EXPECT_EQ(encode_search_text("a b/ç"), "a%20b%2F%C3%A7");
  EXPECT_EQ(encode_search_text("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_search_text(std::string("\0\x7f+", 3)), "%00%7F%2B");
  EXPECT_TRUE(check_meeting_id("", false));
  EXPECT_FALSE(check_meeting_id("", true));
  EXPECT_FALSE(check_meeting_id(std::string_view("a\0b", 3), false));
}

}  // namespace
}  // namespace kasmo
