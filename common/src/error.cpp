#include "zelk/error.hpp"

#include <cstring>
#include <system_error>

namespace zelk {

Error Error::context(std::string outer) const& {
  Error e(std::move(outer));
  e.os_error_ = os_error_;
  e.causes_.reserve(causes_.size() + 1);
  e.causes_.push_back(message_);
  e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
  return e;
}

Error Error::context(std::string outer) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

std::string Error::chain(const std::string& separator) const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += separator;
    out += c;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    for (const auto& c : causes_) out += "    " + c + "\n";
  }
  return out;
}

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(std::string(text) + " (os error " + std::to_string(err) + ")");
  e.os_error_ = err;
  return e;
}

Error Error::from_errno(int err, std::string context) { return from_errno(err).context(std::move(context)); }

Error Error::system(int err) {
  Error e(std::generic_category().message(err));
  e.os_error_ = err;
  return e;
}

}  // namespace zelk
