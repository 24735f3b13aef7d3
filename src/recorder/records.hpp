/*
 * Plain value records for the recorder's status, a finished recording and a pending one, each with
 * member-wise equality, and their JSON form for the page and the events. Each write_json emits one
 * object with fixed keys in a fixed order, camelCase where the field name has two words.
 * serialize_record runs the matching write_json on a fresh writer and returns its text.
 */
#pragma once
// The recorder's records as the page and the events see them.

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace kasmo {

// The defaults are the idle status that Recorder::status returns when nothing is active.
struct RecordingStatus {
  bool recording = false;
  bool paused = false;
  double seconds = 0;
  float mic_level = 0;
  float system_level = 0;
  bool has_mic = false;
  bool has_system = false;
  bool operator==(const RecordingStatus&) const = default;
};

// MixingWriter::complete fills seconds as samples written divided by TARGET_SAMPLE_RATE, and bytes
// as the file's size on disk (0 when it cannot be read).
struct FinishedRecording {
  std::string path;
  double seconds = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FinishedRecording&) const = default;
};

struct PendingRecording {
  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  double seconds = 0;
  bool operator==(const PendingRecording&) const = default;
};

// Seconds go out as a 64-bit float, the levels as 32-bit floats.
inline void write_json(JsonWriter& w, const RecordingStatus& s) {
  w.begin_object()
      .field("recording", s.recording)
      .field("paused", s.paused)
      .field_f64("seconds", s.seconds)
      .field_f32("micLevel", s.mic_level)
      .field_f32("systemLevel", s.system_level)
      .field("hasMic", s.has_mic)
      .field("hasSystem", s.has_system)
      .end_object();
}

inline void write_json(JsonWriter& w, const FinishedRecording& f) {
  w.begin_object().field("path", f.path).field_f64("seconds", f.seconds).field_u64("bytes", f.bytes).end_object();
}

inline void write_json(JsonWriter& w, const PendingRecording& p) {
  w.begin_object()
      .field("path", p.path)
      .field("name", p.name)
      .field_u64("bytes", p.bytes)
      .field_f64("seconds", p.seconds)
      .end_object();
}

// Works for any record that has a write_json overload visible here.
template <class T>
std::string serialize_record(const T& record) {
  JsonWriter w;
  write_json(w, record);
  return w.take();
}

inline std::string serialize_recording_status(const RecordingStatus& s) { return serialize_record(s); }
inline std::string serialize_finished_recording(const FinishedRecording& f) { return serialize_record(f); }

}  // namespace kasmo
