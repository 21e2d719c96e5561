// Result<T>: a value or the message of the failure that prevented it.
// The core reports its few real failures (malformed JSON, an invalid window)
// this way; the Python layer maps them to exceptions in one place. A result
// dropped unread is a compile-time warning: a failure must be looked at.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kest::base {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

// For operations with no value on success.
using Status = Result<std::monostate>;
inline Status ok_status() { return Status(std::monostate{}); }

}  // namespace kest::base
