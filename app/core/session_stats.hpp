#pragma once
// The link statistics of a viewer session and the video-recovery schedule, as plain logic: the session's
// one-second tick feeds them the statistics reports and the renderer's state.
#include <cstdint>

#include <QString>

#include "zelk/json.hpp"

namespace zelk::app {

class S;

struct SessionStats {
  double fps = 0;
  std::int64_t kbps = 0;
  std::int64_t rttMs = 0;
  bool relay = false;
  QString codec;
  QString decoder;
  std::int64_t framesReceived = 0;
  std::int64_t framesDecoded = 0;
  std::int64_t keyFramesDecoded = 0;
  std::int64_t packetsLost = 0;
  std::int64_t pliCount = 0;
  std::int64_t nackCount = 0;
  std::int64_t retransmittedPacketsReceived = 0;  // lost packets that came again through the repair stream
  std::int64_t framesDropped = 0;
  std::int64_t frameWidth = 0;
  std::int64_t frameHeight = 0;
  // Packets of a video stream the host's answer does not name, dropped while none that it names had come:
  // the host sends its picture under a stream the viewer was not told of.
  std::int64_t unnamedStreamPackets = 0;

  // One line of video diagnostics, shown under the statistics when `codec` is not empty or packets of an
  // unnamed stream came, in the
  // language of `s`; without one, in Turkish, as the app log writes it.
  QString diagnostics() const;
  QString diagnostics(const S& s) const;
};

// What the bit rate is computed from: the received bytes and the time of the previous tick.
struct RateCounter {
  std::int64_t bytes = 0;
  std::int64_t timeMs = 0;
};

// Walks the statistics reports (a JSON array of WebRTC statistics objects) into `stats`. Returns false,
// with `stats` possibly half-updated as the reports went, when the reports are not what they should be.
bool applyStatsReports(SessionStats& stats, RateCounter& rate, const Json& reports, std::int64_t nowMs);

// The once-per-second decision of the video recovery.
class VideoRecovery {
 public:
  struct Step {
    bool keyframe = false;
    bool reattach = false;
    bool log = false;
    int noVideoSeconds = 0;
  };
  // `noPicture`: nothing has reached the screen; the counters are the inbound video's.
  Step tick(bool noPicture, std::int64_t framesReceived, std::int64_t framesDecoded);
  int reattachments() const { return reattachments_; }

  static constexpr int kMaxReattachments = 5;

 private:
  std::int64_t lastReceived_ = 0;
  std::int64_t lastDecoded_ = 0;
  int noVideoSeconds_ = 0;
  int reattachments_ = 0;
};

}  // namespace zelk::app
