// The recording upload: the request, the progress events, and the file kept on
// every failure.

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>

#include "api/service_fixture.hpp"
#include "api/text.hpp"
#include "api/upload.hpp"
#include "core/fs.hpp"

// Runs, when set, just before any flock of this process: the moment between a
// file's open and its lock, in which another process may still change it.
std::function<void(int fd, int how)> before_flock;

// Defining flock here makes this process's flock calls resolve to this function ahead of the C
// library's, so a test can act in the gap between a file's open and its lock.
extern "C" int flock(int fd, int how) noexcept {
  // RTLD_NEXT finds the next flock in lookup order, the C library's; the static keeps that lookup
  // to the first call.
  static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  // The hook runs before the real lock is requested, so whatever it writes or releases is already
  // in place when the lock is granted.
  if (before_flock) before_flock(fd, how);
  return real(fd, how);
}

namespace kasmo {
namespace {

using testing::quoted;
using testing::ScopedEnv;
using testing::ScriptedReply;

// Fixture for the upload_recording command, driven through the fake meeting service and the events
// the app records.
class Upload : public testing::ServiceTest {
 protected:
  // Every upload path must lie under this folder; OnlyFilesInsideTheRecordingsFolderAreSent
  // expects anything outside it to be refused.
  std::filesystem::path recordings() const { return home_.root() / "data" / "io.kasmo.desktop" / "recordings"; }

  std::string make_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    // A varying byte pattern, so a body that drops, repeats or reorders bytes fails the
    // byte-for-byte comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // upload opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
  }

  // The seconds value 1800.4 reaches the query rounded, as durationSec=1800.
  static std::string args(const std::string& path, const std::string& title = "Weekly sync") {
    return to_json_text(Json(JsonObject{{"path", path},
                                        {"title", title},
                                        {"kind", "general"},
                                        {"seconds", 1800.4},
                                        {"participants", JsonArray{"a1", "b2"}},
                                        {"lang", "tr"}}));
  }

  // A recording of `path` as another process's recorder holds it: locked from
  // before its name appeared, with `bytes` written so far. The lock goes with
  // the descriptor returned.
  UniqueFd recording_being_written(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    auto file = UnnamedLockedFile::create(path.parent_path());
    EXPECT_TRUE(file && file->take_name(path.filename().string()));
    // On failure an empty descriptor is returned, so the caller's ASSERT_TRUE(writer) ends the
    // test.
    if (!file) return UniqueFd();
    // Releasing hands the descriptor, and with it the lock, to the caller; the lock lasts until
    // that UniqueFd is reset or destroyed.
    UniqueFd writer = file->release();
    EXPECT_EQ(::write(writer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return writer;
  }

  // Payloads of every upload-progress event seen so far, in order; events accumulate across calls,
  // so tests slice from a count taken beforehand.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events())
      if (e.name == "upload-progress") out.push_back(e.payload);
    return out;
  }
};

TEST_F(Upload, StreamsTheFileAnnouncingEachChunkAndDeletesIt) {
  set_workspace_id("ws-9");
  struct Case {
    std::size_t size;
    std::vector<std::string> events;
  };
  // One event per 262144-byte chunk, with sent counting cumulatively: 600044 bytes give 262144,
  // 524288 and then 600044; an empty file gives none, and a file of exactly one chunk gives one.
  const Case cases[] = {
      {0, {}},
      {262144, {R"({"sent":262144,"total":262144})"}},
      {600044,
       {R"({"sent":262144,"total":600044})", R"({"sent":524288,"total":600044})", R"({"sent":600044,"total":600044})"}},
  };
  for (const auto& c : cases) {
    // The same name is reused each round, which works only because each successful upload deletes
    // the file.
    const auto path = recordings() / "kasmo-20260305-140709.wav";
    const std::string bytes = make_file(path, c.size);
    service_.clear_requests();
    // Marks where this round's events start, since earlier rounds' events remain.
    auto before = progress().size();

    // The padded title checks that surrounding spaces are trimmed before it reaches the query.
    auto a = call("upload_recording", args(path.string(), " Weekly sync "));
    EXPECT_EQ(a.json, R"({"bytes":)" + std::to_string(c.size) + R"(,"id":"m-new"})");
    EXPECT_FALSE(std::filesystem::exists(path)) << c.size;
    auto events = progress();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()), c.events);

