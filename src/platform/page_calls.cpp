/*
 * Routes each page message to a handler and builds the scripts that answer pages. `handle` parses
 * the JSON, checks the command with the context's gate, then sends "plugin:NS|CMD" commands to the
 * built-in event commands or to a plugin of that name; other commands go to the application's
 * handler. Listeners registered by "listen" are kept per window label in `listeners_`, which
 * `event_scripts` reads to build delivery scripts, while "emit" and "emit_to" pass events to the
 * `deliver` callback.
 */
#include "platform/page_calls.hpp"

#include <optional>

#include <fmt/format.h>

namespace kasmo {

std::string page_origin(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

void PageCallRouter::handle(std::string_view window_label, std::string_view origin, std::string_view message,
                            Responder responder) {
  auto parsed = parse_json(message);
  std::string cmd;
  Json args = JsonObject{};
  // A message that does not parse, or is not an object, leaves `cmd` empty and is rejected below.
  // A missing "args" stays an empty object, so handlers can call `find` on it.
  if (parsed && parsed->is_object()) {
    if (const Json* c = parsed->find("cmd"); c && c->is_string()) cmd = c->as_string();
    if (const Json* a = parsed->find("args")) args = *a;
  }
  if (cmd.empty()) {
    responder.reject("invalid page call");
    return;
  }
  // The gate runs before any routing, so event and plugin commands are checked just like
  // application commands.
  if (auto allowed = context_.command_gate(cmd, window_label, origin); !allowed) {
    responder.reject(allowed.error().text());
    return;
  }

  constexpr std::string_view kPluginPrefix = "plugin:";
  if (std::string_view(cmd).starts_with(kPluginPrefix)) {
    std::string_view rest = std::string_view(cmd).substr(kPluginPrefix.size());
    // For example, "plugin:event|listen" gives namespace "event" and command "listen". With no
    // "|", the rest is the namespace and the command is empty.
    auto bar = rest.find('|');
    std::string_view ns = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (ns == "event" && handle_event_command(window_label, command, args, responder)) return;
    // Only a plugin whose name matches and which accepts the command answers. If none does, the
    // call is rejected below.
    for (auto& p : plugins_)
      if (p->name() == ns && p->handle_command(app_, command, args, responder)) return;
    responder.reject(fmt::format("{}: not available in this build", cmd));
    return;
  }
  // `args` is moved because nothing reads it afterwards. An empty handler, or one that returns
  // false, gets the not-found text.
  if (!handler_ || !handler_(app_, Invocation{cmd, std::move(args), responder}))
    responder.reject(command_not_found_text(cmd));
}

bool PageCallRouter::handle_event_command(std::string_view window_label, std::string_view command, const Json& args,
                                          Responder& responder) {
  // Gives nullopt when the key is missing or holds another type, so the callers can reject with
  // one message.
  auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
    const Json* v = args.find(key);
    return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
  };
  auto id_arg = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Json* v = args.find(key);
    return v && v->is_u64() ? std::optional(v->as_u64()) : std::nullopt;
  };
  if (command == "listen") {
    auto event = text_arg("event");
    auto handler = id_arg("handler");
    if (!event || !handler) {
      responder.reject("invalid args for command listen: expected `event` text and `handler` id");
      return true;
    }
    // One counter, starting at 1, serves every window, so a listener id is unique within the
    // router. The page's handler id is stored as the callback.
    std::uint64_t id = next_listener_id_++;
    listeners_[std::string(window_label)][id] = Listener{*event, *handler};
    responder.resolve(std::to_string(id));
    return true;
  }
  if (command == "unlisten") {
    auto id = id_arg("eventId");
    if (!id) {
      responder.reject("invalid args for command unlisten: expected `eventId` id");
      return true;
    }
    // Removing an unknown window or id is not an error; it still resolves to null.
    if (auto it = listeners_.find(window_label); it != listeners_.end()) it->second.erase(*id);
    responder.resolve("null");
    return true;
  }
  if (command == "emit" || command == "emit_to") {
    auto event = text_arg("event");
    if (!event) {
      responder.reject(fmt::format("invalid args for command {}: expected `event` text", command));
      return true;
    }
    const Json* payload = args.find("payload");
    std::string target;
    // A missing or non-text "target.label" leaves the target empty, the same as plain "emit".
    if (command == "emit_to") {
      const Json* t = args.find("target");
      if (const Json* label = t ? t->find("label") : nullptr; label && label->is_string()) target = label->as_string();
    }
    // A missing payload is sent as JSON null. With no `deliver` set, the event goes nowhere but
    // the call still resolves.
    if (deliver) deliver(*event, payload ? to_json_text(*payload) : "null", target);
    responder.resolve("null");
    return true;
  }
  // False lets `handle` try plugins registered under the name "event".
  return false;
}

std::string PageCallRouter::channel_script(std::uint64_t channel, std::string_view message_json) {
  // The guard makes the script do nothing when the page's bridge object is absent.
  return fmt::format("window.__KASMO__&&window.__KASMO__.runCallback({},{})", channel, message_json);
}

std::vector<std::pair<std::string, std::string>> PageCallRouter::event_scripts(std::string_view event,
                                                                               std::string_view payload_json,
                                                                               std::string_view target_label) const {
  std::vector<std::pair<std::string, std::string>> scripts;
  // Both maps are ordered, so scripts come out in window-label order and then in listener-id
  // order.
  for (const auto& [label, listeners] : listeners_) {
    if (!target_label.empty() && label != target_label) continue;
    for (const auto& [id, listener] : listeners) {
      if (listener.event != event) continue;
      // The doubled braces are format escapes for literal braces. For callback 7, event "tick", id
      // 3 and payload 1, this gives runCallback(7,{"event":"tick","id":3,"payload":1}).
      // `payload_json` is inserted as it is.
      scripts.emplace_back(label, fmt::format("window.__KASMO__&&window.__KASMO__.runCallback({},{{\"event\":{},"
                                              "\"id\":{},\"payload\":{}}})",
                                              listener.callback, to_json_text(listener.event), id, payload_json));
    }
  }
  return scripts;
}

}  // namespace kasmo
