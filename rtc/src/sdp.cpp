#include "sdp.hpp"

#include <cstring>
#include <set>
#include <unordered_set>
#include <vector>

#include "zelk/cat.hpp"
#include "zelk/rtc/peer.hpp"

namespace zelk::rtc {

std::string sdp_attribute_value(const std::string& sdp, std::string_view name) {
  auto pos = sdp.find(cat("a=", name, ":"));
  if (pos == std::string::npos) return {};
  pos += name.size() + 3;
  auto end = sdp.find_first_of("\r\n", pos);
  return sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string fmtp_of(const GstSDPMedia* m, int pt) {
  std::string prefix = cat(pt, " ");
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (a->key && std::strcmp(a->key, "fmtp") == 0 && a->value && std::string_view(a->value).starts_with(prefix))
      return std::string(a->value + prefix.size());
  }
  return {};
}

std::string fmtp_param(const std::string& fmtp, std::string_view key) {
  std::size_t pos = 0;
  while (pos < fmtp.size()) {
    std::size_t end = fmtp.find(';', pos);
    if (end == std::string::npos) end = fmtp.size();
    std::string_view item(fmtp.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.starts_with(key) && item.size() > key.size() && item[key.size()] == '=')
      return std::string(item.substr(key.size() + 1));
    pos = end + 1;
  }
  return {};
}

guint offered_extension_id(const GstSDPMessage* sdp, const char* kind, std::string_view uri) {
  for (guint mi = 0; mi < gst_sdp_message_medias_len(sdp); ++mi) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, mi);
    if (!m->media || std::strcmp(m->media, kind) != 0) continue;
    for (guint ai = 0; ai < gst_sdp_media_attributes_len(m); ++ai) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, ai);
      if (!a->key || !a->value || std::strcmp(a->key, "extmap") != 0) continue;
      // "<id>[/<direction>] <uri> [<attributes>]"
      const std::string_view value(a->value);
      const auto space = value.find(' ');
      if (space == std::string_view::npos) continue;
      std::string_view rest = value.substr(space + 1);
      rest = rest.substr(0, rest.find(' '));
      if (rest != uri) continue;
      guint id = 0;
      for (char c : value.substr(0, std::min(space, value.find('/')))) {
        if (c < '0' || c > '9' || id > 255) return 0;
        id = id * 10 + static_cast<guint>(c - '0');
      }
      return id >= 1 && id <= 14 ? id : 0;
    }
    return 0;
  }
  return 0;
}

CodecChoice choose_codec(const GstSDPMessage* sdp, const char* kind, const char* encoding) {
  for (guint mi = 0; mi < gst_sdp_message_medias_len(sdp); ++mi) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, mi);
    if (!m->media || std::strcmp(m->media, kind) != 0) continue;
    CodecChoice fallback;
    for (guint fi = 0; fi < gst_sdp_media_formats_len(m); ++fi) {
      const char* fmt = gst_sdp_media_get_format(m, fi);
      int pt = fmt ? std::atoi(fmt) : -1;
      if (pt < 0 || pt > 127) continue;
      GstCaps* caps = gst_sdp_media_get_caps_from_media(m, pt);
      if (!caps || gst_caps_get_size(caps) == 0) {
        if (caps) gst_caps_unref(caps);
        continue;
      }
      caps = gst_caps_make_writable(caps);
      GstStructure* s = gst_caps_get_structure(caps, 0);
      const char* enc = gst_structure_get_string(s, "encoding-name");
      if (!enc || g_ascii_strcasecmp(enc, encoding) != 0) {
        gst_caps_unref(caps);
        continue;
      }
      gst_structure_set_name(s, "application/x-rtp");
      std::string fmtp = fmtp_of(m, pt);
      bool preferred = true;
      if (std::strcmp(encoding, "H264") == 0) {
        // Our encoders write constrained baseline in packetization mode 1. The SDP parser turns
        // profile-level-id into "profile"; the answer must carry the offer's own value.
        std::string plid = fmtp_param(fmtp, "profile-level-id");
        if (fmtp_param(fmtp, "packetization-mode") != "1") {
          gst_caps_unref(caps);
          continue;
        }
        if (!plid.empty()) gst_structure_set(s, "profile-level-id", G_TYPE_STRING, plid.c_str(), nullptr);
        preferred = plid.size() == 6 && g_ascii_strncasecmp(plid.c_str(), "42", 2) == 0;
      } else if (std::strcmp(encoding, "AV1") == 0) {
        std::string profile = fmtp_param(fmtp, "profile");
        if (!profile.empty() && profile != "0") {
          gst_caps_unref(caps);
          continue;
        }
      }
      if (preferred) {
        if (fallback.caps) gst_caps_unref(fallback.caps);
        return {caps, pt};
      }
      if (!fallback.caps) fallback = {caps, pt};
      else gst_caps_unref(caps);
    }
    return fallback;  // only the first section of the kind carries our track
  }
  return {};
}

