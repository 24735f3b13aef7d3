// One instance per user: a lock file and a Unix socket in a private folder
// (mode 0700): "<app id>" under $XDG_RUNTIME_DIR, else "<app id>/instance" in
// the user's cache folder. Both lie in folders only this user can own, so no
// other user can take the claim away or make a launch run beside the instance.
//
// The instance holds an flock on the lock file for its whole life; the kernel
// drops it when the process ends however it ends, so a crashed instance never
// blocks the next start, and a stale socket file is simply replaced. A later
// launch finds the lock taken, connects to the socket and sends
//   u32 length (host order), then the working folder and each argument, each ended by a NUL
// and waits for "ok\n" before it ends. A lock that is taken proves an instance
// runs: a launch that it does not answer ends rather than run beside it.

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "platform/linux/accept_watch.hpp"
#include "platform/linux/xdg_paths.hpp"
#include "platform/single_instance.hpp"

namespace kasmo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::string_view kAck = "ok\n";
// Far above any real command line; a bigger announced length is not a launch.
constexpr std::uint32_t kMaxMessage = 1 << 20;
// A connection that never completes its message is dropped.
constexpr guint kReadTimeoutSeconds = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// Instances that end while a launch talks to them, before it gives up.
constexpr int kMaxLosses = 5;

AppError sys_error(std::string what, int err) { return AppError(std::move(what), {std::strerror(err)}); }

// Where the claim may be made, in order of preference. A later candidate is
// used only when an earlier one cannot hold a private folder at all (say, a
// runtime folder shared with other users where one of them took the name).
std::vector<std::filesystem::path> instance_dirs(const std::string& app_id) {
  std::vector<std::filesystem::path> dirs;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    dirs.push_back(std::filesystem::path(runtime) / app_id);
  if (auto cache = xdg_cache_home()) dirs.push_back(*cache / app_id / "instance");
  return dirs;
}

// Creates the folder 0700, with any missing folders above it (0700 too), or
// opens the existing one, which must be a real folder of ours (not a link); a
// loose mode is tightened.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return fail(sys_error("cannot create " + it->string(), errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(sys_error("cannot open " + dir.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("cannot read " + dir.string(), errno));
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return fail(sys_error("cannot make " + dir.string() + " private", errno));
  return fd;
}

// The socket's address. Through the opened folder where the system allows it:
// the name then cannot be moved to another folder after the checks above, and
// no folder path is too long for an address.
Result<sockaddr_un> socket_address(int dir, const std::filesystem::path& dir_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string through_fd = fmt::format("/proc/self/fd/{}", dir);
  struct stat by_fd {};
  struct stat opened {};
  const bool fd_path_works = ::stat(through_fd.c_str(), &by_fd) == 0 && ::fstat(dir, &opened) == 0 &&
                             by_fd.st_dev == opened.st_dev && by_fd.st_ino == opened.st_ino;
  const std::string path = (fd_path_works ? std::filesystem::path(through_fd) : dir_path) / kSocketName;
  if (path.size() >= sizeof addr.sun_path) return fail("the instance socket's path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Result<std::string> encode_launch(const std::vector<std::string>& args, const std::string& cwd) {
  if (cwd.find('\0') != std::string::npos) return fail("the working folder holds a NUL character");
  std::string payload = cwd;
  payload += '\0';
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return fail("an argument holds a NUL character");
    payload += a;
    payload += '\0';
  }
  if (payload.size() > kMaxMessage) return fail("the arguments are too long to hand over");
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string message(sizeof length, '\0');
  std::memcpy(message.data(), &length, sizeof length);
  return message + payload;
}

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

