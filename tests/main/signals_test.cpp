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
}

TEST(Signals, FirstSignalReachesTheHandlerOnceAndLaterOnesAreTaken) {
    ASSERT_TRUE(blockShutdownSignals());
    // Both are pending before the watcher starts; the lower number comes first.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);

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
        cv.wait(lock, [&] { return !seen.empty(); });
    }
    EXPECT_EQ(seen, std::vector<int>{SIGINT});
}

}  // namespace
}  // namespace platform::signals
