/*
 * Accepts connections on a listening socket from a GLib main context and passes each to the take
 * callback. update() adds or drops the descriptor watch from the stopped, resting and full states;
 * accept_ready drains the backlog and, on a hard failure, arms a rest timer whose callback clears
 * it and calls update again.
 */
#include "platform/linux/accept_watch.hpp"

#include <glib-unix.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace kasmo {

namespace {

// Destroying first keeps the callback from running again; a null source is skipped, so repeated
// calls are harmless.
void drop(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(std::exchange(source, nullptr));
}

}  // namespace

AcceptWatch::AcceptWatch(int listener, GMainContext* context, Take take, Full full, std::chrono::milliseconds rest)
    : listener_(listener),
      context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()),
      take_(std::move(take)),
      full_(std::move(full)),
      rest_time_(rest) {
  update();
}

AcceptWatch::~AcceptWatch() {
  stop();
  g_main_context_unref(context_);
}

void AcceptWatch::stop() {
  stopped_ = true;
  drop(watch_);
  drop(rest_);
}

void AcceptWatch::update() {
  // A pending rest keeps the watch off, so a failing accept cannot spin on a socket that stays
  // readable.
  const bool wanted = !stopped_ && !rest_ && !full();
  if (wanted && !watch_) {
    watch_ = g_unix_fd_source_new(listener_, G_IO_IN);
    g_source_set_callback(watch_, G_SOURCE_FUNC(on_ready), this, nullptr);
    g_source_attach(watch_, context_);
  } else if (!wanted) {
    drop(watch_);
  }
}

gboolean AcceptWatch::on_ready(gint, GIOCondition, gpointer self) {
  static_cast<AcceptWatch*>(self)->accept_ready();
  return G_SOURCE_CONTINUE;  // the watch is dropped by update() when it must go
}

void AcceptWatch::accept_ready() {
  while (!stopped_ && !full()) {
    UniqueFd fd(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      rest_ = g_timeout_source_new(static_cast<guint>(rest_time_.count()));
      g_source_set_callback(rest_, on_rested, this, nullptr);
      g_source_attach(rest_, context_);
      update();
      return;
    }
    take_(std::move(fd));
  }
  update();  // full: the next connects wait in the backlog
}

gboolean AcceptWatch::on_rested(gpointer self) {
  auto* watch = static_cast<AcceptWatch*>(self);
  // The timer removes itself by its return value, so only our reference is dropped here.
  g_source_unref(std::exchange(watch->rest_, nullptr));
  watch->update();
  return G_SOURCE_REMOVE;
}

}  // namespace kasmo
