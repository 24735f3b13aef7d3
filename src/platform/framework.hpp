#pragma once
// Our desktop application framework: a builder that takes plugins, shared
// state and the three application hooks, a build step that takes the
// application context, and a run step that gives the calling thread to the
// window system's event loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/app_handle.hpp"
#include "platform/ipc.hpp"
#include "platform/window.hpp"

namespace kasmo {

// A plugin owns one command namespace: the page calls it as "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once, on the main thread, while the application is built.
  virtual Result<void> setup(AppHandle&) { return {}; }
  // A call that passed the page-access gate. False: the plugin has no such command.
  virtual bool handle_command(AppHandle&, std::string_view /*command*/, const Json& /*args*/,
                              Responder& /*responder*/) {
    return false;
  }
  // A script every page gets in its main frame before its own scripts; empty: none.
  virtual std::string init_script() const { return {}; }
};

using SetupHook = std::function<Result<void>(AppHandle&)>;
using WindowEventHandler = std::function<void(AppHandle&, Window&, WindowEvent&)>;
using CommandHandler = std::function<bool(AppHandle&, Invocation)>;

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop on the calling thread; the process ends from inside it.
  [[noreturn]] virtual void run() = 0;
};

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler) {
    command_ = std::move(handler);
    return *this;
  }

  // Builds the application for this system's window toolkit.
  Result<std::unique_ptr<App>> build(AppContext context) &&;

  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> state_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler command_;
};

// The process's arguments, the program name first.
std::vector<std::string> process_arguments();

// Replaces this process with a new start of `program` (this program's file,
// which an update may have replaced meanwhile) with `args` (the program name
// first); returns only when that fails.
Result<void> restart_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// Raises the process's limit of open files to the most the system allows: a
// request that waits for its reply holds a socket, and waiting requests must
// never leave the recorder without a file to write.
void raise_open_file_limit();

}  // namespace kasmo
