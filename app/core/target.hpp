#pragma once
// What the user connects to: a host's nine-digit ID (through the signalling server) or a host name or
// address with a port (direct mode). `target` is the canonical text under which the address book,
// thumbnails, saved passwords and open tabs know a computer.
#include <optional>

#include <QString>

namespace zelk::app {

class Target {
 public:
  static constexpr int kDefaultPort = 21118;

  // Nothing for a text that is neither an ID nor a host with an optional port.
  static std::optional<Target> parse(const QString& text);
  static Target direct(const QString& host, int port);

  bool isId = false;
  QString target;  // the nine digits, or host + ":" + port (an IPv6 host in brackets)
  QString host;    // direct targets only
  int port = 0;    // direct targets only

  // "123 456 789" for an ID, `target` otherwise.
  QString display() const;

  friend bool operator==(const Target&, const Target&) = default;

 private:
  static std::optional<Target> legacyIpv6(const QString& text);
};

}  // namespace zelk::app
