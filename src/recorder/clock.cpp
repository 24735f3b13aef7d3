/*
 * Supplies the process-wide steady time source and the recording clock's arithmetic: active time
 * is the time since the start minus the ended pauses and any open pause, each span clamped at zero
 * by time_between.
 */
#include "recorder/clock.hpp"

namespace kasmo {

namespace {

class SteadyTime final : public TimeSource {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const TimeSource> steady_time() {
  static const auto time = std::make_shared<const SteadyTime>();
  return time;
}

Duration RecordingClock::active_elapsed() const {
  if (!started) return Duration::zero();
  Duration paused_time = paused_total;
  if (paused_at) paused_time += time_between(*paused_at, time->now());
  Duration elapsed = time_between(*started, time->now());
  // Clamped at zero: for example, 2 s elapsed against 3 s paused gives zero, not a negative time.
  return elapsed > paused_time ? elapsed - paused_time : Duration::zero();
}

void RecordingClock::pause() {
  if (!paused_at) paused_at = time->now();
}

void RecordingClock::resume() {
  if (!paused_at) return;
  paused_total += time_between(*paused_at, time->now());
  paused_at.reset();
}

}  // namespace kasmo
