// The meeting-audio cache: hits, downloads, the ".part" file and its turns.

#include <chrono>
#include <fstream>
#include <thread>

#include "api/audio_cache.hpp"
#include "api/service_fixture.hpp"

namespace kasmo {
namespace {

using testing::quoted;
using testing::ScopedEnv;
using testing::ScriptedReply;

class AudioCache : public testing::ServiceTest {
 protected:
  // The tests expect the cache under the fixture's home root at cache/io.kasmo.desktop/audio.
  std::filesystem::path folder() const { return home_.root() / "cache" / "io.kasmo.desktop" / "audio"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Stands in for an earlier download by writing a file straight into the cache folder, creating
  // the folder first.
  void put(const std::string& name, const std::string& bytes = "cached") {
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << bytes;
  }
  testing::Answer audio(const std::string& id) {
    return call("audio_file", to_json_text(Json(JsonObject{{"id", id}, {"lang", "tr"}})));
  }
  // Counts only audio downloads, so other requests sent through the fixture do not change the
  // count.
  std::size_t audio_requests() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path.ends_with("/audio");
    return n;
  }
};

TEST_F(AudioCache, DownloadsOnceThenAnswersFromTheFolder) {
  set_workspace_id("ws-3");
  // The body holds a zero byte and is built with its length of 16, so the check below proves the
  // bytes are stored as received.
  service_.set_audio("m1", "audio/webm; codecs=opus", std::string("OggS\0\x01webm-bytes", 16));
  EXPECT_FALSE(std::filesystem::exists(folder()));

  auto first = audio("m1");
  EXPECT_EQ(first.json, quoted((folder() / "m1.webm").string()));
  EXPECT_EQ(read(folder() / "m1.webm"), std::string("OggS\0\x01webm-bytes", 16));
  // A successful download leaves no ".part" file behind.
  EXPECT_FALSE(std::filesystem::exists(folder() / "m1.part"));
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/v1/meetings/m1/audio");
  EXPECT_EQ(*r.header("Authorization"), "Bearer " + std::string(testing::FakeMeetingService::kToken));
  EXPECT_EQ(*r.header("Accept-Language"), "tr");
  EXPECT_EQ(*r.header("X-Kasmo-Workspace"), "ws-3");

  // Later calls need neither the token nor the service.
  (void)store_->remove();
  // Port 1 on the loopback address refuses connections, so any request made here would fail.
  ScopedEnv refused("KASMO_API", std::string("http://127.0.0.1:1"));
  EXPECT_EQ(audio("m1").json, first.json);
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(AudioCache, AHitIsTheIdAndADotNotEndingInPart) {
  struct Case {
    std::vector<std::string> present;
    std::string id;
    std::string hit;  // empty: a download follows
  };
  // These cases show that a hit is a name made of the id and a dot that does not end in ".part",
  // whatever kind of entry it is. A bare id, a longer or differently cased name, ".part" names and
  // names that only contain the id all lead to a download.
  const Case cases[] = {
      {{"abc.txt"}, "abc", "abc.txt"},
      {{"abc.old/"}, "abc", "abc.old"},  // the kind of entry is not examined
      {{"abc", "abcd.mp3", "ABC.mp3", "abc.part", "abc.mp3.part", "xabc.mp3"}, "abc", ""},
      {{"a-b_1.flac"}, "a-b_1", "a-b_1.flac"},
  };
  service_.set_audio("abc", "audio/mpeg", "mp3-bytes");
  for (const auto& c : cases) {
    // The folder is cleared for each case, so a file downloaded in one case cannot become a hit in
    // the next.
    std::filesystem::remove_all(folder());
    for (const auto& name : c.present) {
      if (name.ends_with("/"))
        std::filesystem::create_directories(folder() / name);
      else
        put(name, "old");
    }
    // The count is taken first, so each case measures only its own requests.
    const auto before = audio_requests();
    auto a = audio(c.id);
    ASSERT_TRUE(a.ok) << a.json;
    if (!c.hit.empty()) {
      EXPECT_EQ(a.json, quoted((folder() / c.hit).string()));
      EXPECT_EQ(audio_requests(), before);
    } else {
      EXPECT_EQ(a.json, quoted((folder() / (c.id + ".mp3")).string()));
      EXPECT_EQ(read(folder() / (c.id + ".mp3")), "mp3-bytes");
      EXPECT_EQ(audio_requests(), before + 1);
      // The old partial download was truncated and renamed away.
      EXPECT_FALSE(std::filesystem::exists(folder() / "abc.part"));
    }
  }
}

TEST_F(AudioCache, ExtensionFollowsTheContentType) {
  // These cases show that parameters can change the result, since "audio/mp4; x=mpeg" gives mp3
  // rather than m4a. Non-ASCII or control bytes give mp3, which is also the result for unknown
  // types such as aac. A trailing tab is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"audio/mpeg", "mp3"},
      {"audio/webm;codecs=opus", "webm"},
      {"video/mp4", "m4a"},
      {"audio/mp4", "m4a"},
      {"audio/ogg; codecs=flac", "ogg"},
      {"audio/x-wav", "wav"},
      {"audio/wave", "wav"},
      {"audio/x-flac", "flac"},
      {"audio/mp4; x=mpeg", "mp3"},
      {"audio/MPEG", "mp3"},
      {"audio/aac", "mp3"},
      {"audio/webm\xc3\xa7", "mp3"},
      {"audio/webm\x01", "mp3"},
      {"audio/webm\t", "webm"},
  };
  for (const auto& [type, ext] : cases) {
    const std::string value = type;
    EXPECT_EQ(audio_extension(&value), ext) << type;
  }
  // With no content type at all, the extension is mp3.
  EXPECT_EQ(audio_extension(nullptr), "mp3");
  // Through the service: no content type at all.
  service_.script("GET", "/api/v1/meetings/m9/audio", ScriptedReply::empty(200));
  EXPECT_EQ(audio("m9").json, quoted((folder() / "m9.mp3").string()));
  EXPECT_EQ(read(folder() / "m9.mp3"), "") << "an empty body is an empty cached file";
}

TEST_F(AudioCache, FailuresLeaveNoCachedFile) {
  // An invalid id: the folder is neither read nor created.
  for (const char* id : {"", "a.b", "../x", "ç"}) EXPECT_EQ(audio(id).json, quoted("invalid id")) << id;
  // The invalid ids are rejected before anything touches the file system.
  EXPECT_FALSE(std::filesystem::exists(folder()));

  // No token: the folder is created first.
  (void)store_->remove();
  // This error comes after the folder was created, and no request is sent.
  EXPECT_EQ(audio("m1").json, quoted("unauthorized"));
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_EQ(audio_requests(), 0u);
  (void)store_->write(std::string(testing::FakeMeetingService::kToken));

  // A 401 is the server's text and the device stays signed in.
  service_.script("GET", "/api/v1/meetings/m1/audio", ScriptedReply::json(401, R"({"error":"izin yok"})"));
  EXPECT_EQ(audio("m1").json, quoted("izin yok"));
  // A 401 on a download does not remove the stored token.
  EXPECT_TRUE(signed_in());
  service_.script("GET", "/api/v1/meetings/m1/audio", ScriptedReply::json(404, ""));
  EXPECT_EQ(audio("m1").json, quoted("HTTP 404 Not Found"));
  // Neither the 401 nor the 404 left a ".part" file or a cached file.
  EXPECT_TRUE(std::filesystem::is_empty(folder()));

  {
    ScopedEnv refused("KASMO_API", std::string("http://127.0.0.1:1"));
    EXPECT_TRUE(audio("m1").json.starts_with("\"Sunucuya bağlanılamadı: "));
  }

  // A body that breaks off leaves the partial ".part" and no cached name.
  const std::string bytes(200000, 'w');
  // The test expects this reply to deliver the first half of the body and then break off.
  service_.script("GET", "/api/v1/meetings/m1/audio", ScriptedReply::broken_off(bytes, "audio/wav"));
  auto broken = audio("m1");
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(broken.json.starts_with("\"Sunucuya")) << broken.json;
  // Exactly the first 100000 bytes are in ".part", and the error is not reported as a connection
  // failure.
  EXPECT_EQ(read(folder() / "m1.part"), bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(std::filesystem::exists(folder() / "m1.wav"));

  // The next call downloads again over it.
  service_.clear_scripts();
  service_.set_audio("m1", "audio/wav", bytes);
  EXPECT_EQ(audio("m1").json, quoted((folder() / "m1.wav").string()));
  EXPECT_EQ(read(folder() / "m1.wav"), bytes);
  EXPECT_FALSE(std::filesystem::exists(folder() / "m1.part"));
}

TEST_F(AudioCache, DownloadsOfOneMeetingTakeTurns) {
  // The first m1 download hangs until release_hung, so its turn is held.
  service_.script("GET", "/api/v1/meetings/m1/audio", ScriptedReply::hanging());
  service_.set_audio("m2", "audio/ogg", "other meeting");
  auto first = start("audio_file", R"({"id":"m1","lang":"tr"})");
  // The second call starts only once the first request is known to be hanging.
  ASSERT_TRUE(service_.wait_hung(1));
  auto second = start("audio_file", R"({"id":"m1","lang":"tr"})");

  // Another meeting is not held up meanwhile.
  EXPECT_EQ(audio("m2").json, quoted((folder() / "m2.ogg").string()));
  // The pause gives the second m1 call time to send a request if it were not waiting. Two requests
  // means the hung m1 download plus the m2 download.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(service_.requests().size(), 2u) << "the second call for m1 waits for the first";

  service_.clear_scripts();
  service_.set_audio("m1", "audio/mpeg", "m1 audio");
  service_.release_hung();
  // On release, the hung request is answered with 503. The waiting call then downloads with the
  // new m1 script, which makes three requests in all.
  EXPECT_EQ(first.get().json, quoted("HTTP 503 Service Unavailable"));
  EXPECT_EQ(second.get().json, quoted((folder() / "m1.mp3").string()));
  EXPECT_EQ(read(folder() / "m1.mp3"), "m1 audio");
  EXPECT_EQ(service_.requests().size(), 3u);
}

TEST_F(AudioCache, ACacheFolderThatCannotBeResolvedIsReported) {
  // A resolver whose three folder lookups all fail.
  struct NoCache final : PathResolver {
    Result<std::filesystem::path> app_config_dir() const override { return fail("unknown path"); }
    Result<std::filesystem::path> app_data_dir() const override { return fail("unknown path"); }
    Result<std::filesystem::path> app_cache_dir() const override { return fail("unknown path"); }
  };
  app_.set_paths(std::make_unique<NoCache>());
  EXPECT_EQ(audio("m1").json, quoted("unknown path"));
  // An empty id also gets the path error, so the folder is resolved before the id is checked.
  // Compare the "invalid id" replies when the folder is known.
  EXPECT_EQ(audio("").json, quoted("unknown path"));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kasmo
