// Preloaded into the kavrel binary by end-to-end tests to make the n-th
// rename onto a matching path fail or kill the process, so the tests can
// stop a commit at every one of its renames. Settings come from the
// environment:
//   KAVREL_FAULT_RENAME_MATCH   substring of the destination path (default: any)
//   KAVREL_FAULT_RENAME_AT      1-based index among the matching renames
//   KAVREL_FAULT_RENAME_ACTION  "fail" (EIO) or "kill" (SIGKILL)
// Renames onto staged names and onto the commit record are not counted;
// the move of a removed file onto its kept name is. Without
// KAVREL_FAULT_RENAME_AT it does nothing.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> seen;

bool counted(const char* newpath) {
  const char* match = getenv("KAVREL_FAULT_RENAME_MATCH");
  const char* base = strrchr(newpath, '/');
  base = base ? base + 1 : newpath;
  if (strcmp(base, ".kavrel-commit") == 0 || strstr(base, ".kavrel-tmp.") != nullptr) return false;
  if (match != nullptr && *match != '\0' && strstr(newpath, match) == nullptr) return false;
  return true;
}

using RenameFunc = int (*)(const char*, const char*);

}  // namespace

extern "C" int rename(const char* oldpath, const char* newpath) {
  static RenameFunc real = reinterpret_cast<RenameFunc>(dlsym(RTLD_NEXT, "rename"));
  const char* at = getenv("KAVREL_FAULT_RENAME_AT");
  if (at != nullptr && counted(newpath)) {
    const long n = ++seen;
    if (n == atol(at)) {
      const char* action = getenv("KAVREL_FAULT_RENAME_ACTION");
      if (action != nullptr && strcmp(action, "kill") == 0) {
        fprintf(stderr, "renamefault: killed before rename %ld onto %s\n", n, newpath);
        kill(getpid(), SIGKILL);
      }
      fprintf(stderr, "renamefault: failing rename %ld onto %s\n", n, newpath);
      errno = EIO;
      return -1;
    }
  }
  return real(oldpath, newpath);
}
