/*
 * Keeps one process-wide list of outputs behind a shared mutex and sends every logger's records
 * through it. In the header, Emit checks Enabled against the cached maxLevel before it formats
 * anything. Write then takes the shared lock, escapes the message once, stamps it with a sequence
 * number and a time, and renders it separately for each output whose level admits it.
 * SetupLogging, SetupLoggingWithDroppedFile and ResetForTesting each build a fresh list and pass
 * it to Replace. Replace swaps the list in under the exclusive lock and recomputes maxLevel, so a
 * write in progress never sees a half-replaced list.
 */
#include "logsetup/logsetup.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/env.hpp"
#include "base/escape.hpp"
#include "base/file.hpp"

namespace kavrel::logsetup {

namespace {

// Indexed by the Level value, so its order must match the enum: CRITICAL (0) gives CRIT and DEBUG
// (5) gives DEBU.
constexpr const char* kLevelShort[] = {"CRIT", "ERRO", "WARN", "NOTI", "INFO", "DEBU"};

// Initial is the date-and-time form used before setup, MessageOnly is the console form, and Full
// is the file form with time, function, level and sequence.
enum class Format { Initial, MessageOnly, Full };

// One output: a writer, its level and layout, and the lock that keeps each
// record in one piece.
struct Output {
  std::shared_ptr<io::Writer> writer;  // null: records are dropped
  Level level;
  Format format;
  // Held only around the write itself, so records from different threads reach this writer one at
  // a time.
  std::mutex mu;