std::optional<Launch> decode_launch(std::string_view payload) {
  if (payload.empty() || payload.back() != '\0') return std::nullopt;
  Launch launch;
  std::size_t start = 0;
  bool first = true;
  while (start < payload.size()) {
    const std::size_t end = payload.find('\0', start);
    std::string field(payload.substr(start, end - start));
    if (first)
      launch.cwd = std::move(field);
    else
      launch.args.push_back(std::move(field));
    first = false;
    start = end + 1;
  }
  return launch;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

AppError no_answer(std::chrono::milliseconds waited) {
  return AppError(fmt::format("it did not take this launch within {:g} s", waited.count() / 1000.0));
}

// Retry: nobody takes connections yet. Lost: the instance went away (or
// turned the launch down) before it answered.
enum class HandOver { Done, Retry, Lost, Failed };

// Sends the launch to the instance and waits for its acknowledgement.
HandOver hand_over(const sockaddr_un& addr, std::string_view message, std::chrono::milliseconds answer_wait,
                   AppError& error) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) {
    error = sys_error("cannot create a socket", errno);
    return HandOver::Failed;
  }
  // Non-blocking: a full backlog answers EAGAIN instead of waiting without end.
  int r;
  do r = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return HandOver::Retry;
    error = sys_error("cannot reach the running instance", errno);
    return HandOver::Failed;
  }
  const auto deadline = Clock::now() + answer_wait;
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(sock.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(sock.get(), POLLOUT, deadline)) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return HandOver::Lost;
    error = n < 0 && errno != EAGAIN ? sys_error("cannot send to the running instance", errno) : no_answer(answer_wait);
    return HandOver::Failed;
  }
  std::string answer;
  while (answer.size() < kAck.size()) {
    char buf[8];
    ssize_t n = ::read(sock.get(), buf, kAck.size() - answer.size());
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return HandOver::Lost;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && wait_for(sock.get(), POLLIN, deadline)) continue;
    error = errno == EAGAIN ? no_answer(answer_wait) : sys_error("cannot read the running instance's answer", errno);
    return HandOver::Failed;
  }
  if (answer != kAck) {
    error = AppError("the running instance gave an unexpected answer");
    return HandOver::Failed;
  }
  return HandOver::Done;
}

class SocketInstanceGuard final : public InstanceGuard {
 public:
  SocketInstanceGuard(UniqueFd dir, UniqueFd lock, UniqueFd listener)
      : dir_(std::move(dir)), lock_(std::move(lock)), listener_(std::move(listener)) {}

  ~SocketInstanceGuard() override {
    accepting_.reset();
    connections_.clear();
    // Removed while the lock is still held, so it never takes a successor's socket.
    if (listener_) ::unlinkat(dir_.get(), kSocketName, 0);
  }

  void listen(OtherLaunch on_launch) override {
    on_launch_ = std::move(on_launch);
    if (listener_ && !accepting_)
      accepting_.emplace(listener_.get(), nullptr, [this](UniqueFd fd) { take(std::move(fd)); });
  }

 private:
  struct Connection {
    SocketInstanceGuard* guard = nullptr;
    UniqueFd fd;
    std::string buffer;
    guint read_source = 0;
    guint timeout_source = 0;
    ~Connection() {
      if (read_source) g_source_remove(read_source);
      if (timeout_source) g_source_remove(timeout_source);
    }
  };

  void drop(Connection* conn) {
    connections_.remove_if([conn](const auto& c) { return c.get() == conn; });
  }

  void take(UniqueFd fd) {
    // Only this user's launches are taken; the folder's mode already keeps
    // others out, this holds even when it is loosened.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) return;
    auto conn = std::make_unique<Connection>();
    conn->guard = this;
    conn->fd = std::move(fd);
    conn->read_source = g_unix_fd_add(conn->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      on_readable, conn.get());
    conn->timeout_source = g_timeout_add_seconds(kReadTimeoutSeconds, on_timeout, conn.get());
    connections_.push_back(std::move(conn));
  }

