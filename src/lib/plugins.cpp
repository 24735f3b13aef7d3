/*
 * Builds the ordered list of framework plugins and implements the process and updater plugins.
 * ProcessPlugin notes the running executable at setup. On "restart" it stops any active recording,
 * drops the minimized flag, and calls the restart function. UpdaterPlugin takes its endpoint and
 * key from overrides or the framework config at setup. On "check" it stores each found update
 * under a fresh rid, which a later "download_and_install" must present; mutex_ guards that map
 * because the check's continuation runs detached.
 */
#include "lib/plugins.hpp"

#include <fmt/format.h>

#include "lib/shell.hpp"
#include "platform/autostart.hpp"
#include "recorder/recorder.hpp"

namespace kasmo {

namespace {

// The answer of a finished task to a page call.
template <class T>
void answer(Responder responder, const Result<T>& r, std::string value) {
  // The given value is sent only on success; a failure sends the error text instead.
  if (r)
    responder.resolve(std::move(value));
  else
    responder.reject(r.error().text());
}

std::string package_version(const AppHandle& app) {
  const AppContext* context = app.context();
  // With no context the version is an empty string, which is then passed to the update check as
  // the current version.
  return context ? context->package_info.version_text() : std::string();
}

}  // namespace

std::vector<std::unique_ptr<Plugin>> program_plugins(UpdaterSettings updater) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<SingleInstancePlugin>(on_second_instance));
  plugins.push_back(opener_plugin());
  plugins.push_back(notification_plugin());
  plugins.push_back(std::make_unique<ProcessPlugin>(restart_process));
  plugins.push_back(std::make_unique<UpdaterPlugin>(std::move(updater)));
  plugins.push_back(std::make_unique<AutostartPlugin>(std::vector<std::string>{std::string(kMinimizedArgument)}));
  plugins.push_back(std::make_unique<GlobalShortcutPlugin>(on_shortcut));
  return plugins;
}

// --- process -----------------------------------------------------------------------

ProcessPlugin::ProcessPlugin(Restart restart, Arguments arguments)
    : NamedPlugin("process"), restart_(std::move(restart)), arguments_(std::move(arguments)) {}

Result<void> ProcessPlugin::setup(AppHandle&) {
  // program_ starts out as a failure, so a restart without setup is rejected with "restart: the
  // program's file is unknown".
  program_ = current_executable();
  return {};
}

bool ProcessPlugin::handle_command(AppHandle& app, std::string_view command, const Json&, Responder& responder) {
  if (command != "restart") return false;
  // A restart would otherwise cut the recording off mid-file.
  if (auto* recorder = app.try_state<Recorder>(); recorder && recorder->has_active()) (void)recorder->stop();
  std::vector<std::string> args = arguments_();
  // std::erase removes every occurrence of the flag, not just the first.
  std::erase(args, kMinimizedArgument);
  // A missing program file skips restart_ and passes its setup error straight to the answer.
  Result<void> restarted = program_ ? restart_(*program_, args) : fail(program_.error());
  answer(responder, restarted, "null");
  return true;
}

// --- updater -----------------------------------------------------------------------

Result<void> UpdaterPlugin::setup(AppHandle& app) {
  // An override always wins; the config only fills a field whose override is absent.
  std::string endpoint = overrides_.endpoint.value_or("");
  std::string key = overrides_.public_key.value_or("");
  if (const AppContext* context = app.context()) {
    auto it = context->config.plugins.find("updater");
    const Json* settings = it != context->config.plugins.end() ? &it->second : nullptr;
    // Only the first element of "endpoints" is used, and only when it is a string.
    if (const Json* endpoints = settings ? settings->find("endpoints") : nullptr;
        !overrides_.endpoint && endpoints && endpoints->is_array() && !endpoints->as_array().empty() &&
        endpoints->as_array()[0].is_string())
      endpoint = endpoints->as_array()[0].as_string();
    if (const Json* pubkey = settings ? settings->find("pubkey") : nullptr;
        !overrides_.public_key && pubkey && pubkey->is_string())
      key = pubkey->as_string();
  }
  auto target = overrides_.target ? Result<std::filesystem::path>(*overrides_.target) : current_executable();
  // Missing configuration does not fail setup; later commands reject with, e.g.,
  // "plugin:updater|check: the updater is not configured".
  if (endpoint.empty() || key.empty() || !target) {
    setup_error_ = "the updater is not configured";
    return {};
  }
  updater_.emplace(std::move(endpoint), std::move(key), std::move(*target));
  return {};
}

bool UpdaterPlugin::handle_command(AppHandle& app, std::string_view command, const Json& args, Responder& responder) {
  if (command != "check" && command != "download_and_install") return false;
  if (!updater_) {
    responder.reject(fmt::format("plugin:updater|{}: {}", command, setup_error_));
    return true;
  }
  if (command == "check") {
    const std::string current = package_version(app);
    // The continuation captures this, so the plugin must still exist when the check ends.
    start_detached(
        updater_->check(current),
        [this, responder, current](const Result<std::optional<AvailableUpdate>>& found) mutable {
          if (!found) return responder.reject(found.error().text());
          if (!*found) return responder.resolve("null");
          std::uint64_t rid;
          {
            std::lock_guard lock(mutex_);
            // Ids grow from 1 and entries are never erased here, so each rid stays redeemable.
            rid = next_rid_++;
            found_[rid] = **found;
          }
          JsonWriter w;
          w.begin_object()
              .field_u64("rid", rid)
              .field("currentVersion", current)
              .field("version", (*found)->version)
              .field("date", (*found)->date)
              .field("body", (*found)->notes)
              .end_object();
          responder.resolve(w.take());
        },
        [responder](std::exception_ptr) mutable {
          responder.reject("plugin:updater|check: the check ended abnormally");
        });
    return true;
  }
  const Json* rid = args.find("rid");
  const Json* channel = args.find("onEvent");
  std::optional<AvailableUpdate> update;
  // A rid that is absent, not an unsigned integer, or unknown leaves update empty and leads to the
  // rejection below.
  if (rid && rid->is_u64()) {
    std::lock_guard lock(mutex_);
    if (auto it = found_.find(rid->as_u64()); it != found_.end()) update = it->second;
  }
  if (!update) {
    responder.reject("plugin:updater|download_and_install: no such update (check first)");
    return true;
  }
  std::optional<std::uint64_t> channel_id;
  // Without a numeric "onEvent" the channel stays empty and progress events are dropped.
  if (channel && channel->is_u64()) channel_id = channel->as_u64();
  // Captures app by reference, so progress may be posted only while the app object lives.
  auto progress = [&app, channel_id](const UpdateEvent& event) {
    if (!channel_id) return;
    JsonWriter w;
    write_json(w, event);
    app.post_to_channel(*channel_id, w.take());
  };
  // The update is a copy of the map entry, so the same rid can be installed again.
  start_detached(
      updater_->download_and_install(std::move(*update), std::move(progress)),
      [responder](const Result<void>& done) mutable { answer(responder, done, "null"); },
      [responder](std::exception_ptr) mutable {
        responder.reject("plugin:updater|download_and_install: the download ended abnormally");
      });
  return true;
}

}  // namespace kasmo
