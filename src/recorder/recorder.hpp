#pragma once
// The shared recorder state: a mutex around the optional active recording,
// with its status, pause and stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/keep_awake.hpp"
#include "recorder/clock.hpp"
#include "recorder/records.hpp"
#include "recorder/source_buffer.hpp"

namespace kasmo {

inline constexpr std::chrono::seconds START_HANDSHAKE_TIMEOUT{10};
inline constexpr std::string_view kNoActiveRecording = "Aktif kayıt yok.";

// The keep-awake request of one recording, made and withdrawn on a thread of
// its own that lives as long as the request.
class KeepAwakeRequest {
 public:
  explicit KeepAwakeRequest(KeepAwake& service);
  ~KeepAwakeRequest() { release(); }
  KeepAwakeRequest(const KeepAwakeRequest&) = delete;
  KeepAwakeRequest& operator=(const KeepAwakeRequest&) = delete;
  // Withdraws the request and waits until it is withdrawn.
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::thread thread_;
};

// The writer thread and where it leaves its result; the result stays empty
// when the thread ends abnormally.
struct WriterThread {
  std::thread thread;
  std::shared_ptr<std::optional<Result<FinishedRecording>>> result;
};

struct ActiveRecording {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<RecordingClock> clock;
  std::shared_ptr<SourceBuffer> mic_buffer;
  std::shared_ptr<SourceBuffer> system_buffer;
  std::optional<std::thread> capture_thread;
  std::optional<WriterThread> writer_thread;
  // The file being written: the pending list never touches it.
  std::filesystem::path path;
  std::unique_ptr<KeepAwakeRequest> keep_awake;
};

class Recorder {
 public:
  explicit Recorder(std::shared_ptr<const TimeSource> time = steady_time()) : time_(std::move(time)) {}
  // Stops a recording still active, and waits for capture threads that a
  // start gave up on.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Whether a recording is active; takes the lock only to look.
  bool has_active() const {
    std::lock_guard guard(lock);
    return active != nullptr;
  }

  // The snapshot of the active recording, or the idle status.
  RecordingStatus status() const;
  // Pauses or resumes the active recording; the status afterwards.
  Result<RecordingStatus> pause(bool paused);
  // Takes the recording out, ends its threads and returns the finished file.
  Result<FinishedRecording> stop();

  const std::shared_ptr<const TimeSource>& time() const { return time_; }
  // How long a start waits for the devices to report.
  std::chrono::milliseconds handshake_timeout = START_HANDSHAKE_TIMEOUT;
  // The local time that names a new recording's file ("%Y%m%d-%H%M%S");
  // when empty, the clock's.
  std::function<std::string()> file_stamp;

  // A capture thread that a start stopped waiting for: it ends by itself once
  // it sees its stop flag.
  void keep_released(std::thread thread);

  mutable std::mutex lock;
  std::shared_ptr<ActiveRecording> active;  // guarded by `lock`

 private:
  std::shared_ptr<const TimeSource> time_;
  std::mutex released_lock_;
  std::vector<std::thread> released_;
};

// The recorder's fixed errors.
AppError writer_join_error();

}  // namespace kasmo
