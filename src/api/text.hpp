#pragma once
// Text helpers of the service client.

#include <string_view>

#include "core/utf8.hpp"

namespace kasmo {

// `s` without Unicode white space at either end (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `s` is UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kasmo
