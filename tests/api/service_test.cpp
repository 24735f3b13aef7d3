// The request core through the commands: headers, the token, errors, replies.

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "api/service.hpp"
#include "api/service_fixture.hpp"
#include "lib/dispatcher.hpp"
#include "platform/framework.hpp"
#include "recorder/recorder.hpp"
#include "support/silent_server.hpp"

namespace kasmo {
namespace {

using testing::quoted;
using testing::ScopedEnv;
using testing::ScriptedReply;

// Each test gets the headless app, the token store and the test service from ServiceTest.
class Requests : public testing::ServiceTest {};

// json_body marks the commands that send a JSON body, and so a Content-Type.
struct CommandCase {
  const char* cmd;
  const char* args;
  const char* method;
  const char* path;
  bool json_body;
};

// One call of each authorised command; `lang` is filled in by the tests.
const CommandCase kAuthorised[] = {
    {"me", "{}", "GET", "/api/v1/me", false},
    {"list_meetings", "{}", "GET", "/api/v1/meetings", false},
    {"search_meetings", R"({"q":"x"})", "GET", "/api/v1/search", false},
    {"get_meeting", R"({"id":"m1"})", "GET", "/api/v1/meetings/m1", false},
    {"members", "{}", "GET", "/api/v1/workspace/members", false},
    {"update_meeting", R"({"id":"m1","body":{"title":"t"}})", "PATCH", "/api/v1/meetings/m1", true},
    {"set_action", R"({"id":"m1","index":0,"done":true})", "PATCH", "/api/v1/meetings/m1/actions/0", true},
    {"ask", R"({"question":"q"})", "POST", "/api/v1/ask", true},
    {"reprocess", R"({"id":"m1"})", "POST", "/api/v1/meetings/m1/process", true},
    {"set_server_locale", R"({"locale":"tr"})", "PATCH", "/api/v1/me", true},
    {"delete_account", R"({"password":"p"})", "DELETE", "/api/v1/me", true},
};

// Parses the case's arguments, adds or replaces "lang" and writes them back; the dereference
// assumes the text is valid JSON.
std::string with_lang(const char* args, const std::string& lang) {
  Json v = *parse_json(args);
  v.as_object()["lang"] = lang;
  return to_json_text(v);
}

// Three contexts: a plain language with no workspace, an empty language with a workspace, and a
// list-style language with a non-ASCII workspace.
TEST_F(Requests, CarryTheTokenTheLanguageAndTheWorkspaceOnlyWhenSet) {
  struct Context {
    std::string lang;
    std::string workspace;
  };
  for (const Context& ctx : {Context{"tr", ""}, Context{"", "ws-42"}, Context{"en-US,en;q=0.9", "çalışma alanı"}}) {
    // The workspace id is shared state; the fixture sets it back to "" when it is built and
    // destroyed.
    set_workspace_id(ctx.workspace);
    for (const auto& c : kAuthorised) {
      service_.clear_requests();
      // delete_account signs the device out; keep the token for the next case.
      (void)store_->write(std::string(testing::FakeMeetingService::kToken));
      auto a = call(c.cmd, with_lang(c.args, ctx.lang));
      auto sent = service_.requests();
      ASSERT_EQ(sent.size(), 1u) << c.cmd << " " << a.json;
      const auto& r = sent[0];
      SCOPED_TRACE(std::string(c.cmd) + " lang=" + ctx.lang);
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.path, c.path);
      // ASSERT before the dereference below, since a missing header would give an empty optional.
      ASSERT_TRUE(r.header("Authorization"));
      EXPECT_EQ(*r.header("Authorization"), "Bearer " + std::string(testing::FakeMeetingService::kToken));
      ASSERT_TRUE(r.header("Accept-Language"));
      EXPECT_EQ(*r.header("Accept-Language"), ctx.lang);
      if (ctx.workspace.empty()) {
        EXPECT_FALSE(r.header("X-Kasmo-Workspace"));
      } else {
        ASSERT_TRUE(r.header("X-Kasmo-Workspace"));
        EXPECT_EQ(*r.header("X-Kasmo-Workspace"), ctx.workspace);
      }
      // GET requests carry no Content-Type; commands with a JSON body carry "application/json".
      EXPECT_EQ(r.header("Content-Type") ? *r.header("Content-Type") : "", c.json_body ? "application/json" : "");
      if (c.json_body) {
        // Content-Length equals the body's size, so the body goes in one piece and not chunked.
        EXPECT_EQ(*r.header("Content-Length"), std::to_string(r.body.size()));
      }
      EXPECT_EQ(*r.header("User-Agent"), "KasmoDesktop/0.3.1");
      EXPECT_EQ(*r.header("Accept"), "*/*");
      for (const char* absent : {"Accept-Encoding", "Transfer-Encoding", "Expect", "Cookie"})
        EXPECT_FALSE(r.header(absent)) << absent;
      // The header appears once, even when its value is empty or holds commas.
      EXPECT_EQ(r.header_count("Accept-Language"), 1u);
    }
  }
}

// The base address cannot be reached, yet the answer is "unauthorized" and not a connection error,
// so a missing token stops the command before any connection.
TEST_F(Requests, WithoutATokenNothingIsSent) {
  (void)store_->remove();
  ScopedEnv unreachable("KASMO_API", std::string("http://127.0.0.1:1"));
  for (const auto& c : kAuthorised) {
    auto a = call(c.cmd, with_lang(c.args, "tr"));
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.json, quoted("unauthorized")) << c.cmd;
  }
  EXPECT_TRUE(service_.requests().empty());
}

