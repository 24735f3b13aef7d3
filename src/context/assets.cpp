/*
 * Holds the embedded interface files and hands them out decoded. `brotli_decode` turns one stored
 * stream into bytes, `AssetProvider::get` finds an entry by its exact key and decodes it, and
 * `AssetProvider::hashes` gathers the policy hashes for a page. The provider keeps only the views
 * of `EmbeddedAssets`, so the storage behind them has to outlive it.
 */
#include "context/assets.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace kasmo {

// The decoder gets all of the input at once and is drained through a 64 KiB buffer, with each
// pass's output appended before its result is checked, so the bytes produced by the final
// successful pass are kept.
std::optional<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  std::size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::uint8_t buffer[65536];
  while (true) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean it is not the stream we stored.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// A linear search; with duplicate keys the first entry wins.
std::optional<std::string> AssetProvider::get(std::string_view key) const {
  auto it = std::ranges::find(assets_.entries, key, &AssetEntry::key);
  if (it == assets_.entries.end()) return std::nullopt;
  return brotli_decode(it->compressed);
}

// A page with no entry of its own gets only the shared hashes.
std::vector<CspHash> AssetProvider::hashes(std::string_view page_key) const {
  std::vector<CspHash> out(assets_.all_pages.begin(), assets_.all_pages.end());
  auto it = std::ranges::find(assets_.by_page, page_key, &PageHashes::page);
  if (it != assets_.by_page.end()) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

}  // namespace kasmo
