#include "encoder/encoder.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "log/log.hpp"
#include "zelk/cat.hpp"
#include "zelk/text.hpp"

namespace zelk::encoder {
namespace {

constexpr const char* kTarget = "zelk_host::encoder";

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

struct Span {
  std::size_t begin, end;
  unsigned type;
};

std::vector<Span> split_nal_units(const std::vector<std::uint8_t>& b) {
  std::vector<Span> units;
  const std::size_t n = b.size();
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const std::size_t begin = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
    if (!units.empty()) units.back().end = begin;
    const std::size_t hdr = i + 3;
    units.push_back({begin, n, hdr < n ? (b[hdr] & 0x1fu) : 0u});
    i += 2;
  }
  return units;
}

std::vector<Span> list_obus(const std::vector<std::uint8_t>& b) {
  std::vector<Span> obus;
  const std::size_t n = b.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::uint8_t h = b[pos];
    const unsigned type = (h >> 3) & 15;
    std::size_t p = pos + 1 + ((h & 0x04) ? 1 : 0);
    std::size_t end = n;
    if (h & 0x02) {
      std::uint64_t size = 0;
      bool done = false;
      for (int k = 0; k < 8; ++k) {
        if (p >= n) break;
        const std::uint8_t byte = b[p++];
        size |= std::uint64_t{byte & 0x7fu} << (7 * k);
        if (!(byte & 0x80)) {
          done = true;
          break;
        }
      }
      if (!done || size > n - p) break;  // size field or payload runs past the end
      end = p + size;
    } else if (p > n) {
      break;
    }
    obus.push_back({pos, end, type});
    pos = end;
  }
  return obus;
}

}  // namespace

bool cache_h264_headers(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& cache) {
  const auto units = split_nal_units(out);
  bool has_sps = false, has_idr = false;
  for (const auto& u : units) {
    has_sps |= u.type == 7;
    has_idr |= u.type == 5;
  }
  if (has_sps) {
    cache.clear();
    for (const auto& u : units)
      if (u.type == 7 || u.type == 8) cache.insert(cache.end(), out.begin() + u.begin, out.begin() + u.end);
  } else if (has_idr && !cache.empty()) {
    out.insert(out.begin(), cache.begin(), cache.end());
  }
  return has_idr;
}

void cache_av1_headers(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& cache, bool key_frame) {
  const auto obus = list_obus(out);
  for (const auto& o : obus) {
    if (o.type == 1) {
      cache.assign(out.begin() + o.begin, out.begin() + o.end);
      return;
    }
  }
  if (!key_frame || cache.empty()) return;
  const std::size_t at = (!obus.empty() && obus.front().type == 2) ? obus.front().end : 0;
  out.insert(out.begin() + at, cache.begin(), cache.end());
}

EncoderPreference encoder_preference() {
  const auto v = env_text("ZELK_ENCODER");
  if (v == "openh264") return EncoderPreference::OpenH264;
  if (v == "sw") return EncoderPreference::Software;
  return EncoderPreference::Default;
}

bool codec_forced_h264() { return env_text("ZELK_CODEC") == "h264"; }

VideoEncoder VideoEncoder::create(EncoderBackend backend, VideoCodec codec, std::uint64_t width,
                                  std::uint64_t height, std::string name) {
  VideoEncoder e(std::move(backend));
  e.display_name = std::move(name);
  if (auto* mf = std::get_if<mf_video::MfEncoder>(&e.backend)) e.layout = mf->input_layout();
  e.picture.assign(width * height + 2 * (width * height / 4), 0);
  e.out_buffer.reserve(512 * 1024);
  e.frame_width = width;
  e.frame_height = height;
  e.stream_codec = codec;
  return e;
}

YuvPlanes VideoEncoder::planes() {
  const std::size_t luma = frame_width * frame_height, quarter = luma / 4;
  const std::span<std::uint8_t> all(picture);
  if (layout == ChromaLayout::Nv12) return {all.first(luma), all.subspan(luma, 2 * quarter), {}, layout};
  return {all.first(luma), all.subspan(luma, quarter), all.subspan(luma + quarter, quarter), layout};
}

