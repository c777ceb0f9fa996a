// The interrupt listener: the first interrupt stops the run and puts the
// default handling back; a listener that ends without one changes nothing.

#include <chrono>
#include <csignal>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "sig/sig.hpp"

using namespace kavrel;

namespace {

bool defaultHandling() {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler == SIG_DFL;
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
  {
    sig::Listener l(other);
  }
  EXPECT_FALSE(other.stop_requested());
  EXPECT_TRUE(defaultHandling());
  // A later listener still works after earlier ones left the pipe behind.
  std::stop_source again;
  sig::Listener l(again);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(waitFor(again.get_token()));
}

}  // namespace
