#pragma once
// One audio source's mono samples on their way from the device to the writer,
// and the data callbacks that convert and down-mix what the device delivers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kasmo {

// How many seconds of samples a source keeps when nobody takes them.
inline constexpr std::uint32_t SOURCE_QUEUE_SECONDS = 10;

class SourceBuffer {
 public:
  // An empty queue with room for one second, level 0.
  explicit SourceBuffer(std::uint32_t sample_rate);
  static std::shared_ptr<SourceBuffer> create(std::uint32_t sample_rate) {
    return std::make_shared<SourceBuffer>(sample_rate);
  }

  // Appends a block: sets the level to the block's RMS, then queues it,
  // keeping only the newest SOURCE_QUEUE_SECONDS. An empty block does nothing.
  void push(std::span<const float> samples);

  // Moves every queued sample into `out` (cleared first); the queue keeps the
  // storage that `out` had, so a caller that passes the same vector every time
  // allocates nothing once both have grown.
  void take_all(std::vector<float>& out);

  std::uint32_t sample_rate() const { return sample_rate_; }
  float level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(float level) { level_.store(level, std::memory_order_relaxed); }
  std::size_t queued() const;

 private:
  mutable std::mutex lock_;
  std::vector<float> queue_;  // guarded by lock_, oldest first
  const std::uint32_t sample_rate_;
  std::atomic<float> level_{0.0f};
};

// One sample in full scale 1.0, by the device's format.
inline float sample_to_float(float x) { return x; }
inline float sample_to_float(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
inline float sample_to_float(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float sample_to_float(std::uint16_t x) { return (static_cast<float>(x) + -32768.0f) * (1.0f / 32768.0f); }

// Averages each frame of `block` (interleaved, `channels` per frame; 0 counts
// as 1) into one value of `out`. A short last frame counts as a frame and is
// divided by the full channel count all the same.
template <class T>
void downmix(std::span<const T> block, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t frames = (block.size() + c - 1) / c;
  out.resize(frames);
  const float divisor = static_cast<float>(c);
  const T* p = block.data();
  std::size_t left = block.size();
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t n = left < c ? left : c;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += sample_to_float(p[i]);
    out[f] = sum / divisor;
    p += n;
    left -= n;
  }
}

// The data callbacks: convert, down-mix into `scratch`, push.
template <class T>
void on_input(SourceBuffer& buffer, std::uint16_t channels, std::span<const T> block, std::vector<float>& scratch) {
  downmix(block, channels, scratch);
  buffer.push(scratch);
}
inline void on_input_f32(SourceBuffer& b, std::uint16_t c, std::span<const float> block, std::vector<float>& scratch) {
  on_input(b, c, block, scratch);
}
inline void on_input_i32(SourceBuffer& b, std::uint16_t c, std::span<const std::int32_t> block,
                         std::vector<float>& scratch) {
  on_input(b, c, block, scratch);
}
inline void on_input_i16(SourceBuffer& b, std::uint16_t c, std::span<const std::int16_t> block,
                         std::vector<float>& scratch) {
  on_input(b, c, block, scratch);
}
inline void on_input_u16(SourceBuffer& b, std::uint16_t c, std::span<const std::uint16_t> block,
                         std::vector<float>& scratch) {
  on_input(b, c, block, scratch);
}

}  // namespace kasmo
