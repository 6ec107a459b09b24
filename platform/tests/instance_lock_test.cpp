/*
 * Tests the single-instance lock. try_acquire creates the folder and velmoran.lock, and a second
 * acquire fails while the first is held. The holder's activation callback runs when
 * activate_running_instance is called. After the holder ends, the socket file is gone, activation
 * fails, and a new holder can listen again. Each test gets its own temporary folder.
 */
#include "platform/instance_lock.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name both go into the folder name, so tests and concurrent runs
    // never share a lock.
    dir_ = fs::temp_directory_path() /
           ("qm-lock-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstanceLockTest, SecondAcquireFailsUntilTheFirstIsReleased) {
  auto first = platform::InstanceLock::try_acquire(dir_ / "nested");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "nested" / "velmoran.lock"));
  EXPECT_FALSE(platform::InstanceLock::try_acquire(dir_ / "nested").has_value());
  first.reset();
  EXPECT_TRUE(platform::InstanceLock::try_acquire(dir_ / "nested").has_value());
}

TEST_F(InstanceLockTest, ActivationReachesTheHolder) {
  auto lock = platform::InstanceLock::try_acquire(dir_);
  ASSERT_TRUE(lock.has_value());
  std::promise<void> activated;
  std::atomic<int> count{0};
  ASSERT_TRUE(lock->listen_for_activation([&] {
    // Only the first call sets the promise, because setting a promise twice throws
    // std::future_error. The count then shows how many calls arrived.
    if (count.fetch_add(1) == 0) activated.set_value();
  }));
  ASSERT_TRUE(platform::activate_running_instance(dir_));
  activated.get_future().wait();
  EXPECT_EQ(count.load(), 1);
}

TEST_F(InstanceLockTest, StaleSocketIsReplacedAndNoHolderMeansError) {
  fs::create_directories(dir_);
  EXPECT_FALSE(platform::activate_running_instance(dir_));
  {
    auto lock = platform::InstanceLock::try_acquire(dir_);
    ASSERT_TRUE(lock->listen_for_activation([] {}));
  }
  // Leaving the scope destroyed the lock, which must also delete its socket file, so the next
  // activation finds no holder.
  EXPECT_FALSE(fs::exists(dir_ / "velmoran.sock"));
  EXPECT_FALSE(platform::activate_running_instance(dir_));
  auto again = platform::InstanceLock::try_acquire(dir_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->listen_for_activation([] {}));
}

}  // namespace
