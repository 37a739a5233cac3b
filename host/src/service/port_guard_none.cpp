#include "platform/port_guard.hpp"

namespace zelk::platform {
namespace {

class NoGuard final : public PortGuard {
 public:
  Result<void> open() override { return Error("bu yapıda çekirdek koruması yok"); }
  Result<void> guard(std::span<const GuardedListener>) override { return {}; }
  Result<void> remove() override { return {}; }
};

}  // namespace

std::unique_ptr<PortGuard> make_port_guard() { return std::make_unique<NoGuard>(); }

}  // namespace zelk::platform
