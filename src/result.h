// Errors as values. An Error carries the user-facing (mostly Chinese) message;
// Result<T> is either a value or an Error, with the member names of std::expected.
#pragma once

#include <string>
#include <utility>
#include <variant>

struct Error {
  std::string msg;
  // "建表失败：" + inner text, the way every layer adds its context.
  Error wrap(const std::string& prefix) const { return Error{prefix + msg}; }
};

// Constructs the error side of a Result.
inline Error Err(std::string msg) { return Error{std::move(msg)}; }

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error e) : v_(std::move(e)) {}      // NOLINT
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const { return has_value() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations with no value.
class Outcome {
 public:
  Outcome() = default;
  Outcome(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  const std::string& msg() const { return err_.msg; }

 private:
  Error err_;
  bool failed_ = false;
};
