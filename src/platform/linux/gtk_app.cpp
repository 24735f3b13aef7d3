// The framework on GTK 3 and WebKitGTK 4.1: one GtkWindow with a WebKitWebView
// per configured window, the app and asset protocols as custom URI schemes,
// page calls through a script-message handler that answers with a reply, and
// events delivered to the page by evaluating its bridge's callback.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/task_pool.hpp"
#include "platform/framework.hpp"
#include "platform/linux/asset_http_server.hpp"
#include "platform/linux/xdg_paths.hpp"
#include "platform/page_calls.hpp"
#include "platform/plugins.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"

namespace kasmo {

// Builds and runs the desktop program on GTK. AppBuilder::build settles the single-instance claim
// first when a SingleInstancePlugin is present, then initialises GTK, constructs GtkApp and calls
// GtkApp::build, which sets up the WebKit context and schemes, the media server, the tray host,
// the plugins and the configured windows, in that order. run queues the setup hook ahead of the
// loop and only then shows the visible windows. GtkApp owns each window through a shared
// GtkWindowHandle whose raw pointer is the user data of its GTK and WebKit signals, and work from
// other threads reaches GTK only through run_on_main_thread. PackageInfo's version is formatted as
// major.minor.patch, e.g. 2, 5 and 1 give "2.5.1".
std::string PackageInfo::version_text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

namespace {

constexpr std::string_view kAppSchemeName = "kasmo";
constexpr std::string_view kAssetSchemeName = "asset";
// Origin that a relative window url is joined to in create_window, and the
// Access-Control-Allow-Origin value of the asset scheme's 403 answer.
constexpr std::string_view kAppPageOrigin = "kasmo://localhost";
// The signal name in create_window is built from this handler name, so the registered handler and
// the connected signal always match.
constexpr const char* kMessageHandler = "kasmo";

// Read once, on the first call, and cached in a function-local static: any non-empty value other
// than "0" turns on one stderr line per answered page call, and changing the variable later has no
// effect.
bool debug_ipc() {
  static const bool on = [] {
    const char* v = std::getenv("KASMO_DEBUG_IPC");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

// Declared ahead so GtkWindowHandle can hold a reference to it; its members are used only in the
// out-of-line definitions further down.
class GtkApp;

// Whether the machine has a GPU that GL can use: a DRM render node this user
// may open. Without one, GL runs in software.
bool gpu_present() {
  std::error_code ec;
  // If /dev/dri is missing or unreadable, the error lands in ec and the loop runs no iterations,
  // so the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    // Only entries whose name starts with renderD count; every other entry in the folder is
    // skipped.
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    // access checks read and write permission for the real user; the first node that passes ends
    // the search.
    if (::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// Per-window state shared between GtkApp's windows_ list and the GTK signal handlers, which get
// its raw pointer as user data. Its show, hide, minimize, unminimize and set_focus methods post
// their GTK call through run_on_main_thread and return true at once, without waiting for it.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(GtkApp& app, WindowConfig config) : app(app), config(std::move(config)) {}

  const std::string& label() const override { return config.label; }
  bool show() override;
  bool hide() override;
  bool unminimize() override;
  bool minimize() override;
  bool set_focus() override;
  // Reports the program's own record, not the window manager's state: a minimize the user makes
  // through the window manager does not set it.
  bool is_minimized() const override { return minimized_by_app; }
  bool is_hidden() const override { return hidden_by_app; }

  static gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer window);

  GtkApp& app;
  WindowConfig config;
  // Set by create_window and cleared by on_destroy; handle_page_call and the delivery paths check
  // view before using it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set by hide and cleared by show; run reads it so a window the setup hook hid stays hidden.
  bool hidden_by_app = false;
  // Minimized by the program and not brought back since: the user's restore
  // through the task bar clears it as our own requests do.
  bool minimized_by_app = false;
};

// Serves both as the App that runs the loop and as the AppHandle given to plugins, hooks and
// handlers. main_thread_ records the constructing thread, and run_on_main_thread treats that
// thread as GTK's.
class GtkApp final : public App, public AppHandle {
 public:
  // router_ is initialised last and holds on to context_, plugins_ and command_, which the member
  // order declares before it, so they already exist when it is constructed.
  GtkApp(AppBuilder&& builder, AppContext context)
      : plugins_(std::move(builder.plugins_)),
        setup_(std::move(builder.setup_)),
        window_event_(std::move(builder.window_event_)),
        command_(std::move(builder.command_)),
        context_(std::move(context)),
        main_thread_(std::this_thread::get_id()),
        router_(*this, context_, plugins_, command_) {
    // Each state value the builder collected is registered by its type before any plugin's setup
    // runs.
    for (auto& [type, value] : builder.state_) manage_erased(type, std::move(value));
    // Events raised by the router are delivered straight away on the calling thread, whereas emit
    // posts to the main thread first.
    router_.deliver = [this](std::string_view event, std::string payload, std::string_view target) {
      deliver_event(event, payload, target);
    };
  }

  // Called once, after GTK is initialised and before run; the first failing plugin setup or window
  // creation is returned at once, and the steps after it are not done.
  Result<void> build();

  // App
  AppHandle& handle() override { return *this; }
  // Never returns: the process exits with exit_code_ once gtk_main ends.
  [[noreturn]] void run() override;

  // AppHandle
  void emit(std::string_view event, std::string payload_json) override;
  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  // Points into context_'s optional, so it stays valid as long as the app; null when no icon was
  // configured.
  const RgbaImage* default_window_icon() const override {
    return context_.default_window_icon ? &*context_.default_window_icon : nullptr;
  }
  const AppContext* context() const override { return &context_; }
  void post_to_channel(std::uint64_t channel, std::string message_json) override;
  const PathResolver& path() const override { return paths_; }
  // Linear search by label, first match wins; null when no window has the label, including after
  // on_destroy has removed it.
  std::shared_ptr<Window> get_window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // The loopback origin that serves the page's media, or empty when it could not start.
  std::string_view media_origin() const { return media_server_ ? media_server_->origin() : std::string_view(); }

  // This process's claim to be the only instance; later launches reach the
  // single-instance plugin's callback.
  void hold_instance(std::unique_ptr<InstanceGuard> guard);

  // GTK and WebKit callbacks.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer window);
  static void on_destroy(GtkWidget*, gpointer window);
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer app);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer window);

 private:
  Result<void> create_window(const WindowConfig& config);
  void start_media_server();
  void handle_page_call(GtkWindowHandle& window, const std::string& message, WebKitScriptMessageReply* reply,
                        JSCContext* js);
  void deliver_event(std::string_view event, std::string_view payload_json, std::string_view target_label);

  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler command_;
  AppContext context_;
  std::thread::id main_thread_;
  XdgPathResolver paths_;
  // Created in build and shared by every web view, so all windows use the same website data
  // directories and the same scheme handlers.
  WebKitWebContext* web_context_ = nullptr;
  // GTK signals hold only raw pointers into these handles; on_destroy erasing an entry drops the
  // list's reference.
  std::vector<std::shared_ptr<GtkWindowHandle>> windows_;
  PageCallRouter router_;
  // Kept for the app's lifetime; set by hold_instance and empty when the single-instance claim was
  // not made.
  std::unique_ptr<InstanceGuard> instance_;
  // Null when the context has no open_asset callback or the server failed to start.
  std::unique_ptr<AssetHttpServer> media_server_;
  // Atomic because exit may store from any thread while run reads it after the loop ends.
  std::atomic<int> exit_code_{0};
};

// --- main-thread calls --------------------------------------------------------

gboolean run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes the function run once; GLib then calls free_boxed on the same
  // pointer.
  return G_SOURCE_REMOVE;
}

// Destroy notify for the heap copy made in run_on_main_thread.
void free_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void GtkApp::run_on_main_thread(std::function<void()> fn) {
  // On the main thread the function runs at once and synchronously; from any other thread it is
  // copied to the heap and queued on the default main context, and this returns without waiting.
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(fn)),
                             free_boxed);
}

