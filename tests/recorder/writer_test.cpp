#include <malloc.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "recorder/writer.hpp"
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
  std::memcpy(w.samples.data(), bytes.data() + 44, w.samples.size() * 2);
  return w;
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
  auto done = writer_thread_main(path_, {}, stop, clock, 1ms);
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
    auto done = writer_thread_main(c.path, {}, stop, std::make_shared<RecordingClock>(time_));
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kasmo