// A 401 on any route signs out; the scripts are cleared so the next command's route answers
// normally.
TEST_F(Requests, A401SignsTheDeviceOut) {
  for (const auto& c : kAuthorised) {
    (void)store_->write(std::string(testing::FakeMeetingService::kToken));
    service_.script(c.method, c.path, ScriptedReply::json(401, R"({"message":"oturum bitti"})"));
    auto a = call(c.cmd, with_lang(c.args, "tr"));
    EXPECT_EQ(a.json, quoted("unauthorized")) << c.cmd;
    EXPECT_FALSE(signed_in()) << c.cmd;
    service_.clear_scripts();
  }
}

TEST_F(Requests, ErrorRepliesBecomeTheServersText) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // A string "message" wins, and an empty one is kept. A non-string message falls back to a string
  // "error". A body that is not a JSON object, or holds only nested or null fields, gives "HTTP
  // <status> <reason>". Of duplicate keys the last one counts.
  const Case cases[] = {
      {403, R"({"error":"e","message":"Yetkiniz yok"})", "Yetkiniz yok"},
      {403, R"({"message":7,"error":"kota doldu"})", "kota doldu"},
      {403, R"({"message":""})", ""},
      {403, "<html>Forbidden</html>", "HTTP 403 Forbidden"},
      {403, R"(["message"])", "HTTP 403 Forbidden"},
      {403, R"("message")", "HTTP 403 Forbidden"},
      {403, R"({"detail":{"message":"iç"}})", "HTTP 403 Forbidden"},
      {404, "", "HTTP 404 Not Found"},
      {418, "", "HTTP 418 I'm a teapot"},
      {422, R"({"message":null,"error":null})", "HTTP 422 Unprocessable Entity"},
      {500, R"({"message":"a","message":"son"})", "son"},
      {599, "", "HTTP 599 <unknown status code>"},
      {302, "", "HTTP 302 Found"},  // a redirect without a place to go is not followed
  };
  for (const auto& c : cases) {
    service_.script("GET", "/api/v1/me", ScriptedReply::json(c.status, c.body));
    service_.script("POST", "/api/v1/ask", ScriptedReply::json(c.status, c.body));
    EXPECT_EQ(call("me", R"({"lang":"tr"})").json, quoted(c.error)) << c.status << " " << c.body;
    EXPECT_EQ(call("ask", R"({"question":"q","lang":"tr"})").json, quoted(c.error)) << c.status << " " << c.body;
  }
  // None of these statuses ended the session; only a 401 does.
  EXPECT_TRUE(signed_in());
}