  Output(std::shared_ptr<io::Writer> w, Level l, Format f) : writer(std::move(w)), level(l), format(f) {}
};

class FdWriter : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::span<const char> data) override {
    // Loops until every byte is out, because write may take fewer bytes than asked. EINTR retries
    // the same span; any other failure returns the errno error and leaves the rest unsent.
    while (!data.empty()) {
#ifdef _WIN32
      auto n = ::_write(fd_, data.data(), static_cast<unsigned>(data.size()));
#else
      auto n = ::write(fd_, data.data(), data.size());
#endif
      if (n < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

class FileWriter : public io::Writer {
 public:
  explicit FileWriter(os::File f) : file_(std::move(f)) {}
  Error Write(std::span<const char> data) override { return file_.Write(data); }

 private:
  os::File file_;
};

struct State {
  std::shared_mutex mu;  // guards the list; each output guards its writes
  std::vector<std::unique_ptr<Output>> outputs;
  // The highest level any output accepts, read by Enabled without taking the lock. It starts at
  // DEBUG to match the initial stderr output.
  std::atomic<int> maxLevel{static_cast<int>(Level::DEBUG)};
};

State& GlobalState() {
  // The lambda runs once, on first use, and installs a single stderr output at DEBUG in the
  // Initial format.
  static State* s = [] {
    auto* st = new State();  // lives for the whole process: loggers may run at exit
    st->outputs.push_back(std::make_unique<Output>(Stderr(), Level::DEBUG, Format::Initial));
    return st;
  }();
  return *s;
}

// One number per record, shared by every output that record reaches. The file form pads it to at
// least three hex digits, so 26 shows as 01a.
std::atomic<unsigned long> gSequence{0};

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::string Render(Format format, Level level, unsigned long seq, std::chrono::system_clock::time_point when,
                   std::string_view message, const std::source_location& where) {
  switch (format) {
    case Format::MessageOnly:
      return fmt::format("{}\n", message);
    case Format::Initial: {
      std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(when));
      // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
      return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, message);
    }
    case Format::Full: {
      auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
      // The milliseconds past the whole second: a time of 12:00:05.250 gives 250.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count();
      std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(when));
      return fmt::format("{:02}:{:02}:{:02}.{:03} {} \u25b6 {} {:03x} {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                         ShortFunctionName(where.function_name()), kLevelShort[static_cast<int>(level)], seq, message);
    }
  }
  return {};
}

void Replace(std::vector<std::unique_ptr<Output>> outputs) {
  State& st = GlobalState();
  std::unique_lock lock(st.mu);
  // Starting at -1 means an empty list makes Enabled false for every level, since all levels are 0
  // or above.
  int maxLevel = -1;
  for (auto& o : outputs) maxLevel = std::max(maxLevel, static_cast<int>(o->level));
  st.outputs = std::move(outputs);
  st.maxLevel.store(maxLevel);
}

}  // namespace

bool Logger::Enabled(Level level) {
  // CRITICAL is 0 and DEBUG is 5, so a level passes when its number is at or below the highest one
  // any output accepts.
  return static_cast<int>(level) <= GlobalState().maxLevel.load();
}

void Logger::Write(Level level, std::string_view message, const std::source_location& where) const {
  State& st = GlobalState();
  std::shared_lock lock(st.mu);
  bool wanted = false;
  // Checked again under the lock, because the list may have changed since Enabled ran and Write
  // can also be called directly.
  for (auto& o : st.outputs) wanted = wanted || level <= o->level;
  if (!wanted) return;
  // Every output ends a record with its own line break; a message that
  // brings one of its own would otherwise leave a blank line behind it.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Records carry upstream text (paths, names, server answers): no control
  // character in it may reach a terminal.
  const std::string safe = EscapeControlsKeepingLines(message);
  // From here message views safe, which lives until the function returns.
  message = safe;
  // Numbered only once the record is wanted, so levels that every output filters out use up no
  // numbers.
  const unsigned long seq = ++gSequence;
  const auto now = std::chrono::system_clock::now();
  for (auto& o : st.outputs) {
    // A null writer, as in the dropped file output, still counts toward wanted and maxLevel but
    // receives nothing.
    if (level > o->level || !o->writer) continue;
    // Rendered before the output's lock is taken, so only the write itself is serialised.
    std::string line = Render(o->format, level, seq, now, message, where);
    std::lock_guard olock(o->mu);
    (void)o->writer->Write(line);  // a log line that cannot be written has nowhere else to go
  }
}

Logger GetLogger(std::string module) {
  return Logger(std::move(module));
}

std::shared_ptr<io::Writer> Stderr() {
#ifdef _WIN32
  return std::make_shared<FdWriter>(2);
#else
  return std::make_shared<FdWriter>(STDERR_FILENO);
#endif
}

std::shared_ptr<io::Writer> OpenLogFile(const std::string& filepath) {
  std::string expanded = env::Expand(filepath);
  auto f = os::File::OpenFile(expanded, os::WriteOnly | os::Create | os::Append, 0644);
  if (!f) {
    // Printed straight to standard output without the error's cause. The caller gets null, and
    // SetupLogging then leaves the file output out.
    std::fputs(fmt::format("Error opening log file {}\n", expanded).c_str(), stdout);
    std::fflush(stdout);
    return nullptr;
  }
  return std::make_shared<FileWriter>(std::move(*f));
}

void SetupLogging(std::shared_ptr<io::Writer> cmdOut, std::shared_ptr<io::Writer> logFile, bool cmddebug, bool debug) {
  std::vector<std::unique_ptr<Output>> outputs;
  // cmddebug and debug choose DEBUG or INFO for each output. With both writers null the list is
  // empty, and nothing is logged from then on.
  if (cmdOut) {
    outputs.push_back(
        std::make_unique<Output>(std::move(cmdOut), cmddebug ? Level::DEBUG : Level::INFO, Format::MessageOnly));
  }
  if (logFile) {
    outputs.push_back(std::make_unique<Output>(std::move(logFile), debug ? Level::DEBUG : Level::INFO, Format::Full));
  }
  Replace(std::move(outputs));
}

void SetupLoggingWithDroppedFile(std::shared_ptr<io::Writer> cmdOut, bool cmddebug, bool debug) {
  std::vector<std::unique_ptr<Output>> outputs;
  if (cmdOut) {
    outputs.push_back(
        std::make_unique<Output>(std::move(cmdOut), cmddebug ? Level::DEBUG : Level::INFO, Format::MessageOnly));
  }
  // Kept even without a file, so debug still raises maxLevel and debug records still take sequence
  // numbers.
  outputs.push_back(std::make_unique<Output>(nullptr, debug ? Level::DEBUG : Level::INFO, Format::Full));
  Replace(std::move(outputs));
}

std::string ShortFunctionName(std::string_view pretty) {
  // Find the parameter list: the first "(" outside template brackets, after
  // the return type. Names of the form "operator()" are kept whole.
  int depth = 0;
  std::size_t paren = pretty.size();
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<')
      ++depth;
    else if (c == '>' && depth > 0)
      --depth;
    else if (c == '(' && depth == 0) {
      // For "operator()" the first "(" follows "operator" and is skipped; the next "(" follows
      // "operator()" and opens the parameter list.
      if (pretty.substr(0, i).ends_with("operator")) continue;
      paren = i;
      break;
    }
  }
  std::string_view head = pretty.substr(0, paren);
  // Drop the return type: everything up to the last blank outside brackets.
  depth = 0;
  std::size_t start = 0;
  // A blank inside template arguments, as in "std::map<int, int>", is passed over by the depth
  // count.
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<')
      ++depth;
    else if (c == '>' && depth > 0)
      --depth;
    else if (c == ' ' && depth == 0)
      start = i + 1;
  }
  head = head.substr(start);
  // Split on "::" outside brackets; namespaces are lower case, types are not.
  std::vector<std::string_view> parts;
  depth = 0;
  std::size_t from = 0;
  // The bound i + 1 < size keeps head[i + 1] readable; the extra ++i together with the loop's own
  // step skips both colons.
  for (std::size_t i = 0; i + 1 < head.size(); ++i) {
    char c = head[i];
    if (c == '<')
      ++depth;
    else if (c == '>' && depth > 0)
      --depth;
    else if (c == ':' && head[i + 1] == ':' && depth == 0) {
      parts.push_back(head.substr(from, i - from));
      from = i + 2;
      ++i;
    }
  }
  // The last piece is always pushed, so parts is never empty and back() is valid.
  parts.push_back(head.substr(from));
  std::string name(parts.back());
  if (parts.size() >= 2) {
    std::string_view owner = parts[parts.size() - 2];
    // Only an ASCII capital marks the owner as a type; a lower-case owner is taken for a namespace
    // and dropped.
    if (!owner.empty() && owner[0] >= 'A' && owner[0] <= 'Z') name = std::string(owner) + "::" + name;
  }
  return name;
}

void ResetForTesting() {
  std::vector<std::unique_ptr<Output>> outputs;
  outputs.push_back(std::make_unique<Output>(Stderr(), Level::DEBUG, Format::Initial));
  Replace(std::move(outputs));
  // The counter restarts, so the next record is numbered 1 again.
  gSequence.store(0);
}

}  // namespace kavrel::logsetup
