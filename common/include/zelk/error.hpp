#pragma once
// Error values with a chain of causes, and Result<T> for fallible operations.
//
// The outermost text is the message; every layer that adds context pushes the previous message down
// into the causes, so "Error: <message>\n\nCaused by:\n    <cause>" and "Hata: a: b: c" can both be
// rendered from one value.
#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // Wraps this error in an outer context: `outer` becomes the message, the old message the first cause.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The system error number the error came from (0 for none), kept through every context added: what a
  // caller acts on, as the text differs by locale and library.
  int os_error() const { return os_error_; }

  // The message and its causes joined by `separator` ("a: b: c").
  std::string chain(const std::string& separator = ": ") const;

  // The "Error: ..." report of a failed main: message, then "Caused by:" and indented causes.
  std::string report() const;

  // An error from errno or another system error number, with the system's text.
  static Error from_errno(int err);
  static Error from_errno(int err, std::string context);
  // The system's words alone ("Address already in use"), for a message that puts them after its own.
  static Error system(int err);

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int os_error_ = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { assert(!ok_); return error_; }
  Error&& error() && { assert(!ok_); return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace zelk
