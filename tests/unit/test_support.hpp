#pragma once
// Assertions on error values for the unit tests: ASSERT_OK(err) and
// EXPECT_OK(err) pass when the Error err is empty, and print its message
// when it is not.

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kavrel::testing {

inline ::testing::AssertionResult IsOk(const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << err.Message();
}

// Only for Error: a Result converts to true on success, so ASSERT_TRUE(r)
// already reads right for it.
template <typename T>
::testing::AssertionResult IsOk(const T&) = delete;

}  // namespace kavrel::testing

#define ASSERT_OK(expr) ASSERT_TRUE(::kavrel::testing::IsOk(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::kavrel::testing::IsOk(expr))