Status VideoEncoder::encode() {
  out_buffer.clear();
  key_frame = false;
  if (auto* mf = std::get_if<mf_video::MfEncoder>(&backend)) {
    if (auto st = mf->encode(picture, out_buffer); !st) return st;
    if (out_buffer.empty()) return ok();
    key_frame = mf->key_frame();
    // The transform says which samples are key frames, so only those are searched for parameter sets.
    if (stream_codec == VideoCodec::Av1)
      cache_av1_headers(out_buffer, header_cache, key_frame);
    else if (key_frame)
      cache_h264_headers(out_buffer, header_cache);
    return ok();
  }
  const auto p = planes();
  auto& oh = std::get<std::unique_ptr<OpenH264Backend>>(backend);
  if (auto st = oh->encode(p.y, p.u, p.v, static_cast<std::uint32_t>(frame_width),
                           static_cast<std::uint32_t>(frame_height), out_buffer);
      !st)
    return st;
  if (!out_buffer.empty()) key_frame = cache_h264_headers(out_buffer, header_cache);
  return ok();
}

void VideoEncoder::request_key_frame() {
  if (auto* mf = std::get_if<mf_video::MfEncoder>(&backend))
    mf->force_key_frame();
  else
    std::get<std::unique_ptr<OpenH264Backend>>(backend)->force_intra_frame();
}

Result<VideoEncoder> open_encoder(bool av1, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t bitrate_kbps) {
  if (av1) {
    // AV1 has no software route here, whatever ZELK_ENCODER says.
    auto mf = mf_video::MfEncoder::create(VideoCodec::Av1, true, width, height, fps, bitrate_kbps);
    if (!mf) return std::move(mf).error();
    std::string name = cat(mf->friendly_name(), " (AV1, donanım)");
    return VideoEncoder::create(std::move(mf).value(), VideoCodec::Av1, width, height, std::move(name));
  }
  std::vector<bool> attempts;  // hardware?
  switch (encoder_preference()) {
    case EncoderPreference::OpenH264:
      break;
    case EncoderPreference::Software:
      attempts = {false};
      break;
    case EncoderPreference::Default:
      attempts = h264_hardware_available() ? std::vector<bool>{true, false} : std::vector<bool>{false};
      break;
  }
  std::vector<std::string> reasons;
  for (bool hw : attempts) {
    auto mf = mf_video::MfEncoder::create(VideoCodec::H264, hw, width, height, fps, bitrate_kbps);
    if (mf) {
      std::string name = cat(mf->friendly_name(), " (H.264, ", hw ? "donanım" : "yazılım", ")");
      return VideoEncoder::create(std::move(mf).value(), VideoCodec::H264, width, height, std::move(name));
    }
    std::string reason = cat("Media Foundation H.264 açılamadı: ", mf.error().chain());
    ZLOG_WARN(kTarget, reason);
    reasons.push_back(std::move(reason));
  }
  auto oh = open_openh264(width, height, fps, bitrate_kbps);
  if (auto* backend = std::get_if<std::unique_ptr<OpenH264Backend>>(&oh))
    return VideoEncoder::create(std::move(*backend), VideoCodec::H264, width, height, "Cisco OpenH264");
  if (auto* failed = std::get_if<OpenH264Failed>(&oh)) return std::move(failed->error);
  reasons.push_back(cat("OpenH264 kullanılamıyor: ", std::get<OpenH264Unavailable>(oh).reason.chain()));
  std::string joined;
  for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? " | " : "") + reasons[i];
  return Error(cat("H.264 kodlayıcısı yok: ", joined));
}

bool probe_hardware(VideoCodec codec) {
  auto fail = [&](const Error& e) {
    ZLOG_DEBUG(kTarget, codec_word(codec), " donanım denemesi başarısız: ", e.chain());
    return false;
  };
  auto mf = mf_video::MfEncoder::create(codec, true, 640, 360, 30, 1000);
  if (!mf) return fail(mf.error());
  const std::vector<std::uint8_t> grey(640 * 360 * 3 / 2, 128);
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 6; ++i) {
    if (auto st = mf->encode(grey, out); !st) return fail(st.error());
    if (!out.empty()) return true;
  }
  return false;
}

bool av1_available() {
  static const bool answer = [] {
    if (codec_forced_h264()) return false;
    const bool found = probe_hardware(VideoCodec::Av1);
    ZLOG_INFO(kTarget, "AV1 donanım kodlayıcısı: ", found ? "var" : "yok");
    return found;
  }();
  return answer;
}

bool h264_hardware_available() {
  static const bool answer = probe_hardware(VideoCodec::H264);
  return answer;
}

}  // namespace zelk::encoder
