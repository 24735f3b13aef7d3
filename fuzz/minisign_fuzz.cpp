// The minisign public-key and signature parsers. The program receives each
// file base64-encoded; the input is taken both as that base64 text and as the
// file itself (encoded here), so that the fuzzer works on the file's lines.
// Properties: a key or signature that parses, written out again as a file,
// parses to the same fields; the signature's frame check answers for any key.

#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "fuzz_support.hpp"
#include "lib/update_readers.hpp"

using namespace kasmo;
using kasmo::fuzz::require;

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

template <class A>
std::string_view bytes_of(const A& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

// The key of the signature seeds, as the program would be configured with it.
const MinisignPublicKey& seed_key() {
  static const MinisignPublicKey key = [] {
    auto k =
        parse_minisign_public_key(base64("untrusted comment: minisign public key A32DB240B0248437\n"
                                         "RWQ3hCSwQLIto+DmH1B1jdej54ct0o+Inw+GjvDmDf+4S55yiVu/YKnn\n"));
    require(k.has_value(), "the seed key parses");
    return *k;
  }();
  return key;
}

void check_key(std::string_view configured) {
  auto key = parse_minisign_public_key(configured);
  if (!key) return;
  // Line ends as CR LF: a lone CR before the LF belongs to the line end.
  const std::string file = "untrusted comment: again\r\n" +
                           base64("Ed" + std::string(bytes_of(key->id)) + std::string(bytes_of(key->key))) + "\r\n";
  auto again = parse_minisign_public_key(base64(file));
  require(again && again->id == key->id && again->key == key->key, "a parsed key written out parses the same", file);
}

void check_signature(std::string_view value) {
  auto sig = parse_minisign_signature(value);
  if (!sig) return;
  const std::string file = "untrusted comment: again\r\n" +
                           base64(std::string(sig->prehashed ? "ED" : "Ed") + std::string(bytes_of(sig->key_id)) +
                                  std::string(bytes_of(sig->signature))) +
                           "\r\ntrusted comment: " + sig->trusted_comment + "\r\n" +
                           base64(bytes_of(sig->global_signature)) + "\r\n";
  auto again = parse_minisign_signature(base64(file));
  require(again && again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
              again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
              again->global_signature == sig->global_signature,
          "a parsed signature written out parses the same", file);
  (void)check_signature_frame(seed_key(), *sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  require(ready, "the signature library starts");
  const std::string_view text = fuzz::as_text(data, size);
  const std::string encoded = base64(text);
  for (std::string_view configured : {text, std::string_view(encoded)}) {
    check_key(configured);
    check_signature(configured);
  }
  return 0;
}
