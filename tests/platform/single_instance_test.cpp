/*
 * Tests claim_instance, which lets the first launch of the app become the instance and hands each
 * later launch's arguments and working folder to it over a Unix socket in a private per-user
 * folder guarded by a lock file. Later claims run on other threads or in forked children while the
 * test thread pumps the default GLib context, where the guard's listen callback is driven. The
 * fixture points XDG_RUNTIME_DIR at one temporary folder and XDG_CACHE_HOME at another, the latter
 * being where claims fall back when the runtime folder cannot be used. The cases cover a leftover
 * socket, a race of ten launches, a lock holder that never listens, descriptor exhaustion and
 * another user. They also cover every outcome that plan_launch turns into an exit code and a
 * message.
 */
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
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "support/descriptor_limit.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

namespace fs = std::filesystem;

// Names the folder under the runtime folder, and under the cache folder it is followed by
// "instance".
constexpr const char* kAppId = "io.kasmo.test";

// Runs the default GLib context, where the instance takes launches, on this
// thread until `done` holds; false after ten seconds.
template <class F>
bool pump_until(F done) {
  // The context is iterated without blocking, and the 1 ms sleep keeps the loop from spinning; the
  // deadline turns a hang into a false result.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The text of the claim's reason, or empty when it has none; used only in assertion messages.
std::string text(const InstanceClaim& claim) { return claim.reason ? claim.reason->text() : std::string(); }

template <class T>
bool ready(const std::future<T>& f) {
  // A zero wait polls the future without blocking.
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

class SingleInstance : public ::testing::Test {
 public:
  // Where the instance lives when the runtime folder is usable; cache_folder() is the fallback
  // location.
  fs::path folder() const { return runtime_.path() / kAppId; }
  fs::path cache_folder() const { return cache_.path() / kAppId / "instance"; }
  // Each handed-over launch is appended here, from the thread that pumps the context, which is the
  // test thread.
  OtherLaunch record() {
    return [this](std::vector<std::string> args, std::string cwd) { launches_.push_back({std::move(args), cwd}); };
  }
  // A later launch on another thread, while this one runs the loop.
  InstanceClaim launch(std::vector<std::string> args, std::string cwd, InstanceTimings timings = {}) {
    // The claim must run on another thread because the instance answers only while this thread
    // iterates the loop. Capturing by reference is valid because the future is waited on before
    // returning.
    auto later = std::async(std::launch::async, [&] { return claim_instance(kAppId, args, cwd, timings); });
    EXPECT_TRUE(pump_until([&] { return ready(later); }));
    return later.get();
  }

  testing::TempDir runtime_;
  testing::TempDir cache_;
  testing::TempDir elsewhere_;
  // A lock descriptor taken by a case's preparation, closed at the end of that case; -1 when none
  // is held.
  int held_lock_ = -1;
  // Declared after the temporary folders, whose paths it reads.
  testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.path().string()};
  std::vector<Launch> launches_;
};

TEST_F(SingleInstance, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst) {
  auto first = claim_instance(kAppId, {"kasmo"}, "/home/u");
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::Instance) << text(first);
  ASSERT_TRUE(first.guard);
  EXPECT_FALSE(first.reason);
  first.guard->listen(record());

  // The arguments include spaces, an empty string and bytes that are not UTF-8, and the comparison
  // below shows they arrive unchanged.
  const Launch sent{{"kasmo", "--minimized", "two words", "", "\xff\xfe not UTF-8"}, "/home/u/a b"};
  auto second = launch(sent.args, sent.cwd);
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::HandedOver) << text(second);
  EXPECT_FALSE(second.guard);
  EXPECT_EQ(launches_, std::vector{sent});

  // lstat shows the folder is a real directory, not a link, and that it was made with mode 0700.
  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // When the instance ends, the next launch is the instance.
  first.guard.reset();
  // Dropping the guard on the line above released the lock, so this claim becomes the instance.
  auto next = claim_instance(kAppId, {"kasmo"}, "/");
  EXPECT_EQ(next.outcome, InstanceClaim::Outcome::Instance) << text(next);
  EXPECT_TRUE(next.guard);
}

