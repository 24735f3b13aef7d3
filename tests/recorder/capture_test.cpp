/*
 * Tests the recorder's input path. sample_to_float scales each sample format, downmix averages
 * interleaved frames to mono, and SourceBuffer keeps an RMS level and a bounded queue. The
 * per-format callbacks combine those three, and capture_thread_main picks microphone and output
 * devices from a ScriptedAudioHost. The capture thread opens a stream for each chosen device and
 * sends a single report holding a buffer for each source that opened, plus a message for each
 * problem. When the stop flag is set, every stream it opened must be closed. input_device_names is
 * checked last.
 */
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/capture.hpp"
#include "recorder/source_buffer.hpp"
#include "support/scripted_audio_host.hpp"

namespace kasmo {
namespace {

using testing::ScriptedAudioHost;
using testing::ScriptedDevice;

TEST(SampleConversion, EachFormatToFullScale) {
  struct Case {
    const char* what;
    float got;
    float want;
  };
  // Signed 16-bit divides by 32767, so -32768 lands just below -1. 32-bit divides by 2^31, so
  // 1<<30 gives 0.5 and INT32_MIN gives -1. Unsigned 16-bit subtracts 32768 and divides by 32768.
  const Case cases[] = {
      {"f32 unchanged", sample_to_float(-0.25f), -0.25f},
      {"i16 max", sample_to_float(std::int16_t{32767}), 1.0f},
      {"i16 min is below -1", sample_to_float(std::int16_t{-32768}), -32768.0f / 32767.0f},
      {"i16 one", sample_to_float(std::int16_t{1}), 1.0f / 32767.0f},
      {"i32 min", sample_to_float(std::int32_t{INT32_MIN}), -1.0f},
      {"i32 half", sample_to_float(std::int32_t{1 << 30}), 0.5f},
      {"u16 zero", sample_to_float(std::uint16_t{0}), -1.0f},
      {"u16 middle", sample_to_float(std::uint16_t{32768}), 0.0f},
      {"u16 max", sample_to_float(std::uint16_t{65535}), 32767.0f / 32768.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_LT(sample_to_float(std::int16_t{-32768}), -1.0f);
}

TEST(SampleConversion, DownMixAveragesFramesAndKeepsAShortLastFrame) {
  // Five samples in two channels make three frames; the short last frame is still divided by 2,
  // giving 20000/32767/2.
  const std::int16_t stereo[] = {1000, 3000, -32768, 32767, 20000};
  std::vector<float> out;
  downmix(std::span<const std::int16_t>(stereo), 2, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (1000 / 32767.0f + 3000 / 32767.0f) / 2.0f);
  EXPECT_EQ(out[1], (-32768 / 32767.0f + 1.0f) / 2.0f);
  EXPECT_EQ(out[2], 20000 / 32767.0f / 2.0f);  // the fifth sample alone, still divided by 2

  const float mono[] = {0.5f, -0.25f};
  // A channel count of 0 is treated as mono, and the samples are copied through.
  downmix(std::span<const float>(mono), 0, out);  // 0 channels: mono
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f}));
}

TEST(SourceBuffer, PushSetsTheLevelAndQueues) {
  SourceBuffer b(16000);
  const float block[] = {3.0f, -4.0f};
  b.push(block);
  // The level is the RMS of the last block: sqrt((9 + 16) / 2) = sqrt(12.5).
  EXPECT_FLOAT_EQ(b.level(), std::sqrt(12.5f));
  EXPECT_EQ(b.queued(), 2u);

  b.push({});  // an empty block touches neither
  EXPECT_FLOAT_EQ(b.level(), std::sqrt(12.5f));
  EXPECT_EQ(b.queued(), 2u);

  std::vector<float> taken;
  // take_all moves out everything queued and leaves the queue empty.
  b.take_all(taken);
  EXPECT_EQ(taken, (std::vector<float>{3.0f, -4.0f}));
  EXPECT_EQ(b.queued(), 0u);
}

TEST(SourceBuffer, KeepsTheNewestTenSeconds) {
  SourceBuffer b(48000);
  std::vector<float> block(480);
  // 1100 blocks of 480 samples are 11 s at 48000 Hz. Only the newest 480000 are kept, so the first
  // second is dropped: the first kept value is 48000 and the last is 527999.
  for (int i = 0; i < 11 * 100; ++i) {
    for (int j = 0; j < 480; ++j) block[j] = static_cast<float>(i * 480 + j);
    b.push(block);
  }
  std::vector<float> taken;
  b.take_all(taken);
  ASSERT_EQ(taken.size(), 480000u);
  EXPECT_EQ(taken.front(), 48000.0f);
  EXPECT_EQ(taken.back(), 527999.0f);
}

TEST(DataCallbacks, ConvertDownMixAndPush) {
  auto b = SourceBuffer::create(8000);
  std::vector<float> scratch;
  // The stereo frame (0, 65535) averages to (-1 + 32767/32768) / 2, and (32768, 32768) to 0. The
  // mono i32 block gives -1 and 0, so its RMS is sqrt(0.5).
  const std::uint16_t u16[] = {0, 65535, 32768, 32768};
  on_input_u16(*b, 2, u16, scratch);
  const std::int32_t i32[] = {INT32_MIN, 0};
  on_input_i32(*b, 1, i32, scratch);
  std::vector<float> taken;
  b->take_all(taken);
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], (-1.0f + 32767.0f / 32768.0f) / 2.0f);
  EXPECT_EQ(taken[1], 0.0f);
  EXPECT_EQ(taken[2], -1.0f);
  EXPECT_EQ(taken[3], 0.0f);
  EXPECT_FLOAT_EQ(b->level(), std::sqrt(0.5f));  // the last block's RMS
}

