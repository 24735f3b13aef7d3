#pragma once
// The signed-in user as the service describes it.

#include <string>

#include "core/json.hpp"

namespace kasmo {

struct User {
  std::string id;
  std::string name;
  std::string email;
  bool operator==(const User&) const = default;
};

inline void write_json(JsonWriter& w, const User& u) {
  w.begin_object().field("id", u.id).field("name", u.name).field("email", u.email).end_object();
}

}  // namespace kasmo
