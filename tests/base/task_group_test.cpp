/*
 * Tests TaskGroup, which runs spawned tasks on their own threads, each with a stop token. stop
 * requests an end, joins within a time limit and returns the names still running, then refuses new
 * tasks. wait returns the same kind of list, covers tasks spawned meanwhile and leaves the group
 * open. A thrown exception is handed, with its task's name, to the handler given at construction,
 * and the group may be destroyed from one of its own threads. Gate lets a test hold tasks until it
 * releases them or, for tasks that heed it, until their stop token fires.
 */
#include "base/task_group.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/threads/thread_count.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using trevanik::testing::pollUntil;
using trevanik::testing::ThreadCount;

// A gate tasks wait at: opened by the test, or by the task's stop token where the task heeds it.
struct Gate {
    std::mutex mu;
    std::condition_variable_any cv;
    // Changed only under mu, so a waiter cannot miss it between checking the flag and going to
    // sleep.
    bool open = false;

    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        // Notified after the lock is released, so woken waiters do not at once block on mu.
        cv.notify_all();
    }
    // True when the gate opened, false when the stop token ended the wait.
    bool pass(std::stop_token stop) {
        std::unique_lock lock(mu);
        // Only condition_variable_any takes a stop_token in wait, which is why the gate uses it
        // rather than condition_variable.
        return cv.wait(lock, stop, [&] { return open; });
    }
    // Ignores stop requests entirely; it models a task that cannot end until the test releases the
    // gate.
    void pass() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
};

TEST(TaskGroup, StopWakesTasksWaitingOnTheirTokenAndJoinsThem) {
    Gate gate;  // never opened: only the stop token lets the tasks go
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::atomic<int> stopped{0};
    TaskGroup group;
    for (const char* name : {"a", "b", "c"}) {
        // Each task records its thread id, so the test knows all three have started, and on
        // threads other than its own.
        ASSERT_TRUE(group.spawn(name, [&](std::stop_token stop) {
            {
                std::lock_guard lock(mu);
                threads.insert(std::this_thread::get_id());
            }
            // The gate is never opened, so pass returns false only through a stop request; stopped
            // counts the tasks woken that way.
            if (!gate.pass(stop)) ++stopped;
        }));
    }
    ASSERT_TRUE(pollUntil(
        [&] {
            std::lock_guard lock(mu);
            return threads.size() == 3;
        },
        trevanik::testing::kPollLimit, "three tasks running"));
    EXPECT_EQ(group.running(), 3u);

    // An empty result means every task ended within the limit.
    EXPECT_THAT(group.stop(10s), IsEmpty());
    EXPECT_EQ(stopped, 3);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TaskGroup, StopNamesTasksStillRunningAfterItsLimitAndRefusesNewOnes) {
    Gate gate;
    std::atomic<bool> stubbornEnded{false};
    auto never = std::make_shared<int>(0);
    std::thread opener;
    {
        TaskGroup group;
        group.spawn("obedient", [&](std::stop_token stop) { gate.pass(stop); });
        group.spawn("stubborn", [&](std::stop_token) {
            gate.pass();  // heeds no stop request
            stubbornEnded = true;
        });
        // After 50 ms only the task that ignores its token is left; stop names it and leaves it
        // running.
        EXPECT_THAT(group.stop(50ms), ElementsAre("stubborn"));
        EXPECT_EQ(group.running(), 1u);

        bool ran = false;
        // The lambda holds a copy of never, so use_count shows whether anything still keeps the
        // refused callable.
        EXPECT_FALSE(group.spawn("late", [&ran, never](std::stop_token) { ran = true; }));
        EXPECT_FALSE(ran);
        EXPECT_EQ(never.use_count(), 1) << "a refused task is dropped at once";

        // The gate is opened from another thread while the group still exists, so the stubborn
        // task can end and the destructor can join it.
        opener = std::thread([&] { gate.release(); });
    }  // the destructor joins the stubborn task
    EXPECT_TRUE(stubbornEnded);
    opener.join();
}

