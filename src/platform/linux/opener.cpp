// Opens addresses with xdg-open, which hands them to the desktop's default
// handler. The address is passed as one argument and no shell is involved.

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "platform/opener.hpp"

extern char** environ;

namespace kasmo {

namespace {

class XdgOpener final : public Opener {
 public:
  Result<void> reveal(const std::filesystem::path& item) override {
    if (!item.is_absolute()) return fail(AppError("reveal", {"not an absolute path: " + item.string()}));
    // The file manager interface of the desktop, when one answers on the session bus.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
      GError* error = nullptr;
      GVariant* reply = nullptr;
      if (uri) {
        const gchar* uris[] = {uri, nullptr};
        reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      }
      g_free(uri);
      if (error) g_error_free(error);
      g_object_unref(bus);
      if (reply) {
        g_variant_unref(reply);
        return {};
      }
    }
    // Else the folder, as a file address: a folder's name is never read as an option of xdg-open.
    gchar* folder = g_filename_to_uri(item.parent_path().c_str(), nullptr, nullptr);
    if (!folder) return fail(AppError("reveal", {"not a file name: " + item.string()}));
    std::string folder_uri = folder;
    g_free(folder);
    return open_url(folder_uri);
  }

  Result<void> open_url(const std::string& url) override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A terminal browser chosen by xdg-open must not read our standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nor keep the connections and files that other threads have open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(AppError("xdg-open", {errno_error(rc).message()}));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(AppError("xdg-open", {errno_error(errno).message()}));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return fail(fmt::format("xdg-open exited with status {}", WEXITSTATUS(status)));
    return fail(fmt::format("xdg-open ended by signal {}", WTERMSIG(status)));
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace kasmo
