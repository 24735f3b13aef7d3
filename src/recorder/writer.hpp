#pragma once
// The mixing WAV writer: every pass takes what the sources delivered,
// resamples each to 16 kHz, mixes, soft-clips and appends 16-bit mono PCM so
// that the file always holds the recording clock's active time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "recorder/clock.hpp"
#include "recorder/records.hpp"
#include "recorder/source_buffer.hpp"

namespace kasmo {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
inline constexpr std::uint64_t WAV_HEADER_BYTES = 44;
// How far a source may run ahead of the clock, in 16 kHz samples.
inline constexpr std::size_t MIX_QUEUE_SLACK = 8000;
inline constexpr float SOFT_CLIP_GAIN = 0.9f;
inline constexpr std::chrono::milliseconds WRITER_TICK{50};
// The size fields are brought up to date (and the file flushed to disk)
// whenever this many samples were written since the last time, so a file left
// by a crash is a valid WAV that lacks at most the last second.
inline constexpr std::uint64_t WAV_SYNC_SAMPLES = TARGET_SAMPLE_RATE;

// A FIFO of 16 kHz samples.
class SampleQueue {
 public:
  std::size_t size() const { return data_.size() - head_; }
  const float* front() const { return data_.data() + head_; }
  void push_back(float x) { data_.push_back(x); }
  void drop_front(std::size_t n);
  void clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  std::vector<float> data_;
  std::size_t head_ = 0;
};

// Box-average resampling to 16 kHz: each output sample is the mean of the
// input samples since the previous one; at most one output per input.
struct ResamplerState {
  explicit ResamplerState(std::uint32_t sample_rate)
      : ratio(static_cast<double>(sample_rate) / static_cast<double>(TARGET_SAMPLE_RATE)) {}
  void feed(std::span<const float> input, SampleQueue& out);

  double ratio;
  double sum = 0;
  double count = 0;
  double phase = 0;
};

// One mixed value as written: tanh(0.9 x) in full scale, truncated toward zero.
std::int16_t soft_clip(float mixed);

// The number of samples the file must hold after `active` of active time.
std::uint64_t target_samples(Duration active);

// The recording file: a 44-byte header, then 16-bit samples.
class WavFile {
 public:
  // Creates (or truncates) the file and writes the header of an empty WAV.
  static Result<WavFile> create(const std::filesystem::path& path);

  Result<void> append(std::span<const std::int16_t> samples);
  // Writes out the buffered samples and both size fields, and flushes the file
  // to the disk.
  Result<void> sync();
  // Writes out the buffer and both size fields, and closes the file.
  Result<void> complete();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  Result<void> write_sizes();

  // The buffer is declared first so that it outlives the file: closing a file
  // that was not completed writes out what the buffer still holds.
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t data_bytes_ = 0;
};

// The writer of one recording, pass by pass.
class MixingWriter {
 public:
  // Creates the file; the sources in order (microphone first).
  static Result<std::unique_ptr<MixingWriter>> create(std::filesystem::path path,
                                                      std::vector<std::shared_ptr<SourceBuffer>> sources);

  // One pass: takes the sources' samples, and brings the file up to the
  // clock's active time (nothing while paused).
  Result<void> pass(const RecordingClock& clock);
  // Completes the file: the final sizes; the result's size as the file system reports it.
  Result<FinishedRecording> complete();
  // Completes the file as far as possible after a failed pass.
  void abandon();

  std::uint64_t written() const { return written_; }
  // Samples waiting in a source's 16 kHz queue.
  std::size_t pending(std::size_t source) const { return queues_[source].size(); }

 private:
  MixingWriter(std::filesystem::path path, std::vector<std::shared_ptr<SourceBuffer>> sources, WavFile file);
  Result<void> write_due(std::uint64_t due);

  std::filesystem::path path_;
  std::vector<std::shared_ptr<SourceBuffer>> sources_;
  std::vector<ResamplerState> resamplers_;
  std::vector<SampleQueue> queues_;
  WavFile file_;
  std::uint64_t written_ = 0;
  std::uint64_t synced_ = 0;
  std::vector<float> taken_;
  std::vector<float> mix_;
  std::vector<std::int16_t> pcm_;
};

// The writer thread's body: passes every `tick` until a pass that began with
// `stop_flag` set, then the completed file.
Result<FinishedRecording> writer_thread_main(std::filesystem::path path,
                                             std::vector<std::shared_ptr<SourceBuffer>> sources,
                                             std::shared_ptr<std::atomic<bool>> stop_flag,
                                             std::shared_ptr<RecordingClock> clock,
                                             std::chrono::milliseconds tick = WRITER_TICK);

}  // namespace kasmo
