#pragma once

#include <string_view>

namespace kasmo {

// Whether `url` is an absolute http or https address with a host and no
// white space or control characters: the only kind of link from the service
// that is handed to the desktop's opener.
bool is_web_url(std::string_view url);

}  // namespace kasmo
