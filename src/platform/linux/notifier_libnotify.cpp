// Desktop notifications through libnotify, which speaks to the desktop's
// notification service on the session bus.
//
// libnotify keeps process-wide state (its bus proxy, the service's version),
// is not thread-safe, and its proxy delivers signals to the main context of
// the thread that made it. So every libnotify call runs on one thread of its
// own with a main loop of its own; the window's main loop never waits on the
// bus, and callers wait only up to their bound.

#include <libnotify/notify.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/notifier.hpp"

namespace kasmo {

namespace {

constexpr const char* kNotShown = "notification not shown";

gboolean run_boxed(gpointer job) {
  (*static_cast<std::function<void()>*>(job))();
  return G_SOURCE_REMOVE;
}

void free_boxed(gpointer job) { delete static_cast<std::function<void()>*>(job); }

// The thread that owns libnotify. Made on first use and never ended: the
// process may exit while it waits on the bus.
class LibnotifyThread {
 public:
  static LibnotifyThread& get() {
    static auto* thread = new LibnotifyThread();
    return *thread;
  }

  void post(std::function<void()> job) {
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(job)),
                               free_boxed);
  }

 private:
  LibnotifyThread() : context_(g_main_context_new()) {
    std::thread([context = context_] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(g_main_loop_new(context, FALSE));
    }).detach();
  }

  GMainContext* context_;
};

AppError not_shown(GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return AppError(kNotShown, {"no notification service on the session bus"});
  if (!error) return AppError(kNotShown);
  g_dbus_error_strip_remote_error(error);
  return AppError(kNotShown, {error->message});
}

// Whether the service reads the body as markup; asked each time, since the
// desktop may have replaced its service meanwhile. On the libnotify thread.
bool body_is_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

// On the libnotify thread.
Result<void> show_now(const std::string& app_name, const DesktopNotification& n) {
  if (!notify_is_initted() && !notify_init(app_name.c_str()))
    return fail(AppError(kNotShown, {"libnotify did not start"}));
  // The service's version names the image hint, and libnotify learns it from
  // its first call to the service: before the first image, ask for it.
  static bool version_known = false;
  if (n.icon && !version_known) version_known = notify_get_server_info(nullptr, nullptr, nullptr, nullptr);

  // The body is markup for a service that announces it, and the texts carry
  // what the meeting service sends (a meeting's title): escaped there, so that
  // the user reads the text as it is. Other services show the body as plain text.
  std::string body = n.body;
  if (body_is_markup()) {
    gchar* escaped = g_markup_escape_text(n.body.c_str(), static_cast<gssize>(n.body.size()));
    body = escaped;
    g_free(escaped);
  }
  NotifyNotification* note = notify_notification_new(n.title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(note, app_name.c_str());
  if (n.icon && n.icon->width > 0 && n.icon->height > 0 &&
      n.icon->rgba.size() == std::size_t{n.icon->width} * n.icon->height * 4) {
    GBytes* pixels = g_bytes_new(n.icon->rgba.data(), n.icon->rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(n.icon->width),
                                  static_cast<int>(n.icon->height), static_cast<int>(n.icon->width * 4));
    g_bytes_unref(pixels);
    notify_notification_set_image_from_pixbuf(note, pixbuf);
    g_object_unref(pixbuf);
  }
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (shown) return {};
  auto e = not_shown(error);
  g_clear_error(&error);
  return fail(std::move(e));
}

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string app_name, std::chrono::milliseconds answer_wait)
      : app_name_(std::move(app_name)), answer_wait_(answer_wait) {}

  Result<void> show(const DesktopNotification& notification) override {
    struct Pending {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Result<void>> result;
      bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    LibnotifyThread::get().post([pending, app_name = app_name_, notification] {
      {
        // Behind a call to a service that hangs, the caller may have given up.
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned) return;
      }
      auto result = show_now(app_name, notification);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->done.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, answer_wait_, [&] { return pending->result.has_value(); })) {
      pending->abandoned = true;
      return fail(AppError(kNotShown, {fmt::format("the notification service did not answer within {:g} s",
                                                   answer_wait_.count() / 1000.0)}));
    }
    return std::move(*pending->result);
  }

 private:
  std::string app_name_;
  std::chrono::milliseconds answer_wait_;
};

}  // namespace

std::shared_ptr<Notifier> make_system_notifier(std::string app_name, std::chrono::milliseconds answer_wait) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name), answer_wait);
}

}  // namespace kasmo
