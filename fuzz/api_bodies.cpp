// The local API's JSON bodies (PasswordReq, ConfigReq) and its Content-Type test, as the server calls
// them once a body has been read. The first byte picks the reader, the rest is the body.
#include <variant>

#include "api/operations.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  if (size == 0) return 0;
  const std::string_view body = fuzz::text_of(data + 1, size - 1);
  auto refused = [](const api::Reply& r) {
    FUZZ_CHECK(r.status == 400 || r.status == 422);
    FUZZ_CHECK(!r.body.empty());
  };
  switch (data[0] % 3) {
    case 0: {
      auto read = api::read_password_req(body);
      if (auto* r = std::get_if<api::Reply>(&read)) refused(*r);
      break;
    }
    case 1: {
      auto read = api::read_config_req(body);
      if (auto* r = std::get_if<api::Reply>(&read)) refused(*r);
      break;
    }
    default:
      (void)api::is_json_content_type(body);
      break;
  }
  return 0;
}
