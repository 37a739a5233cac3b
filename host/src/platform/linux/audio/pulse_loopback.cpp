// Loopback capture through PulseAudio: a record stream on the monitor source of the default sink, in
// the sink's own sample format, rate and channel map, so the server converts nothing and the caller
// sees what the device mixes. One private, non-threaded main loop per capture, iterated only on the
// calling thread.
#include <pulse/pulseaudio.h>

#include <optional>
#include <string>

#include "platform/audio.hpp"
#include "zelk/cat.hpp"

namespace zelk::platform {
namespace {

constexpr pa_usec_t kBufferUsec = 200'000;  // the server keeps at most this much unread
constexpr pa_usec_t kFragmentUsec = 10'000;  // matches the caller's 10 ms polling

Error pa_error(int code) { return Error(pa_strerror(code)); }

// The format we ask for: the sink's own, but in the machine's byte order where only the order differs,
// so that samples can be read as native values.
pa_sample_format_t native_order(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_S16LE: return PA_SAMPLE_S16NE;
    case PA_SAMPLE_FLOAT32BE:
    case PA_SAMPLE_FLOAT32LE: return PA_SAMPLE_FLOAT32NE;
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S32LE: return PA_SAMPLE_S32NE;
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24LE: return PA_SAMPLE_S24NE;
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S24_32LE: return PA_SAMPLE_S24_32NE;
    default: return f;
  }
}

class PulseLoopback final : public LoopbackCapture {
 public:
  PulseLoopback() = default;
  PulseLoopback(const PulseLoopback&) = delete;
  PulseLoopback& operator=(const PulseLoopback&) = delete;

  ~PulseLoopback() override {
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  std::optional<LoopbackOpenError> open() {
    auto fail = [](LoopbackOpenStep step, Error cause) {
      return std::optional<LoopbackOpenError>(LoopbackOpenError{step, std::move(cause)});
    };

    loop_ = pa_mainloop_new();
    if (!loop_) return fail(LoopbackOpenStep::DeviceList, Error("PulseAudio ana döngüsü kurulamadı"));
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "zelk-host");
    if (!context_) return fail(LoopbackOpenStep::DeviceList, Error("PulseAudio bağlamı kurulamadı"));
    // Never start a sound server of our own: a missing server is an error like any other.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(LoopbackOpenStep::DeviceList, pa_error(pa_context_errno(context_)));
    if (!wait([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
              [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }))
      return fail(LoopbackOpenStep::DeviceList, context_error());

    // The default sink's name, then its format and monitor source.
    struct ServerQuery {
      bool done = false;
      std::string sink;
    } server;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<ServerQuery*>(user);
          if (info && info->default_sink_name) q->sink = info->default_sink_name;
          q->done = true;
        },
        &server);
    if (!op || !finish(op, server.done)) return fail(LoopbackOpenStep::DefaultOutput, context_error());
    if (server.sink.empty()) return fail(LoopbackOpenStep::DefaultOutput, pa_error(PA_ERR_NOENTITY));

    struct SinkQuery {
      bool done = false;
      bool found = false;
      pa_sample_spec spec{};
      pa_channel_map map{};
      std::string monitor;
    } sink;
    op = pa_context_get_sink_info_by_name(
        context_, server.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* q = static_cast<SinkQuery*>(user);
          if (eol) {
            q->done = true;
            return;
          }
          if (!info || q->found) return;
          q->found = true;
          q->spec = info->sample_spec;
          q->map = info->channel_map;
          if (info->monitor_source_name) q->monitor = info->monitor_source_name;
        },
        &sink);
    if (!op || !finish(op, sink.done)) return fail(LoopbackOpenStep::DefaultOutput, context_error());
    if (!sink.found || sink.monitor.empty()) return fail(LoopbackOpenStep::DefaultOutput, pa_error(PA_ERR_NOENTITY));

    format_.is_float = sink.spec.format == PA_SAMPLE_FLOAT32LE || sink.spec.format == PA_SAMPLE_FLOAT32BE;
    format_.channels = sink.spec.channels;
    format_.rate = sink.spec.rate;
    format_.bits = static_cast<std::uint32_t>(pa_sample_size(&sink.spec) * 8);

