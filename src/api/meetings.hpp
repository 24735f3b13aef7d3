#pragma once
// Rules shared by the meeting commands and the meeting-audio download.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kasmo {

// "invalid id" unless every character is an ASCII letter, digit, "-" or "_";
// the empty id passes only when `refuse_empty` is false.
Result<void> check_meeting_id(std::string_view id, bool refuse_empty);

// Percent-encodes every byte but ASCII letters, digits and "-._~" (a space is "%20").
std::string encode_search_text(std::string_view text);

}  // namespace kasmo
