#pragma once
// The recording upload's values: the length in whole seconds, the date, and
// the query it is sent with.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kasmo {

// The bytes of one read of the recording, and of one "upload-progress" step.
inline constexpr std::size_t kUploadChunkBytes = 262144;

// `seconds` rounded half away from zero into 0..UINT64_MAX; NaN gives 0.
std::uint64_t duration_seconds(double seconds);

// RFC 3339 local date and time with the local offset (never "Z"); a fraction
// of the second only when it is not zero, in 3, 6 or 9 digits.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// The application/x-www-form-urlencoded form of the bytes of `s`.
std::string form_urlencode(std::string_view s);

// "title=..&ext=wav&kind=..&date=..&durationSec=..&participants=.." with the
// title trimmed of white space and the participants joined with ",".
std::string upload_query(std::string_view title, std::string_view kind, std::string_view date,
                         std::uint64_t duration_sec, const std::vector<std::string>& participants);

}  // namespace kasmo
