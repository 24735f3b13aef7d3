/*
 * Turns the source buffers into a mono 16-bit WAV file. Each pass takes every source's samples,
 * averages them down into a queue per source, and mixes as many samples as the clock's active time
 * calls for beyond those already written, soft-clipped to 16 bits. WavFile buffers the writes,
 * writes the header at creation, and rewrites the RIFF and data sizes only after fdatasync has
 * succeeded. writer_thread_main runs passes on a tick until it sees the stop flag, then makes one
 * last pass and completes the file; a failing pass completes what was written and returns the
 * error.
 */
#include "recorder/writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/fs.hpp"
#include "recorder/recordings_dir.hpp"

namespace kasmo {

namespace {

constexpr std::size_t kWriteBufferBytes = 8192;
// The mix is built in pieces of this many samples, whatever the due count.
constexpr std::size_t kMixChunk = 4096;

// Little-endian byte order, as the WAV header wants.
void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Only the head moves; the storage is compacted once at least 65536 samples and half of it are
// consumed, so the erase cost is spread out. n beyond the size is clamped.
void SampleQueue::drop_front(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    clear();
  } else if (head_ >= 65536 && head_ * 2 >= data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Input samples are summed until phase reaches ratio, then their average goes out and the fraction
// stays in phase: with ratio 1.5 the outputs alternately average two samples and one.
void ResamplerState::feed(std::span<const float> input, SampleQueue& out) {
  for (float x : input) {
    sum += x;
    count += 1;
    phase += 1;
    if (phase >= ratio) {
      out.push_back(static_cast<float>(sum / std::max(count, 1.0)));
      phase -= ratio;
      sum = 0;
      count = 0;
    }
  }
}

// tanh bounds the value to (-1, 1), so times 32767 it fits; NaN is caught first because clamp
// would pass it through.
std::int16_t soft_clip(float mixed) {
  float v = std::tanh(SOFT_CLIP_GAIN * mixed) * 32767.0f;
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);
}

// A fraction of a sample is truncated and waits for a later pass; a zero, negative or NaN time
// gives 0, and an overflowing one saturates.
std::uint64_t target_samples(Duration active) {
  const auto ns = active.count();
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const double target = seconds * static_cast<double>(TARGET_SAMPLE_RATE);
  if (!(target > 0)) return 0;
  if (target >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

// --- the file -------------------------------------------------------------------

namespace {

class FdSink final : public WavSink {
 public:
  explicit FdSink(UniqueFd fd) : fd_(std::move(fd)) {}
  ssize_t pwrite(const void* data, std::size_t size, std::uint64_t offset) override {
    return ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset));
  }
  int fdatasync() override { return ::fdatasync(fd_.get()); }
  int truncate(std::uint64_t length) override { return ::ftruncate(fd_.get(), static_cast<off_t>(length)); }
  int close() override { return ::close(fd_.release()); }

 private:
  UniqueFd fd_;
};

// Writes `size` bytes at `offset` as far as the sink takes them; `done`
// counts the bytes written, also when a write fails part-way.
Result<void> write_at(WavSink& sink, const char* data, std::size_t size, std::uint64_t offset, std::size_t& done) {
  // EINTR is retried; a zero-byte write fails rather than looping forever.
  done = 0;
  while (done < size) {
    const ssize_t n = sink.pwrite(data + done, size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) return fail("write zero");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_at(WavSink& sink, const unsigned char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done;
  return write_at(sink, reinterpret_cast<const char*>(data), size, offset, done);
}

}  // namespace

std::unique_ptr<WavSink> file_sink(UniqueFd fd) { return std::make_unique<FdSink>(std::move(fd)); }

AppError wav_create_error(int err) { return AppError("WAV dosyası oluşturulamadı", {std::strerror(err)}); }

WavFile::WavFile(std::unique_ptr<WavSink> sink)
    : sink_(std::move(sink)), buffer_(std::make_unique<char[]>(kWriteBufferBytes)) {}

// A file never completed is flushed and closed, but its sizes are left as last written.
WavFile::~WavFile() {
  if (!sink_) return;
  (void)write_buffer();
  sink_->close();
}

Result<WavFile> WavFile::create(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(wav_create_error(errno));
  return create(file_sink(std::move(fd)));
}

Result<WavFile> WavFile::create(std::unique_ptr<WavSink> sink) {
  WavFile wav(std::move(sink));
  unsigned char h[WAV_HEADER_BYTES] = {};
  std::memcpy(h, "RIFF", 4);
  // The rest: PCM format 1, one channel, byte rate of two bytes per sample, block align 2, 16
  // bits; 36 is the RIFF size with no data, and the data size stays 0.
  put_u32(h + 4, 36);  // an empty WAV until the first sizes are written
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, TARGET_SAMPLE_RATE);
  put_u32(h + 28, TARGET_SAMPLE_RATE * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  // The header goes out at once: even an empty recording is a valid WAV on disk.
  if (auto r = write_at(*wav.sink_, h, sizeof h, 0); !r) return fail(r.error());
  return wav;
}

Result<void> WavFile::append(std::span<const std::int16_t> samples) {
  // The file is little-endian, like every host this builds for.
  static_assert(std::endian::native == std::endian::little);
  auto bytes = std::as_bytes(samples);
  while (!bytes.empty()) {
    // Fills the buffer and flushes it each time it is full; a partial buffer waits for later
    // appends or sync.
    const std::size_t n = std::min(bytes.size(), kWriteBufferBytes - buffered_);
    std::memcpy(buffer_.get() + buffered_, bytes.data(), n);
    buffered_ += n;
    bytes = bytes.subspan(n);
    if (buffered_ == kWriteBufferBytes)
      if (auto r = write_buffer(); !r) return r;
  }
  return {};
}

Result<void> WavFile::write_buffer() {
  std::size_t done;
  // Data goes right after the header, past the bytes already accepted.
  auto r = write_at(*sink_, buffer_.get(), buffered_, WAV_HEADER_BYTES + data_bytes_, done);
  // Only what the writes accepted counts; the rest stays for another try.
  data_bytes_ += done;
  buffered_ -= done;
  if (buffered_ > 0) std::memmove(buffer_.get(), buffer_.get() + done, buffered_);
  return r;
}

Result<void> WavFile::sync_then_write_sizes() {
  // A failed flush is remembered: every later sync reports it without trying again.
  if (sync_error_ != 0) return fail(errno_error(sync_error_));
  // A file that cannot be flushed to the disk (EINVAL: a special file) is as
  // durable as it gets.
  if (sink_->fdatasync() != 0 && errno != EINVAL) {
    sync_error_ = errno;
    return fail(errno_error(sync_error_));
  }
  // Whole samples only: a write that stopped part-way may leave half of one.
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  // 8193 bytes written gives 8192; the RIFF size is that plus 36, and both are capped at
  // 4294967295.
  const std::uint64_t data_size = data_bytes_ & ~std::uint64_t{1};
  unsigned char riff[4], data[4];
  put_u32(riff, static_cast<std::uint32_t>(std::min(data_size + 36, max)));
  put_u32(data, static_cast<std::uint32_t>(std::min(data_size, max)));
  // The RIFF size is at offset 4, the data size at offset 40.
  if (auto r = write_at(*sink_, riff, 4, 4); !r) return r;
  return write_at(*sink_, data, 4, 40);
}

Result<void> WavFile::sync() {
  if (auto r = write_buffer(); !r) return r;
  return sync_then_write_sizes();
}

Result<void> WavFile::complete() {
  if (!sink_) return {};  // completed already
  Result<void> result = write_buffer();
  buffered_ = 0;  // what could not be written is given up
  // A dangling odd byte is cut off, and data_bytes_ shrinks only when the truncate succeeded.
  if (data_bytes_ % 2 != 0 && sink_->truncate(WAV_HEADER_BYTES + data_bytes_ - 1) == 0) data_bytes_ -= 1;
  // The first error is the one returned.
  if (auto r = sync_then_write_sizes(); !r && result) result = r;
  if (sink_->close() != 0 && result) result = fail(errno_error(errno));
  // An empty sink marks the file completed: the destructor and a second complete do nothing.
  sink_.reset();
  return result;
}

// --- the writer ------------------------------------------------------------------

MixingWriter::MixingWriter(std::filesystem::path path, std::vector<std::shared_ptr<SourceBuffer>> sources, WavFile file)
    : path_(std::move(path)), sources_(std::move(sources)), queues_(sources_.size()), file_(std::move(file)) {
  // One resampler per source, at the same index as its queue.
  for (const auto& s : sources_) resamplers_.emplace_back(s->sample_rate());
}

Result<std::unique_ptr<MixingWriter>> MixingWriter::create(std::filesystem::path path,
                                                           std::vector<std::shared_ptr<SourceBuffer>> sources) {
  auto file = WavFile::create(path);
  if (!file) return fail(file.error());
  return std::make_unique<MixingWriter>(std::move(path), std::move(sources), std::move(*file));
}

// While paused, every source's samples are still taken and then dropped with its queue, so paused
// sound never reaches the file; a source that gave nothing has its level set to 0.
Result<void> MixingWriter::pass(const RecordingClock& clock) {
  bool paused;
  {
    std::lock_guard guard(clock.lock);
    paused = clock.paused();
  }
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    sources_[i]->take_all(taken_);
    if (taken_.empty()) sources_[i]->set_level(0.0f);
    if (paused)
      queues_[i].clear();
    else
      resamplers_[i].feed(taken_, queues_[i]);
  }
  Duration active;
  {
    std::lock_guard guard(clock.lock);
    active = clock.active_elapsed();
  }
  const std::uint64_t target = target_samples(active);
  // Nothing is due until the clock has moved past what was written.
  if (target <= written_) return {};
  return write_due(target - written_);
}

Result<void> MixingWriter::write_due(std::uint64_t due) {
  // A source that ran ahead keeps only MIX_QUEUE_SLACK samples beyond this pass.
  for (auto& q : queues_) {
    // With due 1000, a queue of 1000 + MIX_QUEUE_SLACK + 200 loses its 200 oldest samples.
    if (q.size() > due + MIX_QUEUE_SLACK) q.drop_front(q.size() - (due + MIX_QUEUE_SLACK));
  }
  // Each source contributes its first min(queued, due) samples from the start
  // of the window; taking them piece by piece gives the same sums.
  std::uint64_t left = due;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMixChunk));
    mix_.assign(n, 0.0f);
    for (auto& q : queues_) {
      // A source with fewer queued samples adds nothing to the rest of the chunk.
      const std::size_t take = std::min(q.size(), n);
      const float* src = q.front();
      for (std::size_t i = 0; i < take; ++i) mix_[i] += src[i];
      q.drop_front(take);
    }
    pcm_.resize(n);
    for (std::size_t i = 0; i < n; ++i) pcm_[i] = soft_clip(mix_[i]);
    if (auto r = file_.append(pcm_); !r) {
      // written_ is set back to the whole samples the file accepted, so the next pass makes up
      // what was lost.
      written_ = file_.data_bytes() / 2;
      return r;
    }
    written_ += n;
    left -= n;
  }
  // A durable size is written once every WAV_SYNC_SAMPLES samples.
  if (written_ - synced_ >= WAV_SYNC_SAMPLES) {
    if (auto r = file_.sync(); !r) return r;
    synced_ = written_;
  }
  return {};
}

