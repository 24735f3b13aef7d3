#include "api/commands.hpp"

#include <fmt/format.h>

namespace kasmo {

// The service client is not part of this build yet: its commands answer an error.
namespace {
AppError unavailable(std::string_view what) { return AppError(fmt::format("{}: not available in this build", what)); }
}  // namespace

Result<Json> me(AppHandle&, const std::string&) { return fail(unavailable("me")); }
Result<Json> list_meetings(AppHandle&, const std::string&) { return fail(unavailable("list_meetings")); }
Result<Json> search_meetings(AppHandle&, const std::string&, const std::string&) {
  return fail(unavailable("search_meetings"));
}
Result<Json> get_meeting(AppHandle&, const std::string&, const std::string&) { return fail(unavailable("get_meeting")); }
Result<Json> update_meeting(AppHandle&, const std::string&, const Json&, const std::string&) {
  return fail(unavailable("update_meeting"));
}
Result<Json> set_action(AppHandle&, const std::string&, std::uint32_t, bool, const std::string&) {
  return fail(unavailable("set_action"));
}
Result<Json> ask(AppHandle&, const std::string&, const std::string&) { return fail(unavailable("ask")); }
Result<Json> reprocess(AppHandle&, const std::string&, const std::string&) { return fail(unavailable("reprocess")); }
Result<Json> members(AppHandle&, const std::string&) { return fail(unavailable("members")); }
Result<User> login(AppHandle&, const std::string&, const std::string&, const std::string&) {
  return fail(unavailable("login"));
}
Result<void> logout(AppHandle&) { return fail(unavailable("logout")); }
Result<Json> set_server_locale(AppHandle&, const std::string&, const std::string&) {
  return fail(unavailable("set_server_locale"));
}
Result<void> delete_account(AppHandle&, const std::string&, const std::string&) {
  return fail(unavailable("delete_account"));
}
Result<void> open_web(AppHandle&, const std::string&, const std::string&) { return fail(unavailable("open_web")); }
Result<std::string> audio_file(AppHandle&, const std::string&, const std::string&) {
  return fail(unavailable("audio_file"));
}
Result<Json> upload_recording(AppHandle&, const std::string&, const std::string&, const std::string&, double,
                              const std::vector<std::string>&, const std::string&) {
  return fail(unavailable("upload_recording"));
}
bool has_session(AppHandle&) { return false; }
std::string api_base() { return {}; }

}  // namespace kasmo