// Statuses without a phrase, such as 306, 509 and even 200, give "<unknown status code>".
TEST(ServerError, ReasonPhrases) {
  const std::pair<long, const char*> cases[] = {
      {300, "Multiple Choices"},
      {305, "Use Proxy"},
      {306, "<unknown status code>"},
      {308, "Permanent Redirect"},
      {407, "Proxy Authentication Required"},
      {413, "Payload Too Large"},
      {425, "Too Early"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {508, "Loop Detected"},
      {509, "<unknown status code>"},
      {511, "Network Authentication Required"},
      {200, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

// For commands that send a body, an empty success reply answers null. For the reads, it is a
// decode error.
TEST_F(Requests, EmptySuccessBodiesFailReadsAndGiveNullToChanges) {
  for (int status : {200, 204}) {
    for (const auto& c : kAuthorised) {
      (void)store_->write(std::string(testing::FakeMeetingService::kToken));
      service_.script(c.method, c.path, ScriptedReply::empty(status));
      auto a = call(c.cmd, with_lang(c.args, "tr"));
      SCOPED_TRACE(std::string(c.cmd) + " " + std::to_string(status));
      if (c.json_body) {
        EXPECT_TRUE(a.ok) << a.json;
        EXPECT_EQ(a.json, "null");
      } else {
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.json.starts_with("\"error decoding response body: ")) << a.json;
      }
      service_.clear_scripts();
    }
  }
  // A body that is not JSON counts the same.
  (void)store_->write(std::string(testing::FakeMeetingService::kToken));
  // Text after a complete JSON value makes the body undecodable for a read.
  service_.script("GET", "/api/v1/me", ScriptedReply::json(200, "{\"a\":1} x"));
  EXPECT_TRUE(call("me", R"({"lang":"tr"})").json.starts_with("\"error decoding response body: "));
  service_.script("POST", "/api/v1/ask", ScriptedReply::json(200, "<html>"));
  // A change ignores a body it cannot decode and answers null.
  EXPECT_EQ(call("ask", R"({"question":"q","lang":"tr"})").json, "null");
}

// The reply is parsed and written again: whitespace goes, keys are sorted and a repeated key keeps
// its last value ("a" → "son", "k" → 2).
TEST_F(Requests, RepliesAreReEncodedByTheOneWriter) {
  service_.script(
      "GET", "/api/v1/me",
      ScriptedReply::json(200,
                          " { \"b\" : 1 ,\n \"a\" : [ 1.50 , 2e3, -0.0, 18446744073709551615, -9223372036854775808,"
                          " { \"z\" : null , \"y\" : \"\\u00e7\\n\" } ] ,\"a\":\"son\", \"c\":{\"k\":1,\"k\":2} } "));
  EXPECT_EQ(call("me", R"({"lang":"tr"})").json, R"({"a":"son","b":1,"c":{"k":2}})");
  service_.script("GET", "/api/v1/me",
                  ScriptedReply::json(200, R"([1.50,2e3,-0.0,18446744073709551615,{"z":null,"y":"ç\n"}])"));
  EXPECT_EQ(call("me", R"({"lang":"tr"})").json, R"([1.5,2000.0,-0.0,18446744073709551615,{"y":"ç\n","z":null}])");
}

TEST_F(Requests, RedirectsAreFollowedUpToTen) {
  // Ten hops and then the final reply make 11 requests, all of which the service records.
  service_.script("GET", "/api/v1/me", ScriptedReply::redirecting(10));
  auto ten = call("me", R"({"lang":"tr"})");
  EXPECT_TRUE(ten.ok) << ten.json;
  EXPECT_EQ(service_.requests().size(), 11u);

  // An eleventh hop is over the limit and counts as a transport error that keeps the session.
  service_.script("GET", "/api/v1/me", ScriptedReply::redirecting(11));
  auto eleven = call("me", R"({"lang":"tr"})");
  EXPECT_FALSE(eleven.ok);
  EXPECT_TRUE(eleven.json.starts_with("\"Sunucuya bağlanılamadı: ")) << eleven.json;
  EXPECT_TRUE(signed_in());
}

TEST_F(Requests, RedirectsChangeTheMethodAndBodyAsBrowsersDo) {
  struct Case {
    int status;
    const char* cmd;
    const char* args;
    const char* method;
    const char* path;
    bool keeps;  // the method and the body go to the new address unchanged
  };
  // 301 and 302 turn POST and PATCH into a bodiless GET, 303 does the same for DELETE but leaves a
  // GET as it is, and 307 and 308 keep the method and body.
  const Case cases[] = {
      {301, "ask", R"({"question":"q"})", "POST", "/api/v1/ask", false},
      {302, "update_meeting", R"({"id":"m1","body":{"title":"t"}})", "PATCH", "/api/v1/meetings/m1", false},
      {301, "set_action", R"({"id":"m1","index":0,"done":true})", "PATCH", "/api/v1/meetings/m1/actions/0", false},
      {303, "delete_account", R"({"password":"p"})", "DELETE", "/api/v1/me", false},
      {303, "me", "{}", "GET", "/api/v1/me", true},
      {307, "ask", R"({"question":"q"})", "POST", "/api/v1/ask", true},
      {307, "update_meeting", R"({"id":"m1","body":{"title":"t"}})", "PATCH", "/api/v1/meetings/m1", true},
      {308, "delete_account", R"({"password":"p"})", "DELETE", "/api/v1/me", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    (void)store_->write(std::string(testing::FakeMeetingService::kToken));
    service_.clear_scripts();
    service_.clear_requests();
    service_.script(c.method, c.path, ScriptedReply::redirecting(1, c.status));
    call(c.cmd, with_lang(c.args, "tr"));
    auto sent = service_.requests();
    ASSERT_EQ(sent.size(), 2u);
    const auto& first = sent[0];
    const auto& next = sent[1];
    // A hop's address is the original path prefixed with "/hop/0".
    EXPECT_EQ(next.path, std::string("/hop/0") + c.path);
    ASSERT_TRUE(next.header("Authorization"));  // the same origin
    ASSERT_TRUE(next.header("Accept-Language"));
    if (c.keeps) {
      EXPECT_EQ(next.method, c.method);
      EXPECT_EQ(next.body, first.body);
      EXPECT_EQ(next.header_count("Content-Type"), first.header_count("Content-Type"));
    } else {
      EXPECT_EQ(next.method, "GET");
      EXPECT_EQ(next.body, "");
      for (const char* absent : {"Content-Type", "Content-Length", "Transfer-Encoding"})
        EXPECT_FALSE(next.header(absent)) << absent;
    }
  }
}

// On a 307 to another origin the method and body go on unchanged, but Authorization is dropped;
// Accept-Language still goes.
TEST_F(Requests, ARedirectToAnotherOriginDoesNotCarryTheToken) {
  testing::FakeMeetingService other;
  ScriptedReply away = ScriptedReply::redirecting(1, 307);
  away.location = other.base_url() + "/api/v1/ask";
  service_.script("POST", "/api/v1/ask", away);
  call("ask", R"({"question":"q","lang":"tr"})");
  auto sent = other.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"question":"q"})");
  EXPECT_FALSE(sent[0].header("Authorization"));
  ASSERT_TRUE(sent[0].header("Accept-Language"));
}

TEST_F(Requests, ABaseAddressThatIsNotAnHttpUrlSendsNothing) {
  // The port is whatever follows the last ':' of the service's base URL.
  const std::string port = service_.base_url().substr(service_.base_url().rfind(':') + 1);
  // Each base lacks an http(s) scheme or is empty. Login fails the same way, so the check does not
  // depend on the token.
  for (const std::string& base :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "ftp://127.0.0.1:" + port, "file:///tmp",
                                "//127.0.0.1:" + port, ""}) {
    SCOPED_TRACE(base);
    ScopedEnv api("KASMO_API", base);
    service_.clear_requests();
    auto a = call("me", R"({"lang":"tr"})");
    EXPECT_TRUE(a.json.starts_with("\"Sunucuya bağlanılamadı: ")) << a.json;
    auto b = call("login", R"({"email":"a@b.c","password":"p","lang":"tr"})");
    EXPECT_TRUE(b.json.starts_with("\"Sunucuya bağlanılamadı: ")) << b.json;
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(signed_in());
  }
}

TEST_F(Requests, TransportFailuresAndTheBaseAddress) {
  {
    ScopedEnv refused("KASMO_API", std::string("http://127.0.0.1:1"));
    auto a = call("me", R"({"lang":"tr"})");
    EXPECT_TRUE(a.json.starts_with("\"Sunucuya bağlanılamadı: ")) << a.json;
    EXPECT_TRUE(signed_in());
  }
  {
    ScopedEnv empty("KASMO_API", std::string(""));
    EXPECT_EQ(call("api_base").json, "\"\"");
    auto a = call("ask", R"({"question":"q","lang":"tr"})");
    EXPECT_TRUE(a.json.starts_with("\"Sunucuya bağlanılamadı: ")) << a.json;
  }
  {
    ScopedEnv unset("KASMO_API", std::nullopt);
    EXPECT_EQ(call("api_base").json, "\"https://kasmo.io\"");
  }
  {
    ScopedEnv invalid("KASMO_API", std::string("http://127.0.0.1:1/\xff"));
    EXPECT_EQ(call("api_base").json, "\"https://kasmo.io\"");
  }
  {
    // Plain concatenation: a trailing slash makes two in a row.
    ScopedEnv slash("KASMO_API", service_.base_url() + "/");
    EXPECT_EQ(call("api_base").json, quoted(service_.base_url() + "/"));
    service_.clear_requests();
    call("me", R"({"lang":"tr"})");
    ASSERT_EQ(service_.requests().size(), 1u);
    // The path is joined to the base as text, so the service sees "//api/v1/me".
    EXPECT_EQ(service_.requests()[0].path, "//api/v1/me");
  }
  // A body that breaks off after the head: a read error for GET, null for the others.
  service_.script("GET", "/api/v1/me", ScriptedReply::broken_off(R"({"id":"u1","name":"Ada"})"));
  auto read = call("me", R"({"lang":"tr"})");
  EXPECT_FALSE(read.ok);
  EXPECT_FALSE(read.json.starts_with("\"Sunucuya")) << read.json;
  service_.script("POST", "/api/v1/ask", ScriptedReply::broken_off(R"({"answer":"uzun bir yanıt"})"));
  EXPECT_EQ(call("ask", R"({"question":"q","lang":"tr"})").json, "null");
}

TEST_F(Requests, HeaderValuesThatCouldSplitTheHeaderAreRefused) {
  const std::string secret = "tok\r\nX-Injected: 1";
  struct Case {
    std::string lang;
    std::string workspace;
    std::string token;
  };
  // CR, LF and DEL are refused in the language, the workspace and the token alike.
  const Case cases[] = {
      {"tr\r\nX-Injected: 1", "", std::string(testing::FakeMeetingService::kToken)},
      {"tr", "ws\n1", std::string(testing::FakeMeetingService::kToken)},
      {"tr\x7f", "", std::string(testing::FakeMeetingService::kToken)},
      {"tr", "", secret},
  };
  for (const auto& c : cases) {
    set_workspace_id(c.workspace);
    (void)store_->write(c.token);
    auto a = call("me", to_json_text(Json(JsonObject{{"lang", c.lang}})));
    EXPECT_TRUE(a.json.starts_with("\"Sunucuya bağlanılamadı: ")) << a.json;
    // However the request fails, the error text must not carry the token's characters.
    EXPECT_EQ(a.json.find("tok"), std::string::npos) << "the token never reaches a message";
  }
  // Every such request was refused before anything was sent.
  EXPECT_TRUE(service_.requests().empty());
  // Tab and non-ASCII letters are allowed and sent as they are.
  set_workspace_id("");
  (void)store_->write(std::string(testing::FakeMeetingService::kToken));
  EXPECT_TRUE(call("me", R"({"lang":"tr\ttr-TR ç"})").ok);
  EXPECT_EQ(*service_.requests().back().header("Accept-Language"), "tr\ttr-TR ç");
}

TEST_F(Requests, BlankHeaderValuesAreStillSent) {
  struct Case {
    std::string lang;
    std::string workspace;
  };
  // Accept-Language made only of spaces and tabs is sent empty. A workspace made only of them is
  // still sent, since only an empty one is left out.
  const Case cases[] = {{"", ""}, {" ", ""}, {"\t", " "}, {" \t ", "\t"}};
  for (const auto& c : cases) {
    set_workspace_id(c.workspace);
    service_.clear_requests();
    EXPECT_TRUE(call("me", to_json_text(Json(JsonObject{{"lang", c.lang}}))).ok);
    auto sent = service_.requests();
    ASSERT_EQ(sent.size(), 1u);
    SCOPED_TRACE("lang=[" + c.lang + "] workspace=[" + c.workspace + "]");
    ASSERT_TRUE(sent[0].header("Accept-Language"));
    EXPECT_EQ(*sent[0].header("Accept-Language"), "");
    EXPECT_EQ(sent[0].header_count("X-Kasmo-Workspace"), c.workspace.empty() ? 0u : 1u);
  }
}

// Three hung list requests and three hung asks must not hold back "me" or "get_meeting" while the
// service keeps them waiting.
TEST_F(Requests, AHungRequestDelaysNoOtherCommand) {
  service_.script("GET", "/api/v1/meetings", ScriptedReply::hanging());
  service_.script("POST", "/api/v1/ask", ScriptedReply::hanging());
  std::vector<std::future<testing::Answer>> hung;
  for (int i = 0; i < 3; ++i) hung.push_back(start("list_meetings", R"({"lang":"tr"})"));
  for (int i = 0; i < 3; ++i) hung.push_back(start("ask", R"({"question":"q","lang":"tr"})"));
  // Waits until the service holds all six, so the fast calls below really run while they hang.
  ASSERT_TRUE(service_.wait_hung(6));

  auto fast = call("me", R"({"lang":"tr"})");
  EXPECT_TRUE(fast.ok) << fast.json;
  EXPECT_NE(call("get_meeting", R"({"id":"m1","lang":"tr"})").json.find("Haftalık"), std::string::npos);

  service_.release_hung();
  // Once released, each hung request gets a 503 and reports its reason phrase.
  for (auto& f : hung) EXPECT_EQ(f.get().json, quoted("HTTP 503 Service Unavailable"));
}

// Counts the entries of /proc/self/task, one per thread of this process on Linux.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HungRequests, HoldNoThreadAndDelayNoCommand) {
  // More than any pool of threads would hold: each waiting request is a socket.
  constexpr std::size_t kHung = 600;
  // Each of the 600 waiting requests holds a socket, which may go past the default limit on open
  // files.
  raise_open_file_limit();
  testing::ScopedXdgHome home;
  testing::HeadlessApp app;
  app.manage<CredentialStore>(
      std::make_shared<testing::MemoryCredentialStore>(std::string(testing::FakeMeetingService::kToken)));
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<SettingsState>());
  testing::SilentServer silent;
  ScopedEnv api("KASMO_API", silent.base_url());
  auto call = [&](const std::string& cmd) { return testing::call_command(app, cmd); };
  // This first call starts the pools, so the thread count taken next already includes their
  // threads.
  EXPECT_EQ(call("stop_recording").json, quoted("Aktif kayıt yok."));  // the pools have started
  const std::size_t threads_before = thread_count();

  // Shared and atomic because the responders run on other threads, possibly after this scope has
  // moved on.
  auto answered = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < kHung; ++i) {
    Invocation hung{"list_meetings", *parse_json(R"({"lang":"tr"})"),
                    Responder([answered](bool, std::string) { ++*answered; })};
    // Dispatching returns at once, and the answer comes later through the responder.
    ASSERT_TRUE(dispatch_command(app, std::move(hung)));
  }
  ASSERT_TRUE(silent.wait_accepted(kHung, std::chrono::seconds(60))) << silent.accepted();

  // Recording, file and inline commands answer as ever.
  EXPECT_EQ(call("stop_recording").json, quoted("Aktif kayıt yok."));
  EXPECT_EQ(call("app_version").json, "\"0.3.1\"");
  EXPECT_TRUE(call("pending_recordings").ok);
  EXPECT_EQ(answered->load(), 0u);
  // Up to 15 extra threads are tolerated; one thread per request would add about 600.
  EXPECT_LT(thread_count(), threads_before + 16) << "threads grew with the hung requests";

  // When the service lets go, every request ends with a transport error.
  silent.close();
  // Polls every 10 ms, for at most 3000 × 10 ms = 30 s, until all 600 have answered.
  for (int i = 0; i < 3000 && answered->load() < kHung; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered->load(), kHung);
}

}  // namespace
}  // namespace kasmo
