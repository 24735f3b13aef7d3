/*
 * Opens a nonblocking loopback listener on a port the kernel picks and a stop pipe, then starts a
 * thread whose run() polls both and accepts each pending connection into a mutex-guarded list,
 * never reading from or writing to it. close() writes one byte to the pipe to wake the thread,
 * joins it, and only then closes the held connections. The destructor calls close() before closing
 * the listener and pipe, so the thread is gone before the descriptors it polls are closed.
 */
#include "support/silent_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kasmo::testing {

SilentServer::SilentServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4096) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    throw std::runtime_error("silent server: cannot listen");
  // sin_port was zero at bind, so the kernel chose a free port, which getsockname read back into
  // addr.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  close();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string SilentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool SilentServer::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (accepted() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void SilentServer::close() {
  if (thread_.joinable()) {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  for (int fd : connections_) ::close(fd);
  connections_.clear();
}

void SilentServer::run() {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    while (true) {
      // Drains the backlog in one wake-up; any failure, including the nonblocking listener's
      // EAGAIN once the queue is empty, ends the drain.
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      ++accepted_;
    }
  }
}

}  // namespace kasmo::testing
