#include <fcntl.h>
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "recorder/writer.hpp"
#include "support/file_size_limit.hpp"
#include "support/recorder_doubles.hpp"
#include "support/temp_dir.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;

std::vector<float> resample(std::uint32_t rate, const std::vector<float>& input,
                            std::vector<std::size_t>* groups = nullptr) {
  ResamplerState r(rate);
  SampleQueue q;
  std::size_t since = 0;
  for (float x : input) {
    std::size_t before = q.size();
    r.feed(std::span<const float>(&x, 1), q);
    ++since;
    if (q.size() > before) {
      if (groups) groups->push_back(since);
      since = 0;
    }
  }
  return std::vector<float>(q.front(), q.front() + q.size());
}

TEST(Resampler, BoxAveragesTo16k) {
  // 48 kHz: each output is the mean of 3 inputs.
  EXPECT_EQ(resample(48000, {0, 1, 2, 3, 4, 5, 6}), (std::vector<float>{1, 4}));

  // 44.1 kHz: means of 3 and sometimes 2, 16000 per second.
  std::vector<std::size_t> groups;
  auto out = resample(44100, std::vector<float>(44100, 0.25f), &groups);
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
  for (float v : out) EXPECT_EQ(v, 0.25f);
  std::size_t twos = std::count(groups.begin(), groups.end(), 2u),
              threes = std::count(groups.begin(), groups.end(), 3u);
  EXPECT_EQ(twos + threes, groups.size());
  EXPECT_GT(threes, twos);

  // Below 16 kHz: one output per input, never two.
  EXPECT_EQ(resample(8000, {0.5f, -0.5f, 0.25f}), (std::vector<float>{0.5f, -0.5f, 0.25f}));
}

