#pragma once
// Accepting on a listening socket from a GLib main context, for the servers
// of ours that other programs reach (the media origin, the instance socket).
//
// A failed accept (out of descriptors or memory) leaves the connection queued
// and the socket ready: watching on would spin, and giving up would stop the
// server for good. So accepting rests for a moment and then goes on; the
// queued connections are taken once descriptors are free again.

#include <glib.h>

#include <chrono>
#include <functional>

#include "core/unique_fd.hpp"

namespace kasmo {

class AcceptWatch {
 public:
  // Each accepted connection (non-blocking, close-on-exec) goes to `take`.
  using Take = std::function<void(UniqueFd connection)>;
  // While `full` says so, nothing is accepted and new connections wait in
  // the backlog; call `update` when it may have changed.
  using Full = std::function<bool()>;

  // Starts watching `listener` (which stays the caller's) on `context`, or on
  // the thread's default context when that is null.
  AcceptWatch(int listener, GMainContext* context, Take take, Full full = {},
              std::chrono::milliseconds rest = std::chrono::milliseconds(200));
  ~AcceptWatch();
  AcceptWatch(const AcceptWatch&) = delete;
  AcceptWatch& operator=(const AcceptWatch&) = delete;

  // Watches again when there is room; stops watching when full.
  void update();
  // Accepts nothing more.
  void stop();

 private:
  static gboolean on_ready(gint fd, GIOCondition, gpointer self);
  static gboolean on_rested(gpointer self);
  void accept_ready();
  bool full() const { return full_ && full_(); }

  int listener_;
  GMainContext* context_;
  Take take_;
  Full full_;
  std::chrono::milliseconds rest_time_;
  GSource* watch_ = nullptr;  // while accepting
  GSource* rest_ = nullptr;   // after a failed accept
  bool stopped_ = false;
};

}  // namespace kasmo