TEST_F(SingleInstance, AKilledInstanceDoesNotBlockTheNextStart) {
  // The child claims, reports the result over the pipe, then pauses until SIGKILL, so it never
  // cleans up after itself.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = claim_instance(kAppId, {"kasmo"}, "/");
    const char c = claim.guard ? 'y' : 'n';
    (void)!::write(pipe_fds[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char claimed = 0;
  // The blocking read returns only once the child has finished its claim.
  ASSERT_EQ(::read(pipe_fds[0], &claimed, 1), 1);
  ::close(pipe_fds[0]);
  EXPECT_EQ(claimed, 'y');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The socket file survives the kill; the next claim must get past it, since the lock ended with
  // the process.
  ASSERT_TRUE(fs::exists(fs::symlink_status(folder() / "instance.sock")));  // what the killed one left

  auto next = claim_instance(kAppId, {"kasmo"}, "/");
  ASSERT_TRUE(next.guard) << text(next);
  next.guard->listen(record());
  auto later = launch({"kasmo", "again"}, "/");
  EXPECT_EQ(later.outcome, InstanceClaim::Outcome::HandedOver) << text(later);
  EXPECT_EQ(launches_, (std::vector<Launch>{{{"kasmo", "again"}, "/"}}));
}

TEST_F(SingleInstance, TenLaunchesAtOnceLeaveOneInstance) {
  constexpr int kLaunches = 10;
  // The latch releases all ten threads together so that their claims race.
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
      // Only the first instance's guard is kept; a second instance would only raise the count
      // checked below, and any other outcome is an error.
      if (claim.outcome == InstanceClaim::Outcome::HandedOver)
        ++handed_over;
      else if (claim.outcome == InstanceClaim::Outcome::Instance && ++instances == 1)
        guard = std::move(claim.guard);
      else if (claim.outcome != InstanceClaim::Outcome::Instance)
        errors.push_back(text(claim));
    });
  }
  // The instance takes launches once its claim is through, as the program
  // does once its window is built; the others wait for it meanwhile.
  bool listening = false;
  // The guard listens only once a thread has claimed; until then the other launches must keep
  // waiting rather than fail.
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
  // Each of the nine handed-over launches is recorded exactly once.
  EXPECT_EQ(launches_.size(), static_cast<std::size_t>(kLaunches - 1));
}

TEST_F(SingleInstance, ALaunchWaitsWhileTheLockHolderIsNotListeningYet) {
  // The lock taken as an instance takes it, then let go before it ever
  // listens (it failed to start): the waiting launch becomes the instance.
  fs::create_directory(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  // Stands in for an instance that holds the lock but never reaches listen.
  const int lock = ::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto later = std::async(std::launch::async, [] { return claim_instance(kAppId, {"kasmo"}, "/"); });
  // Still blocked after 300 ms shows the claim waits on the lock; closing the descriptor below
  // releases the flock and lets it through.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::close(lock);
  auto claim = later.get();
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Instance) << text(claim);
  EXPECT_TRUE(claim.guard);
}

// A launch as the program sends it, on a connection of its own: the length,
// then the folder and each argument, each NUL-ended.
int send_launch(const fs::path& socket_path) {
  // The frame is a 4-byte length in host byte order followed by the payload; the peer replies on
  // the same connection.
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  // Returns -1 when nothing listens on the path.
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  // The length must be given explicitly because the literal holds NULs: folder "/" and argument
  // "kasmo", 8 bytes in all.
  const std::string payload("/\0kasmo\0", 8);
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string message(reinterpret_cast<const char*>(&length), sizeof length);
  message += payload;
  // A refused peer may find the connection closed before it writes: no SIGPIPE, just not taken.
  (void)::send(s, message.data(), message.size(), MSG_NOSIGNAL);
  // The socket stays open so the caller can read the instance's answer.
  return s;
}

// Out of descriptors the instance cannot take a launch; it must neither spin
// on the waiting connection nor stop listening, and takes it once it can.
TEST_F(SingleInstance, AnInstanceOutOfDescriptorsTakesTheLaunchOnceItCan) {
  auto first = claim_instance(kAppId, {"kasmo"}, "/");
  ASSERT_TRUE(first.guard) << text(first);
  first.guard->listen(record());
  const int client = send_launch(folder() / "instance.sock");
  ASSERT_GE(client, 0);
  int dispatched = 0;
  {
    // Leaving no free descriptors makes accepting fail; over 50 iterations of about 2 ms each,
    // fewer than 10 dispatches shows the pending connection does not fire the source over and
    // over.
    testing::ScopedDescriptorLimit limit(testing::limit_leaving_free(0));
    ASSERT_TRUE(limit.ok());
    for (int i = 0; i < 50; ++i) {
      if (g_main_context_iteration(nullptr, FALSE)) ++dispatched;
      g_usleep(2000);
    }
  }
  EXPECT_TRUE(launches_.empty());
  EXPECT_LT(dispatched, 10) << "the waiting connection kept the loop busy";
  // Once the limit is lifted, the waiting connection is taken and answered with "ok\n".
  ASSERT_TRUE(pump_until([&] { return !launches_.empty(); }));
  char answer[3] = {};
  EXPECT_EQ(::read(client, answer, sizeof answer), 3);
  EXPECT_EQ(std::string_view(answer, 3), "ok\n");
  ::close(client);
}

