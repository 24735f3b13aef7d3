// The updater's manifest reader and its version order. The input is read as a
// manifest against a few running versions, and its first three lines as
// versions of their own.
// Properties: an offered update's version reads and is above the running one;
// its address check answers; the version order is reflexive, antisymmetric
// and transitive.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "lib/update_readers.hpp"

using namespace kasmo;
using kasmo::fuzz::require;

namespace {

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

const std::vector<SemVer>& running_versions() {
  static const std::vector<SemVer> versions = [] {
    std::vector<SemVer> out;
    for (std::string_view v : {"0.3.1", "0.0.0", "1.0.0-rc.1", "v2.0.0+build.5"}) {
      auto parsed = parse_version(v);
      require(parsed.has_value(), "the running versions parse", v);
      out.push_back(*parsed);
    }
    return out;
  }();
  return versions;
}

void check_order(std::string_view text) {
  std::vector<SemVer> versions;
  for (int i = 0; i < 3 && !text.empty(); ++i) {
    const auto end = text.find('\n');
    if (auto v = parse_version(text.substr(0, end))) versions.push_back(std::move(*v));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  for (const auto& r : running_versions()) versions.push_back(r);
  for (const auto& a : versions) {
    require(compare_versions(a, a) == 0, "a version equals itself", a.text);
    for (const auto& b : versions) {
      require(compare_versions(a, b) == reversed(compare_versions(b, a)), "the order is antisymmetric",
              a.text + " / " + b.text);
      for (const auto& c : versions)
        if (compare_versions(a, b) <= 0 && compare_versions(b, c) <= 0)
          require(compare_versions(a, c) <= 0, "the order is transitive", a.text + " / " + b.text + " / " + c.text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (const auto& running : running_versions()) {
    auto update = read_update_manifest(text, running);
    if (!update || !*update) continue;
    const auto& offered = **update;
    auto version = parse_version(offered.version);
    require(version.has_value(), "an offered version reads", offered.version);
    require(version->text == offered.version, "an offered version is given without its \"v\"", offered.version);
    require(compare_versions(*version, running) > 0, "an offered version is above the running one",
            offered.version + " / " + running.text);
    (void)check_update_address(offered.url, offered.url);
  }
  check_order(text);
  return 0;
}
