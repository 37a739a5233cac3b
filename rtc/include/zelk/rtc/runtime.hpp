#pragma once
// Process-wide set-up of the WebRTC stack and the bridge from its own log to the caller's.
//
// `initialize` may be called from any thread, any number of times; `Peer::create` calls it too. The
// log function runs on whatever thread the stack logs from (a stack thread included), so it must only
// format and hand the line on, never wait.
#include <functional>
#include <span>
#include <string_view>

#include "zelk/error.hpp"

namespace zelk::rtc {

// Loads the stack and checks that every element the peers need is present.
Status initialize();
// The GStreamer elements the peers are built from (their plug-ins are what the stack loads).
std::span<const char* const> required_elements();

enum class LogLevel { error, warn, info, debug, trace };

// target: "gst::<category>", "webrtc::<category>" or "nice::<category>", so a log filter can hold the
// whole stack at one level by the first segment.
using LogFunction = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Replaces the stack's own printing to stderr (its debug log, and the GLib warnings of GStreamer and
// libnice, which come as "gst::GStreamer-Base", "nice::libnice" and the like). Only messages at `most_verbose` or more severe are
// produced at all (the stack skips formatting the rest).
void set_log_function(LogFunction function, LogLevel most_verbose = LogLevel::warn);

}  // namespace zelk::rtc
