// The interrupt listener: the first stopping signal (interrupt, terminate or
// hangup) stops the run and puts the default handling back for all of them;
// a listener that ends without one changes nothing.

#include <chrono>
#include <csignal>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "sig/sig.hpp"

using namespace kavrel;

namespace {

bool handledAs(int signo, void (*handler)(int)) {
  struct sigaction now {};
  ::sigaction(signo, nullptr, &now);
  return now.sa_handler == handler;
}

bool defaultHandling() {
  return handledAs(SIGINT, SIG_DFL) && handledAs(SIGTERM, SIG_DFL) && handledAs(SIGHUP, SIG_DFL);
}

bool waitFor(const std::stop_token& st) {
  for (int i = 0; i < 500 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return st.stop_requested();
}

TEST(SigTest, TheFirstInterruptStopsTheRunAndRestoresTheDefault) {
  std::stop_source run;
  {
    sig::Listener l(run);
    EXPECT_FALSE(defaultHandling());
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(waitFor(run.get_token()));
    for (int i = 0; i < 500 && !defaultHandling(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(defaultHandling());
    EXPECT_TRUE(l.Interrupted());
  }
  EXPECT_TRUE(defaultHandling());
}

TEST(SigTest, TerminateAndHangupStopTheRunLikeAnInterrupt) {
  for (int signo : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    std::stop_source run;
    sig::Listener l(run);
    EXPECT_FALSE(handledAs(signo, SIG_DFL));
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_TRUE(waitFor(run.get_token()));
    for (int i = 0; i < 500 && !defaultHandling(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Every stopping signal is back to its default: a second one of any kind ends the process.
    EXPECT_TRUE(defaultHandling());
    EXPECT_TRUE(l.Interrupted());
  }
}

TEST(SigTest, HangupsIgnoredAtStartStayIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ::sigaction(SIGHUP, &ignore, &before);
  std::stop_source run;
  {
    sig::Listener l(run);
    EXPECT_TRUE(handledAs(SIGHUP, SIG_IGN));
    EXPECT_FALSE(handledAs(SIGTERM, SIG_DFL));
    ASSERT_EQ(::raise(SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(run.stop_requested());
  }
  EXPECT_TRUE(handledAs(SIGHUP, SIG_IGN));
  ::sigaction(SIGHUP, &before, nullptr);
}

TEST(SigTest, AListenerEndedByItsRunOrItsOwnerCatchesNothing) {
  std::stop_source run;
  {
    sig::Listener l(run);
    run.request_stop();
    for (int i = 0; i < 500 && !defaultHandling(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(defaultHandling());
    EXPECT_FALSE(l.Interrupted());
  }
  std::stop_source other;
  { sig::Listener l(other); }
  EXPECT_FALSE(other.stop_requested());
  EXPECT_TRUE(defaultHandling());
  // A later listener still works after earlier ones left the pipe behind.
  std::stop_source again;
  sig::Listener l(again);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(waitFor(again.get_token()));
}

}  // namespace
