// Data channels: the caller's handle and the peer's creation of a channel.
#include "peer_impl.hpp"

namespace zelk::rtc {

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return impl_->label; }

void DataChannel::set_handlers(ChannelHandlers handlers) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handlers = std::move(handlers);
    impl_->handlers_set = true;
  }
  auto impl = impl_;
  try {
    impl->executor([impl] { impl->drain(); });
  } catch (...) {
  }
}

ChannelState DataChannel::state() const {
  if (impl_->detached) return ChannelState::closed;
  const bool asked = impl_->close_asked;
  switch (impl_->ready_state()) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return asked ? ChannelState::closing : ChannelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return asked ? ChannelState::closing : ChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return ChannelState::closing;
    default: return ChannelState::closed;
  }
}

Status DataChannel::send_text(std::string_view text) {
  if (auto st = impl_->check_send(text.size()); !st) return st;
  std::string copy(text);  // the stack wants a terminated string
  if (copy.find('\0') != std::string::npos) return Error("text message contains a NUL character");
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &error)) {
    Error e(cat("send on \"", impl_->label, "\" failed: ", gerror_text(error)));
    g_clear_error(&error);
    return e;
  }
  return ok();
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (auto st = impl_->check_send(data.size()); !st) return st;
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  gboolean sent = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
  g_bytes_unref(bytes);
  if (!sent) {
    Error e(cat("send on \"", impl_->label, "\" failed: ", gerror_text(error)));
    g_clear_error(&error);
    return e;
  }
  return ok();
}

std::uint64_t DataChannel::buffered_amount() const {
  if (impl_->detached) return 0;
  return impl_->buffered_amount();
}

std::uint64_t DataChannel::max_message_size() const {
  if (impl_->detached) return 0;
  return impl_->remote_max_message_size();
}

void DataChannel::close() {
  if (impl_->close_asked.exchange(true) || impl_->detached || !impl_->close_once_sent) return;
  detail::post([impl = impl_] {
    if (!impl->detached) impl->close_once_sent(impl);
  });
}

Result<std::shared_ptr<DataChannel>> Peer::create_data_channel(const std::string& label) {
  std::shared_lock life_lock(impl_->life);
  if (impl_->closing || impl_->torn_down) return Error("peer is closed");
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) return Error(cat("data channel \"", label, "\" could not be created"));
  auto impl = impl_->adopt_channel(ch, true);
  g_object_unref(ch);
  if (!impl) return Error("peer is closed");
  return std::make_shared<DataChannel>(std::move(impl));
}

}  // namespace zelk::rtc
