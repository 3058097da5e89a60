#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

namespace base {

// An error value: a short message and an optional wrapped cause. Copies share identity, so a
// sentinel such as ErrEOF() stays recognisable through any number of wrappers (see Is).
// A default-constructed Error means "no error".
class Error {
 public:
  Error() = default;

  // A new error with an identity of its own.
  static Error New(std::string message);
  // An error whose message is `prefix` followed by the cause's message ("bad server URL: " + ...).
  static Error Wrap(std::string_view prefix, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  // The wrapped cause, or no error.
  Error cause() const;
  // Whether this error or any of its causes is `target` itself.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// The end of a stream; never wrapped where a caller must tell it from a failure.
const Error& ErrEOF();
// A stream that ended inside a record.
const Error& ErrUnexpectedEOF();
// Why a Context ended.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// An error for a failed system or library call.
Error FromCode(const boost::system::error_code& ec);
Error FromErrno(int errnum);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(std::get<1>(v_));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>",
                                                    ctx);
  }
};
