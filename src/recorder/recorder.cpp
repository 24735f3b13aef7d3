/*
 * Status, pause and stop read or take the active recording under the recorder's lock, and take the
 * clock's own lock before touching the clock. Stop moves the recording out first, so later calls
 * find none, then withdraws the keep-awake request, resumes the clock and raises the stop flag. It
 * then joins the capture thread and the writer thread, and the writer's result becomes its own.
 * KeepAwakeRequest holds the service on a thread of its own until release wakes and joins it.
 */
#include "recorder/recorder.hpp"

namespace kasmo {

namespace {

// Whole seconds and the remainder are converted apart, so the whole part stays exact:
// 2'500'000'000 ns gives 2 + 0.5 = 2.5.
double seconds_of(Duration d) {
  const auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

KeepAwakeRequest::KeepAwakeRequest(KeepAwake& service) {
  try {
    // The thread uses `this`, so release must join it before the members go, which the destructor
    // does; when no thread could be made, thread_ stays unjoinable and release only sets the flag.
    thread_ = std::thread([this, &service] {
      auto hold = service.hold();
      std::unique_lock guard(mutex_);
      // The predicate covers a release that came before the wait began, and spurious wakeups.
      wake_.wait(guard, [&] { return released_; });
      guard.unlock();
      hold.reset();  // on the thread that made it
    });
  } catch (const std::system_error&) {
    // No thread, no request: the recording goes on without it.
  }
}

void KeepAwakeRequest::release() {
  {
    std::lock_guard guard(mutex_);
    released_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

AppError writer_join_error() { return AppError("kayıt yazıcısı çöktü"); }

// With no active recording stop just fails; its result is not needed here.
Recorder::~Recorder() {
  (void)stop();
  std::lock_guard guard(released_lock_);
  for (auto& t : released_)
    if (t.joinable()) t.join();
}

void Recorder::keep_released(std::thread thread) {
  std::lock_guard guard(released_lock_);
  released_.push_back(std::move(thread));
}

RecordingStatus Recorder::status() const {
  std::lock_guard guard(lock);
  if (!active) return {};
  RecordingStatus s;
  s.recording = true;
  {
    // Always in this order, recorder lock then clock lock, as pause also takes them.
    std::lock_guard clock_guard(active->clock->lock);
    s.paused = active->clock->paused();
    s.seconds = seconds_of(active->clock->active_elapsed());
  }
  s.has_mic = active->mic_buffer != nullptr;
  s.has_system = active->system_buffer != nullptr;
  s.mic_level = s.has_mic ? active->mic_buffer->level() : 0.0f;
  s.system_level = s.has_system ? active->system_buffer->level() : 0.0f;
  return s;
}

Result<RecordingStatus> Recorder::pause(bool paused) {
  {
    std::lock_guard guard(lock);
    if (!active) return fail(std::string(kNoActiveRecording));
    std::lock_guard clock_guard(active->clock->lock);
    if (paused)
      active->clock->pause();
    else
      active->clock->resume();
  }
  // Called after the block: status takes the same non-recursive mutex, and another thread may have
  // stopped the recording meanwhile, which gives the idle status.
  return status();
}

Result<FinishedRecording> Recorder::stop() {
  std::shared_ptr<ActiveRecording> rec;
  {
    std::lock_guard guard(lock);
    rec = std::move(active);
  }
  if (!rec) return fail(std::string(kNoActiveRecording));
  // Destroying the request releases it and waits for its thread.
  rec->keep_awake.reset();
  {
    std::lock_guard clock_guard(rec->clock->lock);
    rec->clock->resume();
  }
  // Set after the clock's last change: the writer's last pass sees the pause closed.
  rec->stop_flag->store(true);
  if (rec->capture_thread && rec->capture_thread->joinable()) rec->capture_thread->join();
  // The recording is already taken out here, so this failure leaves nothing active.
  if (!rec->writer_thread) return fail("yazıcı yok");
  rec->writer_thread->thread.join();
  auto& result = *rec->writer_thread->result;
  // An empty result means the writer thread ended without leaving one.
  if (!result) return fail(writer_join_error());
  return std::move(*result);
}

}  // namespace kasmo
