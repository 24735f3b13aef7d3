// The audio layer on a PulseAudio server (or PipeWire's PulseAudio service).
// Capture endpoints are the sources that do not monitor a sink; render
// endpoints are the sinks, and recording one records its monitor source.
// Every query opens a short connection; every stream has a connection and a
// thread of its own, on which its callbacks run.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace kasmo {

namespace {

// How long a connection, a query or a stream set-up may take.
constexpr pa_usec_t kPulseTimeout = 5 * PA_USEC_PER_SEC;
// Capture fragments: small enough that the writer's 50 ms passes always find
// fresh samples, large enough to wake the client thread rarely.
constexpr pa_usec_t kFragment = 40 * PA_USEC_PER_MSEC;

// Maps PulseAudio error codes onto the program's audio error kinds. A missing entity, a killed
// stream or a dropped connection all read as a device that is not available; codes not listed keep
// the server's own text through pa_strerror.
AppError pulse_error(int err) {
  switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONTERMINATED:
      return AppError(std::string(kAudioDeviceNotAvailable));
    case PA_ERR_NOTSUPPORTED:
      return AppError(std::string(kAudioStreamConfigNotSupported));
    case PA_ERR_INVALID:
      return AppError(std::string(kAudioInvalidArgument));
    default:
      return audio_backend_error(pa_strerror(err));
  }
}

// Reduces a server format to the program sample type that holds it: 8-bit companded formats count
// as I16, and 24-bit formats, packed or in 32 bits, count as I32. Any other format gives nullopt,
// which default_format reports as not supported.
std::optional<SampleFormat> to_sample_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    default:
      return std::nullopt;
  }
}

// Requests always use native byte order. A type with no mapping gives nullopt, and
// PulseStream::open rejects it.
std::optional<pa_sample_format_t> to_pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

