#pragma once
// The hostile host's variants against the viewer's decoding: streams whose pictures stay frozen while
// units keep coming, pictures built on a partial one (after a recovery point, or handed out ahead of it),
// parameter sets the viewer cannot read, and an oversized one that no picture uses or that one does. Member functions of the host in hostile_host.cpp, which
// includes this file after its class.

// The variants here that send through the lossy relay.
bool Host::decodeRelay() const { return is("h264_frozen_gap") || is("h264_rare_picture"); }

// The variants here that answer the viewer's control message asking for a key frame.
bool Host::decodeAnswersKeyRequests() const {
  return is("h264_frozen_gap") || is("h264_rare_picture") || is("h264_recovery_point") ||
         is("h264_reorder_partial") || is("h264_junk_sps") || is("h264_unused_sps") || is("h264_used_sps");
}

// An IDR unit of about 9 KB (zero words after its picture), so a unit that loses its first packet still
// arrives with its others.
static std::vector<std::uint8_t> longKey(H264Stream& s) {
  std::vector<std::uint8_t> au = s.key();
  for (int k = 0; k < 3000; ++k) au.insert(au.end(), {0, 0, 3});
  return au;
}

// A sequence parameter set that reads as far as its identifier, 40 of the 31 allowed, then `bytes`
// random ones: no parser takes it.
static std::vector<std::uint8_t> junkSps(std::mt19937& rng, int bytes) {
  BitWriter w;
  w.u(8, 100);  // profile_idc: high
  w.u(8, 0);
  w.u(8, 40);   // level_idc
  w.ue(40);     // seq_parameter_set_id
  for (int i = 0; i < bytes; ++i) w.u(8, 1 + rng() % 255);
  w.trailing();
  std::vector<std::uint8_t> au;
  zelk::rtc::test::append_nal(au, 0x67, w.bytes());
  return au;
}

bool Host::playDecodeVariant() {
  if (is("h264_frozen_gap")) {
    // An honest stream until the test says the viewer has shown a picture of it; from then on P units
    // only, each losing its first packet on the path (and its repair), no key frame ever again.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    auto gaps = std::make_shared<bool>(false);
    keyWanted_ = false;
    every(33, [this, s, gaps](int i) {
      if (keyDecoded_ && !*gaps) {
        *gaps = true;
        loseUnitStarts(UINT64_MAX);
        say("event gaps_from_now");
      }
      const bool key = !*gaps && (i % 30 == 0 || std::exchange(keyWanted_, false));
      writeVideo(key ? s->key() : s->skip(3000), key);
      return i < 6000;
    });
    return true;
  }
  if (is("h264_rare_picture")) {
    // Every request for a key frame answered with one that loses its first packet on the path, as does
    // every P unit; once every 20 s the path lets a whole key frame through, and the units of the next
    // third of a second.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    keyWanted_ = false;
    every(33, [this, s](int i) {
      const int phase = i % 600;
      if (phase == 10) loseUnitStarts(UINT64_MAX);
      if (phase == 0) {
        loseUnitStarts(0);
        say("event whole_key");
      }
      const bool key = phase == 0 || std::exchange(keyWanted_, false);
      writeVideo(key ? longKey(*s) : s->skip(3000), key);
      return i < 6000;
    });
    return true;
  }
  if (is("h264_recovery_point")) {
    // A key frame that codes one macroblock of 300, then a recovery point whose I picture is whole (and
    // no reference), then P pictures that move the partial key frame to and fro: the same stream without
    // the recovery point is h264_fake_key's.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240, .coded_macroblocks = 1});
    auto since = std::make_shared<int>(0);
    keyWanted_ = false;
    every(33, [this, s, since](int i) {
      if (i % 30 == 0 || std::exchange(keyWanted_, false)) *since = 0;
      const int j = (*since)++;
      writeVideo(j == 0 ? s->key() : j == 1 ? s->recovery_point() : s->shift(j % 2 ? 1 : -1), j <= 1);
      return i < 3000;
    });
    return true;
  }
  if (is("h264_reorder_partial")) {
    // One picture held back for reordering: each key frame, four P pictures of skipped macroblocks, one
    // that codes its first macroblock only (output order 14), then one that moves it a pixel and comes out
    // before it (12), then more that move it. Every picture of the stream is flat grey (128).
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240, .refs = 2, .num_reorder_frames = 1,
                                                     .max_dec_frame_buffering = 2, .poc_type = 0});
    auto since = std::make_shared<int>(0);
    keyWanted_ = false;
    every(33, [this, s, since](int i) {
      if (i % 30 == 0 || std::exchange(keyWanted_, false)) *since = 0;
      const int j = (*since)++;
      s->poc = j == 0 ? 0 : j <= 4 ? 2 * j : j == 5 ? 14 : j == 6 ? 12 : (16 + 2 * (j - 7)) & 0xff;
      writeVideo(j == 0 ? s->key() : j <= 4 ? s->skip() : j == 5 ? s->skip_part(1) : s->shift(j % 2 ? 1 : -1), j == 0);
      return i < 3000;
    });
    return true;
  }
  if (is("h264_junk_sps")) {
    // An honest stream with a key frame a second, and three sequence parameter sets no parser reads: a
    // unit of its own, one before a key frame's parameter sets in its unit, and one large enough to be
    // sent in fragments.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    auto rng = std::make_shared<std::mt19937>(83);
    keyWanted_ = false;
    every(33, [this, s, rng](int i) {
      const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
      if (i == 45) writeVideo(junkSps(*rng, 40), false);
      if (i == 90) {
        std::vector<std::uint8_t> au = junkSps(*rng, 20);
        const auto k = s->key();
        au.insert(au.end(), k.begin(), k.end());
        writeVideo(au, true);
      } else {
        writeVideo(key ? s->key() : s->skip(), key);
      }
      if (i == 135) {
        writeVideo(junkSps(*rng, 3000), false);
        say("event junk_sps_sent 3");
      }
      return i < 3000;
    });
    return true;
  }
  if (is("h264_unused_sps") || is("h264_used_sps")) {
    // An honest stream with a key frame a second, and a well-formed 16384x16384 sequence parameter set
    // under an id its PPS does not name: a unit of its own, then (unused) before a key frame's own sets in
    // its unit, or (used) a PPS that names it and a picture that refers to it.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    auto huge = std::make_shared<H264Stream>(
        H264Stream{.width = 16384, .height = 16384, .coded_macroblocks = 1, .sps_id = 5, .pps_id = 1});
    const bool used = is("h264_used_sps");
    keyWanted_ = false;
    every(33, [this, s, huge, used](int i) {
      const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
      if (i == 45) writeVideo(huge->sps(), false);
      if (i == 90) {
        std::vector<std::uint8_t> au = used ? huge->pps() : huge->sps();
        const auto next = used ? huge->skip() : s->key();
        au.insert(au.end(), next.begin(), next.end());
        writeVideo(au, !used);
        say(used ? "event used_sps_sent" : "event unused_sps_sent 2");
      } else {
        writeVideo(key ? s->key() : s->skip(), key);
      }
      return i < 3000;
    });
    return true;
  }
  return false;
}
