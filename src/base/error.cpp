/*
 * Builds each kind of error as a shared immutable value and classifies errors by searching their
 * whole cause chain. Because the wrapping kinds keep their cause, IsNotExist and the other
 * predicates still find a SystemError underneath a PathError or a WrappedError.
 */
#include "base/error.hpp"

#include <cerrno>

namespace kavrel {

std::string SystemError::Message() const {
  // Messages as the C library words them, first letter in lower case, as
  // file errors read elsewhere in the program ("no such file or directory").
  std::string m = code_.message();
  // A capital is lowered only when the next character is not also a capital, so "No such file"
  // becomes "no such file" while "EOF…" keeps its case.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

Error NewError(std::string msg) {
  return MakeError<MessageError>(std::move(msg));
}

Error Wrap(Error cause, std::string msg) {
  // The full message is built once, at wrap time.
  std::string full = msg + ": " + cause.Message();
  return MakeError<WrappedError>(std::move(full), std::move(cause));
}

Error WrapAs(Error cause, std::string fullMessage) {
  return MakeError<WrappedError>(std::move(fullMessage), std::move(cause));
}

Error FromErrno(int errnum) {
  // The generic category lets the code compare equal to std::errc conditions.
  return MakeError<SystemError>(std::error_code(errnum, std::generic_category()));
}

Error FromErrorCode(std::error_code code) {
  return MakeError<SystemError>(code);
}

Error NewPathError(std::string op, std::string path, Error cause) {
  return MakeError<PathError>(std::move(op), std::move(path), std::move(cause));
}

Error NewLinkError(std::string op, std::string oldPath, std::string newPath, Error cause) {
  return MakeError<LinkError>(std::move(op), std::move(oldPath), std::move(newPath), std::move(cause));
}

Error Canceled() {
  return MakeError<CanceledError>();
}
Error Closed() {
  return MakeError<ClosedError>();
}
Error EndOfInput(std::string msg) {
  return MakeError<EndOfInputError>(std::move(msg));
}

namespace {
bool HasCondition(const Error& err, std::errc cond) {
  // find walks every level, so the SystemError may sit several wrappers deep.
  const auto* sys = err.find<SystemError>();
  // Comparing against the portable condition lets platform-specific codes that map to the same
  // condition match.
  return sys && sys->Code() == std::make_error_condition(cond);
}
}  // namespace

bool IsNotExist(const Error& err) {
  return HasCondition(err, std::errc::no_such_file_or_directory);
}
bool IsExist(const Error& err) {
  return HasCondition(err, std::errc::file_exists);
}
bool IsCanceled(const Error& err) {
  return err.find<CanceledError>() != nullptr;
}
bool IsClosed(const Error& err) {
  return err.find<ClosedError>() != nullptr;
}
bool IsEndOfInput(const Error& err) {
  return err.find<EndOfInputError>() != nullptr;
}
bool IsNoSpace(const Error& err) {
  return HasCondition(err, std::errc::no_space_on_device);
}

}  // namespace kavrel
