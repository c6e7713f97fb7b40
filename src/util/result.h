// util::Result: a value or an error (a kind that code tests, a message for people); errors never cross module
// borders as exceptions.
#pragma once

#include <cstdio>
#include <cstdlib>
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

// An error's message as an error hands it out. It is a string for people; err() refuses it alone, since an error
// rebuilt from its message would lose its kind: forward the error (take_error()) or name the kind.
class ErrorText : public std::string {
 public:
  ErrorText() = default;
  explicit ErrorText(std::string text) : std::string(std::move(text)) {}
  ErrorText(const char* text) : std::string(text) {}  // NOLINT(implicit)
};

struct Error {
  ErrorText message;
  ErrorKind kind = ErrorKind::other;
};

inline Error err(std::string message, ErrorKind kind = ErrorKind::other) {
  return Error{ErrorText(std::move(message)), kind};
}
template <typename Text>
  requires std::is_same_v<std::remove_cvref_t<Text>, ErrorText>
Error err(Text&& message) = delete;  // would drop the error's kind

namespace detail {
// A value asked of an error is a fault in the caller: it ends the process here instead of throwing across a border.
[[noreturn]] inline void value_of_error(const Error& e) {
  std::fprintf(stderr, "[util] value() read from an error: %s\n", e.message.c_str());
  std::abort();
}
[[noreturn]] inline void error_of_value() {
  std::fputs("[util] error() read from a value\n", stderr);
  std::abort();
}
}  // namespace detail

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

  T& value() & {
    if (!ok()) detail::value_of_error(std::get<1>(v_));
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    if (!ok()) detail::value_of_error(std::get<1>(v_));
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    if (!ok()) detail::value_of_error(std::get<1>(v_));
    return std::move(*std::get_if<0>(&v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const ErrorText& error() const { return failure().message; }
  ErrorKind error_kind() const { return failure().kind; }
  Error take_error() && { return std::move(const_cast<Error&>(failure())); }
  // The error, kept whole, for a caller that hands it on.
  Error error_value() const { return failure(); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  const Error& failure() const {
    if (ok()) detail::error_of_value();
    return *std::get_if<1>(&v_);
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.message)), kind_(e.kind), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const ErrorText& error() const { return error_; }
  ErrorKind error_kind() const { return kind_; }
  Error take_error() && { return Error{std::move(error_), kind_}; }
  Error error_value() const { return Error{error_, kind_}; }

 private:
  ErrorText error_;
  ErrorKind kind_ = ErrorKind::other;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace util
