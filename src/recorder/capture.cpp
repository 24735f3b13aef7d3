/*
 * Opens the recording sources on a capture thread and keeps them alive until told to stop.
 * capture_thread_main picks the microphone (the named device, else the default) and, if asked, the
 * default output device. It opens each through open_source, which builds a SourceBuffer at the
 * device's default rate and a stream whose data callback open_input_stream chooses by sample
 * format. Each failure becomes a prefixed message instead of ending the thread. The streams are
 * then started, one CaptureReport carries the buffers and messages to the starter, and the thread
 * sleeps in poll steps until the shared stop flag is set.
 */
#include "recorder/capture.hpp"

#include <cstdio>
#include <span>
#include <thread>

#include <fmt/format.h>

namespace kasmo {

namespace {

// Wraps a per-format block handler into a type-erased callback that casts the raw data pointer to
// T; the SourceBuffer is held by shared ownership, so the same buffer reaches the report and later
// the writer.
template <class T>
AudioDataCallback callback_for(std::shared_ptr<SourceBuffer> buffer, std::uint16_t channels,
                               void (*on_block)(SourceBuffer&, std::uint16_t, std::span<const T>,
                                                std::vector<float>&)) {
  // The scratch block lives in the callback: the stream calls it from one thread.
  return [buffer = std::move(buffer), channels, on_block, scratch = std::vector<float>()](const void* data,
                                                                                          std::size_t samples) mutable {
    // `samples` is used as the element count of the span of T, with `channels` passed alongside
    // for the handler to split it.
    on_block(*buffer, channels, std::span<const T>(static_cast<const T*>(data), samples), scratch);
  };
}

// An opened source: the buffer its stream fills and the stream itself, which is kept until the
// stop to keep filling it.
struct OpenSource {
  std::shared_ptr<SourceBuffer> buffer;
  std::unique_ptr<AudioInputStream> stream;
};

// A device whose data flow differs from the requested one is refused before its format is read;
// the buffer takes the default rate, and the stream takes the default channels, rate and sample
// format. For the system sound the flow is Render, so the output device is opened as an input
// stream.
Result<OpenSource> open_source(AudioHost& host, const AudioDevice& device, DataFlow flow) {
  if (device.data_flow() != flow) return fail(std::string(kAudioStreamTypeNotSupported));
  auto format = device.default_format();
  if (!format) return fail(format.error());
  auto buffer = SourceBuffer::create(format->sample_rate);
  auto stream = open_input_stream(host, device, format->channels, format->sample_rate, format->sample_format, buffer);
  if (!stream) return fail(stream.error());
  return OpenSource{std::move(buffer), std::move(*stream)};
}

// Returns the first input-capable device whose readable name equals `name` exactly; devices whose
// name cannot be read are skipped, and null sends the caller to the default device.
std::shared_ptr<AudioDevice> find_input_device(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                                               const std::string& name) {
  for (const auto& d : devices) {
    if (!d->supports_input()) continue;
    auto n = d->name();
    if (n && *n == name) return d;
  }
  return nullptr;
}

}  // namespace

// Only F32, I32, I16 and U16 get a callback; any other format fails before the host is asked to
// build a stream.
Result<std::unique_ptr<AudioInputStream>> open_input_stream(AudioHost& host, const AudioDevice& device,
                                                            std::uint16_t channels, std::uint32_t sample_rate,
                                                            SampleFormat sample_format,
                                                            std::shared_ptr<SourceBuffer> buffer) {
  AudioDataCallback on_data;
  switch (sample_format) {
    case SampleFormat::F32:
      on_data = callback_for<float>(std::move(buffer), channels, on_input_f32);
      break;
    case SampleFormat::I32:
      on_data = callback_for<std::int32_t>(std::move(buffer), channels, on_input_i32);
      break;
    case SampleFormat::I16:
      on_data = callback_for<std::int16_t>(std::move(buffer), channels, on_input_i16);
      break;
    case SampleFormat::U16:
      on_data = callback_for<std::uint16_t>(std::move(buffer), channels, on_input_u16);
      break;
    default:
      return fail(fmt::format("desteklenmeyen örnek biçimi: {}", sample_format_name(sample_format)));
  }
  return host.build_input_stream(device, StreamFormat{sample_rate, channels, sample_format}, std::move(on_data),
                                 on_stream_error);
}

// One fwrite and an immediate flush put the whole line out at once.
void on_stream_error(const AppError& error) {
  std::string line = fmt::format("[recorder] akış hatası: {}\n", error.text());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void capture_thread_main(AudioHost& host, ReportChannel::Sender report, std::string mic_device,
                         std::shared_ptr<std::atomic<bool>> stop_flag, bool capture_system,
                         std::chrono::milliseconds poll) {
  CaptureReport out;
  std::unique_ptr<AudioInputStream> mic_stream, system_stream;

  // The microphone: the named one when it exists, else the default.
  std::shared_ptr<AudioDevice> mic;
  // When the device list cannot be read for a named microphone, no default is tried either, and
  // the report carries only the mic message.
  bool give_up = false;
  if (!mic_device.empty()) {
    auto devices = host.devices();
    if (!devices) {
      out.messages.push_back("mic: " + devices.error().message());
      give_up = true;
    } else {
      mic = find_input_device(*devices, mic_device);
    }
  }
  if (!give_up) {
    // An empty name, or a name that matches no input device, falls back to the default input
    // device.
    if (!mic) mic = host.default_input_device();
    if (!mic) {
      out.messages.emplace_back("mic: mikrofon bulunamadı");
    } else if (auto opened = open_source(host, *mic, DataFlow::Capture); !opened) {
      out.messages.push_back("mic: " + opened.error().message());
    } else {
      out.mic = std::move(opened->buffer);
      mic_stream = std::move(opened->stream);
    }
  }

  // The system sound: what the default output device plays.
  if (capture_system) {
    auto speaker = host.default_output_device();
    if (!speaker) {
      out.messages.emplace_back("system: ses çıkış cihazı bulunamadı");
    } else if (auto opened = open_source(host, *speaker, DataFlow::Render); !opened) {
      out.messages.push_back("system: " + opened.error().message());
    } else {
      out.system = std::move(opened->buffer);
      system_stream = std::move(opened->stream);
    }
  }

  // Streams start only after both sources are opened; a start failure adds a "play: " message, but
  // the buffer stays in the report and its stream is kept until the stop.
  for (auto* stream : {&mic_stream, &system_stream}) {
    if (!*stream) continue;
    if (auto started = (*stream)->start(); !started) out.messages.push_back("play: " + started.error().message());
  }

  // The report is sent exactly once; if the starter has already given up waiting, send drops it,
  // and the streams still run until the stop flag is set.
  report.send(std::move(out));

  while (!stop_flag->load()) std::this_thread::sleep_for(poll);
  // The streams are released on this thread after the flag is seen, microphone first, then system
  // sound.
  mic_stream.reset();
  system_stream.reset();
}

// A failed enumeration yields an empty list instead of an error.
std::vector<std::string> input_device_names(AudioHost& host) {
  std::vector<std::string> names;
  auto devices = host.devices();
  if (!devices) return names;
  for (const auto& d : *devices) {
    if (!d->supports_input()) continue;
    if (auto n = d->name()) names.push_back(std::move(*n));
  }
  return names;
}

}  // namespace kasmo
