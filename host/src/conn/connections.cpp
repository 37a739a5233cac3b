#include "conn/connections.hpp"

#include <array>

#include <boost/asio/post.hpp>

namespace zelk::conn {

std::shared_ptr<Connections> make_connections(std::size_t cap) { return std::make_shared<Connections>(cap); }

Connections::Handle Connections::open(asio::any_io_executor ex, std::function<void()> close) {
  std::weak_ptr<Entry> victim;
  asio::any_io_executor victim_ex;
  {
    std::lock_guard lock(mu_);
    if (open_ >= cap_) {
      if (idle_.empty()) return nullptr;
      Entry* oldest = idle_.front();
      idle_.pop_front();
      // Still counted until its coroutine lets go of it, but no longer a candidate for closing.
      oldest->is_idle_ = false;
      victim = oldest->weak_from_this();
      victim_ex = oldest->ex_;
    }
    ++open_;
  }
  if (victim_ex) {
    // Run by the connection's own executor, which also runs its coroutine: the close lands between
    // two of its steps, and not at all once the connection has ended.
    asio::post(victim_ex, [victim] {
      if (auto e = victim.lock()) e->close_();
    });
  }
  return std::make_shared<Entry>(shared_from_this(), std::move(ex), std::move(close));
}

std::size_t Connections::size() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Connections::set_idle(Entry* e, bool idle) {
  std::lock_guard lock(mu_);
  if (e->is_idle_ == idle) return;
  e->is_idle_ = idle;
  if (idle) {
    e->pos_ = idle_.insert(idle_.end(), e);
  } else {
    idle_.erase(e->pos_);
  }
}

void Connections::remove(Entry* e) {
  std::lock_guard lock(mu_);
  if (e->is_idle_) idle_.erase(e->pos_);
  e->is_idle_ = false;
  --open_;
}

Connections::Entry::~Entry() { table_->remove(this); }

namespace {

class ParseFaultCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zelk.conn"; }
  std::string message(int ev) const override {
    return static_cast<ParseFault>(ev) == ParseFault::too_long ? "field too large" : "request cannot be parsed";
  }
};

}  // namespace

beast::error_code make_error_code(ParseFault f) {
  static const ParseFaultCategory category;
  return {static_cast<int>(f), category};
}

unsigned failed_read_status(const beast::error_code& ec, bool request_line_read) {
  namespace http = beast::http;
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == beast::error::timeout || ec == asio::error::bad_descriptor) {
    return 0;
  }
  if (ec == http::error::header_limit) return request_line_read ? 431 : 414;
  if (ec == http::error::buffer_overflow || ec == make_error_code(ParseFault::too_long)) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

void close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> drain(beast::tcp_stream& stream, std::size_t max_bytes) {
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (total < max_bytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

}  // namespace zelk::conn
