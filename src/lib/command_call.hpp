#pragma once
// One command call while it is being answered: argument reading by key and
// type with the page-facing error texts, and turning a body's result into the
// answer.

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/task.hpp"
#include "platform/app_handle.hpp"
#include "platform/ipc.hpp"

namespace kasmo {

class CommandCall {
 public:
  CommandCall(AppHandle& app, Invocation inv) : app_(app), inv_(std::move(inv)) {}

  AppHandle& app() { return app_; }
  const std::string& name() const { return inv_.cmd; }
  template <class T>
  T& state() {
    return app_.state<T>();
  }

  // Reads one keyed argument of type T.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto raw = raw_arg(key);
    if (!raw) return fail(invalid_args(key, raw.error().text()));
    auto v = read_as<T>(**raw);
    if (!v) return fail(invalid_args(key, v.error().text()));
    return v;
  }

  // Reads the arguments `keys` as the types A..., in order; the first that
  // fails answers the call with its error and the body does not run. Otherwise
  // runs `body(args...)` and answers with its result; a body that gives a task
  // (an async command) is started, and answered when the task ends.
  template <class... A, class F>
  void run(const std::array<std::string_view, sizeof...(A)>& keys, F&& body) {
    std::tuple<A...> args;
    std::optional<AppError> error;
    std::size_t i = 0;
    auto read_one = [&](auto& out) {
      if (error) return;
      auto v = arg<std::decay_t<decltype(out)>>(keys[i++]);
      if (v)
        out = std::move(*v);
      else
        error = v.error();
    };
    std::apply([&](auto&... xs) { (read_one(xs), ...); }, args);
    if (error) {
      inv_.responder.reject(error->text());
      return;
    }
    using Out = decltype(std::apply(std::forward<F>(body), std::move(args)));
    if constexpr (is_task_v<Out>) {
      // The task goes on by itself; whoever ends it answers. Only the
      // responder is kept: this call object may be gone by then.
      start_detached(
          std::apply(std::forward<F>(body), std::move(args)),
          [responder = inv_.responder](const typename Out::value_type& r) mutable { answer_to(responder, r); },
          [responder = inv_.responder](std::exception_ptr e) mutable { responder.reject(panic_text(e)); });
    } else {
      answer_to(inv_.responder, std::apply(std::forward<F>(body), std::move(args)));
    }
  }

  // Answers a body that ended by an exception instead of a result.
  void answer_panic(std::exception_ptr e) { inv_.responder.reject(panic_text(e)); }

  template <class T>
  static void answer_to(Responder& responder, const Result<T>& r) {
    if (!r) {
      responder.reject(r.error().text());
      return;
    }
    JsonWriter w;
    if constexpr (std::is_void_v<T>)
      w.null();
    else
      write_json(w, *r);
    responder.resolve(w.take());
  }

 private:
  Result<const Json*> raw_arg(std::string_view key) const;
  // The answer of a task that ended by an exception instead of a result, as
  // the runtime words it.
  static std::string panic_text(std::exception_ptr e);
  std::string invalid_args(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.cmd, reason);
  }

  AppHandle& app_;
  Invocation inv_;
};

}  // namespace kasmo
