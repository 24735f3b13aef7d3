/*
 * Tests the embedded-asset layer: AssetProvider decoding Brotli entries by exact key and merging
 * CSP hashes, the table the build generated from the fixture folder, and the embedding tool run as
 * a child process. Expected script hashes come from piping each file through openssl and base64,
 * so the generated table is checked against a digest computed outside the tool. The tool tests
 * build throwaway folders in a TempDir and compare outputs byte for byte.
 */
#include "context/assets.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/brotli.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

using testing::brotli_compress;

// What a shell pipeline prints, without its last newline.
std::string shell_output(const std::string& command) {
  // Reads until fread returns 0; a failed popen yields an empty string rather than an error.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // At most one trailing newline is dropped.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string openssl_script_hash(const fs::path& file) {
  // Builds a CSP source expression: a 32-byte SHA-256 digest is 44 base64 characters, and with the
  // 8 characters of the 'sha256- prefix and the closing quote that makes the 53 checked below.
  return "'sha256-" + shell_output("openssl dgst -sha256 -binary '" + file.string() + "' | base64 -w0") + "'";
}

TEST(AssetProvider, DecodesByExactKeyAndTreatsBrokenStreamsAsMissing) {
  const std::string page = "<!doctype html><p>sayfa</p>";
  const std::string page_stream = brotli_compress(page);
  const std::string empty_stream = brotli_compress("");
  // The first 6 bytes of the stream for a 5004-byte input form an incomplete stream, which must
  // count as missing rather than as a short result.
  const std::string cut_stream = brotli_compress(std::string(5000, 'x') + "tail").substr(0, 6);
  // A complete stream followed by extra bytes is also rejected, so decoding has to end exactly
  // where the input ends.
  const std::string trailing_stream = brotli_compress("x") + "junk";
  const AssetEntry entries[] = {
      {"/index.html", page_stream}, {"/empty.txt", empty_stream},      {"/not-brotli.js", "plain bytes"},
      {"/cut.js", cut_stream},      {"/trailing.js", trailing_stream},
  };
  AssetProvider provider(EmbeddedAssets{entries, {}, {}});

  EXPECT_EQ(provider.get("/index.html"), page);
  EXPECT_EQ(provider.get("/index.html"), page) << "a second call decodes again";
  EXPECT_EQ(provider.get("/empty.txt"), "");
  // Keys match byte for byte: no case folding, no added leading slash, no trailing-slash trimming,
  // and entries that fail to decode look the same as absent ones.
  for (std::string_view key :
       {"/INDEX.HTML", "index.html", "/index.html/", "/missing", "/not-brotli.js", "/cut.js", "/trailing.js"}) {
    EXPECT_EQ(provider.get(key), std::nullopt) << key;
  }
}

TEST(AssetProvider, HashesAreThoseOfEveryPageThenThePagesOwn) {
  const CspHash all[] = {{CspHash::Kind::Script, "'sha256-all'"}};
  const CspHash own[] = {{CspHash::Kind::Style, "'sha256-style'"}, {CspHash::Kind::Script, "'sha256-own'"}};
  const PageHashes by_page[] = {{"/index.html", {}}, {"/other.html", own}};
  AssetProvider provider(EmbeddedAssets{{}, all, by_page});

  // The shared list comes first, then the page's own entries in stored order; a page listed with
  // no entries and an unlisted page both get only the shared list.
  EXPECT_EQ(provider.hashes("/index.html"), std::vector<CspHash>(std::begin(all), std::end(all)));
  EXPECT_EQ(provider.hashes("/other.html"), (std::vector<CspHash>{all[0], own[0], own[1]}));
  EXPECT_EQ(provider.hashes("/unlisted.html"), std::vector<CspHash>(std::begin(all), std::end(all)));
}