    auto sent = service_.requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/meetings");
    // The date is the local time of the upload, so only its shape is fixed: a fraction of 3, 6 or
    // 9 digits or none, and an offset whose plus sign is percent-encoded while a minus is not.
    EXPECT_TRUE(std::regex_match(
        r.query,
        std::regex("title=Weekly\\+sync&ext=wav&kind=general&date=20\\d\\d-\\d\\d-\\d\\dT\\d\\d%3A\\d\\d%3A\\d\\d"
                   "(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?(%2B|-)\\d\\d%3A\\d\\d&durationSec=1800&participants=a1%2Cb2")))
        << r.query;
    EXPECT_EQ(*r.header("Authorization"), "Bearer " + std::string(testing::FakeMeetingService::kToken));
    EXPECT_EQ(*r.header("Accept-Language"), "tr");
    EXPECT_EQ(*r.header("X-Kasmo-Workspace"), "ws-9");
    EXPECT_EQ(*r.header("Content-Type"), "audio/wav");
    // Content-Length must match the file, and chunked encoding and Expect must be absent, so the
    // body goes out as one request of known length.
    ASSERT_TRUE(r.header("Content-Length"));
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(c.size));
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_TRUE(r.body == bytes) << "the body is the file, byte for byte";
  }
}

TEST_F(Upload, ARedirectThatKeepsTheBodySendsTheWholeFileAgain) {
  const auto path = recordings() / "kasmo-20260305-140709.wav";
  const std::string bytes = make_file(path, 600044);
  // A 307 keeps the method and body; the fake service answers once with the redirect and then
  // accepts, which makes two POSTs.
  service_.script("POST", "/api/v1/meetings", ScriptedReply::redirecting(1, 307));
  auto a = call("upload_recording", args(path.string()));
  EXPECT_EQ(a.json, R"({"bytes":600044,"id":"m-new"})");
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(*r.header("Content-Length"), "600044");
    EXPECT_TRUE(r.body == bytes) << "the body is the file, byte for byte";
  }
  // The second sending counts from the start again.
  const std::vector<std::string> once = {R"({"sent":262144,"total":600044})", R"({"sent":524288,"total":600044})",
                                         R"({"sent":600044,"total":600044})"};
  auto events = progress();
  // Three events per sending of 600044 bytes; the first three belong to the redirected request.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()), once);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Upload, EveryFailureKeepsTheFile) {
  const auto path = recordings() / "kasmo-20260305-140709.wav";
  struct Case {
    ScriptedReply reply;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  // A JSON message is shown as it stands, a body without one falls back to the status line, and an
  // empty or non-JSON success body yields the parser's error.
  const Case cases[] = {
      {ScriptedReply::json(401, R"({"message":"Oturum süresi doldu"})"), "Oturum süresi doldu"},
      {ScriptedReply::json(500, "{}"), "HTTP 500 Internal Server Error"},
      {ScriptedReply::json(413, ""), "HTTP 413 Payload Too Large"},
      {ScriptedReply::empty(201), "EOF while parsing a value…"},
      {ScriptedReply::json(200, "<html>"), "expected value…"},
      {ScriptedReply::broken_off(R"({"id":"m-new","status":"processing"})"), "…"},
  };
  for (const auto& c : cases) {
    // Rewritten before each case, so the size check below sees only what this case did to the
    // file.
    make_file(path, 70000);
    service_.script("POST", "/api/v1/meetings", c.reply);
    auto a = call("upload_recording", args(path.string()));
    EXPECT_FALSE(a.ok) << a.json;
    Json error = *parse_json(a.json);
    // "…" is three bytes in UTF-8, hence size() - 3 when it is cut off for the prefix match.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(error.as_string().starts_with(c.error.substr(0, c.error.size() - 3))) << a.json;
    else
      EXPECT_EQ(error.as_string(), c.error);
    EXPECT_EQ(std::filesystem::file_size(path), 70000u) << a.json;
  }
  // A 401 does not sign the device out here.
  EXPECT_TRUE(signed_in());
  service_.clear_scripts();

  {
    // Port 1 on the loopback address refuses the connection, which must give the connection-lost
    // message.
    ScopedEnv refused("KASMO_API", std::string("http://127.0.0.1:1"));
    auto a = call("upload_recording", args(path.string()));
    EXPECT_TRUE(a.json.starts_with("\"Yükleme sırasında bağlantı koptu: ")) << a.json;
  }
  EXPECT_EQ(call("upload_recording", args((recordings() / "missing.wav").string())).json,
            quoted("Kayıt dosyası açılamadı: No such file or directory"));
  (void)store_->remove();
  EXPECT_EQ(call("upload_recording", args(path.string())).json, quoted("unauthorized"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(Upload, OnlyFilesInsideTheRecordingsFolderAreSent) {
  const auto outside = home_.root() / "data" / "io.kasmo.desktop" / "settings-backup.wav";
  make_file(outside, 100);
  make_file(recordings() / "x.wav", 100);
  const std::string recs = recordings().string();
  // Each path is refused before any file is opened: an absolute path outside, ".." that climbs out
  // once resolved, a sibling folder that shares the name as a prefix, a relative path and an empty
  // one.
  for (const std::string& path :
       {outside.string(), recs + "/../settings-backup.wav", recs + "/./a/../../settings-backup.wav",
        recs + "-old/x.wav", std::string("recordings/x.wav"), std::string("")}) {
    EXPECT_EQ(call("upload_recording", args(path)).json, quoted("invalid path")) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Upload, WhatIsNotARegularFileIsRefusedAtTheOpenAndNothingIsSent) {
  const auto outside = home_.root() / "outside.wav";
  make_file(outside, 100);
  std::filesystem::create_directories(recordings() / "folder.wav");
  // The link sits inside the folder but points outside; the expected error is the one an open
  // reports when it refuses to follow a final symbolic link, and both link and target survive.
  std::filesystem::create_symlink(outside, recordings() / "link.wav");
  ASSERT_EQ(::mkfifo((recordings() / "fifo.wav").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"", "Kayıt dosyası açılamadı: Is a directory"},  // the recordings folder itself
      {"folder.wav", "Kayıt dosyası açılamadı: Is a directory"},
      {"link.wav", "Kayıt dosyası açılamadı: Too many levels of symbolic links"},
      {"fifo.wav", "Kayıt dosyası açılamadı: Invalid argument"},  // and the open did not wait for a writer
      {"missing.wav", "Kayıt dosyası açılamadı: No such file or directory"},
  };
  for (const auto& [name, error] : cases)
    EXPECT_EQ(call("upload_recording", args((recordings() / name).string())).json, quoted(error)) << name;
  // All five are refused at the open, so no request and no progress event occurs.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::is_symlink(recordings() / "link.wav"));
}

TEST_F(Upload, AFileStillBeingRecordedIsRefusedAndUploadedOnceComplete) {
  const auto path = recordings() / "kasmo-20260305-140709.wav";
  const std::string bytes(70000, 'x');
  // The writer holds the lock from before the name existed, so the upload never finds the file
  // unlocked.
  UniqueFd writer = recording_being_written(path, bytes);
  ASSERT_TRUE(writer);

  EXPECT_EQ(call("upload_recording", args(path.string())).json,
            quoted("Kayıt dosyası açılamadı: the file is still being recorded"));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(std::filesystem::file_size(path), 70000u);

  // Closing the descriptor drops the recorder's lock, after which the same file uploads and is
  // deleted.
  writer.reset();
  service_.script("POST", "/api/v1/meetings", ScriptedReply::json(201, R"({"id":"m-new"})"));
  auto a = call("upload_recording", args(path.string()));
  EXPECT_TRUE(a.ok) << a.json;
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_TRUE(service_.requests()[0].body == bytes) << "the body is the file, byte for byte";
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Upload, AFileCompletedBetweenItsOpenAndItsLockIsSentWhole) {
  // Another process's recorder has written the first 2 s of sound when the
  // upload opens the file, and completes it as the upload takes its lock.
  const auto path = recordings() / "kasmo-20260305-140709.wav";
  // 64044 plus 256000 makes 320044 bytes, the size the sent body must have.
  const std::string start(64044, 's'), rest(256000, 'r');
  UniqueFd writer = recording_being_written(path, start);
  ASSERT_TRUE(writer);
  struct stat written {};
  ASSERT_EQ(::fstat(writer.get(), &written), 0);

  std::atomic<bool> completed = false;
  before_flock = [&](int fd, int how) {
    struct stat st {};
    // Acts once, and only on a shared-lock request for the recording's inode, so the process's
    // other flocks pass untouched.
    if (!(how & LOCK_SH) || completed || ::fstat(fd, &st) != 0 || st.st_ino != written.st_ino) return;
    completed = ::write(writer.get(), rest.data(), rest.size()) == static_cast<ssize_t>(rest.size());
    // Closing the writer frees its lock, so the upload's shared lock is granted with the file
    // already complete.
    writer.reset();  // the recorder lets its lock go
  };
  service_.script("POST", "/api/v1/meetings", ScriptedReply::json(201, R"({"id":"m-new"})"));
  auto a = call("upload_recording", args(path.string()));
  // Cleared at once so that later flocks do not reach a lambda holding references to this test's
  // locals.
  before_flock = nullptr;
  ASSERT_TRUE(completed);
  EXPECT_TRUE(a.ok) << a.json;
  ASSERT_EQ(service_.requests().size(), 1u);
  // The size shows the upload measured the file after taking its lock, not at its open, when it
  // held only 64044 bytes.
  EXPECT_EQ(service_.requests()[0].body.size(), start.size() + rest.size());
  EXPECT_TRUE(service_.requests()[0].body == start + rest) << "the body is the completed file";
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Upload, OnlyTheFileSentIsDeleted) {
  const auto path = recordings() / "kasmo-20260305-140709.wav";
  // Another file takes the recording's name while the service answers (a
  // restore, a copy, a second process): it was never sent, and it stays.
  const std::string sent = make_file(path, 70000);
  const std::string other = "RIFF, another recording";
  ScriptedReply reply = ScriptedReply::json(201, R"({"id":"m-new"})");
  // Runs after the body is received and before the answer, so the name is replaced while the
  // upload waits for the reply.
  reply.before_answer = [&] {
    std::ofstream(recordings() / "restored.wav", std::ios::binary) << other;
    std::filesystem::rename(recordings() / "restored.wav", path);
  };
  service_.script("POST", "/api/v1/meetings", reply);
  auto a = call("upload_recording", args(path.string()));
  EXPECT_EQ(a.json, R"({"id":"m-new"})");
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_TRUE(service_.requests()[0].body == sent);
  // Only the file that was sent is removed; the file renamed over the name survives with its own
  // content.
  auto kept = read_file(path);
  ASSERT_TRUE(kept) << "the file renamed over the recording was deleted";
  EXPECT_EQ(*kept, other);

  // Sent in its turn, it is deleted.
  service_.clear_scripts();
  a = call("upload_recording", args(path.string()));
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UploadValues, QueryEncoding) {
  // The title is trimmed and its space sent as plus; colons and the offset's plus are
  // percent-encoded, and the participants are joined by a comma, sent as %2C.
  EXPECT_EQ(upload_query(" Weekly sync ", "general", "2026-03-05T14:07:09.120+03:00", 1800, {"a1", "b2"}),
            "title=Weekly+sync&ext=wav&kind=general&date=2026-03-05T14%3A07%3A09.120%2B03%3A00&durationSec=1800&"
            "participants=a1%2Cb2");
  // Blank inputs still give every key, with empty values and durationSec=0.
  EXPECT_EQ(upload_query("   ", "", "", 0, {}), "title=&ext=wav&kind=&date=&durationSec=0&participants=");
  // Only letters, digits and * - . _ pass unchanged; the tilde is encoded too, space becomes plus,
  // and ç becomes its two UTF-8 bytes.
  EXPECT_EQ(form_urlencode("a*b-c.d_e~f g+h/ç&="), "a*b-c.d_e%7Ef+g%2Bh%2F%C3%A7%26%3D");
}

TEST(UploadValues, DurationRoundsHalfAwayAndClamps) {
  // Halves round away from zero (2.5 to 3, 0.5 to 1); negatives and NaN give 0; 2^64 and above,
  // and infinity, clamp to UINT64_MAX. The literal 18446744073709551615.0 is the double 2^64, and
  // 9007199254740993.0 is stored as 9007199254740992, which is what comes out.
  const std::pair<double, std::uint64_t> cases[] = {
      {59.5, 60},
      {59.49, 59},
      {2.5, 3},
      {0.5, 1},
      {0.49, 0},
      {-2, 0},
      {-0.5, 0},
      {1800.0, 1800},
      {1e30, UINT64_MAX},
      {18446744073709551615.0, UINT64_MAX},
      {9007199254740993.0, 9007199254740992},
      {std::nan(""), 0},
      {INFINITY, UINT64_MAX},
      {-INFINITY, 0},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(duration_seconds(seconds), expected) << seconds;
}

TEST(UploadValues, TitleLosesUnicodeWhiteSpaceAtBothEnds) {
  // Characters with the Unicode White_Space property are removed at both ends, including no-break,
  // ideographic, line and paragraph separators and NEL; inner spaces stay.
  const std::pair<const char*, const char*> cases[] = {
      {" \t\n\v\f\rWeekly sync \r\n", "Weekly sync"},
      {"\u3000\u00a0\u1680\u2000\u200a x y \u2028\u2029\u202f\u205f\u0085", "x y"},
      {"\u200b x \u200b", "\u200b x \u200b"},  // a zero-width space is not white space
      {"   ", ""},
      {"ç", "ç"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

TEST(UploadValues, DateIsLocalWithItsOffset) {
  struct Case {
    const char* tz;
    long nanos;
    const char* text;
  };
  // POSIX TZ strings give the offset with its sign inverted, so "<+03>-3" is three hours ahead of
  // UTC. The fraction has 3, 6 or 9 digits, the fewest that hold the nanoseconds, and is left out
  // at zero. An offset of 1:39:49 prints as +01:40 while the clock shows 11:07:09 plus 1:39:49,
  // that is 12:46:58; 20 seconds behind prints as +00:00.
  const Case cases[] = {
      {"<+03>-3", 0, "2026-03-05T14:07:09+03:00"},
      {"<+03>-3", 120'000'000, "2026-03-05T14:07:09.120+03:00"},
      {"<+03>-3", 123'456'000, "2026-03-05T14:07:09.123456+03:00"},
      {"<+03>-3", 123'456'700, "2026-03-05T14:07:09.123456700+03:00"},
      {"UTC0", 1'000'000, "2026-03-05T11:07:09.001+00:00"},
      {"<-0330>3:30", 0, "2026-03-05T07:37:09-03:30"},
      {"<+0139>-1:39:49", 0, "2026-03-05T12:46:58+01:40"},
      {"<-00>0:00:20", 0, "2026-03-05T11:06:49+00:00"},  // rounds to zero: never "-00:00"
  };
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 5;
  utc.tm_hour = 11;
  utc.tm_min = 7;
  utc.tm_sec = 9;
  // timegm reads the fields as UTC whatever TZ holds, so every case formats the same instant.
  const std::time_t secs = ::timegm(&utc);
  for (const auto& c : cases) {
    // Each case sets TZ and calls tzset so the local conversion uses it; the tzset after the loop
    // rereads TZ once ScopedEnv has restored it.
    ScopedEnv tz("TZ", std::string(c.tz));
    ::tzset();
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(secs)) + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(rfc3339_local(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)), c.text) << c.tz;
  }
  ::tzset();
}

}  // namespace
}  // namespace kasmo
