/*
 * Sets up and answers the autostart, opener and global-shortcut plugins. `setup` registers a
 * system service as shared state on the `AppHandle`. `handle_command` looks that service up with
 * `try_state`, rejects when it is absent, and answers through the `Responder`. The `text_arg` and
 * `answer` helpers build argument errors and turn a `Result` into a resolve or a reject. Opener
 * requests run on the blocking pool, with the responder copied into the task.
 */
#include "platform/plugins.hpp"

#include <fmt/format.h>

#include "core/task_pool.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"

namespace kasmo {

// The callback captures `app` by reference, so the `AppHandle` must outlive the registered
// shortcut service.
Result<void> GlobalShortcutPlugin::setup(AppHandle& app) {
  // Presses reach the handler on the main thread, where the service delivers them.
  app.manage<GlobalShortcuts>(
      make_system_global_shortcuts([&app, handler = handler](const Shortcut& shortcut, ShortcutState state) {
        // With an empty handler, presses are dropped.
        if (handler) handler(app, shortcut.text(), ShortcutEvent{state});
      }));
  return {};
}

namespace {

// A plugin command's text argument, or the error that names what is missing.
Result<std::string> text_arg(std::string_view plugin, std::string_view command, const Json& args,
                             std::string_view key) {
  // For key "url", plugin "opener" and command "open_url", the error reads "invalid args `url` for
  // command `plugin:opener|open_url`: expected a text".
  const Json* v = args.find(key);
  if (v && v->is_string()) return v->as_string();
  return fail(fmt::format("invalid args `{}` for command `plugin:{}|{}`: expected a text", key, plugin, command));
}

// The default "null" is the JSON answer for commands that return nothing.
void answer(Responder& responder, const Result<void>& r, std::string value = "null") {
  if (r)
    responder.resolve(std::move(value));
  else
    responder.reject(r.error().text());
}

}  // namespace

Result<void> AutostartPlugin::setup(AppHandle& app) {
  // A caller that already put an `Autostart` in place keeps it, and nothing is created.
  if (app.try_state<Autostart>()) return {};  // put in place by the caller
  const AppContext* context = app.context();
  auto exe = current_executable();
  // A missing context or executable path is not a setup failure. It only leaves the state unset.
  if (!context || !exe) return {};  // the commands then say that start at login is not available
  app.manage<Autostart>(std::shared_ptr<Autostart>(
      make_system_autostart(context->config.identifier, context->config.product_name, *exe, args)));
  return {};
}

bool AutostartPlugin::handle_command(AppHandle& app, std::string_view command, const Json&, Responder& responder) {
  // False for other commands lets the router try other plugins or reject the call.
  if (command != "is_enabled" && command != "enable" && command != "disable") return false;
  auto* autostart = app.try_state<Autostart>();
  if (!autostart) {
    responder.reject(fmt::format("plugin:autostart|{}: start at login is not available", command));
    return true;
  }
  // Resolves to JSON true or false; a failed query rejects with its error text.
  if (command == "is_enabled") {
    auto on = autostart->is_enabled();
    if (on)
      responder.resolve(*on ? "true" : "false");
    else
      responder.reject(on.error().text());
  } else {
    answer(responder, command == "enable" ? autostart->enable() : autostart->disable());
  }
  return true;
}

bool OpenerPlugin::handle_command(AppHandle& app, std::string_view command, const Json& args, Responder& responder) {
  if (command != "open_url" && command != "reveal_item_in_dir") return false;
  auto* opener = app.try_state<Opener>();
  if (!opener) {
    responder.reject(fmt::format("plugin:opener|{}: no opener", command));
    return true;
  }
  // The argument key follows the command: "url" for open_url, and "path" for reveal_item_in_dir.
  auto target = text_arg("opener", command, args, command == "open_url" ? "url" : "path");
  if (!target) {
    responder.reject(target.error().text());
    return true;
  }
  if (command == "open_url") {
    const Json* with = args.find("with");
    std::optional<std::string> program;
    if (with && with->is_string()) program = with->as_string();
    const AppContext* context = app.context();
    // The gate sees the chosen program, so it may refuse before the program is turned down below.
    // With no context or no gate, no scope check is made here.
    if (context && context->opener_gate) {
      if (auto allowed = context->opener_gate(*target, program); !allowed) {
        responder.reject(allowed.error().text());
        return true;
      }
    }
    if (program) {
      responder.reject("plugin:opener|open_url: opening with a chosen program is not available");
      return true;
    }
  }
  // The desktop may take its time: not on the main thread.
  blocking_pool().spawn([opener, command = std::string(command), target = *target, responder]() mutable {
    // For reveal, the text target is converted to a filesystem path.
    answer(responder, command == "open_url" ? opener->open_url(target) : opener->reveal(target));
  });
  return true;
}

}  // namespace kasmo
