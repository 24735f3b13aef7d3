#pragma once
// A window that records the requests it receives.

#include <mutex>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace kasmo::testing {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool show() override {
    hidden = false;
    return record("show");
  }
  bool hide() override {
    hidden = true;
    return record("hide");
  }
  bool unminimize() override { return record("unminimize"); }
  bool minimize() override {
    minimized = true;
    return record("minimize");
  }
  bool is_minimized() const override { return minimized; }
  bool is_hidden() const override { return hidden; }
  bool set_focus() override { return record("set_focus"); }

  bool minimized = false;  // what is_minimized answers; set by minimize(), or by a test as the user
  bool hidden = false;     // what is_hidden answers; set by hide(), cleared by show()

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool record(const char* what) {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(what);
    return true;
  }
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace kasmo::testing