TEST(SoftClip, TanhOfNineTenthsTruncatedAndNeverMinus32768) {
  struct Case {
    float mixed;
    std::int16_t want;
  };
  const Case cases[] = {
      {0.0f, 0},
      {1.0f, static_cast<std::int16_t>(std::tanh(0.9f) * 32767.0f)},
      {1.5f, static_cast<std::int16_t>(std::tanh(1.35f) * 32767.0f)},  // microphone 1.0 + system 0.5
      {-1.0f, static_cast<std::int16_t>(-(std::tanh(0.9f) * 32767.0f))},
      {100.0f, 32767},
      {-100.0f, -32767},
      {-INFINITY, -32767},
      {NAN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(soft_clip(c.mixed), c.want) << c.mixed;
  EXPECT_EQ(soft_clip(1.0f), 23470);  // not 32767
}

TEST(TargetSamples, TruncatesTheActiveTime) {
  EXPECT_EQ(target_samples(0ns), 0u);
  EXPECT_EQ(target_samples(1s), 16000u);
  EXPECT_EQ(target_samples(62'499ns), 0u);
  EXPECT_EQ(target_samples(62'500ns), 1u);
  EXPECT_EQ(target_samples(3600s + 1ms), 57'600'016u);
}

struct Wav {
  std::uint32_t riff_size = 0, data_size = 0;
  std::vector<std::int16_t> samples;  // everything after the header
  std::string header;
};

Wav read_wav(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  Wav w;
  if (bytes.size() < 44) return w;
  w.header = bytes.substr(0, 44);
  std::memcpy(&w.riff_size, bytes.data() + 4, 4);
  std::memcpy(&w.data_size, bytes.data() + 40, 4);
  w.samples.resize((bytes.size() - 44) / 2);
  if (!w.samples.empty()) std::memcpy(w.samples.data(), bytes.data() + 44, w.samples.size() * 2);
  return w;
}

// The file as the start hands it to the writer: created (or truncated), or
// the error of its creation.
Result<UniqueFd> created_file(const std::filesystem::path& p) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(wav_create_error(errno));
  return fd;
}

class Writer : public ::testing::Test {
 protected:
  std::unique_ptr<MixingWriter> make(std::vector<std::shared_ptr<SourceBuffer>> sources) {
    auto w = MixingWriter::create(path_, std::move(sources));
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  void advance(Duration d) { time_->advance(d); }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "kasmo-test.wav";
  std::shared_ptr<testing::ManualTime> time_ = std::make_shared<testing::ManualTime>();
  RecordingClock clock_{time_};
  Writer() { clock_.started = time_->now(); }
};

TEST_F(Writer, CompletedFileIsTheHeaderAndTheSamples) {
  auto w = make({});
  advance(250ms);
  ASSERT_TRUE(w->pass(clock_));
  auto done = w->complete();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seconds, 0.25);
  EXPECT_EQ(done->bytes, 44u + 8000u);
  EXPECT_EQ(done->path, path_.string());
  Wav wav = read_wav(path_);
  const char header[] =
      "RIFF\x64\x1f\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x40\x1f\0\0";
  EXPECT_EQ(wav.header, std::string(header, 44));
  EXPECT_EQ(wav.samples, std::vector<std::int16_t>(4000, 0));  // silent sources still fill the time
}

TEST_F(Writer, MixesSourcesThenSoftClips) {
  auto mic = SourceBuffer::create(16000), system = SourceBuffer::create(16000);
  auto w = make({mic, system});
  mic->push(std::vector<float>(16, 1.0f));
  system->push(std::vector<float>(8, 0.5f));
  advance(1ms);  // 16 samples due
  ASSERT_TRUE(w->pass(clock_));
  ASSERT_TRUE(w->complete());
  auto samples = read_wav(path_).samples;
  ASSERT_EQ(samples.size(), 16u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(samples[i], soft_clip(1.5f));
  for (int i = 8; i < 16; ++i) EXPECT_EQ(samples[i], soft_clip(1.0f));  // system ran short: silence
}

TEST_F(Writer, SurplusBeyondTheSlackIsDroppedOldestFirst) {
  auto src = SourceBuffer::create(16000);
  auto w = make({src});
  std::vector<float> ramp(20000);
  for (int i = 0; i < 20000; ++i) ramp[i] = static_cast<float>(i) * 1e-5f;
  src->push(ramp);
  advance(50ms);  // 800 due
  ASSERT_TRUE(w->pass(clock_));
  EXPECT_EQ(w->written(), 800u);
  EXPECT_EQ(w->pending(0), 8000u);
  ASSERT_TRUE(w->complete());
  auto samples = read_wav(path_).samples;
  ASSERT_EQ(samples.size(), 800u);
  EXPECT_EQ(samples.front(), soft_clip(ramp[11200]));
  EXPECT_EQ(samples.back(), soft_clip(ramp[11999]));
}

TEST_F(Writer, PauseWritesNothingAndDiscardsWhatArrives) {
  auto src = SourceBuffer::create(16000);
  auto w = make({src});
  advance(100ms);
  ASSERT_TRUE(w->pass(clock_));
  ASSERT_EQ(w->written(), 1600u);

  clock_.pause();
  src->push(std::vector<float>(16000, 0.5f));
  advance(10min);
  ASSERT_TRUE(w->pass(clock_));
  EXPECT_EQ(w->written(), 1600u);
  EXPECT_EQ(w->pending(0), 0u);
  EXPECT_EQ(src->queued(), 0u);

  clock_.resume();
  advance(50ms);
  ASSERT_TRUE(w->pass(clock_));
  EXPECT_EQ(w->written(), 2400u);
  auto done = w->complete();
  ASSERT_TRUE(done);
  EXPECT_DOUBLE_EQ(done->seconds, 0.15);
}

TEST_F(Writer, LevelDropsToZeroWhenAPassBringsNothing) {
  auto src = SourceBuffer::create(16000);
  auto w = make({src});
  src->push(std::vector<float>(10, 0.5f));
  ASSERT_TRUE(w->pass(clock_));
  EXPECT_EQ(src->level(), 0.5f);
  ASSERT_TRUE(w->pass(clock_));
  EXPECT_EQ(src->level(), 0.0f);
}

// A crash leaves a valid WAV: after each second of sound the header on disk
// already names the data that is on disk.
TEST_F(Writer, SizeFieldsFollowTheDataOnDiskEverySecond) {
  auto w = make({});
  struct Step {
    Duration advance;
    std::uint32_t data_on_header;
  };
  const Step steps[] = {{500ms, 0}, {500ms, 32000}, {900ms, 32000}, {200ms, 67200}, {1500ms, 115200}};
  Wav empty = read_wav(path_);  // on disk from the start: a valid empty WAV
  EXPECT_EQ(empty.header.size(), 44u);
  EXPECT_EQ(empty.riff_size, 36u);
  EXPECT_EQ(empty.data_size, 0u);
  for (const auto& s : steps) {
    advance(s.advance);
    ASSERT_TRUE(w->pass(clock_));
    Wav wav = read_wav(path_);
    EXPECT_EQ(wav.data_size, s.data_on_header);
    EXPECT_EQ(wav.riff_size, s.data_on_header + 36);
    EXPECT_GE(wav.samples.size() * 2, s.data_on_header);
  }
  auto done = w->complete();
  ASSERT_TRUE(done);
  Wav wav = read_wav(path_);
  EXPECT_EQ(wav.data_size, 115200u);
  EXPECT_EQ(wav.samples.size(), 57600u);
  EXPECT_EQ(done->bytes, 44u + 115200u);
}

TEST_F(Writer, ThreadEndsAfterThePassThatSawTheFlag) {
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto clock = std::make_shared<RecordingClock>(time_);
  clock->started = time_->now();
  advance(2s);
  auto done = writer_thread_main(path_, created_file(path_), {}, stop, clock, 1ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seconds, 2.0);
  EXPECT_EQ(done->bytes, 44u + 64000u);
}

// A file given up without completion (a writer ended by an exception) still
// gets the samples that were waiting in its write buffer.
TEST_F(Writer, FileDroppedWithoutCompletionKeepsItsBufferedSamples) {
  std::vector<std::int16_t> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i + 1);
  {
    // Freed memory is overwritten at once, so that nothing is read from it unnoticed.
    struct Perturb {
      Perturb() { mallopt(M_PERTURB, 0xa5); }
      ~Perturb() { mallopt(M_PERTURB, 0); }
    } perturb;
    auto wav = WavFile::create(path_);
    ASSERT_TRUE(wav);
    ASSERT_TRUE(wav->append(samples));
  }
  EXPECT_EQ(read_wav(path_).samples, samples);
}

TEST_F(Writer, FileThatCannotBeCreatedOrWritten) {
  struct Case {
    std::filesystem::path path;
    const char* want;
  };
  const Case cases[] = {
      {dir_.path() / "missing" / "x.wav", "WAV dosyası oluşturulamadı: No such file or directory"},
      {"/dev/full", "No space left on device"},  // a write fails: the system's text alone
  };
  for (const auto& c : cases) {
    auto stop = std::make_shared<std::atomic<bool>>(true);
    auto done = writer_thread_main(c.path, created_file(c.path), {}, stop, std::make_shared<RecordingClock>(time_));
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().text(), c.want) << c.path;
  }
}

// A disk that fills up during the recording (a file size limit stands in for
// it): the file is completed with size fields that name exactly the whole
// samples on the disk, however the writes stopped.
TEST_F(Writer, FullDiskLeavesSizeFieldsThatNameWhatIsOnTheDisk) {
  struct Case {
    const char* what;
    Duration active;
    rlim_t limit;
    std::uint32_t data_on_disk;
  };
  const Case cases[] = {
      {"a write stops in the middle of a sample", 1s, 44 + 10001, 10000},
      {"a write stops at the end of a buffer", 1s, 44 + 2 * 8192, 2 * 8192},
      {"the last write, when the file is completed, stops", 100ms, 44 + 3001, 3000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_.path() / ("full-" + std::to_string(n++) + ".wav");
    auto src = SourceBuffer::create(16000);
    src->push(std::vector<float>(16000, 0.5f));
    auto clock = std::make_shared<RecordingClock>(time_);
    clock->started = time_->now();
    advance(c.active);
    Result<FinishedRecording> done;
    {
      testing::ScopedFileSizeLimit limit(c.limit);
      done = writer_thread_main(path, created_file(path), {src}, std::make_shared<std::atomic<bool>>(true), clock);
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "File too large");
    EXPECT_EQ(std::filesystem::file_size(path), 44u + c.data_on_disk);
    Wav wav = read_wav(path);
    EXPECT_EQ(wav.data_size, c.data_on_disk);
    EXPECT_EQ(wav.riff_size, c.data_on_disk + 36);
    EXPECT_EQ(wav.samples, std::vector<std::int16_t>(c.data_on_disk / 2, soft_clip(0.5f)));
  }
}

// The greatest data size that a header claims, by either size field.
std::uint32_t claimed_data(const std::string& file) {
  auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    if (file.size() >= at + 4) std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  const std::uint32_t riff = u32_at(4);
  return std::max(u32_at(40), riff >= 36 ? riff - 36 : 0u);
}

// A model of the disk under a file. `shown` is what the file shows; what a
// crash surely leaves is `synced`, the content at the last fdatasync. Writes
// made since then may or may not have reached the disk, each on its own, so a
// header written since then may be there while the data it counts is not.
struct Disk {
  std::string shown, synced;
  int syncs = 0;
  // The greatest data size claimed by any header that may be on the disk.
  std::uint32_t claim = 0;
  // The points at which a crash could leave a header that claims data the
  // disk lacks.
  std::vector<std::string> faults;

  void check(const char* after) {
    claim = std::max(claim, claimed_data(shown));
    const std::size_t kept = std::min(shown.size(), synced.size());
    const std::uint64_t durable = kept > 44 ? kept - 44 : 0;
    if (claim > durable)
      faults.push_back(std::string("after ") + after + ": the header may claim " + std::to_string(claim) +
                       " bytes, the disk holds " + std::to_string(durable));
  }
};

class DiskSink final : public WavSink {
 public:
  explicit DiskSink(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}
  ssize_t pwrite(const void* data, std::size_t size, std::uint64_t offset) override {
    auto& f = disk_->shown;
    if (f.size() < offset + size) f.resize(offset + size, '\0');
    f.replace(offset, size, static_cast<const char*>(data), size);
    disk_->check("pwrite");
    return static_cast<ssize_t>(size);
  }
  int fdatasync() override {
    disk_->synced = disk_->shown;
    disk_->claim = claimed_data(disk_->synced);
    ++disk_->syncs;
    disk_->check("fdatasync");
    return 0;
  }
  int truncate(std::uint64_t length) override {
    disk_->shown.resize(length);
    disk_->check("truncate");
    return 0;
  }
  int close() override { return 0; }

 private:
  std::shared_ptr<Disk> disk_;
};

// The data reaches the disk before the size fields that count it: wherever a
// crash or a power loss strikes, the header on the disk never claims samples
// that the disk does not hold.
TEST_F(Writer, SizeFieldsNeverClaimDataThatIsNotYetOnTheDisk) {
  auto disk = std::make_shared<Disk>();
  auto wav = WavFile::create(std::make_unique<DiskSink>(disk));
  ASSERT_TRUE(wav);
  auto src = SourceBuffer::create(16000);
  MixingWriter w(path_, {src}, std::move(*wav));
  for (int pass = 0; pass < 70; ++pass) {  // 3.5 s in passes of 50 ms
    src->push(std::vector<float>(800, 0.25f));
    advance(50ms);
    ASSERT_TRUE(w.pass(clock_));
  }
  EXPECT_EQ(disk->syncs, 3);
  EXPECT_EQ(claimed_data(disk->shown), 3 * 32000u);  // the sizes followed the data every second
  ASSERT_TRUE(w.complete());
  EXPECT_EQ(disk->faults, std::vector<std::string>{});
  EXPECT_EQ(disk->shown.size(), 44u + 112000u);
  EXPECT_EQ(claimed_data(disk->shown), 112000u);
}

}  // namespace
}  // namespace kasmo
