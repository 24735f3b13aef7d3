#pragma once
// The self-updater: asks the update server's manifest whether a newer version
// exists, then downloads the new executable, checks its minisign signature
// against the configured public key and only then puts it in place of the
// running one.
//
// The manifest is JSON:
//   {"version": "0.4.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the base64 of the text of the file's minisign signature
// file. Unknown keys are ignored; the version may carry a leading "v".
//
// Addresses must be https; plain http is taken only for a loopback host, whose
// traffic never leaves the machine, when the manifest's own address is on one.
// Every redirect, and the download's address, is held to the same rule before
// anything is sent to it.
//
// The update host is not trusted to behave: the manifest is read up to 1 MiB,
// and a silent, trickling or endless host ends a check or a download with an
// error (see UpdateLimits) rather than holding it or filling the disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace kasmo {

// This build's key under the manifest's "platforms": a build for another
// system or processor must name its own, never fetch this one's file.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
#else
#error "no update platform key for this build"
#endif

// A newer version that the manifest offers for this platform.
struct AvailableUpdate {
  std::string version;  // the manifest's version, without a leading "v"
  std::string notes;
  std::string date;  // "pub_date" as given; empty when absent
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Progress of a download, in the order they come: one `UpdateStarted` once the
// server has answered, one `UpdateProgress` per piece written to disk, and one
// `UpdateFinished` when every byte is in (before the signature is checked).
struct UpdateStarted {
  std::optional<std::uint64_t> content_length;  // as announced; nothing when not
};
struct UpdateProgress {
  std::uint64_t chunk_length;
};
struct UpdateFinished {};
using UpdateEvent = std::variant<UpdateStarted, UpdateProgress, UpdateFinished>;
using UpdateProgressFn = std::function<void(const UpdateEvent&)>;

// The event as the page's progress channel receives it:
// {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
void write_json(JsonWriter& w, const UpdateEvent& event);

// How long the updater waits for the update host and how much it takes.
struct UpdateLimits {
  // For each connection, of the check and of the download.
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // The check: less than a byte a second over this long (as good as silent),
  // and its whole time, redirects included.
  std::chrono::seconds check_stall{30};
  std::chrono::milliseconds check_total = std::chrono::seconds(60);
  // The download: fewer than `download_rate` bytes a second on average over
  // the last `download_stall`, however they came. It has no total: a large
  // file on a slow line may take long while it keeps coming, but a host that
  // trickles, steadily or in bursts, cannot hold it.
  std::chrono::seconds download_stall{60};
  std::uint32_t download_rate = 1024;
  // The largest file taken, far above the size of this program.
  std::uint64_t download_bytes = std::uint64_t{256} << 20;
};

class Updater {
 public:
  // `endpoint`: the manifest's address. `public_key`: the base64 of a minisign
  // public-key file (comment line, key line). `target`: the executable that an
  // install replaces.
  Updater(std::string endpoint, std::string public_key, std::filesystem::path target, UpdateLimits limits = {});

  // The update that the manifest offers when its version is newer than
  // `current_version` by semantic-version order; nothing when it is not. An
  // error when the manifest cannot be fetched or read, or, for a newer
  // version, has no entry for this platform.
  //
  // The returned tasks hold copies of what they need: the updater may go
  // before they are awaited.
  Task<Result<std::optional<AvailableUpdate>>> check(std::string current_version) const;

  // Downloads `update` to a new file beside the target, checks its signature
  // and replaces the target with it in one rename, keeping the target's
  // permission bits. `progress` is called on the runtime's threads. On any
  // failure the target is untouched and the new file removed. New files that
  // an earlier download left behind (a crash, a kill) are removed first; one
  // that a running download still writes is left alone.
  Task<Result<void>> download_and_install(AvailableUpdate update, UpdateProgressFn progress) const;

 private:
  std::string endpoint_;
  std::string public_key_;
  std::filesystem::path target_;
  UpdateLimits limits_;
};

}  // namespace kasmo
