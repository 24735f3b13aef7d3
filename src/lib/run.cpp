/*
 * Assembles the application: plugins, managed state, system services, and the setup, window-event
 * and command handlers. It then builds the generated context on its own pthread with an 8 MiB
 * stack, builds the app from it, and hands the thread to the event loop. Any fatal start-up
 * failure prints one line to stderr and exits with code 101.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "context/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/plugins.hpp"
#include "lib/services.hpp"
#include "lib/shell.hpp"
#include "platform/framework.hpp"
#include "platform/plugins.hpp"
#include "recorder/recorder.hpp"
#include "settings/settings.hpp"

namespace kasmo {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// std::_Exit skips atexit handlers and static destructors, so stderr is flushed by hand first.
[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  const EmbeddedAssets* assets;
  std::optional<AppContext> context;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Any exception leaves context empty, which the caller reports and ends on.
  try {
    job->context = build_app_context(*job->assets);
  } catch (...) {
    // Reported by start-up: the context is missing.
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread() {
  ContextJob job{&embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  // The job lives on this function's stack; pthread_join waits for the thread before the job is
  // read.
  int err = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  if (!job.context) die("the generated application context failed during its creation");
  return std::move(*job.context);
}

}  // namespace

void run() {
  raise_open_file_limit();
  AppBuilder builder;
  for (auto& plugin : program_plugins()) builder.plugin(std::move(plugin));
  builder.manage(std::make_shared<Recorder>())
      .manage(std::make_shared<SettingsState>(Settings{}))
      .manage<SettingsHooks>(std::make_shared<ShellSettingsHooks>())
      .manage<RecorderHooks>(std::make_shared<ShellRecorderHooks>());
  // Each service goes straight into the builder's state list, keyed by its interface type.
  register_system_services([&](std::type_index type, std::shared_ptr<void> service) {
    builder.state_.emplace_back(type, std::move(service));
  });
  builder.setup(setup_app).on_window_event(on_window_event).invoke_handler(dispatch_command);

  AppContext context = build_context_on_thread();

  auto app = std::move(builder).build(std::move(context));
  if (!app) die("Kasmo başlatılamadı: " + app.error().text());
  (*app)->run();
  // The event loop's run does not come back here.
  __builtin_unreachable();
}

}  // namespace kasmo
