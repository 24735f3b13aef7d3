#pragma once
// The one error value of the native side and the result type built on it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kasmo {

// A message with an ordered list of causes, outermost first. Its text is the
// message followed, for each cause, by ": " and the cause.
class AppError {
 public:
  AppError() = default;
  explicit AppError(std::string message) : message_(std::move(message)) {}
  AppError(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // Wraps `inner` under a new message: the inner text becomes the first cause.
  static AppError wrap(std::string message, const AppError& inner) {
    AppError e(std::move(message));
    e.causes_.push_back(inner.message_);
    e.causes_.insert(e.causes_.end(), inner.causes_.begin(), inner.causes_.end());
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  std::string text() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const AppError&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(std::string message) { return std::unexpected(AppError(std::move(message))); }

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace kasmo