namespace {

// The leading decimal numbers of `text` that fit 32 bits, separated by blanks, at most `most`.
std::vector<std::uint32_t> leading_ssrcs(std::string_view text, std::size_t most) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (out.size() < most) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::uint64_t v = 0;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 10) v = v * 10 + std::uint64_t(text[i++] - '0');
    if (i == start || v > UINT32_MAX || (i < text.size() && text[i] != ' ')) break;
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

// A payload type as an attribute or the media line writes it ("96" of "96 rtx/90000").
std::optional<std::uint8_t> payload_type(std::string_view text) {
  const auto ssrc = leading_ssrcs(text.substr(0, text.find(' ')), 1);
  if (ssrc.empty() || ssrc[0] > 127) return std::nullopt;
  return static_cast<std::uint8_t>(ssrc[0]);
}

// A section's direction: its own attribute, else the description's, else "sendrecv". (A flag attribute
// carries no value, so keys are compared.)
std::string_view direction_of(const GstSDPMessage* sdp, const GstSDPMedia* m) {
  const auto direction = [](const GstSDPAttribute* a) -> std::string_view {
    for (std::string_view d : {"sendrecv", "sendonly", "recvonly", "inactive"})
      if (a->key && a->key == d) return d;
    return {};
  };
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i)
    if (auto d = direction(gst_sdp_media_get_attribute(m, i)); !d.empty()) return d;
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i)
    if (auto d = direction(gst_sdp_message_get_attribute(sdp, i)); !d.empty()) return d;
  return "sendrecv";
}

}  // namespace

std::vector<SentSection> sent_sections(const GstSDPMessage* sdp) {
  std::vector<SentSection> out;
  for (guint mi = 0; mi < gst_sdp_message_medias_len(sdp); ++mi) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, mi);
    SentSection section;
    section.media = m->media ? m->media : "";
    std::set<std::uint8_t> not_media;  // repairs, and forward error correction under a stream of its own
    std::unordered_set<std::uint32_t> named;
    const auto name = [&](std::uint32_t ssrc) {
      if (named.insert(ssrc).second) section.streams.push_back(ssrc);
    };
    for (guint ai = 0; ai < gst_sdp_media_attributes_len(m); ++ai) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, ai);
      if (!a->key || !a->value) continue;
      const std::string_view key(a->key), value(a->value);
      const auto blank = value.find(' ');
      const std::string_view rest = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
      if (key == "ssrc") {
        for (std::uint32_t ssrc : leading_ssrcs(value.substr(0, value.find(' ')), 1)) name(ssrc);
      } else if (key == "ssrc-group") {
        const auto members = leading_ssrcs(rest, SIZE_MAX);
        for (std::uint32_t ssrc : members) name(ssrc);
        if (value.starts_with("FID ") && members.size() == 2) section.repairs.emplace_back(members[0], members[1]);
      } else if (key == "rtpmap" || key == "fmtp") {
        const auto pt = payload_type(value);
        if (!pt) continue;
        const std::string encoding(rest.substr(0, rest.find('/')));
        if (key == "fmtp" ? !fmtp_param(std::string(rest), "apt").empty() : g_ascii_strcasecmp(encoding.c_str(), "rtx") == 0) {
          section.repair_types.insert(*pt);
          not_media.insert(*pt);
        } else if (key == "rtpmap" && g_ascii_strncasecmp(encoding.c_str(), "flexfec", 7) == 0) {
          not_media.insert(*pt);
        }
      }
    }
    // A section whose side sends nothing (recvonly or inactive, or refused with port 0) takes no stream,
    // named or not: a viewer's offer receives only, so its peer never builds a stream for its RTP.
    const std::string_view direction = direction_of(sdp, m);
    const bool sends = m->port != 0 && direction != "recvonly" && direction != "inactive";
    if (!sends) {
      out.push_back(SentSection{section.media, {}, {}, {}, {}});
      continue;
    }
    for (guint fi = 0; fi < gst_sdp_media_formats_len(m); ++fi)
      if (const char* f = gst_sdp_media_get_format(m, fi))
        if (auto pt = payload_type(f); pt && !not_media.count(*pt)) section.media_types.insert(*pt);
    out.push_back(std::move(section));
  }
  return out;
}

