#pragma once
// Calls a command through the dispatcher as the page would, and waits for the answer.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "lib/dispatcher.hpp"

namespace kasmo::testing {

struct Answer {
  bool handled = false;  // false: the name was refused (not found)
  bool ok = false;
  std::string json;              // the value, or the error as a JSON string
  bool answered_inline = false;  // answered on the calling thread before dispatch returned
};

inline Answer call_with_payload(AppHandle& app, const std::string& cmd, std::variant<Json, RawPayload> args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  auto caller = std::this_thread::get_id();
  auto inline_answer = std::make_shared<std::atomic<bool>>(false);
  bool dispatching = true;
  auto* dispatching_flag = &dispatching;
  Answer a;
  a.handled = dispatch_command(app, Invocation{cmd, std::move(args), Responder([=](bool ok, std::string json) {
                                                 if (std::this_thread::get_id() == caller && *dispatching_flag)
                                                   *inline_answer = true;
                                                 promise->set_value({ok, std::move(json)});
                                               })});
  dispatching = false;
  if (!a.handled) return a;
  a.answered_inline = *inline_answer;
  if (future.wait_for(timeout) != std::future_status::ready) {
    a.json = "<no answer>";
    return a;
  }
  auto [ok, json] = future.get();
  a.ok = ok;
  a.json = std::move(json);
  return a;
}

inline Answer call_command(AppHandle& app, const std::string& cmd, const std::string& args_json = "{}") {
  return call_with_payload(app, cmd, *parse_json(args_json));
}

}  // namespace kasmo::testing
