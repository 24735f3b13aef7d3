// Start at login through an XDG autostart entry: a desktop entry in
// $XDG_CONFIG_HOME/autostart/ that session managers start at login.

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "core/fs.hpp"
#include "platform/autostart.hpp"

namespace kasmo {

namespace {

// The user's configuration folder by the XDG rules: $XDG_CONFIG_HOME when it
// is an absolute path, else ~/.config.
Result<std::filesystem::path> config_home() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return fail("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

// One argument of an Exec line: quoted when it holds a character that the
// desktop-entry rules reserve, with `"`, `` ` ``, `$` and `\` escaped inside
// the quotes; `%` doubled, as a literal percent sign is written there.
std::string exec_argument(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// A value of the entry file: the string escapes of the format, so that the
// backslashes of the quoting survive reading and a line break cannot end it.
std::string entry_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string app_id, std::string name, std::filesystem::path exe, std::vector<std::string> args)
      : app_id_(std::move(app_id)), name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)) {}

  Result<bool> is_enabled() override {
    auto path = entry_path();
    if (!path) return fail(path.error());
    auto text = read_file(*path);
    if (!text) {
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return false;
      return fail(text.error());
    }
    // A registration the user switched off (Hidden=true) is not in force.
    std::istringstream lines(*text);
    std::string line;
    bool in_entry = false;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with('[')) {
        in_entry = line == "[Desktop Entry]";
      } else if (in_entry && line.starts_with("Hidden")) {
        auto eq = line.find('=');
        if (eq == std::string::npos || line.find_first_not_of(' ', 6) != eq) continue;
        auto value = line.substr(eq + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (value == "true") return false;
      }
    }
    return true;
  }

  Result<void> enable() override {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return fail(system_error(ec));
    std::string exec = exec_argument(exe_.string());
    for (const auto& arg : args_) exec += " " + exec_argument(arg);
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + entry_value(name_) +
                              "\nExec=" + entry_value(exec) + "\nTerminal=false\n";
    return write_file_replace(*path, entry);
  }

  Result<void> disable() override {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!std::filesystem::remove(*path, ec) && ec) return fail(system_error(ec));
    return {};
  }

 private:
  Result<std::filesystem::path> entry_path() const {
    auto home = config_home();
    if (!home) return fail(home.error());
    return *home / "autostart" / (app_id_ + ".desktop");
  }

  std::string app_id_;
  std::string name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Autostart> make_system_autostart(std::string app_id, std::string display_name,
                                                 std::filesystem::path executable, std::vector<std::string> args) {
  return std::make_unique<XdgAutostart>(std::move(app_id), std::move(display_name), std::move(executable),
                                        std::move(args));
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error(ec));
  return path;
}

}  // namespace kasmo
