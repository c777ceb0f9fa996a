#pragma once
// The record of one mirror run: what each repository came to, the summary
// lines logged when the run ends, and the JSON report that monitoring reads
// to alert on a stale or failed mirror. Only WriteReport touches a file.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kavrel::mirror {

enum class RepoState { Ok, Failed, Interrupted };

// One repository of a run.
struct RepoOutcome {
  std::string Path;
  std::string Type;
  std::int64_t Packages = 0;  // fetched and placed
  std::int64_t Bytes = 0;     // package bytes received
  std::int64_t Failed = 0;    // packages that failed
  std::int64_t Kept = 0;      // packages found complete on disk
  double Seconds = 0;
  RepoState State = RepoState::Ok;
  Error Err;  // present unless State is Ok
};

struct RunRecord {
  std::chrono::system_clock::time_point Start;
  std::chrono::system_clock::time_point End;
  std::vector<RepoOutcome> Repos;  // in the order they ran
  int Status = 0;                  // the process's exit status: 0, 1 (interrupted) or 255
  Error Err;                       // the run's error, if any
};

// "<path>: 12 packages, 34.50 MiB fetched in 3.2 s, 0 failed", with
// " (failed)" or " (interrupted)" for a repository that did not finish.
std::string SummaryLine(const RepoOutcome& r);
// "Total: 3 repositories (1 failed), 12 packages, 34.50 MiB fetched in 3.2 s, 0 failed"
std::string TotalsLine(const RunRecord& rec);

// The report as a JSON document:
// {"start", "end" (ISO-8601, UTC), "status", "error" (null on success),
//  "repositories": [{"path", "type", "packages", "bytes", "failed", "kept",
//                    "seconds", "status": "ok"|"failed"|"interrupted", "error"}],
//  "totals": {"repositories", "failed_repositories", "packages", "bytes",
//             "failed", "kept", "seconds"}}
std::string ReportJSON(const RunRecord& rec);

// Writes ReportJSON to file atomically: readers see the previous report or
// the whole new one. Folder, write and rename errors are returned.
Error WriteReport(const std::string& file, const RunRecord& rec);

}  // namespace kavrel::mirror
