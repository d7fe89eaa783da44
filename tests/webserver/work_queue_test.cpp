// The hub's worker threads: addresses and, within one, connections take turns; what is queued runs
// before the pool ends, and every thread is joined, also when the pool's last owner lets go on one
// of the pool's own threads.
#include "backend/webserver/internal/websocket/work_queue.h"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture/log_capture.h"
#include "tests/support/peer_key/peer_key.h"
#include "tests/support/threads/thread_count.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::webserver::websocket {
namespace {

using namespace std::chrono_literals;
using trevanik::testing::LogCapture;
using trevanik::testing::peerKey;
using trevanik::testing::pollUntil;
using trevanik::testing::ThreadCount;

// One thread, held while the tasks are queued, so that the order in which they run is the pool's
// alone: an address's crowd queued first gets one turn before the single command of another
// address, and a connection's next task comes after a turn of each other connection of its own.
TEST(WorkPool, AddressesAndTheirConnectionsTakeTurns) {
    LogCapture log;
    auto pool = std::make_shared<WorkPool>(1, log.log);
    std::latch holding(1);
    std::promise<void> release;
    pool->post(peerKey("10.9.9.9"), [&, released = release.get_future().share()] {
        holding.count_down();
        released.wait();
    });
    holding.wait();
    std::mutex mu;
    std::vector<std::string> ran;
    const auto queue = [&](const std::string& address, const std::string& conn, int tasks) {
        auto q = std::make_shared<SerialQueue>(pool, peerKey(address));
        for (int i = 0; i < tasks; ++i) {
            q->post([&, name = conn + std::to_string(i)] {
                std::lock_guard lock(mu);
                ran.push_back(name);
            });
        }
    };
    queue("10.0.0.1", "a", 3);
    queue("10.0.0.1", "b", 3);
    queue("10.0.0.1", "c", 1);
    queue("10.0.0.2", "console", 2);
    queue("10.0.0.3", "x", 1);
    release.set_value();
    pool->waitIdle();
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"a0", "console0", "x0", "b0", "console1", "c0", "a1",
                                             "b1", "a2", "b2"}));
}

// As when a browser leaves after the hub has ended: its queue keeps the pool until its last task
// has run, and the pool then ends on that task's thread.
TEST(WorkPool, AQueueOutlivingItsHubRunsItsTasksInOrderAndThenEveryThreadIsJoined) {
    LogCapture log;
    const int base = ThreadCount();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<int> ran;
    {
        auto pool = std::make_shared<WorkPool>(2, log.log);
        auto queue = std::make_shared<SerialQueue>(pool);
        for (int i = 0; i < 5; ++i) {
            queue->post([&, i] {
                released.wait();
                std::lock_guard lock(mu);
                ran.push_back(i);
            });
        }
        EXPECT_GT(ThreadCount(), base);
    }
    release.set_value();
    EXPECT_TRUE(pollUntil([&] { return ThreadCount() == base; }, 10s, "the pool's threads gone"))
        << ThreadCount() << " threads, " << base << " before";
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkPool, EndRunsWhatIsQueuedThenJoinsEveryThread) {
    LogCapture log;
    const int base = ThreadCount();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    std::thread opener;
    {
        WorkPool pool(2, log.log);
        for (int i = 0; i < 6; ++i) {
            pool.post([&] {
                released.wait();
                ++ran;
            });
        }
        opener = std::thread([&release] { release.set_value(); });
    }  // ends while its tasks wait and more are queued
    EXPECT_EQ(ran, 6);
    opener.join();
    EXPECT_TRUE(trevanik::testing::ThreadCountReturnsTo(base));
}

TEST(WorkPool, ThePoolMayEndOnOneOfItsOwnThreads) {
    LogCapture log;
    const int base = ThreadCount();
    std::atomic<int> ran{0};
    std::latch holding(1);
    {
        auto pool = std::make_shared<WorkPool>(3, log.log);
        // The task holds the pool; the test lets go first, so the pool ends on the task's thread.
        pool->post([&ran, &holding, held = pool]() mutable {
            holding.wait();
            held.reset();
            ++ran;
        });
        for (int i = 0; i < 3; ++i) pool->post([&ran] { ++ran; });
    }
    holding.count_down();
    EXPECT_TRUE(pollUntil([&] { return ran == 4 && ThreadCount() == base; }, 10s,
                          "every task run and the pool's threads gone"))
        << ran << " tasks ran; " << ThreadCount() << " threads, " << base << " before";
}

}  // namespace
}  // namespace trevanik::webserver::websocket
