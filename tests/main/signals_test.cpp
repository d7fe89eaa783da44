/*
 * Checks the names signalName prints for three signals, and that a SignalWatcher started while the
 * shutdown signals are blocked and already pending passes only one of them to its handler and
 * takes the rest.
 */
#include "platform/linux/signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace platform::signals {
namespace {

TEST(Signals, NamesAsPrinted) {
    EXPECT_EQ(signalName(SIGINT), "interrupt");
    EXPECT_EQ(signalName(SIGTERM), "terminated");
    EXPECT_EQ(signalName(SIGHUP), "hangup");
}

TEST(Signals, FirstSignalReachesTheHandlerOnceAndLaterOnesAreTaken) {
    ASSERT_TRUE(blockShutdownSignals());
    // All are pending before the watcher starts; the lowest number comes first.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGHUP);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> seen;
    {
        SignalWatcher watcher([&](int signo) {
            std::lock_guard lock(mu);
            seen.push_back(signo);
            cv.notify_all();
        });
        ASSERT_TRUE(watcher.ok());
        std::unique_lock lock(mu);
        // Leaving this block destroys the watcher, so the check below sees every call the handler
        // got; the pending SIGINT and SIGTERM must add none.
        cv.wait(lock, [&] { return !seen.empty(); });
    }
    EXPECT_EQ(seen, std::vector<int>{SIGHUP});
}

}  // namespace
}  // namespace platform::signals
