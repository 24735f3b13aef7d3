#pragma once
// UTF-8 checks.

#include <cstddef>
#include <string>
#include <string_view>

namespace kasmo {

// Length of the well-formed UTF-8 sequence that starts `s`, or 0 when it is
// not one (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t utf8_sequence_length(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed stretch replaced by one U+FFFD (the lead byte with
// the continuation bytes that could still have belonged to it).
std::string utf8_lossy(std::string_view s);

}  // namespace kasmo
