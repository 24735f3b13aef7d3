/*
 * Fakes an audio host from scripted devices. Enumeration and default lookups copy scripts into
 * Device objects; build_input_stream registers a shared stream state in State. The test then
 * pushes generated samples or errors into started streams with deliver and fail_streams, on its
 * own thread. State is shared by the host and every Stream, so a stream can unregister itself
 * after the host is gone. mutex guards the lists and counters and wakes waiters through changed;
 * callback_mutex keeps callbacks and stream destruction apart.
 */
#include "support/scripted_audio_host.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace kasmo::testing {

// Shared between the host's list and the owning Stream; frame counts delivered frames, so the
// signal continues across deliver calls.
struct ScriptedStreamState {
  std::string device;
  StreamFormat format;
  std::function<double(std::uint64_t, std::uint16_t)> signal;
  AudioDataCallback on_data;
  AudioErrorCallback on_error;
  std::uint64_t frame = 0;
  bool started = false;
  bool failed = false;
};

struct ScriptedAudioHost::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<ScriptedDevice> devices;
  std::optional<std::string> default_input, default_output;
  std::optional<std::string> enumeration_error;
  bool stalls_released = false;
  // Raised before any stall and lowered after it, so stalled builds stay counted until
  // release_stalls().
  int builds_in_progress = 0;
  std::vector<std::shared_ptr<ScriptedStreamState>> streams;
  // Callbacks run under this lock, so a closed stream never sees one afterwards.
  std::mutex callback_mutex;
};

namespace {

class Device final : public AudioDevice {
 public:
  explicit Device(ScriptedDevice d) : d_(std::move(d)) {}
  Result<std::string> name() const override {
    // name_error wins over the name.
    if (d_.name_error) return fail(*d_.name_error);
    return d_.name;
  }
  DataFlow data_flow() const override { return d_.flow; }
  // Only capture devices report input support.
  bool supports_input() const override { return d_.flow == DataFlow::Capture; }
  Result<StreamFormat> default_format() const override {
    if (d_.format_error) return fail(*d_.format_error);
    return d_.format;
  }
  const ScriptedDevice& script() const { return d_; }

 private:
  ScriptedDevice d_;
};

class Stream final : public AudioInputStream {
 public:
  Stream(std::shared_ptr<ScriptedAudioHost::State> host, std::shared_ptr<ScriptedStreamState> s,
         std::optional<std::string> start_error)
      : host_(std::move(host)), s_(std::move(s)), start_error_(std::move(start_error)) {}
  // Takes callback_mutex before mutex, the same order as deliver and fail_streams, so once this
  // returns no callback of this stream is running or can start.
  ~Stream() override {
    std::lock_guard callbacks(host_->callback_mutex);
    std::lock_guard guard(host_->mutex);
    auto& v = host_->streams;
    // Removes by pointer identity and wakes wait_until_idle, since the list may now be empty.
    v.erase(std::remove(v.begin(), v.end(), s_), v.end());
    host_->changed.notify_all();
  }
  Result<void> start() override {
    // A scripted start_error fails every start; otherwise the stream is marked started, and
    // deliver begins to reach it.
    if (start_error_) return fail(*start_error_);
    std::lock_guard guard(host_->mutex);
    s_->started = true;
    return {};
  }

