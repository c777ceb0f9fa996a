#include "sig/sig.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "logsetup/logsetup.hpp"

#ifdef _WIN32
#include <windows.h>
#include <semaphore>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

namespace kavrel::sig {
namespace {

const auto log = logsetup::GetLogger("kavrel.sig");

// What woke the listener: one of the stopping signals, or a stop of its own.
enum class Wake { Interrupt, Terminate, Hangup, Stop };

// The name the log line gives the signal.
const char* signalName(Wake why) {
  switch (why) {
    case Wake::Interrupt:
      return "interrupt";
    case Wake::Terminate:
      return "terminated";
    case Wake::Hangup:
      return "hangup";
    case Wake::Stop:
      break;
  }
  return "";
}

#ifdef _WIN32

// Console control handlers run on a thread of their own, so the handler may
// release a semaphore directly. Closing the console window counts as a
// hangup, a logoff or shutdown as a termination.
std::atomic<Wake> gSignal{Wake::Stop};
std::binary_semaphore gWake{0};

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gSignal.store(Wake::Interrupt);
      break;
    case CTRL_CLOSE_EVENT:
      gSignal.store(Wake::Hangup);
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gSignal.store(Wake::Terminate);
      break;
    default:
      return FALSE;
  }
  gWake.release();
  return TRUE;
}

void subscribe() {
  gSignal.store(Wake::Stop);
  while (gWake.try_acquire()) {
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}
void unsubscribe() {
  SetConsoleCtrlHandler(onControl, FALSE);
}
void wakeForStop() {
  gWake.release();
}
Wake waitForWake() {
  gWake.acquire();
  return gSignal.load();
}

#else

// A self-pipe made once for the process: the handler only writes one byte
// naming the signal into it (async-signal-safe) and the listener thread
// polls the read end. It is never closed, so a handler running late never
// writes to a reused descriptor.
int gPipe[2] = {-1, -1};

// The signals that stop a run: Ctrl-C, a service manager's stop, and the
// end of the terminal session. The byte the handler writes for each.
struct Caught {
  int signo;
  char byte;
  Wake wake;
  struct sigaction previous;
};
Caught gCaught[] = {
    {SIGINT, 'i', Wake::Interrupt, {}},
    {SIGTERM, 't', Wake::Terminate, {}},
    {SIGHUP, 'h', Wake::Hangup, {}},
};

void onSignal(int signo) {
  const int saved = errno;
  char c = 'i';
  for (const auto& s : gCaught) {
    if (s.signo == signo) c = s.byte;
  }
  [[maybe_unused]] auto n = ::write(gPipe[1], &c, 1);
  errno = saved;
}

void makePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe(gPipe) != 0) return;
    for (int fd : gPipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  });
}

void drain() {
  char buf[64];
  while (::read(gPipe[0], buf, sizeof buf) > 0) {
  }
}

void subscribe() {
  makePipe();
  drain();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (auto& s : gCaught) {
    ::sigaction(s.signo, &sa, &s.previous);
    // A run started with hangups ignored (nohup) keeps ignoring them.
    if (s.signo == SIGHUP && s.previous.sa_handler == SIG_IGN) ::sigaction(s.signo, &s.previous, nullptr);
  }
}

void unsubscribe() {
  for (const auto& s : gCaught) ::sigaction(s.signo, &s.previous, nullptr);
}

void wakeForStop() {
  const char c = 's';
  [[maybe_unused]] auto n = ::write(gPipe[1], &c, 1);
}

Wake waitForWake() {
  for (;;) {
    pollfd p{gPipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Wake::Stop;
    char buf[64];
    ssize_t n = ::read(gPipe[0], buf, sizeof buf);
    bool stop = false;
    for (ssize_t i = 0; i < n; ++i) {
      for (const auto& s : gCaught) {
        if (buf[i] == s.byte) return s.wake;
      }
      stop = true;
    }
    if (stop) return Wake::Stop;
  }
}

#endif

}  // namespace

struct ListenerState {
  std::stop_source run;
  std::atomic<bool> interrupted{false};
};

namespace {

// Waits for an interrupt or for either token to stop; subscribed on entry
// by the caller, unsubscribed here before returning.
void listen(ListenerState& s, std::stop_token own);

}  // namespace

Listener::Listener(std::stop_source run) : state_(std::make_shared<ListenerState>()) {
  state_->run = std::move(run);
  subscribe();
  thread_ = std::jthread([state = state_](std::stop_token own) { listen(*state, std::move(own)); });
}

Listener::~Listener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool Listener::Interrupted() const {
  return state_->interrupted.load();
}

namespace {

void listen(ListenerState& s, std::stop_token own) {
  Wake why = Wake::Stop;
  {
    std::stop_callback onOwn(own, [] { wakeForStop(); });
    std::stop_callback onRun(s.run.get_token(), [] { wakeForStop(); });
    why = waitForWake();
  }
  // The default comes back before anything else, so a second interrupt
  // ends the process even while the run is still winding down.
  unsubscribe();
  if (why != Wake::Stop) {
    s.interrupted.store(true);
    log.Info("Received signal {}; aborting", signalName(why));
    s.run.request_stop();
  }
}

}  // namespace

}  // namespace kavrel::sig
