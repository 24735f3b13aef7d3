#pragma once
// The meeting-service client's commands. Each runs as an async task; `lang` is
// the interface language, sent as the request language.

#include <cstdint>
#include <string>
#include <vector>

#include "api/user.hpp"
#include "core/json.hpp"
#include "platform/app_handle.hpp"

namespace kasmo {

Result<Json> me(AppHandle& app, const std::string& lang);
Result<Json> list_meetings(AppHandle& app, const std::string& lang);
Result<Json> search_meetings(AppHandle& app, const std::string& q, const std::string& lang);
Result<Json> get_meeting(AppHandle& app, const std::string& id, const std::string& lang);
Result<Json> update_meeting(AppHandle& app, const std::string& id, const Json& body, const std::string& lang);
Result<Json> set_action(AppHandle& app, const std::string& id, std::uint32_t index, bool done, const std::string& lang);
Result<Json> ask(AppHandle& app, const std::string& question, const std::string& lang);
Result<Json> reprocess(AppHandle& app, const std::string& id, const std::string& lang);
Result<Json> members(AppHandle& app, const std::string& lang);
Result<User> login(AppHandle& app, const std::string& email, const std::string& password, const std::string& lang);
Result<void> logout(AppHandle& app);
Result<Json> set_server_locale(AppHandle& app, const std::string& locale, const std::string& lang);
Result<void> delete_account(AppHandle& app, const std::string& password, const std::string& lang);
Result<void> open_web(AppHandle& app, const std::string& path, const std::string& lang);
Result<std::string> audio_file(AppHandle& app, const std::string& id, const std::string& lang);
Result<Json> upload_recording(AppHandle& app, const std::string& path, const std::string& title,
                              const std::string& kind, double seconds, const std::vector<std::string>& participants,
                              const std::string& lang);
// Sync.
bool has_session(AppHandle& app);
std::string api_base();

}  // namespace kasmo