TEST_F(SingleInstance, OnlyLaunchesOfTheSameUserAreTaken) {
  // Switching to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto first = claim_instance(kAppId, {"kasmo"}, "/");
  ASSERT_TRUE(first.guard) << text(first);
  first.guard->listen(record());
  // Opened up on purpose, so that another user can reach the socket at all.
  const fs::path socket_path = folder() / "instance.sock";
  // Mode 0711 lets another user pass through the folders without listing them.
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0777), 0);

  struct Case {
    uid_t uid;
    bool taken;
  };
  // Root's launch is taken and uid 65534's is not; a refused child reads nothing and exits 1,
  // while exit codes 3 and 4 mark a failed setuid or connect.
  for (const Case c : {Case{0, true}, Case{65534, false}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.uid != 0 && ::setuid(c.uid) != 0) ::_exit(3);
      const int s = send_launch(socket_path);
      if (s < 0) ::_exit(4);
      char answer[3];
      ::_exit(::read(s, answer, sizeof answer) > 0 ? 0 : 1);
    }
    int status = 0;
    // Waiting with WNOHANG inside the pump lets the instance answer while the child runs.
    ASSERT_TRUE(pump_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.taken ? 0 : 1) << "uid " << c.uid;
  }
  // Only the launch from root was handed over.
  EXPECT_EQ(launches_, (std::vector<Launch>{{{"kasmo"}, "/"}}));
}

