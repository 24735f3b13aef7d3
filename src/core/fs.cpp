#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/unique_fd.hpp"

namespace kasmo {

AppError system_error(const std::error_code& ec) { return AppError(ec.message()); }

AppError errno_error(int err) { return AppError(std::strerror(err)); }

Result<std::string> read_file(const std::filesystem::path& path) {
  // Opening a FIFO for reading would wait for a writer: open without waiting,
  // then refuse anything that is not a regular file. O_NONBLOCK has no effect
  // on reading a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errno_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) return fail("write zero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The file that `path` finally names, through any chain of symbolic links (a
// relative link is taken from its own folder), and that file's status; no
// status when it does not exist, as for a dangling link.
struct LinkEnd {
  std::filesystem::path path;
  std::optional<struct stat> status;
};

Result<LinkEnd> follow_links(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;  // the kernel's own bound on a path's links
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return LinkEnd{std::move(path), std::nullopt};
      return fail(errno_error(errno));
    }
    if (!S_ISLNK(st.st_mode)) return LinkEnd{std::move(path), st};
    if (links == kMaxLinks) return fail(errno_error(ELOOP));
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(system_error(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

}  // namespace

Result<void> write_file_replace(const std::filesystem::path& path, std::string_view bytes) {
  // A rename over a link would replace the link itself: write where it points.
  auto end = follow_links(path);
  if (!end) return fail(end.error());
  const auto& target = end->path;

  static std::atomic<unsigned> counter{0};
  auto tmp = target;
  tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter++);
  // A file that exists keeps its permission bits; the new file is private to
  // its owner until it has them, so that it never shows the bytes more widely.
  const bool existed = end->status.has_value();
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666));
  if (!fd) return fail(errno_error(errno));
  Result<void> written;
  if (existed && ::fchmod(fd.get(), end->status->st_mode & 0777) != 0) written = fail(errno_error(errno));
  if (written) written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = fail(errno_error(errno));
  if (::close(fd.release()) != 0 && written) written = fail(errno_error(errno));
  if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = fail(errno_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Make the rename itself durable.
  UniqueFd dir(
      ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace kasmo
