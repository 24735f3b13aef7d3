#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/framework.hpp"

namespace kasmo {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

Result<void> restart_process(const std::filesystem::path& program, const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  if (args.empty()) return fail("restart: the program's arguments are unknown");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // By its path, not /proc/self/exe: after an update that names the old,
  // replaced file. Every descriptor of ours is close-on-exec, so the new start
  // claims the instance afresh.
  ::execv(program.c_str(), argv.data());
  return fail(AppError("restart", {std::strerror(errno)}));
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kasmo
