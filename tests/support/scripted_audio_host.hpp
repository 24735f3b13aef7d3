#pragma once
// An audio layer played from a script: devices with names and formats,
// generated signals delivered when the test asks, and injected failures and
// stalls.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.hpp"

namespace kasmo::testing {

struct ScriptedDevice {
  std::string name;
  DataFlow flow = DataFlow::Capture;
  StreamFormat format{48000, 1, SampleFormat::F32};
  std::optional<std::string> name_error;    // name() fails with this text
  std::optional<std::string> format_error;  // default_format() fails
  std::optional<std::string> build_error;   // building a stream fails
  std::optional<std::string> start_error;   // starting a stream fails
  bool stall = false;                       // building waits for release_stalls()
  bool crash = false;                       // building throws, as a broken driver would
  // The signal, full scale 1.0, by frame and channel; silence when empty.
  std::function<double(std::uint64_t frame, std::uint16_t channel)> signal;
};

class ScriptedAudioHost final : public AudioHost {
 public:
  ScriptedAudioHost(std::vector<ScriptedDevice> devices, std::optional<std::string> default_input,
                    std::optional<std::string> default_output);

  // The enumeration fails with `text` from now on.
  void fail_enumeration(std::string text);

  Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override;
  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;
  Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device, const StreamFormat& format,
                                                               AudioDataCallback on_data,
                                                               AudioErrorCallback on_error) override;

  // Delivers the next `frames` frames of the device's signal, in the device's
  // format, to every started stream of `device`, on the calling thread.
  // Returns the number of streams reached.
  std::size_t deliver(std::string_view device, std::size_t frames);
  // Fails every open stream of `device` through its error callback.
  void fail_streams(std::string_view device, const std::string& text);
  // Waits until `n` stream builds are in progress (stalled ones wait for
  // release_stalls()).
  void wait_for_builds(int n);
  // Lets stalled stream builds go on.
  void release_stalls();
  // Waits until no build is in progress and every stream is closed.
  void wait_until_idle();
  std::size_t open_streams() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A sine of `hz` at `rate`, amplitude `amplitude`, on every channel.
std::function<double(std::uint64_t, std::uint16_t)> sine(double hz, double rate, double amplitude);
// The same value for every sample.
std::function<double(std::uint64_t, std::uint16_t)> constant(double value);

}  // namespace kasmo::testing
