#pragma once
// Errors are values. An empty Error means success; a present one shares an
// immutable ErrorBase that knows its message, its cause and its kind.

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kavrel {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped error, if any; `Error::as` looks through one level of it.
  virtual const class Error* Cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> e) : err_(std::move(e)) {}

  explicit operator bool() const { return static_cast<bool>(err_); }
  bool Ok() const { return !err_; }
  std::string Message() const { return err_ ? err_->Message() : std::string{}; }
  const ErrorBase* get() const { return err_.get(); }

  // The error itself or its direct cause, when it is of kind T.
  template <typename T>
  const T* as() const {
    if (!err_) return nullptr;
    if (auto* t = dynamic_cast<const T*>(err_.get())) return t;
    if (auto* cause = err_->Cause(); cause && cause->err_) return dynamic_cast<const T*>(cause->err_.get());
    return nullptr;
  }

  // Searches the whole cause chain for kind T.
  template <typename T>
  const T* find() const {
    for (const Error* e = this; e && e->err_; e = e->err_->Cause()) {
      if (auto* t = dynamic_cast<const T*>(e->err_.get())) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorBase> err_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain message.
class MessageError : public ErrorBase {
 public:
  explicit MessageError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// A message that prefixes its cause: "<prefix>: <cause>" unless the prefix
// is built by the caller with the cause already in it.
class WrappedError : public ErrorBase {
 public:
  WrappedError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string msg_;
  Error cause_;
};

// An operating-system error, by its portable condition.
class SystemError : public ErrorBase {
 public:
  explicit SystemError(std::error_code code) : code_(code) {}
  std::string Message() const override;
  std::error_code Code() const { return code_; }

 private:
  std::error_code code_;
};

// "<op> <path>: <cause>", as every file operation reports.
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, Error cause)
      : Op(std::move(op)), Path(std::move(path)), Err(std::move(cause)) {}
  std::string Message() const override { return Op + " " + Path + ": " + Err.Message(); }
  const Error* Cause() const override { return &Err; }
  std::string Op;
  std::string Path;
  Error Err;
};

// "<op> <old> <new>: <cause>", for renames and links.
class LinkError : public ErrorBase {
 public:
  LinkError(std::string op, std::string oldPath, std::string newPath, Error cause)
      : Op(std::move(op)), Old(std::move(oldPath)), New(std::move(newPath)), Err(std::move(cause)) {}
  std::string Message() const override { return Op + " " + Old + " " + New + ": " + Err.Message(); }
  const Error* Cause() const override { return &Err; }
  std::string Op;
  std::string Old;
  std::string New;
  Error Err;
};

// The run's context was cancelled.
class CanceledError : public ErrorBase {
 public:
  std::string Message() const override { return "context canceled"; }
};

// Input ended before a complete item.
class EndOfInputError : public ErrorBase {
 public:
  explicit EndOfInputError(std::string msg = "unexpected EOF") : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// An operation on a file that was already closed.
class ClosedError : public ErrorBase {
 public:
  std::string Message() const override { return "file already closed"; }
};

Error NewError(std::string msg);
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}
// "<msg>: <cause message>", keeping the cause.
Error Wrap(Error cause, std::string msg);
// A message of the caller's own making that still keeps the cause.
Error WrapAs(Error cause, std::string fullMessage);
Error FromErrno(int errnum);
Error FromErrorCode(std::error_code code);
Error NewPathError(std::string op, std::string path, Error cause);
Error NewLinkError(std::string op, std::string oldPath, std::string newPath, Error cause);
Error Canceled();
Error Closed();
Error EndOfInput(std::string msg = "unexpected EOF");

bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsCanceled(const Error& err);
bool IsClosed(const Error& err);
bool IsEndOfInput(const Error& err);
// Whether the storage a write went to is full (ENOSPC, or the platform's equal).
bool IsNoSpace(const Error& err);

namespace try_detail {

// A failure on its way up: converts to the Error of a function that returns
// Error, and to the failed Result of one that returns Result<T>.
class Propagated {
 public:
  explicit Propagated(Error e) : err_(std::move(e)) {}
  operator Error() && { return std::move(err_); }
  template <typename T>
  operator Result<T>() && {
    return std::unexpected<Error>(std::move(err_));
  }

 private:
  Error err_;
};

inline bool Failed(const Error& e) {
  return static_cast<bool>(e);
}
template <typename T>
bool Failed(const Result<T>& r) {
  return !r.has_value();
}
inline Propagated Propagate(Error& e) {
  return Propagated(std::move(e));
}
template <typename T>
Propagated Propagate(Result<T>& r) {
  return Propagated(std::move(r.error()));
}

}  // namespace try_detail

}  // namespace kavrel

// TRY(expr): when expr (an Error or a Result) failed, returns its error from
// the calling function, which may return Error or any Result.
#define TRY(expr)                                          \
  do {                                                     \
    auto kavrel_try_ = (expr);                             \
    if (::kavrel::try_detail::Failed(kavrel_try_)) {       \
      return ::kavrel::try_detail::Propagate(kavrel_try_); \
    }                                                      \
  } while (false)

// TRY_ASSIGN(target, expr): evaluates the Result expr; on failure returns its
// error as TRY does, otherwise moves its value into target, which may be a
// declaration ("auto x") or an existing variable.
#define TRY_ASSIGN(target, expr) KAVREL_TRY_ASSIGN_(KAVREL_TRY_CONCAT_(kavrel_try_, __LINE__), target, expr)
#define KAVREL_TRY_CONCAT_(a, b) KAVREL_TRY_CONCAT2_(a, b)
#define KAVREL_TRY_CONCAT2_(a, b) a##b
#define KAVREL_TRY_ASSIGN_(tmp, target, expr)            \
  auto tmp = (expr);                                     \
  if (!tmp) return ::kavrel::try_detail::Propagate(tmp); \
  target = std::move(*tmp)
