#include "zelk/rtc/runtime.hpp"

#include <gst/gst.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "repeats.hpp"
#include "worker.hpp"
#include "zelk/cat.hpp"
#include "zelk/thread.hpp"

namespace zelk::rtc {
namespace detail {
namespace {

class Worker {
 public:
  Worker() : thread_(start_thread("zelk-rtc", [this] { run(); })) {}
  // Lives for the whole process: joining at exit would race with peers still closing.
  ~Worker() = delete;

  void post_at(std::chrono::steady_clock::time_point when, std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.emplace(std::make_pair(when, seq_++), std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = jobs_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      auto job = std::move(first->second);
      jobs_.erase(first);
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job is library code that reports its own failures; nothing may end this thread.
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> jobs_;
  std::uint64_t seq_ = 0;
  std::thread thread_;
};

Worker& worker() {
  static Worker* w = new Worker();
  return *w;
}

}  // namespace

void post(std::function<void()> job) { worker().post_at(std::chrono::steady_clock::now(), std::move(job)); }
void post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  worker().post_at(std::chrono::steady_clock::now() + delay, std::move(job));
}

}  // namespace detail

namespace {

std::mutex g_log_mu;
LogFunction g_log;
// Some elements warn on every packet or event; the log gets each text once, then a count.
detail::RepeatFilter g_repeats;

void write_through_filter(LogLevel level, std::string_view target, std::string_view message, const LogFunction& fn) {
  // Neither the filter nor the caller's logger may take a stack thread down.
  try {
    g_repeats.pass(level, target, message, std::chrono::steady_clock::now(),
                   [&fn](LogLevel l, std::string_view t, std::string_view m) {
                     try {
                       fn(l, t, m);
                     } catch (...) {
                     }
                   });
  } catch (...) {
  }
}

LogLevel level_of(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return LogLevel::error;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return LogLevel::warn;
    case GST_LEVEL_INFO: return LogLevel::info;
    case GST_LEVEL_DEBUG: return LogLevel::debug;
    default: return LogLevel::trace;
  }
}

GstDebugLevel gst_level_of(LogLevel level) {
  switch (level) {
    case LogLevel::error: return GST_LEVEL_ERROR;
    case LogLevel::warn: return GST_LEVEL_WARNING;
    case LogLevel::info: return GST_LEVEL_INFO;
    case LogLevel::debug: return GST_LEVEL_DEBUG;
    case LogLevel::trace: return GST_LEVEL_LOG;
  }
  return GST_LEVEL_WARNING;
}

void forward_log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                 GObject*, GstDebugMessage* message, gpointer) {
  LogFunction fn;
  {
    std::lock_guard lock(g_log_mu);
    fn = g_log;
  }
  if (!fn) return;
  std::string_view name = category ? gst_debug_category_get_name(category) : "default";
  const char* prefix = "gst::";
  if (name.starts_with("webrtc") || name.starts_with("dtls") || name.starts_with("sctp")) prefix = "webrtc::";
  else if (name.starts_with("nice") || name.starts_with("libnice")) prefix = "nice::";
  const gchar* text = gst_debug_message_get(message);
  write_through_filter(level_of(level), cat(prefix, name), text ? text : "", fn);
}

// The stack's libraries also print through GLib's own log (libnice, GStreamer's g_warning).
void forward_glib(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  LogFunction fn;
  {
    std::lock_guard lock(g_log_mu);
    fn = g_log;
  }
  if (!fn) return;
  LogLevel level = (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? LogLevel::error
                   : (flags & G_LOG_LEVEL_WARNING)                      ? LogLevel::warn
                   : (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? LogLevel::info
                                                                        : LogLevel::debug;
  std::string_view d = domain ? domain : "glib";
  write_through_filter(level, cat(d == "libnice" ? "nice::" : "gst::", d), message ? message : "", fn);
}

}  // namespace

std::span<const char* const> required_elements() {
  static constexpr const char* kElements[] = {"webrtcbin",    "appsrc",       "appsink",    "capsfilter",
                                              "rtph264pay",   "rtph264depay", "rtpopuspay", "rtpopusdepay",
                                              "capssetter",   "nicesrc",      "dtlssrtpenc", "sctpenc"};
  return kElements;
}

Status initialize() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      result = Error(cat("GStreamer could not start: ", error ? error->message : "unknown"));
      g_clear_error(&error);
      return;
    }
    for (const char* name : required_elements()) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) {
        result = Error(cat("GStreamer element missing: ", name));
        return;
      }
      gst_object_unref(factory);
    }
    (void)detail::post;  // start the worker with the runtime, not inside a stack callback
    detail::post([] {});
  });
  return result;
}

void set_log_function(LogFunction function, LogLevel most_verbose) {
  (void)initialize();
  {
    std::lock_guard lock(g_log_mu);
    g_log = std::move(function);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(forward_log, nullptr, nullptr);
    for (const char* domain : {"GStreamer", "GStreamer-Base", "GStreamer-SDP", "GStreamer-WebRTC", "GStreamer-RTP",
                               "GStreamer-Video", "libnice"})
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        forward_glib, nullptr);
  });
  gst_debug_set_default_threshold(gst_level_of(most_verbose));
}

}  // namespace zelk::rtc
