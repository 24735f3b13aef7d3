/*
 * Declares the client's service commands as tasks that yield a Result: most pass the service's
 * JSON reply through, login yields the signed-in user, and logout and delete_account yield
 * nothing. get_meeting, update_meeting, set_action and reprocess check the meeting id's characters
 * before anything is sent, and search text is percent-encoded into the query. Only has_session and
 * api_base run synchronously.
 */
#pragma once
// The meeting-service client's commands. Each runs as a task of the async
// runtime; `lang` is the interface language, sent as the request language.

#include <cstdint>
#include <string>
#include <vector>

#include "api/user.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/app_handle.hpp"

namespace kasmo {

Task<Result<Json>> me(AppHandle& app, std::string lang);
Task<Result<Json>> list_meetings(AppHandle& app, std::string lang);
Task<Result<Json>> search_meetings(AppHandle& app, std::string q, std::string lang);
Task<Result<Json>> get_meeting(AppHandle& app, std::string id, std::string lang);
Task<Result<Json>> update_meeting(AppHandle& app, std::string id, Json body, std::string lang);
Task<Result<Json>> set_action(AppHandle& app, std::string id, std::uint32_t index, bool done, std::string lang);
Task<Result<Json>> ask(AppHandle& app, std::string question, std::string lang);
Task<Result<Json>> reprocess(AppHandle& app, std::string id, std::string lang);
Task<Result<Json>> members(AppHandle& app, std::string lang);
// Stores the device token it receives before it yields the user.
Task<Result<User>> login(AppHandle& app, std::string email, std::string password, std::string lang);
Task<Result<void>> logout(AppHandle& app);
Task<Result<Json>> set_server_locale(AppHandle& app, std::string locale, std::string lang);
Task<Result<void>> delete_account(AppHandle& app, std::string password, std::string lang);
Task<Result<void>> open_web(AppHandle& app, std::string path, std::string lang);
Task<Result<std::string>> audio_file(AppHandle& app, std::string id, std::string lang);
Task<Result<Json>> upload_recording(AppHandle& app, std::string path, std::string title, std::string kind,
                                    double seconds, std::vector<std::string> participants, std::string lang);
// Sync.
bool has_session(AppHandle& app);
// The prefix that login and logout put before their request paths, such as "/api/v1/auth/token".
std::string api_base();

}  // namespace kasmo
