// A channel's events on their way to the caller's handlers, without a connection: the order in which
// the stack's threads, the peer's verdict on the remote certificate and the caller's handlers arrive
// is played here by hand.
#include "data_channel_impl.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace zelk::rtc {
namespace {

struct ManualExecutor {
  std::deque<std::function<void()>> jobs;
  Executor executor() {
    return [this](std::function<void()> f) { jobs.push_back(std::move(f)); };
  }
  void run() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

// A remote side's channel opens before the certificate is verified; the verdict's drain of every channel
// runs before the job that hands the channel to the caller, who sets its handlers only then.
TEST(DataChannelEvents, AnOpenHeldForTheVerdictReachesHandlersSetAfterTheVerdictsDrain) {
  ManualExecutor exec;
  auto trust = std::make_shared<PeerTrust>();
  auto impl = std::make_shared<DataChannel::Impl>(nullptr, "control", exec.executor(),
                                                  std::make_shared<std::atomic<std::uint64_t>>(65536), trust,
                                                  std::make_shared<CallbackGate>());
  impl->opened();
  impl->deliver({DataChannel::Impl::Event::kText, "first", {}});
  exec.run();
  trust->verdict = PeerTrust::passed;
  impl->drain();
  exec.run();

  DataChannel channel(impl);
  std::vector<std::string> seen;
  ChannelHandlers h;
  h.on_open = [&] { seen.push_back("open"); };
  h.on_text = [&](std::string text) { seen.push_back("text " + text); };
  channel.set_handlers(std::move(h));
  exec.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "text first"}));
}

}  // namespace
}  // namespace zelk::rtc
