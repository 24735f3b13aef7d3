#pragma once
// Monotonic time as the recorder reads it, and the recording clock: the time
// since the start minus every pause.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace kasmo {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Where the recorder reads "now"; tests put a hand-driven one in place.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() const = 0;
};

// The system's monotonic counter.
std::shared_ptr<const TimeSource> steady_time();

// The time from `from` to `to`, zero when `to` is not later.
inline Duration time_between(Instant from, Instant to) { return to > from ? Duration(to - from) : Duration::zero(); }

// A recording's clock. Every member is guarded by `lock`; the methods expect
// the caller to hold it.
struct RecordingClock {
  explicit RecordingClock(std::shared_ptr<const TimeSource> t) : time(std::move(t)) {}

  // Active time: since `started`, minus the ended pauses and the current one.
  Duration active_elapsed() const;
  bool paused() const { return paused_at.has_value(); }
  // A pause keeps the instant of its first request.
  void pause();
  // Ends an open pause, adding it to `paused_total`.
  void resume();

  mutable std::mutex lock;
  std::shared_ptr<const TimeSource> time;
  std::optional<Instant> started;
  std::optional<Instant> paused_at;
  Duration paused_total{0};
};

}  // namespace kasmo