// The test binary carries the table the build generated from the fixture folder.
TEST(EmbeddedAssets, GeneratedTableHoldsEveryFileAndTheHashesOfThePagesScripts) {
  const fs::path dist = KASMO_EMBED_FIXTURE;
  const auto& table = embedded_assets();

  std::vector<std::string> keys;
  for (const auto& e : table.entries) keys.emplace_back(e.key);
  // Keys carry a leading slash and come in byte order; a name with a space and a non-ASCII letter
  // is kept as it is.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/app.css", "/assets/app.js", "/assets/lazy.js",
                                            "/docs/read me ü.txt", "/index.html", "/sub/local.js", "/sub/page.html"}));

  AssetProvider provider(table);
  for (const auto& key : keys) {
    // substr(1) drops the leading slash so the key joins onto dist as a relative path.
    EXPECT_EQ(provider.get(key), *read_file(dist / key.substr(1))) << key;
  }

  // Both pages' scripts, each once; the module that is only imported, the
  // other host's script and the <scripts> tag give none.
  std::set<std::string> expected{openssl_script_hash(dist / "assets/app.js"),
                                 openssl_script_hash(dist / "sub/local.js")};
  // If both scripts hashed alike the set would shrink to one and the comparison below would prove
  // less.
  ASSERT_EQ(expected.size(), 2u);
  std::vector<std::string> hashes;
  for (const auto& h : table.all_pages) {
    EXPECT_EQ(h.kind, CspHash::Kind::Script);
    hashes.emplace_back(h.value);
  }
  // The set iterates sorted, so the table's shared list is expected sorted and free of duplicates.
  EXPECT_EQ(hashes, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(hashes[0].size(), 53u);

  // Both pages are listed, in byte order, even though neither has hashes of its own.
  ASSERT_EQ(table.by_page.size(), 2u);
  EXPECT_EQ(table.by_page[0].page, "/index.html");
  EXPECT_EQ(table.by_page[1].page, "/sub/page.html");
  EXPECT_TRUE(table.by_page[0].hashes.empty());
  EXPECT_TRUE(table.by_page[1].hashes.empty());
}

int run_tool(const fs::path& dist, const fs::path& out) {
  // The shell runs the tool with the input folder and the output path as its two arguments; the
  // result is std::system's raw status, 0 on success.
  std::string command = std::string("'") + KASMO_EMBED_TOOL + "' '" + dist.string() + "' '" + out.string() + "'";
  return std::system(command.c_str());
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_replace(path, bytes).has_value());
}

TEST(EmbedAssetsTool, OutputDependsOnlyOnTheFilesAndIsRewrittenOnlyWhenItChanges) {
  testing::TempDir tmp;
  // The same files, made in opposite orders.
  const std::array<std::pair<const char*, const char*>, 3> files{
      {{"index.html", "<script src=\"/a.js\"></script>"}, {"a.js", "let a;"}, {"z/b.css", "p{}"}}};
  // Folder one gets index.html, a.js, z/b.css in that order and folder two gets them reversed, so
  // only creation order differs.
  for (std::size_t i = 0; i < files.size(); ++i) {
    write(tmp.path() / "one" / files[i].first, files[i].second);
    write(tmp.path() / "two" / files[files.size() - 1 - i].first, files[files.size() - 1 - i].second);
  }
  const fs::path out = tmp.path() / "gen" / "assets.cpp";
  ASSERT_EQ(run_tool(tmp.path() / "one", out), 0);
  ASSERT_EQ(run_tool(tmp.path() / "two", tmp.path() / "two.cpp"), 0);
  const auto first = *read_file(out);
  // Equal bytes from two differently named folders and output paths show that neither creation
  // order nor those paths reach the output.
  EXPECT_EQ(first, *read_file(tmp.path() / "two.cpp"));

  // Backdating by an hour makes any rewrite visible, since a write would set the time to now.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(out, old_time);
  ASSERT_EQ(run_tool(tmp.path() / "one", out), 0);
  EXPECT_EQ(fs::last_write_time(out), old_time) << "unchanged output is left alone";

  // A content change must change the output, so the unchanged-time check above cannot pass merely
  // because the tool never writes.
  write(tmp.path() / "one" / "a.js", "let b;");
  ASSERT_EQ(run_tool(tmp.path() / "one", out), 0);
  EXPECT_NE(*read_file(out), first);
}

TEST(EmbedAssetsTool, MissingFolderFailsWithoutOutput) {
  testing::TempDir tmp;
  // The tool must fail before it creates the output file.
  EXPECT_NE(run_tool(tmp.path() / "no-dist", tmp.path() / "out.cpp"), 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "out.cpp"));
}

}  // namespace
}  // namespace kasmo
