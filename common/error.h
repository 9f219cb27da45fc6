// Error values and Result<T>: operations return a value or an Error, never throw.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrin {

// What kind of failure an error is, for callers that branch on it.
// A wrapping error without a kind of its own reports the kind of its cause.
enum class ErrorKind {
  kUnknown,
  kNotFound,
  kInvalidArgument,
  kPermissionDenied,
  kAlreadyExists,
  kTimeout,
  kCanceled,
  kIO,
  kUnavailable,
};

class Error {
 public:
  // `message` is the whole text, including the text of the cause when it is
  // wrapped with %w (the cause is kept for Is/kind tests, not re-appended).
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : data_(std::make_shared<Data>(Data{std::move(message), kind, nullptr})) {}
  Error(std::string message, ErrorKind kind, Error cause)
      : data_(std::make_shared<Data>(
            Data{std::move(message), kind, std::make_shared<const Error>(std::move(cause))})) {}

  const std::string& message() const { return data_->message; }

  // The kind of the first error in the chain that has one.
  ErrorKind kind() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->data_->kind != ErrorKind::kUnknown) return e->data_->kind;
    }
    return ErrorKind::kUnknown;
  }
  bool Is(ErrorKind k) const { return kind() == k; }

  // Identity test along the chain, for distinguished errors created once
  // (like a sentinel) and compared by identity, not by text.
  bool Is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->data_ == target.data_) return true;
    }
    return false;
  }

  const Error* cause() const { return data_->cause.get(); }

 private:
  struct Data {
    std::string message;
    ErrorKind kind;
    // A pointer, since Error is still incomplete here.
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Data> data_;
};

// A value or an error. Result<void> (alias Status) carries only the error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace kestrin
