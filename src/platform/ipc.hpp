#pragma once
// A command call from the page, as the framework delivers it to the dispatcher.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace kasmo {

// Raw bytes sent instead of a JSON arguments object.
struct RawPayload {
  std::string bytes;
};

// Answers one call exactly once, from any thread. The answer is JSON text:
// the value on success, a JSON string holding the error text on failure.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  void resolve(std::string json_value) { send(true, std::move(json_value)); }
  void reject(std::string_view text) { send(false, to_json_text(text)); }

 private:
  void send(bool ok, std::string json) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    (*sink)(ok, std::move(json));
  }
  std::shared_ptr<Sink> sink_;
};

struct Invocation {
  std::string cmd;
  std::variant<Json, RawPayload> payload;
  Responder responder;
};

// The framework's refusal of a name that no handler took.
inline std::string command_not_found_text(std::string_view cmd) { return "Command " + std::string(cmd) + " not found"; }

}  // namespace kasmo
