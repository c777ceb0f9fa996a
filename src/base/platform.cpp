/*
 * Puts the few system queries the program needs behind one interface, picking each implementation
 * at compile time. These cover console detection and width, usable processors, default file
 * locations, platform names and a core-dump switch. The default paths come back as literal text
 * with unexpanded environment references. Non-Windows builds use the same variable names with "/"
 * separators.
 */
#include "base/platform.hpp"

#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kavrel::platform {

bool StdoutIsTerminal() {
#ifdef _WIN32
  return ::_isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

int ConsoleWidth() {
  // Checked first, so a redirected stdout reports 0 instead of a width.
  if (!StdoutIsTerminal()) return 0;
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    // The bounds are inclusive, so Left 0 and Right 119 give 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
  return 0;
#else
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
#endif
}

int ProcessorCount() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // On Linux the affinity mask counts only the processors this process may use, which can be fewer
  // than the machine has. A failed or empty query falls through to the general count.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown, so 1 is the floor.
  return n > 0 ? static_cast<int>(n) : 1;
}

#ifdef _WIN32
char Separator() {
  return '\\';
}
std::string DefaultMirrorPath() {
  return "$USERPROFILE\\qor_repos";
}
std::string DefaultConfigDir() {
  return "$APPDATA\\kavrel";
}
std::string DefaultConfigFile() {
  return "$APPDATA\\kavrel\\kavrel.yaml";
}
std::string DefaultLogFile() {
  return "$LOCALAPPDATA\\kavrel\\kavrel.log";
}
std::string DefaultCACert() {
  return "$APPDATA\\kavrel\\ca.pem";
}
std::string DefaultClientCert() {
  return "$APPDATA\\kavrel\\cert.pem";
}
std::string OSName() {
  return "windows";
}
#else
char Separator() {
  return '/';
}
std::string DefaultMirrorPath() {
  return "$USERPROFILE/qor_repos";
}
std::string DefaultConfigDir() {
  return "$APPDATA/kavrel";
}
std::string DefaultConfigFile() {
  return "$APPDATA/kavrel/kavrel.yaml";
}
std::string DefaultLogFile() {
  return "$LOCALAPPDATA/kavrel/kavrel.log";
}
std::string DefaultCACert() {
  return "$APPDATA/kavrel/ca.pem";
}
std::string DefaultClientCert() {
  return "$APPDATA/kavrel/cert.pem";
}
#if defined(__APPLE__)
std::string OSName() {
  return "darwin";
}
#else
std::string OSName() {
  return "linux";
}
#endif
#endif

std::string ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

// Acts only on Linux, where the prctl result is discarded; on other systems the call does nothing.
void ForbidCoreDumps() {
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
#endif
}

}  // namespace kavrel::platform