    pa_sample_spec spec = sink.spec;
    spec.format = native_order(spec.format);
    frame_bytes_ = pa_frame_size(&spec);
    stream_ = pa_stream_new(context_, "zelk-host loopback", &spec, &sink.map);
    if (!stream_) return fail(LoopbackOpenStep::Client, context_error());

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &spec));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // A stream that may not move dies with its sink, so a removed device shows up as an error
    // instead of a silent switch to another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, sink.monitor.c_str(), &attr, flags) < 0)
      return fail(LoopbackOpenStep::Loopback, context_error());
    if (!wait([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
              [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }))
      return fail(LoopbackOpenStep::Loopback, context_error());
    return std::nullopt;
  }

  const LoopbackFormat& format() const override { return format_; }

  Status start() override { return cork(false); }

  void stop() override { (void)cork(true); }

  Result<std::size_t> next_packet_size() override {
    if (peeked_) return peeked_frames_;
    // Let the main loop take in whatever the server sent since the last poll.
    int dispatched;
    while ((dispatched = pa_mainloop_iterate(loop_, 0, nullptr)) > 0) {
    }
    if (dispatched < 0 || !alive()) return context_error();
    if (pa_stream_readable_size(stream_) == 0) return std::size_t{0};
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return context_error();
    if (bytes == 0) return std::size_t{0};  // nothing buffered after all; no drop needed
    peeked_ = true;
    peeked_data_ = static_cast<const std::uint8_t*>(data);
    peeked_frames_ = bytes / frame_bytes_;
    // A fragment shorter than one frame cannot be used; drop it so the stream moves on.
    if (peeked_frames_ == 0) {
      peeked_ = false;
      if (pa_stream_drop(stream_) < 0) return context_error();
    }
    return peeked_frames_;
  }

  Result<LoopbackPacket> get_packet() override {
    if (!peeked_) return Error("bekleyen ses paketi yok");
    // A null pointer with a length is a gap in the recording: the device played nothing there.
    return LoopbackPacket{peeked_data_, peeked_frames_, peeked_data_ == nullptr};
  }

  Status release_packet(std::size_t) override {
    if (!peeked_) return ok();
    peeked_ = false;
    if (pa_stream_drop(stream_) < 0) return context_error();
    return ok();
  }

 private:
  bool alive() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  Error context_error() const {
    int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    if (code == PA_OK) code = PA_ERR_UNKNOWN;
    return pa_error(code);
  }

  // Runs the main loop until `done` or `failed` holds; false when it failed.
  template <class Done, class Failed>
  bool wait(Done done, Failed failed) {
    while (!done()) {
      if (failed()) return false;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
    }
    return true;
  }

  // Waits for an operation whose callback sets `flag`; false when the connection failed first.
  bool finish(pa_operation* op, const bool& flag) {
    bool ok = wait([&] { return flag || pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                   [&] { return pa_context_get_state(context_) != PA_CONTEXT_READY; });
    pa_operation_unref(op);
    return ok && flag;
  }

  Status cork(bool on) {
    struct Done {
      bool done = false;
      bool success = false;
    } result;
    pa_operation* op = pa_stream_cork(
        stream_, on ? 1 : 0,
        [](pa_stream*, int success, void* user) {
          auto* r = static_cast<Done*>(user);
          r->done = true;
          r->success = success != 0;
        },
        &result);
    if (!op || !finish(op, result.done) || !result.success) return context_error();
    return ok();
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  LoopbackFormat format_;
  std::size_t frame_bytes_ = 1;
  bool peeked_ = false;
  const std::uint8_t* peeked_data_ = nullptr;
  std::size_t peeked_frames_ = 0;
};

}  // namespace

LoopbackOpenResult open_default_loopback() {
  auto capture = std::make_unique<PulseLoopback>();
  LoopbackOpenResult result;
  if (auto error = capture->open())
    result.error = std::move(*error);
  else
    result.capture = std::move(capture);
  return result;
}

}  // namespace zelk::platform
