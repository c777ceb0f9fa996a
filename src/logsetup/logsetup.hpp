#pragma once
// Process-wide levelled logging with named loggers. Before SetupLogging every
// record goes to standard error with a date and time prefix; afterwards to a
// console output (message only) and a file output (full line), each with its
// own level. Records are written whole, one write each, from any thread.

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/io.hpp"

namespace kavrel::logsetup {

enum class Level { CRITICAL = 0, ERROR = 1, WARNING = 2, NOTICE = 3, INFO = 4, DEBUG = 5 };

// A format string that also remembers where the call was made.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current()) : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};

class Logger {
 public:
  explicit Logger(std::string module) : module_(std::move(module)) {}
  const std::string& Module() const { return module_; }

  // Whether any output would write a record of this level.
  static bool Enabled(Level level);

  template <typename... Args>
  void Critical(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emit(Level::CRITICAL, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emit(Level::ERROR, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warning(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emit(Level::WARNING, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Notice(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emit(Level::NOTICE, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emit(Level::INFO, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emit(Level::DEBUG, f, std::forward<Args>(args)...);
  }

  // Writes an already formatted message.
  void Write(Level level, std::string_view message, const std::source_location& where) const;

 private:
  template <typename... Args>
  void Emit(Level level, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
  }
  std::string module_;
};

// Returns a new logger with that name.
Logger GetLogger(std::string module);

// Expands environment references in filepath and opens the file for
// appending, creating it owner read-write and world-readable. On failure
// prints "Error opening log file %s\n" on standard output and returns null.
std::shared_ptr<io::Writer> OpenLogFile(const std::string& filepath);

// Standard error as a writer, for SetupLogging's console output.
std::shared_ptr<io::Writer> Stderr();

// Replaces the outputs. A null cmdOut or logFile leaves that output out; a
// file output made with a null writer by the caller drops what it is given
// (see SetupLoggingWithDroppedFile).
void SetupLogging(std::shared_ptr<io::Writer> cmdOut, std::shared_ptr<io::Writer> logFile, bool cmddebug, bool debug);
// As SetupLogging, with a file output that has no file: records for it are dropped.
void SetupLoggingWithDroppedFile(std::shared_ptr<io::Writer> cmdOut, bool cmddebug, bool debug);

// The function name as the file output shows it: no namespaces, a method as
// Class::Method. Exposed for tests.
std::string ShortFunctionName(std::string_view prettyName);

// Back to the initial state; for tests only.
void ResetForTesting();

}  // namespace kavrel::logsetup
