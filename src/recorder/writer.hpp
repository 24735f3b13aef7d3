#pragma once
// The mixing WAV writer: every pass takes what the sources delivered,
// resamples each to 16 kHz, mixes, soft-clips and appends 16-bit mono PCM so
// that the file always holds the recording clock's active time.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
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
// Whenever this many samples were written since the last time, the data is
// flushed to the disk and then the size fields are brought up to date, so a
// file left by a crash is a valid WAV whose header names all but at most about
// the last two seconds of its sound (the sizes written after one flush reach
// the disk with the next).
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

// Where the recording file's bytes go: the file in the program, a model of the
// disk in tests. Each call is one system call on the file and answers as that
// call does: a count, or -1 with errno set.
class WavSink {
 public:
  virtual ~WavSink() = default;
  virtual ssize_t pwrite(const void* data, std::size_t size, std::uint64_t offset) = 0;
  virtual int fdatasync() = 0;
  virtual int truncate(std::uint64_t length) = 0;
  virtual int close() = 0;
};

// The sink of an open file.
std::unique_ptr<WavSink> file_sink(UniqueFd fd);

// The writer's error for a recording file that cannot be created: "WAV
// dosyası oluşturulamadı" with the system's text for `err`.
AppError wav_create_error(int err);

// The recording file: a 44-byte header, then 16-bit samples, written through
// a buffer of 8192 bytes.
//
// The size fields only ever claim data that is on the disk: they are written
// after the data they count was flushed to the disk, so a file left by a crash
// or a power loss never names samples it lacks. After a failed write they name
// exactly the whole samples the file holds.
class WavFile {
 public:
  // Creates (or truncates) the file and writes the header of an empty WAV.
  static Result<WavFile> create(const std::filesystem::path& path);
  // Writes the header of an empty WAV into an empty file.
  static Result<WavFile> create(std::unique_ptr<WavSink> sink);

  WavFile(WavFile&&) noexcept = default;
  WavFile& operator=(WavFile&&) = delete;
  // A file dropped without completion still gets what its buffer holds.
  ~WavFile();

  Result<void> append(std::span<const std::int16_t> samples);
  // Writes out the buffer, flushes the data to the disk, then writes both size
  // fields (they reach the disk with the next flush).
  Result<void> sync();
  // Writes out the buffer (as far as it goes), keeps whole samples only,
  // flushes the data to the disk, writes both size fields and closes the
  // file. The first error, if any.
  Result<void> complete();

  // Bytes of sample data in the file: what the writes accepted.
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  explicit WavFile(std::unique_ptr<WavSink> sink);
  Result<void> write_buffer();
  Result<void> sync_then_write_sizes();

  std::unique_ptr<WavSink> sink_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t data_bytes_ = 0;
  // A failed flush to the disk: from then on the size fields stay as they were,
  // since what is on the disk is no longer known.
  int sync_error_ = 0;
};

// The writer of one recording, pass by pass.
class MixingWriter {
 public:
  // Creates (or truncates) the file at `path`; the sources in order (microphone first).
  static Result<std::unique_ptr<MixingWriter>> create(std::filesystem::path path,
                                                      std::vector<std::shared_ptr<SourceBuffer>> sources);
  // Writes into `file`, the file at `path`.
  MixingWriter(std::filesystem::path path, std::vector<std::shared_ptr<SourceBuffer>> sources, WavFile file);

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

// The writer thread's body: writes the header into `file`, the empty file at
// `path` that the start created (or returns the error of its creation), then
// passes every `tick` until a pass that began with `stop_flag` set, then the
// completed file.
Result<FinishedRecording> writer_thread_main(std::filesystem::path path, Result<UniqueFd> file,
                                             std::vector<std::shared_ptr<SourceBuffer>> sources,
                                             std::shared_ptr<std::atomic<bool>> stop_flag,
                                             std::shared_ptr<RecordingClock> clock,
                                             std::chrono::milliseconds tick = WRITER_TICK);

}  // namespace kasmo
