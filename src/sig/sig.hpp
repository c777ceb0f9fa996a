#pragma once
// Interrupt handling for a mirroring or verify run. While a Listener lives
// the signals that ask a process to stop are caught: interrupt (Ctrl+C),
// terminate (a service manager stopping the run) and hangup (the terminal
// went away; left ignored when the process was started ignoring it). The
// first one is logged ("Received signal interrupt; aborting", "... terminated
// ...", "... hangup ..."), stops the run's stop_source and puts the default
// handling back, so that a second signal of any of them ends the process at
// once. Outside a Listener the platform's default applies. Only one Listener
// may live at a time.

#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.hpp"

namespace kavrel::sig {

// A run stopped by one of those signals: the command layer prints the
// message on standard error and ends with status 1.
class InterruptedError : public MessageError {
 public:
  using MessageError::MessageError;
};

struct ListenerState;

class Listener {
 public:
  // Subscribes before returning, then waits on a thread of its own.
  explicit Listener(std::stop_source run);
  // Stops waiting, unsubscribes and joins the thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Whether one of the stopping signals arrived.
  bool Interrupted() const;

 private:
  std::shared_ptr<ListenerState> state_;
  std::jthread thread_;
};

}  // namespace kavrel::sig