// --- the capture thread ------------------------------------------------------------

struct Outcome {
  bool mic = false;
  bool system = false;
  std::vector<std::string> messages;
  std::vector<std::string> recorded_from;  // devices whose stream received samples
};

// Waits up to 30 s for the report, then feeds 4 samples to every named device, noting which ones
// had a stream. Afterwards it stops and joins the thread, then checks that no stream is left open.
Outcome capture(ScriptedAudioHost& host, const std::string& mic_device, bool capture_system,
                const std::vector<std::string>& names) {
  auto [sender, receiver] = ReportChannel::make();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t(capture_thread_main, std::ref(host), std::move(sender), mic_device, stop, capture_system,
                std::chrono::milliseconds(1));
  auto report = receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  Outcome o;
  if (report) {
    o.mic = report->mic != nullptr;
    o.system = report->system != nullptr;
    o.messages = report->messages;
  }
  for (const auto& n : names)
    if (host.deliver(n, 4) > 0) o.recorded_from.push_back(n);
  stop->store(true);
  t.join();
  EXPECT_EQ(host.open_streams(), 0u);
  return o;
}

// A microphone keeps ScriptedDevice's default flow and format, while a speaker is a render device
// with 44100 Hz, 2 channels and f32 samples.
ScriptedDevice mic(std::string name) {
  ScriptedDevice d;
  d.name = std::move(name);
  return d;
}
ScriptedDevice speaker(std::string name) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.flow = DataFlow::Render;
  d.format = {44100, 2, SampleFormat::F32};
  return d;
}