// --- windows ------------------------------------------------------------------

bool GtkWindowHandle::show() {
  // From another thread the flag and the widget change later, on the main thread, so is_hidden can
  // still report the old value right after this returns.
  app.run_on_main_thread([this] {
    hidden_by_app = false;
    gtk_widget_show(window);
  });
  return true;
}

bool GtkWindowHandle::hide() {
  app.run_on_main_thread([this] {
    hidden_by_app = true;
    gtk_widget_hide(window);
  });
  return true;
}

bool GtkWindowHandle::unminimize() {
  app.run_on_main_thread([this] {
    minimized_by_app = false;
    gtk_window_deiconify(GTK_WINDOW(window));
  });
  return true;
}

bool GtkWindowHandle::minimize() {
  app.run_on_main_thread([this] {
    // Set before iconifying; on_state_event clears it only on a change out of the iconified state.
    minimized_by_app = true;
    gtk_window_iconify(GTK_WINDOW(window));
  });
  return true;
}

bool GtkWindowHandle::set_focus() {
  app.run_on_main_thread([this] { gtk_window_present(GTK_WINDOW(window)); });
  return true;
}

gboolean GtkWindowHandle::on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<GtkWindowHandle*>(data);
  // Only a change out of the iconified state clears the flag, so a restore by the user through the
  // window manager resets it just as unminimize does; entering that state never sets it here.
  // FALSE lets other handlers still see the event.
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
    w->minimized_by_app = false;
  return FALSE;
}

