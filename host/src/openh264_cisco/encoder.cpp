// The OpenH264 encoder instance, driven through the loaded library's entry points.
//
// The structures come from Debian's wels headers (release 2.3.1, interface version 7, the same layout
// through 2.5). Release 2.6 (interface version 8, the vendor's pull request 3824) appends fields to four
// of them: PSNR requests at the end of the extension parameters and of the source picture, PSNR results
// at the end of each layer's bit-stream information, and the reconstructed picture at the end of the
// frame's. The Layout8 types below add exactly those fields, so one code path serves both; the
// library's own version number, asked once per encoder, picks the layout.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "openh264_cisco/detail.hpp"
#include "zelk/cat.hpp"

namespace zelk::openh264_cisco {
namespace {

struct EncParamExt8 {
  SEncParamExt base;
  bool bPsnrY, bPsnrU, bPsnrV;
};
struct SourcePicture8 {
  SSourcePicture base;
  bool bPsnrY, bPsnrU, bPsnrV;
};
struct LayerBSInfo8 {
  SLayerBSInfo base;
  float rPsnr[3];
};
struct FrameBSInfo8 {
  int iLayerNum;
  LayerBSInfo8 sLayerInfo[MAX_LAYER_NUM_OF_FRAME];
  EVideoFrameType eFrameType;
  int iFrameSizeInBytes;
  long long uiTimeStamp;
  SourcePicture8* pReconPic;
  bool bHaveRecon;
};

// Appending after a base structure only lands where the longer structure has its fields when the base
// ends on its last member, without tail padding.
static_assert(offsetof(SEncParamExt, iIdrBitrateRatio) + sizeof(int) == sizeof(SEncParamExt));
static_assert(offsetof(EncParamExt8, bPsnrY) == sizeof(SEncParamExt));
static_assert(offsetof(SSourcePicture, uiTimeStamp) + sizeof(long long) == sizeof(SSourcePicture));
static_assert(offsetof(SourcePicture8, bPsnrY) == sizeof(SSourcePicture));
static_assert(offsetof(SLayerBSInfo, pBsBuf) + sizeof(void*) == sizeof(SLayerBSInfo));
static_assert(offsetof(LayerBSInfo8, rPsnr) == sizeof(SLayerBSInfo));
static_assert(offsetof(FrameBSInfo8, sLayerInfo) == offsetof(SFrameBSInfo, sLayerInfo));
#if defined(__x86_64__)
// The sizes the 2.6 header gives these structures on x86-64, checked against that header.
static_assert(sizeof(EncParamExt8) == 924 && sizeof(SourcePicture8) == 80 && sizeof(LayerBSInfo8) == 56 &&
              sizeof(FrameBSInfo8) == 7208);
#endif

struct Layout7 {
  using Param = SEncParamExt;
  using Picture = SSourcePicture;
  using FrameInfo = SFrameBSInfo;
  static SEncParamExt& base(Param& p) { return p; }
  static SSourcePicture& base(Picture& p) { return p; }
  static const SLayerBSInfo& layer(const FrameInfo& f, int i) { return f.sLayerInfo[i]; }
};
struct Layout8 {
  using Param = EncParamExt8;
  using Picture = SourcePicture8;
  using FrameInfo = FrameBSInfo8;
  static SEncParamExt& base(Param& p) { return p.base; }
  static SSourcePicture& base(Picture& p) { return p.base; }
  static const SLayerBSInfo& layer(const FrameInfo& f, int i) { return f.sLayerInfo[i].base; }
};

// Interface version 7: 2.3 to 2.5; version 8: 2.6. A later release may lay its structures out
// differently, and a wrong guess would corrupt memory, so it is refused until it has been checked.
enum class Layout { V7, V8 };
std::optional<Layout> layout_of(const OpenH264Version& v) {
  if (v.uMajor != 2) return std::nullopt;
  if (v.uMinor >= 3 && v.uMinor <= 5) return Layout::V7;
  if (v.uMinor == 6) return Layout::V8;
  return std::nullopt;
}

constexpr int kVtableMethods = 9;  // Initialize .. GetOption, before the destructors

int clamp_int(std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, INT_MAX)); }

