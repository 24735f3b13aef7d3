#pragma once
// The command handler: maps the page's 28 command names to their bodies.

#include <span>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/ipc.hpp"

namespace kasmo {

// Takes the call. For one of the 28 names it answers the call (sync commands,
// on the calling thread) or hands it to the async runtime (async commands) and
// returns true. For any other name it drops the call unanswered and returns
// false; the framework then refuses it with `command_not_found_text`.
bool dispatch_command(AppHandle& app, Invocation call);

enum class CommandMode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// The command table, in its documented order.
std::span<const CommandInfo> command_table();

}  // namespace kasmo
