// Linux paths: "/" is the only separator and a leading one is the root; every
// other byte, "\" included, belongs to a name.

#include "platform/path_rules.hpp"

namespace kasmo {

PathComponents split_path(std::string_view path) {
  PathComponents out;
  if (path.starts_with('/')) {
    out.root.push_back('/');  // not = "/": g++ 12 gives a false -Wrestrict there
    out.absolute = true;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") out.names.emplace_back(name);
    start = end + 1;
  }
  return out;
}

}  // namespace kasmo
