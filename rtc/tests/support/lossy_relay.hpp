#pragma once
// A UDP relay that stands between a host and a viewer on one machine and loses some of the host's larger
// packets on their way to the viewer, as a congested path does: the viewer's receive chain then sees
// gaps in the stream. Each side is given the relay in place of the other's first IPv4 host candidate.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <netinet/in.h>

namespace zelk::rtc::test {

class LossyRelay {
 public:
  LossyRelay();
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // A candidate line of the host's, as the viewer is to see it: its first IPv4 UDP host candidate names
  // the relay's port instead; any other candidate is left out (nothing).
  std::optional<std::string> host_candidate(const std::string& line);
  // Likewise a candidate line of the viewer's, as the host is to see it.
  std::optional<std::string> viewer_candidate(const std::string& line);
  // From now on one in `n` of the host's packets of at least `min_bytes` is lost (0: none).
  void lose_one_in(unsigned n, std::size_t min_bytes = 600) {
    min_bytes_ = min_bytes;
    one_in_ = n;
  }
  // From now on every RTP packet of the host's with payload type `pt` is lost too, whatever its size: a
  // path that loses what a sender sends again is, to the viewer, a sender that does not retransmit.
  void lose_all_of(std::uint8_t pt) { lose_pts_[pt & 0x7f] = true; }
  // From now on the first packet of each of the host's next `units` RTP units (a new timestamp) with
  // payload type `pt` is lost: a gap in each of those units.
  void lose_unit_starts(std::uint8_t pt, std::uint64_t units) {
    starts_pt_ = pt & 0x7f;
    starts_left_ = units;
  }
  std::uint64_t lost() const { return lost_; }

 private:
  void run();
  static std::optional<std::string> rewrite(const std::string& line, unsigned port, sockaddr_in& real);

  int to_viewer_ = -1;  // what the viewer takes for the host
  int to_host_ = -1;    // what the host takes for the viewer
  unsigned to_viewer_port_ = 0, to_host_port_ = 0;
  std::mutex mu_;
  sockaddr_in host_{}, viewer_{};  // the sides' real addresses, once known (under `mu_`)
  std::atomic<unsigned> one_in_{0};
  std::atomic<std::size_t> min_bytes_{600};
  std::array<std::atomic<bool>, 128> lose_pts_{};
  std::atomic<int> starts_pt_{-1};
  std::atomic<std::uint64_t> starts_left_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zelk::rtc::test
