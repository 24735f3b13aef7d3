// Writes, reads and removes the device token in the Secret Service.
// Run by keyring_test.sh under a private session bus with an unlocked keyring.

#include <cstdio>
#include <string>

#include "platform/credential_store.hpp"

using namespace kasmo;

namespace {

int failures = 0;

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) {
    std::fprintf(stderr, "FAIL %s %s\n", what, detail.c_str());
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto store = make_system_credential_store();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc > 2) {
    auto w = store->write(argv[2]);
    check(bool(w), "write", w ? "" : w.error().text());
    return failures ? 1 : 0;
  }
  if (mode == "read") {
    auto r = store->read();
    if (!r) return 2;
    std::printf("%s\n", r->value_or("<none>").c_str());
    return 0;
  }

  auto r0 = store->remove();
  check(bool(r0), "remove when empty", r0 ? "" : r0.error().text());
  auto empty = store->read();
  check(empty && !*empty, "read when empty");

  const std::string token = "tok-ç-\u00b7-" + std::string(1000, 'x');
  auto w = store->write(token);
  check(bool(w), "write", w ? "" : w.error().text());
  auto back = store->read();
  check(back && *back == token, "read back");

  auto w2 = store->write("second");
  check(bool(w2), "replace");
  auto back2 = store->read();
  check(back2 && *back2 == "second", "read the replacement");

  // A secret that the store would cut short at a NUL is refused, and the old one stays.
  auto cut = store->write(std::string("tok\0rest", 8));
  check(!cut, "refuse a secret holding a NUL");
  auto kept = store->read();
  check(kept && *kept == "second", "keep the secret after a refused write");

  auto rm = store->remove();
  check(bool(rm), "remove", rm ? "" : rm.error().text());
  auto gone = store->read();
  check(gone && !*gone, "read after remove");
  if (!failures) std::printf("keyring check: write, read, replace and remove passed\n");
  return failures ? 1 : 0;
}
