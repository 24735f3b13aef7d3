/*
 * Queues one source's mono samples under a mutex, capped at SOURCE_QUEUE_SECONDS, while the level
 * is a relaxed atomic set from each pushed block.
 */
#include "recorder/source_buffer.hpp"

#include <cmath>

namespace kasmo {

SourceBuffer::SourceBuffer(std::uint32_t sample_rate) : sample_rate_(sample_rate) { queue_.reserve(sample_rate); }

void SourceBuffer::push(std::span<const float> samples) {
  if (samples.empty()) return;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  // The block's RMS: [0.5, -0.5] gives sqrt(0.5 / 2) = 0.5.
  level_.store(std::sqrt(sum / static_cast<float>(samples.size())), std::memory_order_relaxed);

  const std::uint64_t cap = static_cast<std::uint64_t>(sample_rate_) * SOURCE_QUEUE_SECONDS;
  std::lock_guard guard(lock_);
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  // The oldest samples go first: at 48000 Hz the cap is 480000, and a queue of 480100 loses its
  // first 100.
  if (queue_.size() > cap) queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(cap));
}

void SourceBuffer::take_all(std::vector<float>& out) {
  out.clear();
  std::lock_guard guard(lock_);
  queue_.swap(out);
}

std::size_t SourceBuffer::queued() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

}  // namespace kasmo
