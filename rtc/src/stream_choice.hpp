#pragma once
// Which of the remote side's streams (SSRCs) a peer receives. Every RTP packet of a stream not taken is
// dropped before the SRTP decoder, so nothing is built for it: no decryption context, no jitter buffer
// and its threads, no source in the RTP session. A stream is taken when its first packet comes, judged by
// the sections of the last description the stack accepted:
// - a stream a section names, with one of the section's media payload types, becomes its media stream;
//   with a repair payload type (rtx), its repair stream; an FID group says which stream repairs which,
//   whatever the order of the lines, and its repair stream is taken with its media stream;
// - a section that names no stream takes the first stream of its payload types in the same way;
// - one media stream and one repair stream a section, kMaxStreams in all.
// However many streams a section names, the one its side sends is found; the bound is on what is built.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdp.hpp"

namespace zelk::rtc {

class StreamChoice {
 public:
  // The one stream of each kind that the viewer's offer asks for, and its repairs, fit.
  static constexpr std::size_t kMaxStreams = 4;

  // The sections of a description the stack has accepted. Streams taken before stay taken.
  void plan(std::vector<SentSection> sections);

  struct Verdict {
    bool pass = false;
    // Once a section: its side sends a stream it does not name while none that it names has come.
    std::optional<std::string> unnamed;
  };
  // An RTP packet of `ssrc` under payload type `pt`, on the SRTP decoder's input thread.
  Verdict judge(std::uint32_t ssrc, std::uint8_t pt);
  // Whether `ssrc` is taken; any thread, without a lock.
  bool takes(std::uint32_t ssrc) const;
  // The media of the section `ssrc` was taken for; "" when it is not taken.
  std::string media_of(std::uint32_t ssrc) const;
  // The packets of streams no section names, under the media payload types of a section of `media` that
  // names streams, while none of them had come: dropped.
  std::uint64_t unnamed_packets(std::string_view media) const;

 private:
  struct Slots {
    std::optional<std::uint32_t> media, repair;
    std::uint64_t unnamed_packets = 0;
  };
  bool take_locked(std::uint32_t ssrc, const std::string& media);

  mutable std::mutex mu_;
  std::vector<SentSection> sections_;                      // under `mu_`
  std::vector<Slots> slots_;                               // likewise, one a section
  std::unordered_map<std::uint32_t, std::size_t> named_;  // likewise: the first section naming a stream
  std::array<std::string, kMaxStreams> taken_media_;       // likewise
  std::array<std::atomic<std::uint32_t>, kMaxStreams> taken_{};
  std::atomic<std::size_t> taken_count_{0};
};

}  // namespace zelk::rtc
