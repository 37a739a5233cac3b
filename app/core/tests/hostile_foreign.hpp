#pragma once
// Streams (SSRCs) of the hostile host's that no track of its sends: packets made by hand and sent beside
// the honest video track's, and the answer that names some of them.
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
