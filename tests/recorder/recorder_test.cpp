/*
 * Unit tests for recorder timekeeping and state changes, with no audio threads. A ManualTime
 * drives RecordingClock and a Recorder whose active recording holds only a stop flag, a clock and
 * a mic buffer. This lets active time, pause and resume, the status JSON and stop be checked with
 * exact numbers. The idle test checks the error text when nothing is recording.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "recorder/commands.hpp"
#include "recorder/recorder.hpp"
#include "support/recorder_doubles.hpp"

namespace kasmo {
namespace {

using namespace std::chrono_literals;

// Worked from the table: 5 s running with 2 s of ended pauses gives 3 s. Paused 5 s ago after
// starting 7 s ago gives 2 s, or 1 s with 1 s of earlier pauses. A pause instant later than now
// adds nothing, and a negative result is clamped to 0.
TEST(RecordingClock, ActiveTimeIsElapsedMinusPausesSaturatingAtZero) {
  auto time = std::make_shared<testing::ManualTime>();
  const Instant t0 = time->now();
  struct Case {
    const char* what;
    std::optional<Duration> started;  // relative to t0
    std::optional<Duration> paused_at;
    Duration paused_total;
    Duration want;
  };
  const Case cases[] = {
      {"not started", {}, {}, 0s, 0s},
      {"running", -5s, {}, 0s, 5s},
      {"ended pauses", -5s, {}, 2s, 3s},
      {"paused now", -7s, -5s, 0s, 2s},
      {"paused now after earlier pauses", -7s, -5s, 1s, 1s},
      {"pause in the future counts as zero", -3s, 4s, 0s, 3s},
      {"start in the future", 2s, {}, 0s, 0s},
      {"more paused than elapsed", -1s, {}, 5s, 0s},
  };
  for (const auto& c : cases) {
    // A fresh clock per row shares the one ManualTime, so no state carries over between cases.
    RecordingClock clock(time);
    if (c.started) clock.started = t0 + *c.started;
    if (c.paused_at) clock.paused_at = t0 + *c.paused_at;
    clock.paused_total = c.paused_total;
    EXPECT_EQ(clock.active_elapsed(), c.want) << c.what;
  }
}

// A recording without threads: enough for status and pause.
class RecorderState : public ::testing::Test {
 protected:
  // Only a mic buffer exists, so status reports hasMic but not hasSystem. The clock starts at the
  // fixture's current instant, so seconds() equals the total time advanced.
  RecorderState() {
    auto rec = std::make_unique<ActiveRecording>();
    rec->stop_flag = std::make_shared<std::atomic<bool>>(false);
    rec->clock = std::make_shared<RecordingClock>(time_);
    rec->clock->started = time_->now();
    rec->mic_buffer = SourceBuffer::create(16000);
    recorder_.active = std::move(rec);
  }
  double seconds() { return recording_status(recorder_).seconds; }

  std::shared_ptr<testing::ManualTime> time_ = std::make_shared<testing::ManualTime>();
  // Declared after time_, so the Recorder is built with the already-created ManualTime.
  Recorder recorder_{time_};
};

// A default Recorder reports all zeros and false. Pausing and resuming both fail with the same
// text and leave nothing active.
TEST(RecorderIdle, StatusAndPause) {
  Recorder recorder;
  EXPECT_EQ(
      serialize_recording_status(recording_status(recorder)),
      R"({"recording":false,"paused":false,"seconds":0.0,"micLevel":0.0,"systemLevel":0.0,"hasMic":false,"hasSystem":false})");
  for (bool paused : {true, false}) {
    auto r = pause_recording(recorder, paused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Aktif kayıt yok.");
  }
  EXPECT_FALSE(recorder.has_active());
}

// Pausing at 2 s freezes the count. The repeat at 5 s changes nothing, and resuming at 7 s removes
// the 5 s pause, leaving 2 s. Another 1.5 s then gives 3.5 s.
TEST_F(RecorderState, PauseStopsTheClockAndKeepsItsFirstInstant) {
  time_->advance(2s);
  auto paused = pause_recording(recorder_, true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->paused);
  EXPECT_EQ(paused->seconds, 2.0);
  time_->advance(3s);
  ASSERT_TRUE(pause_recording(recorder_, true));  // second pause: no change
  EXPECT_EQ(seconds(), 2.0);
  time_->advance(2s);
  auto resumed = pause_recording(recorder_, false);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->paused);
  EXPECT_EQ(resumed->seconds, 2.0);                // the pause counted from its first request: 5 s
  ASSERT_TRUE(pause_recording(recorder_, false));  // resume without pause: no change
  time_->advance(1500ms);
  EXPECT_EQ(seconds(), 3.5);
}

TEST_F(RecorderState, StatusReportsPresentSourcesAndTheirLevels) {
  recorder_.active->mic_buffer->set_level(0.1f);
  time_->advance(12s);
  EXPECT_EQ(
      serialize_recording_status(recording_status(recorder_)),
      R"({"recording":true,"paused":false,"seconds":12.0,"micLevel":0.1,"systemLevel":0.0,"hasMic":true,"hasSystem":false})");
  recorder_.active->mic_buffer->set_level(3e-7f);
  // Going back by 12 s plus 3 µs leaves 3 µs elapsed. This shows that small values are written in
  // exponent form, as with the 3e-7 level.
  time_->advance(-12s + 3us);
  EXPECT_EQ(
      serialize_recording_status(recording_status(recorder_)),
      R"({"recording":true,"paused":false,"seconds":3e-6,"micLevel":3e-7,"systemLevel":0.0,"hasMic":true,"hasSystem":false})");
  // A NaN level is written as JSON null.
  recorder_.active->mic_buffer->set_level(NAN);
  EXPECT_NE(serialize_recording_status(recording_status(recorder_)).find(R"("micLevel":null)"), std::string::npos);
}

// Stop fails without a writer handle but still clears the active slot, so a second stop reports
// that nothing is active.
TEST_F(RecorderState, StopWithoutAWriterHandle) {
  auto r = recorder_.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "yazıcı yok");
  EXPECT_FALSE(recorder_.has_active());
  EXPECT_EQ(recorder_.stop().error().text(), "Aktif kayıt yok.");
}

}  // namespace
}  // namespace kasmo
