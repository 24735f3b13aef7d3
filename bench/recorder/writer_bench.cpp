// The writer's processing cost: an hour (or the given number of seconds) of
// 48 kHz stereo float microphone and 44.1 kHz stereo float system sound,
// delivered in 10 ms blocks through the data callbacks, mixed to 16 kHz mono
// by the writer's passes into a WAV file; next to sox doing the same down-mix,
// resampling and mix of the same input, in the same run.
//
//   recorder_bench [SECONDS]
//
// Prints the CPU time of each and the real-time factor (CPU seconds per
// second of sound).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "recorder/source_buffer.hpp"
#include "recorder/writer.hpp"

using namespace kasmo;

namespace {

// The input is one minute of each source, repeated.
constexpr int kLoopSeconds = 60;

class StepTime final : public TimeSource {
 public:
  Instant now() const override { return now_; }
  void advance(Duration d) { now_ += d; }

 private:
  Instant now_{};
};

std::vector<float> make_input(std::uint32_t rate, double hz, std::uint32_t seed) {
  std::vector<float> v(static_cast<std::size_t>(rate) * 2 * kLoopSeconds);
  std::uint32_t noise = seed;
  for (std::size_t f = 0; f < v.size() / 2; ++f) {
    double s = 0.4 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate);
    for (int c = 0; c < 2; ++c) {
      noise = noise * 1664525u + 1013904223u;
      v[2 * f + c] = static_cast<float>(s + 0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    }
  }
  return v;
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Feeds `seconds` of both sources through the data callbacks and the writer.
double run_writer(const std::vector<float>& mic_in, const std::vector<float>& sys_in, int seconds,
                  const std::filesystem::path& out) {
  auto time = std::make_shared<StepTime>();
  RecordingClock clock(time);
  clock.started = time->now();
  auto mic = SourceBuffer::create(48000), sys = SourceBuffer::create(44100);
  auto writer = MixingWriter::create(out, {mic, sys});
  if (!writer) {
    std::fprintf(stderr, "writer: %s\n", writer.error().text().c_str());
    std::exit(1);
  }
  std::vector<float> scratch_mic, scratch_sys;
  const std::size_t mic_block = 480 * 2, sys_block = 441 * 2;  // 10 ms of stereo
  std::size_t mic_pos = 0, sys_pos = 0;

  const double start = thread_cpu_seconds();
  for (int pass = 0; pass < seconds * 20; ++pass) {
    // 50 ms of sound arrive between two passes, in 10 ms blocks.
    for (int b = 0; b < 5; ++b) {
      on_input_f32(*mic, 2, std::span<const float>(mic_in.data() + mic_pos, mic_block), scratch_mic);
      on_input_f32(*sys, 2, std::span<const float>(sys_in.data() + sys_pos, sys_block), scratch_sys);
      mic_pos = (mic_pos + mic_block) % mic_in.size();
      sys_pos = (sys_pos + sys_block) % sys_in.size();
    }
    time->advance(std::chrono::milliseconds(50));
    if (auto r = (*writer)->pass(clock); !r) {
      std::fprintf(stderr, "writer: %s\n", r.error().text().c_str());
      std::exit(1);
    }
  }
  auto done = (*writer)->complete();
  const double cpu = thread_cpu_seconds() - start;
  if (!done || done->seconds != seconds) {
    std::fprintf(stderr, "writer: unexpected result\n");
    std::exit(1);
  }
  return cpu;
}

void write_raw(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// sox's CPU time (its own and its helpers') for the same job, with the given
// resampling quality option.
double run_sox(const std::filesystem::path& dir, int seconds, const std::string& quality) {
  auto source = [&](const char* file, int rate) {
    std::string cmd = "|sox";
    for (int i = 0; i < seconds / kLoopSeconds; ++i)
      cmd += " -t f32 -r " + std::to_string(rate) + " -c 2 " + (dir / file).string();
    return "-v 1 -t f32 -r 16000 -c 1 \"" + cmd + " -t f32 - channels 1 rate " + quality + " 16000\"";
  };
  std::string cmd = "sox -V1 -m " + source("mic.f32", 48000) + " " + source("sys.f32", 44100) + " -b 16 -e signed " +
                    (dir / "sox.wav").string();
  const double before = children_cpu_seconds();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "sox failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return children_cpu_seconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
  seconds = std::max(kLoopSeconds, seconds / kLoopSeconds * kLoopSeconds);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kasmo-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());

  const auto mic = make_input(48000, 440, 1), sys = make_input(44100, 1000, 2);
  write_raw(dir / "mic.f32", mic);
  write_raw(dir / "sys.f32", sys);

  const double ours = run_writer(mic, sys, seconds, dir / "kasmo.wav");
  const double sox_high = run_sox(dir, seconds, "-h");
  const double sox_quick = run_sox(dir, seconds, "-q");
  std::filesystem::remove_all(dir);

  auto line = [&](const char* what, double cpu) {
    std::printf("%-34s %8.2f s CPU  real-time factor %.5f (%.0fx faster than real time)\n", what, cpu, cpu / seconds,
                seconds / cpu);
  };
  std::printf("%d s of 48 kHz stereo float + 44.1 kHz stereo float -> 16 kHz mono 16-bit\n", seconds);
  line("writer (callbacks + passes + file)", ours);
  line("sox, default (high) quality", sox_high);
  line("sox, quick quality", sox_quick);
  return 0;
}