  static gboolean on_timeout(gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    conn->timeout_source = 0;
    conn->guard->drop(conn);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    SocketInstanceGuard* self = conn->guard;
    auto give_up = [&] {
      conn->read_source = 0;
      self->drop(conn);
      return G_SOURCE_REMOVE;
    };
    char buf[4096];
    bool closed = false;
    while (true) {
      ssize_t n = ::read(conn->fd.get(), buf, sizeof buf);
      if (n > 0) {
        conn->buffer.append(buf, static_cast<std::size_t>(n));
        if (conn->buffer.size() > sizeof(std::uint32_t) + kMaxMessage) return give_up();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      closed = true;  // the end, or a read error: what came is all there is
      break;
    }
    std::uint32_t length = 0;
    const bool has_length = conn->buffer.size() >= sizeof length;
    if (has_length) std::memcpy(&length, conn->buffer.data(), sizeof length);
    if (length > kMaxMessage) return give_up();
    const bool whole = has_length && conn->buffer.size() >= sizeof length + length;
    if (!whole) return closed ? give_up() : G_SOURCE_CONTINUE;
    auto launch = decode_launch(std::string_view(conn->buffer).substr(sizeof length, length));
    if (!launch) return give_up();
    // The answer is a few bytes on a fresh socket: it fits its buffer at once.
    (void)::send(conn->fd.get(), kAck.data(), kAck.size(), MSG_NOSIGNAL);
    give_up();
    if (self->on_launch_) self->on_launch_(std::move(launch->args), std::move(launch->cwd));
    return G_SOURCE_REMOVE;
  }

  UniqueFd dir_;
  UniqueFd lock_;
  UniqueFd listener_;
  std::optional<AcceptWatch> accepting_;
  OtherLaunch on_launch_;
  std::list<std::unique_ptr<Connection>> connections_;
};

Result<UniqueFd> listen_at(int dir, const sockaddr_un& addr) {
  // A socket file left by an instance that ended without removing it.
  if (::unlinkat(dir, kSocketName, 0) != 0 && errno != ENOENT)
    return fail(sys_error("cannot remove the old instance socket", errno));
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return fail(sys_error("cannot create a socket", errno));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(sys_error("cannot bind the instance socket", errno));
  if (::listen(sock.get(), SOMAXCONN) != 0) return fail(sys_error("cannot listen on the instance socket", errno));
  return sock;
}

InstanceClaim unanswered(AppError reason) {
  InstanceClaim claim;
  claim.outcome = InstanceClaim::Outcome::Unanswered;
  claim.reason = std::move(reason);
  return claim;
}

// The claim in one private folder: the instance, or a hand-over to the one
// that holds the lock.
InstanceClaim claim_in(UniqueFd dir, const std::filesystem::path& dir_path, UniqueFd lock,
                       const std::vector<std::string>& args, const std::string& cwd, const InstanceTimings& timings) {
  auto addr = socket_address(dir.get(), dir_path);
  auto retry_until = Clock::now() + timings.connect_window;
  int losses = 0;
  while (true) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      InstanceClaim claim;
      claim.outcome = InstanceClaim::Outcome::Instance;
      auto listener = addr ? listen_at(dir.get(), *addr) : Result<UniqueFd>(fail(addr.error()));
      // The lock alone keeps every later launch from running beside this one,
      // even when they cannot be taken.
      if (!listener) claim.reason = listener.error();
      claim.guard = std::make_unique<SocketInstanceGuard>(std::move(dir), std::move(lock),
                                                          listener ? std::move(*listener) : UniqueFd());
      return claim;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // Nothing proves an instance runs, and nothing can be claimed here.
      InstanceClaim claim;
      claim.reason = sys_error("cannot take the instance lock", errno);
      return claim;
    }
    if (!addr) return unanswered(addr.error());
    auto message = encode_launch(args, cwd);
    if (!message) return unanswered(message.error());

    AppError error;
    switch (hand_over(*addr, *message, timings.answer_wait, error)) {
      case HandOver::Done: {
        InstanceClaim claim;
        claim.outcome = InstanceClaim::Outcome::HandedOver;
        return claim;
      }
      case HandOver::Failed:
        return unanswered(std::move(error));
      case HandOver::Lost:
        // Most likely the instance ended: its lock is free at the next try.
        if (++losses > kMaxLosses) return unanswered(AppError("it turns this launch down"));
        retry_until = Clock::now() + timings.connect_window;
        break;
      case HandOver::Retry:
        break;
    }
    if (Clock::now() >= retry_until) return unanswered(AppError("it does not take connections"));
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

InstanceClaim claim_instance(const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
                             const InstanceTimings& timings) {
  InstanceClaim unclaimable;
  // The id names a folder: one plain name.
  if (app_id.empty() || app_id.front() == '.' || app_id.find('/') != std::string::npos) {
    unclaimable.reason = AppError("invalid application id: " + app_id);
    return unclaimable;
  }
  std::vector<std::string> reasons;
  for (const auto& dir_path : instance_dirs(app_id)) {
    auto dir = open_private_dir(dir_path);
    if (!dir) {
      reasons.push_back(dir.error().text());
      continue;
    }
    UniqueFd lock(::openat(dir->get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
      reasons.push_back(sys_error("cannot open the instance lock in " + dir_path.string(), errno).text());
      continue;
    }
    return claim_in(std::move(*dir), dir_path, std::move(lock), args, cwd, timings);
  }
  unclaimable.reason = AppError("no private folder for the instance",
                                reasons.empty() ? std::vector<std::string>{"no runtime or cache folder"} : reasons);
  return unclaimable;
}

}  // namespace kasmo