Error code_error(const char* what, int code) { return Error(cat("OpenH264 ", what, " başarısız: ", code)); }

}  // namespace

struct Encoder::State {
  Library library;
  ISVCEncoder* encoder = nullptr;
  Layout layout = Layout::V8;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool initialised = false;
  std::uint32_t width = 0, height = 0;

  // The frame's bit-stream information (5 to 7 KiB), allocated once per encoder and reused; only the
  // one of the library's layout is made.
  std::unique_ptr<SFrameBSInfo> info7;
  std::unique_ptr<FrameBSInfo8> info8;

  explicit State(Library lib) : library(std::move(lib)) {}

  template <class L>
  typename L::FrameInfo* frame_info() {
    if constexpr (std::is_same_v<L, Layout7>) {
      if (!info7) info7 = std::make_unique<SFrameBSInfo>();
      return info7.get();
    } else {
      if (!info8) info8 = std::make_unique<FrameBSInfo8>();
      return info8.get();
    }
  }
  ~State() {
    if (encoder != nullptr) {
      encoder->Uninitialize();
      library.module().destroy_encoder(encoder);
    }
  }  // then `library` unloads

  template <class L>
  void fill(typename L::Param& param, std::uint32_t w, std::uint32_t h) {
    std::memset(&param, 0, sizeof param);
    encoder->GetDefaultParams(reinterpret_cast<SEncParamExt*>(&param));
    SEncParamExt& p = L::base(param);
    const int bitrate = clamp_int(std::uint64_t{bitrate_kbps} * 1000);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = clamp_int(w);
    p.iPicHeight = clamp_int(h);
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = bitrate;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = static_cast<unsigned>(std::min<std::uint64_t>(std::uint64_t{fps} * 4, UINT_MAX));
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = true;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 4;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
  }

