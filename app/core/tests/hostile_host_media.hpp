#pragma once
// The hostile host's variants in the video it sends: pictures and formats past what the viewer takes,
// junk in place of pictures, paths that lose packets, and streams faster than the viewer decodes. Member
// functions of the host in hostile_host.cpp, which includes this file after its class.

bool Host::playMediaVariant() {
  if (auto declared = declaredH264()) {
    // A key frame, then P pictures that fill the references: pictures at the declared size each.
    auto s = std::make_shared<H264Stream>(*declared);
    every(is("h264_huge_refs") ? 100 : 333, [this, s](int i) {
      writeVideo(i == 0 ? s->key() : s->skip(), i == 0);
      return i < 100;
    });
  } else if (is("av1_65536") || is("av1_16384")) {
    const int side = is("av1_65536") ? 65536 : 16384;
    auto tu = std::make_shared<std::vector<std::uint8_t>>(av1Keyframe(side, side));
    every(100, [this, tu](int i) {
      writeVideo(*tu, true);
      return i < 100;
    });
  } else if (is("av1_hidden_444")) {
    // 216 MiB a picture, and a decoder that reads the sequence holds nine.
    auto tu = std::make_shared<std::vector<std::uint8_t>>(av1HiddenSequence(6144, 6144));
    every(100, [this, tu](int i) {
      writeVideo(*tu, true);
      return i < 100;
    });
  } else if (is("endless_fu")) {
    // Fragments of one IDR unit that never ends: start, then middles only. Each goes out as a packet
    // of its own (a unit smaller than the path's packet size is not fragmented again).
    every(5, [this](int i) {
      for (int k = 0; k < 80; ++k) {
        std::vector<std::uint8_t> au{0, 0, 0, 1, 0x7c, static_cast<std::uint8_t>(i == 0 && k == 0 ? 0x85 : 0x05)};
        au.resize(au.size() + 1100, 0x55);
        writeVideo(au, false);
      }
      return i < 4000;
    });
  } else if (is("decode_flood")) {
    // Large pictures that take the decoder a while each, sent faster than it can decode them, and
    // never another key frame that would let the viewer drop what waits, once it has decoded one: until
    // the test says so, each request for a key frame is answered (a loaded loopback may lose the first).
    // 8K, the largest screen whose pictures (one reference, none held back) fit the viewer's memory
    // bound. The first key frame goes out once the viewer's first ping shows it has taken the answer to
    // its proof: one that came before would be dropped unread.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 7680, .height = 4320, .num_reorder_frames = 0,
                                                     .max_dec_frame_buffering = 1});
    keyWanted_ = false;
    onPing_ = [this, s] {
      every(5, [this, s](int i) {
        const bool key = i == 0 || (std::exchange(keyWanted_, false) && !keyDecoded_);
        if (key && i > 0) say("event key_sent");
        writeVideo(key ? s->key() : s->skip(20 * 1000), key);
        return i < 2000;
      });
    };
  } else if (is("pli_8192")) {
    // A valid stream of the largest pictures a viewer takes (8K, one reference, none held back: with
    // the copies on their way to the screen, about as much as the memory bound holds), faster than it
    // decodes them. Like any WebRTC sender it sends a key frame only when asked by a picture-loss
    // indication.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 7680, .height = 4320, .num_reorder_frames = 0,
                                                     .max_dec_frame_buffering = 1});
    keyWanted_ = false;
    every(5, [this, s](int i) {
      const bool key = i == 0 || std::exchange(keyWanted_, false);
      if (key && i > 0) say("event key_sent");
      writeVideo(key ? s->key() : s->skip(20 * 1000), key);
      return i < 6000;
    });
  } else if (is("keyframe_pace")) {
    // About 25 Mbit/s over a path that loses one in seven large packets, and never the key frame the
    // viewer then waits for: it drops every unit and asks.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 640, .height = 368, .coded_macroblocks = 4});
    if (relay_) relay_->lose_one_in(7);
    every(33, [this, s](int i) {
      writeVideo(i == 0 ? s->key() : s->skip(100 * 1000), i == 0);
      return i < 1800;
    });
  } else if (is("h264_8192_refs3") || is("h264_8192_refs3_slow")) {
    // A valid stream of the largest pictures, three references each, that answers every request for a
    // key frame (a picture-loss indication or the control message) with one.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 8192, .height = 8192, .refs = 3, .coded_macroblocks = 4});
    keyWanted_ = false;
    every(is("h264_8192_refs3") ? 100 : 500, [this, s](int i) {
      const bool key = i == 0 || std::exchange(keyWanted_, false);
      writeVideo(key ? s->key() : s->skip(), key);
      return i < 3000;
    });
  } else if (is("lossy_honest")) {
    // An honest stream over a path that loses one in 33 of its larger packets and a sender that does not
    // retransmit: key frames of about a hundred packets, each lost in part, answer every request for
    // one; the units between them arrive whole but refer to what was lost.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    if (relay_) relay_->lose_one_in(33);
    keyWanted_ = false;
    every(33, [this, s](int i) {
      const bool key = i == 0 || std::exchange(keyWanted_, false);
      if (key) {
        // The IDR slice carries about 110 KB of zero words after its picture, so what the path loses
        // falls in it.
        std::vector<std::uint8_t> au = s->key();
        for (int k = 0; k < 36 * 1000; ++k) au.insert(au.end(), {0, 0, 3});
        say("event key_sent");
        writeVideo(au, true);
      } else {
        writeVideo(s->skip(3000), false);
      }
      return i < 3000;
    });
  } else if (is("h264_partial_key")) {
    // Sound key frames that code one macroblock of 300, and P pictures that skip every macroblock, each
    // request for a key frame answered: no picture of this stream is whole.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240, .coded_macroblocks = 1});
    keyWanted_ = false;
    every(33, [this, s](int i) {
      const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
      writeVideo(key ? s->key() : s->skip(), key);
      return i < 3000;
    });
  } else if (is("h264_fake_key")) {
    // The partial key frame above, and P pictures that move it a pixel to and fro, each ending with a
    // short IDR slice the decoder refuses (it starts a picture of its own, or joins the P picture's
    // slices): a viewer that takes a unit's NAL types for a key frame shows pictures built on the
    // partial one.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240, .coded_macroblocks = 1});
    keyWanted_ = false;
    every(33, [this, s](int i) {
      const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
      std::vector<std::uint8_t> au = key ? s->key() : s->shift(i % 2 ? 1 : -1);
      if (!key) {
        // first_mb_in_slice 0 or 1, an I slice, PPS 0, then nothing a slice can be made of.
        au.insert(au.end(), {0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(i % 2 ? 0xb8 : 0x4e)});
        au.insert(au.end(), 22, 0x5a);
      }
      writeVideo(au, key);
      return i < 3000;
    });
  } else if (gapped()) {
    // The junk of h264_p_junk, longer, on a path that cuts the first packet out of one unit (a second
    // in), out of every unit, or out of every unit of a flood of them (about 2000 a second) that the
    // viewer asks to have sent again.
    auto rng = std::make_shared<std::mt19937>(61);
    const bool flood = is("h264_gap_flood"), once = is("h264_p_junk_gap");
    // The one gap a second in, once the viewer surely takes the stream.
    if (!once) loseUnitStarts(UINT64_MAX);
    every(flood ? 5 : 33, [this, rng, flood, once](int i) {
      if (once && i == 30) loseUnitStarts(1);
      for (int k = 0; k < (flood ? 10 : 1); ++k) writeVideo(longJunkSlice(*rng, flood), false);
      return i < (flood ? 24000 : 3000);
    });
  } else if (is("nal_types_24_31")) {
    // An honest stream, and after every third unit a packet of its own whose NAL unit type is one a
    // sender in packetization mode 1 never sends (24 to 31 in turn), with junk after its header. The
    // payloader would not send them as they are (it keeps 24 to 27 back), so they go out as slices and
    // their first byte is rewritten on the way.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    auto rng = std::make_shared<std::mt19937>(73);
    keyWanted_ = false;
    every(33, [this, s, rng](int i) {
      const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
      writeVideo(key ? s->key() : s->skip(), key);
      if (i % 3 == 2) {
        const int type = 24 + (i / 3) % 8;
        std::vector<std::uint8_t> au{0, 0, 0, 1, 0x61, 'Z', 'K', static_cast<std::uint8_t>(0x60 | type)};
        for (int k = 0; k < 200; ++k) au.push_back(static_cast<std::uint8_t>(1 + (*rng)() % 255));
        writeVideo(au, false);
        if (i / 3 < 8) say("event nal_type_sent " + std::to_string(type));
      }
      return i < 3000;
    });
  } else if (is("junk_repairs")) {
    // An honest stream with, after every fifth of its pictures, a unit of two packets of random bytes
    // (their first byte rewritten on the way, so any NAL unit type), on a path that loses one in three
    // of the larger packets (the junk, and some of the repairs): the viewer asks for them again and the
    // repairs carry junk.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    auto rng = std::make_shared<std::mt19937>(79);
    if (relay_) relay_->lose_one_in(3, 600);
    keyWanted_ = false;
    every(33, [this, s, rng](int i) {
      const bool key = i % 30 == 0 || std::exchange(keyWanted_, false);
      writeVideo(key ? s->key() : s->skip(), key);
      if (i % 5 != 4) return i < 3000;
      std::vector<std::uint8_t> au;
      for (int n = 0; n < 2; ++n) {
        // A packet whose first byte is random, though not that of a parameter set: the viewer refuses a
        // stream whose parameter sets it cannot read, which is not what this row is about.
        auto first = static_cast<std::uint8_t>((*rng)());
        if (const int type = first & 0x1f; type == 7 || type == 8 || type == 13 || type == 15) first ^= 0x10;
        au.insert(au.end(), {0, 0, 0, 1, 0x61, 'Z', 'K', first});
        for (int k = 0; k < 700 + static_cast<int>((*rng)() % 400); ++k) au.push_back(static_cast<std::uint8_t>(1 + (*rng)() % 255));
      }
      writeVideo(au, false);
      return i < 3000;
    });
  } else if (is("av1_forbidden")) {
    // AV1 temporal units whose frame OBU has its forbidden bit set: the depayloader drops each one.
    every(33, [this](int i) {
      std::vector<std::uint8_t> tu{0x12, 0x00, 0x80 | (6 << 3) | 0x02, 0xd8, 0x04};  // 600 bytes follow
      tu.resize(tu.size() + 600, 0x5a);
      writeVideo(tu, i == 0);
      return i < 3000;
    });
  } else if (is("h264_random")) {
    // Slices of random bytes with no parameter set ever: the first one an IDR slice, the rest not.
    auto rng = std::make_shared<std::mt19937>(57);
    every(33, [this, rng](int i) {
      writeVideo(junkSlice(*rng, i == 0 ? 0x65 : 0x41), i == 0);
      return i < 3000;
    });
  } else if (is("h264_p_junk")) {
    // Non-IDR slices of random bytes, never a key frame: the viewer's depayloader drops every one of
    // them while it waits for one.
    auto rng = std::make_shared<std::mt19937>(61);
    every(33, [this, rng](int i) {
      writeVideo(junkSlice(*rng, 0x41), false);
      return i < 3000;
    });
  } else if (is("h264_idr_burst")) {
    // An 8K IDR picture of junk macroblocks, which holds the decoder a while, then a burst of junk
    // slices that overflows the viewer's queue, then more of them: everything after the overflow is
    // dropped while the viewer waits for a key frame that never comes.
    auto rng = std::make_shared<std::mt19937>(67);
    every(33, [this, rng](int i) {
      if (i == 0) {
        H264Stream s{.width = 7680, .height = 4320, .num_reorder_frames = 0, .max_dec_frame_buffering = 1};
        writeVideo(s.broken(true, 0, junk(*rng)), true);
      } else {
        for (int k = 0; k < (i == 1 ? 150 : 1); ++k) writeVideo(junkSlice(*rng, 0x41), false);
      }
      return i < 3000;
    });
  } else if (is("h264_concealed")) {
    // Sound parameter sets, and slices whose headers are sound too but that begin outside the picture
    // or carry junk macroblocks: the decoder makes pictures of them, concealing what it could not decode.
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 640, .height = 368});
    auto rng = std::make_shared<std::mt19937>(71);
    every(33, [this, s, rng](int i) {
      const bool key = i % 30 == 0;
      const std::uint64_t first = i % 2 == 0 ? static_cast<std::uint64_t>(s->macroblocks()) + (*rng)() % 5000 : 0;
      writeVideo(s->broken(key, first, junk(*rng)), key);
      return i < 3000;
    });
  } else if (is("random_units")) {
    // Units of random bytes, each marked a key frame: no decoder makes a picture of them.
    auto rng = std::make_shared<std::mt19937>(51);
    every(20, [this, rng](int i) {
      std::vector<std::uint8_t> au{0, 0, 0, 1};
      au.resize(4 + 2000 + (*rng)() % 20000);
      for (std::size_t k = 4; k < au.size(); ++k) au[k] = static_cast<std::uint8_t>((*rng)());
      writeVideo(au, true);
      return i < 1500;
    });
  } else {
    return false;
  }
  return true;
}
