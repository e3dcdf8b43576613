// Errors as values: Error carries a message and a kind, Result<T> a value or an Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace flx::runtime {

// What kind of failure an Error reports, for the callers that must tell failures apart: they
// test the kind, never the wording (the message is what is logged and sent, and may change).
// Most errors are of no kind a caller acts on: Other.
enum class ErrorKind : uint8_t {
  Other = 0,
  EndOfStream,       // the input ended cleanly where the next item could begin ("EOF")
  UnexpectedEnd,     // the input ended inside an item ("unexpected EOF")
  LimitExceeded,     // a bound on size or count was passed
  TimedOut,          // a deadline passed before the operation completed ("i/o timeout")
  PermissionDenied,  // the system refused for want of a privilege (EPERM, EACCES)
  Unsupported,       // the system does not give what was asked for
};

// An error value. An empty Error (ok()) means "no error". The message is what %v prints.
// Converts to true when there is an error: `if (Error err = f()) return err;`. kind() says what
// kind of failure it is (Other unless the maker said).
// An Error returned must be looked at; where dropping one is right, say so with Ignore() and a
// comment why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}
  Error(ErrorKind kind, std::string message)
      : message_(std::move(message)), set_(true), kind_(kind) {}

  bool ok() const { return !set_; }
  explicit operator bool() const { return set_; }  // true when there is an error
  const std::string& message() const { return message_; }
  // Other for an empty Error.
  ErrorKind kind() const { return kind_; }
  // Drops the error on purpose.
  void Ignore() const {}

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  bool set_ = false;
  ErrorKind kind_ = ErrorKind::Other;
};

// Builds an error from a Go-style format (see format.h), of kind Other or of the kind given.
// Declared here, defined in format.h.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args);
template <typename... Args>
Error Errorf(ErrorKind kind, std::string_view format, const Args&... args);

// A value of T or an error. It has no conversion to bool (Error's means "failed"): test ok().
// As with Error, a Result dropped on purpose says so with Ignore().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  // Drops the result (and its error) on purpose.
  void Ignore() const {}

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace flx::runtime
