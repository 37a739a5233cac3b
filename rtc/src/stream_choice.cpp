#include "stream_choice.hpp"

#include "zelk/cat.hpp"

namespace zelk::rtc {

void StreamChoice::plan(std::vector<SentSection> sections) {
  std::lock_guard lock(mu_);
  named_.clear();
  for (std::size_t i = 0; i < sections.size(); ++i)
    for (std::uint32_t ssrc : sections[i].streams) named_.try_emplace(ssrc, i);
  sections_ = std::move(sections);
  // A stream taken for the description before keeps passing; the sections of this one start empty.
  slots_.assign(sections_.size(), {});
}

bool StreamChoice::takes(std::uint32_t ssrc) const {
  const std::size_t n = taken_count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (taken_[i].load(std::memory_order_relaxed) == ssrc) return true;
  return false;
}

bool StreamChoice::take_locked(std::uint32_t ssrc, const std::string& media) {
  if (takes(ssrc)) return true;
  const std::size_t n = taken_count_.load(std::memory_order_relaxed);
  if (n == kMaxStreams) return false;
  taken_[n].store(ssrc, std::memory_order_relaxed);
  taken_media_[n] = media;
  taken_count_.store(n + 1, std::memory_order_release);
  return true;
}

StreamChoice::Verdict StreamChoice::judge(std::uint32_t ssrc, std::uint8_t pt) {
  if (takes(ssrc)) return {true, {}};
  std::lock_guard lock(mu_);
  std::optional<std::size_t> at;
  if (auto it = named_.find(ssrc); it != named_.end()) {
    at = it->second;
  } else {
    for (std::size_t i = 0; i < sections_.size() && !at; ++i) {
      const SentSection& s = sections_[i];
      if (s.streams.empty() && ((s.media_types.count(pt) && !slots_[i].media) || (s.repair_types.count(pt) && !slots_[i].repair)))
        at = i;
    }
  }
  if (!at) {
    // Said once a section, when its side sends its media under a stream it does not name while none of
    // those it names has come: an honest side would be received, so this is the reason for no picture.
    Verdict v;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const SentSection& s = sections_[i];
      if (s.streams.empty() || !s.media_types.count(pt) || slots_[i].media) continue;
      if (slots_[i].unnamed_packets++ == 0) {
        std::string named;
        for (std::size_t k = 0; k < s.streams.size() && k < kMaxStreams; ++k) named += cat(k ? ", " : "", s.streams[k]);
        if (s.streams.size() > kMaxStreams) named += cat(" and ", s.streams.size() - kMaxStreams, " more");
        v.unnamed = cat(s.media, " stream ", ssrc, " is not one the remote description names (", named,
                        "), and none of those has come: its packets are dropped");
      }
      break;
    }
    return v;
  }
  const SentSection& s = sections_[*at];
  Slots& slot = slots_[*at];
  // What the FID groups say of the stream: its repair stream, or the stream it repairs.
  std::optional<std::uint32_t> repaired_by, repairs;
  for (const auto& [media, repair] : s.repairs) {
    if (media == ssrc && !repaired_by) repaired_by = repair;
    if (repair == ssrc && !repairs) repairs = media;
  }
  if (s.media_types.count(pt) && !repairs && !slot.media) {
    if (!take_locked(ssrc, s.media)) return {};
    slot.media = ssrc;
    if (repaired_by && !slot.repair && take_locked(*repaired_by, s.media)) slot.repair = repaired_by;
    return {true, {}};
  }
  if (s.repair_types.count(pt) && !repaired_by && !slot.repair) {
    if (!take_locked(ssrc, s.media)) return {};
    slot.repair = ssrc;
    if (repairs && !slot.media && take_locked(*repairs, s.media)) slot.media = repairs;
    return {true, {}};
  }
  return {};
}

std::string StreamChoice::media_of(std::uint32_t ssrc) const {
  std::lock_guard lock(mu_);
  const std::size_t n = taken_count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (taken_[i].load(std::memory_order_relaxed) == ssrc) return taken_media_[i];
  return {};
}

std::uint64_t StreamChoice::unnamed_packets(std::string_view media) const {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].media == media) n += slots_[i].unnamed_packets;
  return n;
}

}  // namespace zelk::rtc