void add_missing_rtx(GstSDPMessage* offer) {
  for (guint mi = 0; mi < gst_sdp_message_medias_len(offer); ++mi) {
    auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, mi));
    if (!m->media || std::strcmp(m->media, "video") != 0) continue;
    std::set<int> used, repaired;
    std::vector<std::pair<int, std::string>> codecs;  // payload type, clock rate
    for (guint fi = 0; fi < gst_sdp_media_formats_len(m); ++fi)
      if (const char* f = gst_sdp_media_get_format(m, fi)) used.insert(std::atoi(f));
    for (guint ai = 0; ai < gst_sdp_media_attributes_len(m); ++ai) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, ai);
      if (!a->key || !a->value) continue;
      const std::string_view v(a->value);
      const auto blank = v.find(' ');
      if (blank == std::string_view::npos) continue;
      const int pt = std::atoi(std::string(v.substr(0, blank)).c_str());
      const std::string_view rest = v.substr(blank + 1);
      if (std::strcmp(a->key, "fmtp") == 0 && rest.starts_with("apt=")) {
        repaired.insert(std::atoi(std::string(rest.substr(4)).c_str()));
      } else if (std::strcmp(a->key, "rtpmap") == 0) {
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string encoding(rest.substr(0, slash));
        if (g_ascii_strcasecmp(encoding.c_str(), "rtx") == 0 || g_ascii_strcasecmp(encoding.c_str(), "red") == 0 ||
            g_ascii_strcasecmp(encoding.c_str(), "ulpfec") == 0)
          continue;
        codecs.emplace_back(pt, std::string(rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1)));
      }
    }
    int next = 96;
    for (const auto& [pt, rate] : codecs) {
      if (repaired.count(pt)) continue;
      while (next < 128 && used.count(next)) ++next;
      if (next >= 128) return;  // no dynamic type left: that codec goes without repairs
      used.insert(next);
      gst_sdp_media_add_format(m, cat(next).c_str());
      gst_sdp_media_add_attribute(m, "rtpmap", cat(next, " rtx/", rate).c_str());
      gst_sdp_media_add_attribute(m, "fmtp", cat(next, " apt=", pt).c_str());
    }
  }
}

std::optional<std::uint64_t> max_message_size(const std::string& sdp) {
  std::string limit = sdp_attribute_value(sdp, "max-message-size");
  if (limit.empty() || limit.size() > 19 || limit.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::uint64_t value = std::stoull(limit);
  // 0 means the remote side takes messages of any size.
  return value == 0 ? UINT64_MAX : value;
}

bool is_mdns_candidate(std::string_view text) {
  auto address = protocol::candidate_address(text);
  return address && address->ends_with(".local");
}

}  // namespace zelk::rtc
