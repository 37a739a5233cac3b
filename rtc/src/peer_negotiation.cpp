// Negotiation: descriptions, offers and answers, candidates, the offer's codecs.
#include "peer_impl.hpp"

namespace zelk::rtc {

OfferedCodecs offered_codecs(const std::string& offer_sdp) {
  OfferedCodecs offered;
  // The caps the choice builds need GStreamer's types.
  if (!initialize()) return offered;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    return offered;
  }
  for (auto [kind, encoding, found] : {std::tuple{"video", "AV1", &offered.av1}, std::tuple{"audio", "OPUS", &offered.opus}}) {
    CodecChoice choice = choose_codec(sdp, kind, encoding);
    *found = choice.caps != nullptr;
    if (choice.caps) gst_caps_unref(choice.caps);
  }
  gst_sdp_message_free(sdp);
  return offered;
}

void Peer::Impl::apply_remote(SdpType type, std::string sdp_text, std::function<void(Status)> done) {
  // Called after the close, the gate may be shut already: the failure goes past it, so that an owner
  // awaiting it is not left waiting.
  if (closing) return complete_ungated<Status>(std::move(done), Error("peer is closed"));
  GstSDPMessage* sdp = nullptr;
  if (sdp_text.empty() || gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp) != GST_SDP_OK || !sdp ||
      gst_sdp_message_medias_len(sdp) == 0) {
    if (sdp) gst_sdp_message_free(sdp);
    return complete<Status>(std::move(done), Error("session description not readable"));
  }
  {
    std::lock_guard lock(mu);
    if (remote_set && type == SdpType::offer) {
      gst_sdp_message_free(sdp);
      return complete<Status>(std::move(done), Error("renegotiation is not supported"));
    }
    remote_set = true;
  }
  if (type == SdpType::offer) {
    bind_send_track(video, sdp, MediaKind::video);
    bind_send_track(audio, sdp, MediaKind::audio);
  }
  auto* desc = gst_webrtc_session_description_new(
      type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  struct Ctx {
    std::weak_ptr<Impl> self;
    std::function<void(Status)> done;
    std::string text;
    unsigned sections;
    std::vector<SentSection> sent;
  };
  auto* ctx = new Ctx{weak_from_this(), std::move(done), std::move(sdp_text), gst_sdp_message_medias_len(sdp),
                      sent_sections(sdp)};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
        Status status = ok();
        const GstStructure* reply = gst_promise_get_reply(p);
        if (reply && gst_structure_has_field(reply, "error")) {
          GError* e = nullptr;
          gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
          status = Error(cat("remote description refused: ", gerror_text(e)));
          g_clear_error(&e);
        }
        gst_promise_unref(p);
        auto self = ctx->self.lock();
        if (!self) return;
        if (status) {
          // Only now: a description the stack refuses ("not in the correct state") changes nothing.
          self->streams.plan(std::move(ctx->sent));
          if (auto limit = max_message_size(ctx->text)) self->remote_max_message->store(*limit);
          std::vector<std::pair<unsigned, std::string>> early;
          {
            std::lock_guard lock(self->mu);
            self->remote_sdp = std::move(ctx->text);
            self->remote_sections = ctx->sections;
            early.swap(self->early_candidates);
          }
          for (auto& [mline, text] : early) {
            std::weak_ptr<Impl> weak = self;
            detail::post([weak, mline = mline, text = std::move(text)] {
              if (auto s = weak.lock()) s->add_candidate_now(mline, text);
            });
          }
        }
        self->complete<Status>(std::move(ctx->done), std::move(status));
      },
      ctx, nullptr);
  g_signal_emit_by_name(webrtc, "set-remote-description", desc, promise);
  gst_webrtc_session_description_free(desc);
}