// Every way a claim can end, and what the launch then does: only a claim that
// cannot be made anywhere lets a launch run without the rule; an instance that
// holds the lock and does not answer stops the launch.
TEST_F(SingleInstance, EachClaimDecidesWhatTheLaunchDoes) {
  using Outcome = InstanceClaim::Outcome;
  // Short timings, so that a case ending Unanswered gives up after 0.3 s.
  const InstanceTimings quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  struct Case {
    const char* name;
    // Sets the scene; may make a first instance, and says whether its loop runs.
    std::function<void(SingleInstance&, std::unique_ptr<InstanceGuard>& first, bool& answers)> prepare;
    Outcome outcome;
    LaunchPlan plan;
    // Picks the folder whose mode and owner are checked after a successful claim; null when no
    // guard is expected.
    fs::path (SingleInstance::*claimed_in)() const = nullptr;  // where a claimed instance lives
    bool needs_root = false;
  };
  // With loop_runs false the instance listens, but nothing pumps its loop, so it never answers.
  auto first_instance = [](bool loop_runs) {
    return [loop_runs](SingleInstance& t, std::unique_ptr<InstanceGuard>& first, bool& answers) {
      auto claim = claim_instance(kAppId, {"kasmo"}, "/");
      ASSERT_TRUE(claim.guard) << text(claim);
      first = std::move(claim.guard);
      first->listen(t.record());
      answers = loop_runs;
    };
  };
  // The expected plan is run flag, exit code and line. A handed-over launch stops with 0, and an
  // unanswered one stops with 101. A claimed instance runs silently, and only an unclaimable claim
  // runs with a message.
  const Case cases[] = {
      {"an instance that answers", first_instance(true), Outcome::HandedOver, {false, 0, ""}},
      {"an instance whose loop is stopped",
       first_instance(false),
       Outcome::Unanswered,
       {false, 101, "[instance] Kasmo zaten çalışıyor ve yanıt vermiyor: it did not take this launch within 0.3 s"}},
      {"an instance that holds the lock and never listens",
       [](SingleInstance& t, std::unique_ptr<InstanceGuard>&, bool&) {
         fs::create_directory(t.folder());
         fs::permissions(t.folder(), fs::perms::owner_all);
         t.held_lock_ = ::open((t.folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_EQ(::flock(t.held_lock_, LOCK_EX), 0);
       },
       Outcome::Unanswered,
       {false, 101, "[instance] Kasmo zaten çalışıyor ve yanıt vermiyor: it does not take connections"}},
      {"a folder open to all, tightened",
       [](SingleInstance& t, std::unique_ptr<InstanceGuard>&, bool&) {
         fs::create_directory(t.folder());
         // A folder open to all is tightened to 0700 and used.
         fs::permissions(t.folder(), fs::perms::all);
       },
       Outcome::Instance,
       {true, 0, ""},
       &SingleInstance::folder},
      {"a link in place of the folder",
       [](SingleInstance& t, std::unique_ptr<InstanceGuard>&, bool&) {
         // A link is not followed; the claim falls back to the cache folder.
         fs::create_directory_symlink(t.elsewhere_.path(), t.folder());
       },
       Outcome::Instance,
       {true, 0, ""},
       &SingleInstance::cache_folder},
      {"a folder of another user",
       [](SingleInstance& t, std::unique_ptr<InstanceGuard>&, bool&) {
         fs::create_directory(t.folder());
         // A folder owned by someone else is passed over for the cache folder; chown needs root.
         ASSERT_EQ(::chown(t.folder().c_str(), 65534, 65534), 0);
       },
       Outcome::Instance,
       {true, 0, ""},
       &SingleInstance::cache_folder,
       true},
      {"no runtime folder",
       [](SingleInstance&, std::unique_ptr<InstanceGuard>&, bool&) { ::unsetenv("XDG_RUNTIME_DIR"); },
       Outcome::Instance,
       {true, 0, ""},
       &SingleInstance::cache_folder},
      {"no folder that can be made",
       [](SingleInstance& t, std::unique_ptr<InstanceGuard>&, bool&) {
         ::unsetenv("XDG_RUNTIME_DIR");
         // A regular file where the fallback's parent should be means no private folder can be
         // made anywhere.
         std::ofstream(t.cache_.path() / "file") << "x";
         ::setenv("XDG_CACHE_HOME", (t.cache_.path() / "file" / "cache").c_str(), 1);
       },
       Outcome::Unclaimable,
       {true, 0,
        "[instance] çalışan bir Kasmo denetlenemedi, bu başlatma tek başına çalışıyor: no private folder for the "
        "instance: cannot create "}},
  };
  // Every case resets both folders and both variables, since a preparation may remove or repoint
  // them.
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(cache_.path() / kAppId);
    fs::remove(cache_.path() / "file");
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    launches_.clear();
    std::unique_ptr<InstanceGuard> first;
    bool answers = false;
    c.prepare(*this, first, answers);

    // When nobody answers, the claim runs on this thread, because pumping is not needed.
    auto claim =
        answers ? launch({"kasmo", "again"}, "/", quick) : claim_instance(kAppId, {"kasmo", "again"}, "/", quick);
    EXPECT_EQ(claim.outcome, c.outcome) << text(claim);
    const LaunchPlan plan = plan_launch(claim);
    EXPECT_EQ(plan.run, c.plan.run);
    EXPECT_EQ(plan.exit_code, c.plan.exit_code);
    // An expected line ending in a space is only a prefix; the rest names the path that could not
    // be created.
    if (c.plan.line.ends_with(' '))
      EXPECT_TRUE(plan.line.starts_with(c.plan.line)) << plan.line;
    else
      EXPECT_EQ(plan.line, c.plan.line);
    // Only a handed-over claim reaches the recording callback.
    EXPECT_EQ(launches_.size(), c.outcome == Outcome::HandedOver ? 1u : 0u);

    if (c.claimed_in) {
      // Claimed in a private folder of the user's, where the rule holds: the
      // next launch is handed over.
      ASSERT_TRUE(claim.guard);
      struct stat st {};
      const fs::path where = (this->*c.claimed_in)();
      ASSERT_EQ(::lstat(where.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      // The next launch being handed over shows the tightened or fallback folder works as the
      // instance's home.
      claim.guard->listen(record());
      EXPECT_EQ(launch({"kasmo", "third"}, "/", quick).outcome, Outcome::HandedOver);
    }
    // The held lock is released before the next case, and std::exchange marks it as gone.
    if (held_lock_ >= 0) ::close(std::exchange(held_lock_, -1));
  }
}

}  // namespace
}  // namespace kasmo