TEST(TaskGroup, AFaultEndsOnlyItsOwnTaskAndIsReportedWithItsName) {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> faults;
    std::atomic<bool> otherDone{false};
    // The handler may run on task threads, so it locks before touching faults.
    TaskGroup group([&](const std::string& task, const std::string& fault) {
        std::lock_guard lock(mu);
        faults.emplace_back(task, fault);
    });
    group.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    group.spawn("other", [&](std::stop_token) { otherDone = true; });

    // The thrower is not in the result, so a task ended by an exception counts as ended, not as
    // still running.
    EXPECT_THAT(group.wait(10s), IsEmpty());
    EXPECT_TRUE(otherDone);
    std::lock_guard lock(mu);
    EXPECT_THAT(faults, ElementsAre(Pair("thrower", "boom")));
}

TEST(TaskGroup, WaitCoversTasksStartedMeanwhileAndKeepsTheGroupOpen) {
    TaskGroup group;
    std::atomic<int> links{0};
    // Each link spawns the next until four have run, so wait has to cover tasks spawned after it
    // began.
    std::function<void(std::stop_token)> link = [&](std::stop_token) {
        if (++links < 4) group.spawn("link", link);
    };
    group.spawn("link", link);
    EXPECT_THAT(group.wait(10s), IsEmpty());
    EXPECT_EQ(links, 4);
    EXPECT_EQ(group.running(), 0u);

    std::atomic<bool> later{false};
    // spawn still succeeds after wait, unlike after stop.
    EXPECT_TRUE(group.spawn("later", [&](std::stop_token) { later = true; }));
    EXPECT_THAT(group.wait(10s), IsEmpty());
    EXPECT_TRUE(later);
}

TEST(TaskGroup, WaitFromATaskDoesNotWaitForItself) {
    TaskGroup group;
    std::atomic<bool> done{false};
    std::vector<std::string> left;
    group.spawn("waiter", [&](std::stop_token) {
        left = group.wait(10s);
        done = true;
    });
    EXPECT_THAT(group.wait(10s), IsEmpty());
    EXPECT_TRUE(done);
    // left is empty, so the inner wait did not report its own task as still running.
    EXPECT_THAT(left, IsEmpty());
}

// The owner's last reference drops on one of the group's own threads: the other tasks are
// stopped and joined there, and that thread, which cannot join itself, is joined once it ends.
TEST(TaskGroup, TheGroupMayEndOnOneOfItsOwnThreads) {
    struct Owner {
        TaskGroup group;
    };
    // The thread count before the group exists; the final poll needs every group thread gone,
    // including the one that ended the group.
    const int base = trevanik::testing::BaseThreadCount();
    Gate go;
    std::atomic<bool> sleeperStopped{false};
    std::atomic<bool> lastGoesOn{false};
    {
        auto owner = std::make_shared<Owner>();
        owner->group.spawn("sleeper", [&](std::stop_token stop) {
            Gate never;
            sleeperStopped = !never.pass(stop);
        });
        // The task keeps a shared_ptr to the owner, so once the outer reference drops at the end
        // of the block, this task holds the last one.
        owner->group.spawn("last", [&go, &lastGoesOn, held = owner](std::stop_token) mutable {
            // Waits until the outer reference is gone, so held.reset() really drops the last one.
            go.pass();
            held.reset();  // the group ends here, on its own thread
            lastGoesOn = true;
        });
    }
    go.release();
    // lastGoesOn shows the task carried on past the group's destruction on that same thread.
    EXPECT_TRUE(pollUntil([&] { return lastGoesOn && ThreadCount() == base; }, 10s,
                          "the group's threads gone"))
        << ThreadCount() << " threads, " << base << " before";
    EXPECT_TRUE(sleeperStopped);
}

}  // namespace
}  // namespace trevanik
