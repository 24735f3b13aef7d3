#pragma once
// The process's limit of open descriptors, lowered for a scope, to run a
// server out of them.

#include <dirent.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdlib>
#include <set>

namespace kasmo::testing {

class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = limit;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// The descriptor limit that leaves exactly `free` numbers open to new
// descriptors: a new one takes the lowest free number, and numbers from the
// limit up are refused.
inline rlim_t limit_leaving_free(int free) {
  std::set<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) open.insert(std::atoi(entry->d_name));
    open.erase(::dirfd(dir));
    ::closedir(dir);
  }
  int fd = 0;
  for (int left = free; left > 0 || open.contains(fd); ++fd)
    if (!open.contains(fd)) --left;
  return static_cast<rlim_t>(fd);
}

}  // namespace kasmo::testing
