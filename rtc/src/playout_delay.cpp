#include "playout_delay.hpp"

#include <cstring>

namespace {

struct ZelkPlayoutDelay {
  GstRTPHeaderExtension parent;
};
struct ZelkPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(ZelkPlayoutDelay, zelk_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

// Twelve bits of minimum and twelve of maximum delay, in units of 10 ms: all zero.
gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  if (size < 3) return -1;
  std::memset(data, 0, 3);
  return 3;
}

gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) { return TRUE; }

void zelk_playout_delay_class_init(ZelkPlayoutDelayClass* klass) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = supported_flags;
  ext->get_max_size = max_size;
  ext->write = write;
  ext->read = read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Zero playout delay", GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver to show frames without delay", "Zelk Remote");
  gst_rtp_header_extension_class_set_uri(ext, zelk::rtc::kPlayoutDelayUri.data());
}

void zelk_playout_delay_init(ZelkPlayoutDelay*) {}

}  // namespace

namespace zelk::rtc {

GstRTPHeaderExtension* make_zero_playout_delay(guint id) {
  auto* ext = static_cast<GstRTPHeaderExtension*>(g_object_new(zelk_playout_delay_get_type(), nullptr));
  gst_object_ref_sink(ext);
  gst_rtp_header_extension_set_id(ext, id);
  return ext;
}

}  // namespace zelk::rtc
