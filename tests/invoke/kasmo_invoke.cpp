// kasmo-invoke: runs commands as the main window's page would call them (the
// page-access table, the framework's plugins, the dispatcher) with a headless
// application handle, printing one JSON line per emitted event and per answer.
//
//   kasmo-invoke [OPTIONS] CMD [ARGS_JSON]
//   kasmo-invoke [OPTIONS]                (JSON lines on standard input)
//
// Options: --token TEXT (a stored device token, kept in memory),
// --updater-endpoint URL and --updater-key KEY (replace the configured
// updater settings for this run). CMD may be a plugin command such as
// 'plugin:autostart|enable'. Messages a command posts to a page channel are
// printed as {"channel":ID,"message":VALUE}.
//
// Input lines: {"cmd":NAME,"args":{...}} runs one command and waits for its
// answer; with "id":N the answer carries that id, and with "wait":false the
// next line is read at once and the answer is printed whenever it comes;
// {"sleep":MS} waits. Output lines: {"event":NAME,"payload":VALUE}, and per
// command {"ok":VALUE} or {"err":TEXT} ({"id":N,"ok":…} when it had an id). At
// the end of the input the harness exits without waiting for open answers.

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "context/origins.hpp"
#include "lib/dispatcher.hpp"
#include "lib/plugins.hpp"
#include "lib/services.hpp"
#include "platform/framework.hpp"
#include "platform/page_calls.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"
#include "support/headless_app.hpp"
#include "support/memory_credential_store.hpp"

using namespace kasmo;

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Hands one command to the router on the main thread, as the main window's
// page; prints its answer when it comes and, with `wait`, waits for it first.
void run_command(testing::HeadlessApp& app, PageCallRouter& router, const std::string& cmd, Json args,
                 std::optional<std::string> id = {}, bool wait = true) {
  auto answered = std::make_shared<std::promise<void>>();
  auto done = answered->get_future();
  std::string message = to_json_text(Json(JsonObject{{"cmd", cmd}, {"args", std::move(args)}}));
  app.run_on_main_thread([&router, message = std::move(message), id = std::move(id), answered]() mutable {
    Responder responder([id, answered](bool ok, std::string json) {
      std::string head = id ? "{\"id\":" + *id + "," : "{";
      print_line(head + (ok ? "\"ok\":" : "\"err\":") + json + "}");
      answered->set_value();
    });
    router.handle("main", kAppOrigin, message, std::move(responder));
  });
  if (wait) done.get();
}

int usage() {
  std::fprintf(stderr,
               "usage: kasmo-invoke [--token TEXT] [--updater-endpoint URL] [--updater-key KEY] [CMD [ARGS_JSON]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<CredentialStore> store;
  UpdaterSettings updater;
  int i = 1;
  while (i < argc && std::string_view(argv[i]).starts_with("--")) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    if (option == "--token")
      store = std::make_shared<testing::MemoryCredentialStore>(argv[i + 1]);
    else if (option == "--updater-endpoint")
      updater.endpoint = argv[i + 1];
    else if (option == "--updater-key")
      updater.public_key = argv[i + 1];
    else
      return usage();
    i += 2;
  }

  raise_open_file_limit();
  testing::HeadlessApp app;
  register_system_services(
      [&](std::type_index type, std::shared_ptr<void> service) { app.manage_erased(type, std::move(service)); });
  if (store) app.manage<CredentialStore>(std::move(store));
  app.on_event([](const testing::EmittedEvent& e) {
    if (e.name.starts_with("channel:"))
      print_line("{\"channel\":" + e.name.substr(8) + ",\"message\":" + e.payload + "}");
    else
      print_line("{\"event\":" + to_json_text(e.name) + ",\"payload\":" + e.payload + "}");
  });
  // The configuration and the page-access table of the program; no page assets.
  const AppContext context = build_app_context(EmbeddedAssets{});
  app.set_context(&context);
  // As at start-up: the stored settings replace the defaults.
  Settings settings = load_settings_file(app);
  set_workspace_id(settings.workspace_id);
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<SettingsState>(std::move(settings)));
  std::vector<std::unique_ptr<Plugin>> plugins = program_plugins(updater);
  for (auto& plugin : plugins) {
    if (auto r = plugin->setup(app); !r) {
      std::fprintf(stderr, "kasmo-invoke: plugin %s: %s\n", std::string(plugin->name()).c_str(),
                   r.error().text().c_str());
      return 1;
    }
  }
  CommandHandler handler = dispatch_command;
  PageCallRouter router(app, context, plugins, handler);

  if (i < argc) {
    std::string cmd = argv[i];
    Json args = JsonObject{};
    if (i + 1 < argc) {
      auto parsed = parse_json(argv[i + 1]);
      if (!parsed) {
        std::fprintf(stderr, "kasmo-invoke: arguments: %s\n", parsed.error().text().c_str());
        return usage();
      }
      args = std::move(*parsed);
    }
    if (i + 2 < argc) return usage();
    run_command(app, router, cmd, std::move(args));
    std::fflush(stdout);
    std::_Exit(0);  // answered; tasks still running are not waited for
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "kasmo-invoke: not a JSON object: %s\n", line.c_str());
      continue;
    }
    if (const Json* ms = parsed->find("sleep"); ms && ms->is_number()) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms->to_f64()));
    } else if (const Json* cmd = parsed->find("cmd"); cmd && cmd->is_string()) {
      const Json* args = parsed->find("args");
      const Json* id = parsed->find("id");
      const Json* wait = parsed->find("wait");
      run_command(app, router, cmd->as_string(), args ? *args : Json(JsonObject{}),
                  id ? std::optional<std::string>(to_json_text(*id)) : std::nullopt,
                  !(wait && wait->is_bool() && !wait->as_bool()));
    } else {
      std::fprintf(stderr, "kasmo-invoke: expected \"cmd\" or \"sleep\": %s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
