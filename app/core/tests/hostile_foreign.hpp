#pragma once
// Streams (SSRCs) of the hostile host's that no track of its sends: packets made by hand and sent beside
// the honest video track's, and the answer that names some of them.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zelk::hostile {

// `answer` with one "a=ssrc:" line for each of `ssrcs` at the end of its first video section.
inline std::string nameStreams(std::string answer, const std::vector<std::uint32_t>& ssrcs) {
  const std::size_t video = answer.find("m=video ");
  if (video == std::string::npos) return answer;
  std::size_t end = answer.find("\r\nm=", video);
  end = end == std::string::npos ? answer.size() : end + 2;
  std::string lines;
  for (std::uint32_t s : ssrcs) lines += "a=ssrc:" + std::to_string(s) + " cname:hostile\r\n";
  answer.insert(end, lines);
  return answer;
}

// The layouts an honest host's answer may give the streams it names: the "a=ssrc" and "a=ssrc-group" lines
// of the video section rewritten after its other lines. Nothing is rewritten when the section has no FID
// group (a stream and its repair stream) to begin with.
enum class Layout {
  no_ssrc,        // no stream named at all, in any section
  repair_first,   // no group, the repair stream's lines before the media stream's
  sender_fifth,   // four other streams, in groups of their own, named before the sender's
  others_only,    // only other streams: the sender's own is named nowhere
};

inline std::string layStreams(const std::string& answer, Layout layout) {
  if (layout == Layout::no_ssrc) {
    std::string out;
    for (std::size_t at = 0; at < answer.size();) {
      const std::size_t eol = std::min(answer.find("\r\n", at), answer.size());
      if (answer.compare(at, 6, "a=ssrc") != 0) out += answer.substr(at, eol - at) + "\r\n";
      at = eol + 2;
    }
    return out;
  }
  const std::size_t video = answer.find("m=video ");
  if (video == std::string::npos) return answer;
  std::size_t end = answer.find("\r\nm=", video);
  end = end == std::string::npos ? answer.size() : end + 2;
  std::vector<std::string> kept, media, repair, group;
  std::string mediaSsrc, repairSsrc;
  for (std::size_t at = video; at < end;) {
    const std::size_t eol = std::min(answer.find("\r\n", at), end);
    std::string line = answer.substr(at, eol - at);
    at = eol + 2;
    if (line.rfind("a=ssrc-group:FID ", 0) == 0 && mediaSsrc.empty()) {
      const std::size_t blank = line.find(' ', 17);
      mediaSsrc = line.substr(17, blank - 17);
      repairSsrc = blank == std::string::npos ? "" : line.substr(blank + 1);
      group.push_back(line);
    } else if (line.rfind("a=ssrc", 0) == 0) {
      media.push_back(line);  // sorted below, once the group is known
    } else {
      kept.push_back(line);
    }
  }
  if (mediaSsrc.empty() || repairSsrc.empty()) return answer;
  std::vector<std::string> own;
  for (auto& l : media)
    if (l.rfind("a=ssrc:" + repairSsrc + " ", 0) == 0) repair.push_back(l);
    else own.push_back(l);
  std::vector<std::string> lines;
  const auto others = [](std::uint32_t first, int count) {
    std::vector<std::string> out;
    for (int k = 0; k < count; k += 2)
      out.push_back("a=ssrc-group:FID " + std::to_string(first + k) + " " + std::to_string(first + k + 1));
    for (int k = 0; k < count; ++k) out.push_back("a=ssrc:" + std::to_string(first + k) + " cname:other");
    return out;
  };
  switch (layout) {
    case Layout::no_ssrc: break;  // above
    case Layout::repair_first:
      lines = repair;
      lines.insert(lines.end(), own.begin(), own.end());
      break;
    case Layout::sender_fifth:
      lines = others(0x5b000000u, 4);
      lines.insert(lines.end(), group.begin(), group.end());
      lines.insert(lines.end(), own.begin(), own.end());
      lines.insert(lines.end(), repair.begin(), repair.end());
      break;
    case Layout::others_only: lines = others(0x5c000000u, 2); break;
  }
  std::string section;
  for (const auto& l : kept) section += l + "\r\n";
  for (const auto& l : lines) section += l + "\r\n";
  return answer.substr(0, video) + section + answer.substr(end);
}

// One stream of hand-made packets: each a small slice of junk (a P slice, so the viewer's depayloader
// waits for a key frame and keeps nothing), under a timestamp a unit; `skip` numbers are left out after
// each packet, which the viewer takes for losses and asks for again.
class ForeignStream {
 public:
  ForeignStream(std::uint32_t ssrc, std::uint16_t firstSeq) : ssrc_(ssrc), seq_(firstSeq) {}
  struct Packet {
    std::uint32_t ssrc;
    std::uint16_t seq;
    std::uint32_t timestamp;
    bool marker;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Packet> unit(int packets, int skip, std::mt19937& rng) {
    std::vector<Packet> out;
    for (int i = 0; i < packets; ++i) {
      std::vector<std::uint8_t> payload{0x41};
      for (int k = 0; k < 120; ++k) payload.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
      out.push_back({ssrc_, seq_, timestamp_, i + 1 == packets, std::move(payload)});
      seq_ = static_cast<std::uint16_t>(seq_ + 1 + skip);
    }
    timestamp_ += 3000;
    return out;
  }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  std::uint32_t ssrc_;
  std::uint16_t seq_;
  std::uint32_t timestamp_ = 0;
};

}  // namespace zelk::hostile