gboolean GtkApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowHandle*>(data);
  // The window-event handler may mark the event prevented; TRUE then stops GTK from destroying the
  // window, while FALSE lets destroy follow. With no handler the window always closes.
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  if (w->app.window_event_) w->app.window_event_(w->app, *w, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWindowHandle*>(data);
  // Cleared first so nothing reaches the destroyed widgets through this handle while the rest of
  // the teardown runs.
  w->window = nullptr;
  w->view = nullptr;
  // Taken before the erase below, which can free w itself.
  auto& app = w->app;
  // The page's window is gone; the program has nothing else that keeps it running.
  app.router_.forget_window(w->label());
  std::erase_if(app.windows_, [w](const auto& p) { return p.get() == w; });
  // gtk_main then returns in run, which exits with the current exit code: 0 unless exit stored
  // another.
  if (app.windows_.empty()) gtk_main_quit();
}

// Runs during build; the window is not shown here, only its view, because run shows the visible
// windows after the setup hook. The handle joins windows_ only at the end.
Result<void> GtkApp::create_window(const WindowConfig& config) {
  auto handle = std::make_shared<GtkWindowHandle>(*this, config);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  handle->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry geometry{};
  int hints = 0;
  // A limit is set when either side is configured, the other side then getting 0 as minimum or
  // G_MAXINT16 as maximum; e.g. max_width 800 alone gives a maximum of 800 by 32767.
  if (config.min_width || config.min_height) {
    geometry.min_width = static_cast<int>(config.min_width.value_or(0));
    geometry.min_height = static_cast<int>(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
    geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
    hints |= GDK_HINT_MAX_SIZE;
  }
  // With no hints the geometry is not passed at all, so GTK keeps its own limits.
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
  // Both are requested before the window is shown; GTK applies them when the window is mapped.
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  // An icon of zero width counts as absent. Pixels are packed RGBA at 8 bits per channel, so a row
  // is width*4 bytes: a 32 by 32 icon is 128-byte rows and 4096 bytes in all.
  if (context_.default_window_icon && context_.default_window_icon->width > 0) {
    const auto& icon = *context_.default_window_icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    // The pixbuf holds its own reference to the pixel bytes, so this one is dropped at once.
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Each window has its own content manager, so every page call arrives with that window's handle
  // as user data; nullptr selects the default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), handle.get());
  // The media base address and the plugins' page scripts run in the page's
  // world before the page's own.
  std::vector<std::string> scripts;
  // build starts the media server before it creates windows, so each window gets the media script
  // when the server is running.
  if (media_server_) scripts.push_back(media_server_->page_script());
  for (const auto& p : plugins_) scripts.push_back(p->init_script());
  for (const auto& source : scripts) {
    // Plugins without a page script give empty strings, which are skipped.
    if (source.empty()) continue;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // The page plays a meeting's audio once it has fetched it: by then the
  // click that asked for it no longer counts as a gesture.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Web context, content manager and website policies are given at construction; the view keeps
  // its own references, so the local ones are dropped just after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  handle->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Without a GPU, GL is emulated on the CPU: compositing then costs far more
  // (every frame drawn twice, a large emulator in memory) than drawing directly.
  if (!gpu_present())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // All three handlers get the raw handle pointer; the handle stays in windows_ until on_destroy
  // erases it.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), handle.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(GtkWindowHandle::on_state_event), handle.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), handle.get());

  std::string url = config.url;
  if (url.find("://") == std::string::npos) url = std::string(kAppPageOrigin) + "/" + url;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  windows_.push_back(std::move(handle));
  return {};
}

// --- the protocols ------------------------------------------------------------

void finish_scheme(WebKitURISchemeRequest* request, const ProtocolResponse& resp) {
  // GBytes copies the body, so resp may go away once this returns; the stream keeps its own
  // reference to the bytes.
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // The body's full length is announced with the stream.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  // Setting headers drops a content type given on its own, so it goes in the headers too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resp.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

ProtocolRequest read_scheme_request(WebKitURISchemeRequest* request) {
  ProtocolRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Without an HTTP method from WebKit, GET is assumed.
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name;
    // Headers are copied in the order the iterator gives them, repeated names kept.
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  return req;
}

void GtkApp::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  std::string_view scheme = webkit_uri_scheme_request_get_scheme(request);
  ProtocolRequest req = read_scheme_request(request);
  // App-scheme requests are answered synchronously on the main thread; every other registered
  // scheme, here only asset, goes to the task pool.
  if (scheme == kAppSchemeName) {
    finish_scheme(request, self->context_.app_protocol(req, self->media_origin()));
    return;
  }
  // Files are read off the main thread; the request waits meanwhile.
  g_object_ref(request);
  async_runtime().spawn([self, request, req = std::move(req)] {
    auto cache_dir = self->paths_.app_cache_dir();
    // Without a cache directory the answer is 403 with an empty body and an
    // Access-Control-Allow-Origin header naming the app origin.
    auto resp = std::make_shared<ProtocolResponse>(
        cache_dir ? self->context_.asset_protocol(*cache_dir, req)
                  : ProtocolResponse{403, {{"Access-Control-Allow-Origin", std::string(kAppPageOrigin)}}, {}});
    // Finishing and the unref that matches the g_object_ref above are posted back to the main
    // thread, where app-scheme requests are finished too.
    self->run_on_main_thread([request, resp] {
      finish_scheme(request, *resp);
      g_object_unref(request);
    });
  });
}

// --- page calls -----------------------------------------------------------------

gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto* window = static_cast<GtkWindowHandle*>(data);
  // A message that is not a string becomes an empty string and still goes to the router; TRUE
  // marks it handled, the reply being given later through the Responder.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string message = text ? text : "";
  g_free(text);
  window->app.handle_page_call(*window, message, reply, jsc_value_get_context(value));
  return TRUE;
}

void GtkApp::handle_page_call(GtkWindowHandle& window, const std::string& message, WebKitScriptMessageReply* reply,
                              JSCContext* js) {
  // The reply and the script context each get an extra reference here, released in the posted
  // answer, so the answer may come from any thread at any later time.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // Only called when debug logging is on, so the message is parsed just to name the command in the
  // log line.
  auto parsed_cmd = [&] {
    auto v = parse_json(message);
    const Json* c = v ? v->find("cmd") : nullptr;
    return c && c->is_string() ? c->as_string() : std::string();
  };
  // The answer goes back on the main thread, whichever thread gives it.
  Responder responder([this, reply, js, cmd = debug_ipc() ? parsed_cmd() : std::string()](bool ok, std::string json) {
    if (debug_ipc()) std::fprintf(stderr, "[ipc] %s %s\n", cmd.c_str(), ok ? "ok" : "err");
    // The JSON is wrapped as {"ok":<json>} or {"err":<json>}, e.g. success with "42" gives
    // {"ok":42}, and reaches the page as a string, not as a parsed value.
    auto text = std::make_shared<std::string>(std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}");
    run_on_main_thread([reply, js, text] {
      JSCValue* value = jsc_value_new_string(js, text->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    });
  });
  // A view already destroyed gives the router an empty origin.
  const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
  router_.handle(window.label(), page_origin(uri ? uri : ""), message, std::move(responder));
}

void GtkApp::emit(std::string_view event, std::string payload_json) {
  // Event and payload are copied into the posted function so they outlive the caller; delivery
  // runs with an empty target label.
  run_on_main_thread(
      [this, event = std::string(event), payload = std::move(payload_json)] { deliver_event(event, payload, {}); });
}

void GtkApp::post_to_channel(std::uint64_t channel, std::string message_json) {
  // The script is built on the calling thread, then evaluated in each window that still has a
  // view, with no callback, so results and errors are not looked at.
  run_on_main_thread([this, script = PageCallRouter::channel_script(channel, message_json)] {
    for (auto& w : windows_)
      if (w->view)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkApp::deliver_event(std::string_view event, std::string_view payload_json, std::string_view target_label) {
  // The router picks which labels get which script; each script runs in every window whose label
  // matches it and that still has a view.
  for (const auto& [label, script] : router_.event_scripts(event, payload_json, target_label)) {
    for (auto& w : windows_) {
      if (w->label() != label || !w->view) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
}

// --- build and run ------------------------------------------------------------

Result<void> GtkApp::build() {
  // The name desktop services show for the program (the tray's item title among them).
  g_set_application_name(context_.config.product_name.c_str());
  // If either directory is unavailable, the ephemeral manager keeps website data in memory only,
  // nothing on disk.
  auto data_dir = paths_.app_data_dir();
  auto cache_dir = paths_.app_cache_dir();
  WebKitWebsiteDataManager* data_manager =
      data_dir && cache_dir
          ? webkit_website_data_manager_new("base-data-directory", (*data_dir / "webview").c_str(),
                                            "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // One local page: no memory or disk cache of resources, no back-forward cache.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Both schemes are served by serve_scheme with this app as user data and are CORS-enabled; only
  // the app scheme is also marked secure.
  for (std::string_view scheme : {kAppSchemeName, kAssetSchemeName}) {
    std::string s(scheme);
    webkit_web_context_register_uri_scheme(web_context_, s.c_str(), serve_scheme, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppSchemeName).c_str());

  // Started before any window exists, since create_window reads media_server_.
  start_media_server();

  // The tray host is registered before plugin setup, so a plugin's setup can already look it up.
  manage<TrayHost>(std::shared_ptr<TrayHost>(make_system_tray_host(*this)));
  for (auto& p : plugins_) {
    // Setup stops at the first failing plugin, and no window is created then.
    if (auto r = p->setup(*this); !r) return r;
  }
  for (const auto& w : context_.config.windows) {
    if (auto r = create_window(w); !r) return r;
  }
  return {};
}

void GtkApp::start_media_server() {
  // No server is started when the context has no open_asset callback.
  if (!context_.open_asset) return;
  // The cache directory is looked up again for each request; without one the request is refused
  // with 403.
  auto server = AssetHttpServer::start([this](std::string_view encoded_path) -> AssetOpening {
    auto cache_dir = paths_.app_cache_dir();
    if (!cache_dir) return std::unexpected(AssetRefusal{403, {}});
    return context_.open_asset(*cache_dir, encoded_path);
  });
  // Without it the page cannot play cached audio, but everything else works.
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return;
  }
  media_server_ = std::move(*server);
}

void GtkApp::run() {
  // The setup hook runs once the loop is running, before any other event.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApp*>(data);
        if (self->setup_) {
          // A failing setup hook ends the process at once with status 101, skipping destructors
          // and atexit handlers, so stderr is flushed by hand before.
          if (auto r = self->setup_(*self); !r) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         r.error().text().c_str());
            std::fflush(stderr);
            std::_Exit(101);
          }
        }
        // Windows made visible by the configuration appear now, unless the
        // setup hook hid them; one it minimized appears minimized.
        for (auto& w : self->windows_) {
          if (w->config.visible && !w->hidden_by_app) {
            gtk_widget_show(w->window);
            if (w->config.focus && !w->minimized_by_app) gtk_window_present(GTK_WINDOW(w->window));
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // Returns after gtk_main_quit, from exit or from the last window's destroy.
  gtk_main();
  std::fflush(stdout);
  // std::exit does not unwind the stack, so the app object and other locals of the caller are
  // never destroyed.
  std::exit(exit_code_.load());
}

void GtkApp::exit(int code) {
  // The code is stored before the quit is queued, so run reads it once the loop has stopped; a
  // later call overwrites it.
  exit_code_ = code;
  run_on_main_thread([] { gtk_main_quit(); });
}

void GtkApp::hold_instance(std::unique_ptr<InstanceGuard> guard) {
  instance_ = std::move(guard);
  SingleInstancePlugin* plugin = nullptr;
  // If several SingleInstancePlugins are present, the last one in plugins_ is used.
  for (auto& p : plugins_)
    if (auto* s = dynamic_cast<SingleInstancePlugin*>(p.get())) plugin = s;
  // Without a guard or a plugin nothing listens, though a given guard is still kept.
  if (!instance_ || !plugin) return;
  instance_->listen([this, plugin](std::vector<std::string> args, std::string cwd) {
    // The callback is checked on each later launch rather than once, so one set after this still
    // receives the launch's arguments and working directory.
    if (plugin->callback) plugin->callback(*this, args, cwd);
  });
}

}  // namespace

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) && {
  // A later launch hands over to the running instance before it opens anything.
  std::unique_ptr<InstanceGuard> instance;
  // The claim is made only when some plugin is a SingleInstancePlugin.
  const bool single = std::any_of(plugins_.begin(), plugins_.end(),
                                  [](const auto& p) { return dynamic_cast<SingleInstancePlugin*>(p.get()); });
  if (single) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // An unreadable working directory is passed on as an empty string.
    auto claim = claim_instance(context.config.identifier, process_arguments(), ec ? std::string() : cwd.string());
    const LaunchPlan plan = plan_launch(claim);
    // A non-empty line from the plan is printed whether or not this process goes on.
    if (!plan.line.empty()) {
      std::fprintf(stderr, "%s\n", plan.line.c_str());
      std::fflush(stderr);
    }
    // When the plan says not to run, the process exits here with the plan's code, after flushing
    // stdout.
    if (!plan.run) {
      std::fflush(stdout);
      std::exit(plan.exit_code);
    }
    instance = std::move(claim.guard);
  }
  // The only display check made before GtkApp is built.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // The builder is moved from here, so it is spent after this call.
  auto app = std::make_unique<GtkApp>(std::move(*this), std::move(context));
  if (auto r = app->build(); !r) return fail(r.error());
  // The guard is handed over only after build succeeds; on a failed build it is dropped when this
  // function returns.
  app->hold_instance(std::move(instance));
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace kasmo
