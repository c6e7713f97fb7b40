// util::Result: a value or an error (a kind that code tests, a message for people); errors never cross module
// borders as exceptions.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

// What went wrong, for code to decide on; the message stays for people and is never parsed.
enum class ErrorKind {
  other,
  not_found,
  busy,            // another holder has the resource (a locked database, a held lock); worth retrying
  full_disk,       // no space left on the device
  refused,         // the other side or a policy said no (authorization, a refused request)
  cancelled,       // the caller or the user stopped it
  network,         // could not reach the other side
  timed_out,
  incomplete,      // the other side stopped sending before the end
  untrusted,       // the other side's certificate is not valid for its address
  too_large,       // an answer or file over its size limit
  session_ended,   // no valid sign-in session
  invalid_input,
  damaged,         // a file or answer failed its checks
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

inline Error err(std::string message, ErrorKind kind = ErrorKind::other) { return Error{std::move(message), kind}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(implicit)
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.message)), kind_(e.kind), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  ErrorKind error_kind() const { return kind_; }
  Error take_error() && { return Error{std::move(error_), kind_}; }

 private:
  std::string error_;
  ErrorKind kind_ = ErrorKind::other;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace util
