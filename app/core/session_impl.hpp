#pragma once
// Shared by the files that implement `RemoteSession` by role: session.cpp (the object, failure, close and
// release), session_signal.cpp (the WebSocket and offer/answer/candidates), session_peer.cpp (the WebRTC
// peer, its four channels, media to the decoder and the sound), session_control.cpp (the control
// messages), session_proof.cpp (the password proof), session_channels.cpp (input, clipboard, files) and
// session_tick.cpp (the one-second tick: ping, statistics, video recovery). Not for other code.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "zelk/json.hpp"

namespace zelk::app::session_impl {

inline std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The text member `key`, or an empty text when it is missing or not text.
inline QString str(const Json& o, const char* key) {
  const std::string* s = json::string_member(o, key);
  return s ? QString::fromStdString(*s) : QString();
}

inline bool isText(const Json& o, const char* key) { return json::string_member(o, key) != nullptr; }

// A number that a double holds exactly, truncated to an integer; nothing for anything else.
inline std::optional<std::int64_t> number(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

inline QByteArray qbytes(const std::vector<std::uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

}  // namespace zelk::app::session_impl
