#pragma once
// What the recorder needs of the system's audio layer: the capture and render
// endpoints, their names and default formats, the defaults of both directions,
// and input streams (loopback when built on a render endpoint).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kasmo {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the name the user sees in "unsupported sample format" messages.
constexpr std::string_view sample_format_name(SampleFormat format) {
  constexpr std::string_view names[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  return names[static_cast<int>(format)];
}

enum class DataFlow { Capture, Render };

struct StreamFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamFormat&) const = default;
};

// The audio layer's error texts, one per kind of failure.
inline constexpr std::string_view kAudioDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kAudioStreamTypeNotSupported =
    "The requested stream type is not supported by the device.";
inline constexpr std::string_view kAudioStreamConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kAudioInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view kAudioStreamStartFailed =
    "the device associated with the stream is no longer available";
inline AppError audio_backend_error(std::string_view description) {
  return AppError("A backend-specific error has occurred: " + std::string(description));
}

// One endpoint as the enumeration found it.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The endpoint's friendly name.
  virtual Result<std::string> name() const = 0;
  virtual DataFlow data_flow() const = 0;
  // Capture endpoints support input; render endpoints do not (they are
  // recorded through loopback).
  virtual bool supports_input() const = 0;
  virtual Result<StreamFormat> default_format() const = 0;
};

// A block of `samples` interleaved samples in the stream's sample format.
using AudioDataCallback = std::function<void(const void* data, std::size_t samples)>;
// Called once when the stream fails; the stream delivers nothing afterwards.
using AudioErrorCallback = std::function<void(const AppError& error)>;

// An input stream. Its callbacks run on a thread of the stream's own;
// destroying the stream closes it and ends that thread, after which no
// callback runs.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual Result<void> start() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The active endpoints of both directions.
  virtual Result<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
  // The default capture and render endpoints; nothing when there is none.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // An input stream in the given format, created stopped. On a render
  // endpoint it records what the endpoint plays.
  virtual Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                       const StreamFormat& format,
                                                                       AudioDataCallback on_data,
                                                                       AudioErrorCallback on_error) = 0;
};

// This system's audio layer.
std::shared_ptr<AudioHost> make_system_audio_host();

}  // namespace kasmo
