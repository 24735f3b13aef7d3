#pragma once
// How the system writes a path: its root and its names. Shared code splits
// paths only through this, so that the separators and the forms of a root are
// known to the backend alone (platform/linux/path_rules.cpp; a Windows backend
// would take drive letters, shares and both "\" and "/").

#include <string>
#include <string_view>
#include <vector>

namespace kasmo {

struct PathComponents {
  // The root as the system reads it ("/" on Linux, however many slashes were
  // written); empty when the path has none.
  std::string root;
  // Whether the path names a place without the working directory's help.
  bool absolute = false;
  // Each name in order, empty and "." names left out, ".." kept. A name never
  // holds a separator.
  std::vector<std::string> names;
};

// Splits `path` as written: nothing is resolved and no link is followed.
PathComponents split_path(std::string_view path);

}  // namespace kasmo
