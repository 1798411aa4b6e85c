/*
 * Checks the store's versions, shared values and waiting, both from one thread and with real
 * threads racing. Waiters run through std::async with a version read beforehand, and the tests
 * then update the key, update another key or end the context. Several tests repeat with and
 * without a short sleep, so that the update meets the waiter both before and after it has gone to
 * sleep. A context that can end bounds nearly every blocking wait, and the one background wait is
 * released by a final update.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/testsupport.h"

namespace velmora::store {
namespace {

using base::Context;
using namespace std::chrono_literals;

const std::string kLobby = "rtech.liveapi.CustomMatch_LobbyPlayers";
const std::string kKilled = "rtech.liveapi.PlayerKilled";

TEST(StoreTest, NewStoreIsEmpty) {
  Store s;
  EXPECT_EQ(s.Counter(""), 0u);
  EXPECT_EQ(s.Age(""), base::Duration::max());
  EXPECT_EQ(s.Age(kLobby), base::Duration::max());
  EXPECT_TRUE(s.Snapshot().empty());
  EXPECT_TRUE(s.Empty());
  EXPECT_FALSE(s.Get(kLobby).exists);
}

TEST(StoreTest, VersionsShareOneSequence) {
  Store s;
  EXPECT_EQ(s.Update("A", base::Value(1)), 1u);
  EXPECT_EQ(s.Update("B", base::Value(2)), 2u);
  // The second update of "A" gets 3, not 2, because the counter belongs to the store; "B" keeps
  // version 2.
  EXPECT_EQ(s.Update("A", base::Value(3)), 3u);
  EXPECT_EQ(s.Counter("A"), 3u);
  EXPECT_EQ(s.Counter("B"), 2u);
  EXPECT_EQ(s.Counter(""), 3u);
  EXPECT_EQ(s.Counter("C"), 0u);
  auto a = s.Get("A");
  ASSERT_TRUE(a.exists && a.value);
  EXPECT_EQ(*a.value, base::Value(3));
  EXPECT_LT(s.Age("A"), base::Duration::max());
  EXPECT_LT(s.Age(""), base::Duration::max());
}

TEST(StoreTest, ValuesAreSharedNotCopied) {
  Store s;
  auto v = std::make_shared<const base::Value>(base::Map{{"teamId", base::Value(2)}});
  s.Update(kLobby, v);
  // Compares addresses, not contents, since an equal copy would pass a comparison of values.
  EXPECT_EQ(s.Get(kLobby).value.get(), v.get());
  EXPECT_EQ(s.Snapshot().at(kLobby).get(), v.get());
}

TEST(StoreTest, EmptyKeyIsStoredButNeverWaitedOn) {
  Store s;
  s.Update("", base::Value("x"));
  EXPECT_TRUE(s.Get("").exists);
  EXPECT_EQ(s.Counter(""), 1u);  // the store-wide counter, not the entry's version

  Store fresh;
  // Returns before touching the table, so even a background context cannot block here and no entry
  // is made.
  EXPECT_FALSE(fresh.WaitForUpdate(Context::Background(), "", 0));
  EXPECT_TRUE(fresh.Snapshot().empty());
}

TEST(StoreTest, WaiterOnUnknownKeyLeavesAnEntryWithoutValue) {
  Store s;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling first keeps the test from blocking: the wait makes its entry, finds the context
  // ended and gives up.
  cancel.Cancel();
  EXPECT_FALSE(s.WaitForUpdate(ctx, kLobby, 0));
  auto g = s.Get(kLobby);
  EXPECT_TRUE(g.exists);
  EXPECT_EQ(g.value, nullptr);
  auto snap = s.Snapshot();
  ASSERT_TRUE(snap.contains(kLobby));
  EXPECT_EQ(snap.at(kLobby), nullptr);
  EXPECT_FALSE(s.Empty());  // the waiter's entry counts, as it does in Snapshot
  EXPECT_EQ(s.Counter(kLobby), 0u);
  EXPECT_EQ(s.Age(kLobby), base::Duration::max());
}

TEST(StoreTest, AlreadyNewerReturnsAtOnce) {
  Store s;
  s.Update(kKilled, base::Value(1));
  s.Update(kKilled, base::Value(2));
  // A context that has ended still answers true when the version is already newer.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel.Cancel();
  // The key is at version 2. Against 1 the first look already succeeds without waiting; against 2
  // only a version of 3 or more would do.
  EXPECT_TRUE(s.WaitForUpdate(ctx, kKilled, 1));
  EXPECT_FALSE(s.WaitForUpdate(ctx, kKilled, 2));
}

TEST(StoreTest, OneUpdateWakesEveryWaiterOfThatKeyOnly) {
  Store s;
  uint64_t after = s.Counter(kLobby);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto w1 = std::async(std::launch::async, [&] { return s.WaitForUpdate(ctx, kLobby, after); });
  auto w2 = std::async(std::launch::async, [&] { return s.WaitForUpdate(ctx, kLobby, after); });
  auto other = std::async(std::launch::async, [&] { return s.WaitForUpdate(ctx, kKilled, 0); });
  // Waiters make their entries; wait until all three have arrived.
  EXPECT_TRUE(velmora::testing::Eventually([&] { return s.Get(kLobby).exists && s.Get(kKilled).exists; }));

  // A waiter that has not yet looked at its entry still succeeds, because it then finds version 1
  // greater than its 0.
  s.Update(kLobby, base::Value("players"));
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  // Needed to end the third wait, whose key is never updated; without it get() would block
  // forever.
  cancel.Cancel();
  EXPECT_FALSE(other.get());
}

// Updates that nobody waits for, between waits: each wait still ends with the next
// update of its key.
TEST(StoreTest, WaitsBetweenUnwatchedUpdatesEndWithTheNextUpdate) {
  Store s;
  for (int round = 0; round < 20; ++round) {
    // With no waiter holding the entry's signal, these updates leave it unfired and in use, so the
    // wait below may get a signal that has outlived several updates.
    for (int i = 0; i < 5; ++i) s.Update(kLobby, base::Value(i));
    uint64_t after = s.Counter(kLobby);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto w = std::async(std::launch::async, [&] { return s.WaitForUpdate(ctx, kLobby, after); });
    if (round % 2) std::this_thread::sleep_for(1ms);  // sometimes the waiter is already asleep
    // An update of another key raises the store-wide counter but must not end this wait. In round
    // 0 the key stands at version 5, this update takes 6, and only the next one, 7, releases the
    // waiter.
    s.Update(kKilled, base::Value(round));
    EXPECT_EQ(w.wait_for(round % 2 ? 20ms : 0ms), std::future_status::timeout);
    s.Update(kLobby, base::Value(round));
    EXPECT_TRUE(w.get()) << round;
  }
}

TEST(StoreTest, ContextEndingWithoutUpdateGivesFalse) {
  Store s;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(s.WaitForUpdate(ctx, kLobby, 0));
  EXPECT_TRUE(ctx.Done());
}

TEST(StoreTest, UpdateJustBeforeTheContextEndsCounts) {
  for (int i = 0; i < 50; ++i) {
    Store s;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto w = std::async(std::launch::async, [&] { return s.WaitForUpdate(ctx, kLobby, 0); });
    if (i % 2) std::this_thread::sleep_for(1ms);  // sometimes the waiter is already asleep
    s.Update(kLobby, base::Value(i));
    // The waiter may notice the cancel before the update, or find its signal already replaced; its
    // last look at the counter must still turn the answer into true.
    cancel.Cancel();
    EXPECT_TRUE(w.get()) << i;
  }
}

TEST(StoreTest, ManyWritersAndWaitersAgreeOnTheCounter) {
  Store s;
  constexpr int kWriters = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) s.Update("k" + std::to_string(w), base::Value(i));
    });
  auto waiter = std::async(std::launch::async, [&] {
    // The writers make 4 * 500 = 2000 updates, so no version of theirs exceeds 2000 and the waiter
    // cannot finish early.
    return s.WaitForUpdate(Context::Background(), "k0", kWriters * kEach);
  });
  for (auto& t : writers) t.join();
  EXPECT_EQ(s.Counter(""), static_cast<uint64_t>(kWriters * kEach));
  // Must come after the joins: only then is this update sure to get 2001, the first version above
  // the threshold.
  s.Update("k0", base::Value(-1));  // guarantees the waiter's threshold is passed
  EXPECT_TRUE(waiter.get());
  // The waiter uses a key that a writer also uses, so it adds no fifth entry.
  EXPECT_EQ(s.Snapshot().size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace velmora::store
