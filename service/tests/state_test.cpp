/*
 * Exercises the service's in-process state without HTTP: event_to_json for each ServiceEvent
 * variant, EventBroadcast fan-out to subscribers, and PromptWaiters. Every wake-up goes through a
 * CountingWaker, whose count shows how often a subscription or waiter was notified.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "velmoran/service/event_broadcast.h"
#include "velmoran/service/prompt_waiters.h"
#include "velmoran/service/service_event.h"

namespace velmoran::service {
namespace {

// Counts notify calls; atomic so the count reads correctly whichever thread notifies.
struct CountingWaker : Waker {
  void notify() override { ++count; }
  std::atomic<int> count{0};
};

using Status = EventBroadcast::Subscription::Status;

TEST(EventToJson, EveryVariantKeepsItsMemberOrder) {
  struct Case {
    ServiceEvent event;
    const char* json;
  };
  // The expected texts fix member order, null for an empty subject, escaped quote and newline with
  // the non-ASCII byte kept, and a negative seq printed as is.
  const Case cases[] = {
      {PromptPendingEvent{"p1", "exec", "bash", std::nullopt},
       R"({"type":"prompt_pending","prompt_id":"p1","action_type":"exec","tool_name":"bash","subject":null})"},
      {PromptPendingEvent{"p1", "exec", "b\"é\n", std::string("agent")},
       R"({"type":"prompt_pending","prompt_id":"p1","action_type":"exec","tool_name":"b\"é\n","subject":"agent"})"},
      {PromptDecidedEvent{"p2", "allow"},
       R"({"type":"prompt_decided","prompt_id":"p2","decision":"allow"})"},
      {KillSwitchChangedEvent{true}, R"({"type":"kill_switch_changed","enabled":true})"},
      {OnlineModeChangedEvent{"apis_only"}, R"({"type":"online_mode_changed","mode":"apis_only"})"},
      {AuditEntryEvent{"l1", -7, "fs_read", "deny"},
       R"({"type":"audit_entry","log_id":"l1","seq":-7,"action_type":"fs_read","decision":"deny"})"},
      {VelmoranModeChangedEvent{"full_dravimor"},
       R"({"type":"velmoran_mode_changed","mode":"full_dravimor"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_to_json(c.event), c.json);
}

TEST(EventBroadcast, SubscribersSeeOnlyLaterEventsInOrder) {
  auto bus = EventBroadcast::create();
  bus->publish(KillSwitchChangedEvent{true});  // nobody listens: lost
  auto w1 = std::make_shared<CountingWaker>();
  auto w2 = std::make_shared<CountingWaker>();
  auto a = bus->subscribe(w1);
  auto b = bus->subscribe(w2);
  bus->publish(OnlineModeChangedEvent{"one"});
  bus->publish(OnlineModeChangedEvent{"two"});
  for (auto* sub : {a.get(), b.get()}) {
    auto first = sub->try_receive();
    auto second = sub->try_receive();
    EXPECT_EQ(first.status, Status::Event);
    EXPECT_NE(first.data.find("\"one\""), std::string::npos);
    EXPECT_NE(second.data.find("\"two\""), std::string::npos);
    EXPECT_EQ(sub->try_receive().status, Status::Empty);
  }
  // One notify per event delivered: two events, a count of 2.
  EXPECT_EQ(w1->count.load(), 2);
  // Dropping a subscription removes it from the bus.
  a.reset();
  EXPECT_EQ(bus->subscriber_count(), 1u);
}

TEST(EventBroadcast, SlowSubscriberLosesTheOldestAndGoesOn) {
  auto bus = EventBroadcast::create();
  auto sub = bus->subscribe(std::make_shared<CountingWaker>());
  // With 1500 events and 1024 kept, the oldest 1500 - 1024 = 476 are reported once as lost, and
  // delivery resumes at seq 476.
  for (int i = 0; i < 1500; ++i) bus->publish(AuditEntryEvent{"l", i, "exec", "allow"});
  auto lag = sub->try_receive();
  EXPECT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.lost, 476u);
  int received = 0;
  std::string first;
  for (auto item = sub->try_receive(); item.status == Status::Event; item = sub->try_receive()) {
    if (received++ == 0) first = item.data;
  }
  EXPECT_EQ(received, 1024);
  EXPECT_NE(first.find("\"seq\":476,"), std::string::npos);
  // Once the queue is drained, a closed bus reports Closed instead of Empty.
  bus->close();
  EXPECT_EQ(sub->try_receive().status, Status::Closed);
}

TEST(PromptWaiters, OneResolveReachesEveryWaiterOnce) {
  PromptWaiters waiters;
  auto w = std::make_shared<CountingWaker>();
  // Three waiters on "p" and one on "q" share one waker; resolving an unknown id changes nothing,
  // and resolving "p" answers a and b but neither the unregistered one nor "q".
  auto a = waiters.register_waiter("p", w);
  auto b = waiters.register_waiter("p", w);
  auto gone = waiters.register_waiter("p", w);
  auto other = waiters.register_waiter("q", w);
  waiters.unregister("p", gone);  // a waiter that gave up does not disturb the others
  waiters.resolve("none", "allow", "once");
  waiters.resolve("p", "allow", "ttl:600");
  for (auto& slot : {a, b}) {
    ASSERT_TRUE(slot->done());
    ASSERT_TRUE(slot->answer());
    EXPECT_EQ(slot->answer()->decision, "allow");
    EXPECT_EQ(slot->answer()->scope, "ttl:600");
  }
  EXPECT_FALSE(gone->done());
  EXPECT_FALSE(other->done());
  waiters.resolve("p", "deny", "once");  // the list is gone: nothing happens
  EXPECT_EQ(a->answer()->decision, "allow");
  // Only "q" is still listed, because resolving "p" removed its list.
  EXPECT_EQ(waiters.prompt_count(), 1u);
  waiters.unregister("q", other);
  EXPECT_EQ(waiters.prompt_count(), 0u);  // ended waits leave nothing behind
}

TEST(PromptWaiters, ShutdownEndsWaitsWithoutAnAnswer) {
  PromptWaiters waiters;
  auto w = std::make_shared<CountingWaker>();
  auto a = waiters.register_waiter("p", w);
  waiters.close_all();
  EXPECT_TRUE(a->done());
  EXPECT_FALSE(a->answer());
  // A waiter registered after close_all is done at once; the waker was notified at least for the
  // close and for this late registration.
  auto late = waiters.register_waiter("p", w);
  EXPECT_TRUE(late->done());
  EXPECT_GE(w->count.load(), 2);
}

}  // namespace
}  // namespace velmoran::service
