#pragma once
// The web interface carried inside the program: its files, brotli-compressed,
// and the content-security hashes that go with its pages.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kasmo {

// One embedded file: its key is the path the page requests ("/index.html").
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;  // brotli stream
};

// A source for a page's policy: "'sha256-<base64>'" of a script or a style.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view value;

  bool operator==(const CspHash&) const = default;
};

struct PageHashes {
  std::string_view page;  // an asset key
  std::span<const CspHash> hashes;
};

// The constant table value. Its views refer to storage that outlives it: the
// generated built-in data in the program, or a test's own strings.
struct EmbeddedAssets {
  std::span<const AssetEntry> entries;
  std::span<const CspHash> all_pages;  // hashes that apply to every page
  std::span<const PageHashes> by_page;
};

// Defined by the source that the build generates from the built interface.
const EmbeddedAssets& embedded_assets();

// Decodes a whole brotli stream; nothing when it is not one or is cut short.
std::optional<std::string> brotli_decode(std::string_view compressed);

class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssets assets) : assets_(assets) {}

  // The decoded bytes of the asset whose key equals `key` byte for byte.
  // Decodes on every call; a stream that fails to decode counts as none.
  std::optional<std::string> get(std::string_view key) const;

  // The hashes for every page, then those listed for `page_key`.
  std::vector<CspHash> hashes(std::string_view page_key) const;

 private:
  EmbeddedAssets assets_;
};

}  // namespace kasmo