  template <class L>
  Status prepare(std::uint32_t w, std::uint32_t h) {
    typename L::Param param;
    fill<L>(param, w, h);
    if (!initialised) {
      if (int rc = encoder->InitializeExt(reinterpret_cast<const SEncParamExt*>(&param)); rc != 0)
        return code_error("InitializeExt", rc);
      int trace = 0;
      if (int rc = encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
        return code_error("SetOption(ENCODER_OPTION_TRACE_LEVEL)", rc);
      int format = videoFormatI420;
      if (int rc = encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
        return code_error("SetOption(ENCODER_OPTION_DATAFORMAT)", rc);
    } else {
      if (int rc = encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param); rc != 0)
        return code_error("SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT)", rc);
      encoder->ForceIntraFrame(true);
    }
    initialised = true;
    width = w;
    height = h;
    return ok();
  }

  template <class L>
  Status encode(const I420Picture& in, std::vector<std::uint8_t>& out) {
    if (!initialised || width != in.width || height != in.height) {
      // The size only changes on success, so a failed (re-)initialisation is tried again next frame.
      if (auto st = prepare<L>(in.width, in.height); !st) return st;
    }
    typename L::Picture picture;
    std::memset(&picture, 0, sizeof picture);
    SSourcePicture& pic = L::base(picture);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(in.y_stride);
    pic.iStride[1] = static_cast<int>(in.u_stride);
    pic.iStride[2] = static_cast<int>(in.v_stride);
    pic.pData[0] = const_cast<unsigned char*>(in.y.data());
    pic.pData[1] = const_cast<unsigned char*>(in.u.data());
    pic.pData[2] = const_cast<unsigned char*>(in.v.data());
    pic.iPicWidth = static_cast<int>(in.width);
    pic.iPicHeight = static_cast<int>(in.height);
    pic.uiTimeStamp = 0;

    typename L::FrameInfo* info = frame_info<L>();
    std::memset(info, 0, sizeof *info);
    if (int rc = encoder->EncodeFrame(reinterpret_cast<const SSourcePicture*>(&picture),
                                      reinterpret_cast<SFrameBSInfo*>(info));
        rc != 0)
      return code_error("EncodeFrame", rc);
    if (info->eFrameType == videoFrameTypeSkip || info->eFrameType == videoFrameTypeInvalid) return ok();
    const int layers = std::clamp(info->iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
    for (int i = 0; i < layers; ++i) {
      const SLayerBSInfo& layer = L::layer(*info, i);
      if (layer.pBsBuf == nullptr || layer.pNalLengthInByte == nullptr) continue;
      // The layer's units lie back to back in its buffer, each with its start code.
      std::size_t offset = 0;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const int len = layer.pNalLengthInByte[n];
        if (len <= 0) continue;
        out.insert(out.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + static_cast<std::size_t>(len));
        offset += static_cast<std::size_t>(len);
      }
    }
    return ok();
  }
};

Encoder::Encoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::create(Library library, std::uint32_t fps, std::uint32_t bitrate_kbps) {
  const LibraryModule& m = library.module();
  OpenH264Version version{};
  m.get_codec_version_ex(&version);
  const auto layout = layout_of(version);
  if (!layout)
    return Error(cat("OpenH264 ", version.uMajor, ".", version.uMinor, ".", version.uRevision,
                     " sürümünün yapıları bilinmiyor"));

  auto state = std::make_unique<State>(std::move(library));
  state->layout = *layout;
  state->fps = fps;
  state->bitrate_kbps = bitrate_kbps;
  ISVCEncoder* encoder = nullptr;
  if (int rc = state->library.module().create_encoder(&encoder); rc != 0 || encoder == nullptr)
    return Error(cat("WelsCreateSVCEncoder başarısız: ", rc));
  state->encoder = encoder;
  // Every method the backend calls goes through this table; a hole in it would be a jump to nowhere.
  void* const* table = *reinterpret_cast<void* const* const*>(encoder);
  if (table == nullptr || std::any_of(table, table + kVtableMethods, [](void* f) { return f == nullptr; })) {
    state->library.module().destroy_encoder(encoder);
    state->encoder = nullptr;
    return Error("WelsCreateSVCEncoder: kodlayıcının yöntem tablosu eksik");
  }
  return Encoder(std::move(state));
}

Status Encoder::encode(const I420Picture& picture, std::vector<std::uint8_t>& out) {
  const std::uint32_t longer = std::max(picture.width, picture.height);
  const std::uint32_t shorter = std::min(picture.width, picture.height);
  if (longer > 3840 || shorter > 2160)
    return Error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  // The library reads `height` rows of each stride; planes shorter than that would be read past.
  const std::size_t rows = picture.height, chroma_rows = picture.height / 2;
  const std::size_t chroma_width = picture.width / 2;
  if (picture.width == 0 || picture.height == 0 || picture.y_stride < picture.width ||
      picture.u_stride < chroma_width || picture.v_stride < chroma_width ||
      picture.y.size() < picture.y_stride * rows || picture.u.size() < picture.u_stride * chroma_rows ||
      picture.v.size() < picture.v_stride * chroma_rows || picture.y_stride > INT_MAX ||
      picture.u_stride > INT_MAX || picture.v_stride > INT_MAX)
    return Error(cat("I420 düzlemleri ", picture.width, "x", picture.height, " kareye yetmiyor"));
  return s_->layout == Layout::V7 ? s_->encode<Layout7>(picture, out) : s_->encode<Layout8>(picture, out);
}

void Encoder::request_key_frame() {
  if (s_->encoder != nullptr) s_->encoder->ForceIntraFrame(true);
}

}  // namespace zelk::openh264_cisco