void Peer::Impl::create_description(SdpType type, std::function<void(Result<std::string>)> done) {
  if (closing) return complete_ungated<Result<std::string>>(std::move(done), Error("peer is closed"));
  struct Ctx {
    std::weak_ptr<Impl> self;
    SdpType type;
    std::function<void(Result<std::string>)> done;
  };
  auto* ctx = new Ctx{weak_from_this(), type, std::move(done)};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
        auto self = ctx->self.lock();
        const char* field = ctx->type == SdpType::offer ? "offer" : "answer";
        GstWebRTCSessionDescription* desc = nullptr;
        const GstStructure* reply = gst_promise_get_reply(p);
        GError* e = nullptr;
        if (reply) {
          gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
          if (!desc) gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
        }
        gst_promise_unref(p);
        if (!self) {
          if (desc) gst_webrtc_session_description_free(desc);
          g_clear_error(&e);
          return;
        }
        if (!desc) {
          Error error(cat(field, " could not be created: ", gerror_text(e)));
          g_clear_error(&e);
          return self->complete<Result<std::string>>(std::move(ctx->done), std::move(error));
        }
        if (ctx->type == SdpType::answer) self->name_send_tracks(desc->sdp);
        else add_missing_rtx(desc->sdp);
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        std::string sdp = text ? text : "";
        g_free(text);
        {
          std::lock_guard lock(self->mu);
          self->local_sdp = sdp;
        }
        // Setting it starts gathering; the caller gets the text right away (candidates trickle).
        g_signal_emit_by_name(self->webrtc, "set-local-description", desc, nullptr);
        gst_webrtc_session_description_free(desc);
        self->start_gathering_limit();
        self->complete<Result<std::string>>(std::move(ctx->done), std::move(sdp));
      },
      ctx, nullptr);
  g_signal_emit_by_name(webrtc, type == SdpType::offer ? "create-offer" : "create-answer", nullptr, promise);
}

void Peer::Impl::start_gathering_limit() {
  std::weak_ptr<Impl> weak = weak_from_this();
  detail::post_after(config.gathering_limit, [weak] {
    auto self = weak.lock();
    if (!self || self->closing || self->gathered || self->ever_connected) return;
    self->fail(Error("ICE candidate gathering did not finish in time"));
  });
}

void Peer::Impl::add_candidate_now(unsigned mline, const std::string& text) {
  if (closing || !webrtc) return;
  {
    std::lock_guard lock(mu);
    // With one bundle every section shares the transport; an index past the sections is refused.
    if (mline >= remote_sections) return;
  }
  g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, text.c_str());
}

void Peer::create_offer(std::function<void(Result<std::string>)> done) {
  auto impl = impl_;
  detail::post([impl, done = std::move(done)]() mutable { impl->create_description(SdpType::offer, std::move(done)); });
}

void Peer::create_answer(std::function<void(Result<std::string>)> done) {
  auto impl = impl_;
  detail::post([impl, done = std::move(done)]() mutable { impl->create_description(SdpType::answer, std::move(done)); });
}

void Peer::set_remote_description(SdpType type, std::string sdp, std::function<void(Status)> done) {
  auto impl = impl_;
  detail::post([impl, type, sdp = std::move(sdp), done = std::move(done)]() mutable {
    impl->apply_remote(type, std::move(sdp), std::move(done));
  });
}

std::optional<std::string> Peer::local_description() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local_sdp;
}

std::optional<std::string> Peer::remote_description() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remote_sdp;
}

namespace {
constexpr std::size_t kMaxRemoteCandidates = 200;
}  // namespace

Status Peer::add_remote_candidate(const Candidate& candidate) {
  if (impl_->closing) return Error("peer connection closed");
  if (candidate.candidate.empty()) return {};  // empty: end of candidates
  std::string text = candidate.candidate;
  // The stack parses the text itself; refuse what is plainly not a candidate line.
  if (!text.starts_with("candidate:") || text.size() > 1024 || text.find_first_of("\r\n") != std::string::npos)
    return Error("not a candidate line");
  // Browsers hide their addresses behind mDNS names ("<uuid>.local"). The ICE agent would look such a name
  // up through ordinary DNS, and a lookup that never ends keeps the agent, and its fixed UDP port, alive
  // after the peer is gone. Connectivity does not need them: the browser's checks reach this side anyway.
  if (is_mdns_candidate(text)) return Error("mDNS name not looked up");
  auto impl = impl_;
  unsigned mline = candidate.sdp_mline_index;
  {
    std::lock_guard lock(impl->mu);
    if (impl->remote_sdp && mline >= impl->remote_sections)
      return Error(cat("no media section ", mline, " in the remote description"));
    // Each one is a pair more for the ICE agent to keep and check for the rest of the connection; an
    // honest side has a handful.
    if (impl->remote_candidates >= kMaxRemoteCandidates)
      return Error(cat("more than ", kMaxRemoteCandidates, " candidates from the remote side"));
    ++impl->remote_candidates;
  }
  detail::post([impl, mline, text = std::move(text)]() mutable {
    {
      std::lock_guard lock(impl->mu);
      if (!impl->remote_sdp) {
        // Trickled candidates may overtake the description they belong to: keep them for it.
        if (impl->early_candidates.size() < 256) impl->early_candidates.emplace_back(mline, std::move(text));
        return;
      }
    }
    impl->add_candidate_now(mline, text);
  });
  return {};
}

}  // namespace zelk::rtc
