#pragma once
// The capture thread: chooses and opens the microphone and the system sound,
// reports which opened, and keeps the streams running until the stop flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/audio_host.hpp"
#include "recorder/source_buffer.hpp"

namespace kasmo {

inline constexpr std::chrono::milliseconds CAPTURE_POLL{100};

// What the capture thread tells the starter: the sources that opened and one
// message per failure ("mic: ", "system: ", "play: " and the cause).
struct CaptureReport {
  std::shared_ptr<SourceBuffer> mic;
  std::shared_ptr<SourceBuffer> system;
  std::vector<std::string> messages;
};

// A channel for one message between two threads.
template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  enum class RecvError { Timeout, Disconnected };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      state_->sender_gone = true;
      state_->ready.notify_all();
    }
    // False when the receiver is gone; the value is dropped then.
    bool send(T value) {
      std::unique_lock guard(state_->mutex);
      if (state_->receiver_gone) {
        guard.unlock();
        return false;  // `value` ends here, outside the lock
      }
      state_->value = std::move(value);
      state_->ready.notify_all();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (!state_) return;
      std::optional<T> dropped;
      std::lock_guard guard(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock guard(state_->mutex);
      bool got = state_->ready.wait_until(guard, deadline, [&] { return state_->value || state_->sender_gone; });
      if (state_->value) {
        T v = std::move(*state_->value);
        state_->value.reset();
        return v;
      }
      return std::unexpected(got ? RecvError::Disconnected : RecvError::Timeout);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

using ReportChannel = OneShot<CaptureReport>;

// The capture thread's body. Sends exactly one report, then polls `stop_flag`
// every `poll`, then closes the streams. `host` must outlive the thread.
void capture_thread_main(AudioHost& host, ReportChannel::Sender report, std::string mic_device,
                         std::shared_ptr<std::atomic<bool>> stop_flag, bool capture_system,
                         std::chrono::milliseconds poll = CAPTURE_POLL);

// An input stream on `device` that feeds `buffer` through the data callback of
// `sample_format`; stream failures go to `on_stream_error`.
Result<std::unique_ptr<AudioInputStream>> open_input_stream(AudioHost& host, const AudioDevice& device,
                                                            std::uint16_t channels, std::uint32_t sample_rate,
                                                            SampleFormat sample_format,
                                                            std::shared_ptr<SourceBuffer> buffer);

// Writes "[recorder] akış hatası: " and the error's text on standard error.
void on_stream_error(const AppError& error);

// The names of the devices that support input, in enumeration order; nothing
// when the enumeration fails, and no device whose name cannot be read.
std::vector<std::string> input_device_names(AudioHost& host);

}  // namespace kasmo