// A connection with its own thread. Methods named *_locked expect the caller
// to hold the loop's lock.
class Connection {
 public:
  // Creates the loop, then the context, connects, starts the loop thread and waits under the lock
  // until the context is ready or has failed. Any early return destroys the partly built
  // connection, and the destructor handles each stage.
  static Result<std::unique_ptr<Connection>> open() {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail(audio_backend_error("cannot create a main loop"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Kasmo");
    if (!c->context_) return fail(audio_backend_error("cannot create a context"));
    // Runs on the loop thread at each state change. The signal wakes wait_locked, which then reads
    // the new state.
    pa_context_set_state_callback(
        c->context_,
        [](pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0); },
        c.get());
    // With NOAUTOSPAWN no server is started when none is running; the connection simply fails.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(pulse_error(pa_context_errno(c->context_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail(audio_backend_error("cannot start the main loop"));
    // Tells the destructor that the thread runs and must be locked and stopped.
    c->started_ = true;
    Lock lock(*c);
    bool ready = c->wait_locked([&] {
      auto s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready) return fail(audio_backend_error("timed out connecting to the sound server"));
    // The wait also ends on a failed state, so readiness is checked again here.
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) return fail(pulse_error(pa_context_errno(c->context_)));
    return c;
  }

  // The state callback is cleared before disconnecting, so no late signal reaches a Connection
  // being destroyed. pa_threaded_mainloop_stop must not be called with the lock held, so unlocking
  // comes first.
  ~Connection() {
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Scoped hold on the loop's lock. Every *_locked call, and every touch of the context or a
  // stream, runs under one.
  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Waits (lock held) until `done` holds or the time-out passes; false on time-out.
  bool wait_locked(const std::function<bool()>& done) {
    // The timer lives on this stack frame; time_free below removes the event before the frame
    // ends, so the callback cannot fire afterwards.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval tv;
    // An absolute deadline: now plus five seconds.
    pa_timeval_add(pa_gettimeofday(&tv), kPulseTimeout);
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* t) {
          auto* timer = static_cast<Timer*>(t);
          timer->fired = true;
          pa_threaded_mainloop_signal(timer->loop, 0);
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    api->time_free(ev);
    // It returns done() rather than checking the timer: a condition that holds when the deadline
    // arrives still counts as success.
    return done();
  }

  // Runs an operation to its end (lock held); false when it did not finish in time.
  bool run_locked(pa_operation* op) {
    // A null operation means the request failed at once; the caller reads the reason from error().
    if (!op) return false;
    bool done = wait_locked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelling keeps a late callback from writing through pointers into the caller's stack, such
    // as a ListQuery.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return context_; }
  int error() const { return pa_context_errno(context_); }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// What one query learned of a source or sink. For a sink, record_from is its monitor source; when
// it has none the field is empty, and opening a stream on it fails as not supported.
struct EndpointInfo {
  DataFlow flow;
  std::string name;         // the server's name of the source or sink
  std::string description;  // the friendly name
  std::string record_from;  // the source that a stream on it records
  pa_sample_spec spec;
};

// Wraps a snapshot from one endpoint query; it is not refreshed when the server changes.
class PulseDevice final : public AudioDevice {
 public:
  explicit PulseDevice(EndpointInfo info) : info_(std::move(info)) {}
  Result<std::string> name() const override { return info_.description; }
  DataFlow data_flow() const override { return info_.flow; }
  bool supports_input() const override { return info_.flow == DataFlow::Capture; }
  Result<StreamFormat> default_format() const override {
    auto format = to_sample_format(info_.spec.format);
    if (!format) return fail(std::string(kAudioStreamConfigNotSupported));
    return StreamFormat{info_.spec.rate, info_.spec.channels, *format};
  }
  const EndpointInfo& info() const { return info_; }

 private:
  EndpointInfo info_;
};

// The result of one endpoint query; the defaults are server names, matched against
// EndpointInfo::name.
struct Endpoints {
  std::vector<EndpointInfo> sources;  // not monitors
  std::vector<EndpointInfo> sinks;
  std::string default_source;
  std::string default_sink;
};

// done is set only when a list ends normally or server info arrives. run_locked sees an operation
// finish on error too, so this flag tells the two cases apart.
struct ListQuery {
  Connection* connection;
  Endpoints* out;
  bool done = false;
};

// Runs three requests one after another under a single lock: sources, then sinks, then server
// info. Each step runs only if the one before succeeded, and any failure returns the context's
// error.
Result<Endpoints> query_endpoints(Connection& c) {
  Endpoints out;
  Connection::Lock lock(c);
  ListQuery sources{&c, &out}, sinks{&c, &out}, server{&c, &out};
  bool ok = c.run_locked(pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* i, int eol, void* q) {
        auto* query = static_cast<ListQuery*>(q);
        if (eol) {
          // A positive eol is the list's normal end, a negative one an error; both signal the
          // waiting thread.
          query->done = eol > 0;
          query->connection->signal();
          return;
        }
        // Monitors of sinks are left out; their sinks stand for them.
        if (i->monitor_of_sink != PA_INVALID_INDEX) return;
        // A missing description falls back to the server name, so the device always has a display
        // name.
        query->out->sources.push_back(
            {DataFlow::Capture, i->name, i->description ? i->description : i->name, i->name, i->sample_spec});
      },
      &sources));
  ok = ok && sources.done &&
       c.run_locked(pa_context_get_sink_info_list(
           c.context(),
           [](pa_context*, const pa_sink_info* i, int eol, void* q) {
             auto* query = static_cast<ListQuery*>(q);
             if (eol) {
               query->done = eol > 0;
               query->connection->signal();
               return;
             }
             // A sink without a monitor gets an empty record_from.
             query->out->sinks.push_back({DataFlow::Render, i->name, i->description ? i->description : i->name,
                                          i->monitor_source_name ? i->monitor_source_name : "", i->sample_spec});
           },
           &sinks)) &&
       sinks.done;
  ok = ok &&
       c.run_locked(pa_context_get_server_info(
           c.context(),
           [](pa_context*, const pa_server_info* i, void* q) {
             auto* query = static_cast<ListQuery*>(q);
             // A null info means the request failed, and done stays false.
             if (i) {
               query->out->default_source = i->default_source_name ? i->default_source_name : "";
               query->out->default_sink = i->default_sink_name ? i->default_sink_name : "";
               query->done = true;
             }
             query->connection->signal();
           },
           &server)) &&
       server.done;
  if (!ok) return fail(pulse_error(c.error()));
  return out;
}

// Each call opens a short connection, which closes when this function returns.
Result<Endpoints> endpoints() {
  auto c = Connection::open();
  if (!c) return fail(c.error());
  return query_endpoints(**c);
}

class PulseStream final : public AudioInputStream {
 public:
  // Checks the format before connecting, then opens a connection of its own, creates the stream,
  // attaches the callbacks, asks for 40 ms fragments and connects for recording. It waits until
  // the stream is ready or has failed.
  static Result<std::unique_ptr<PulseStream>> open(const EndpointInfo& device, const StreamFormat& format,
                                                   AudioDataCallback on_data, AudioErrorCallback on_error) {
    auto pulse_format = to_pulse_format(format.sample_format);
    // An unmapped format becomes PA_SAMPLE_INVALID so that the validity check rejects it. Channels
    // are checked before the narrowing cast takes effect: 300 would otherwise wrap to 44.
    pa_sample_spec spec{pulse_format.value_or(PA_SAMPLE_INVALID), format.sample_rate,
                        static_cast<std::uint8_t>(format.channels)};
    if (!pulse_format || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return fail(std::string(kAudioStreamConfigNotSupported));
    if (device.record_from.empty()) return fail(std::string(kAudioStreamTypeNotSupported));

    auto connection = Connection::open();
    if (!connection) return fail(connection.error());
    std::unique_ptr<PulseStream> s(
        new PulseStream(std::move(*connection), spec, std::move(on_data), std::move(on_error)));
    // This lock is declared after s, so on an early return it is released before s's destructor
    // takes it again.
    Connection::Lock lock(*s->connection_);
    s->stream_ = pa_stream_new(s->connection_->context(), "Kasmo", &spec, nullptr);
    if (!s->stream_) return fail(pulse_error(s->connection_->error()));
    pa_stream_set_state_callback(s->stream_, &PulseStream::on_state, s.get());
    pa_stream_set_read_callback(s->stream_, &PulseStream::on_read, s.get());
    pa_buffer_attr attr;
    // Filling with 0xff sets every field to (uint32_t)-1, which leaves it to the server; only
    // fragsize is chosen.
    std::memset(&attr, 0xff, sizeof attr);
    // For example, 48000 Hz stereo float: 40 ms is 1920 frames of 8 bytes, so 15360 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    // The stream runs from here on and its samples are dropped until start():
    // a stream created corked is given its low latency only a second or so
    // after it is uncorked, and the start of the recording would be lost.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s->stream_, device.record_from.c_str(), &attr, flags) < 0)
      return fail(pulse_error(s->connection_->error()));
    // on_state signals the loop at each state change, which wakes this wait.
    bool settled = s->connection_->wait_locked([&] {
      auto st = pa_stream_get_state(s->stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return fail(audio_backend_error("timed out opening the stream"));
    if (pa_stream_get_state(s->stream_) != PA_STREAM_READY) return fail(pulse_error(s->connection_->error()));
    // Only from here on do failures go to on_error; before this they came back from open.
    s->ready_ = true;
    return s;
  }

  // closing_ silences on_error for any state change the disconnect causes, and both callbacks are
  // detached before the stream is released.
  ~PulseStream() override {
    {
      Connection::Lock lock(*connection_);
      closing_ = true;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    connection_.reset();  // stops the thread; no callback runs after this
  }

  // Samples reach on_data_ from the next read callback on. It fails when the stream has already
  // failed or is no longer ready.
  Result<void> start() override {
    Connection::Lock lock(*connection_);
    if (failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(std::string(kAudioStreamStartFailed));
    started_ = true;
    return {};
  }

 private:
  PulseStream(std::unique_ptr<Connection> c, pa_sample_spec spec, AudioDataCallback on_data,
              AudioErrorCallback on_error)
      : connection_(std::move(c)),
        sample_bytes_(pa_sample_size(&spec)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // Runs on the loop thread with the lock held. It signals first so that open's wait wakes on
  // every change, and it reports a failure once, only after set-up and never while closing.
  static void on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    s->connection_->signal();
    if (s->closing_ || !s->ready_ || s->failed_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    s->failed_ = true;
    s->on_error_(pulse_error(s->connection_->error()));
  }

  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    // Drains every fragment now queued; each peek is paired with a drop.
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // A zero size means nothing is left to read.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) is dropped like the samples of a failed stream.
      if (data && s->started_ && !s->failed_) s->on_data_(data, bytes / s->sample_bytes_);
      // A hole must be dropped as well, or the read position never moves past it.
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  std::size_t sample_bytes_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  bool ready_ = false;    // under the loop's lock
  bool started_ = false;  // under the loop's lock
  bool failed_ = false;   // under the loop's lock
  bool closing_ = false;  // under the loop's lock
};

// Each call queries the server afresh; the host itself keeps no state.
class PulseAudioHost final : public AudioHost {
 public:
  Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    auto e = endpoints();
    if (!e) return fail(e.error());
    std::vector<std::shared_ptr<AudioDevice>> out;
    // Sources come first in the list, then sinks.
    for (auto& s : e->sources) out.push_back(std::make_shared<PulseDevice>(std::move(s)));
    for (auto& s : e->sinks) out.push_back(std::make_shared<PulseDevice>(std::move(s)));
    return out;
  }

  // The server's default source, when it is a capture endpoint (not a monitor).
  std::shared_ptr<AudioDevice> default_input_device() override {
    auto e = endpoints();
    if (!e) return nullptr;
    for (auto& s : e->sources)
      if (s.name == e->default_source) return std::make_shared<PulseDevice>(std::move(s));
    return nullptr;
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    auto e = endpoints();
    if (!e) return nullptr;
    for (auto& s : e->sinks)
      if (s.name == e->default_sink) return std::make_shared<PulseDevice>(std::move(s));
    return nullptr;
  }

  Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device, const StreamFormat& format,
                                                               AudioDataCallback on_data,
                                                               AudioErrorCallback on_error) override {
    // Only devices made by this host carry the EndpointInfo that a stream needs; any other
    // AudioDevice is rejected.
    const auto* pulse = dynamic_cast<const PulseDevice*>(&device);
    if (!pulse) return fail(std::string(kAudioInvalidArgument));
    auto stream = PulseStream::open(pulse->info(), format, std::move(on_data), std::move(on_error));
    if (!stream) return fail(stream.error());
    return std::unique_ptr<AudioInputStream>(std::move(*stream));
  }
};

}  // namespace

// Returns a fresh host; it keeps no connection between calls.
std::shared_ptr<AudioHost> make_system_audio_host() { return std::make_shared<PulseAudioHost>(); }

}  // namespace kasmo
