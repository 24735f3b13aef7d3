#pragma once
// The native side of the page bridge, apart from the webview: every page call
// passes the page-access gate, then goes to the framework's event commands, a
// plugin's commands or the application's command handler. Runs on the main
// thread; answers may come from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/framework.hpp"

namespace kasmo {

// scheme://host[:port] of an address; empty when it has none.
std::string page_origin(std::string_view uri);

class PageCallRouter {
 public:
  PageCallRouter(AppHandle& app, const AppContext& context, std::vector<std::unique_ptr<Plugin>>& plugins,
                 CommandHandler& handler)
      : app_(app), context_(context), plugins_(plugins), handler_(handler) {}

  // `message` is the page's JSON text {"cmd": NAME, "args": {...}}.
  void handle(std::string_view window_label, std::string_view origin, std::string_view message, Responder responder);

  // The scripts that deliver `event` to the pages listening for it, by window
  // label; only window `target_label` when one is given.
  std::vector<std::pair<std::string, std::string>> event_scripts(std::string_view event, std::string_view payload_json,
                                                                 std::string_view target_label = {}) const;

  // The script that hands `message_json` to the page callback `channel`.
  static std::string channel_script(std::uint64_t channel, std::string_view message_json);

  // Delivers events that pages emit; set by the window toolkit.
  std::function<void(std::string_view event, std::string payload_json, std::string_view target_label)> deliver;

  // A window is gone with its listeners.
  void forget_window(std::string_view label) { listeners_.erase(std::string(label)); }

 private:
  bool handle_event_command(std::string_view window_label, std::string_view command, const Json& args,
                            Responder& responder);

  struct Listener {
    std::string event;
    std::uint64_t callback;  // the page's callback id
  };

  AppHandle& app_;
  const AppContext& context_;
  std::vector<std::unique_ptr<Plugin>>& plugins_;
  CommandHandler& handler_;
  // By window label, then listener id.
  std::map<std::string, std::map<std::uint64_t, Listener>, std::less<>> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace kasmo
