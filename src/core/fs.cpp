#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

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

namespace {

// Locks a file that nobody else has found yet. Where the file system has no
// such locks the file goes on without one: nobody can take a lock there either.
bool lock_new(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

}  // namespace

std::expected<UnnamedLockedFile, int> UnnamedLockedFile::create(const std::filesystem::path& dir, mode_t mode) {
  UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  // Nobody else can see a file without a name, so its lock is free to take.
  UniqueFd fd(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd) {
    if (!lock_new(fd.get())) return std::unexpected(errno);
    return UnnamedLockedFile(std::move(folder), std::move(fd), {});
  }
  // Older kernels read O_TMPFILE as O_DIRECTORY (EISDIR); some file systems
  // refuse it (EOPNOTSUPP).
  if (errno != EOPNOTSUPP && errno != EISDIR) return std::unexpected(errno);
  return create_hidden(std::move(folder), mode);
}

std::expected<UnnamedLockedFile, int> UnnamedLockedFile::create_hidden(const std::filesystem::path& dir, mode_t mode) {
  UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  return create_hidden(std::move(folder), mode);
}

std::expected<UnnamedLockedFile, int> UnnamedLockedFile::create_hidden(UniqueFd folder, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  while (true) {
    std::string hidden = fmt::format(".{}.{}.new", ::getpid(), counter++);
    UniqueFd fd(::openat(folder.get(), hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST || errno == EINTR) continue;
      return std::unexpected(errno);
    }
    UnnamedLockedFile file(std::move(folder), std::move(fd), std::move(hidden));
    if (!lock_new(file.fd_.get())) return std::unexpected(errno);
    return file;
  }
}

UnnamedLockedFile::~UnnamedLockedFile() {
  if (!hidden_name_.empty() && dir_) ::unlinkat(dir_.get(), hidden_name_.c_str(), 0);
}

std::expected<void, int> UnnamedLockedFile::take_name(const std::string& name) {
  if (hidden_name_.empty()) {
    // The way to name a file made without one (open(2)); link never replaces.
    const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return std::unexpected(errno);
    return {};
  }
  if (::linkat(dir_.get(), hidden_name_.c_str(), dir_.get(), name.c_str(), 0) != 0) return std::unexpected(errno);
  ::unlinkat(dir_.get(), std::exchange(hidden_name_, {}).c_str(), 0);
  return {};
}

FileLockTry try_lock_file(int dir, const std::string& name, int how) {
  FileLockTry out;
  // Not even opened unless it is a regular file: no device, pipe or link.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return out;
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return out;
  if (::flock(fd.get(), how | LOCK_NB) != 0) {
    out.held = errno == EWOULDBLOCK;
    return out;
  }
  if (::fstat(fd.get(), &out.status) != 0 || !S_ISREG(out.status.st_mode)) return out;
  out.fd = std::move(fd);
  return out;
}

bool still_names(int dir, const std::string& name, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && still_names(dir, name, opened);
}

bool still_names(int dir, const std::string& name, const struct stat& opened) {
  struct stat named {};
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace kasmo
