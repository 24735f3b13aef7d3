#pragma once
// The reply to the sign-in request.

#include <string>
#include <string_view>

#include "api/user.hpp"
#include "core/error.hpp"

namespace kasmo {

struct SignInReply {
  std::string token;  // the device token
  User user;
};

// Reads the reply as the record "Resp" with its nested "User": from an object
// (other members ignored, a member named twice an error) or from an array of
// the fields in order; nothing but white space may follow.
Result<SignInReply> read_sign_in_reply(std::string_view text);

}  // namespace kasmo