 private:
  std::shared_ptr<ScriptedAudioHost::State> host_;
  std::shared_ptr<ScriptedStreamState> s_;
  std::optional<std::string> start_error_;
};

template <class T>
void append_sample(std::vector<unsigned char>& out, T v) {
  // Appends the value's bytes in host byte order.
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Scales a full-scale value to the sample type with rounding and clamping. For I16, 0.5 gives
// lround(16383.5) = 16384 and 1.5 clamps to 32767; for I32, 1.0 gives 2147483648, clamped to
// 2147483647; U16 is offset, so 0.0 gives 32768.
void append_in_format(std::vector<unsigned char>& out, SampleFormat f, double v) {
  switch (f) {
    case SampleFormat::F32:
      return append_sample(out, static_cast<float>(v));
    case SampleFormat::I16:
      return append_sample(out, static_cast<std::int16_t>(std::clamp(std::lround(v * 32767.0), -32768L, 32767L)));
    case SampleFormat::I32:
      return append_sample(
          out, static_cast<std::int32_t>(std::clamp(std::llround(v * 2147483648.0), -2147483648LL, 2147483647LL)));
    case SampleFormat::U16:
      return append_sample(out, static_cast<std::uint16_t>(std::clamp(std::lround(v * 32768.0 + 32768.0), 0L, 65535L)));
    default:
      // A stream built with any other sample format throws here on its first deliver.
      throw std::logic_error("the scripted host delivers F32, I16, I32 and U16 only");
  }
}

}  // namespace

ScriptedAudioHost::ScriptedAudioHost(std::vector<ScriptedDevice> devices, std::optional<std::string> default_input,
                                     std::optional<std::string> default_output)
    : state_(std::make_shared<State>()) {
  state_->devices = std::move(devices);
  state_->default_input = std::move(default_input);
  state_->default_output = std::move(default_output);
}

// Every later devices() call fails; default lookups are not affected.
void ScriptedAudioHost::fail_enumeration(std::string text) {
  std::lock_guard guard(state_->mutex);
  state_->enumeration_error = std::move(text);
}

Result<std::vector<std::shared_ptr<AudioDevice>>> ScriptedAudioHost::devices() {
  std::lock_guard guard(state_->mutex);
  if (state_->enumeration_error) return fail(*state_->enumeration_error);
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (const auto& d : state_->devices) out.push_back(std::make_shared<Device>(d));
  return out;
}

namespace {
// Exact-name match where the first match wins; an empty default, or a name no device has, gives
// nullptr.
std::shared_ptr<AudioDevice> find(const std::vector<ScriptedDevice>& devices, const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (const auto& d : devices)
    if (d.name == *name) return std::make_shared<Device>(d);
  return nullptr;
}
}  // namespace

std::shared_ptr<AudioDevice> ScriptedAudioHost::default_input_device() {
  std::lock_guard guard(state_->mutex);
  return find(state_->devices, state_->default_input);
}

std::shared_ptr<AudioDevice> ScriptedAudioHost::default_output_device() {
  std::lock_guard guard(state_->mutex);
  return find(state_->devices, state_->default_output);
}

Result<std::unique_ptr<AudioInputStream>> ScriptedAudioHost::build_input_stream(const AudioDevice& device,
                                                                                const StreamFormat& format,
                                                                                AudioDataCallback on_data,
                                                                                AudioErrorCallback on_error) {
  // The reference dynamic_cast throws std::bad_cast for an AudioDevice that is not this file's
  // Device.
  const ScriptedDevice& d = dynamic_cast<const Device&>(device).script();
  std::unique_lock guard(state_->mutex);
  ++state_->builds_in_progress;
  state_->changed.notify_all();
  // stalls_released is never reset, so after one release every later stalled build passes straight
  // through.
  if (d.stall) state_->changed.wait(guard, [&] { return state_->stalls_released; });
  --state_->builds_in_progress;
  state_->changed.notify_all();
  // crash is checked before build_error, and neither registers a stream.
  if (d.crash) throw std::runtime_error("driver crashed");
  if (d.build_error) return fail(*d.build_error);
  auto s = std::make_shared<ScriptedStreamState>();
  s->device = d.name;
  s->format = format;
  s->signal = d.signal;
  s->on_data = std::move(on_data);
  s->on_error = std::move(on_error);
  // Registered but not started, so deliver skips it until start() succeeds.
  state_->streams.push_back(s);
  return std::unique_ptr<AudioInputStream>(std::make_unique<Stream>(state_, s, d.start_error));
}

std::size_t ScriptedAudioHost::deliver(std::string_view device, std::size_t frames) {
  // Holding callback_mutex for the whole delivery keeps a target's Stream destructor waiting until
  // its callback returns; targets are collected under mutex and served without it.
  std::lock_guard callbacks(state_->callback_mutex);
  std::vector<std::shared_ptr<ScriptedStreamState>> targets;
  {
    std::lock_guard guard(state_->mutex);
    for (const auto& s : state_->streams)
      if (s->device == device && s->started && !s->failed) targets.push_back(s);
  }
  for (const auto& s : targets) {
    // A channel count of 0 is treated as 1.
    const std::uint16_t channels = std::max<std::uint16_t>(s->format.channels, 1);
    std::vector<unsigned char> block;
    // frame advances once per frame, so all channels of a frame share its index; two deliveries of
    // 480 frames give frames 0 to 479, then 480 to 959.
    for (std::size_t f = 0; f < frames; ++f, ++s->frame)
      for (std::uint16_t c = 0; c < channels; ++c)
        append_in_format(block, s->format.sample_format, s->signal ? s->signal(s->frame, c) : 0.0);
    // The count passed is in samples: 480 stereo frames give 960.
    s->on_data(block.data(), frames * channels);
  }
  return targets.size();
}

void ScriptedAudioHost::fail_streams(std::string_view device, const std::string& text) {
  std::lock_guard callbacks(state_->callback_mutex);
  std::vector<std::shared_ptr<ScriptedStreamState>> targets;
  {
    std::lock_guard guard(state_->mutex);
    for (const auto& s : state_->streams)
      if (s->device == device && !s->failed) {
        // Marked under mutex, so each stream gets at most one error and deliver skips it from then
        // on.
        s->failed = true;
        targets.push_back(s);
      }
  }
  for (const auto& s : targets) s->on_error(AppError(text));
}

// Returns once at least n builds are inside build_input_stream at the same time.
void ScriptedAudioHost::wait_for_builds(int n) {
  std::unique_lock guard(state_->mutex);
  state_->changed.wait(guard, [&] { return state_->builds_in_progress >= n; });
}

void ScriptedAudioHost::release_stalls() {
  std::lock_guard guard(state_->mutex);
  state_->stalls_released = true;
  state_->changed.notify_all();
}

void ScriptedAudioHost::wait_until_idle() {
  std::unique_lock guard(state_->mutex);
  // Both conditions are needed, because a build still in flight can add a stream.
  state_->changed.wait(guard, [&] { return state_->builds_in_progress == 0 && state_->streams.empty(); });
}

std::size_t ScriptedAudioHost::open_streams() const {
  std::lock_guard guard(state_->mutex);
  return state_->streams.size();
}

std::function<double(std::uint64_t, std::uint16_t)> sine(double hz, double rate, double amplitude) {
  return [=](std::uint64_t frame, std::uint16_t) {
    // The phase is the same on every channel; 1000 Hz at rate 48000 completes a cycle every 48
    // frames.
    return amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / rate);
  };
}

std::function<double(std::uint64_t, std::uint16_t)> constant(double value) {
  return [=](std::uint64_t, std::uint16_t) { return value; };
}

}  // namespace kasmo::testing
