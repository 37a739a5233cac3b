// The encoder-transform layer on Linux. Software H.264 is x264; hardware transforms would be VA-API
// encoders on a render node. Test builds add libaom posing as a hardware AV1 transform, so the AV1
// route can be exercised on machines without a GPU.
#include "platform/mf_video.hpp"

#include <filesystem>
#include <functional>

#include "platform/linux/mf_video/transforms.hpp"
#include "zelk/cat.hpp"

namespace zelk::mf_video {
namespace {

using platform::VideoCodec;

// A transform the system offers for a codec and kind: its name and how to activate it.
struct TransformEntry {
  std::string friendly_name;
  std::function<Result<std::unique_ptr<MfEncoder::Impl>>(const StreamParams&)> activate;
};

std::vector<std::string> render_nodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(e.path().string());
  }
  return nodes;
}

std::vector<TransformEntry> enumerate_transforms(VideoCodec codec, bool hardware) {
  std::vector<TransformEntry> list;
  if (!hardware) {
    if (codec == VideoCodec::H264) list.push_back({"x264", open_x264});
    return list;
  }
  // Hardware encoders need a render node; without one (servers, CI) there is nothing to offer.
  for (const auto& node : render_nodes()) {
    list.push_back({cat("VA-API (", node, ")"), [](const StreamParams&) -> Result<std::unique_ptr<MfEncoder::Impl>> {
                      return Error("VA-API kodlaması desteklenmiyor");
                    }});
  }
#ifdef ZELK_TEST_HOOKS
  if (codec == VideoCodec::Av1) list.push_back({"libaom AV1", open_aom_av1});
#endif
  return list;
}

}  // namespace

MfEncoder::MfEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MfEncoder::MfEncoder(MfEncoder&&) noexcept = default;
MfEncoder& MfEncoder::operator=(MfEncoder&&) noexcept = default;
MfEncoder::~MfEncoder() = default;

Result<MfEncoder> MfEncoder::create(VideoCodec codec, bool hardware, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t fps, std::uint32_t bitrate_kbps) {
  const auto transforms = enumerate_transforms(codec, hardware);
  if (transforms.empty())
    return Error(cat(platform::codec_word(codec), " ", hardware ? "donanım" : "yazılım", " kodlayıcısı bulunamadı"));
  const StreamParams params{width, height, fps ? fps : 1, bitrate_kbps};
  std::string failures;
  for (const auto& t : transforms) {
    auto impl = t.activate(params);
    if (impl) {
      (*impl)->friendly_name = t.friendly_name.empty() ? "Media Foundation" : t.friendly_name;
      (*impl)->hardware = hardware;
      (*impl)->width = width;
      (*impl)->height = height;
      return MfEncoder(std::move(impl).value());
    }
    if (!failures.empty()) failures += "; ";
    failures += cat(t.friendly_name, ": ", impl.error().chain());
  }
  return Error(cat("kodlayıcı açılamadı: ", failures));
}

Status MfEncoder::encode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
  const std::uint32_t size = impl_->width * impl_->height * 3 / 2;
  if (frame.size() < size) return Error("NV12 tampon boyutu yetersiz");
  impl_->key_frame = false;
  return impl_->encode(frame.first(size), out);
}

void MfEncoder::force_key_frame() { impl_->force_key_frame(); }
bool MfEncoder::key_frame() const { return impl_->key_frame; }
platform::ChromaLayout MfEncoder::input_layout() const { return impl_->layout; }
const std::string& MfEncoder::friendly_name() const { return impl_->friendly_name; }
bool MfEncoder::hardware() const { return impl_->hardware; }

}  // namespace zelk::mf_video
