#include "parvolet/interrupt.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/wait/poll_until.h"

namespace parvolet {
namespace {

// The handlers outlive the watcher: the same signal again, once the stop it brought has been
// taken and the watcher has gone (the process is ending), is caught too, and the process ends
// with its own exit status rather than by the signal.
TEST(InterruptWatcher, SignalsThatComeAgainAsTheProcessEndsLeaveItsExitStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                {
                    InterruptWatcher watcher;
                    ::raise(signalNumber);
                    if (!trevanik::testing::pollFor([] { return interrupted.load(); },
                                                    trevanik::testing::kPollLimit)) {
                        std::_Exit(2);
                    }
                }
                ::raise(signalNumber);
                ::raise(signalNumber);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << ::strsignal(signalNumber);
    }
}

}  // namespace
}  // namespace parvolet
