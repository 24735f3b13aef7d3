#include "recorder/writer.hpp"

#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "recorder/recordings_dir.hpp"

namespace kasmo {

namespace {

constexpr std::size_t kWriteBufferBytes = 8192;
// The mix is built in pieces of this many samples, whatever the due count.
constexpr std::size_t kMixChunk = 4096;

AppError errno_text(int err) { return AppError(std::strerror(err)); }

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void SampleQueue::drop_front(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    clear();
  } else if (head_ >= 65536 && head_ * 2 >= data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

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

std::int16_t soft_clip(float mixed) {
  float v = std::tanh(SOFT_CLIP_GAIN * mixed) * 32767.0f;
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);
}

std::uint64_t target_samples(Duration active) {
  const auto ns = active.count();
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const double target = seconds * static_cast<double>(TARGET_SAMPLE_RATE);
  if (!(target > 0)) return 0;
  if (target >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

// --- the file -------------------------------------------------------------------

Result<WavFile> WavFile::create(const std::filesystem::path& path) {
  WavFile wav;
  wav.file_.reset(std::fopen(path.c_str(), "wb"));
  if (!wav.file_) return fail(AppError("WAV dosyası oluşturulamadı", {std::strerror(errno)}));
  wav.buffer_ = std::make_unique<char[]>(kWriteBufferBytes);
  std::setvbuf(wav.file_.get(), wav.buffer_.get(), _IOFBF, kWriteBufferBytes);

  unsigned char h[WAV_HEADER_BYTES] = {};
  std::memcpy(h, "RIFF", 4);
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
  if (std::fwrite(h, 1, sizeof h, wav.file_.get()) != sizeof h || std::fflush(wav.file_.get()) != 0)
    return fail(errno_text(errno));
  return wav;
}

Result<void> WavFile::append(std::span<const std::int16_t> samples) {
  // The file is little-endian, like every host this builds for.
  static_assert(std::endian::native == std::endian::little);
  std::size_t n = std::fwrite(samples.data(), sizeof(std::int16_t), samples.size(), file_.get());
  data_bytes_ += 2 * n;
  if (n != samples.size()) return fail(errno_text(errno));
  return {};
}

Result<void> WavFile::write_sizes() {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  unsigned char riff[4], data[4];
  put_u32(riff, static_cast<std::uint32_t>(std::min(data_bytes_ + 36, max)));
  put_u32(data, static_cast<std::uint32_t>(std::min(data_bytes_, max)));
  std::FILE* f = file_.get();
  if (std::fflush(f) != 0) return fail(errno_text(errno));
  if (std::fseek(f, 4, SEEK_SET) != 0 || std::fwrite(riff, 1, 4, f) != 4) return fail(errno_text(errno));
  if (std::fseek(f, 40, SEEK_SET) != 0 || std::fwrite(data, 1, 4, f) != 4) return fail(errno_text(errno));
  if (std::fseek(f, 0, SEEK_END) != 0 || std::fflush(f) != 0) return fail(errno_text(errno));
  return {};
}

Result<void> WavFile::sync() {
  if (auto r = write_sizes(); !r) return r;
  if (::fdatasync(::fileno(file_.get())) != 0 && errno != EINVAL) return fail(errno_text(errno));
  return {};
}

Result<void> WavFile::complete() {
  auto sizes = write_sizes();
  std::FILE* f = file_.release();
  if (std::fclose(f) != 0 && sizes) return fail(errno_text(errno));
  return sizes;
}

// --- the writer ------------------------------------------------------------------

MixingWriter::MixingWriter(std::filesystem::path path, std::vector<std::shared_ptr<SourceBuffer>> sources, WavFile file)
    : path_(std::move(path)), sources_(std::move(sources)), queues_(sources_.size()), file_(std::move(file)) {
  for (const auto& s : sources_) resamplers_.emplace_back(s->sample_rate());
}

Result<std::unique_ptr<MixingWriter>> MixingWriter::create(std::filesystem::path path,
                                                           std::vector<std::shared_ptr<SourceBuffer>> sources) {
  auto file = WavFile::create(path);
  if (!file) return fail(file.error());
  return std::unique_ptr<MixingWriter>(new MixingWriter(std::move(path), std::move(sources), std::move(*file)));
}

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
  if (target <= written_) return {};
  return write_due(target - written_);
}

Result<void> MixingWriter::write_due(std::uint64_t due) {
  // A source that ran ahead keeps only MIX_QUEUE_SLACK samples beyond this pass.
  for (auto& q : queues_) {
    if (q.size() > due + MIX_QUEUE_SLACK) q.drop_front(q.size() - (due + MIX_QUEUE_SLACK));
  }
  // Each source contributes its first min(queued, due) samples from the start
  // of the window; taking them piece by piece gives the same sums.
  std::uint64_t left = due;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMixChunk));
    mix_.assign(n, 0.0f);
    for (auto& q : queues_) {
      const std::size_t take = std::min(q.size(), n);
      const float* src = q.front();
      for (std::size_t i = 0; i < take; ++i) mix_[i] += src[i];
      q.drop_front(take);
    }
    pcm_.resize(n);
    for (std::size_t i = 0; i < n; ++i) pcm_[i] = soft_clip(mix_[i]);
    if (auto r = file_.append(pcm_); !r) {
      written_ = file_.data_bytes() / 2;
      return r;
    }
    written_ += n;
    left -= n;
  }
  if (written_ - synced_ >= WAV_SYNC_SAMPLES) {
    if (auto r = file_.sync(); !r) return r;
    synced_ = written_;
  }
  return {};
}

Result<FinishedRecording> MixingWriter::complete() {
  if (auto r = file_.complete(); !r) return fail(r.error());
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  return FinishedRecording{lossy_path_text(path_), static_cast<double>(written_) / TARGET_SAMPLE_RATE,
                           ec ? 0 : static_cast<std::uint64_t>(size)};
}

void MixingWriter::abandon() { (void)file_.complete(); }

Result<FinishedRecording> writer_thread_main(std::filesystem::path path,
                                             std::vector<std::shared_ptr<SourceBuffer>> sources,
                                             std::shared_ptr<std::atomic<bool>> stop_flag,
                                             std::shared_ptr<RecordingClock> clock, std::chrono::milliseconds tick) {
  auto writer = MixingWriter::create(std::move(path), std::move(sources));
  if (!writer) return fail(writer.error());
  while (true) {
    const bool last = stop_flag->load();
    if (auto r = (*writer)->pass(*clock); !r) {
      (*writer)->abandon();
      return fail(r.error());
    }
    if (last) return (*writer)->complete();
    std::this_thread::sleep_for(tick);
  }
}

}  // namespace kasmo