// A named microphone must match exactly, or the default is used without a message, and unreadable
// names are skipped. A failed enumeration tries no default, yet the output still opens. A stream
// that fails to start still yields a buffer, with a "play: " message.
TEST(CaptureThread, ChoosesOpensAndReports) {
  const std::string gone(kAudioDeviceNotAvailable);
  const std::string wrong_type(kAudioStreamTypeNotSupported);
  struct Case {
    const char* what;
    std::vector<ScriptedDevice> devices;
    std::optional<std::string> default_in, default_out;
    std::string mic_device;
    bool capture_system = true;
    std::optional<std::string> enumeration_error;
    Outcome want;
  };
  auto u8_mic = mic("Cheap Mic");
  u8_mic.format.sample_format = SampleFormat::U8;
  auto broken_speaker = speaker("Speakers");
  broken_speaker.build_error = gone;
  auto unstartable = mic("Mic");
  unstartable.start_error = std::string(kAudioStreamStartFailed);
  auto unnamed = mic("Nameless");
  unnamed.name_error = "name unreadable";

  // clang-format off
  const Case cases[] = {
      {"defaults", {mic("Mic"), mic("USB Mic"), speaker("Speakers")}, "Mic", "Speakers", "", true, {},
       {true, true, {}, {"Mic", "Speakers"}}},
      {"named microphone", {mic("Mic"), mic("USB Mic"), speaker("Speakers")}, "Mic", "Speakers", "USB Mic", true, {},
       {true, true, {}, {"USB Mic", "Speakers"}}},
      {"name differs in case: the default, silently", {mic("Mic"), mic("USB Mic")}, "Mic", {}, "usb mic", false, {},
       {true, false, {}, {"Mic"}}},
      {"unreadable names are passed over", {unnamed, mic("Mic")}, "Mic", {}, "Nameless", false, {},
       {true, false, {}, {"Mic"}}},
      {"enumeration fails: the default is not tried", {mic("Mic"), speaker("Speakers")}, "Mic", "Speakers",
       "USB Mic", true, "enumeration broke", {false, true, {"mic: enumeration broke"}, {"Speakers"}}},
      {"no microphone", {speaker("Speakers")}, {}, "Speakers", "", true, {},
       {false, true, {"mic: mikrofon bulunamadı"}, {"Speakers"}}},
      {"unsupported format", {u8_mic}, "Cheap Mic", {}, "", false, {},
       {false, false, {"mic: desteklenmeyen örnek biçimi: U8"}, {}}},
      {"system sound off", {mic("Mic"), speaker("Speakers")}, "Mic", "Speakers", "", false, {},
       {true, false, {}, {"Mic"}}},
      {"no output device", {mic("Mic")}, "Mic", {}, "", true, {},
       {true, false, {"system: ses çıkış cihazı bulunamadı"}, {"Mic"}}},
      {"output is not a render endpoint", {mic("Mic"), mic("Line In")}, "Mic", "Line In", "", true, {},
       {true, false, {"system: " + wrong_type}, {"Mic"}}},
      {"microphone is not a capture endpoint", {speaker("Speakers")}, "Speakers", {}, "", false, {},
       {false, false, {"mic: " + wrong_type}, {}}},
      {"output stream fails to open", {mic("Mic"), broken_speaker}, "Mic", "Speakers", "", true, {},
       {true, false, {"system: " + gone}, {"Mic"}}},
      {"a stream that cannot start still counts", {unstartable}, "Mic", {}, "", false, {},
       {true, false, {"play: " + std::string(kAudioStreamStartFailed)}, {}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh host per case, so streams and failures do not carry over.
    ScriptedAudioHost host(c.devices, c.default_in, c.default_out);
    if (c.enumeration_error) host.fail_enumeration(*c.enumeration_error);
    std::vector<std::string> names;
    for (const auto& d : c.devices) names.push_back(d.name);
    Outcome o = capture(host, c.mic_device, c.capture_system, names);
    EXPECT_EQ(o.mic, c.want.mic);
    EXPECT_EQ(o.system, c.want.system);
    EXPECT_EQ(o.messages, c.want.messages);
    EXPECT_EQ(o.recorded_from, c.want.recorded_from);
  }
}

// A stream error after start prints exactly one line to stderr, and the stream then takes no
// samples, so its buffer stays empty.
TEST(CaptureThread, StreamFailureIsOneLineAndSilencesTheSource) {
  ScriptedAudioHost host({mic("Mic")}, "Mic", {});
  auto [sender, receiver] = ReportChannel::make();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t(capture_thread_main, std::ref(host), std::move(sender), "", stop, false, std::chrono::milliseconds(1));
  auto report = receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(report && report->mic);
  ::testing::internal::CaptureStderr();
  host.fail_streams("Mic", std::string(kAudioDeviceNotAvailable));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[recorder] akış hatası: " + std::string(kAudioDeviceNotAvailable) + "\n");
  EXPECT_EQ(host.deliver("Mic", 10), 0u);
  EXPECT_EQ(report->mic->queued(), 0u);
  stop->store(true);
  t.join();
}

TEST(InputDevices, NamesOfCaptureDevicesOnly) {
  auto unnamed = mic("Nameless");
  unnamed.name_error = "unreadable";
  ScriptedAudioHost host({mic("Mic"), speaker("Speakers"), unnamed, mic("USB Mic")}, "Mic", "Speakers");
  // Only capture devices with readable names are listed, and a failed enumeration gives an empty
  // list rather than an error.
  EXPECT_EQ(input_device_names(host), (std::vector<std::string>{"Mic", "USB Mic"}));
  host.fail_enumeration("broken");
  EXPECT_TRUE(input_device_names(host).empty());
  ScriptedAudioHost empty({}, {}, {});
  EXPECT_TRUE(input_device_names(empty).empty());
}

}  // namespace
}  // namespace kasmo
