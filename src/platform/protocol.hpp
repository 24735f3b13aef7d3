#pragma once
// One request of the webview to one of the program's URI schemes, and its answer.

#include <string>
#include <utility>
#include <vector>

namespace kasmo {

struct ProtocolRequest {
  std::string method;                                        // "GET", ...
  std::string uri;                                           // the full address
  std::vector<std::pair<std::string, std::string>> headers;  // names in any case
};

struct ProtocolResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them when there is one
  std::string body;
};

}  // namespace kasmo
