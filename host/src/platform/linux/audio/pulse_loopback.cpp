// Loopback capture through PulseAudio: a record stream on the monitor source of the default sink, in
// the sink's own sample format, rate and channel map, so the server converts nothing and the caller
// sees what the device mixes. One private, non-threaded main loop per capture, iterated only on the
// calling thread.
//
// A root agent records the console user's server with the user's file-system identity: every call into
// libpulse runs with that user's fsuid, fsgid and groups on the calling thread (Linux keeps these per
// thread), so the socket it connects to, the cookie it reads, creates or rewrites, and any shared
// memory it attaches are reached only as the user could reach them.
#include <fcntl.h>
#include <grp.h>
#include <pulse/pulseaudio.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

struct FsIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The user whose session this root process serves: the owner of XDG_RUNTIME_DIR, which logind makes
// for that user inside root's /run/user. Nothing when this process is not root, has no runtime folder
// or the folder is root's; an error when a root process cannot tell whose folder it is.
Result<std::optional<FsIdentity>> session_identity() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (::geteuid() != 0 || !dir || !*dir) return std::optional<FsIdentity>();
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  const bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  const int e = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) return Error::from_errno(e, cat("oturumun çalışma klasörü ", dir));
  if (st.st_uid == 0) return std::optional<FsIdentity>();
  FsIdentity id{st.st_uid, st.st_gid, {}};
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    id.gid = pw.pw_gid;
    int n = 64;
    id.groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &n) < 0) {
      id.groups.resize(static_cast<std::size_t>(n));
      if (::getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &n) < 0) n = 0;
    }
    id.groups.resize(static_cast<std::size_t>(n));
  }
  if (id.groups.empty()) id.groups.push_back(id.gid);
  return std::optional<FsIdentity>(std::move(id));
}

// The calling thread acts on files as `id` for the guard's life. The raw system calls change this
// thread alone (glibc's setgroups would change every thread of the process).
class AsUser {
 public:
  explicit AsUser(const std::optional<FsIdentity>& id) {
    if (!id) return;
    active_ = true;
    const int n = ::getgroups(0, nullptr);
    saved_groups_.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (n < 0 || ::getgroups(n, saved_groups_.data()) != n) return;
    if (::syscall(SYS_setgroups, id->groups.size(), id->groups.data()) != 0) return;
    groups_set_ = true;
    saved_gid_ = static_cast<gid_t>(::setfsgid(id->gid));
    saved_uid_ = static_cast<uid_t>(::setfsuid(id->uid));
    ok_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == id->uid &&
          static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == id->gid;
  }
  ~AsUser() {
    if (!active_ || !groups_set_) return;
    ::setfsuid(saved_uid_);
    ::setfsgid(saved_gid_);
    ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  // False when an identity was asked for and could not be taken: nothing may run then.
  bool ok() const { return !active_ || ok_; }

 private:
  bool active_ = false, groups_set_ = false, ok_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

Error identity_error() { return Error("ses sunucusuna kullanıcının kimliğiyle bağlanılamadı"); }

class PulseLoopback final : public LoopbackCapture {
 public:
  PulseLoopback() = default;
  PulseLoopback(const PulseLoopback&) = delete;
  PulseLoopback& operator=(const PulseLoopback&) = delete;

  ~PulseLoopback() override {
    AsUser as(user_);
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
    auto user = session_identity();
    if (!user) return fail(LoopbackOpenStep::DeviceList, std::move(user).error());
    user_ = std::move(*user);
    AsUser as(user_);
    if (!as.ok()) return fail(LoopbackOpenStep::DeviceList, identity_error());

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
    AsUser as(user_);
    if (!as.ok()) return identity_error();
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
    AsUser as(user_);
    if (!as.ok()) return identity_error();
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
    AsUser as(user_);
    if (!as.ok()) return identity_error();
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

  std::optional<FsIdentity> user_;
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
