#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAppId = "io.kasmo.test";

// Runs the default GLib context, where the instance takes launches, on this
// thread until `done` holds; false after ten seconds.
template <class F>
bool pump_until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  ~SingleInstance() override {
    if (old_runtime_)
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

  fs::path folder() const { return runtime_.path() / kAppId; }
  OtherLaunch record() {
    return [this](std::vector<std::string> args, std::string cwd) { launches_.push_back({std::move(args), cwd}); };
  }
  // A later launch on another thread, while this one runs the loop.
  Result<InstanceClaim> launch(std::vector<std::string> args, std::string cwd) {
    auto later = std::async(std::launch::async, [&] { return claim_instance(kAppId, args, cwd); });
    EXPECT_TRUE(pump_until([&] { return ready(later); }));
    return later.get();
  }

  testing::TempDir runtime_;
  std::optional<std::string> old_runtime_;
  std::vector<Launch> launches_;
};

TEST_F(SingleInstance, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst) {
  auto first = claim_instance(kAppId, {"kasmo"}, "/home/u");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->handed_over);
  first->guard->listen(record());

  const Launch sent{{"kasmo", "--minimized", "two words", "", "\xff\xfe not UTF-8"}, "/home/u/a b"};
  auto second = launch(sent.args, sent.cwd);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->guard);
  EXPECT_EQ(launches_, std::vector{sent});

  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // When the instance ends, the next launch is the instance.
  first->guard.reset();
  auto next = claim_instance(kAppId, {"kasmo"}, "/");
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_TRUE(next->guard);
}

TEST_F(SingleInstance, AKilledInstanceDoesNotBlockTheNextStart) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = claim_instance(kAppId, {"kasmo"}, "/");
    const char c = claim && claim->guard ? 'y' : 'n';
    (void)!::write(pipe_fds[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char claimed = 0;
  ASSERT_EQ(::read(pipe_fds[0], &claimed, 1), 1);
  ::close(pipe_fds[0]);
  EXPECT_EQ(claimed, 'y');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(fs::symlink_status(folder() / "instance.sock")));  // what the killed one left

  auto next = claim_instance(kAppId, {"kasmo"}, "/");
  ASSERT_TRUE(next.has_value()) << next.error().text();
  ASSERT_TRUE(next->guard);
  next->guard->listen(record());
  auto later = launch({"kasmo", "again"}, "/");
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_TRUE(later->handed_over);
  EXPECT_EQ(launches_, (std::vector<Launch>{{{"kasmo", "again"}, "/"}}));
}

TEST_F(SingleInstance, TenLaunchesAtOnceLeaveOneInstance) {
  constexpr int kLaunches = 10;
  std::latch start(kLaunches);
  std::mutex mutex;
  std::unique_ptr<InstanceGuard> guard;
  int instances = 0, handed_over = 0, finished = 0;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto claim = claim_instance(kAppId, {"kasmo", std::to_string(i)}, "/");
      std::lock_guard lock(mutex);
      ++finished;
      if (!claim)
        errors.push_back(claim.error().text());
      else if (claim->handed_over)
        ++handed_over;
      else if (claim->guard && ++instances == 1)
        guard = std::move(claim->guard);
    });
  }
  // The instance takes launches once its claim is through, as the program
  // does once its window is built; the others wait for it meanwhile.
  bool listening = false;
  const bool all_done = pump_until([&] {
    std::lock_guard lock(mutex);
    if (guard && !listening) {
      guard->listen(record());
      listening = true;
    }
    return finished == kLaunches;
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_done);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(instances, 1);
  EXPECT_EQ(handed_over, kLaunches - 1);
  EXPECT_EQ(launches_.size(), static_cast<std::size_t>(kLaunches - 1));
}

TEST_F(SingleInstance, ALaunchWaitsWhileTheLockHolderIsNotListeningYet) {
  // The lock taken as an instance takes it, then let go before it ever
  // listens (it failed to start): the waiting launch becomes the instance.
  fs::create_directory(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  const int lock = ::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto later = std::async(std::launch::async, [] { return claim_instance(kAppId, {"kasmo"}, "/"); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::close(lock);
  auto claim = later.get();
  ASSERT_TRUE(claim.has_value()) << claim.error().text();
  EXPECT_TRUE(claim->guard);
}

TEST_F(SingleInstance, OnlyLaunchesOfTheSameUserAreTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto first = claim_instance(kAppId, {"kasmo"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  first->guard->listen(record());
  // Opened up on purpose, so that another user can reach the socket at all.
  const fs::path socket_path = folder() / "instance.sock";
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0777), 0);

  struct Case {
    uid_t uid;
    bool taken;
  };
  for (const Case c : {Case{0, true}, Case{65534, false}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.uid != 0 && ::setuid(c.uid) != 0) ::_exit(3);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socket_path.c_str());
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      // A launch as the program sends it: the length, then the folder and each argument, each NUL-ended.
      const std::string payload("/\0kasmo\0", 8);
      const auto length = static_cast<std::uint32_t>(payload.size());
      std::string message(reinterpret_cast<const char*>(&length), sizeof length);
      message += payload;
      // A refused peer may find the connection closed before it writes: no SIGPIPE, just not taken.
      if (::send(s, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) ::_exit(1);
      char answer[3];
      ::_exit(::read(s, answer, sizeof answer) > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(pump_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.taken ? 0 : 1) << "uid " << c.uid;
  }
  EXPECT_EQ(launches_, (std::vector<Launch>{{{"kasmo"}, "/"}}));
}

TEST_F(SingleInstance, ThePrivateFolderMustBeARealFolderOfTheUser) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
    bool claimed;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"a link to a folder", [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }, false},
      {"a folder open to all",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all);
       },
       true},
      {"a folder of another user",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         if (::chown(f.c_str(), 65534, 65534) != 0) FAIL() << "chown";
       },
       false, true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TempDir elsewhere;
    fs::remove_all(folder());
    c.prepare(folder(), elsewhere.path());
    auto claim = claim_instance(kAppId, {"kasmo"}, "/");
    EXPECT_EQ(claim.has_value(), c.claimed) << c.name;
    if (!claim) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
  fs::remove_all(folder());

  // Without a runtime folder: one of the user's own in /tmp.
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string app_id = "io.kasmo.test-" + std::to_string(::getpid());
  const fs::path fallback = "/tmp/" + app_id + "-" + std::to_string(::geteuid());
  {
    auto claim = claim_instance(app_id, {"kasmo"}, "/");
    ASSERT_TRUE(claim.has_value()) << claim.error().text();
    EXPECT_TRUE(claim->guard);
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(fallback);
}

}  // namespace
}  // namespace kasmo
