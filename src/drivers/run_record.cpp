/*
 * Turns a RunRecord into the text that ends a run: one summary line per repository, a totals line,
 * and a JSON report written to a file. The unnamed helpers feed both forms. sum adds up the
 * per-repository counters again on each call, stateName gives the word used in both the log line
 * and the report, and isoTime and seconds derive the report's times from Start and End.
 * WriteReport is the only step that touches the disk, and it renders ReportJSON before writing
 * anything.
 */
#include "drivers/run_record.hpp"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "progress/console.hpp"
#include "transaction/atomic/atomic.hpp"

namespace kavrel::mirror {
namespace {

const char* stateName(RepoState s) {
  switch (s) {
    case RepoState::Ok:
      return "ok";
    case RepoState::Failed:
      return "failed";
    case RepoState::Interrupted:
      return "interrupted";
  }
  // A value outside the three enumerators leaves the switch and is reported as "failed", never as
  // an empty word.
  return "failed";
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // gmtime_s and gmtime_r take their arguments in opposite order; both fill utc with UTC fields,
  // which is what the trailing Z claims.
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &secs);
#else
  gmtime_r(&secs, &utc);
#endif
  char buf[32];
  // The result is always 20 characters, well inside the 32-byte buffer; strftime returns 0 when
  // the text does not fit, and that would give an empty string.
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

// The run's length comes from Start and End, not from adding up the repositories' Seconds, so the
// two need not agree.
double seconds(const RunRecord& rec) {
  return std::chrono::duration<double>(rec.End - rec.Start).count();
}

// An empty Error becomes JSON null, so a clean run reads "error": null.
nlohmann::json errorValue(const Error& err) {
  if (!err) return nullptr;
  return err.Message();
}

struct Totals {
  std::int64_t failedRepos = 0, packages = 0, bytes = 0, failed = 0, kept = 0;
};

// failedRepos counts every State that is not Ok, so interrupted repositories count as failed too;
// states Ok, Failed and Interrupted give 2.
Totals sum(const RunRecord& rec) {
  Totals t;
  for (const auto& r : rec.Repos) {
    t.failedRepos += r.State == RepoState::Ok ? 0 : 1;
    t.packages += r.Packages;
    t.bytes += r.Bytes;
    t.failed += r.Failed;
    t.kept += r.Kept;
  }
  return t;
}

}  // namespace

// {:.1f} rounds Seconds to one decimal, so 3.24 prints as "3.2".
std::string SummaryLine(const RepoOutcome& r) {
  std::string line = fmt::format("{}: {} packages, {} fetched in {:.1f} s, {} failed", r.Path, r.Packages,
                                 progress::console::FormatBytes(r.Bytes), r.Seconds, r.Failed);
  if (r.State != RepoState::Ok) line += fmt::format(" ({})", stateName(r.State));
  return line;
}

std::string TotalsLine(const RunRecord& rec) {
  const Totals t = sum(rec);
  return fmt::format("Total: {} repositories ({} failed), {} packages, {} fetched in {:.1f} s, {} failed",
                     rec.Repos.size(), t.failedRepos, t.packages, progress::console::FormatBytes(t.bytes), seconds(rec),
                     t.failed);
}

std::string ReportJSON(const RunRecord& rec) {
  nlohmann::json repos = nlohmann::json::array();
  for (const auto& r : rec.Repos) {
    repos.push_back({{"path", r.Path},
                     {"type", r.Type},
                     {"packages", r.Packages},
                     {"bytes", r.Bytes},
                     {"failed", r.Failed},
                     {"kept", r.Kept},
                     {"seconds", r.Seconds},
                     {"status", stateName(r.State)},
                     {"error", errorValue(r.Err)}});
  }
  // Totals are summed from the same Repos that TotalsLine reads, so the log and the report agree.
  const Totals t = sum(rec);
  nlohmann::json doc = {{"start", isoTime(rec.Start)},
                        {"end", isoTime(rec.End)},
                        {"status", rec.Status},
                        {"error", errorValue(rec.Err)},
                        {"repositories", std::move(repos)},
                        {"totals",
                         {{"repositories", rec.Repos.size()},
                          {"failed_repositories", t.failedRepos},
                          {"packages", t.packages},
                          {"bytes", t.bytes},
                          {"failed", t.failed},
                          {"kept", t.kept},
                          {"seconds", seconds(rec)}}}};
  // Error texts may carry bytes from the network that are not UTF-8.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Error WriteReport(const std::string& file, const RunRecord& rec) {
  auto f = transaction::atomic::Open(file, transaction::atomic::Durability::Synced);
  // An open failure returns before ReportJSON is rendered, so no file is created or changed.
  if (!f) return f.error();
  // On any failure the file's destructor deletes the temporary copy.
  TRY(f->Write(ReportJSON(rec)));
  return f->Commit();
}

}  // namespace kavrel::mirror
