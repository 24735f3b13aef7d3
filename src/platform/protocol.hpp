#pragma once
// One request of the webview to one of the program's URI schemes, and its
// answer; the files the asset scope allows, and the byte ranges asked of them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace kasmo {

struct ProtocolRequest {
  std::string method;                                        // "GET", ...
  std::string uri;                                           // the full address
  std::vector<std::pair<std::string, std::string>> headers;  // names in any case
};

struct ProtocolResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them when there is one
  std::string body;
};

// A file that the asset scope allows, open for reading, with its length and
// content type as they were when it was opened.
class AssetFile {
 public:
  AssetFile(UniqueFd fd, std::uint64_t length, std::string content_type)
      : fd_(std::move(fd)), length_(length), content_type_(std::move(content_type)) {}

  std::uint64_t length() const { return length_; }
  const std::string& content_type() const { return content_type_; }
  void set_content_type(std::string type) { content_type_ = std::move(type); }

  // Fills all of `out` from `offset`; a file that ends earlier is an error.
  Result<void> read_into(std::uint64_t offset, std::span<char> out) const;
  Result<std::string> read(std::uint64_t offset, std::uint64_t length) const;

 private:
  UniqueFd fd_;
  std::uint64_t length_;
  std::string content_type_;
};

// Why a file was not opened: the status to answer with (403 outside the scope
// or unreadable, 404 missing, 500 any other failure with the error's text).
struct AssetRefusal {
  int status = 403;
  std::string text;
};

using AssetOpening = std::expected<AssetFile, AssetRefusal>;

struct ByteRange {
  std::uint64_t first, last;  // inclusive
};

// The ranges of a "range" header value for a file of `length` bytes, each cut
// to the file's end; nothing when the value is not a list of byte ranges or
// one of them cannot be satisfied.
std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, std::uint64_t length);

}  // namespace kasmo