Result<FinishedRecording> MixingWriter::complete() {
  if (auto r = file_.complete(); !r) return fail(r.error());
  std::error_code ec;
  // The size is read from the completed file; 0 when it cannot be read.
  auto size = std::filesystem::file_size(path_, ec);
  return FinishedRecording{lossy_path_text(path_), static_cast<double>(written_) / TARGET_SAMPLE_RATE,
                           ec ? 0 : static_cast<std::uint64_t>(size)};
}

void MixingWriter::abandon() {
  (void)file_.complete();
  // written_ then counts only the samples that reached the file.
  written_ = file_.data_bytes() / 2;
}

Result<FinishedRecording> writer_thread_main(std::filesystem::path path, Result<UniqueFd> file,
                                             std::vector<std::shared_ptr<SourceBuffer>> sources,
                                             std::shared_ptr<std::atomic<bool>> stop_flag,
                                             std::shared_ptr<RecordingClock> clock, std::chrono::milliseconds tick) {
  if (!file) return fail(file.error());
  auto wav = WavFile::create(file_sink(std::move(*file)));
  if (!wav) return fail(wav.error());
  MixingWriter writer(std::move(path), std::move(sources), std::move(*wav));
  while (true) {
    // The flag is read before the pass: the pass that follows a stop is the last and still takes
    // what the sources pushed before it, with the clock stop already resumed.
    const bool last = stop_flag->load();
    if (auto r = writer.pass(*clock); !r) {
      writer.abandon();
      return fail(r.error());
    }
    if (last) return writer.complete();
    std::this_thread::sleep_for(tick);
  }
}

}  // namespace kasmo
