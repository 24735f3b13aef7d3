#pragma once
// The program's framework plugins, in the order start-up adds them, and the
// two whose commands reach the application: the process restart and the
// updater.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/updater.hpp"
#include "platform/framework.hpp"
#include "platform/plugins.hpp"

namespace kasmo {

// Replaces the updater's configured endpoint and public key, and the file it
// installs over (this program's own file) — for the command harness and the
// tests only; the program has no such switch.
struct UpdaterSettings {
  std::optional<std::string> endpoint;
  std::optional<std::string> public_key;
  std::optional<std::filesystem::path> target;
};

// Single instance, opener, notification, process, updater, start at login
// (with "--minimized"), global shortcut.
std::vector<std::unique_ptr<Plugin>> program_plugins(UpdaterSettings updater = {});

// "restart": starts the program anew with the same arguments. An active
// recording is stopped first, as quitting does, so that its file is complete.
class ProcessPlugin final : public NamedPlugin {
 public:
  using Restart =
      std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& args)>;
  using Arguments = std::function<std::vector<std::string>()>;
  // `restart` replaces the process with `program` started with `args` and
  // returns only on failure. `arguments` gives this process's arguments.
  explicit ProcessPlugin(Restart restart, Arguments arguments = process_arguments);
  // Notes this program's file while it is still the one running.
  Result<void> setup(AppHandle& app) override;
  // "restart": the same arguments but "--minimized", since the page asks for
  // it while the user looks at the window (after an update).
  bool handle_command(AppHandle& app, std::string_view command, const Json& args, Responder& responder) override;

 private:
  Restart restart_;
  Arguments arguments_;
  Result<std::filesystem::path> program_ = fail("restart: the program's file is unknown");
};

// "check" and "download_and_install" with the configured endpoint and key,
// installing over this program's own file.
class UpdaterPlugin final : public NamedPlugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings overrides) : NamedPlugin("updater"), overrides_(std::move(overrides)) {}
  Result<void> setup(AppHandle& app) override;
  bool handle_command(AppHandle& app, std::string_view command, const Json& args, Responder& responder) override;

 private:
  UpdaterSettings overrides_;
  std::optional<Updater> updater_;
  std::string setup_error_;
  std::mutex mutex_;
  std::map<std::uint64_t, AvailableUpdate> found_;  // by resource id
  std::uint64_t next_rid_ = 1;
};

}  // namespace kasmo
