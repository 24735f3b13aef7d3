#pragma once
// A window of the application, as the program's handlers see it.

#include <string>

namespace kasmo {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Requests; each may fail, and callers ignore the outcome.
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool minimize() = 0;
  virtual bool set_focus() = 0;
  // Minimized now: by the program, and not brought back since, by it or by
  // the user. On the main thread.
  virtual bool is_minimized() const = 0;
  // Hidden now by the program, and not shown since. On the main thread.
  virtual bool is_hidden() const = 0;
};

// An event of a window. Only the close request matters to the program.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Other };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // For a close request: keep the window.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

}  // namespace kasmo
