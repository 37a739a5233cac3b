#pragma once
// The hostile host's variants that send streams (SSRCs) beside its video track's: a new one after another,
// named nowhere, and streams its answer names, each losing packets. Member functions of the host in
// hostile_host.cpp, which includes this file after its class; the packets are made in hostile_foreign.hpp.

// The answer_* variants: an honest stream whose answer names its streams in a layout of its own
// (hostile_foreign.hpp), and for answer_refused_second the answer kept to send again once the test says,
// naming other streams; the stack refuses a second answer.
std::optional<Layout> Host::answerLayout() const {
  if (is("answer_no_ssrc")) return Layout::no_ssrc;
  if (is("answer_repair_first")) return Layout::repair_first;
  if (is("answer_sender_fifth")) return Layout::sender_fifth;
  if (is("answer_others_only")) return Layout::others_only;
  return std::nullopt;
}

bool Host::laysStreams() const { return answerLayout() || is("answer_refused_second"); }

void Host::sendSecondAnswer() {
  if (secondAnswer_.empty()) return say("error no second answer");
  wsSend({{"type", "answer"}, {"sdp", secondAnswer_}});
  say("event second_answer_sent");
}

// The answer as the host's peer made it, naming for ssrc_lossy_20 nineteen more streams besides the video
// track's, or in the layout of an answer_* variant ("event answer_laid" once rewritten).
std::string Host::answerStreams(const std::string& answer) {
  namedForeign_.clear();
  secondAnswer_.clear();
  const auto laid = [](const std::string& before, std::string after) {
    say(after != before ? "event answer_laid" : "error answer not laid out");
    return after;
  };
  if (auto layout = answerLayout()) return laid(answer, layStreams(answer, *layout));
  if (is("answer_refused_second")) {
    secondAnswer_ = laid(answer, layStreams(answer, Layout::others_only));
    return answer;
  }
  if (!is("ssrc_lossy_20")) return answer;
  for (std::uint32_t k = 0; k < 19; ++k) namedForeign_.push_back(0x5a000000u + k);
  return nameStreams(answer, namedForeign_);
}

void Host::sendForeign(const std::vector<ForeignStream::Packet>& packets) {
#ifdef ZELK_TEST_HOOKS
  for (const auto& p : packets)
    if (peer_) (void)peer_->test_send_video_packet(p.ssrc, p.seq, p.timestamp, p.marker, p.payload);
#else
  (void)packets;
#endif
}

// For ssrc_churn and ssrc_lossy_20, an honest small stream that answers every request for a key frame,
// and beside it:
// - ssrc_churn: 100 new streams a second, named nowhere, four packets each ("event churn <streams>
//   <honest units>" after each hundred);
// - ssrc_lossy_20: the nineteen more streams the answer names, each losing every other packet (about
//   180 a second), on a path that loses one in eight of the honest stream's larger packets and every
//   repair ("event lossy <units> <requests for lost packets heard>" after each thirty units).
bool Host::foreignStreams() {
  if (laysStreams()) {
    // An honest small stream that answers every request for a key frame.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    keyWanted_ = false;
    every(33, [this, s](int i) {
      const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
      writeVideo(key ? s->key() : s->skip(), key);
      return i < 6000;
    });
    return true;
  }
  if (!is("ssrc_churn") && !is("ssrc_lossy_20")) return false;
  auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
  auto rng = std::make_shared<std::mt19937>(83);
  const bool churn = is("ssrc_churn");
  auto lossy = std::make_shared<std::vector<ForeignStream>>();
  for (std::uint32_t ssrc : namedForeign_) lossy->emplace_back(ssrc, static_cast<std::uint16_t>((*rng)()));
  if (relay_) relay_->lose_one_in(8);
  keyWanted_ = false;
  auto started = std::make_shared<int>(0);
  every(33, [this, s, rng, churn, lossy, started](int i) {
    const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
    writeVideo(key ? s->key() : s->skip(churn ? 0 : 2000), key);
    // The track's first unit has gone out before any packet beside it.
    if (i < 5) return true;
    if (churn) {
      const int streams = (i + 1) * 10 / 3 - i * 10 / 3;
      for (int k = 0; k < streams; ++k) {
        ForeignStream f(0x7a000000u + static_cast<std::uint32_t>(*started), static_cast<std::uint16_t>((*rng)()));
        sendForeign(f.unit(4, 0, *rng));
        if (++*started % 100 == 0) say("event churn " + std::to_string(*started) + " " + std::to_string(i));
      }
    } else {
      for (auto& f : *lossy) sendForeign(f.unit(6, 1, *rng));
#ifdef ZELK_TEST_HOOKS
      if (i % 30 == 0 && peer_) say("event lossy " + std::to_string(i) + " " + std::to_string(peer_->test_repair_requests_heard()));
#endif
    }
    return i < 6000;
  });
  return true;
}
