#include "core/session_stats.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "core/strings.hpp"

namespace zelk::app {
namespace {

// Numbers in reports are taken as integers by truncation; anything else gives `fallback`.
std::int64_t intOf(const Json& o, const char* key, std::int64_t fallback = 0) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return fallback;
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return fallback;
  return static_cast<std::int64_t>(d);
}

QString textOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

bool boolOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

QString SessionStats::diagnostics() const { return diagnostics(S(QStringLiteral("tr"))); }

QString SessionStats::diagnostics(const S& s) const {
  const auto n = [](std::int64_t v) { return QString::number(v); };
  const QString unnamed = unnamedStreamPackets > 0
                              ? QStringLiteral(" · ") + s.t(QStringLiteral("stats_unnamed_stream"),
                                                             {{QStringLiteral("packets"), n(unnamedStreamPackets)}})
                              : QString();
  // The peer's own texts go in last, so braces in them cannot stand for the figures.
  return s.t(QStringLiteral("stats_video"),
             {{QStringLiteral("received"), n(framesReceived)},
              {QStringLiteral("decoded"), n(framesDecoded)},
              {QStringLiteral("dropped"), n(framesDropped)},
              {QStringLiteral("key"), n(keyFramesDecoded)},
              {QStringLiteral("w"), n(frameWidth)},
              {QStringLiteral("h"), n(frameHeight)},
              {QStringLiteral("lost"), n(packetsLost)},
              {QStringLiteral("pli"), n(pliCount)},
              {QStringLiteral("nack"), n(nackCount)},
              {QStringLiteral("codec"), codec},
              {QStringLiteral("decoder"), decoder.isEmpty() ? QString() : QStringLiteral(" (") + decoder + u')'}}) +
         unnamed;
}

bool applyStatsReports(SessionStats& stats, RateCounter& rate, const Json& reports, std::int64_t nowMs) {
  if (!reports.is_array()) return false;
  std::map<std::string, QString> codecs;
  std::map<std::string, const Json*> pairs;
  std::vector<const Json*> pairOrder;
  std::map<std::string, const Json*> candidates;
  std::optional<std::string> selectedPair;
  std::optional<std::string> codecId;
  for (const Json& r : reports) {
    if (!r.is_object()) return false;
    const std::string type = textOf(r, "type").toStdString();
    const std::string id = textOf(r, "id").toStdString();
    if (type == "codec") {
      QString mime = textOf(r, "mimeType");
      if (int at = mime.indexOf(QStringLiteral("video/")); at >= 0) mime.remove(at, 6);
      codecs[id] = mime;
    } else if (type == "inbound-rtp" && textOf(r, "kind") == QLatin1String("video")) {
      if (auto it = r.find("framesPerSecond"); it != r.end() && it->is_number()) stats.fps = it->get<double>();
      stats.decoder = textOf(r, "decoderImplementation");
      stats.framesReceived = intOf(r, "framesReceived");
      stats.framesDecoded = intOf(r, "framesDecoded");
      stats.keyFramesDecoded = intOf(r, "keyFramesDecoded");
      stats.packetsLost = intOf(r, "packetsLost");
      stats.pliCount = intOf(r, "pliCount");
      stats.nackCount = intOf(r, "nackCount");
      stats.retransmittedPacketsReceived = intOf(r, "retransmittedPacketsReceived");
      stats.framesDropped = intOf(r, "framesDropped");
      stats.frameWidth = intOf(r, "frameWidth");
      stats.frameHeight = intOf(r, "frameHeight");
      stats.unnamedStreamPackets = intOf(r, "unnamedStreamPackets");
      if (auto c = r.find("codecId"); c != r.end() && c->is_string()) codecId = c->get<std::string>();
      const std::int64_t bytes = intOf(r, "bytesReceived");
      // A counter that went back belongs to a new stream: it starts the count again, never a negative rate.
      if (rate.timeMs > 0 && rate.timeMs < nowMs && bytes >= rate.bytes)
        stats.kbps = std::llround(static_cast<double>(bytes - rate.bytes) * 8.0 / static_cast<double>(nowMs - rate.timeMs));
      rate.bytes = bytes;
      rate.timeMs = nowMs;
    } else if (type == "transport") {
      if (!selectedPair) {
        if (auto s = r.find("selectedCandidatePairId"); s != r.end() && s->is_string()) selectedPair = s->get<std::string>();
      }
    } else if (type == "candidate-pair") {
      pairs[id] = &r;
      pairOrder.push_back(&r);
    } else if (type == "local-candidate" || type == "remote-candidate") {
      candidates[id] = &r;
    }
  }
  const Json* pair = nullptr;
  if (selectedPair) {
    if (auto it = pairs.find(*selectedPair); it != pairs.end()) pair = it->second;
  }
  if (!pair) {
    for (const Json* p : pairOrder)
      if (textOf(*p, "state") == QLatin1String("succeeded") && (boolOf(*p, "nominated") || boolOf(*p, "selected"))) {
        pair = p;
        break;
      }
  }
  if (pair) {
    auto isRelay = [&](const char* key) {
      auto it = candidates.find(textOf(*pair, key).toStdString());
      return it != candidates.end() && textOf(*it->second, "candidateType") == QLatin1String("relay");
    };
    stats.relay = isRelay("localCandidateId") || isRelay("remoteCandidateId");
  }
  if (codecId) {
    auto it = codecs.find(*codecId);
    stats.codec = it != codecs.end() ? it->second : QString();
  }
  return true;
}

VideoRecovery::Step VideoRecovery::tick(bool noPicture, std::int64_t framesReceived, std::int64_t framesDecoded) {
  const bool stalled = framesReceived > lastReceived_ && framesDecoded == lastDecoded_;
  lastReceived_ = framesReceived;
  lastDecoded_ = framesDecoded;
  noVideoSeconds_ = noPicture || stalled ? noVideoSeconds_ + 1 : 0;
  Step step;
  step.noVideoSeconds = noVideoSeconds_;
  if (noVideoSeconds_ == 0) return step;
  if (noPicture) {
    step.keyframe = noVideoSeconds_ <= 10 || noVideoSeconds_ % 3 == 0;
    if (framesDecoded > 0 && noVideoSeconds_ % 4 == 0 && reattachments_ < kMaxReattachments) {
      ++reattachments_;
      step.reattach = true;
    }
    step.log = noVideoSeconds_ % 5 == 0;
  } else {
    step.keyframe = noVideoSeconds_ % 2 == 0;
  }
  return step;
}

}  // namespace zelk::app
