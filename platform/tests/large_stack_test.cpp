/*
 * Checks that run_on_large_stack runs its function on a thread other than the caller's, whose
 * stack, read back with pthread_getattr_np, is at least the 8 MiB asked for.
 */
#include "platform/large_stack.h"

#include <pthread.h>

#include <gtest/gtest.h>

TEST(LargeStack, RunsOnAThreadWithThatStack) {
  std::size_t seen = 0;
  bool other_thread = false;
  pthread_t caller = pthread_self();
  ASSERT_TRUE(platform::run_on_large_stack(8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(seen, 8u * 1024 * 1024);
}
